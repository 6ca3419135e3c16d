#!/usr/bin/env bash
# Runs the built `kiv` on a small sample project: a fresh Git repository in a
# temporary folder holding a plan with three tasks and a README. It previews
# the intake, accepts it and shows the status, then removes the folder; given an
# empty FOLDER, it builds the project there and keeps it.
# Usage: scripts/sample-project.sh [KIV_BINARY] [FOLDER]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
kiv="$(realpath "${1:-$root/build/apps/kiv/kiv}")"
if [[ -n "${2:-}" ]]; then
  sample="$(realpath "$2")"
else
  sample="$(mktemp -d)"
  trap 'rm -rf "$sample"' EXIT
fi
cd "$sample"
git init -q
printf '# Parse the input files\n\nRead every file named on the command line.\n\n# Report the totals\n\nPrint one line per file.\n\n# Document the tool\n\nDescribe the options.\n' >PLAN.md
printf '# Sample\n\nA small tool that counts lines.\n' >README.md
run() {
  printf '\n$ kiv %s\n' "$*"
  "$kiv" "$@"
}
run init
run init --accept
run status
run status --view full
run ready
