#!/usr/bin/env bash
# Runs the kill loops (the CTest entries labelled kill_loop: every case of a suite named "...Crash") on two
# cores beside a busy load pinned to the same cores, as a CI machine shared with other work runs them. Under
# load a writer can take another road than in a quiet run (a retry after a busy lock or store), so the N-th
# call of a kind is another call than in the run that counted them: every loop must judge each state it
# finds, whatever road led there.
#
#   scripts/kill-loops-under-load.sh [BUILD_DIR] [CTEST ARGUMENTS...]
#
# BUILD_DIR defaults to build-asan/; arguments after it go to ctest (e.g. -R 'ConfigureCrash|RelocationCrash').
#   KIV_LOAD_CPUS   the two cores, as taskset takes them (default: the last two this shell may run on)
#   KIV_LOAD_BUSY   busy processes pinned beside the loops on those cores (default 4): spinning ones, and
#                   one in four writing and flushing 1 MiB files, as other tests beside the loops do
#   KIV_LOAD_RUNS   how many times the loops run, each time from the start (default 1)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build-asan}"
[[ $# -gt 0 ]] && shift
if [[ ! -f "$build/CTestTestfile.cmake" ]]; then
  echo "kill-loops-under-load: no CTest tree in $build; build it first (scripts/build.sh)" >&2
  exit 2
fi
if [[ -z "${KIV_LOAD_CPUS:-}" ]]; then
  allowed=($(taskset -cp $$ | sed 's/.*: //' | tr ',' '\n' |
    awk -F- '{ if (NF == 2) for (c = $1; c <= $2; c++) print c; else print $1 }'))
  if ((${#allowed[@]} < 2)); then
    echo "kill-loops-under-load: this shell may run on one core only" >&2
    exit 2
  fi
  KIV_LOAD_CPUS="${allowed[-2]},${allowed[-1]}"
fi
busy="${KIV_LOAD_BUSY:-4}"
runs="${KIV_LOAD_RUNS:-1}"

# Each busy process runs in its own shell; they are ended by their ids when the runs are over.
scratch="$(mktemp -d)"
pids=()
stop_load() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap stop_load EXIT
for ((i = 0; i < busy; i++)); do
  if ((i % 4 == 3)); then
    taskset -c "$KIV_LOAD_CPUS" sh -c 'while :; do dd if=/dev/zero of="$1/f" bs=64k count=16 conv=fsync 2>/dev/null; done' \
      sh "$scratch" &
  else
    taskset -c "$KIV_LOAD_CPUS" sh -c 'while :; do :; done' &
  fi
  pids+=($!)
done

echo "kill-loops-under-load: cores $KIV_LOAD_CPUS, $busy busy processes beside the loops, $runs run(s)"
failed=0
for ((run = 1; run <= runs; run++)); do
  start=$(date +%s)
  status=0
  taskset -c "$KIV_LOAD_CPUS" ctest --test-dir "$build" -L kill_loop -j2 --output-on-failure "$@" || status=1
  echo "kill-loops-under-load: run $run of $runs $([[ $status == 0 ]] && echo passed || echo failed)" \
    "in $(($(date +%s) - start)) s, load average $(cut -d' ' -f1-3 /proc/loadavg)"
  ((status == 0)) || failed=$((failed + 1))
done
echo "kill-loops-under-load: $((runs - failed)) of $runs runs passed"
((failed == 0))
