#!/usr/bin/env bash
# kiv_workstream catalog pages and context over HTTP with the npm SDK client
# beside kiv_work_ready on the same store of 10,000 work items in two
# workstreams, with the peak memory of each server (tests/e2e/mcp/workstream_probe.mjs).
# Usage: bench/kiv_mcp_workstream.sh [BUILD_DIR] [ROUNDS] [ITEMS]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath "${1:-$root/build-rel}")"
exec node "$root/tests/e2e/mcp/workstream_probe.mjs" "$build/apps/kiv-mcp/kiv-mcp" \
  "$build/tests/e2e/kiv_mcp_workstream_fixture" "${2:-20}" "${3:-10000}"
