#!/usr/bin/env bash
# Whole-process start-up of `kiv` (and its project-free `capabilities` answer) beside `true` and
# `sqlite3 --version`, with hyperfine (Debian package `hyperfine`; sqlite3 from package `sqlite3`).
# Usage: bench/kiv_startup.sh [KIV_BINARY] [RUNS]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
kiv="${1:-$root/build/apps/kiv/kiv}"
runs="${2:-300}"
for tool in hyperfine sqlite3; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done
out="$(mktemp)"
trap 'rm -f "$out"' EXIT
hyperfine -N --warmup 30 --runs "$runs" --export-json "$out" \
  true 'sqlite3 --version' "$kiv --version" "$kiv status --help" "$kiv --json capabilities" >/dev/null
# Medians and minima from hyperfine's JSON (one key per line), and each median against that of `true`.
awk -F': ' '
  /"command":/ { gsub(/^ *"|",?$/, "", $2); name = $2 }
  /"median":/ { gsub(/,/, "", $2); median[++n] = $2 * 1000; names[n] = name }
  /"min":/ { gsub(/,/, "", $2); minimum[n] = $2 * 1000 }
  END {
    printf "%-45s %9s %9s %9s\n", "command", "p50 ms", "min ms", "p50/true"
    for (i = 1; i <= n; i++) printf "%-45s %9.2f %9.2f %9.2f\n", names[i], median[i], minimum[i], median[i] / median[1]
  }' "$out"
