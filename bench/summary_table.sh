# The summary table the benchmarks end with, sourced: cell[measure|column] is one measure in one column
# (a size), measures in the order first seen. Set `column` before the cells of a column, and append it
# to `columns`; `table_cell MEASURE TEXT` fills one cell, `table_goal MEASURE TEXT` names the measure's
# goal (a last column, printed when any measure has one), `print_summary_table` prints the Markdown table.
declare -A cell=() seen=() goal=()
measures=() columns=()
column=""
table_cell() {
  [ -n "${seen["$1"]:-}" ] || { seen["$1"]=1; measures+=("$1"); }
  cell["$1|$column"]="$2"
}
table_goal() { goal["$1"]="$2"; }
print_summary_table() {
  local head=(measure "${columns[@]}") measure c
  ((${#goal[@]} == 0)) || head+=(goal)
  printf '\n|'
  printf ' %s |' "${head[@]}"
  printf '\n|'
  printf -- '---|%.0s' "${head[@]}"
  echo
  for measure in "${measures[@]}"; do
    printf '| %s |' "$measure"
    for c in "${columns[@]}"; do printf ' %s |' "${cell["$measure|$c"]:-}"; done
    if ((${#goal[@]})); then printf ' %s |' "${goal["$measure"]:-}"; fi
    echo
  done
}
