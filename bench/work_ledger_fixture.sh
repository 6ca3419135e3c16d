#!/usr/bin/env bash
# The work ledger fixture of the status and refresh benchmarks: ITEMS work
# items W-00000 ... in YAML ledgers of at most 10,000 items each (work0.yaml,
# work1.yaml, ...; the first is the primary source, a file stays well under the
# ledger's read cap), with the manifest m.toml naming them:
#
# - goal G-1 (in work0.yaml), which every item supports;
# - the first half "ready", each item i depending on two items of the second
#   half (half + i and half + (i + 1) % half), which are "completed";
# - every item's summary "Paint panel N of the hall", so a one-field edit of
#   item N is one sed of that text.
#
# Sourced, it defines work_ledger_fixture DIR ITEMS (the files only). Run, it
# writes them and, given a kiv binary, brings DIR under care with its init:
#   bench/work_ledger_fixture.sh DIR ITEMS [KIV]
work_ledger_fixture() {
  local project="$1" items="$2"
  local files=$(((items + 9999) / 10000)) f manifest='[project]\nname = "bench"\n'
  mkdir -p "$project"
  for ((f = 0; f < files; f++)); do
    awk -v f="$f" -v n="$items" 'BEGIN {
      half = int(n / 2)
      if (f == 0) print "goals:\n  G-1: {title: Ship the hall, status: active, summary: Every panel painted}"
      print "work_items:"
      for (i = f * 10000; i < n && i < (f + 1) * 10000; i++) {
        open = i < half
        deps = open ? sprintf(", depends_on: [W-%05d, W-%05d]", half + i, half + (i + 1) % half) : ""
        printf "  W-%05d: {title: Item %d of the ledger, status: %s, summary: Paint panel %d of the hall, acceptance: [It works], next_action: Do item %d, goals: [G-1]%s}\n",
          i, i, open ? "ready" : "completed", i, i, deps
      }
    }' >"$project/work$f.yaml"
    manifest="$manifest\n[[sources]]\ndomain = \"ledger\"\nrole = \"$([ "$f" = 0 ] && echo primary || echo supporting)\"\npath = \"work$f.yaml\"\nadapter = \"yaml-ledger-v1\"\n"
  done
  printf "$manifest" >"$project/m.toml"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  (($# >= 2)) || { echo "usage: $0 DIR ITEMS [KIV]" >&2; exit 2; }
  work_ledger_fixture "$1" "$2"
  if [ -n "${3:-}" ]; then "$3" --project "$1" init --manifest m.toml --accept >/dev/null; fi
fi
