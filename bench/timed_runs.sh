# Timing helpers of the benchmarks that time a command alone, sourced: `timed COMMAND...` prints the
# microseconds of one run (output discarded; a failure ends the benchmark), `median` the median of the
# microseconds it reads, in milliseconds, `ratio A B` A / B to two places.
now() { date +%s%N; }
timed() {
  local start end
  start="$(now)"
  "$@" >/dev/null || { echo "failed: $*" >&2; exit 1; }
  end="$(now)"
  echo $(((end - start) / 1000))
}
median() { sort -n | awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.2f", m / 1000 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
