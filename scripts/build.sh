#!/usr/bin/env bash
# Configures and builds the whole tree into build/ (or $KIV_BUILD_DIR) with every core.
# Extra arguments go to CMake, e.g. -DKIV_SANITIZE=ON.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${KIV_BUILD_DIR:-$root/build}"
launcher=()
# A compiler cache, where one is installed, makes rebuilds of unchanged files free.
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$root" -B "$build_dir" -G Ninja -DKIV_WERROR="${KIV_WERROR:-ON}" "${launcher[@]}" "$@"
cmake --build "$build_dir" --parallel "${KIV_JOBS:-$(nproc)}"
