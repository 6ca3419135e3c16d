#!/usr/bin/env bash
# The status reads of `kiv` and `kiv-mcp` on ledgers whose items depend on one
# another, support a goal and are governed by decisions (bench/work_ledger_fixture.sh, with one session
# "small" on W-00000 holding its claim and 10 checkpoints), each beside a plain
# baseline that reads the same rows:
#
# - per size, whole-process medians (hyperfine -N), with the fastest run beside
#   each, of `status --json`, `ready --json` and `context compile --work`, each
#   beside one `sqlite3` process selecting the active items and edges;
# - peak memory of `status` beside the size of the item tables (their pages and
#   their indexes' pages);
# - `kiv-mcp` over stdio (tests/e2e/mcp/log_probe.mjs): p50 and the fastest of
#   `kiv_session_get` by session id, and of a session bound to a conversation
#   "probe" (on W-00002, bound by the first probe) by its id and by the
#   conversation, and of
#   `kiv_project_status`, beside the same rows read straight from SQLite
#   in-process (bench/store_log_bench);
# - `kiv-mcp`'s two whole-project reads over stdio (tests/e2e/mcp/status_probe.mjs): p50 of
#   `kiv_project_status` and `kiv_work_ready`, first at a revision and repeated at one, each beside the
#   same rows read in-process, with the server's CPU time a first call takes and its RssAnon and VmRSS
#   once the calls are answered and a second later, and the machine's load beside them;
# - one `session checkpoint`, timed alone, beside one `sqlite3` process
#   committing one INSERT (WAL, synchronous=FULL);
# - at the end, one table of the measures above, a column per size, with the
#   goal of each measure beside it.
#
# With BEFORE=OTHER_BUILD_DIR every kiv command runs beside the same command of
# that build in one hyperfine run (so the two figures share the machine's
# drift), the table shows both, and every answer of the two builds is compared
# byte for byte (every view of `status`, `ready` and `context compile --work`,
# as JSON and as text, at two budgets): a difference is printed and fails the
# benchmark at the end. The fixture is then made by that build (init, the session,
# the first read), so that both read one store as it stands: a store an earlier
# release wrote is read as it is.
#
# Fixtures are made under SCRATCH (default: a folder in /tmp, removed at the end
# unless KIV_BENCH_KEEP=1). Needs hyperfine, sqlite3 and node.
# Usage: bench/kiv_status_reads.sh [BUILD_DIR] [RUNS] [ITEMS...]   (default ITEMS: 1000 10000 50000)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath "${1:-$root/build}")"
runs="${2:-10}"
shift 2 || true
sizes=("$@")
((${#sizes[@]})) || sizes=(1000 10000 50000)
kiv="$build/apps/kiv/kiv"
mcp="$build/apps/kiv-mcp/kiv-mcp"
before="${BEFORE:+$(realpath "$BEFORE")}"
# The build that makes the fixtures: the one before, when given.
maker="${before:+$before/apps/kiv/kiv}"
maker="${maker:-$kiv}"
for tool in hyperfine sqlite3 node; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done
scratch="${SCRATCH:-$(mktemp -d /tmp/kiv-status-reads.XXXXXX)}"
mkdir -p "$scratch"
[ "${KIV_BENCH_KEEP:-0}" = 1 ] || trap 'rm -rf "$scratch"' EXIT
. "$root/bench/work_ledger_fixture.sh"

# The session the views and kiv_session_get show: one on W-00000 with its claim and 10 checkpoints.
start_session() {
  local db="$project/.kiv/state.db" hash i
  hash="$(printf 'a%.0s' {1..64})"
  revision() { sqlite3 "$db" 'SELECT project_revision FROM projects'; }
  small="$("$maker" --project "$project" --json session start --agent a --provider p --model m --work W-00000 \
    --claim --expected-revision "$(revision)" | awk -F'"' '/"session": \{/ { s = 1 } s && /"id":/ { print $4; exit }')"
  for i in 1 2 3 4 5 6 7 8 9 10; do
    "$maker" --project "$project" session checkpoint --session "$small" --context-hash "$hash" \
      --digest "Read the plan and wrote step $i of the parser" --next-action "Write step $((i + 1))" \
      --expected-project-revision "$(revision)" >/dev/null
  done
  unset -f revision
}

hyper_json="$scratch/hyperfine.json"
. "$root/bench/summary_table.sh"
. "$root/bench/timed_runs.sh"
differs=0
for read in "status --json" "ready --json" "context compile --work W-00001"; do
  table_goal "$read" "≤ 3x at 1k, ≤ 2x at 10k/50k items"
done
table_goal "status peak RSS" "≤ 1.5x at 10k/50k items"
table_goal "kiv-mcp kiv_project_status p50 ÷ its rows in-process" "≤ 2x"
for tool in kiv_project_status kiv_work_ready; do
  for when in first repeated; do table_goal "kiv-mcp $tool $when p50 ÷ its rows in-process" "≤ 2x"; done
done
table_goal "kiv-mcp kiv_session_get p50" "≤ 1 ms"
table_goal "kiv-mcp kiv_session_get/bound p50" "≤ 1 ms"
table_goal "kiv-mcp kiv_session_get/conversation p50" "≤ 1 ms"
table_goal "session checkpoint (durable write)" "≤ 2x INSERT"

# compare LABEL BASELINE ARGS: the kiv command (and the one of BEFORE) beside the baseline, in one run.
compare() {
  local label="$1" base="$2" args="$3" commands medians
  commands=("$base" "$kiv $args")
  [ -z "$before" ] || commands+=("$before/apps/kiv/kiv $args")
  if [ -n "$before" ]; then
    # -i: an incomplete context is an answer (exit 1); the answers are compared whatever the exit.
    if ! cmp -s <("$kiv" $args 2>&1) <("$before/apps/kiv/kiv" $args 2>&1); then
      echo "  DIFFERS: kiv $args" >&2
      differs=1
    fi
  fi
  hyperfine -N -i --warmup 2 --runs "$runs" --export-json "$hyper_json" "${commands[@]}" >/dev/null 2>&1 ||
    { echo "  a command failed; run it by hand: ${commands[*]}" >&2; return 0; }
  mapfile -t medians < <(awk -F': ' '/"median":/ { gsub(/,/, "", $2); print $2 * 1000 }' "$hyper_json")
  mapfile -t fastest < <(awk -F': ' '/"min":/ { gsub(/,/, "", $2); print $2 * 1000 }' "$hyper_json")
  # One command: its median, the fastest run, and the median's ratio to the baseline's.
  run_of() { printf '%9.2f ms (%7.2f) %7.2fx' "${medians[$1]}" "${fastest[$1]}" "$(ratio "${medians[$1]}" "${medians[0]}")"; }
  cell_of() { printf '%.1f ms (min %.1f, %sx)' "${medians[$1]}" "${fastest[$1]}" "$(ratio "${medians[$1]}" "${medians[0]}")"; }
  if [ -n "$before" ]; then
    printf '  %-34s %s %9.2f ms (%7.2f) %s\n' "$label" "$(run_of 1)" "${medians[0]}" "${fastest[0]}" "$(run_of 2)"
    table_cell "$label" "$(cell_of 1), before $(cell_of 2)"
  else
    printf '  %-34s %s %9.2f ms (%7.2f)\n' "$label" "$(run_of 1)" "${medians[0]}" "${fastest[0]}"
    table_cell "$label" "$(cell_of 1)"
  fi
}

peak_rss() { (/usr/bin/time -f %M "$1" --project "$project" --json status 2>&1 >/dev/null || true) | tail -1; }

# The p50 lines of the probe for one kiv-mcp, each into the table under its label and into
# p50[TOOL|WHO] (the last round's).
declare -A p50=()
probe() {
  local binary="$1" who="$2" line
  while IFS= read -r line; do
    echo "  $who $line"
    if [[ "$line" =~ ^(kiv_[a-z_/]+).*p50\ ([0-9.]+)\ ms.*min\ ([0-9.]+)\ ms ]]; then
      table_cell "kiv-mcp ${BASH_REMATCH[1]} p50${who:+ ($who)}" "${BASH_REMATCH[2]} ms (min ${BASH_REMATCH[3]})"
      p50["${BASH_REMATCH[1]}|$who"]="${BASH_REMATCH[2]}"
    fi
  done < <(node "$root/tests/e2e/mcp/log_probe.mjs" "$binary" "$project" "$small" "$((runs * 10))" probe W-00002)
}

# kiv-mcp's whole-project reads: the probe's lines of each build, two rounds in turn, each p50 into the table
# beside its ratio to the rows a status reads, read in-process (the last round's).
whole_project_reads() {
  local rows_ms="" round who binary line
  if [ -x "$build/bench/store_log_bench" ]; then
    rows_ms="$(KIV_LOG_STORE="$db" KIV_LOG_SESSIONS="$small,$small" "$build/bench/store_log_bench" \
      --benchmark_filter='BM_PlainStatusRows$' --benchmark_min_time=0.2s 2>/dev/null |
      awk '/^BM_/ { print ($3 == "us") ? $2 / 1000 : ($3 == "ns") ? $2 / 1000000 : $2 }')"
  fi
  echo "  kiv-mcp whole-project reads over stdio (p50; rows in-process ${rows_ms:-?} ms; $(uptime | sed 's/.*load/load/'))"
  for round in 1 2; do
    for who in "" ${before:+before}; do
      binary="$mcp"
      [ -z "$who" ] || binary="$before/apps/kiv-mcp/kiv-mcp"
      while IFS= read -r line; do
        echo "  ${who:+$who }$line"
        if [[ "$line" =~ ^(kiv_[a-z_]+)/(first|repeated).*p50\ ([0-9.]+)\ ms ]]; then
          local label="kiv-mcp ${BASH_REMATCH[1]} ${BASH_REMATCH[2]} p50 ÷ its rows in-process${who:+ (before)}"
          if [ -n "$rows_ms" ]; then
            table_cell "$label" "${BASH_REMATCH[3]} ms ($(ratio "${BASH_REMATCH[3]}" "$rows_ms")x)"
          else
            table_cell "$label" "${BASH_REMATCH[3]} ms"
          fi
        elif [[ "$line" =~ ^memory\ after\ the\ calls\ +(.*)$ ]]; then
          table_cell "kiv-mcp memory after the whole-project reads${who:+ (before)}" "${BASH_REMATCH[1]}"
        fi
      done < <(node "$root/tests/e2e/mcp/status_probe.mjs" "$binary" "$project" "$((runs * 2))")
    done
  done
}

# One durable write of each build, each timed alone at the revision it names, beside one INSERT
# into a copy of the store (a table of the bench's own in kiv's store would not be the shipped schema).
durable_writes() {
  local copy="$scratch/insert.db" i build_kiv who value insert
  local -a insert_times=() kiv_times=() before_times=()
  cp "$db" "$copy"
  sqlite3 "$copy" 'PRAGMA journal_mode=WAL; CREATE TABLE bench_rows (n INTEGER)' >/dev/null
  for ((i = 0; i < runs; i++)); do
    insert_times+=("$(timed sqlite3 "$copy" "PRAGMA synchronous=FULL; BEGIN IMMEDIATE; INSERT INTO bench_rows VALUES ($i); COMMIT;")")
    for build_kiv in "$kiv" ${before:+"$before/apps/kiv/kiv"}; do
      value="$(timed "$build_kiv" --project "$project" session checkpoint --session "$small" \
        --context-hash "$(printf 'a%.0s' {1..64})" --digest "Step $i done" --next-action "Step $((i + 1))" \
        --expected-project-revision "$(sqlite3 "$db" 'SELECT project_revision FROM projects')")"
      if [ "$build_kiv" = "$kiv" ]; then kiv_times+=("$value"); else before_times+=("$value"); fi
    done
  done
  rm -f "$copy"
  insert="$(printf '%s\n' "${insert_times[@]}" | median)"
  for who in "" before; do
    [ -z "$who" ] || [ -n "$before" ] || continue
    if [ -z "$who" ]; then value="$(printf '%s\n' "${kiv_times[@]}" | median)"
    else value="$(printf '%s\n' "${before_times[@]}" | median)"; fi
    printf '  %-34s %9s ms %9s ms %7sx\n' "session checkpoint${who:+ ($who)}" "$value" "$insert" \
      "$(ratio "$value" "$insert")"
    table_cell "session checkpoint (durable write)${who:+ (before)}" \
      "$value ms ($(ratio "$value" "$insert")x INSERT)"
  done
}

for items in "${sizes[@]}"; do
  project="$scratch/p$items"
  rm -rf "$project" && mkdir -p "$project"
  start="$(date +%s)"
  work_ledger_fixture "$project" "$items"
  "$maker" --project "$project" init --manifest m.toml --accept >/dev/null
  db="$project/.kiv/state.db"
  start_session
  edges="$(sqlite3 "$db" 'SELECT count(*) FROM edges WHERE active=1')"
  column="$items items, $edges edges"
  columns+=("$column")
  printf '\n== %s items, %s edges (fixture made in %d s)\n' "$items" "$edges" $(($(date +%s) - start))
  # The first read after init builds what later reads find made.
  "$maker" --project "$project" --json status >/dev/null 2>&1 || true

  q="sqlite3 $db"
  items_sql="SELECT payload_json FROM work_items WHERE active=1; SELECT from_key,relation,to_key FROM edges WHERE active=1;"
  live_sql="SELECT id,agent_id,session_id,expires_at FROM claims WHERE released_at IS NULL; SELECT id,work_item_id,last_checkpoint_id FROM sessions WHERE status='active';"
  if [ -n "$before" ]; then
    echo "  read (whole process, median (fastest))  kiv  ratio  sqlite3  before  ratio"
  else
    echo "  read (whole process, median (fastest))  kiv  ratio  sqlite3"
  fi
  compare "status --json" "$q \"$items_sql $live_sql\"" "--project $project --json status"
  compare "status --view summary --json" "$q \"$items_sql $live_sql\"" "--project $project --json status --view summary"
  compare "ready --json" "$q \"$items_sql $live_sql\"" "--project $project --json ready"
  compare "context compile --work W-00001" "$q \"$items_sql\"" \
    "--project $project --json context compile --work W-00001 --budget 8000"
  if [ -n "$before" ]; then
    # The other views and pages, compared only, with the times they were made at masked.
    mask() { "$@" 2>&1 | sed -E 's/[0-9]{13}/MILLIS/g'; }
    views=()
    for json in "" "--json"; do
      for view in action full summary; do views+=("$json status --view $view" "$json status --view $view --cached"); done
      for queue in all current ready waiting blocked; do views+=("$json status --queue $queue --page-size 100"); done
      views+=("$json status --goal G-1" "$json status --work W-00003 --work W-00007" "$json status --queue all --offset 20 --page-size 20"
        "$json ready" "$json ready --limit 100" "$json ready --cached")
      for budget in 8000 1500; do
        views+=("$json context compile --work W-00001 --budget $budget"
          "$json context compile --work W-00003 --budget $budget --after-revision 1")
      done
    done
    for args in "${views[@]}" "--json work show W-00003" "--json intake inspect" \
      "--json recovery inspect --session $small" "--json doctor"; do
      if ! cmp -s <(mask "$kiv" --project "$project" $args) <(mask "$before/apps/kiv/kiv" --project "$project" $args); then
        echo "  DIFFERS: kiv $args" >&2
        differs=1
      fi
    done
  fi

  tables="$(sqlite3 "$db" "SELECT sum(pgsize) FROM dbstat WHERE name IN ('work_items','edges') OR name IN
    (SELECT name FROM sqlite_master WHERE type='index' AND tbl_name IN ('work_items','edges'))")"
  rss="$(peak_rss "$kiv")"
  printf '  status peak RSS %.1f MB, item tables %.1f MB: %.2fx\n' "$(ratio "$rss" 1000)" \
    "$(ratio "$tables" 1000000)" "$(ratio "$((rss * 1000))" "$tables")"
  table_cell "status peak RSS" "$(printf '%.1f MB (%sx the item tables)' "$(ratio "$rss" 1000)" \
    "$(ratio "$((rss * 1000))" "$tables")")"
  if [ -n "$before" ]; then
    rss="$(peak_rss "$before/apps/kiv/kiv")"
    printf '  before: status peak RSS %.1f MB: %.2fx\n' "$(ratio "$rss" 1000)" "$(ratio "$((rss * 1000))" "$tables")"
    table_cell "status peak RSS (before)" "$(printf '%.1f MB (%sx the item tables)' "$(ratio "$rss" 1000)" \
      "$(ratio "$((rss * 1000))" "$tables")")"
  fi

  echo "  kiv-mcp over stdio (p50) and the same rows in-process"
  # Two rounds, the builds in turn, so that both see the same drift.
  for round in 1 2; do
    probe "$mcp" ""
    [ -z "$before" ] || probe "$before/apps/kiv-mcp/kiv-mcp" "before"
  done
  if [ -x "$build/bench/store_log_bench" ]; then
    while read -r name time unit; do
      printf '  %-46s %10s %s\n' "$name" "$time" "$unit"
      table_cell "in-process $name" "$time $unit"
      if [ "$name" = BM_PlainStatusRows ] && [ "$unit" = us ]; then
        for who in "" before; do
          [ -n "${p50["kiv_project_status|$who"]:-}" ] || continue
          table_cell "kiv-mcp kiv_project_status p50 ÷ its rows in-process${who:+ (before)}" \
            "$(ratio "${p50["kiv_project_status|$who"]}" "$(awk -v t="$time" 'BEGIN { print t / 1000 }')")x"
        done
      fi
    done < <(KIV_LOG_STORE="$db" KIV_LOG_SESSIONS="$small,$small" "$build/bench/store_log_bench" \
      --benchmark_filter='BM_PlainStatusRows|BM_RuntimeAudit' --benchmark_min_time=0.2s 2>/dev/null |
      awk '/^BM_/ { print $1, $2, $3 }')
  fi
  whole_project_reads
  echo "  write (one process, median)       kiv        sqlite3 INSERT"
  durable_writes
  [ "${KIV_BENCH_KEEP:-0}" = 1 ] || rm -rf "$project"
done

print_summary_table
exit "$differs"
