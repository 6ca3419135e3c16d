#!/usr/bin/env bash
# Checks the shape rules of docs/ARCHITECTURE.md that a compiler does not: prints one count per rule,
# each followed by the places that break it, and fails unless every count is 0.
#
#   forwarders          functions whose whole body returns core::codec::to_json, to_text, read or
#                       read_text of one of their parameters: callers call the codec themselves
#   namespaces          a namespace that is not its folder's (libs/<lib>/<area>/ is kiv::<lib>::<area>,
#                       apps/kiv/ is kiv::cli and apps/kiv-mcp/ is kiv::mcp; the codec's
#                       specialisations and kiv::core::Json are the exceptions the page names)
#   internal            a header of an internal/ folder outside its area's internal namespace, or
#                       included by another library or program
#   area cycles         the last line of scripts/check-area-cycles.sh, when the tree has it
#   sqlite3.h           the SQLite header included by code outside store/sqlite/, store/opening/ and
#                       store/schema/ (tests and their fixtures may reach below the statement layer)
#   fixtures            test support (a file other than a *_test.cpp that includes gtest) outside a
#                       testing/ folder
#   root lookups        a project found by its root outside libs/store/ and libs/source/project/ other
#                       than through source::project::find_project_by_root (the store's plain lookup or
#                       its query): only that one says of a folder moved or copied with its store which
#                       it is and how to go on
#   store calls         a program's file that calls a function of kiv::store without saying on its first
#                       line why the call is that program's alone: each other read or write of the store is
#                       a runtime operation both programs call
#
# Counts named in KIV_SHAPE_TOLERATED (default below) are printed but do not fail the check.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

# Checks named in KIV_SHAPE_TOLERATED (space-separated) report their count without failing, for a
# tree in the middle of a cut; CI names none.
tolerated=" ${KIV_SHAPE_TOLERATED-} "
failed=0

# Prints "<name>: <count>" and the places, one per line, indented; counts toward the exit status.
report() {
  local name="$1" places="$2" count=0
  [[ -n "$places" ]] && count="$(printf '%s\n' "$places" | wc -l)"
  if ((count > 0)) && [[ "$tolerated" == *" $name "* ]]; then
    echo "$name: $count (tolerated)"
  else
    echo "$name: $count"
    ((count == 0)) || failed=1
  fi
  [[ -n "$places" ]] && printf '%s\n' "$places" | sed 's/^/  /'
  return 0
}

sources() { git ls-files 'libs/*.cpp' 'libs/*.hpp' 'apps/*.cpp' 'apps/*.hpp'; }
code() { sources | grep -v -e '_test\.cpp$' -e '/testing/'; }

forwarders="$(code | xargs perl -e '
  for my $f (@ARGV) {
    open my $fh, "<", $f or die "$f: $!";
    my @l = <$fh>;
    for my $i (1 .. $#l - 1) {
      next unless $l[$i] =~ /^\s*return\s+(?:(?:kiv::)?core::)?codec::(?:to_json|to_text|read|read_text)\b(?:<[^;]*>)?\(\w+\);\s*$/;
      next unless $l[$i + 1] =~ /^\s*}\s*$/;
      next unless $l[$i - 1] =~ /\)\s*(?:const\s*)?\{\s*$/;
      next if $l[$i - 1] =~ /^\s*(?:if|for|while|else|switch)\b|\]\s*\(/;
      (my $head = $l[$i - 1]) =~ s/^\s+|\s*\{\s*$//g;
      printf "%s:%d: %s\n", $f, $i, $head;
    }
  }')"
report forwarders "$forwarders"

namespaces="$(sources | xargs perl -e '
  my %program = ("kiv" => "cli", "kiv-mcp" => "mcp");
  for my $f (@ARGV) {
    my @p = split m{/}, $f;
    my $lib = $p[0] eq "libs" ? $p[1] : $program{$p[1]};
    my @dirs = @p[2 .. $#p - 1];
    my $want = join "::", "kiv", $lib, (@dirs ? $dirs[0] : ());
    open my $fh, "<", $f or die "$f: $!";
    my @l = <$fh>;
    for my $n (0 .. $#l) {
      # an inline namespace ("kiv::cli::inline frame") is its own name
      next unless $l[$n] =~ /^namespace\s+(kiv(?:::(?:inline\s+)?\w+)*)\s*\{/;
      (my $ns = $1) =~ s/inline\s+//g;
      # the record and column engines take their specialisations in their own namespaces
      next if $ns eq "kiv::core::codec" || ($ns eq "kiv::store::sqlite" && $p[1] eq "store");
      # a block that only names another namespace'"'"'s types declares nothing of its own
      my $k = $n + 1;
      $k++ while $k <= $#l && $l[$k] =~ m{^\s*(?:(?:struct|class)\s+\w+;|//.*)?\s*$};
      next if $k <= $#l && $l[$k] =~ /^\}/;
      next if $ns eq $want || index($ns, "${want}::") == 0;
      # a root file may group its functions under a namespace named for it (hash::, text::)
      next if !@dirs && $ns =~ /^kiv::\Q$lib\E::\w+$/;
      # the vocabulary every file speaks
      next if $f eq "libs/core/json/value.hpp" && $ns eq "kiv::core";
      printf "%s:%d: namespace %s in a folder of %s\n", $f, $n + 1, $ns, $want;
    }
  }')"
report namespaces "$namespaces"

internal="$(sources | xargs perl -e '
  my %program = ("kiv" => "cli", "kiv-mcp" => "mcp");
  for my $f (@ARGV) {
    my @p = split m{/}, $f;
    my $lib = $p[0] eq "libs" ? $p[1] : $program{$p[1]};
    open my $fh, "<", $f or die "$f: $!";
    my $i = 0;
    for (my $k = 2; $k < $#p; $k++) { $i = $k if $p[$k] eq "internal" }
    my $want = $i ? join("::", "kiv", $lib, @p[2 .. $i]) : "";
    while (<$fh>) {
      if ($want && /^namespace\s+(kiv(?:::(?:inline\s+)?\w+)*)\s*\{/ && $1 ne "kiv::core::codec"
          && $1 ne $want && index($1, "${want}::") != 0) {
        print "$f:$.: namespace $1 in a folder of $want\n";
      }
      # an include names its library or program first ("store/...", "kiv-mcp/...")
      if (/^\s*#\s*include\s*"([\w-]+)\/([^"]*\binternal\/[^"]*)"/ && $1 ne $p[1]) {
        print "$f:$.: includes $1/$2 of another library\n";
      }
    }
  }')"
report internal "$internal"

if [[ -x scripts/check-area-cycles.sh ]]; then
  cycles_out="$(scripts/check-area-cycles.sh 2>&1 || true)"
  last="$(printf '%s\n' "$cycles_out" | tail -n 1)"
  if [[ "$last" =~ ^area\ cycles:\ ([0-9]+)$ ]]; then
    if ((BASH_REMATCH[1] > 0)) && [[ "$tolerated" == *" area-cycles "* ]]; then
      echo "$last (tolerated)"
    else
      echo "$last"
      ((BASH_REMATCH[1] == 0)) || failed=1
    fi
    printf '%s\n' "$cycles_out" | sed '$d' | sed 's/^/  /'
  else
    echo "area cycles: scripts/check-area-cycles.sh printed no count"
    printf '%s\n' "$cycles_out" | sed 's/^/  /'
    failed=1
  fi
else
  echo "area cycles: skipped"
fi

sqlite="$(code | grep -v -e '^libs/store/sqlite/' -e '^libs/store/opening/' -e '^libs/store/schema/' |
  xargs grep -nE '^\s*#\s*include\s*[<"]sqlite3\.h[>"]' || true)"
report sqlite3.h "$sqlite"

fixtures="$(sources | grep -v -e '_test\.cpp$' -e '/testing/' |
  xargs grep -lE '^\s*#\s*include\s*[<"]gmock/|^\s*#\s*include\s*[<"]gtest/' || true)"
report fixtures "$fixtures"

root_lookups="$(code | grep -v -e '^libs/store/' -e '^libs/source/project/' |
  xargs grep -nE 'store::sources::find_project_by_root\(|FROM projects WHERE root' || true)"
report "root lookups" "$root_lookups"

# A program's file that calls the store itself says on its first line why the call is that program's alone:
# "// Store calls of the command line alone: ..." (apps/kiv) or "// Store calls of the server alone: ..."
# (apps/kiv-mcp). A call is a function of kiv::store named with its namespace, its address taken, or a
# namespace alias or using-directive that makes one callable unnamed.
store_calls="$(code | grep -e '^apps/' | xargs perl -e '
  for my $f (@ARGV) {
    open my $fh, "<", $f or die "$f: $!";
    my @l = <$fh>;
    my $who = $f =~ m{^apps/kiv-mcp/} ? "the server" : "the command line";
    next if $l[0] =~ m{^// Store calls of \Q$who\E alone: \S};
    for my $n (0 .. $#l) {
      (my $line = $l[$n]) =~ s{^\s*//.*|\s//.*}{};
      next unless $line =~ m{\bstore::(?:\w+::)*[a-z_][a-z0-9_]*\s*(?:<[^;()]*>)?\s*\(
                            | &\s*(?:kiv::)?store::(?:\w+::)*[a-z_][a-z0-9_]*\b
                            | \bnamespace\s+\w+\s*=\s*(?:kiv::)?store\b
                            | \busing\s+namespace\s+(?:kiv::)?store\b
                            | \busing\s+(?:kiv::)?store::(?:\w+::)*[a-z_][a-z0-9_]*\s*;}x;
      (my $code = $l[$n]) =~ s/^\s+|\s+$//g;
      print "$f:", $n + 1, ": $code\n";
    }
  }')"
report "store calls" "$store_calls"

exit "$failed"
