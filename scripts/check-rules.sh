#!/usr/bin/env bash
# check-rules.sh [FILE...]: finds what the code base has ruled out:
#  - the coroutine form that GCC 12 gets wrong (see src/utils/async.h):
#    braces inside a co_await expression, which build a temporary there;
#  - a platform's own header (X11, D-Bus, PipeWire, Pulse, POSIX and Linux
#    system headers, Windows) or /proc outside the few files that hold the
#    program's platform code (docs/platforms.md); tests and benchmarks may
#    use them.
# Without arguments it reads every C++ file under src/, bench/ and tests/.
# Prints each place as FILE:LINE and exits 1 when there is one.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
if [ $# -eq 0 ]; then
  mapfile -t files < <(find "$root/src" "$root/bench" "$root/tests" -name '*.cpp' -o -name '*.h' | sort)
  set -- "${files[@]}"
fi
# The files that may speak to the platform (paths under src/).
platform_files="rtc/platform_sources.cpp rtc/portal.cpp rtc/engine.cpp rtc/h264_decoder.cpp rtc/frame_memory.cpp
  protocol/protocol.cpp services/socket_calls.cpp utils/log.cpp"
PLATFORM_FILES="$platform_files" perl -e '
  my $found = 0;
  my %allowed = map { ("src/$_" => 1) } split(" ", $ENV{PLATFORM_FILES});
  my $platform = qr{^[ \t]*\#[ \t]*include[ \t]*<(?:X11/|xcb/|Qt?DBus|QtDBus/|pipewire/|spa/|pulse/|sys/|linux/|netinet/|arpa/|unistd\.h|fcntl\.h|dlfcn\.h|ifaddrs\.h|poll\.h|signal\.h|windows\.h|winsock2\.h|ws2tcpip\.h)}m;
  for my $file (@ARGV) {
    # Test and benchmark code may use the platform; planted examples of the
    # rules (*.cc.in) are checked as product code.
    my $product = $file !~ m{/(?:tests|bench)/} || $file =~ /\.cc\.in$/;
    my ($relative) = $file =~ m{(src/.*)$};
    if ($product && !($relative && $allowed{$relative})) {
      open(my $fh, "<", $file) or die "$file: $!";
      my $n = 0;
      while (my $line = <$fh>) {
        ++$n;
        if ($line =~ $platform || $line =~ m{"/proc/}) {
          print "$file:$n: platform code outside the files that hold it (docs/platforms.md)\n";
          $found = 1;
        }
      }
      close $fh;
    }
  }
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
