#!/usr/bin/env bash
# Installs what is missing, builds tevcli, starts a local S3 server and shows a few commands
# against it, then stops the server again.
# The server keeps its data in .s3data/demo and listens on 127.0.0.1:${RGW_PORT:-7490}.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
JOBS=${JOBS:-$(nproc)}

scripts/bootstrap.sh

echo "== build"
cmake -S . -B build >/dev/null
cmake --build build -j"$JOBS"
TEVCLI=$ROOT/build/tevcli

echo "== local S3 server"
DIR=$ROOT/.s3data/demo
# own ports, so the demo can run beside the test server
export RGW_PORT=${RGW_PORT:-7490} MON_PORT_V2=${MON_PORT_V2:-3310} MON_PORT_V1=${MON_PORT_V1:-6799}
export OSD_PORT_MIN=${OSD_PORT_MIN:-7310} OSD_PORT_MAX=${OSD_PORT_MAX:-7470}
started=0
WORK=$(mktemp -d)
cleanup() {
  rm -rf -- "$WORK"
  if [ "$started" = 1 ]; then
    echo "== stopping the server"
    scripts/s3-server.sh stop "$DIR" || true
  fi
}
trap cleanup EXIT
settings=$(scripts/s3-server.sh ensure "$DIR")
eval "$settings"
started=$S3_STARTED

# a configuration file for this server, private to this run
CFG=$WORK/tevcli.cfg
(umask 077 && scripts/s3-server.sh tevcli-config "$DIR" >"$CFG")
export HOME=$WORK # nothing of the user's own configuration is read
BUCKET=demo-bucket

failed=0
run() {
  echo
  echo "\$ tevcli $*"
  local rc=0
  "$TEVCLI" -c "$CFG" "$@" || rc=$?
  [ "$rc" = 0 ] || { echo "(exit $rc)"; failed=1; }
}

run --version
echo
echo "\$ tevcli --help | head"
{ "$TEVCLI" -c "$CFG" --help || true; } | head
run --expiry-days=1 signurl "tevra://$BUCKET/hello.txt"
run --signature-v4 --expiry-days=1 signurl "tevra://$BUCKET/hello.txt"
run mb "tevra://$BUCKET"

# What users come for: a directory tree up, listed, and back down again, byte for byte.
TREE=$WORK/photos
mkdir -p "$TREE/2024/summer" "$TREE/2025"
echo "hello from tevcli" >"$TREE/readme.txt"
head -c 300000 /dev/urandom >"$TREE/2024/summer/beach.jpg"
head -c 20000000 /dev/urandom >"$TREE/2025/video.mp4" # above one part: goes up in parts
run put -r "$TREE" "tevra://$BUCKET/"
run ls "tevra://$BUCKET"
run ls -r "tevra://$BUCKET"
run du "tevra://$BUCKET"
mkdir -p "$WORK/restore"
run get -r "tevra://$BUCKET/photos" "$WORK/restore/"
echo
echo "\$ diff -r photos restore/photos"
if diff -r "$TREE" "$WORK/restore/photos"; then
  echo "the downloaded tree is identical to the original"
else
  failed=1
fi

# The daily job: sync a tree up, change one file and rename another, sync again (one upload, one
# server-side copy), then sync it down into a new directory and compare.
SYNCED=$WORK/album
mkdir -p "$SYNCED/2024"
echo "first notes" >"$SYNCED/notes.txt"
head -c 200000 /dev/urandom >"$SYNCED/2024/dunes.jpg"
head -c 100000 /dev/urandom >"$SYNCED/2024/sunset.jpg"
run sync "$SYNCED/" "tevra://$BUCKET/album/"
echo "second notes, longer" >"$SYNCED/notes.txt"
mv "$SYNCED/2024/sunset.jpg" "$SYNCED/2024/sunset-renamed.jpg"
run sync --delete-removed "$SYNCED/" "tevra://$BUCKET/album/"
run sync -r "tevra://$BUCKET/album/" "$WORK/album-down/"
echo
echo "\$ diff -r album album-down"
if diff -r "$SYNCED" "$WORK/album-down"; then
  echo "the tree synced down is identical to the original"
else
  failed=1
fi
run du
echo
exit "$failed"
