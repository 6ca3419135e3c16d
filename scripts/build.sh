#!/usr/bin/env bash
# Configures and builds the whole tree into build/ with every core.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
launcher=()
# A compiler cache, where one is installed, makes rebuilds of unchanged files free.
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$root" -B "$root/build" -G Ninja -DKIV_WERROR="${KIV_WERROR:-ON}" "${launcher[@]}" "$@"
cmake --build "$root/build" --parallel "$(nproc)"
