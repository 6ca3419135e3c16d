#!/usr/bin/env bash
# The check that each case of a test binary runs in exactly one CTest entry, on a stand-in binary that lists
# plain, parameterised, typed and disabled cases as gtest lists them: entries that leave a parameterised kill
# loop in none and give a case two fail, naming each such case and its entries; entries that cover each case
# once pass.
#
#   cmake/check_gtest_entries_test.sh [CMAKE]
set -euo pipefail
cmake="${1:-cmake}"
check="$(cd "$(dirname "$0")" && pwd)/check_gtest_entries.cmake"
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT

cat >"$dir/binary" <<'EOF'
#!/bin/sh
[ "$1" = --gtest_list_tests ] || exit 2
cat <<'LIST'
Running main() from ./googletest/src/gtest_main.cc
Plain.
  One
  Two
  DISABLED_Three
Apart.
  Long
EveryWriter/StoreCrash.
  KilledAtEveryCall/0  # GetParam() = "document"
  KilledAtEveryCall/1  # GetParam() = "batch"
Typed/0.  # TypeParam = int
  Reads
LIST
EOF
chmod +x "$dir/binary"

# check ENTRY-LINE...: runs the check on those entries; its exit code in `status`, its output in `out`.
check() {
  printf '%s\n' "$@" >"$dir/entries"
  status=0
  out="$("$cmake" "-DBINARY=$dir/binary" "-DENTRIES=$dir/entries" -P "$check" 2>&1)" || status=$?
}

check "t_0..3 -*Crash.*" "t_Apart.Long Apart.Long"
for fault in "EveryWriter/StoreCrash.KilledAtEveryCall/0 runs in no CTest entry" \
  "EveryWriter/StoreCrash.KilledAtEveryCall/1 runs in no CTest entry" \
  "Apart.Long runs in 2 CTest entries: t_0..3, t_Apart.Long"; do
  if [[ "$status" == 0 || "$out" != *"$fault"* ]]; then
    printf 'entries that leave cases in none or in two: exit %s, wanted "%s", printed:\n%s\n' "$status" "$fault" "$out"
    exit 1
  fi
done
if [[ "$out" == *Plain.* || "$out" == *Typed/0.Reads* ]]; then
  printf 'a case that runs once, or a disabled one, was named:\n%s\n' "$out"
  exit 1
fi

check "t_0..3 -*Crash.*:Apart.Long" "t_Apart.Long Apart.Long" \
  "t_StoreCrash.KilledAtEveryCall */StoreCrash.KilledAtEveryCall/*"
if [[ "$status" != 0 || "$out" != *"6 cases of $dir/binary, each in one of its 3 CTest entries"* ]]; then
  printf 'entries that run each case once: exit %s, printed:\n%s\n' "$status" "$out"
  exit 1
fi
