#!/usr/bin/env bash
# Checks that every tracked C++ file follows .clang-format (generated tables, marked "Do not edit." in their
# first lines, are left as their generators write them). With --fix, formats the files in place instead.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
mode=(--dry-run --Werror)
[[ "${1:-}" == --fix ]] && mode=(-i)
files=()
while IFS= read -r f; do
  head -n 3 "$f" | grep -q 'Do not edit\.' && continue
  files+=("$f")
done < <(git ls-files '*.cpp' '*.hpp' '*.h')
if ! clang-format "${mode[@]}" "${files[@]}"; then
  echo "format: files differ from .clang-format; run scripts/check-format.sh --fix" >&2
  exit 1
fi
echo "format: ${#files[@]} files follow .clang-format"
