#!/usr/bin/env bash
# The reads and writes of `kiv` and `kiv-mcp` as a project's items and its event
# log grow, each beside a plain baseline that reads or writes the same rows:
#
# - per size, whole-process medians (hyperfine -N) of `status --json`,
#   `ready --json`, `work show --json`, `search`, `event history --limit 100`,
#   `context compile --budget 8000` and `session show` of a session with 10 and
#   one with 1,000 checkpoints, each beside one `sqlite3` process selecting the
#   rows it answers from;
# - one `session checkpoint`, `event append` and `work claim`, each timed alone,
#   beside one `sqlite3` process committing one INSERT (WAL, synchronous=FULL);
# - `kiv-mcp` over stdio (tests/e2e/mcp/log_probe.mjs): p50 of `kiv_session_get`
#   and `kiv_project_status`, and in-process the same rows read straight from
#   SQLite and the store's own lookups (bench/store_log_bench);
# - the store's size per item and per event, and peak memory of `status` beside
#   the size of the item tables, and the first search after a write beside the
#   next one;
# - where one item holds the log (a size ITEMSxEVENTS@KEY), the reads of that
#   item beside the rows they answer from, and the peak memory of its context;
# - the first `status` after a one-field edit of the first ledger beside parsing
#   that file with a YAML library (PyYAML, when present);
# - at the end, one table of the measures above, a column per size (each cell
#   kiv's median and its ratio to its baseline).
#
# Fixtures (bench/log_fixture.sh) are made under SCRATCH (default: a folder in
# /tmp, removed at the end unless KIV_BENCH_KEEP=1); the largest (1,000,000
# events) is about 1.5 GB. Needs hyperfine, sqlite3 and node.
# Usage: bench/kiv_log_growth.sh [BUILD_DIR] [RUNS] [SIZES...]
#   SIZES are ITEMSxEVENTS, default 1000x10000 1000x100000 1000x1000000 10000x10000 50000x10000;
#   ITEMSxEVENTS@KEY puts the log's copies on the one item KEY (e.g. 1000x1000000@W-00003), and adds
#   the reads of that item: `context compile`, `work show` and `event history` of one type of it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath "${1:-$root/build}")"
runs="${2:-10}"
shift 2 || true
sizes=("$@")
((${#sizes[@]})) || sizes=(1000x10000 1000x100000 1000x1000000 10000x10000 50000x10000)
kiv="$build/apps/kiv/kiv"
mcp="$build/apps/kiv-mcp/kiv-mcp"
for tool in hyperfine sqlite3 node; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done
scratch="${SCRATCH:-$(mktemp -d /tmp/kiv-log-growth.XXXXXX)}"
mkdir -p "$scratch"
[ "${KIV_BENCH_KEEP:-0}" = 1 ] || trap 'rm -rf "$scratch"' EXIT
. "$root/bench/log_fixture.sh"

hyper_json="$scratch/hyperfine.json"
# The summary table: a row per measure, a column per size.
. "$root/bench/summary_table.sh"
# Prints "label p50 baseline-p50 ratio" for each command/baseline pair: hyperfine runs the pairs
# side by side, baseline first.
compare() {
  local labels=() commands=() i=0 refused
  while (($#)); do
    # A command that cannot answer at this size is named with its error instead of timed.
    if ! refused="$(answers $3)"; then
      printf '  %-34s fails: %s\n' "$1" "$refused"
    else
      labels+=("$1")
      commands+=("$2" "$3")
    fi
    shift 3
  done
  ((${#commands[@]})) || return 0
  # -i: context compile answers with an incomplete context (exit 1) on a ledger without goals.
  hyperfine -N -i --warmup 2 --runs "$runs" --export-json "$hyper_json" "${commands[@]}" >/dev/null 2>&1 ||
    { echo "  a command failed; run it by hand: ${commands[*]}" >&2; return 0; }
  local base command times
  while read -r base command; do
    times="$(awk -v a="$command" -v b="$base" 'BEGIN { printf "%.2f", a / b }')"
    printf '  %-34s %9.2f ms %9.2f ms %7.2fx\n' "${labels[$i]}" "$command" "$base" "$times"
    table_cell "${labels[$i]}" "$(printf '%.1f ms (%sx)' "$command" "$times")"
    i=$((i + 1))
  done < <(awk -F': ' '/"median":/ { gsub(/,/, "", $2); print $2 * 1000 }' "$hyper_json" | paste - -)
}

# Nothing when the command answers (an incomplete context is an answer), else its error's first line.
answers() {
  local err
  err="$("$@" 2>&1 >/dev/null)" && return 0
  case "$err" in *ContextIncomplete*) return 0 ;; esac
  echo "${err%%$'\n'*}" | cut -c1-100
  return 1
}

. "$root/bench/timed_runs.sh"

for size in "${sizes[@]}"; do
  holder=""
  [[ "$size" == *@* ]] && holder="${size#*@}" && size="${size%@*}"
  items="${size%x*}" events="${size#*x}"
  project="$scratch/p$size${holder:+-$holder}"
  rm -rf "$project" && mkdir -p "$project"
  start="$(now)"
  LOG_FIXTURE_ITEM="$holder" log_fixture "$kiv" "$project" "$items" "$events"
  db="$project/.kiv/state.db"
  small="$(cat "$project/.bench/small")" large="$(cat "$project/.bench/large")"
  revision() { sqlite3 "$db" 'SELECT project_revision FROM projects'; }
  logged="$(sqlite3 "$db" 'SELECT count(*) FROM events')"
  bytes="$(stat -c %s "$db")"
  column="${items} items, ${logged} events${holder:+, $holder holds the log}"
  columns+=("$column")
  printf '\n== %s items, %s events%s (fixture made in %d s)\n' "$items" "$logged" \
    "${holder:+, $holder holding the log}" $((($(now) - start) / 1000000000))
  printf '  store %.1f MB: %.0f bytes per item, %.0f bytes per event\n' "$(ratio "$bytes" 1000000)" \
    "$(ratio "$bytes" "$items")" "$(ratio "$bytes" "$logged")"
  "$kiv" --project "$project" search panel >/dev/null 2>&1 || true

  q="sqlite3 $db"
  items_sql="SELECT payload_json FROM work_items WHERE active=1; SELECT from_key,relation,to_key FROM edges WHERE active=1;"
  live_sql="SELECT id,agent_id,session_id,expires_at FROM claims WHERE released_at IS NULL; SELECT id,work_item_id,last_checkpoint_id FROM sessions WHERE status='active';"
  work_sql="SELECT payload_json FROM work_items WHERE external_key='W-00005'; SELECT from_key,relation,to_key FROM edges WHERE from_key='W-00005' OR to_key='W-00005'; SELECT id FROM claims WHERE work_item_id=(SELECT id FROM work_items WHERE external_key='W-00005');"
  match_sql="SELECT d.entity_id,d.kind,d.external_key,d.title,d.summary,d.status,bm25(search_fts,8.0,4.0,1.0,0.5) AS score FROM search_documents d JOIN search_fts ON search_fts.rowid=d.rowid WHERE search_fts MATCH 'panel' ORDER BY score LIMIT 11;"
  page_sql="SELECT id,event_type,importance,summary,session_id,branch_id,project_revision,created_at,work_item_id FROM events WHERE project_id=(SELECT id FROM projects) ORDER BY project_revision,created_at,id LIMIT 101;"
  session_sql() {
    echo "SELECT * FROM sessions WHERE id='$1'; SELECT * FROM checkpoints WHERE id=(SELECT last_checkpoint_id FROM sessions WHERE id='$1'); SELECT id,project_revision,created_at FROM events WHERE session_id='$1' AND event_type='checkpoint.started' ORDER BY project_revision DESC LIMIT 21; SELECT count(*) FROM open_checkpoint_attempts WHERE session_id='$1'; SELECT * FROM claims WHERE session_id='$1';"
  }
  echo "  read (whole process, median)      kiv        sqlite3    ratio"
  compare \
    "status --json" "$q \"$items_sql $live_sql\"" "$kiv --project $project --json status" \
    "ready --json" "$q \"$items_sql $live_sql\"" "$kiv --project $project --json ready" \
    "work show W-00005 --json" "$q \"$work_sql\"" "$kiv --project $project --json work show W-00005" \
    "search panel" "$q \"$match_sql\"" "$kiv --project $project --json search panel" \
    "event history --limit 100" "$q \"$page_sql\"" "$kiv --project $project --json event history --limit 100" \
    "context compile --budget 8000" "$q \"$items_sql\"" "$kiv --project $project --json context compile --work W-00001 --budget 8000" \
    "session show (10 checkpoints)" "$q \"$(session_sql "$small")\"" "$kiv --project $project --json session show $small" \
    "session show (1,000 checkpoints)" "$q \"$(session_sql "$large")\"" "$kiv --project $project --json session show $large"

  if [ -n "$holder" ]; then
    held="(SELECT id FROM work_items WHERE external_key='$holder')"
    held_sql="SELECT count(*) FROM events WHERE work_item_id=$held;"
    journal_sql="SELECT payload_json FROM events WHERE work_item_id=$held AND event_type='execution.registered';"
    echo "  $holder holds $(sqlite3 "$db" "$held_sql") events"
    echo "  read of the holder (median)       kiv        sqlite3    ratio"
    compare \
      "context compile --work $holder" "$q \"$journal_sql\"" \
      "$kiv --project $project --json context compile --work $holder --budget 8000" \
      "work show $holder --json" "$q \"${work_sql//W-00005/$holder}\"" "$kiv --project $project --json work show $holder" \
      "event history --work, one type" "$q \"$journal_sql\"" \
      "$kiv --project $project --json event history --work $holder --event-type work.completed --limit 100"
    rss="$( (/usr/bin/time -f %M "$kiv" --project "$project" --json context compile --work "$holder" \
      --budget 8000 2>&1 >/dev/null || true) | tail -1)"
    printf '  context compile of the holder peak RSS %.1f MB\n' "$(ratio "$rss" 1000)"
    table_cell "context compile of the holder, peak RSS" "$(printf '%.1f MB' "$(ratio "$rss" 1000)")"
  fi

  # Durable writes, each timed alone at the revision it names. The INSERT goes to a copy of the
  # store: a table of the bench's own in kiv's store would not be the shipped schema, and every kiv
  # command after it would pay the full schema comparison.
  copy="$scratch/insert.db"
  cp "$db" "$copy"
  sqlite3 "$copy" 'PRAGMA journal_mode=WAL; CREATE TABLE bench_rows (n INTEGER)' >/dev/null
  insert_times=() checkpoint_times=() append_times=() claim_times=()
  for ((i = 0; i < runs; i++)); do
    insert_times+=("$(timed sqlite3 "$copy" "PRAGMA synchronous=FULL; BEGIN IMMEDIATE; INSERT INTO bench_rows VALUES ($i); COMMIT;")")
    checkpoint_times+=("$(timed "$kiv" --project "$project" session checkpoint --session "$small" \
      --context-hash "$(printf 'a%.0s' {1..64})" --digest "Step $i done" --next-action "Step $((i + 1))" \
      --expected-project-revision "$(revision)")")
    append_times+=("$(timed "$kiv" --project "$project" event append --session "$small" --type agent.note \
      --summary "Note $i" --expected-revision "$(revision)")")
    # A session of its own on the claimed item, started outside the timing.
    item="$(printf 'W-%05d' $((items - 1 - i)))"
    claimant="$("$kiv" --project "$project" --json session start --agent a --provider p --model m --work "$item" \
      --expected-revision "$(revision)" | awk -F'"' '/"session": \{/ { s = 1 } s && /"id":/ { print $4; exit }')"
    claim_times+=("$(timed "$kiv" --project "$project" work claim "$item" --session "$claimant" \
      --expected-revision "$(revision)")")
  done
  insert="$(printf '%s\n' "${insert_times[@]}" | median)"
  echo "  write (one process, median)       kiv        sqlite3 INSERT"
  for pair in "session checkpoint:checkpoint_times" "event append:append_times" "work claim:claim_times"; do
    label="${pair%%:*}"
    declare -n list="${pair#*:}"
    value="$(printf '%s\n' "${list[@]}" | median)"
    printf '  %-34s %9s ms %9s ms %7sx\n' "$label" "$value" "$insert" "$(ratio "$value" "$insert")"
    table_cell "$label (durable write)" "$value ms ($(ratio "$value" "$insert")x INSERT)"
    unset -n list
  done

  # The search index is bound to the revision: the first search after a write builds it again.
  if refused="$(answers "$kiv" --project "$project" --json search panel)"; then
    "$kiv" --project "$project" event append --session "$small" --type agent.note --summary "Before a search" \
      --expected-revision "$(revision)" >/dev/null
    first="$(timed "$kiv" --project "$project" --json search panel | median)"
    next_times=()
    for ((i = 0; i < runs; i++)); do next_times+=("$(timed "$kiv" --project "$project" --json search panel)"); done
    next="$(printf '%s\n' "${next_times[@]}" | median)"
    printf '  first search after a write %s ms, the next search %s ms: %sx\n' "$first" "$next" \
      "$(ratio "$first" "$next")"
    table_cell "first search after a write" "$first ms ($(ratio "$first" "$next")x the next)"
  else
    printf '  first search after a write fails: %s\n' "$refused"
  fi

  echo "  kiv-mcp over stdio (p50) and the same rows in-process"
  while IFS= read -r line; do
    echo "  $line"
    [[ "$line" =~ ^(kiv_[a-z_]+).*p50\ ([0-9.]+)\ ms ]] &&
      table_cell "kiv-mcp ${BASH_REMATCH[1]} p50" "${BASH_REMATCH[2]} ms"
  done < <(node "$root/tests/e2e/mcp/log_probe.mjs" "$mcp" "$project" "$small" "$((runs * 10))")
  if [ -x "$build/bench/store_log_bench" ]; then
    while read -r name time unit; do
      printf '  %-46s %10s %s\n' "$name" "$time" "$unit"
      table_cell "in-process $name" "$time $unit"
    done < <(KIV_LOG_STORE="$db" KIV_LOG_SESSIONS="$small,$large" "$build/bench/store_log_bench" \
      --benchmark_min_time=0.2s 2>/dev/null | awk '/^BM_/ { print $1, $2, $3 }')
  fi

  # Peak memory of status beside the item tables' pages.
  rss="$( (/usr/bin/time -f %M "$kiv" --project "$project" --json status 2>&1 >/dev/null || true) | tail -1)"
  tables="$(sqlite3 "$db" "SELECT sum(pgsize) FROM dbstat WHERE name IN ('work_items','edges') OR name IN
    (SELECT name FROM sqlite_master WHERE type='index' AND tbl_name IN ('work_items','edges'))")"
  if [[ "$rss" =~ ^[0-9]+$ ]]; then
    printf '  status peak RSS %.1f MB, item tables %.1f MB: %.2fx\n' "$(ratio "$rss" 1000)" \
      "$(ratio "$tables" 1000000)" "$(ratio "$((rss * 1000))" "$tables")"
    table_cell "status peak RSS" "$(printf '%.1f MB (%sx the item tables)' "$(ratio "$rss" 1000)" \
      "$(ratio "$((rss * 1000))" "$tables")")"
  else
    printf '  status peak RSS: status fails; item tables %.1f MB\n' "$(ratio "$tables" 1000000)"
  fi

  if [ -z "$holder" ]; then
    ledger="$project/work0.yaml"
    sed -i 's/Paint panel 7 of the hall/Paint panel 7 of the hall again/' "$ledger"
    first="$(timed "$kiv" --project "$project" --json status)"
    if python3 -c 'import yaml' 2>/dev/null; then
      parse="$(hyperfine -N --warmup 1 --runs "$runs" --export-json "$hyper_json" \
        "python3 -c \"import yaml; yaml.load(open('$ledger'), Loader=getattr(yaml, 'CSafeLoader', yaml.SafeLoader))\"" \
        >/dev/null 2>&1 && awk -F': ' '/"median":/ { gsub(/,/, "", $2); printf "%.2f", $2 * 1000 }' "$hyper_json")"
      printf '  first status after a one-field edit %s ms, YAML parse of the ledger %s ms: %sx\n' \
        "$(echo "$first" | median)" "$parse" "$(ratio "$(echo "$first" | median)" "$parse")"
      table_cell "first status after a one-field edit" \
        "$(echo "$first" | median) ms ($(ratio "$(echo "$first" | median)" "$parse")x the YAML parse)"
    else
      printf '  first status after a one-field edit %s ms (no YAML library for the baseline)\n' \
        "$(echo "$first" | median)"
      table_cell "first status after a one-field edit" "$(echo "$first" | median) ms"
    fi
  fi
  rm -f "$copy"
  unset -f revision session_sql
  [ "${KIV_BENCH_KEEP:-0}" = 1 ] || rm -rf "$project"
done

# Reads and writes are kiv's medians beside their baselines.
print_summary_table
