#!/usr/bin/env bash
# `kiv client hook` with a repeated `Stop` event (the duplicate answer a host
# gets for a delivery already saved) and with `SessionStart`, beside
# `kiv status --json`, on a project of 1,000 work items without a workspace
# configuration, with hyperfine (Debian package `hyperfine`). The hook reads its
# event on standard input, which hyperfine 1.15 cannot give, so every command
# runs under `sh -c` (the same shell start on each side of the ratio).
# Usage: bench/kiv_client_hook.sh [KIV_BINARY] [RUNS]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
kiv="$(realpath "${1:-$root/build/apps/kiv/kiv}")"
runs="${2:-30}"
command -v hyperfine >/dev/null || { echo "hyperfine is not installed" >&2; exit 1; }
project="$(mktemp -d)"
out="$(mktemp)"
trap 'rm -rf "$project" "$out"' EXIT

. "$root/bench/ready_ledger_project.sh"
ready_ledger_project "$kiv" "$project"
for event in SessionStart Stop; do
  printf '{"session_id":"bench","hook_event_name":"%s","cwd":"%s","turn_id":"t1"}' "$event" "$project" \
    >"$project/$event.json"
done
hook="$kiv --project $project client hook --client codex --work W-00042"
# Binds the conversation and saves the Stop delivery once, so the timed Stop runs answer it as a duplicate.
sh -c "$hook <$project/SessionStart.json" >/dev/null
sh -c "$hook <$project/Stop.json" >/dev/null

hyperfine -N --warmup 3 --runs "$runs" --export-json "$out" \
  "sh -c '$kiv --project $project --json status >/dev/null'" \
  "sh -c '$hook <$project/Stop.json >/dev/null'" \
  "sh -c '$hook <$project/SessionStart.json >/dev/null'" >/dev/null
awk -v RS='"command"' 'NR > 1 {
  match($0, /"median": *[0-9.e-]+/); m = substr($0, RSTART, RLENGTH); sub(/.*: */, "", m)
  median[NR - 1] = m * 1000
}
END {
  split("status --json|hook Stop (duplicate)|hook SessionStart", name, "|")
  printf "%-24s %9s %9s\n", "command", "p50 ms", "ratio"
  for (i = 1; i <= 3; i++) printf "%-24s %9.2f %9.2f\n", name[i], median[i], median[i] / median[1]
}' "$out"
