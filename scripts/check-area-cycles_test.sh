#!/usr/bin/env bash
# The area cycle check on small trees: a circle between two areas, one through a root file and its
# .cpp, one through a program's root (its files one node, above its areas), and includes it must pass
# over (another library's, a test's); then a tree without a circle.
set -euo pipefail
check="$(cd "$(dirname "$0")" && pwd)/check-area-cycles.sh"
tree="$(mktemp -d)"
trap 'rm -rf "$tree"' EXIT

# put FILE LINE...: writes the lines as the file, below the tree.
put() {
  local file="$tree/$1"
  shift
  mkdir -p "$(dirname "$file")"
  printf '%s\n' "$@" >"$file"
}

put libs/demo/a/x.hpp '#include "demo/b/y.hpp"' '#include "other/q.hpp"'
put libs/demo/b/y.cpp '#include "demo/a/x.hpp"'
put libs/demo/c/z.hpp '#include "demo/a/x.hpp"' '#include "demo/root.hpp"'
put libs/demo/root.hpp '#include <string>'
put libs/demo/root.cpp '#include "demo/c/z.hpp"'
put libs/demo/d/w_test.cpp '#include "demo/e/v.hpp"'
put libs/demo/e/v.hpp '#include "demo/d/w.hpp"'
put libs/demo/d/w.hpp '#include "demo/root.hpp"'
put libs/other/q.hpp '#include "demo/a/x.hpp"'
put apps/tool/f/u.hpp '#include "tool/g/t.hpp"'
put apps/tool/g/t.cpp '#include "tool/f/u.hpp"'
put apps/tool/main.cpp '#include "tool/cmd.hpp"' '#include "tool/h/s.hpp"'
put apps/tool/cmd.hpp '#include "tool/f/u.hpp"'
put apps/tool/h/s.cpp '#include "tool/frame.hpp"'
put apps/tool/frame.hpp '#include <string>'

status=0
out="$("$check" "$tree")" || status=$?
expected="area cycles: 4
group: demo/a demo/b
group: demo/c demo/root.hpp
group: tool/(root) tool/h
group: tool/f tool/g"
if [[ "$status" != 1 || "$(sort <<<"$out")" != "$expected" || "$(tail -n 1 <<<"$out")" != "area cycles: 4" ]]; then
  printf 'a tree with circles: exit %s, printed:\n%s\n' "$status" "$out"
  exit 1
fi

rm "$tree/libs/demo/b/y.cpp" "$tree/libs/demo/root.cpp" "$tree/apps/tool/g/t.cpp" "$tree/apps/tool/h/s.cpp"
status=0
out="$("$check" "$tree")" || status=$?
if [[ "$status" != 0 || "$out" != "area cycles: 0" ]]; then
  printf 'a tree without circles: exit %s, printed:\n%s\n' "$status" "$out"
  exit 1
fi
