#!/usr/bin/env bash
# Configures and builds the whole tree into build/ with every core.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cmake -S "$root" -B "$root/build" -G Ninja -DKIV_WERROR="${KIV_WERROR:-ON}" "$@"
cmake --build "$root/build" --parallel "$(nproc)"
