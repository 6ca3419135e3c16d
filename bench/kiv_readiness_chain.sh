#!/usr/bin/env bash
# A YAML ledger of N items where each depends on the one before (a chain),
# initialised and read by two kiv binaries: prints the time and peak RSS of
# `init --accept` and of each read, and fails when any answer of the second
# binary differs from the first's (the reads run on one project; the two
# `init` answers are compared with their ids, times and folders masked).
#
# Usage: bench/kiv_readiness_chain.sh OLD_KIV NEW_KIV [N ...]   (default N: 200 2000)
set -euo pipefail
old="$(realpath "$1")"
new="$(realpath "$2")"
shift 2
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(200 2000)
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

fixture() {  # DIR N
  mkdir -p "$1"
  (
    cd "$1"
    git init -q
    awk -v n="$2" 'BEGIN {
      print "work_items:"
      for (i = 0; i < n; i++) {
        printf "  W-%05d: {title: Item %d, status: ready, summary: S, acceptance: [It works], next_action: Do", i, i
        if (i > 0) printf ", depends_on: [W-%05d]", i - 1
        print "}"
      }
    }' >work.yaml
    printf '[project]\nname = "bench"\n\n[[sources]]\ndomain = "ledger"\nrole = "primary"\npath = "work.yaml"\nadapter = "yaml-ledger-v1"\n' >m.toml
    git add -A
    GIT_AUTHOR_DATE=2026-01-01T00:00:00Z GIT_COMMITTER_DATE=2026-01-01T00:00:00Z \
      git -c user.name=b -c user.email=b@b commit -qm fixture
  )
}

measure() {  # LABEL OUT DIR COMMAND... : runs in DIR, answer to OUT, prints the figures
  local label="$1" out="$2" dir="$3"
  shift 3
  local status=0
  (cd "$dir" && /usr/bin/time -f "%e %M" -o "$out.time" "$@" >"$out" 2>"$out.err") || status=$?
  echo "$status" >>"$out"
  read -r secs kb < <(tail -n 1 "$out.time")
  printf '  %-44s %8.2f s %8d KiB\n' "$label" "$secs" "$kb"
}

mask() {  # the parts of an init answer that differ between two runs
  sed -E -e 's/[0-9A-HJKMNP-TV-Z]{26}/ULID/g' -e 's/[0-9]{13}/MILLIS/g' -e "s#$work/[a-z]+#DIR#g" "$1"
}

failed=0
for n in "${sizes[@]}"; do
  echo "N = $n"
  last=$(printf 'W-%05d' $((n - 1)))
  middle=$(printf 'W-%05d' $((n / 2)))
  for which in old new; do
    fixture "$work/$which" "$n"
    bin="$old"
    [ "$which" = new ] && bin="$new"
    measure "$which init --accept" "$work/init.$which" "$work/$which" "$bin" --json init --manifest m.toml --accept
  done
  if ! diff -q <(mask "$work/init.old") <(mask "$work/init.new") >/dev/null; then
    echo "  DIFFERS: init --accept"
    failed=1
  fi
  reads=(
    "--json status"
    "status"
    "--json status --view full"
    "--json status --view summary"
    "--json status --queue all --page-size 50"
    "--json ready"
    "ready"
    "--json work show $last"
    "--json work show $middle"
    "--json status --work $last"
    "--json context compile --work $last --budget 8000 --detached"
    "--json context compile --work W-00001 --budget 8000 --detached"
    "--json intake inspect"
  )
  for args in "${reads[@]}"; do
    read -ra words <<<"$args"
    for which in old new; do
      bin="$old"
      [ "$which" = new ] && bin="$new"
      measure "$which $args" "$work/read.$which" "$work/new" "$bin" "${words[@]}"
    done
    if ! cmp -s "$work/read.old" "$work/read.new"; then
      echo "  DIFFERS: $args"
      failed=1
    fi
  done
  rm -rf "$work/old" "$work/new"
done
exit "$failed"
