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
#   item N is one sed of that text;
# - every item changing one file, src/areaA/panelN.go (A = N mod 4), and twenty
#   accepted decisions in docs/adr, as a project keeps them: two for every item
#   (affected_keys ["*"]), ten naming five items each, eight scoped to one
#   area's paths.
#
# Sourced, it defines work_ledger_fixture DIR ITEMS (the files only) and
# one_field_edit LEDGER [ITEM], the one-field edit the refresh and writers'
# benchmarks make: item ITEM's (default 7) summary, one way and back, so that
# each call changes the file. Run, it writes the files and, given a kiv binary,
# brings DIR under care with its init, or makes the edit:
#   bench/work_ledger_fixture.sh DIR ITEMS [KIV]
#   bench/work_ledger_fixture.sh --one-field-edit LEDGER [ITEM]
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
        printf "  W-%05d: {title: Item %d of the ledger, status: %s, summary: Paint panel %d of the hall, acceptance: [It works], next_action: Do item %d, goals: [G-1], paths: [src/area%d/panel%d.go]%s}\n",
          i, i, open ? "ready" : "completed", i, i, i % 4, i, deps
      }
    }' >"$project/work$f.yaml"
    manifest="$manifest\n[[sources]]\ndomain = \"ledger\"\nrole = \"$([ "$f" = 0 ] && echo primary || echo supporting)\"\npath = \"work$f.yaml\"\nadapter = \"yaml-ledger-v1\"\n"
  done
  mkdir -p "$project/docs/adr"
  local d scope
  for ((d = 1; d <= 20; d++)); do
    if ((d <= 2)); then
      scope='affected_keys: ["*"]'
    elif ((d <= 12)); then
      scope="affected_keys: [$(for k in 1 3 7 13 17; do printf 'W-%05d, ' $(((d * k) % items)); done)"
      scope="${scope%, }]"
    else
      scope="paths: [\"src/area$((d % 4))/**\"]"
    fi
    printf -- '---\nid: ADR-%d\nstatus: accepted\n%s\n---\n# Paint rule %d\n\nPanels are painted with coat %d before they are hung.\n' \
      "$d" "$scope" "$d" "$d" >"$project/docs/adr/$(printf %04d "$d")-paint-rule-$d.md"
  done
  manifest="$manifest\n[[sources]]\ndomain = \"decisions\"\nrole = \"supporting\"\npath = \"docs/adr\"\nadapter = \"markdown-directory-v1\"\n"
  printf "$manifest" >"$project/m.toml"
}

one_field_edit() {
  local ledger="$1" item="${2:-7}"
  if grep -q "Paint panel $item of the hall again," "$ledger"; then
    sed -i "s/Paint panel $item of the hall again,/Paint panel $item of the hall,/" "$ledger"
  else
    sed -i "s/Paint panel $item of the hall,/Paint panel $item of the hall again,/" "$ledger"
  fi
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  if [ "${1:-}" = --one-field-edit ]; then
    shift
    one_field_edit "$@"
    exit
  fi
  (($# >= 2)) || { echo "usage: $0 DIR ITEMS [KIV] | --one-field-edit LEDGER [ITEM]" >&2; exit 2; }
  work_ledger_fixture "$1" "$2"
  if [ -n "${3:-}" ]; then "$3" --project "$1" init --manifest m.toml --accept >/dev/null; fi
fi
