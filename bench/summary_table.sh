# The summary table the benchmarks end with, sourced: cell[measure|column] is one measure in one column
# (a size), measures in the order first seen. Set `column` before the cells of a column, and append it
# to `columns`; `table_cell MEASURE TEXT` fills one cell, `print_summary_table` prints the Markdown table.
declare -A cell=() seen=()
measures=() columns=()
column=""
table_cell() {
  [ -n "${seen["$1"]:-}" ] || { seen["$1"]=1; measures+=("$1"); }
  cell["$1|$column"]="$2"
}
print_summary_table() {
  printf '\n| measure |'
  printf ' %s |' "${columns[@]}"
  printf '\n|---|'
  printf -- '---|%.0s' "${columns[@]}"
  echo
  local measure c
  for measure in "${measures[@]}"; do
    printf '| %s |' "$measure"
    for c in "${columns[@]}"; do printf ' %s |' "${cell["$measure|$c"]:-}"; done
    echo
  done
}
