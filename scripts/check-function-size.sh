#!/usr/bin/env bash
# Fails when a function in SRC_DIR is longer than 100 lines: a long function does several jobs, and
# the next person has to read all of them to change one. clang-tidy's readability-function-size counts
# the lines (headers under SRC_DIR too). A table of rows is excused where it is defined, with
# `// NOLINT(readability-function-size): <why>` on the line of its name.
# Needs a configured build with compile_commands.json (the project's CMakeLists.txt writes it); takes
# about a minute and a half on two cores.
# Usage: scripts/check-function-size.sh [BUILD_DIR] [SRC_DIR]   (defaults: build, src)
set -euo pipefail
build=${1:-build}
src=$(cd "${2:-src}" && pwd)
limit=100

if [ ! -f "$build/compile_commands.json" ]; then
  echo "check-function-size: no $build/compile_commands.json; configure the build first" >&2
  exit 2
fi
if ! command -v run-clang-tidy >/dev/null; then
  echo "check-function-size: run-clang-tidy is missing (Debian package clang-tidy)" >&2
  exit 2
fi

log=$(mktemp)
trap 'rm -f "$log"' EXIT
# Only the warning lines decide; a file clang-tidy cannot parse is reported below, not ignored.
run-clang-tidy -p "$build" -j"${JOBS:-2}" -quiet -header-filter="^$src/" \
  -checks='-*,readability-function-size' \
  -config="{CheckOptions: [{key: readability-function-size.LineThreshold, value: $limit}]}" \
  "^$src/" 2>&1 | sed 's/\x1b\[[0-9;]*m//g' >"$log" || true

if grep -qE '^[^ :]+:[0-9]+:[0-9]+: error: ' "$log"; then
  echo "check-function-size: clang-tidy could not read every file:" >&2
  grep -E '^[^ :]+:[0-9]+:[0-9]+: error: ' "$log" | sort -u >&2
  exit 2
fi

# Each warning with what its notes measured: "src/x.cpp:12:5: function 'f' (130 lines ...)".
hits=$(awk -v src="$src/" '
  function flush() { if (name != "") print "src/" where ": " name " (" what ")"; name = ""; what = "" }
  index($0, src) == 1 && /warning: function .* exceeds recommended size/ {
    flush(); split($0, p, ": "); where = substr(p[1], length(src) + 1)
    match($0, /function \047[^\047]*\047/); name = substr($0, RSTART, RLENGTH); next
  }
  name != "" && /: note: / { sub(/.*: note: /, ""); what = what (what == "" ? "" : "; ") $0 }
  END { flush() }' "$log" | sort -u)

if [ -n "$hits" ]; then
  echo "check-function-size: functions over $limit lines; split them into named steps:" >&2
  echo "$hits" >&2
  exit 1
fi
echo "check-function-size: no function over $limit lines"
