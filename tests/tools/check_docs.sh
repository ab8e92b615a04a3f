#!/usr/bin/env bash
# Checks the generated manual page and completion, and that the documentation tables still match the
# program: groff and man render the page without a warning, the bash script parses, every environment
# variable the sources read is documented, and the README's exit code table is the program's.
#   check_docs.sh DOCGEN BUILD_DIR SOURCE_DIR
set -euo pipefail
docgen=$1 build=$2 src=$3
fail=0
problem() { echo "check_docs: $*" >&2; fail=1; }

warnings=$(groff -ww -man -Tutf8 "$build/tevcli.1" 2>&1 >/dev/null) || problem "groff failed"
[[ -z $warnings ]] || problem "groff warns: $warnings"
page=$(MANWIDTH=80 man --warnings -l "$build/tevcli.1" 2>"$build/man.err") || problem "man failed"
[[ ! -s $build/man.err ]] || problem "man warns: $(cat "$build/man.err")"
for heading in NAME SYNOPSIS DESCRIPTION COMMANDS OPTIONS "CONFIGURATION FILE" "JSON OUTPUT" FILES ENVIRONMENT \
  "EXIT STATUS" EXAMPLES "SEE ALSO"; do
  grep -qx "$heading" <<<"$page" || problem "the page has no $heading section"
done
# whatis/apropos read the NAME line
lexgrog "$build/tevcli.1" >/dev/null || problem "lexgrog cannot read the NAME section"
bash -n "$build/tevcli.bash" || problem "the completion script does not parse"
zsh -n "$build/_tevcli" || problem "the zsh completion does not parse"

read_env=$(grep -rhoE '(getenv|env_or_empty)\("[A-Za-z_][A-Za-z0-9_]*"\)' "$src/src" |
  sed -E 's/.*\("([^"]+)"\)/\1/' | sort -u)
documented=$("$docgen" env-names | sort -u)
[[ $read_env == "$documented" ]] ||
  problem "environment table differs from the sources (< read, > documented):
$(diff <(echo "$read_env") <(echo "$documented") || true)"

readme_codes=$(sed -n '/^## Exit codes/,/^## /p' "$src/README.md" | grep '^|')
[[ $readme_codes == "$("$docgen" exit-codes | sed '/^$/d')" ]] ||
  problem "the README's exit code table differs from the program's:
$(diff <(echo "$readme_codes") <("$docgen" exit-codes) || true)"

((fail == 0)) && echo "check_docs: manual page, completion and tables agree"
exit "$fail"
