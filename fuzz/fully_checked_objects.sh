#!/usr/bin/env bash
# Holds a fuzz target of the sanitizer build to every check of UndefinedBehaviorSanitizer on the code it
# drives: every member of our own static libraries that its link map shows it took must have been
# compiled with the checks the build leaves out elsewhere put back (-fsanitize=CHECKS after
# -fno-sanitize=CHECKS), as compile_commands.json records its command. The pinned SQLite (libkiv_sqlite3.a)
# is not our code and keeps the build's set.
#
# Usage: fully_checked_objects.sh BUILD_DIR LINK_MAP CHECKS
#   CHECKS  the checks the build leaves out (KIV_SANITIZE_SKIP), e.g. alignment,null,object-size,pointer-overflow
set -euo pipefail
build="${1:?usage: fully_checked_objects.sh BUILD_DIR LINK_MAP CHECKS}"
map="${2:?usage: fully_checked_objects.sh BUILD_DIR LINK_MAP CHECKS}"
checks="${3:?usage: fully_checked_objects.sh BUILD_DIR LINK_MAP CHECKS}"
commands="$build/compile_commands.json"
for file in "$map" "$commands"; do
  [[ -f "$file" ]] || { echo "fully-checked objects: $file is missing" >&2; exit 1; }
done

# "<target> <object>" of each compile command: the target's folder name and the object's file name.
objects="$(grep -o '"command": "[^"]*' "$commands" | grep -oE ' -o [^ ]+' | sed 's/^ -o //' |
  sed -nE 's|.*/CMakeFiles/([^/]+)\.dir/(.*/)?([^/]+)$|\1 \3|p')"
full="$(grep -o '"command": "[^"]*' "$commands" | grep -F -- "-fsanitize=$checks " | grep -oE ' -o [^ ]+' |
  sed 's/^ -o //' | sed -nE 's|.*/CMakeFiles/([^/]+)\.dir/(.*/)?([^/]+)$|\1 \3|p')"

taken=0
missing=()
while read -r archive member; do
  target="${archive#lib}"
  target="${target%.a}"
  [[ "$target" == kiv_sqlite3 ]] && continue
  taken=$((taken + 1))
  # An object library's object stands in the archive of the library that links it: found by its name.
  if ! grep -qxF "$target $member" <<<"$objects"; then
    owners="$(grep -E " ${member//./\.}\$" <<<"$objects" | cut -d' ' -f1 || true)"
    if [[ -n "$owners" && "$(wc -l <<<"$owners")" == 1 ]]; then
      target="$owners"
    else
      missing+=("$archive($member): no compile command")
      continue
    fi
  fi
  grep -qxF "$target $member" <<<"$full" || missing+=("$archive($member): compiled without -fsanitize=$checks")
done < <(grep -oE '[^ (/]+\.a\([^)]+\)' "$map" | sed -E 's/^(.*)\((.*)\)$/\1 \2/' | sort -u | grep '^libkiv_')

if ((${#missing[@]})); then
  echo "$(basename "$map" .map) drives objects without every check:"
  printf '  %s\n' "${missing[@]}"
  exit 1
fi
echo "$(basename "$map" .map): the $taken objects it takes from our libraries have every check"
