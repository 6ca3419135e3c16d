#!/usr/bin/env bash
# One command from a fresh Debian machine to a passing test run: install, build, test.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
if [[ "$(id -u)" == 0 ]]; then
  "$root/scripts/install-deps.sh"
else
  sudo "$root/scripts/install-deps.sh"
fi
# Tests need line tables for backtraces, not full debug info: -g1 compiles about a third faster.
flags="-O2 -g1 -DNDEBUG"
"$root/scripts/build.sh" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$flags" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=$flags"
cd "$root/build"
ctest --output-on-failure --parallel "$(nproc)" --timeout 600
