#!/usr/bin/env bash
# `kiv work claim` and `kiv session checkpoint`, each one durable write, on a project of 1,000 work
# items, beside one `sqlite3` process committing one INSERT in BEGIN IMMEDIATE on the same store.
# The writes need the current revision, which moves with every write, so each run is timed alone
# (from before the process starts to after it exits) and the revision it names is read before
# the clock starts; the figures are medians.
# Usage: bench/kiv_session_writes.sh [KIV_BINARY] [RUNS]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
kiv="$(realpath "${1:-$root/build/apps/kiv/kiv}")"
runs="${2:-30}"
command -v sqlite3 >/dev/null || { echo "sqlite3 is not installed" >&2; exit 1; }
project="$(mktemp -d)"
trap 'rm -rf "$project"' EXIT

. "$root/bench/ready_ledger_project.sh"
ready_ledger_project "$kiv" "$project"
db="$project/.kiv/state.db"
# The INSERT goes to a copy of the store: a table of the bench's own in kiv's store would not be the
# shipped schema, and every kiv command after it would pay the full schema comparison.
copy="$project/insert.db"
cp "$db" "$copy"
sqlite3 "$copy" 'PRAGMA journal_mode=WAL; CREATE TABLE bench_rows (n INTEGER)' >/dev/null
revision() { sqlite3 "$db" 'SELECT project_revision FROM projects'; }
now() { date +%s%N; }

# Milliseconds of one command, run with its output discarded; a failure ends the benchmark.
timed() {
  local start end
  start="$(now)"
  "$@" >/dev/null || exit 1
  end="$(now)"
  echo $(((end - start) / 1000))
}

median() { sort -n | awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.2f", m / 1000 }'; }

insert_times=() claim_times=() checkpoint_times=()
for ((i = 0; i < runs; i++)); do
  insert_times+=("$(timed sqlite3 "$copy" "BEGIN IMMEDIATE; INSERT INTO bench_rows VALUES ($i); COMMIT;")")
  # A session of its own on each item, started outside the timing.
  item="$(printf 'W-%05d' "$i")"
  session="$("$kiv" --project "$project" --json session start --agent a --provider p --model m --work "$item" \
    --expected-revision "$(revision)" | awk -F'"' '/"session_id"/ { print $4; exit }')"
  claim_times+=("$(timed "$kiv" --project "$project" work claim "$item" --session "$session" \
    --expected-revision "$(revision)")")
  checkpoint_times+=("$(timed "$kiv" --project "$project" session checkpoint --session "$session" \
    --context-hash "$(printf 'a%.0s' {1..64})" --digest "Read the plan" --next-action "Do $item" \
    --open-loop tests --expected-project-revision "$(revision)")")
done

insert="$(printf '%s\n' "${insert_times[@]}" | median)"
claim="$(printf '%s\n' "${claim_times[@]}" | median)"
checkpoint="$(printf '%s\n' "${checkpoint_times[@]}" | median)"
printf '%-20s %9s %9s\n' command "p50 ms" ratio
printf '%-20s %9s %9s\n' "sqlite3 INSERT" "$insert" 1.00
awk -v a="$claim" -v b="$insert" 'BEGIN { printf "%-20s %9.2f %9.2f  (of sqlite3)\n", "work claim", a, a / b }'
awk -v a="$checkpoint" -v b="$insert" 'BEGIN { printf "%-20s %9.2f %9.2f  (of sqlite3)\n", "session checkpoint", a, a / b }'
