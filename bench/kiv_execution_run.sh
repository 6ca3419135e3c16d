#!/usr/bin/env bash
# `kiv execution run … -- sleep 60` beside `kiv execution register` on the same
# project: both take the key's runtime lock, refresh the project and record
# the intent; run also starts its detached worker, and must never wait for the
# command. A fresh key per run (hyperfine's parameter scan). The workers and
# their commands are ended by id when the script ends. Needs `hyperfine`, `git`, `jq`.
# Usage: bench/kiv_execution_run.sh [KIV_BINARY] [RUNS]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
kiv="$(realpath "${1:-$root/build/apps/kiv/kiv}")"
runs="${2:-30}"
for tool in hyperfine git jq; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done
project="$(mktemp -d)"
out="$(mktemp)"
cleanup() {
  # Only the processes this script started: each execution's worker and command, by pid.
  "$kiv" --project "$project" execution list 2>/dev/null |
    jq -r '.executions[].worker // empty | .pid, (.child_pid // empty)' |
    while read -r pid; do kill -9 "$pid" 2>/dev/null || true; done
  rm -rf "$project" "$out"
}
trap cleanup EXIT

git -C "$project" init -q
printf '# Design\n\nDraw it.\n\n# Build\n\nMake it.\n' >"$project/PLAN.md"
"$kiv" --project "$project" init --accept >/dev/null
revision="$("$kiv" --project "$project" --json session list | jq -r .project_revision)"
session="$("$kiv" --project "$project" --json session start --agent a --provider p --model m --work INTAKE-001 \
  --expected-revision "$revision" | jq -r .session.id)"

base="$kiv --project $project execution"
hyperfine -N --runs 1 --export-json "$out" --parameter-scan n 1 "$runs" \
  "$base register --session $session --key reg-{n} --purpose bench --reference ref-{n}" \
  "$base run --session $session --key run-{n} --purpose bench -- sleep 60" >/dev/null
jq -r '
  [.results[] | {name: (if (.command | test(" run ")) then "run" else "register" end), median}]
  | group_by(.name) | map({name: .[0].name, median: (map(.median) | sort | .[length / 2 | floor])})
  | (map(select(.name == "register"))[0].median) as $reg
  | ["command", "p50_ms", "ratio_to_register"], (.[] | [.name, (.median * 1000 | . * 100 | round / 100), (.median / $reg | . * 100 | round / 100)])
  | @tsv' "$out" | column -t
