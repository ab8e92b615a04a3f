#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the layering and formatting checks, the check
# that nothing writes the configuration after start-up, the checks for calls with several bare booleans
# and for functions over 100 lines, unit tests, the same unit tests under
# AddressSanitizer + UndefinedBehaviorSanitizer, the unit tests of the layers that run threads under
# ThreadSanitizer, a short run of each fuzz target, and the end-to-end tests against a local S3 server.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
JOBS=${JOBS:-$(nproc)}

scripts/bootstrap.sh

echo "== layering"
scripts/check-layers.sh src

echo "== configuration writes"
scripts/check-config-writes.sh src

echo "== bare boolean arguments"
scripts/check-bool-args.sh src

echo "== formatting"
scripts/check-format.sh src tests tools

echo "== build"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$JOBS"

echo "== function size"
# Reads build/compile_commands.json, so it runs once the build is configured.
scripts/check-function-size.sh build src

echo "== unit tests"
(cd build && ctest --output-on-failure -j"$JOBS")

echo "== Debian package: lintian, install, use, remove"
# The build just tested is packed (cpack strips it): no second compilation of the whole program.
deb=$(scripts/package.sh --reuse build)
# Errors fail; the warnings kept are listed in the report (initial-upload-closes-no-bugs: not for Debian).
lintian --fail-on error "$deb"
# strip keeps .comment (the compilers' version strings); the package's install step removes it.
unpacked=$(mktemp -d)
dpkg-deb -x "$deb" "$unpacked"
if readelf -S "$unpacked/usr/bin/tevcli" | grep -q '\.comment'; then
  echo "the packaged tevcli still has a .comment section" >&2
  exit 1
fi
rm -rf -- "$unpacked"
# A tevcli already on this machine, from the package or copied by hand, is left as it is: installing and
# purging the package would replace it and then remove it.
if dpkg-query -W -f='${Status}' tevcli 2>/dev/null | grep -q 'install ok installed' ||
  [ -e /usr/bin/tevcli ] || [ -e /usr/share/man/man1/tevcli.1.gz ] ||
  [ -e /usr/share/bash-completion/completions/tevcli ]; then
  echo "tevcli is installed on this machine already: not replacing it to test the package"
else
  SUDO=()
  [ "$(id -u)" -eq 0 ] || SUDO=(sudo)
  trap '"${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq tevcli >/dev/null 2>&1 || true' EXIT
  "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$deb" >/dev/null
  /usr/bin/tevcli --version
  man -w tevcli
  # What TAB after "tevcli l" offers, from the installed completion.
  offered=$(bash -c 'source /usr/share/bash-completion/completions/tevcli
    COMP_WORDS=(tevcli l) COMP_CWORD=1 COMP_LINE="tevcli l" COMP_POINT=8
    _tevcli tevcli l tevcli && printf "%s\n" "${COMPREPLY[@]}" | sort | paste -sd " "')
  [ "$offered" = "la listmp ls" ] || { echo "completion of 'tevcli l' offered: $offered" >&2; exit 1; }
  echo "completion of 'tevcli l': $offered"
  "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq tevcli >/dev/null
  trap - EXIT
  if dpkg-query -W tevcli >/dev/null 2>&1 || [ -e /usr/bin/tevcli ] || [ -e /usr/share/doc/tevcli ]; then
    echo "tevcli was not removed cleanly" >&2
    exit 1
  fi
  echo "package installed, used and removed"
fi

echo "== unit tests under sanitizers"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DTEVCLI_SANITIZE=ON >/dev/null
cmake --build build-asan -j"$JOBS"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j"$JOBS")

echo "== threaded unit tests under ThreadSanitizer"
# The layers whose tests run threads: the shared client, its pool and sockets, the common helpers that
# workers call at once (encoding, user names, interrupts, the job runner), the result lines workers
# write, the sync engine (its transfers run on four workers) and the transfer runners of the commands.
TSAN_SUITES=(unit_common unit_transport unit_client unit_transfer unit_sync unit_cli)
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTEVCLI_TSAN=ON >/dev/null
cmake --build build-tsan -j"$JOBS" --target "${TSAN_SUITES[@]}"
for suite in "${TSAN_SUITES[@]}"; do
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" build-tsan/"$suite" --gtest_brief=1
done

echo "== fuzz targets, short run"
# A few seconds each: enough to catch a target that no longer builds or fails on its seeds.
scripts/fuzz.sh "${FUZZ_SECONDS:-5}"

if [ -d tests/e2e ] && ls tests/e2e/test_*.py >/dev/null 2>&1; then
  echo "== end-to-end tests"
  export S3DIR="$ROOT/.s3data/test"
  started=0
  cleanup() { [ "$started" = 1 ] && scripts/s3-server.sh stop "$S3DIR" --purge >/dev/null 2>&1 || true; }
  trap cleanup EXIT
  settings=$(scripts/s3-server.sh ensure "$S3DIR")
  eval "$settings"
  started=$S3_STARTED
  export TEVCLI_BIN="$ROOT/build/tevcli"
  # Debian's interpreter has the packaged pytest and boto3.
  /usr/bin/python3 -m pytest -q tests/e2e
fi
