#!/usr/bin/env bash
# kiv-mcp's HTTP mode while other clients hold what it has, all on 127.0.0.1:
# 1,024 silent connections held and reopened; then 1,024 kept-alive
# connections of four clients with tokens, 32 chunked bodies over the same
# clients that never end, and four more clients each looping 32 concurrent
# reads of a 3,000-item ledger, all at once. Beside each, ping and
# kiv_work_ready p50/p99 of another client against the unloaded figures
# (targets: ping p99 <= 50 ms, kiv_work_ready p99 <= 3x unloaded). Then 1,000 kiv_work_ready answers nobody reads and 500 partial
# 2 MiB bodies: the server's RSS and threads while they are held and after;
# 128 batches of 164 listings over four clients read after 3 s, and 2 MiB
# bodies of many values from four clients at their body shares: the RSS
# peak of each; four clients looping reads on all 1,024 places of one
# address: how 400 calls of another client on new connections are answered
# (tests/e2e/mcp/http_fairness.mjs at full scale; loopback only).
# Usage: bench/kiv_mcp_http_fairness.sh [BUILD_DIR]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath "${1:-$root/build-rel}")"
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
exec node "$root/tests/e2e/mcp/http_fairness.mjs" "$build/apps/kiv-mcp/kiv-mcp" \
  "$build/tests/e2e/kiv_mcp_store_fixture" full
