#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: unit tests, the same unit tests under
# AddressSanitizer + UndefinedBehaviorSanitizer, and the end-to-end tests against a local S3 server.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
JOBS=${JOBS:-$(nproc)}

scripts/bootstrap.sh

echo "== layering"
scripts/check-layers.sh src

echo "== build"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$JOBS"

echo "== unit tests"
(cd build && ctest --output-on-failure -j"$JOBS")

echo "== unit tests under sanitizers"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DTEVCLI_SANITIZE=ON >/dev/null
cmake --build build-asan -j"$JOBS"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j"$JOBS")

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
