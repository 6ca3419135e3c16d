#!/usr/bin/env bash
# The roads that read, prove or copy a whole store, each beside a copy of the store file and SQLite's full
# integrity check of the copy (`sqlite3 .backup`, then `PRAGMA integrity_check`: one read and one durable
# write of the store, and the check every road makes of it), on the log fixture of bench/log_fixture.sh (1,000 items and EVENTS events,
# with its search index: about 2.2 GB at the default 1,000,000):
#
# - `runtime backup`, `runtime check`, `runtime restore-preview`, `runtime binding` and
#   `runtime restore --offline` (its preview taken untimed before it, the restore's rollback folder
#   removed after it);
# - `doctor repair rebind-root` of one source's root: the project folder moved to another name and
#   rebound there, then moved back and rebound again (both timed; `status` re-reads the sources untimed).
#
# The fixture's search index is built (one search) before the roads run: it is part of the store each reads.
#
# Each run times the baseline and then each road in turn, so every road has a baseline run beside it on a
# machine that may be loaded: a road's figure is its median, its ratio the median of its runs' ratios to
# the baseline run before each. Peak RSS (/usr/bin/time) is the largest of a road's runs. At the end, one
# table of the roads. Needs sqlite3 and /usr/bin/time, and about four times the store's size of free disk
# under SCRATCH (default: a folder in /tmp, removed at the end unless KIV_BENCH_KEEP=1; a fixture kept
# there is used again).
# Usage: bench/kiv_store_roads.sh [BUILD_DIR] [RUNS] [EVENTS]   (KIV=path runs another kiv binary)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath "${1:-$root/build}")"
runs="${2:-3}"
events="${3:-1000000}"
kiv="${KIV:-$build/apps/kiv/kiv}"
for tool in sqlite3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done
scratch="${SCRATCH:-$(mktemp -d /tmp/kiv-store-roads.XXXXXX)}"
mkdir -p "$scratch"
[ "${KIV_BENCH_KEEP:-0}" = 1 ] || trap 'rm -rf "$scratch"' EXIT
. "$root/bench/log_fixture.sh"

project="$scratch/p1000x$events"
moved="$scratch/moved1000x$events"
db="$project/.kiv/state.db"
if [ ! -f "$db" ]; then
  rm -rf "$project" && mkdir -p "$project"
  log_fixture "$kiv" "$project" 1000 "$events"
  # The search index over the log, as the first search builds it: part of the store every road reads.
  "$kiv" --project "$project" search panel >/dev/null
fi
"$kiv" --project "$project" status >/dev/null
bytes="$(stat -c %s "$db")"
printf 'store %.2f GB, %s events\n' "$(awk -v b="$bytes" 'BEGIN { print b / 1e9 }')" \
  "$(sqlite3 "$db" 'SELECT count(*) FROM events')"

out="$scratch/out"
# "SECONDS KB" of one run of the command; a failure ends the benchmark with its error.
measure() {
  /usr/bin/time -f '%e %M' -o "$scratch/time" "$@" >"$out" 2>"$scratch/err" || {
    echo "failed: $*" >&2
    cat "$scratch/err" >&2
    exit 1
  }
  tail -1 "$scratch/time"
}
member() { sqlite3 :memory: "SELECT json_extract(readfile('$out'), '$1')"; }
revision() { sqlite3 "$1/.kiv/state.db" 'SELECT project_revision FROM projects'; }
project_id() { sqlite3 "$1/.kiv/state.db" 'SELECT id FROM projects'; }

roads=("runtime backup" "runtime check" "runtime restore-preview" "runtime binding" "runtime restore --offline"
  "doctor repair rebind-root")
declare -A times=() ratios=() peak=()
record() { # ROAD "SECONDS KB" BASELINE_SECONDS
  local seconds="${2% *}" kb="${2#* }"
  times["$1"]+="$seconds "
  ratios["$1"]+="$(awk -v a="$seconds" -v b="$3" 'BEGIN { printf "%.3f", a / b }') "
  [ "$kb" -gt "${peak["$1"]:-0}" ] && peak["$1"]="$kb"
  printf '  %-28s %8.2f s %8.2f s %6.2fx %8.1f MB\n' "$1" "$seconds" "$3" \
    "$(awk -v a="$seconds" -v b="$3" 'BEGIN { print a / b }')" "$(awk -v k="$kb" 'BEGIN { print k / 1024 }')"
}
baseline() { # the seconds of one `sqlite3 .backup` of the store into a new file and the check of the copy
  rm -f "$scratch/copy.db"
  local copied checked
  copied="$(measure sqlite3 "$db" ".backup '$scratch/copy.db'")"
  checked="$(measure sqlite3 "$scratch/copy.db" "PRAGMA integrity_check")"
  [ "$(cat "$out")" = ok ] || { echo "the copy's integrity check found: $(head -3 "$out")" >&2; exit 1; }
  rm -f "$scratch/copy.db"
  awk -v a="${copied% *}" -v b="${checked% *}" 'BEGIN { printf "%.2f", a + b }'
}
median() { tr ' ' '\n' | grep . | sort -n | awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.2f", m }'; }

for ((r = 1; r <= runs; r++)); do
  echo "run $r                           kiv  copy+check   ratio   peak RSS"
  rm -rf "$scratch/bk"
  base="$(baseline)"
  record "runtime backup" "$(measure "$kiv" --project "$project" runtime backup --output "$scratch/bk")" "$base"
  base="$(baseline)"
  record "runtime check" "$(measure "$kiv" --project "$project" runtime check --backup "$scratch/bk")" "$base"
  base="$(baseline)"
  record "runtime restore-preview" \
    "$(measure "$kiv" --project "$project" runtime restore-preview --backup "$scratch/bk")" "$base"
  base="$(baseline)"
  record "runtime binding" "$(measure "$kiv" --project "$project" runtime binding)" "$base"
  # The baseline first: its sqlite3 removes the log files beside the store, which the preview records.
  base="$(baseline)"
  measure "$kiv" --project "$project" runtime restore-preview --backup "$scratch/bk" >/dev/null
  preview="$(member '$.fingerprint')"
  record "runtime restore --offline" "$(measure "$kiv" --project "$project" runtime restore --backup "$scratch/bk" \
    --expected-preview "$preview" --offline)" "$base"
  rm -rf "$project/.kiv/restores"
  for way in there back; do
    from="$project" to="$moved"
    [ "$way" = back ] && from="$moved" to="$project"
    mv "$from" "$to"
    base="$(db="$to/.kiv/state.db" && baseline)"
    record "doctor repair rebind-root" "$(measure "$kiv" --project "$to" doctor repair rebind-root --id \
      "$(project_id "$to")" --expected-revision "$(revision "$to")" --reason "folder moved")" "$base"
    "$kiv" --project "$to" status >/dev/null
  done
done

echo
echo "| road (store $(awk -v b="$bytes" 'BEGIN { printf "%.2f GB", b / 1e9 }'), median of $runs) | kiv | ratio to \`sqlite3 .backup\` + \`PRAGMA integrity_check\` (goal ≤ 1.2x) | peak RSS |"
echo "|---|---|---|---|"
for road in "${roads[@]}"; do
  printf '| %s | %s s | %sx | %.1f MB |\n' "$road" "$(echo "${times[$road]}" | median)" \
    "$(echo "${ratios[$road]}" | median)" "$(awk -v k="${peak[$road]}" 'BEGIN { print k / 1024 }')"
done
