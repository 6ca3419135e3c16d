#!/usr/bin/env bash
# One command from a fresh Debian machine to a passing test run: install; build the libraries,
# programs, tests and fuzz targets under AddressSanitizer and UndefinedBehaviorSanitizer
# (build-asan/, every fast path checked against its slow twin), run every test there, and every fuzz target for a bounded time on each of two
# seeds. The tree is a unity build (each target's files compiled in batches), which takes well
# under half the time of a file-by-file build; each test binary runs as a few processes.
#
# Everything is compiled once: a second, optimised tree would double the build for no check the
# instrumented one does not make. The benchmarks measure nothing when instrumented and are left
# to the optimised build that runs them (scripts/build.sh builds them by default).
#
#   KIV_FUZZ_SECONDS  seconds each fuzz target runs on each seed (default 10)
#   KIV_FUZZ_SEEDS    seeds of the mutation sequences, each a run of its own (default "1 2": fixed,
#                     so a run can be repeated, and two, so each target meets twice the inputs)
#   KIV_SANITIZE=0    build optimised and run the suite uninstrumented instead (in build/), no fuzzing
#   KIV_JOBS          parallel compile and test jobs (default: every core)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
if [[ "$(id -u)" == 0 ]]; then
  "$root/scripts/install-deps.sh"
else
  sudo "$root/scripts/install-deps.sh"
fi
jobs="${KIV_JOBS:-$(nproc)}"
failed=0
passed_total=0
failed_total=0
summary="$(mktemp)"
trap 'rm -f "$summary"' EXIT

# The suite runs with a temporary folder of its own (TMPDIR): every test, and every command a test
# kills, must leave nothing there. What is left is listed, and a kiv-* folder or file fails the run.
suite_tmp="$(mktemp -d)"
trap 'rm -f "$summary"; rm -rf "$suite_tmp"' EXIT
run_suite() {
  local status=0
  TMPDIR="$suite_tmp" run_ctest "$@" || status=1
  local left
  left="$(ls -A "$suite_tmp")"
  if [[ -n "$left" ]]; then
    echo "== left in the suite's temporary folder =="
    echo "$left"
    if grep -q '^kiv-' <<<"$left"; then
      echo "tests or the commands they ran left kiv-* copies behind"
      failed_total=$((failed_total + 1))
      status=1
    fi
  fi
  return "$status"
}

# Runs ctest, keeping its own summary line, and adds its counts to the totals printed at the end.
run_ctest() {
  local status=0
  ctest "$@" 2>&1 | tee "$summary" || status=1
  local line
  line="$(grep -E '[0-9]+ tests failed out of [0-9]+' "$summary" | tail -n 1)"
  if [[ "$line" =~ ([0-9]+)\ tests\ failed\ out\ of\ ([0-9]+) ]]; then
    failed_total=$((failed_total + BASH_REMATCH[1]))
    passed_total=$((passed_total + BASH_REMATCH[2] - BASH_REMATCH[1]))
  fi
  return "$status"
}

"$root/scripts/check-format.sh" || failed=1
"$root/scripts/check-shape.sh" || failed=1

# No debug information: even line tables (-g1) cost about a sixth of an optimised compile. The
# sanitizer build, whose reports need them, keeps line tables.
flags="-O2 -DNDEBUG"
release=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$flags"
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=$flags" -DKIV_UNITY=ON)

if [[ "${KIV_SANITIZE:-1}" == 0 ]]; then
  "$root/scripts/build.sh" "${release[@]}"
  echo "== test suite =="
  run_suite --test-dir "$root/build" --output-on-failure --parallel "$jobs" --timeout 600 || failed=1
else
  asan="$root/build-asan"
  echo "== build under AddressSanitizer and UndefinedBehaviorSanitizer =="
  # Batches of 64 files, twice the default: an eighth less compile time; a compiler run takes up to about 3.2 GB
  # (the first batch of libs/core, compiled with every check).
  KIV_BUILD_DIR="$asan" "$root/scripts/build.sh" -DKIV_SANITIZE=ON -DKIV_CROSS_CHECK=ON -DKIV_UNITY=ON \
    -DKIV_UNITY_BATCH=64 -DKIV_BUILD_BENCH=OFF
  # Every allocation and free records its caller's stack for a report's "allocated by" and "freed by" lines:
  # at the default 30 frames that unwinding and storing costs the kill loops about a tenth of their CPU.
  # 10 frames name the allocation site and its callers; no check depends on the depth, and an ASAN_OPTIONS
  # set before this script (malloc_context_size=30) gets the whole stack back.
  export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:strict_init_order=1:check_initialization_order=1:malloc_context_size=10}"
  export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
  echo "== test suite under AddressSanitizer and UndefinedBehaviorSanitizer =="
  run_suite --test-dir "$asan" --output-on-failure --parallel "$jobs" --timeout 900 || failed=1

  seeds=(${KIV_FUZZ_SEEDS:-1 2})
  echo "== fuzz targets, ${KIV_FUZZ_SECONDS:-10} s each on seeds ${seeds[*]}, $jobs at a time =="
  fuzz_logs="$(mktemp -d)"
  trap 'rm -f "$summary"; rm -rf "$suite_tmp" "$fuzz_logs"' EXIT
  targets=(json yaml glob secrets records tokens yaml_edit markdown search_text source ledger args mcp_request)
  runs=()
  pids=()
  for target in "${targets[@]}"; do
    extra=()
    # Matching costs pattern length times path length; longer inputs only measure that product,
    # which the benchmark covers. The same options as the target's corpus test (fuzz/CMakeLists.txt).
    [[ "$target" == glob ]] && extra=(--max-len 4096 --slow-ms 2000)
    for seed in "${seeds[@]}"; do
      # Each run takes one core for a fixed time; at most $jobs run at once.
      while (($(jobs -rp | wc -l) >= jobs)); do wait -n || true; done
      "$asan/fuzz/kiv_fuzz_$target" --seconds "${KIV_FUZZ_SECONDS:-10}" --seed "$seed" \
        --artifacts "$asan/fuzz-artifacts/$target" "${extra[@]}" "$root/fuzz/corpus/$target" \
        >"$fuzz_logs/$target-$seed" 2>&1 &
      runs+=("$target-$seed")
      pids+=($!)
    done
  done
  # Outputs are printed whole, in a fixed order, once each run has ended.
  for i in "${!runs[@]}"; do
    if wait "${pids[$i]}"; then
      passed_total=$((passed_total + 1))
    else
      failed=1
      failed_total=$((failed_total + 1))
      echo "fuzz target ${runs[$i]%-*} failed on seed ${runs[$i]##*-}:"
    fi
    cat "$fuzz_logs/${runs[$i]}"
  done
fi
# One closing line over the suite and the fuzz runs: each CTest test counts once, and so does each
# fuzz target's run on each seed.
echo "tests: $passed_total passed, $failed_total failed"
exit "$failed"
