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
#     subcommands and about texts: checked in `kiv CMD --help`, and `kiv CMD SUB
#     --help` must answer;
#   - any other table of subcommands ("Subcommand", "Name" or "Command" column
#     beside an about, help or description column, and their options where an
#     "Option" column stands beside them) or of options (a "Form", "Option",
#     "Argument" or "Element" column, or a subcommand column beside an option
#     column), for the command its lead-in line names: "Subcommands of
#     `CMD`", "Options of `CMD`", "Arguments of `CMD`", "Grammar of `CMD`", a line
#     "`CMD`:", or the latest line that names a top-level command ("`kiv CMD`
#     ...", "the `CMD` command", "top-level command `CMD`", "takes the `CMD`
#     command"; a line that opens with "The `CMD` command" is about that one); a
#     path of several words that starts with a top-level command is the command
#     it names, and any other name is read below that latest top-level command.
#     Tables of options that are "shared by" several subcommands are left out.
#     A table whose rows name a command `kiv` does not have fails: it was read
#     for the wrong command, or the command is missing;
#   - a line "`CMD` also has a long about text ... byte for byte (...): "FIRST"
#     then an empty line, then "REST"": `kiv CMD --help` must start with FIRST,
#     an empty line and REST.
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
    function first_word(p) { sub(/ .*/, "", p); return p }
    # A command named in a lead-in or a table row: a path of several words that
    # starts with a top-level command is absolute; any other name is read below the
    # top-level command that frames the text (none: no command).
    function resolve(p) {
      if (p == "") return ""
      if (index(p, " ") && (first_word(p) in top_level)) return p
      if (top != "" && p != top && index(p, top " ") != 1) return top " " p
      if (top == "" && !(first_word(p) in top_level)) return ""
      return p
    }
    function set_top(name) { if (name in top_level) { top = name; ctx = name } }
    # The first backticked long option of a cell.
    function option_in(cell) { if (match(cell, /`--[a-z][a-z0-9-]*/)) return substr(cell, RSTART + 1, RLENGTH - 1); return "" }
    function begin_table() { mode = "table"; header = 0 }
    /^#/ { top = ""; ctx = ""; mode = ""; next }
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
    /^`[a-z][a-z -]*` also has a long about text.*byte for byte/ {
      match($0, /^`[^`]*`/); cmd = substr($0, 2, RLENGTH - 2)
      rest = $0; sub(/^[^:]*: "/, "", rest)
      split_at = index(rest, "\" then an empty line, then \"")
      if (split_at > 0) {
        first = substr(rest, 1, split_at - 1)
        rest = substr(rest, split_at + 28); sub(/".*/, "", rest)
        print "LONG" US cmd US first US rest
      }
      next
    }
    /^\|/ {
      if (mode == "root" && $2 ~ /^ *[0-9]+ *$/) {
        name = untick($3); text = unquote($4)
        if (name != "") top_level[name] = 1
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
      } else if (mode == "table") {
        if (!header) {
          header = 1; kind = ""; name_col = 0; about_col = 0; help_col = 0; default_col = 0; form_col = 0
          option_col = 0; last_sub = ""
          for (i = 2; i < NF; i++) {
            h = tolower(trim($i)); col[i] = h
            if (h == "about text" || h == "description" || h == "about" || (h == "help text" && i == 3)) about_col = i
            if (h == "help text" || h == "help") help_col = i
            if (h == "default") default_col = i
            if (h == "form") form_col = i
            if (h == "option" && i > 3) option_col = i
          }
          first_col = col[2]; second_col = col[3]
          if ((first_col == "subcommand" || first_col == "name") && about_col) { kind = "sub"; name_col = 2 }
          else if (first_col == "#" && second_col == "name" && about_col) { kind = "sub"; name_col = 3 }
          else if (first_col == "command" && about_col && second_col !~ /^(option|field)$/) { kind = "pathsub" }
          else if ((first_col == "subcommand" || first_col == "command") && second_col ~ /^(option|field)$/) { kind = "cmdoption" }
          else if (form_col || first_col ~ /^(option|argument|element|field)$/) { kind = "option" }
          if (kind != "pathsub" && kind != "cmdoption" && (ctx == "" || shared)) kind = ""
          next
        }
        if (kind == "sub") {
          sub_name = untick($name_col); text = unquote($about_col)
          if (sub_name != "" && text != "") print "SUB" US ctx US sub_name US text
          # A table of subcommands with their options: a row without a name continues the one above.
          if (sub_name != "") last_sub = sub_name
          option = option_col ? option_in($option_col) : ""
          if (option != "" && last_sub != "") {
            help = help_col ? unquote($help_col) : ""
            def = default_col ? first_quoted($default_col) : ""
            print "OPTION" US ctx " " last_sub US option US help US def
          }
        } else if (kind == "pathsub") {
          path = resolve(untick($2)); text = unquote($about_col)
          if (path ~ / / && text != "") {
            parent = path; sub(/ [^ ]*$/, "", parent); sub_name = path; sub(/.* /, "", sub_name)
            print "SUB" US parent US sub_name US text
          }
        } else if (kind == "option" || kind == "cmdoption") {
          if (kind == "cmdoption") {
            named = untick($2); if (named == "") next
            row_cmd = col[2] == "subcommand" ? ctx " " named : resolve(named)
            if (row_cmd == "" || row_cmd ~ /^ /) next
            option = option_in($3)
            if (option == "" && form_col) option = option_in($form_col)
          } else {
            row_cmd = ctx
            option = option_in(form_col ? $form_col : $2)
          }
          if (option != "") {
            help = help_col ? unquote($help_col) : ""
            def = default_col ? first_quoted($default_col) : ""
            print "OPTION" US row_cmd US option US help US def
          }
        }
      }
      next
    }
    # A blank line after the rows of a table: another table may follow under the same lead-in.
    /^[ \t]*$/ { if (mode == "table" && header) { header = 0; shared = 0 } next }
    {
      if (mode != "" && !/^\|/) { if (mode == "root" || mode == "table" || header) mode = "" }
      shared = ($0 ~ /shared by/)
      if (match($0, /^`kiv [a-z][a-z -]*`/)) {
        path = substr($0, 6, RLENGTH - 6); if (first_word(path) in top_level) { top = first_word(path); ctx = path }
      }
      if (match($0, /(the `(kiv )?[a-z][a-z-]*` command|top-level command (is )?`[a-z][a-z-]*`)/)) {
        named = substr($0, RSTART, RLENGTH); sub(/^[^`]*`(kiv )?/, "", named); sub(/`.*/, "", named)
        # A sentence about one command that mentions another in passing is about the one it opens with.
        if (match($0, /^The `[a-z][a-z-]*` command/)) { opened = substr($0, 6, RLENGTH - 14); if (opened in top_level) named = opened }
        set_top(named)
      }
      if (match($0, /([Ss]ubcommands|[Oo]ptions|[Aa]rguments|Grammar) of `(kiv )?[a-z][a-z -]*`/)) {
        named = substr($0, RSTART, RLENGTH); sub(/^[^`]*`(kiv )?/, "", named); sub(/`$/, "", named)
        if (resolve(named) != "") ctx = resolve(named)
        begin_table()
      } else if (match($0, /^`[a-z][a-z -]*`:[ \t]*$/)) {
        named = $0; sub(/^`/, "", named); sub(/`:.*/, "", named)
        if (resolve(named) != "") ctx = resolve(named)
        begin_table()
      } else {
        begin_table()
      }
    }
  ' "$@"
}

checked=0
failed=0
unmatched=0
fail() {
  echo "DIFFERS: $*"
  failed=$((failed + 1))
}

# Sets `help` to the help text of `kiv ARGS --help`, running each command once. It must run in
# this shell, not in a command substitution, or the cache would be filled in a subshell and lost.
declare -A help_cache
help=""
load_help() {
  local key="kiv $*"
  if [[ -z "${help_cache[$key]+x}" ]]; then
    help_cache[$key]="$("$kiv" "$@" --help 2>/dev/null)" || help_cache[$key]="__NO_HELP__"
  fi
  help="${help_cache[$key]}"
}

# Sets `line` to the first line of `help` that lists `entry` in its left column. Plain bash: the
# check makes a few hundred of these, and a process for each costs more than the check itself.
line=""
listed_line() {
  local entry="$1" l
  line=""
  while IFS= read -r l; do
    if [[ "$l" =~ ^\ +([^ ]+)( |$) && "${BASH_REMATCH[1]}" == "$entry" ]]; then
      line="$l"
      return
    fi
  done <<<"$help"
}

records="$(extract "${docs[@]}")"
set -f # command words are split on spaces below, never globbed
while IFS=$'\x1f' read -r kind cmd a b c; do
  [[ -z "$kind" ]] && continue
  case "$kind" in
    ROOT)
      checked=$((checked + 1))
      load_help
      listed_line "$cmd"
      [[ "$line" =~ ^\ +$cmd\ +(.*)$ && "${BASH_REMATCH[1]}" == "$a" ]] ||
        fail "kiv --help: '$cmd' should read \"$a\", got '${line}'"
      ;;
    ABOUT)
      checked=$((checked + 1))
      words=($cmd)
      load_help "${words[@]}"
      first="${help%%$'\n'*}"
      [[ "$first" == "$a" ]] || fail "kiv $cmd --help: about should read \"$a\", got '$first'"
      ;;
    OPTION)
      words=($cmd)
      load_help "${words[@]}"
      if [[ "$help" == "__NO_HELP__" ]]; then
        unmatched=$((unmatched + 1))
        fail "kiv $cmd --help: no such command, yet a reference table gives it option $a"
        continue
      fi
      checked=$((checked + 1))
      listed_line "$a"
      if [[ -z "$line" ]]; then
        fail "kiv $cmd --help: option $a is not listed"
        continue
      fi
      if [[ -n "$b" && "$line" != *"  $b"* ]]; then fail "kiv $cmd --help: $a should say \"$b\", got '$line'"; fi
      if [[ -n "$c" && "$line" != *"[default: $c]"* ]]; then fail "kiv $cmd --help: $a should show default $c"; fi
      ;;
    SUB)
      words=($cmd)
      if ! "$kiv" "${words[@]}" "$a" --help >/dev/null 2>&1; then
        unmatched=$((unmatched + 1))
        fail "kiv $cmd $a --help: no such command, yet a reference table lists it"
        continue
      fi
      checked=$((checked + 1))
      load_help "${words[@]}"
      listed_line "$a"
      [[ "$line" =~ ^\ +$a\ +(.*)$ && "${BASH_REMATCH[1]}" == "$b" ]] ||
        fail "kiv $cmd --help: '$a' should read \"$b\", got '${line}'"
      ;;
    LONG)
      words=($cmd)
      checked=$((checked + 1))
      expected="$a"$'\n\n'"$b"$'\n'
      load_help "${words[@]}"
      actual="$help"
      [[ "$actual" == "$expected"* ]] || fail "kiv $cmd --help: long about differs, got '$(head -c 300 <<<"$actual")'"
      ;;
  esac
done <<<"$records"

if ((checked == 0)); then
  echo "no reference help texts found in '$ref_dir'"
  exit 1
fi
echo "reference help texts: $checked checked, $failed differ ($unmatched name no command)"
((failed == 0))
