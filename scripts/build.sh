#!/usr/bin/env bash
# Configures and builds the whole tree into build/ (or $KIV_BUILD_DIR) with every core (or
# $KIV_JOBS). Extra arguments go to CMake, e.g. -DKIV_SANITIZE=ON.
#
#   scripts/build.sh --programs [CMAKE ARGS...]
#
# builds only the two programs, build/apps/kiv/kiv and build/apps/kiv-mcp/kiv-mcp: optimised,
# compiled in batches (unity) of 64 files, twice the test build's, and with no test, benchmark or
# fuzz target configured: 43 build steps, about 17 CPU-minutes (a tenth less than in batches of
# 32, at under 2 GB a compiler run). A later build of the whole tree in the same folder configures
# those again.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${KIV_BUILD_DIR:-$root/build}"
launcher=()
# A compiler cache, where one is installed, makes rebuilds of unchanged files free.
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
configure=(-DKIV_BUILD_TESTS=ON -DKIV_BUILD_BENCH=ON -DKIV_BUILD_FUZZ=ON -DKIV_UNITY_BATCH=32)
targets=()
if [[ "${1:-}" == --programs ]]; then
  shift
  # No debug information: it costs about a sixth of an optimised compile and the programs need none.
  flags="-O2 -DNDEBUG"
  configure=(-DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=$flags" "-DCMAKE_C_FLAGS_RELEASE=$flags"
    -DKIV_UNITY=ON -DKIV_UNITY_BATCH=64 -DKIV_BUILD_TESTS=OFF -DKIV_BUILD_BENCH=OFF -DKIV_BUILD_FUZZ=OFF)
  targets=(--target kiv kiv-mcp)
fi
cmake -S "$root" -B "$build_dir" -G Ninja -DKIV_WERROR="${KIV_WERROR:-ON}" "${launcher[@]}" "${configure[@]}" "$@"
cmake --build "$build_dir" --parallel "${KIV_JOBS:-$(nproc)}" "${targets[@]}"
