#!/usr/bin/env bash
# Compares the about and help texts that `kiv` prints with the reference help
# texts (reference/kiv_help_texts.tsv beside this script, whose head says what
# each record holds). A slip in a text fails here instead of being frozen in a
# golden file taken from the program's own output.
#
# Usage: check_help_texts.sh KIV_BINARY [REFERENCE_FILE]
set -uo pipefail

kiv="${1:?usage: check_help_texts.sh KIV_BINARY [REFERENCE_FILE]}"
reference="${2:-$(dirname "$0")/reference/kiv_help_texts.tsv}"
if [[ ! -f "$reference" ]]; then
  echo "reference help texts not found: $reference"
  exit 1
fi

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
    help_cache[$key]="$("$kiv" "$@" --help 2>/dev/null </dev/null)" || help_cache[$key]="__NO_HELP__"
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

set -f # command words are split on spaces below, never globbed
# Tabs become unit separators, which `read` does not merge, so that empty fields survive.
while IFS=$'\x1f' read -r kind cmd a b c; do
  [[ -z "$kind" || "$kind" == "#"* ]] && continue
  case "$kind" in
    root)
      checked=$((checked + 1))
      load_help
      listed_line "$cmd"
      [[ "$line" =~ ^\ +$cmd\ +(.*)$ && "${BASH_REMATCH[1]}" == "$a" ]] ||
        fail "kiv --help: '$cmd' should read \"$a\", got '${line}'"
      ;;
    about)
      checked=$((checked + 1))
      words=($cmd)
      load_help "${words[@]}"
      first="${help%%$'\n'*}"
      [[ "$first" == "$a" ]] || fail "kiv $cmd --help: about should read \"$a\", got '$first'"
      ;;
    option)
      words=($cmd)
      load_help "${words[@]}"
      if [[ "$help" == "__NO_HELP__" ]]; then
        unmatched=$((unmatched + 1))
        fail "kiv $cmd --help: no such command, yet the reference gives it option $a"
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
    sub)
      words=($cmd)
      if ! "$kiv" "${words[@]}" "$a" --help >/dev/null 2>&1 </dev/null; then
        unmatched=$((unmatched + 1))
        fail "kiv $cmd $a --help: no such command, yet the reference lists it"
        continue
      fi
      checked=$((checked + 1))
      load_help "${words[@]}"
      listed_line "$a"
      [[ "$line" =~ ^\ +$a\ +(.*)$ && "${BASH_REMATCH[1]}" == "$b" ]] ||
        fail "kiv $cmd --help: '$a' should read \"$b\", got '${line}'"
      ;;
    long)
      words=($cmd)
      checked=$((checked + 1))
      expected="$a"$'\n\n'"$b"$'\n'
      load_help "${words[@]}"
      actual="$help"
      [[ "$actual" == "$expected"* ]] || fail "kiv $cmd --help: long about differs, got '$(head -c 300 <<<"$actual")'"
      ;;
  esac
done < <(tr '\t' '\037' <"$reference")

if ((checked == 0)); then
  echo "no reference help texts in $reference"
  exit 1
fi
echo "reference help texts: $checked checked, $failed differ ($unmatched name no command)"
((failed == 0))
