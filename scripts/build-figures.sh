#!/usr/bin/env bash
# Measures a clean build: configures and builds the whole tree in a scratch folder with no compiler
# cache, then prints the wall and CPU time (user+sys of every compiler and linker run), the
# compile time summed per target and the ten slowest translation units. With --test it also runs
# the full test suite and prints its wall time. Figures from a busy machine are noisy: CPU time
# varies less than wall time.
#
#   scripts/build-figures.sh [-j N] [--test] [--keep] [--dir DIR] [-- cmake arguments...]
#
# -j 2 mimics CI's two cores. Extra arguments go to cmake, e.g. -- -DCMAKE_BUILD_TYPE=Release.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

jobs="$(nproc)"
run_tests=0
keep=0
dir=""
cmake_args=()
while (($#)); do
  case "$1" in
    -j) jobs="$2"; shift 2 ;;
    -j*) jobs="${1#-j}"; shift ;;
    --test) run_tests=1; shift ;;
    --keep) keep=1; shift ;;
    --dir) dir="$2"; shift 2 ;;
    --) shift; cmake_args=("$@"); break ;;
    -h|--help) sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "build-figures: unknown argument '$1' (try --help)" >&2; exit 2 ;;
  esac
done

# A cached object would make the build look free: measure the compiler, not the cache.
export CCACHE_DISABLE=1
if [[ -z "$dir" ]]; then
  dir="$(mktemp -d "${TMPDIR:-/tmp}/kiv-build-figures.XXXXXX")"
  [[ "$keep" == 1 ]] || trap 'rm -rf "$dir"' EXIT
else
  rm -rf "$dir"
  mkdir -p "$dir"
fi

seconds() { date +%s.%N; }
measure() { # runs "$@", appending "wall user sys" in seconds to the file named by $times_file
  /usr/bin/time -f '%e %U %S' -o "$times_file" -a "$@"
}
times_file="$dir/.times"
: >"$times_file"

echo "build-figures: configuring in $dir (-j$jobs, no ccache)"
cmake -S "$root" -B "$dir" -G Ninja -DKIV_WERROR=ON "${cmake_args[@]}" >"$dir/.configure.log" 2>&1 || {
  tail -n 40 "$dir/.configure.log" >&2
  exit 1
}
# The optimisation and debug flags of one of our own files say what was measured.
flags="$(grep -m1 -oE '"command": "[^"]*libs/core/[^"]*' "$dir/compile_commands.json" |
  grep -oE ' -(O[0-3s]|g[0-3]?)\b' | tr -d '\n' || true)"

# A failing file still costs its compile time: keep going and print the figures, then fail.
build_failed=0
measure ninja -C "$dir" -j "$jobs" -k 0 >"$dir/.build.log" 2>&1 || build_failed=1
read -r build_wall build_user build_sys < <(tail -n 1 "$times_file")  # after a "Command exited" line

if [[ "$run_tests" == 1 && "$build_failed" == 0 ]]; then
  : >"$times_file"
  test_status=0
  measure ctest --test-dir "$dir" -j "$jobs" --output-on-failure >"$dir/.test.log" 2>&1 || test_status=$?
  read -r test_wall test_user test_sys < <(tail -n 1 "$times_file")
fi

echo
echo "clean build (${flags# }, -j$jobs, g++ $(g++ -dumpfullversion 2>/dev/null || echo '?'))"
awk -v w="$build_wall" -v u="$build_user" -v s="$build_sys" -v j="$jobs" 'BEGIN {
  cpu = u + s
  printf "  wall        %7.1f s  (%d:%04.1f)\n", w, int(w / 60), w - 60 * int(w / 60)
  printf "  cpu         %7.1f s  (%.1f CPU-minutes; user %.1f s, sys %.1f s)\n", cpu, cpu / 60, u, s
  printf "  parallelism %7.2f    (cpu / wall at -j%d)\n", cpu / w, j
}'

# .ninja_log v5: start_ms end_ms mtime output hash. An output built twice keeps its last line.
awk -F'\t' '!/^#/ { t[$4] = ($2 - $1) / 1000 } END { for (o in t) printf "%.2f\t%s\n", t[o], o }' \
  "$dir/.ninja_log" >"$dir/.steps"
awk -F'\t' '$2 ~ /\.o$/ { n++; s += $1 } END {
  printf "  compiles    %7d    summing %.1f s of compile steps\n", n, s }' "$dir/.steps"
awk -F'\t' '$2 ~ /\.gch$/ { n++; s += $1 } END {
  if (n) printf "  headers     %7d    precompiled, summing %.1f s\n", n, s }' "$dir/.steps"

echo
echo "compile seconds per target"
awk -F'\t' '$2 ~ /\.(o|gch)$/ && match($2, /CMakeFiles\/[^\/]+\.dir/) {
  name = substr($2, RSTART + 11, RLENGTH - 15); s[name] += $1; n[name]++ }
  END { for (k in s) printf "%8.1f s %4d files  %s\n", s[k], n[k], k }' "$dir/.steps" | sort -rn

echo
echo "ten slowest translation units"
awk -F'\t' '$2 ~ /\.o$/' "$dir/.steps" | sort -rn | head -n 10 |
  awk -F'\t' '{ o = $2; t = ""
    if (match(o, /CMakeFiles\/[^\/]+\.dir\//)) t = substr(o, RSTART + 11, RLENGTH - 16)
    sub(/^.*CMakeFiles\/[^\/]+\.dir\//, "", o); sub(/\.o$/, "", o); sub(/^__\/__\//, "", o)
    # A unity batch is named for its number alone: the target says which one it is.
    if (o ~ /^Unity\//) o = t " " substr(o, 7)
    printf "%8.2f s  %s\n", $1, o }'

if [[ "$build_failed" == 1 ]]; then
  echo >&2
  grep -E -A12 '^FAILED: ' "$dir/.build.log" >&2 || tail -n 40 "$dir/.build.log" >&2
  echo "build-figures: the build failed; the figures above leave out what the failures stopped" >&2
  exit 1
fi
if [[ "$run_tests" == 1 ]]; then
  echo
  # A run that printed no summary (ctest found no tests, or stopped early) says so instead of
  # ending the script without a word.
  summary="$(grep -E 'tests passed|tests failed' "$dir/.test.log" | tail -n 1 || true)"
  [[ -n "$summary" ]] || summary="no ctest summary; its log ends: $(tail -n 3 "$dir/.test.log" | tr '\n' ' ')"
  awk -v w="$test_wall" -v j="$jobs" -v b="$build_wall" -v r="$summary" 'BEGIN {
    printf "test run (-j%d): %.1f s wall; %s\n", j, w, r
    printf "clean build + tests: %.1f s wall (%.1f minutes)\n", b + w, (b + w) / 60 }'
  if [[ "$test_status" != 0 ]]; then
    grep -E '^\s+[0-9]+ - ' "$dir/.test.log" >&2 || true
    exit "$test_status"
  fi
fi
[[ "$keep" == 1 ]] && echo && echo "build folder kept: $dir"
exit 0
