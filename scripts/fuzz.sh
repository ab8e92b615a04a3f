#!/bin/sh
# Builds the libFuzzer targets with clang and runs each for N seconds (default 30).
# Usage: scripts/fuzz.sh [SECONDS] [TARGET...]
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-fuzz"
seconds=${1:-30}
[ $# -gt 0 ] && shift

# Installs clang and its libFuzzer runtime with the rest.
"$root/scripts/bootstrap.sh"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DTEVCLI_FUZZ=ON -DTEVCLI_TESTS=OFF >/dev/null

if [ $# -gt 0 ]; then
    targets="$*"
else
    targets=$(for f in "$root"/tests/fuzz/*_fuzz.cpp; do basename "$f" .cpp; done)
fi
# shellcheck disable=SC2086
nice -n 10 cmake --build "$build" -j2 --target $targets

status=0
for t in $targets; do
    name=${t%_fuzz}
    seeds="$root/tests/fuzz/corpus/$name"
    work="$build/fuzz-corpus/$name"
    mkdir -p "$work" "$build/fuzz-artifacts/"
    echo "== $t: ${seconds}s"
    # New inputs go to the build tree; the seed corpus in the repository stays as it is.
    if ! "$build/$t" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=20 -print_final_stats=1 \
        -artifact_prefix="$build/fuzz-artifacts/$name-" "$work" "$seeds" 2>"$build/$t.log"; then
        echo "FAILED: $t (see $build/$t.log and $build/fuzz-artifacts/)"
        status=1
    fi
    grep -E '^stat::(number_of_executed_units|average_exec_per_sec)' "$build/$t.log" || true
done
exit $status
