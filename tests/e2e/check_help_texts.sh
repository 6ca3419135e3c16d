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
#     --help` answers (subcommands not built yet are counted, not failed);
#   - beyond those, the tables of subcommands (a name column and an about
#     column) and of options (an option or form column, with optional help and
#     default columns) wherever they stand. The command they describe is the
#     one a row names, else the one named by the latest line that starts with a
#     command in backticks ("`work claim`. About: "..."", "`list`:",
#     "**Arguments of `work graph`**"), read below the command of the latest
#     heading when it is a single word; a bold line without a command returns to
#     the heading's command. Names that `kiv` does not answer to (record names,
#     commands not built yet) are skipped, so is a table under such a name;
#   - an about text given as "`CMD`. About: "ABOUT"" must be CMD's line in its
#     parent's help, and a long help quoted after "this paragraph:" must stand
#     in `kiv CMD --help`.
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
    function lower_trim(s) { return tolower(trim(s)) }
    function first_ticked(s) { if (match(s, /`[^`]*`/)) return substr(s, RSTART + 1, RLENGTH - 2); return "" }
    function default_of(s,   t) {
      t = first_quoted(s); if (t != "") return t
      t = first_ticked(s); if (t != "") return t
      t = trim(s); if (t ~ /^[0-9]+$/) return t
      return ""
    }
    # A table of options or of subcommands, told by its header row.
    function generic_header(   i, h) {
      g_opt = 0; g_help = 0; g_def = 0; g_cmd = 0; g_name = 0; g_about = 0
      for (i = 2; i < NF; i++) {
        h = lower_trim($i)
        if ((h == "option" || h == "form") && !g_opt) g_opt = i
        if (h == "help" || h == "help text") g_help = i
        if (h == "default") g_def = i
        if (h == "command") g_cmd = i
        if ((h == "name" || h == "subcommand" || h == "command") && !g_name) g_name = i
        if (h == "about" || h == "about text") g_about = i
      }
      if (g_opt) return "opt"
      if (g_name && g_about) return "sub"
      return "skip"
    }
    function generic_row(   option, cmd, name) {
      if ($0 ~ /^\|[-| :]*$/) return  # the separator row
      if (gmode == "opt") {
        if (!match($g_opt, /`--[a-z0-9-]+/)) return
        option = substr($g_opt, RSTART + 1, RLENGTH - 1)
        cmd = g_cmd ? first_ticked($g_cmd) : ""
        print "GOPT" US cmd US option US (g_help ? unquote($g_help) : "") US (g_def ? default_of($g_def) : "")
      } else if (gmode == "sub") {
        name = first_ticked($g_name)
        if (name != "" && unquote($g_about) != "") print "GSUB" US name US unquote($g_about)
      }
    }
    # Headings and context lines are passed on only when a table or a long help follows them.
    function flush_context() {
      if (head_pending) print "HEAD" US head
      if (ctx_pending) print "CTX" US ctx
      head_pending = 0; ctx_pending = 0
    }
    function set_context(value) { ctx = value; ctx_pending = 1 }
    /^# / { head = $0; sub(/^# [^:]*: /, "", head); sub(/^# /, "", head); head_pending = 1; ctx_pending = 0; gmode = ""; next }
    /^(\*\*[^`]*)?`[a-z][a-z -]*`/ || /^(Arguments|Options) of `[a-z][a-z -]*`/ {
      set_context(first_ticked($0))
      if (match($0, /^`[^`]*`\. About: "[^"]*"/)) {
        t = substr($0, RSTART, RLENGTH); sub(/^`[^`]*`\. About: "/, "", t); sub(/"$/, "", t)
        flush_context()
        print "GABOUT" US first_ticked($0) US t
      }
    }
    # A record mounted into several commands: "`ReviewArgs` (`submit`, `approve`, ...)".
    /^`[A-Z]/ {
      names = ""; t = $0
      if (match(t, /^`[^`]*` \(`[a-z][^)]*\)/)) {
        t = substr(t, RSTART, RLENGTH); sub(/^`[^`]*` \(/, "", t)
        while (match(t, /`[a-z][a-z -]*`/)) { names = names (names == "" ? "" : ",") substr(t, RSTART + 1, RLENGTH - 2); t = substr(t, RSTART + RLENGTH) }
      }
      set_context(names == "" ? "-" : names)
    }
    /^\*\*[^`]*$/ { set_context("") }
    /long help, shown for `--help`, .* paragraph: "/ {
      t = $0; sub(/.* paragraph: "/, "", t); sub(/"[^"]*$/, "", t); flush_context(); print "LONG" US t
    }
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
      } else if (mode == "") {
        if (gmode == "") {
          gmode = generic_header()
          if (gmode != "skip") flush_context()
        } else if (gmode != "skip") {
          generic_row()
        }
      }
      next
    }
    { gmode = "" }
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

# Help texts are kept in files, so that the calls made in subshells share them.
help_dir="$(mktemp -d)"
trap 'rm -rf "$help_dir"' EXIT
help_of() {
  local key="kiv $*"
  local file="$help_dir/${key//[^a-z0-9-]/_}"
  if [[ ! -e "$file" ]]; then
    "$kiv" "$@" --help >"$file" 2>/dev/null || echo "__NO_HELP__" >"$file"
  fi
  printf '%s' "$(<"$file")"
}

# The line of a help text that lists `entry` in its left column.
listed_line() {
  local help="$1" entry="$2"
  grep -E -- "^ +${entry}( |$)" <<<"$help" | head -n 1
}

# Whether `kiv WORDS...` is a command of its own (not a command with WORDS taken as its arguments).
declare -A is_command_cache
is_command() {
  local path="$*"
  if [[ -z "${is_command_cache[$path]+x}" ]]; then
    is_command_cache[$path]=0
    # shellcheck disable=SC2086
    [[ $'\n'"$(help_of $path)" == *$'\n'"Usage: kiv $path ["* ]] && is_command_cache[$path]=1
  fi
  [[ "${is_command_cache[$path]}" == 1 ]]
}

# Whether a command's grammar is built: it shows arguments, options of its own or subcommands beyond `help`.
declare -A is_built_cache
is_built() {
  local path="$*"
  if [[ -z "${is_built_cache[$path]+x}" ]]; then
    is_built_cache[$path]=0
    help_of "$@" | grep -E -- '^Arguments:|^  [a-z][a-z-]*( |$)|^      --[a-z-]+' |
      grep -q -v -E -- '^  help |^      --(project|json)( |$)' && is_built_cache[$path]=1
  fi
  [[ "${is_built_cache[$path]}" == 1 ]]
}

# Sets `resolved` to the command a name in the documents stands for, read below the heading's command;
# empty when there is none.
resolve() {
  local name="$1"
  resolved=""
  [[ "$name" =~ ^[a-z][a-z\ -]*$ ]] || return 0
  if [[ -n "$base" && "${name%% *}" != "${base%% *}" ]]; then
    # A name under a command's heading is that command's, or a path from the root that starts with it.
    # shellcheck disable=SC2086
    [[ "$base" != *" "* ]] && is_command $base $name && resolved="$base $name"
  else
    # shellcheck disable=SC2086
    is_command $name && resolved="$name"
  fi
  return 0
}

# Sets `base` to the longest run of a heading's first words that names a command.
set_base_from_heading() {
  local words=() candidate="" lowered="${1,,}"
  read -r -a words <<<"${lowered//[^a-z -]/ }"
  base=""
  for word in "${words[@]:0:3}"; do
    candidate="${candidate:+$candidate }$word"
    # shellcheck disable=SC2086
    if is_command $candidate; then base="$candidate"; else break; fi
  done
}

# `kiv PARENT --help` lists SUB with the about text ABOUT; SUB must answer --help itself.
check_listed() {
  local parent="$1" sub="$2" about="$3"
  # shellcheck disable=SC2086
  if ! is_command $parent $sub; then
    not_built=$((not_built + 1))
    return
  fi
  checked=$((checked + 1))
  # shellcheck disable=SC2086
  line="$(listed_line "$(help_of $parent)" "$sub")"
  [[ "$line" =~ ^\ +$sub\ +(.*)$ && "${BASH_REMATCH[1]}" == "$about" ]] ||
    fail "kiv $parent --help: '$sub' should read \"$about\", got '${line}'"
}

base=""
ctx=""      # the command that the tables below describe
ctxs=()     # every command they describe, when a record is mounted into several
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
    HEAD)
      set_base_from_heading "$cmd"
      ctx="$base"
      ctxs=("$base")
      ;;
    CTX)
      ctxs=()
      if [[ -z "$cmd" ]]; then
        ctxs=("$base")
      else
        IFS=, read -r -a names <<<"$cmd"
        for name in "${names[@]}"; do
          resolve "$name"
          [[ -n "$resolved" ]] && ctxs+=("$resolved")
        done
      fi
      ctx="${ctxs[0]:-}"
      ;;
    GABOUT)
      resolve "$cmd"
      path="$resolved"
      [[ "$path" == *" "* ]] && check_listed "${path% *}" "${path##* }" "$a"
      ;;
    LONG)
      [[ -z "$ctx" ]] && continue
      checked=$((checked + 1))
      # shellcheck disable=SC2086
      [[ "$(help_of $ctx)" == *"$cmd"* ]] || fail "kiv $ctx --help: the long help should hold \"$cmd\""
      ;;
    GSUB)
      if [[ "$cmd" == *" "* ]]; then
        resolve "$cmd"
        path="${resolved:-$cmd}"
        check_listed "${path% *}" "${path##* }" "$a"
      elif [[ -n "$ctx" ]]; then
        check_listed "$ctx" "$cmd" "$a"
      fi
      ;;
    GOPT)
      paths=("${ctxs[@]}")
      if [[ -n "$cmd" ]]; then
        resolve "$cmd"
        paths=("$resolved")
      fi
      for path in "${paths[@]}"; do
        [[ -z "$path" ]] && continue
        # shellcheck disable=SC2086
        if ! is_built $path; then
          not_built=$((not_built + 1))
          continue
        fi
        checked=$((checked + 1))
        # shellcheck disable=SC2086
        line="$(listed_line "$(help_of $path)" "$a")"
        if [[ -z "$line" ]]; then
          fail "kiv $path --help: option $a is not listed"
          continue
        fi
        if [[ -n "$b" && "$line" != *"  $b"* ]]; then fail "kiv $path --help: $a should say \"$b\", got '$line'"; fi
        if [[ -n "$c" && "$line" != *"[default: $c]"* ]]; then fail "kiv $path --help: $a should show default $c"; fi
      done
      ;;
  esac
done <<<"$records"

if ((checked == 0)); then
  echo "no reference help texts found in '$ref_dir'"
  exit 1
fi
echo "reference help texts: $checked checked, $failed differ, $not_built subcommands not built yet"
((failed == 0))
