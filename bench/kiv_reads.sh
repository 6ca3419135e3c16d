#!/usr/bin/env bash
# `kiv status --json` or `kiv ready --json` on a project of 1,000 work items
# whose sources did not change, beside one `sqlite3` process selecting the same
# item payloads and edges (and, for ready, the live claims) from its store, with
# hyperfine (Debian packages `hyperfine`, `sqlite3`).
# Usage: bench/kiv_reads.sh [KIV_BINARY] [RUNS] [status|ready]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
kiv="$(realpath "${1:-$root/build/apps/kiv/kiv}")"
runs="${2:-30}"
read="${3:-status}"
case "$read" in status | ready) ;; *) echo "the read is status or ready" >&2; exit 2 ;; esac
for tool in hyperfine sqlite3; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done
project="$(mktemp -d)"
out="$(mktemp)"
trap 'rm -rf "$project" "$out"' EXIT

# Half the items open, each needing two items of the completed half.
awk 'BEGIN {
  n = 1000; half = n / 2
  print "goals:\n  G-1: {title: Ship, status: active, summary: Ship it}\nwork_items:"
  for (i = 0; i < n; i++) {
    deps = ""
    if (i < half) deps = sprintf(", depends_on: [W-%05d, W-%05d]", half + i, half + (i + 1) % half)
    printf "  W-%05d: {title: Item %d, status: %s, summary: Item %d of the ledger, acceptance: [It works], next_action: Do item %d, goals: [G-1]%s}\n",
      i, i, (i < half ? "ready" : "completed"), i, i, deps
  }
}' >"$project/work.yaml"
printf '[project]\nname = "bench"\n\n[[sources]]\ndomain = "ledger"\nrole = "primary"\npath = "work.yaml"\nadapter = "yaml-ledger-v1"\n' \
  >"$project/m.toml"
"$kiv" --project "$project" init --manifest m.toml --accept >/dev/null
"$kiv" --project "$project" --json "$read" >/dev/null

db="$project/.kiv/state.db"
sql="SELECT payload_json FROM work_items WHERE active = 1; SELECT from_key, relation, to_key FROM edges WHERE active = 1;"
[ "$read" = ready ] && sql="$sql SELECT id, agent_id, session_id, expires_at FROM claims WHERE released_at IS NULL;"
hyperfine -N --warmup 3 --runs "$runs" --export-json "$out" \
  "sqlite3 $db '$sql'" "$kiv --project $project --json $read" "$kiv --project $project --json $read --cached" \
  "$kiv --version" true >/dev/null
awk -F': ' -v read="$read" '
  /"command":/ { gsub(/^ *"|",?$/, "", $2); name = $2 }
  /"median":/ { gsub(/,/, "", $2); median[++n] = $2 * 1000; names[n] = name }
  END {
    printf "%-16s %9s %9s\n", "command", "p50 ms", "ratio"
    label[1] = "sqlite3"; label[2] = read " --json"; label[3] = read " --cached"; label[4] = "--version"; label[5] = "true"
    printf "%-16s %9.2f %9s\n", label[1], median[1], "1.00"
    printf "%-16s %9.2f %9.2f  (of sqlite3)\n", label[2], median[2], median[2] / median[1]
    printf "%-16s %9.2f %9.2f  (of sqlite3)\n", label[3], median[3], median[3] / median[1]
    printf "%-16s %9.2f %9.2f  (of true)\n", label[4], median[4], median[4] / median[5]
    printf "%-16s %9.2f %9s\n", label[5], median[5], "1.00"
  }' "$out"
