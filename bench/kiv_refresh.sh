#!/usr/bin/env bash
# The refresh after an edit: the first `status --json` after a one-field edit
# of a work ledger (bench/work_ledger_fixture.sh: dependencies and a goal on
# every item), beside loading the same file with js-yaml (bench/yaml_baseline,
# pinned by its lock file) and with PyYAML's C loader (Debian's python3-yaml);
# and the peak memory of that status and of an unchanged one beside the size of
# the item tables. Each run of the first status is preceded by an edit of one
# item's summary (hyperfine -N --prepare), so every timed run refreshes.
#
# Needs hyperfine, sqlite3, node with bench/yaml_baseline's packages
# (scripts/install-deps.sh installs them), and python3-yaml.
# Usage: bench/kiv_refresh.sh [BUILD_DIR] [RUNS] [ITEMS...]   (default ITEMS: 10000)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath "${1:-$root/build}")"
runs="${2:-10}"
shift 2 || true
sizes=("$@")
((${#sizes[@]})) || sizes=(10000)
kiv="$build/apps/kiv/kiv"
for tool in hyperfine sqlite3 node python3; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done
[ -d "$root/bench/yaml_baseline/node_modules/js-yaml" ] ||
  { echo "js-yaml is not installed: run scripts/install-deps.sh" >&2; exit 1; }
python3 -c 'import yaml; yaml.CSafeLoader' 2>/dev/null ||
  { echo "PyYAML with its C loader is not installed (python3-yaml)" >&2; exit 1; }
scratch="${SCRATCH:-$(mktemp -d /tmp/kiv-refresh.XXXXXX)}"
mkdir -p "$scratch" && scratch="$(realpath "$scratch")"
[ "${KIV_BENCH_KEEP:-0}" = 1 ] || trap 'rm -rf "$scratch"' EXIT
. "$root/bench/work_ledger_fixture.sh"

hyper_json="$scratch/hyperfine.json"
# The edit before each timed run: item 7's summary, one way and back.
edit="bash $root/bench/work_ledger_fixture.sh --one-field-edit"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
peak_kb() { (/usr/bin/time -f %M "$@" 2>&1 >/dev/null || true) | tail -1; }

rows=()
for items in "${sizes[@]}"; do
  project="$scratch/p$items"
  rm -rf "$project"
  work_ledger_fixture "$project" "$items"
  "$kiv" --project "$project" init --manifest m.toml --accept >/dev/null
  "$kiv" --project "$project" --json status >/dev/null
  ledger="$project/work0.yaml" db="$project/.kiv/state.db"
  printf '\n== %s items (%s, %.1f MB)\n' "$items" "${ledger##*/}" "$(ratio "$(stat -c %s "$ledger")" 1000000)"
  hyperfine -N --warmup 1 --runs "$runs" --export-json "$hyper_json" \
    --prepare "$edit $ledger" "$kiv --project $project --json status" \
    --prepare true "node $root/bench/yaml_baseline/load.mjs $ledger" \
    --prepare true "python3 -c \"import yaml; yaml.load(open('$ledger'), Loader=yaml.CSafeLoader)\"" >/dev/null
  read -r first js py < <(awk -F': ' '/"median":/ { gsub(/,/, "", $2); printf "%.1f ", $2 * 1000 } END { print "" }' "$hyper_json")
  printf '  first status after a one-field edit %s ms; js-yaml %s ms (%sx); PyYAML C loader %s ms (%sx)\n' \
    "$first" "$js" "$(ratio "$first" "$js")" "$py" "$(ratio "$first" "$py")"

  tables="$(sqlite3 "$db" "SELECT sum(pgsize) FROM dbstat WHERE name IN ('work_items','edges') OR name IN
    (SELECT name FROM sqlite_master WHERE type='index' AND tbl_name IN ('work_items','edges'))")"
  one_field_edit "$ledger"
  edited="$(peak_kb "$kiv" --project "$project" --json status)"
  unchanged="$(peak_kb "$kiv" --project "$project" --json status)"
  printf '  peak RSS: status after the edit %.1f MB (%sx), unchanged %.1f MB (%sx); item tables %.1f MB\n' \
    "$(ratio "$edited" 1000)" "$(ratio "$((edited * 1000))" "$tables")" "$(ratio "$unchanged" 1000)" \
    "$(ratio "$((unchanged * 1000))" "$tables")" "$(ratio "$tables" 1000000)"
  rows+=("| $items | $first ms | $js ms ($(ratio "$first" "$js")x) | $py ms ($(ratio "$first" "$py")x) | $(ratio "$edited" 1000) MB ($(ratio "$((edited * 1000))" "$tables")x) | $(ratio "$unchanged" 1000) MB ($(ratio "$((unchanged * 1000))" "$tables")x) |")
  [ "${KIV_BENCH_KEEP:-0}" = 1 ] || rm -rf "$project"
done

printf '\n| items | first status after an edit | js-yaml load | PyYAML C load | peak RSS after the edit (x item tables) | peak RSS unchanged |\n'
echo '|---|---|---|---|---|---|'
printf '%s\n' "${rows[@]}"
