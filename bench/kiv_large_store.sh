#!/usr/bin/env bash
# Wall time and peak RSS (/usr/bin/time -v) of every road that reads or copies a whole store (backup, check,
# restore-preview, restore --offline, binding, relocate preview and accept, configure) on a store of about
# 1 GiB grown by SQL. Needs sqlite3 and /usr/bin/time, and about 5 GiB of free disk under TMPDIR.
# Usage: bench/kiv_large_store.sh [KIV_BINARY] [SIZE_MIB]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
MEASURE=1 exec "$root/tests/e2e/large_store_roads.sh" "${1:-$root/build/apps/kiv/kiv}" "${2:-1024}"
