#!/usr/bin/env bash
# Another client's kiv_work_ready p50/p99 on kiv-mcp's HTTP mode, of the
# project the others read and of one nobody else reads (3,000-item ledgers),
# unloaded and beside 1, 4, 8 and 16 heavy clients each looping 32 concurrent
# reads; beside 16 of them with every read, the light client's too, asking for
# the largest answer (`limit` 100, about 260 KB); beside 16 of them with the
# light client sending its two reads at once; then beside four clients holding
# 256 kept-alive connections each from its own address, each looping reads;
# with the light calls refused beside each (target: p99 within 3x unloaded,
# 0 refused)
# (tests/e2e/mcp/http_heavy_clients.mjs at full scale; loopback only).
# Usage: bench/kiv_mcp_http_heavy_clients.sh [BUILD_DIR]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath "${1:-$root/build-rel}")"
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
exec node "$root/tests/e2e/mcp/http_heavy_clients.mjs" "$build/apps/kiv-mcp/kiv-mcp" \
  "$build/tests/e2e/kiv_mcp_store_fixture" full
