#!/usr/bin/env bash
# `kiv source scan --json` with nothing changed on 20 sources (one ledger of
# 1,000 items and 19 plans) beside one `sha256sum` process over the same 20
# files (target at most 3x), and the `kiv source relocate` preview of the
# ledger (a store copy and one parse) beside `kiv status` on the same project
# (target at most 2x), with hyperfine (Debian package `hyperfine`).
# Usage: bench/kiv_sources.sh [KIV_BINARY] [RUNS]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
kiv="$(realpath "${1:-$root/build/apps/kiv/kiv}")"
runs="${2:-30}"
command -v hyperfine >/dev/null || { echo "hyperfine is not installed" >&2; exit 1; }
project="$(mktemp -d)"
out="$(mktemp)"
trap 'rm -rf "$project" "$out"' EXIT

awk 'BEGIN {
  print "goals:\n  G-1: {title: Ship, status: active, summary: Ship it}\nwork_items:"
  for (i = 0; i < 1000; i++)
    printf "  W-%05d: {title: Item %d, status: ready, summary: Item %d of the ledger, acceptance: [It works], next_action: Do item %d, goals: [G-1]}\n", i, i, i, i
}' >"$project/work.yaml"
{
  printf '[project]\nname = "bench"\n\n[[sources]]\ndomain = "ledger"\nrole = "primary"\npath = "work.yaml"\nadapter = "yaml-ledger-v1"\n'
  for i in $(seq -w 1 19); do
    mkdir -p "$project/plans"
    printf '# Plan %s\n\nPart one of plan %s.\n\n# Later\n\nPart two.\n' "$i" "$i" >"$project/plans/plan-$i.md"
    printf '\n[[sources]]\ndomain = "plan"\nrole = "supporting"\npath = "plans/plan-%s.md"\nadapter = "markdown-heading-v1"\n' "$i"
  done
} >"$project/m.toml"
"$kiv" --project "$project" init --manifest m.toml --accept >/dev/null
"$kiv" --project "$project" --json source scan >/dev/null
mkdir -p "$project/ledger"
cp "$project/work.yaml" "$project/ledger/work.yaml"
ledger="$("$kiv" --project "$project" --json source list |
  awk -F'"' '/"domain": "ledger"/ { found = 1 } found && /"id":/ { print $4; exit }')"
[ -n "$ledger" ] || { echo "no ledger source" >&2; exit 1; }
"$kiv" --project "$project" source relocate --source "$ledger" --to ledger/work.yaml >/dev/null

files="$project/work.yaml $(ls "$project"/plans/*.md | tr '\n' ' ')"
hyperfine -N --warmup 3 --runs "$runs" --export-json "$out" \
  "sha256sum $files" "$kiv --project $project --json source scan" \
  "$kiv --project $project status" "$kiv --project $project source relocate --source $ledger --to ledger/work.yaml" \
  >/dev/null
awk -F': ' '
  /"median":/ { gsub(/,/, "", $2); median[++n] = $2 * 1000 }
  END {
    printf "%-18s %9s %9s\n", "command", "p50 ms", "ratio"
    printf "%-18s %9.2f %9s\n", "sha256sum", median[1], "1.00"
    printf "%-18s %9.2f %9.2f  (of sha256sum; target 3)\n", "source scan", median[2], median[2] / median[1]
    printf "%-18s %9.2f %9s\n", "status", median[3], "1.00"
    printf "%-18s %9.2f %9.2f  (of status; target 2)\n", "relocate preview", median[4], median[4] / median[3]
  }' "$out"
