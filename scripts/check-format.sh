#!/usr/bin/env bash
# Fails when a C++ file under the given folders (default: src tests) differs from what clang-format makes
# of it with the project's .clang-format, naming each such file.
# Usage: scripts/check-format.sh [DIR...]   Fix with: clang-format -i FILE...
set -euo pipefail
cd "$(dirname "$0")/.."
dirs=("$@")
[ ${#dirs[@]} -gt 0 ] || dirs=(src tests)
for d in "${dirs[@]}"; do
  [ -d "$d" ] || { echo "check-format: no folder $d" >&2; exit 2; }
done

files=()
while IFS= read -r -d '' f; do files+=("$f"); done < <(
  find "${dirs[@]}" -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) -print0 | sort -z)
[ ${#files[@]} -gt 0 ] || { echo "check-format: no C++ files under ${dirs[*]}"; exit 0; }

# One clang-format run for all files; it reports every differing place as FILE:LINE:COL: error.
status=0
report=$(clang-format --dry-run -Werror "${files[@]}" 2>&1) || status=$?
if [ "$status" -ne 0 ]; then
  bad=$(printf '%s\n' "$report" | sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: .*/\1/p' | sort -u)
  if [ -z "$bad" ]; then
    printf '%s\n' "$report"  # clang-format failed for another reason
  else
    printf '%s\n' "$bad" | sed 's/$/: not formatted/'
    echo "check-format: $(printf '%s\n' "$bad" | wc -l) file(s) differ from .clang-format (clang-format -i FILE...)"
  fi
  exit 1
fi
echo "check-format: ${#files[@]} files formatted"
