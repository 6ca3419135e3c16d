#!/usr/bin/env bash
# Prints every group of areas that include one another in a circle, within one library or program,
# and last "area cycles: N"; fails when N > 0. Areas are floors: a folder of a library may include
# only folders below it (docs/ARCHITECTURE.md lists the order), so no group may form.
#
# A node is an area folder (`libs/store/events/` is store/events, its `internal/` included) or one
# file of a library's root (`libs/core/errors.hpp` with its .cpp is core/errors.hpp): the root is the
# ground floor, and its files stand apart, each below the areas it does not include. A program's root
# (its entry and commands) is its top floor instead, one node for all its files (kiv/(root)): an area
# that includes any of them closes a circle with the root that includes the area. Only includes
# within the same library count ("store/..." from libs/store), and test sources (*_test.cpp) do not:
# a test may include any floor.
#
#   scripts/check-area-cycles.sh [TREE]   (TREE defaults to the tree this script is in)
set -euo pipefail
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
cd "$root"

edges() {
  local dir prefix kind file rel
  for dir in libs/*/ apps/*/; do
    dir="${dir%/}"
    prefix="${dir##*/}"
    kind="${dir%%/*}"
    while IFS= read -r file; do
      rel="${file#"$dir"/}"
      { grep -ho "^[[:space:]]*#[[:space:]]*include[[:space:]]*\"$prefix/[^\"]*\"" "$file" || true; } |
        sed -e 's/^[^"]*"//' -e 's/"$//' -e "s|^$prefix/||" |
        while IFS= read -r inc; do printf '%s %s %s %s\n' "$prefix" "$rel" "$inc" "$kind"; done
    done < <(find "$dir" -type f \( -name '*.hpp' -o -name '*.cpp' -o -name '*.h' -o -name '*.inc' \) \
      ! -name '*_test.cpp' ! -name '*_test_*' ! -name '*_testing.*' | LC_ALL=C sort)
  done
}

# Tarjan's strongly connected components over each library's node graph.
edges | LC_ALL=C awk '
function node(path, kind,    n) {
  n = index(path, "/")
  if (n > 0) return substr(path, 1, n - 1)
  if (kind == "apps") return "(root)"
  sub(/\.(cpp|hpp|h|inc)$/, "", path)
  return path ".hpp"
}
function add(v) { if (!(v in known)) { known[v] = 1; order[++count] = v } }
function connect(v,    i, w, members, size, k, j, t) {
  index_of[v] = next_index; low[v] = next_index; next_index++
  stack[++depth] = v; on_stack[v] = 1
  for (i = 1; i <= degree[v]; i++) {
    w = adjacent[v, i]
    if (!(w in index_of)) {
      connect(w)
      if (low[w] < low[v]) low[v] = low[w]
    } else if (on_stack[w] && index_of[w] < low[v]) {
      low[v] = index_of[w]
    }
  }
  if (low[v] == index_of[v]) {
    size = 0
    do {
      w = stack[depth--]; on_stack[w] = 0
      members[++size] = w
    } while (w != v)
    if (size > 1) {
      for (k = 2; k <= size; k++)
        for (j = k; j > 1 && members[j - 1] > members[j]; j--) {
          t = members[j]; members[j] = members[j - 1]; members[j - 1] = t
        }
      line = "group:"
      for (k = 1; k <= size; k++) line = line " " members[k]
      print line
      groups++
    }
  }
}
{
  from = $1 "/" node($2, $4); to = $1 "/" node($3, $4)
  add(from); add(to)
  if (from != to && !((from, to) in seen)) {
    seen[from, to] = 1
    adjacent[from, ++degree[from]] = to
  }
}
END {
  groups = 0; next_index = 0; depth = 0
  for (i = 1; i <= count; i++) if (!(order[i] in index_of)) connect(order[i])
  print "area cycles: " groups
  exit (groups > 0)
}'
