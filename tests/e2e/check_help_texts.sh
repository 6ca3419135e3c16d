#!/usr/bin/env bash
# Compares the about and help texts that `kiv` prints with the reference help
# texts: the quoted texts of the Markdown tables in a folder of reference
# documents. A slip in a text fails here instead of being frozen in a golden
# file.
#
# Usage: check_help_texts.sh KIV_BINARY [REFERENCE_DIR]
# REFERENCE_DIR defaults to $KIV_REFERENCE_TEXTS_DIR. When the folder is absent
# the check is skipped (exit 77).
#
# What is read from the documents:
#   - the table whose header starts "| # | Command | About text |": each row's
#     command must be listed in `kiv --help` with exactly that about text;
#   - a line "`CMD`, about text "ABOUT"; options ..." followed by an option
#     table: `kiv CMD --help` must start with ABOUT, list every option, and show
#     each quoted help text and each quoted default on that option's line;
#   - a line "`CMD`, about text "ABOUT"; subcommands ..." followed by a table of
#     subcommands and about texts: checked in `kiv CMD --help` once `kiv CMD SUB
#     --help` answers (subcommands not built yet are counted, not failed).
set -uo pipefail

kiv="${1:?usage: check_help_texts.sh KIV_BINARY [REFERENCE_DIR]}"
ref_dir="${2:-${KIV_REFERENCE_TEXTS_DIR:-}}"

if [[ -z "$ref_dir" || ! -d "$ref_dir" ]]; then
  echo "reference help texts not found (folder '${ref_dir:-unset}'); skipping the help text check"
  exit 77
fi
shopt -s nullglob
docs=("$ref_dir"/*.md)
if ((${#docs[@]} == 0)); then
  echo "no reference documents in '$ref_dir'; skipping the help text check"
  exit 77
fi

# One record per line, fields separated by the unit separator (empty fields survive `read`):
#   ROOT cmd about | ABOUT cmd about | OPTION cmd option help default | SUB cmd sub about
extract() {
  awk -F'|' -v US="$(printf '\037')" '
    function trim(s) { gsub(/^[ \t]+|[ \t]+$/, "", s); return s }
    function unquote(s) { s = trim(s); if (s ~ /^".*"$/) return substr(s, 2, length(s) - 2); return "" }
    function first_quoted(s) { if (match(s, /"[^"]*"/)) return substr(s, RSTART + 1, RLENGTH - 2); return "" }
    function untick(s) { s = trim(s); if (s ~ /^`[^`]*`$/) return substr(s, 2, length(s) - 2); return "" }
    /^\| # \| Command \| About text \|/ { mode = "root"; next }
    /^`[a-z][a-z -]*`, about text "[^"]*"; options/ {
      match($0, /^`[^`]*`/); cmd = substr($0, 2, RLENGTH - 2)
      match($0, /about text "[^"]*"/); about = substr($0, RSTART + 12, RLENGTH - 13)
      print "ABOUT" US cmd US about; mode = "options"; header = 0; next
    }
    /^`[a-z][a-z -]*`, about text "[^"]*"; subcommands/ {
      match($0, /^`[^`]*`/); cmd = substr($0, 2, RLENGTH - 2)
      match($0, /about text "[^"]*"/); about = substr($0, RSTART + 12, RLENGTH - 13)
      print "ABOUT" US cmd US about; mode = "subcommands"; header = 0; next
    }
    /^\|/ {
      if (mode == "root" && $2 ~ /^ *[0-9]+ *$/) {
        name = untick($3); text = unquote($4)
        if (name != "" && text != "") print "ROOT" US name US text
      } else if (mode == "options") {
        if (!header) {  # the header row names the columns
          header = 1; help_col = 0; default_col = 0
          for (i = 2; i < NF; i++) { h = trim($i); if (h == "Help text") help_col = i; if (h == "Default") default_col = i }
          next
        }
        option = untick($2)
        if (option ~ /^--/) {
          help = help_col ? unquote($help_col) : ""
          def = default_col ? first_quoted($default_col) : ""
          print "OPTION" US cmd US option US help US def
        }
      } else if (mode == "subcommands") {
        if (!header) { header = 1; next }
        sub_name = untick($2); text = unquote($3)
        if (sub_name != "" && text != "") print "SUB" US cmd US sub_name US text
      }
      next
    }
    /^[ \t]*$/ { next }
    { if (mode != "" && !/^\|/) { if (mode == "root" || header) mode = "" } }
  ' "$@"
}

checked=0
failed=0
not_built=0
fail() {
  echo "DIFFERS: $*"
  failed=$((failed + 1))
}

declare -A help_cache
help_of() {
  local key="kiv $*"
  if [[ -z "${help_cache[$key]+x}" ]]; then
    help_cache[$key]="$("$kiv" "$@" --help 2>/dev/null)" || help_cache[$key]="__NO_HELP__"
  fi
  printf '%s' "${help_cache[$key]}"
}

# The line of a help text that lists `entry` in its left column.
listed_line() {
  local help="$1" entry="$2"
  grep -E -- "^ +${entry}( |$)" <<<"$help" | head -n 1
}

records="$(extract "${docs[@]}")"
while IFS=$'\x1f' read -r kind cmd a b c; do
  [[ -z "$kind" ]] && continue
  case "$kind" in
    ROOT)
      checked=$((checked + 1))
      line="$(listed_line "$(help_of)" "$cmd")"
      [[ "$line" =~ ^\ +$cmd\ +(.*)$ && "${BASH_REMATCH[1]}" == "$a" ]] ||
        fail "kiv --help: '$cmd' should read \"$a\", got '${line}'"
      ;;
    ABOUT)
      checked=$((checked + 1))
      first="$(help_of "$cmd" | head -n 1)"
      [[ "$first" == "$a" ]] || fail "kiv $cmd --help: about should read \"$a\", got '$first'"
      ;;
    OPTION)
      checked=$((checked + 1))
      line="$(listed_line "$(help_of "$cmd")" "$a")"
      if [[ -z "$line" ]]; then
        fail "kiv $cmd --help: option $a is not listed"
        continue
      fi
      if [[ -n "$b" && "$line" != *"  $b"* ]]; then fail "kiv $cmd --help: $a should say \"$b\", got '$line'"; fi
      if [[ -n "$c" && "$line" != *"[default: $c]"* ]]; then fail "kiv $cmd --help: $a should show default $c"; fi
      ;;
    SUB)
      if ! "$kiv" "$cmd" "$a" --help >/dev/null 2>&1; then
        not_built=$((not_built + 1))
        continue
      fi
      checked=$((checked + 1))
      line="$(listed_line "$(help_of "$cmd")" "$a")"
      [[ "$line" =~ ^\ +$a\ +(.*)$ && "${BASH_REMATCH[1]}" == "$b" ]] ||
        fail "kiv $cmd --help: '$a' should read \"$b\", got '${line}'"
      ;;
  esac
done <<<"$records"

if ((checked == 0)); then
  echo "no reference help texts found in '$ref_dir'"
  exit 1
fi
echo "reference help texts: $checked checked, $failed differ, $not_built subcommands not built yet"
((failed == 0))
