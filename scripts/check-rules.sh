#!/usr/bin/env bash
# check-rules.sh [FILE...]: finds the coroutine form that GCC 12 gets wrong
# (see src/utils/async.h): braces inside a co_await expression, which build a
# temporary there. Without arguments it reads every C++ file under src/,
# bench/ and tests/. Prints each place as FILE:LINE and exits 1 when there is
# one.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
if [ $# -eq 0 ]; then
  mapfile -t files < <(find "$root/src" "$root/bench" "$root/tests" -name '*.cpp' -o -name '*.h' | sort)
  set -- "${files[@]}"
fi
perl -e '
  my $found = 0;
  for my $file (@ARGV) {
    open(my $fh, "<", $file) or die "$file: $!";
    local $/; my $text = <$fh>; close $fh;
    # Comments and literals out, lines kept.
    $text =~ s{//[^\n]*}{}g;
    $text =~ s{/\*.*?\*/}{ my $c = $&; $c =~ s/[^\n]//g; $c }gse;
    $text =~ s{"(?:\\.|[^"\\\n])*"}{""}g;
    $text =~ s{'"'"'(?:\\.|[^'"'"'\\\n])*'"'"'}{0}g;
    while ($text =~ /\bco_await\b/g) {
      my $at = pos($text);
      my $depth = 0; my $brace = 0;
      # The operand ends at ";" or "," or an unmatched closing bracket.
      for (my $i = $at; $i < length $text; ++$i) {
        my $c = substr($text, $i, 1);
        if ($c eq "(" || $c eq "[") { ++$depth; }
        elsif ($c eq ")" || $c eq "]") { last if --$depth < 0; }
        elsif ($c eq "{") { $brace = 1; last; }
        elsif ($c eq ";" || ($c eq "," && $depth == 0) || ($c eq "}" )) { last; }
      }
      if ($brace) {
        my $line = 1 + (substr($text, 0, $at) =~ tr/\n//);
        print "$file:$line: braces inside a co_await expression (GCC 12 destroys such a temporary twice; see src/utils/async.h)\n";
        $found = 1;
      }
    }
  }
  exit $found;
' "$@"
