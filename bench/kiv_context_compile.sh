#!/usr/bin/env bash
# `kiv context compile --json --work W` on a project of 2,000 work items in
# about 8 MB of ledger with 20,000 events, beside its anchor: one `sqlite3`
# process reading the rows a compilation reads (the items, goals, rules,
# edges, decisions, evidence and the events after the baseline) plus
# `sha256sum` of the ledgers, with hyperfine (Debian packages `hyperfine`,
# `sqlite3`). The events are written straight into the store's log as a
# fixture. A context with gaps exits 1 after printing; it is timed all the same.
# Usage: bench/kiv_context_compile.sh [KIV_BINARY] [RUNS]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
kiv="$(realpath "${1:-$root/build/apps/kiv/kiv}")"
runs="${2:-20}"
for tool in hyperfine sqlite3 sha256sum; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done
project="$(mktemp -d)"
out="$(mktemp)"
trap 'rm -rf "$project" "$out"' EXIT

# Four ledgers of 500 items, each item with about 4 KB of acceptance text
# (each ledger stays below the YAML reader's 4 MiB cap); half the items depend
# on the other half.
awk -v dir="$project" 'BEGIN {
  n = 2000; half = n / 2
  filler = ""
  for (k = 0; k < 60; k++) filler = filler "measured and checked "
  for (i = 0; i < n; i++) {
    file = sprintf("%s/work-%d.yaml", dir, int(i / 500))
    if (i % 500 == 0) {
      if (i == 0) print "goals:\n  G-1: {title: Ship, status: active, summary: Ship it}" >file
      print "work_items:" >>file
    }
    deps = ""
    if (i < half) deps = sprintf(", depends_on: [W-%05d]", half + i)
    printf "  W-%05d: {title: Item %d, status: %s, summary: Item %d of the ledger, next_action: Do item %d, goals: [G-1], acceptance: [\"%s %d a\", \"%s %d b\", \"%s %d c\"]%s}\n",
      i, i, (i < half ? "ready" : "completed"), i, i, filler, i, filler, i, filler, i, deps >>file
  }
}'
{
  printf '[project]\nname = "bench"\n'
  for k in 0 1 2 3; do
    printf '\n[[sources]]\ndomain = "ledger"\nrole = "primary"\npath = "work-%d.yaml"\nadapter = "yaml-ledger-v1"\n' "$k"
  done
} >"$project/m.toml"
"$kiv" --project "$project" init --manifest m.toml --accept >/dev/null
db="$project/.kiv/state.db"
baseline="$(sqlite3 "$db" 'SELECT project_revision FROM projects')"
project_id="$(sqlite3 "$db" 'SELECT id FROM projects')"
sqlite3 "$db" "
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000)
  INSERT INTO events(id, project_id, event_type, importance, summary, payload_json, project_revision, created_at)
  SELECT printf('01BENCH%019d', i), p.id, 'agent.note', 'normal', 'note ' || i, '{}', p.project_revision + i,
         1700000000000 + i
  FROM n, projects p;
  UPDATE projects SET project_revision = project_revision + 20000;"
"$kiv" --project "$project" --json context compile --work W-00000 >/dev/null 2>&1 || true

rows="SELECT payload_json FROM work_items WHERE project_id = '$project_id' AND active = 1;
  SELECT payload_json FROM goals WHERE project_id = '$project_id' AND active = 1;
  SELECT payload_json FROM rules WHERE project_id = '$project_id' AND active = 1;
  SELECT from_key, relation, to_key FROM edges WHERE project_id = '$project_id' AND active = 1;
  SELECT payload_json FROM decisions WHERE project_id = '$project_id' AND active = 1;
  SELECT payload_json FROM evidence WHERE project_id = '$project_id' AND active = 1;
  SELECT id, event_type, summary, project_revision FROM events
    WHERE project_id = '$project_id' AND project_revision > $baseline ORDER BY project_revision, created_at, id;"
hyperfine -N -i --warmup 2 --runs "$runs" --export-json "$out" \
  "sqlite3 $db \"$rows\"" "sha256sum $project/work-0.yaml $project/work-1.yaml $project/work-2.yaml $project/work-3.yaml" \
  "$kiv --project $project --json context compile --work W-00000" >/dev/null 2>&1
awk -F': ' '
  /"median":/ { gsub(/,/, "", $2); median[++n] = $2 * 1000 }
  END {
    anchor = median[1] + median[2]
    printf "%-24s %9s %9s\n", "command", "p50 ms", "ratio"
    printf "%-24s %9.2f\n", "sqlite3 rows", median[1]
    printf "%-24s %9.2f\n", "sha256sum ledgers", median[2]
    printf "%-24s %9.2f %9s\n", "anchor (sum)", anchor, "1.00"
    printf "%-24s %9.2f %9.2f  (of the anchor)\n", "context compile --json", median[3], median[3] / anchor
  }' "$out"
