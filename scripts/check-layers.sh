#!/usr/bin/env bash
# Fails when a source file includes a header of a layer above its own ("folder/x.hpp" with folder
# later in SRC_DIR/LAYERS than the including file's folder), naming each such include as file:line.
# Usage: scripts/check-layers.sh [SRC_DIR]   (default: src)
set -euo pipefail
src=${1:-src}
layers_file="$src/LAYERS"
if [ ! -f "$layers_file" ]; then
  echo "check-layers: no layer list at $layers_file" >&2
  exit 2
fi

files=()
while IFS= read -r -d '' f; do files+=("$f"); done < <(
  find "$src" -mindepth 2 -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' -o -name '*.def' -o -name '*.in' \) -print0 | sort -z)

# awk reads the layer list first, then every source file; only "..." includes naming a listed folder count.
status=0
if [ ${#files[@]} -gt 0 ]; then
  awk -v src="$src/" '
    FNR == NR {
      sub(/#.*/, ""); gsub(/[ \t\r]/, "")
      if ($0 != "") rank[$0] = ++n
      next
    }
    FNR == 1 {
      rel = substr(FILENAME, length(src) + 1)
      own = substr(rel, 1, index(rel, "/") - 1)
      ++checked
    }
    !(own in rank) { next }
    match($0, /^[ \t]*#[ \t]*include[ \t]*"[^"\/]+\//) {
      inc = substr($0, RSTART, RLENGTH)
      sub(/^[^"]*"/, "", inc); sub(/\/$/, "", inc)
      if ((inc in rank) && rank[inc] > rank[own]) {
        header = $0; sub(/^[^"]*"/, "", header); sub(/".*$/, "", header)
        printf "%s:%d: includes %s, but %s is above %s\n", FILENAME, FNR, header, inc, own
        ++bad
      }
    }
    END {
      if (bad) { printf "check-layers: %d upward include(s)\n", bad; exit 1 }
      printf "check-layers: %d files, no upward includes\n", checked
    }
  ' "$layers_file" "${files[@]}" || status=$?
fi
exit "$status"
