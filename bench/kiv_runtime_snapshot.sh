#!/usr/bin/env bash
# `kiv runtime backup` and `kiv runtime check` on a large project beside the shell tools that do the
# same work: a 200 MiB store, 1,000 runtime files of 100 KiB under `.kiv`, about 8 MB of sources.
#   backup baseline: sqlite3 .backup + PRAGMA integrity_check + cp -r .kiv + sha256sum of the copies
#   check baseline:  sha256sum of the payloads + PRAGMA integrity_check
# Needs sqlite3 (package `sqlite3`). Usage: bench/kiv_runtime_snapshot.sh [KIV_BINARY] [RUNS]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
kiv="${1:-$root/build/apps/kiv/kiv}"
runs="${2:-3}"
command -v sqlite3 >/dev/null || { echo "sqlite3 is not installed" >&2; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
project="$work/project"
mkdir -p "$project/.kiv/bulk"

printf '[project]\nname = "bench"\n\n[[sources]]\ndomain = "ledger"\nrole = "primary"\npath = "work.yaml"\nadapter = "yaml-ledger-v1"\n\n[[sources]]\ndomain = "plan"\nrole = "primary"\npath = "PLAN.md"\nadapter = "markdown-heading-v1"\n\n[[sources]]\ndomain = "plan"\nrole = "supporting"\npath = "NOTES.md"\nadapter = "markdown-heading-v1"\n' \
  >"$project/.kiv/project.toml"
# About 8 MB of sources, each under its read cap (4 MiB a ledger, 2 MiB a Markdown file): 2,000 ledger items with
# a long next action, two plans (primary and supporting) of 1,000 long sections each.
awk 'BEGIN {
  pad = sprintf("%1900s", ""); gsub(/ /, "x", pad)
  print "work_items:"
  for (i = 1; i <= 2000; i++)
    printf "  W-%d: {title: Item %d, status: ready, acceptance: [Works], next_action: \"%s\"}\n", i, i, pad
}' >"$project/work.yaml"
awk 'BEGIN {
  pad = sprintf("%1900s", ""); gsub(/ /, "y", pad)
  for (i = 1; i <= 1000; i++) printf "# Step %d\n\n%s\n\n", i, pad
}' >"$project/PLAN.md"
awk 'BEGIN {
  pad = sprintf("%1900s", ""); gsub(/ /, "z", pad)
  for (i = 1; i <= 1000; i++) printf "# Note %d\n\n%s\n\n", i, pad
}' >"$project/NOTES.md"
: >"$project/.kiv/state.db"
"$kiv" --project "$project" status >/dev/null
# About 200 MiB of history appended straight into the store.
sqlite3 "$project/.kiv/state.db" "
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40000)
  INSERT INTO events(id, project_id, event_type, importance, summary, payload_json, project_revision, created_at)
  SELECT printf('01BENCH%019d', i), (SELECT id FROM projects), 'agent.note', 'normal', 'pad',
         json_object('pad', hex(randomblob(2000))), 1, 0 FROM n;"
for i in $(seq 1 1000); do head -c 102400 /dev/urandom >"$project/.kiv/bulk/$i.bin"; done
echo "store: $(du -m "$project/.kiv/state.db" | cut -f1) MiB, .kiv: $(du -sm "$project/.kiv" | cut -f1) MiB, sources: $(cat "$project/work.yaml" "$project/PLAN.md" "$project/NOTES.md" | wc -c) bytes"

seconds() {  # the wall time of one run of the command, in seconds
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null
  end=$(date +%s.%N)
  echo "$end - $start" | bc
}
baseline_backup() {
  local out="$1"
  mkdir -p "$out"
  sqlite3 "$project/.kiv/state.db" ".backup '$out/state.db'"
  sqlite3 "$out/state.db" "PRAGMA integrity_check" >/dev/null
  cp -r "$project/.kiv" "$out/kiv"
  find "$out" -type f -print0 | xargs -0 sha256sum >/dev/null
}
baseline_check() {
  find "$1" -type f -print0 | xargs -0 sha256sum >/dev/null
  sqlite3 "$1/runtime/state.db" "PRAGMA integrity_check" >/dev/null
}
best() { sort -n | head -1; }

backup_kiv=$(for r in $(seq 1 "$runs"); do seconds "$kiv" --project "$project" runtime backup --output "$work/bk$r"; done | best)
backup_base=$(for r in $(seq 1 "$runs"); do seconds baseline_backup "$work/base$r"; done | best)
check_kiv=$(for r in $(seq 1 "$runs"); do seconds "$kiv" --project "$project" runtime check --backup "$work/bk1"; done | best)
check_base=$(for r in $(seq 1 "$runs"); do seconds baseline_check "$work/bk1"; done | best)
printf '%-16s %10s %10s %8s\n' "operation" "kiv s" "tools s" "ratio"
printf '%-16s %10.2f %10.2f %8.2f\n' "runtime backup" "$backup_kiv" "$backup_base" "$(echo "$backup_kiv / $backup_base" | bc -l)"
printf '%-16s %10.2f %10.2f %8.2f\n' "runtime check" "$check_kiv" "$check_base" "$(echo "$check_kiv / $check_base" | bc -l)"
