#!/usr/bin/env bash
# Checks that every tracked C++ file follows .clang-format (generated tables, marked "Do not edit." in their
# first lines, are left as their generators write them). With --fix, formats the files in place instead.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
mode=(--dry-run --Werror)
[[ "${1:-}" == --fix ]] && mode=(-i)
# One awk run a batch of files leaves out the generated tables, and clang-format runs on every core, a
# hundred files a run.
mapfile -t files < <(git ls-files -z '*.cpp' '*.hpp' '*.h' | xargs -0 awk '
  FNR == 1 { if (name != "" && !generated) print name; name = FILENAME; generated = 0 }
  FNR <= 3 && /Do not edit\./ { generated = 1 }
  FNR > 3 { nextfile }
  END { if (name != "" && !generated) print name }')
if ! printf '%s\0' "${files[@]}" | xargs -0 -n 100 -P "$(nproc)" clang-format "${mode[@]}"; then
  echo "format: files differ from .clang-format; run scripts/check-format.sh --fix" >&2
  exit 1
fi
echo "format: ${#files[@]} files follow .clang-format"
