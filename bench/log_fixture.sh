# Sourced by the log benchmarks. log_fixture KIV DIR ITEMS EVENTS writes ITEMS
# work items (W-00000 ...) into ledgers of at most 10,000 items each, brings DIR
# under care with KIV's init and grows its event log to about EVENTS events:
#
# - session "small", active on W-00001 with its claim and 10 checkpoints;
# - session "large", active on W-00002 with its claim and 1,000 checkpoints (10
#   saved by kiv, the rest copies of those);
# - the rest of the log: copies of one ended session (a claim, checkpoints, notes
#   and its end, all written by kiv) spread over the other items, each copy with
#   its own ids where a lookup follows them (attempts, checkpoints, claims);
#   a copy is a long session: the template's start, 100 copies of its work, its end.
#
# The copies are written straight into the store with sqlite3 (synchronous off),
# in revision order above what kiv wrote, so the log reads as one long history.
# With LOG_FIXTURE_ITEM=KEY every copy is on that one item instead, so it holds
# the whole log. It leaves the session ids in DIR/.bench/small and DIR/.bench/large.

# A ULID of copy k of `x` (an SQL expression): the first six random characters
# are the copy number, so every copy's ids are distinct and still ULIDs.
log_fixture_id() { printf "(substr(%s,1,10)||printf('%%06d',%s)||substr(%s,17))" "$1" "$2" "$1"; }

# The payload of copy k (SQL): the ids the lookups follow, moved to the copy.
log_fixture_payload() {
  local p="$1" k="$2" item="$3" sid="$4" s="${5:-$2}" paths="" path
  for path in attempt_id checkpoint_id last_checkpoint_id; do
    paths="$paths,'\$.$path',$(log_fixture_id "json_extract($p,'\$.$path')" "$k")"
  done
  paths="$paths,'\$.claim_id',$(log_fixture_id "json_extract($p,'\$.claim_id')" "$s")"
  printf "json_replace(%s%s,'\$.workstream_binding.session_id',%s,'\$.workstream_binding.work_item_id',%s,"`
    `"'\$.session_delta.session_id',%s,'\$.session_delta.work_item_id',%s,"`
    `"'\$.closed_claim_ids',json((SELECT json_group_array(%s) FROM json_each(%s,'\$.closed_claim_ids'))))" \
    "$p" "$paths" "$sid" "$item" "$sid" "$item" "$(log_fixture_id value "$s")" "$p"
}

log_fixture() {
  local kiv="$1" project="$2" items="$3" events="$4"
  local db="$project/.kiv/state.db" hash
  hash="$(printf 'a%.0s' {1..64})"
  mkdir -p "$project/.bench"
  local manifest='[project]\nname = "bench"\n' files=$(((items + 9999) / 10000)) f
  for ((f = 0; f < files; f++)); do
    awk -v f="$f" -v n="$items" 'BEGIN {
      print "work_items:"
      for (i = f * 10000; i < n && i < (f + 1) * 10000; i++)
        printf "  W-%05d: {title: Item %d of the ledger, status: ready, summary: Paint panel %d of the hall, acceptance: [It works], next_action: Do item %d}\n", i, i, i, i
    }' >"$project/work$f.yaml"
    manifest="$manifest\n[[sources]]\ndomain = \"ledger\"\nrole = \"$([ "$f" = 0 ] && echo primary || echo supporting)\"\npath = \"work$f.yaml\"\nadapter = \"yaml-ledger-v1\"\n"
  done
  printf "$manifest" >"$project/m.toml"
  "$kiv" --project "$project" init --manifest m.toml --accept >/dev/null

  local q=(sqlite3 "$db")
  revision() { "${q[@]}" 'SELECT project_revision FROM projects'; }
  start() {
    "$kiv" --project "$project" --json session start --agent a --provider p --model m --work "$1" --claim \
      --expected-revision "$(revision)" | awk -F'"' '/"session": \{/ { s = 1 } s && /"id":/ { print $4; exit }'
  }
  checkpoint() {
    "$kiv" --project "$project" session checkpoint --session "$1" --context-hash "$hash" \
      --digest "Read the plan and wrote step $2 of the parser" --next-action "Write step $(($2 + 1))" \
      --open-loop "tests for step $2" --expected-project-revision "$(revision)" >/dev/null
  }
  note() {
    "$kiv" --project "$project" event append --session "$1" --work "$2" --type agent.note \
      --summary "Looked at the parser and the failing case $3" --expected-revision "$(revision)" >/dev/null
  }

  # The ended session every copy repeats: a claim, eight checkpoints, twelve notes, its end.
  local first template i
  first=$(($(revision) + 1))
  template="$(start W-00003)"
  for i in 1 2 3 4 5 6 7 8; do
    checkpoint "$template" "$i"
    note "$template" W-00003 "$i"
    ((i % 2)) || note "$template" W-00003 "$i and its neighbour"
  done
  "$kiv" --project "$project" session end --session "$template" --expected-revision "$(revision)" >/dev/null
  local last
  last="$(revision)"

  local small large
  small="$(start W-00001)"
  large="$(start W-00002)"
  for i in 1 2 3 4 5 6 7 8 9 10; do
    checkpoint "$small" "$i"
    checkpoint "$large" "$i"
  done
  echo "$small" >"$project/.bench/small"
  echo "$large" >"$project/.bench/large"

  # The rest of the log: long sessions, each the template's start, $chunks copies of its work and its end.
  local span=$((last - first + 1)) top body chunks=100 copies
  top="$(revision)"
  body="$("${q[@]}" "SELECT count(*) FROM events WHERE project_revision BETWEEN $first AND $last
    AND event_type NOT IN ('session.started','session.ended')")"
  copies=$(((events - top - 1980) / body))
  ((copies < 0)) && copies=0
  local k="c.k" s="c.s" item="c.item" sid copy_item
  # LOG_FIXTURE_ITEM (an item's key) puts every copy on that one item, so it holds the whole log.
  if [ -n "${LOG_FIXTURE_ITEM:-}" ]; then
    copy_item="(SELECT id FROM work_items WHERE external_key = '$LOG_FIXTURE_ITEM' AND active = 1)"
  else
    copy_item="(SELECT id FROM items WHERE n = ((k - 1) / $chunks + 1) % (SELECT count(*) FROM items))"
  fi
  sid="$(log_fixture_id "'$template'" "$s")"
  "${q[@]}" <<SQL
PRAGMA synchronous=OFF;
BEGIN;
CREATE TEMP TABLE items(n INTEGER PRIMARY KEY, id TEXT);
INSERT INTO items SELECT row_number() OVER (ORDER BY external_key) - 1, id FROM work_items
  WHERE active=1 AND external_key NOT IN ('W-00001','W-00002');
CREATE TEMP TABLE copies AS WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < $copies)
  SELECT k, (k - 1) / $chunks + 1 AS s, (k - 1) % $chunks AS j,
    k = $copies OR (k - 1) % $chunks = $chunks - 1 AS last_chunk,
    $copy_item AS item FROM n;
CREATE TEMP TABLE log AS SELECT c.k, c.s, c.item, e.*, row_number() OVER (ORDER BY c.k, e.project_revision) AS at
  FROM events e, copies c WHERE e.project_revision BETWEEN $first AND $last
    AND (e.event_type <> 'session.started' OR c.j = 0) AND (e.event_type <> 'session.ended' OR c.last_chunk);
CREATE INDEX temp.log_k ON log(k, event_type);
CREATE INDEX temp.log_s ON log(s, at);
CREATE INDEX temp.copies_s ON copies(s, k);
INSERT INTO sessions SELECT $sid, t.project_id, $item, t.branch_id, t.agent_id, t.provider, t.model, t.status,
    t.started_at + $s * 100000, t.ended_at + $s * 100000,
    (SELECT min(at) FROM log l WHERE l.s = c.s) + $top - 1, (SELECT max(at) FROM log l WHERE l.s = c.s) + $top,
    $(log_fixture_id t.last_checkpoint_id "(SELECT max(k) FROM copies o WHERE o.s = c.s)"), t.revision
  FROM sessions t, copies c WHERE t.id = '$template' AND c.j = 0;
INSERT INTO session_workstreams SELECT w.project_id, $sid, $item, w.workstream_id, w.ownership_revision,
    w.authority_version FROM session_workstreams w, copies c WHERE w.session_id = '$template' AND c.j = 0;
INSERT INTO claims SELECT $(log_fixture_id l.id "$s"), l.project_id, $item, $sid, l.agent_id, l.branch_id, l.status,
    l.acquired_at + $s * 100000, l.expires_at, l.released_at + $s * 100000, l.revision
  FROM claims l, copies c WHERE l.session_id = '$template' AND c.j = 0;
INSERT INTO checkpoints SELECT $(log_fixture_id p.id "$k"), $sid,
    (SELECT at FROM log l WHERE l.k = c.k AND l.event_type = 'checkpoint.started'
      AND json_extract(l.payload_json, '\$.base_project_revision') = p.project_revision) + $top - 1,
    p.context_hash, p.digest, p.next_action, p.open_loops_json, p.changed_entities_json, p.revision, p.created_at + $k * 1000
  FROM checkpoints p, copies c WHERE p.session_id = '$template';
INSERT INTO events SELECT $(log_fixture_id c.id "$k"), c.project_id, CASE WHEN c.work_item_id IS NULL THEN NULL ELSE $item END,
    $sid, c.branch_id, c.event_type, c.importance, c.summary,
    $(log_fixture_payload c.payload_json "$k" "$item" "$sid" "$s"), c.at + $top, c.created_at + $k * 1000
  FROM log c ORDER BY c.at;
UPDATE projects SET project_revision = $top + (SELECT count(*) FROM log);
COMMIT;
SQL
  # The large session's copies, above everything else.
  local base
  base="$(revision)"
  sid="'$large'"
  item="(SELECT work_item_id FROM sessions WHERE id = '$large')"
  "${q[@]}" <<SQL
PRAGMA synchronous=OFF;
BEGIN;
CREATE TEMP TABLE copies AS WITH RECURSIVE s(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM s WHERE k < 99)
  SELECT k, $item AS item FROM s;
CREATE TEMP TABLE pairs AS SELECT e.* FROM events e WHERE e.session_id = '$large' AND e.event_type LIKE 'checkpoint.%';
CREATE TEMP TABLE saved AS SELECT row_number() OVER (ORDER BY project_revision) AS r, * FROM checkpoints
  WHERE session_id = '$large';
INSERT INTO checkpoints SELECT $(log_fixture_id p.id "$k"), p.session_id, $base + ($k - 1) * 20 + 2 * p.r - 2,
    p.context_hash, p.digest, p.next_action, p.open_loops_json, p.changed_entities_json, p.revision, p.created_at + $k * 1000
  FROM saved p, copies c;
INSERT INTO events SELECT $(log_fixture_id e.id "$k"), e.project_id, e.work_item_id, e.session_id, e.branch_id, e.event_type,
    e.importance, e.summary, $(log_fixture_payload e.payload_json "$k" "$item" "$sid"),
    $base + ($k - 1) * 20 + (SELECT count(*) FROM pairs o WHERE o.project_revision <= e.project_revision),
    e.created_at + $k * 1000
  FROM pairs e, copies c ORDER BY $k, e.project_revision;
UPDATE sessions SET last_checkpoint_id = (SELECT id FROM checkpoints WHERE session_id = '$large'
    ORDER BY project_revision DESC, created_at DESC, id DESC LIMIT 1) WHERE id = '$large';
UPDATE projects SET project_revision = (SELECT max(project_revision) FROM events);
COMMIT;
SQL
  unset -f revision start checkpoint note
}
