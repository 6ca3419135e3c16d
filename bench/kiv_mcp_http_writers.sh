#!/usr/bin/env bash
# kiv-mcp's HTTP mode with many clients appending events to one project, each
# retrying at once with the revision it learned: attempts, appends, where the
# refusals go (revision conflicts the clients race into, busy answers) and the
# attempt and append times, and another client's reads of that project beside
# them against its reads of a quiet one (target: within 2x), for 50 and for
# 100 writers, 10 s each
# (tests/e2e/mcp/writers_probe.mjs; loopback only).
# Usage: bench/kiv_mcp_http_writers.sh [BUILD_DIR]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath "${1:-$root/build-rel}")"
for writers in 50 100; do
  node "$root/tests/e2e/mcp/writers_probe.mjs" "$build/apps/kiv-mcp/kiv-mcp" \
    "$build/tests/e2e/kiv_mcp_store_fixture" "$writers" 10
done
