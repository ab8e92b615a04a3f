#!/usr/bin/env bash
# Fails on a call with three or more bare `true`/`false` arguments: a reader cannot tell which flag is
# which, and swapping two of them still compiles. Such a call takes a struct of named options instead.
# Argument lists are read whole (across lines), with comments and string literals blanked first; brace
# lists (rows of a table) are not calls and never count. A call that must stay so (rows passed as
# arguments) is excused by a `// bool-args: table` comment on its line or the line before.
# Usage: scripts/check-bool-args.sh [SRC_DIR]   (default: src)
set -euo pipefail
src=${1:-src}

files=()
while IFS= read -r -d '' f; do files+=("$f"); done < <(
  find "$src" -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) -print0 | sort -z)
[ ${#files[@]} -gt 0 ] || { echo "check-bool-args: no sources under $src"; exit 0; }

hits=$(perl -e '
use strict;
use warnings;
for my $file (@ARGV) {
    open(my $fh, "<", $file) or die "$file: $!\n";
    my $src = do { local $/; <$fh> };
    close $fh;
    my %excused;
    my $n = 0;
    for my $l (split /\n/, $src, -1) {
        $n++;
        if ($l =~ m{//.*bool-args: table}) { $excused{$n} = 1; $excused{$n + 1} = 1; }
    }
    # Comments, strings and characters become blanks; newlines stay, so line numbers stay right.
    $src =~ s{//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\x27(?:\\.|[^\x27\\\n])*\x27}{
        (my $m = $&) =~ s/[^\n]/ /g; $m }gse;
    my @open;    # per bracket: kind, line, bare booleans so far, start of the current argument
    my $line = 1;
    for my $i (0 .. length($src) - 1) {
        my $c = substr($src, $i, 1);
        if ($c eq "\n") { $line++; next; }
        if ($c =~ /[({\[]/) { push @open, [$c, $line, 0, $i + 1]; next; }
        next unless $c =~ /[)}\],]/ && @open;
        my $b = $open[-1];
        $b->[2]++ if $b->[0] eq "(" && substr($src, $b->[3], $i - $b->[3]) =~ /^\s*(?:true|false)\s*$/;
        if ($c eq ",") { $b->[3] = $i + 1; next; }
        pop @open;
        print "$file:$b->[1]: $b->[2] bare true/false arguments\n"
            if $b->[0] eq "(" && $b->[2] >= 3 && !$excused{$b->[1]};
    }
}' "${files[@]}")

if [ -n "$hits" ]; then
  echo "check-bool-args: calls with three or more bare booleans; pass a struct of named options:" >&2
  echo "$hits" >&2
  exit 1
fi
echo "check-bool-args: no call with more than two bare booleans"
