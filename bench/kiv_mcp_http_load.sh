#!/usr/bin/env bash
# kiv-mcp's HTTP mode while 1,000 slow-body and 1,000 idle connections are held
# open: ping and kiv_work_ready p50/p99 beside the unloaded figures, 2,000
# connection attempts past the per-peer cap, the server's threads, and its RSS
# idle, after 50 clients x 40 calls and after 5 s idle
# (tests/e2e/mcp/http_load.mjs at full scale; loopback only).
# Usage: bench/kiv_mcp_http_load.sh [BUILD_DIR]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath "${1:-$root/build-rel}")"
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
exec node "$root/tests/e2e/mcp/http_load.mjs" "$build/apps/kiv-mcp/kiv-mcp" \
  "$build/tests/e2e/kiv_mcp_store_fixture" full
