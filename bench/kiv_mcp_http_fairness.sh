#!/usr/bin/env bash
# kiv-mcp's HTTP mode while 1,024 silent connections from 127.0.0.1 are held
# and reopened: ping and kiv_work_ready p50/p99 of a client on the same address
# beside the unloaded figures (targets: ping p99 <= 50 ms, kiv_work_ready p99
# <= 2x unloaded); then 500 partial 2 MiB bodies: the server's RSS while they
# are held and after they close (tests/e2e/mcp/http_fairness.mjs at full
# scale; loopback only).
# Usage: bench/kiv_mcp_http_fairness.sh [BUILD_DIR]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath "${1:-$root/build-rel}")"
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
exec node "$root/tests/e2e/mcp/http_fairness.mjs" "$build/apps/kiv-mcp/kiv-mcp" \
  "$build/tests/e2e/kiv_mcp_store_fixture" full
