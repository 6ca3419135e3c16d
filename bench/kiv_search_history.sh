#!/usr/bin/env bash
# `kiv search` on a project of 10,000 work items beside one `sqlite3` process
# running the same FTS5 MATCH with the same bm25 weights, and `kiv event
# history --limit 100` deep in 20,000 events beside `sqlite3` reading those
# rows, with hyperfine (Debian packages `hyperfine`, `sqlite3`). The default
# search is timed after one search at the same revision has brought the
# database's index up to date, so it shows a search that rebuilds nothing.
# The events are written straight into the store's log as a fixture.
# Usage: bench/kiv_search_history.sh [KIV_BINARY] [RUNS]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
kiv="$(realpath "${1:-$root/build/apps/kiv/kiv}")"
runs="${2:-20}"
for tool in hyperfine sqlite3; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done
project="$(mktemp -d)"
out="$(mktemp)"
trap 'rm -rf "$project" "$out"' EXIT

awk 'BEGIN {
  print "work_items:"
  for (i = 0; i < 10000; i++)
    printf "  W-%05d: {title: Item %d of the ledger, status: ready, summary: Paint panel %d, next_action: Do item %d}\n", i, i, i, i
}' >"$project/work.yaml"
printf '[project]\nname = "bench"\n\n[[sources]]\ndomain = "ledger"\nrole = "primary"\npath = "work.yaml"\nadapter = "yaml-ledger-v1"\n' \
  >"$project/m.toml"
"$kiv" --project "$project" init --manifest m.toml --accept >/dev/null
db="$project/.kiv/state.db"
sqlite3 "$db" "
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000)
  INSERT INTO events(id, project_id, event_type, importance, summary, payload_json, project_revision, created_at)
  SELECT printf('01BENCH%019d', i), p.id, 'agent.note', 'normal', 'note ' || i, '{}', p.project_revision + i,
         1700000000000 + i
  FROM n, projects p;
  UPDATE projects SET project_revision = project_revision + 20000;"
revision="$(sqlite3 "$db" 'SELECT project_revision FROM projects')"
project_id="$(sqlite3 "$db" 'SELECT id FROM projects')"
after=$((revision - 5000))
"$kiv" --project "$project" search panel >/dev/null

match="SELECT d.entity_id, d.kind, d.external_key, d.title, d.summary, d.status, d.source_ref_json, d.revision,
  bm25(search_fts, 8.0, 4.0, 1.0, 0.5) AS score FROM search_documents d JOIN search_fts ON search_fts.rowid = d.rowid
  WHERE search_fts MATCH 'panel' ORDER BY score LIMIT 11"
page="SELECT id, event_type, importance, summary, session_id, branch_id, project_revision, created_at, work_item_id
  FROM events WHERE project_id = '$project_id' AND project_revision > $after ORDER BY project_revision, created_at, id LIMIT 101"
hyperfine -N --warmup 2 --runs "$runs" --export-json "$out" \
  "sqlite3 $db \"$match\"" "$kiv --project $project --json search panel --cached" \
  "$kiv --project $project --json search panel" \
  "sqlite3 $db \"$page\"" "$kiv --project $project --json event history --after-revision $after --limit 100" \
  >/dev/null
awk -F': ' '
  /"median":/ { gsub(/,/, "", $2); median[++n] = $2 * 1000 }
  END {
    printf "%-22s %9s %9s\n", "command", "p50 ms", "ratio"
    printf "%-22s %9.2f %9s\n", "sqlite3 MATCH", median[1], "1.00"
    printf "%-22s %9.2f %9.2f  (of sqlite3 MATCH)\n", "search --cached", median[2], median[2] / median[1]
    printf "%-22s %9.2f %9.2f  (of sqlite3 MATCH)\n", "search", median[3], median[3] / median[1]
    printf "%-22s %9.2f %9s\n", "sqlite3 events", median[4], "1.00"
    printf "%-22s %9.2f %9.2f  (of sqlite3 events)\n", "event history", median[5], median[5] / median[4]
  }' "$out"
