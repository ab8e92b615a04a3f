#!/usr/bin/env bash
# Runs tevcli, rclone and the AWS CLI side by side on the same workloads against the script's own local
# S3 server (loopback only), several rounds each with the order of the clients turned every round, and
# prints the median wall time, client CPU time (user + system) and peak RSS of each, with the ratio of
# tevcli to the fastest other client.
#
#   bench/compare.sh [N]
#
# Workloads (WORKLOADS, any subset; they run in this order):
#   put1g    upload of a 1 GiB file: tevcli with default settings and with --multipart-concurrent-threads 4,
#            and one curl PUT as the reference; the stored size is checked every round, its MD5 in the first
#   get1g    download of a 1 GiB object, one curl GET as the reference; the MD5 of every file is checked;
#            tevcli with its default parallel ranges and in one stream (tevcli-1r, --download-ranges=1)
#   get256   the same with a 256 MiB object, and `curl | tee FILE | md5sum` (curl-md5) as the reference
#            of a download that is verified; run it with OSD_BACKEND=memstore
#   put1k    upload of 1000 files of 16 KiB with 8 parallel transfers in each client; objects counted
#   get1k    download of those 1000 files with 8 parallel transfers; contents checked by MD5
#   ls10k    recursive listing of 10000 objects; lines counted
#   startup  `--version`
#   delrf    deletion of every object of a bucket of DELRF_N objects: tevcli `del -rf` against `rclone purge`
#            (which removes the bucket as well); the bucket is filled again (boto3, untimed) before each
#            run and checked empty after it
#   sync1k sync20k    sync of a tree of 1000 (4 KiB) or 20000 (1 KiB) files to a prefix the untimed first
#            round fills, with nothing changed: tevcli (MD5 cache on), `rclone sync --checksum`, `aws s3 sync`
#   sync100k the same with a tree of SYNC100K_FILES (1 KiB) files; its first round stores them three
#            times over (each client its own copy), which takes a while: FILL_TIMEOUT
#   sync1kc sync20kc  the same after 1% of the files got new contents (other files each round), with 8
#            parallel transfers in each client; objects counted and the changed files checked by MD5
#   ls lsr du  top-level listing, recursive listing and `du` of N objects (boto3's paginator too)
#
# Environment:
#   WORKLOADS [put1g get1g put1k get1k ls10k startup]
#   N [5000]            objects for ls, lsr and du (1 to 50000), bucket tevbench-N
#   DELRF_N [10000]     objects for delrf (1 to 50000), bucket tevbench-del-CLIENT
#   SYNC100K_FILES [100000]  files of the sync100k tree (1 to 100000; fewer for a quick check)
#   RUNS [5]            timed rounds of each small workload (1 to 20); listings and start-up get one
#                       untimed round first
#   RUNS_1G [3]         timed rounds of the 1 GiB and 256 MiB workloads (1 to 10)
#   LONG_LINK ["" or DELAY_MS:RATE_MBIT]   every client reaches the server through bench/long_link.py, a
#                       relay on loopback that delays each direction by DELAY_MS and limits each
#                       connection to RATE_MBIT (a distant service with per-connection limits)
#   TOOLS [tevcli boto3 aws rclone]   clients to compare (missing ones are skipped; boto3 only lists;
#                       curl joins put1g and get1g)
#   TEVCLI [build-bench/tevcli]       the binary under test; built (Release) when missing
#   DIGEST_BENCH [build-bench/digest_bench]   digest micro-benchmark for the CPU floor (skipped if missing)
#   OSD_BACKEND [bluestore]  the server's object store: bluestore keeps objects in a file of
#                       BLUESTORE_BYTES [8 GiB], all of it allocated on disk when the server is first
#                       started (the workloads store at most about 2.2 GiB at once); memstore keeps
#                       them in memory
#   BENCH_DIR [.s3data/bench-OSD_BACKEND]   the server's data directory
#   KEEP_SERVER [0]     1 leaves the server running at the end
#   NO_INSTALL [0]      1 skips installing awscli, rclone, curl, hyperfine, time and gnuplot-nox (for
#                       bench/plot.sh) with apt-get
#   CMD_TIMEOUT [300]   seconds allowed to one client run
#   FILL_TIMEOUT [3600] seconds allowed to the untimed first round of a sync workload (it fills the prefix)
#   RGW_PORT [7520] MON_PORT_V2 [3320] MON_PORT_V1 [6809] OSD_PORT_MIN [7530] OSD_PORT_MAX [7600]
#   CSV_OUT [bench/results/compare-DATE.csv]   the table as CSV as well, one row per workload and client
#                       (its path is printed at the end), and beside it the same name with .info: the
#                       date, machine, N, rounds, server and client versions; bench/plot.sh draws both
#
# Local space: 1 GiB source file, one 1 GiB download at a time and 2 x 16 MiB of small files, in a
# temporary directory under TMPDIR.
set -euo pipefail

# Debian's own programs only (a user's pyenv or pip shims are not the packages under comparison).
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"

N=${1:-${N:-5000}}
DELRF_N=${DELRF_N:-10000}
SYNC100K_FILES=${SYNC100K_FILES:-100000}
RUNS=${RUNS:-5}
RUNS_1G=${RUNS_1G:-3}
WORKLOADS=${WORKLOADS:-put1g get1g put1k get1k ls10k startup}
TOOLS=${TOOLS:-tevcli boto3 aws rclone}
TEVCLI=${TEVCLI:-$ROOT/build-bench/tevcli}
DIGEST_BENCH=${DIGEST_BENCH:-$ROOT/build-bench/digest_bench}
export OSD_BACKEND=${OSD_BACKEND:-bluestore}
export BLUESTORE_BYTES=${BLUESTORE_BYTES:-8589934592}
BENCH_DIR=${BENCH_DIR:-$ROOT/.s3data/bench-$OSD_BACKEND}
KEEP_SERVER=${KEEP_SERVER:-0}
NO_INSTALL=${NO_INSTALL:-0}
CMD_TIMEOUT=${CMD_TIMEOUT:-300}
CSV_OUT=${CSV_OUT:-$ROOT/bench/results/compare-$(date -u +%Y%m%d-%H%M%S).csv}
FILL_TIMEOUT=${FILL_TIMEOUT:-3600}
PY=/usr/bin/python3

if ! [[ $N =~ ^[0-9]+$ ]] || ((N < 1 || N > 50000)); then
  echo "compare.sh: N must be 1..50000" >&2
  exit 2
fi
if ! [[ $DELRF_N =~ ^[0-9]+$ ]] || ((DELRF_N < 1 || DELRF_N > 50000)); then
  echo "compare.sh: DELRF_N must be 1..50000" >&2
  exit 2
fi
if ! [[ $SYNC100K_FILES =~ ^[0-9]+$ ]] || ((SYNC100K_FILES < 1 || SYNC100K_FILES > 100000)); then
  echo "compare.sh: SYNC100K_FILES must be 1..100000" >&2
  exit 2
fi
if ! [[ $RUNS =~ ^[0-9]+$ ]] || ((RUNS < 1 || RUNS > 20)); then
  echo "compare.sh: RUNS must be 1..20" >&2
  exit 2
fi
if ! [[ $RUNS_1G =~ ^[0-9]+$ ]] || ((RUNS_1G < 1 || RUNS_1G > 10)); then
  echo "compare.sh: RUNS_1G must be 1..10" >&2
  exit 2
fi
for w in $WORKLOADS; do
  case $w in
  put1g | get1g | get256 | put1k | get1k | ls10k | startup | delrf | ls | lsr | du | sync1k | sync1kc | sync20k | sync20kc | sync100k) ;;
  *)
    echo "compare.sh: unknown workload '$w'" >&2
    exit 2
    ;;
  esac
done
mkdir -p -- "$(dirname -- "$CSV_OUT")"
: >"$CSV_OUT" || exit 1
wants() { [[ " $WORKLOADS " == *" $1 "* ]]; }
tool_on() { [[ " $TOOLS " == *" $1 "* ]]; }

# Own ports, so the benchmark can run beside the test and demo servers.
export RGW_PORT=${RGW_PORT:-7520} MON_PORT_V2=${MON_PORT_V2:-3320} MON_PORT_V1=${MON_PORT_V1:-6809}
export OSD_PORT_MIN=${OSD_PORT_MIN:-7530} OSD_PORT_MAX=${OSD_PORT_MAX:-7600}

# Loopback only: no instance metadata look-ups, no proxies, nothing read from the user's own settings.
export AWS_EC2_METADATA_DISABLED=true
unset AWS_CA_BUNDLE AWS_PROFILE AWS_DEFAULT_PROFILE AWS_SESSION_TOKEN AWS_SECURITY_TOKEN AWS_ENDPOINT_URL
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
export NO_PROXY=127.0.0.1,localhost no_proxy=127.0.0.1,localhost

log() { printf '[compare %s] %s\n' "$(date +%T)" "$*" >&2; }

# --- tools -----------------------------------------------------------------------------------------
have() { [[ -x /usr/bin/$1 ]]; }
if [[ $NO_INSTALL != 1 ]]; then
  missing=()
  have aws || missing+=(awscli)
  have rclone || missing+=(rclone)
  have curl || missing+=(curl)
  have hyperfine || missing+=(hyperfine)
  have gnuplot || missing+=(gnuplot-nox) # for bench/plot.sh
  [[ -x /usr/bin/time ]] || missing+=(time)
  if ((${#missing[@]})); then
    log "installing ${missing[*]} with apt-get"
    if ! DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null; then
      log "apt-get install failed; missing clients are skipped"
    fi
  fi
fi

if [[ ! -x $TEVCLI ]]; then
  log "building $TEVCLI"
  bdir=$(dirname "$TEVCLI")
  nice -n 19 cmake -S "$ROOT" -B "$bdir" -DCMAKE_BUILD_TYPE=Release >/dev/null
  nice -n 19 cmake --build "$bdir" -j"$(nproc)" --target tevcli >/dev/null
fi

WORK=$(mktemp -d)
LINK_PID=""
cleanup() {
  [[ -z $LINK_PID ]] || kill "$LINK_PID" 2>/dev/null || true
  rm -rf -- "$WORK"
  if [[ $KEEP_SERVER != 1 ]]; then
    log "stopping the server"
    scripts/s3-server.sh stop "$BENCH_DIR" >/dev/null 2>&1 || true
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- digest floor (before the server starts, so the two do not share the cores) ---------------------
# MiB/s of MD5 and SHA-256 over 64 KiB pieces, the median of three repetitions; empty when not built.
MD5_MIBS="" SHA_MIBS=""
if [[ -x $DIGEST_BENCH ]] && { wants put1g || wants get1g || wants get256; }; then
  log "digest micro-benchmark"
  if "$DIGEST_BENCH" --benchmark_filter=DigestStream --benchmark_repetitions=3 \
    --benchmark_report_aggregates_only=true --benchmark_format=json >"$WORK/digest.json" 2>/dev/null; then
    read -r MD5_MIBS SHA_MIBS < <("$PY" - "$WORK/digest.json" <<'PY'
import json, sys
rate = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("aggregate_name") == "median":
        rate["md5" if "md5" in b["name"] else "sha"] = b["bytes_per_second"] / 2**20
print("%.1f %.1f" % (rate["md5"], rate["sha"]))
PY
    )
  fi
fi

# --- server ----------------------------------------------------------------------------------------
if ! scripts/s3-server.sh status "$BENCH_DIR" >/dev/null 2>&1; then
  log "starting the server in $BENCH_DIR ($OSD_BACKEND)"
  scripts/s3-server.sh start "$BENCH_DIR" >/dev/null 2>"$WORK/server.log" ||
    { cat "$WORK/server.log" >&2; exit 1; }
fi
eval "$(scripts/s3-server.sh env "$BENCH_DIR")"
case $ENDPOINT in
http://127.0.0.1:*) ;;
*)
  echo "compare.sh: refusing a non-loopback endpoint $ENDPOINT" >&2
  exit 1
  ;;
esac
SERVER_ENDPOINT=$ENDPOINT
LONG_LINK=${LONG_LINK:-}
if [[ -n $LONG_LINK ]]; then
  if ! [[ $LONG_LINK =~ ^([0-9]+):([0-9]+)$ ]]; then
    echo "compare.sh: LONG_LINK must be DELAY_MS:RATE_MBIT" >&2
    exit 2
  fi
  LINK_PORT=$((RGW_PORT + 1000))
  "$PY" "$ROOT/bench/long_link.py" "$LINK_PORT" "${ENDPOINT##*:}" "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}" &
  LINK_PID=$!
  sleep 1
  ENDPOINT=http://127.0.0.1:$LINK_PORT
  log "long link: ${BASH_REMATCH[1]} ms each way, ${BASH_REMATCH[2]} Mbit/s a connection, at $ENDPOINT"
fi

BUCKET=tevbench-$N
DATA=tevbench-data
boto() { timeout 1800 "$PY" "$ROOT/bench/boto3_tool.py" "$@"; }
if wants ls || wants lsr || wants du; then
  log "filling $BUCKET with $N objects (boto3, concurrent)"
  boto fill "$BUCKET" "$N" 16
fi
if wants ls10k; then
  log "filling tevbench-10000 with 10000 objects (boto3, concurrent)"
  boto fill tevbench-10000 10000 16
fi

# --- client settings (private to this run) ---------------------------------------------------------
export HOME=$WORK
CFG=$WORK/tevcli.cfg
(
  umask 077
  # path-style addressing for every client, so no name resolution is involved
  scripts/s3-server.sh tevcli-config "$BENCH_DIR" | sed "s#${SERVER_ENDPOINT#http://}#${ENDPOINT#http://}#g" >"$CFG"
  printf '[default]\nregion = us-east-1\ns3 =\n    addressing_style = path\n' >"$WORK/aws.cfg"
  # the same with 8 parallel transfers, for the many-files workloads
  { cat "$WORK/aws.cfg"; printf '    max_concurrent_requests = 8\n'; } >"$WORK/aws8.cfg"
  : >"$WORK/rclone.conf"
)
export AWS_CONFIG_FILE=$WORK/aws.cfg AWS_SHARED_CREDENTIALS_FILE=$WORK/none
export AWS_ACCESS_KEY_ID=$ACCESS_KEY AWS_SECRET_ACCESS_KEY=$SECRET_KEY AWS_DEFAULT_REGION=us-east-1
export AWS_PAGER=""
export RCLONE_CONFIG=$WORK/rclone.conf
export RCLONE_CONFIG_BENCH_TYPE=s3 RCLONE_CONFIG_BENCH_PROVIDER=Ceph RCLONE_CONFIG_BENCH_ENV_AUTH=false
export RCLONE_CONFIG_BENCH_ACCESS_KEY_ID=$ACCESS_KEY RCLONE_CONFIG_BENCH_SECRET_ACCESS_KEY=$SECRET_KEY
export RCLONE_CONFIG_BENCH_ENDPOINT=$ENDPOINT RCLONE_CONFIG_BENCH_FORCE_PATH_STYLE=true
export RCLONE_CONFIG_BENCH_REGION=us-east-1
AWS=(/usr/bin/aws --endpoint-url "$ENDPOINT")
AWS8=(/usr/bin/env "AWS_CONFIG_FILE=$WORK/aws8.cfg" /usr/bin/aws --endpoint-url "$ENDPOINT")
TEV=("$TEVCLI" -c "$CFG")
CURL=(/usr/bin/curl -sSf --aws-sigv4 "aws:amz:us-east-1:s3" --user "$ACCESS_KEY:$SECRET_KEY"
  -H "x-amz-content-sha256: UNSIGNED-PAYLOAD")

# --- test data ---------------------------------------------------------------------------------------
SRC1G=$WORK/src-1g SRC1K=$WORK/src1k DL=$WORK/dl
mkdir -p "$DL"
if wants put1g || wants get1g || wants get256 || wants put1k || wants get1k; then
  boto mb "$DATA"
fi
# sync trees: 1k of 4 KiB files, 20k and 100k of 1 KiB files in 100 folders; each with its own MD5 cache
SYNCB=tevbench-sync
sync_tree() { case $1 in sync1k*) echo 1k ;; sync100k) echo 100k ;; *) echo 20k ;; esac; }
make_sync_tree() {
  local tree=$1 count=$2 size=$3
  [[ -d $WORK/sync$tree ]] && return 0
  log "writing $count random files of $size bytes for sync"
  # shellcheck disable=SC2016
  for ((i = 0; i < count; i++)); do printf '%s/d%03d/f%05d.bin\0' "$WORK/sync$tree" $((i % 100)) "$i"; done |
    xargs -0 -n 200 sh -c 'for f; do mkdir -p "${f%/*}"; head -c '"$size"' /dev/urandom >"$f"; done' sh
  { cat "$CFG"; printf 'cache_file = %s\n' "$WORK/md5-$tree.cache"; } >"$WORK/tevcli-$tree.cfg"
}
if wants sync1k || wants sync1kc || wants sync20k || wants sync20kc || wants sync100k; then
  boto mb "$SYNCB"
  if wants sync1k || wants sync1kc; then make_sync_tree 1k 1000 4096; fi
  if wants sync20k || wants sync20kc; then make_sync_tree 20k 20000 1024; fi
  if wants sync100k; then make_sync_tree 100k "$SYNC100K_FILES" 1024; fi
fi
# New contents for 1% of a tree's files, other files each round; the changed names go to CHANGED.
CHANGED_FOR=""
change_one_percent() {
  local tree=$1 r=$2 count size i f
  [[ $CHANGED_FOR == "$tree/$r" ]] && return 0
  CHANGED_FOR="$tree/$r"
  count=$(find "$WORK/sync$tree" -type f | wc -l)
  size=$([[ $tree == 1k ]] && echo 4096 || echo 1024)
  : >"$WORK/changed-$tree"
  for ((i = r; i < count; i += 100)); do
    f=$(printf '%s/d%03d/f%05d.bin' "$WORK/sync$tree" $((i % 100)) "$i")
    head -c "$size" /dev/urandom >"$f"
    echo "d$(printf %03d $((i % 100)))/f$(printf %05d "$i").bin" >>"$WORK/changed-$tree"
  done
}
if wants put1g || wants get1g; then
  log "writing a 1 GiB random file"
  head -c 1073741824 /dev/urandom >"$SRC1G"
  SRC1G_MD5=$(md5sum <"$SRC1G" | cut -d' ' -f1)
fi
if wants get1g; then
  log "storing the 1 GiB object to download (one curl PUT)"
  "${CURL[@]}" -T "$SRC1G" -o /dev/null "$SERVER_ENDPOINT/$DATA/get1g-src"
fi
if wants get256; then
  log "storing a 256 MiB object to download (one curl PUT)"
  head -c 268435456 /dev/urandom >"$WORK/src-256m"
  SRC256_MD5=$(md5sum <"$WORK/src-256m" | cut -d' ' -f1)
  "${CURL[@]}" -T "$WORK/src-256m" -o /dev/null "$SERVER_ENDPOINT/$DATA/get256-src"
  rm -f -- "$WORK/src-256m"
fi
# md5 of every file's contents, sorted: compares two trees whatever their layout
tree_md5() { find "$1" -type f -exec md5sum {} + | cut -d' ' -f1 | sort | md5sum | cut -d' ' -f1; }
if wants put1k || wants get1k; then
  log "writing 1000 random files of 16 KiB"
  mkdir -p "$SRC1K"
  # shellcheck disable=SC2016
  for ((i = 0; i < 1000; i++)); do printf '%s/f%04d.bin\0' "$SRC1K" "$i"; done |
    xargs -0 -n 100 sh -c 'for f; do head -c 16384 /dev/urandom >"$f"; done' sh
  SRC1K_MD5=$(tree_md5 "$SRC1K")
fi
if wants get1k; then
  log "storing the 1000 files to download (boto3)"
  boto rm "$DATA" src1k/
  boto upload-dir "$DATA" src1k/ "$SRC1K" 16
fi

# --- workloads ---------------------------------------------------------------------------------------
# The clients of one workload, in their base order.
clients_of() {
  local w=$1 t out=()
  for t in $TOOLS; do
    case $t in
    tevcli)
      out+=(tevcli)
      if [[ $w == put1g ]]; then out+=(tevcli-mp4); fi
      if [[ $w == get1g || $w == get256 ]]; then out+=(tevcli-1r); fi
      ;;
    boto3) if [[ $w == ls || $w == lsr || $w == du ]]; then out+=(boto3); fi ;;
    aws) if have aws && [[ $w != delrf ]]; then out+=(aws); fi ;;
    rclone) if have rclone; then out+=(rclone); fi ;;
    esac
  done
  if [[ $w == put1g || $w == get1g || $w == get256 ]] && have curl; then out+=(curl); fi
  if [[ $w == get256 ]] && have curl; then out+=(curl-md5); fi
  echo "${out[*]}"
}

# Sets CMD to the command line of one client in one workload (round R for fresh destinations).
command_for() {
  local w=$1 t=$2 r=$3
  case $w/$t in
  put1g/tevcli) CMD=("${TEV[@]}" put "$SRC1G" "tevra://$DATA/put1g/$t") ;;
  put1g/tevcli-mp4) CMD=("${TEV[@]}" put --multipart-concurrent-threads 4 "$SRC1G" "tevra://$DATA/put1g/$t") ;;
  put1g/rclone) CMD=(/usr/bin/rclone copyto "$SRC1G" "bench:$DATA/put1g/$t") ;;
  put1g/aws) CMD=("${AWS[@]}" s3 cp "$SRC1G" "s3://$DATA/put1g/$t") ;;
  put1g/curl) CMD=("${CURL[@]}" -T "$SRC1G" -o /dev/null "$ENDPOINT/$DATA/put1g/$t") ;;
  get1g/tevcli) CMD=("${TEV[@]}" get "tevra://$DATA/get1g-src" "$DL/get1g") ;;
  get1g/rclone) CMD=(/usr/bin/rclone copyto "bench:$DATA/get1g-src" "$DL/get1g") ;;
  get1g/aws) CMD=("${AWS[@]}" s3 cp "s3://$DATA/get1g-src" "$DL/get1g") ;;
  get1g/curl) CMD=("${CURL[@]}" -o "$DL/get1g" "$ENDPOINT/$DATA/get1g-src") ;;
  get1g/tevcli-1r) CMD=("${TEV[@]}" --download-ranges=1 get "tevra://$DATA/get1g-src" "$DL/get1g") ;;
  get256/tevcli) CMD=("${TEV[@]}" get "tevra://$DATA/get256-src" "$DL/get256") ;;
  get256/tevcli-1r) CMD=("${TEV[@]}" --download-ranges=1 get "tevra://$DATA/get256-src" "$DL/get256") ;;
  get256/rclone) CMD=(/usr/bin/rclone copyto "bench:$DATA/get256-src" "$DL/get256") ;;
  get256/aws) CMD=("${AWS[@]}" s3 cp "s3://$DATA/get256-src" "$DL/get256") ;;
  get256/curl) CMD=("${CURL[@]}" -o "$DL/get256" "$ENDPOINT/$DATA/get256-src") ;;
  get256/curl-md5)
    # shellcheck disable=SC2016
    CMD=(/bin/sh -c '"$@" | tee "$0" | md5sum' "$DL/get256" "${CURL[@]}" "$ENDPOINT/$DATA/get256-src")
    ;;
  put1k/tevcli) CMD=("${TEV[@]}" put -r --concurrent-threads 8 "$SRC1K/" "tevra://$DATA/put1k/$t/$r/") ;;
  put1k/rclone) CMD=(/usr/bin/rclone copy --transfers 8 "$SRC1K" "bench:$DATA/put1k/$t/$r") ;;
  put1k/aws) CMD=("${AWS8[@]}" s3 cp --recursive "$SRC1K" "s3://$DATA/put1k/$t/$r/") ;;
  get1k/tevcli) CMD=("${TEV[@]}" get -r --concurrent-threads 8 "tevra://$DATA/src1k/" "$DL/get1k/") ;;
  get1k/rclone) CMD=(/usr/bin/rclone copy --transfers 8 "bench:$DATA/src1k" "$DL/get1k") ;;
  get1k/aws) CMD=("${AWS8[@]}" s3 cp --recursive "s3://$DATA/src1k/" "$DL/get1k/") ;;
  ls10k/tevcli) CMD=("${TEV[@]}" ls -r tevra://tevbench-10000) ;;
  ls10k/rclone) CMD=(/usr/bin/rclone ls bench:tevbench-10000) ;;
  ls10k/aws) CMD=("${AWS[@]}" s3 ls --recursive s3://tevbench-10000/) ;;
  delrf/tevcli) CMD=("${TEV[@]}" del -rf "tevra://tevbench-del-$t") ;;
  delrf/rclone) CMD=(/usr/bin/rclone purge "bench:tevbench-del-$t") ;;
  startup/tevcli) CMD=("$TEVCLI" --version) ;;
  startup/rclone) CMD=(/usr/bin/rclone --version) ;;
  startup/aws) CMD=(/usr/bin/aws --version) ;;
  sync*/tevcli)
    tree=$(sync_tree "$w")
    CMD=("$TEVCLI" -c "$WORK/tevcli-$tree.cfg" sync --concurrent-threads 8 "$WORK/sync$tree/" "tevra://$SYNCB/$tree/$t/")
    ;;
  sync*/rclone)
    tree=$(sync_tree "$w")
    CMD=(/usr/bin/rclone sync --checksum --transfers 8 "$WORK/sync$tree" "bench:$SYNCB/$tree/$t")
    ;;
  sync*/aws)
    tree=$(sync_tree "$w")
    CMD=("${AWS8[@]}" s3 sync "$WORK/sync$tree/" "s3://$SYNCB/$tree/$t/")
    ;;
  ls/tevcli) CMD=("${TEV[@]}" ls "tevra://$BUCKET") ;;
  lsr/tevcli) CMD=("${TEV[@]}" ls -r "tevra://$BUCKET") ;;
  du/tevcli) CMD=("${TEV[@]}" du "tevra://$BUCKET") ;;
  ls/boto3) CMD=("$PY" "$ROOT/bench/boto3_tool.py" ls "$BUCKET") ;;
  lsr/boto3) CMD=("$PY" "$ROOT/bench/boto3_tool.py" ls-r "$BUCKET") ;;
  du/boto3) CMD=("$PY" "$ROOT/bench/boto3_tool.py" du "$BUCKET") ;;
  ls/aws) CMD=("${AWS[@]}" s3 ls "s3://$BUCKET/") ;;
  lsr/aws) CMD=("${AWS[@]}" s3 ls --recursive "s3://$BUCKET/") ;;
  du/aws) CMD=("${AWS[@]}" s3 ls --recursive --summarize "s3://$BUCKET/") ;;
  ls/rclone) CMD=(/usr/bin/rclone lsf "bench:$BUCKET") ;;
  lsr/rclone) CMD=(/usr/bin/rclone ls "bench:$BUCKET") ;;
  du/rclone) CMD=(/usr/bin/rclone size "bench:$BUCKET") ;;
  *) return 1 ;;
  esac
}

# Untimed set-up before one run: destinations that do not exist yet.
prepare() {
  case $1 in
  get1g) rm -f -- "$DL/get1g" ;;
  get256) rm -f -- "$DL/get256" ;;
  get1k) rm -rf -- "$DL/get1k" && mkdir -p "$DL/get1k" ;;
  delrf) boto fill "tevbench-del-$2" "$DELRF_N" 16 2>/dev/null ;;
  sync1kc | sync20kc) if (($3 > 0)); then change_one_percent "$(sync_tree "$1")" "$3"; fi ;;
  esac
}

# Untimed check after one run, then the clean-up; fails when the run did not do its job.
check() {
  local w=$1 t=$2 r=$3 outfile=$4 n size sum
  case $w in
  put1g)
    size=$("${CURL[@]}" -I "$ENDPOINT/$DATA/put1g/$t" | tr -d '\r' | awk 'tolower($1) == "content-length:" {print $2}')
    [[ $size == 1073741824 ]] || { log "$t stored $size bytes, expected 1073741824"; return 1; }
    if [[ $r == 1 ]]; then
      sum=$("${CURL[@]}" "$ENDPOINT/$DATA/put1g/$t" | md5sum | cut -d' ' -f1)
      [[ $sum == "$SRC1G_MD5" ]] || { log "$t stored MD5 $sum, expected $SRC1G_MD5"; return 1; }
    fi
    boto rm "$DATA" "put1g/$t"
    # The gateway frees deleted data only after hours; without this the OSD fills up by the third round.
    timeout 120 radosgw-admin -c "$BENCH_DIR/ceph.conf" -n client.rgw.a gc process --include-all >/dev/null 2>&1 || true
    ;;
  get1g)
    sum=$(md5sum <"$DL/get1g" | cut -d' ' -f1)
    rm -f -- "$DL/get1g"
    [[ $sum == "$SRC1G_MD5" ]] || { log "$t fetched MD5 $sum, expected $SRC1G_MD5"; return 1; }
    ;;
  get256)
    sum=$(md5sum <"$DL/get256" | cut -d' ' -f1)
    rm -f -- "$DL/get256"
    [[ $sum == "$SRC256_MD5" ]] || { log "$t fetched MD5 $sum, expected $SRC256_MD5"; return 1; }
    ;;
  put1k)
    n=$(boto count "$DATA" "put1k/$t/$r/")
    boto rm "$DATA" "put1k/$t/$r/"
    ((n == 1000)) || { log "$t stored $n objects, expected 1000"; return 1; }
    ;;
  get1k)
    sum=$(tree_md5 "$DL/get1k")
    n=$(find "$DL/get1k" -type f | wc -l)
    rm -rf -- "$DL/get1k"
    [[ $sum == "$SRC1K_MD5" ]] || { log "$t fetched $n files that differ from the source"; return 1; }
    ;;
  delrf)
    # a purged bucket is gone; one emptied by del -rf holds nothing
    n=$(boto count "tevbench-del-$t")
    ((n == 0)) || { log "$t left $n objects"; return 1; }
    ;;
  sync1kc | sync20kc)
    tree=$(sync_tree "$w")
    n=$(boto count "$SYNCB" "$tree/$t/")
    size=$(find "$WORK/sync$tree" -type f | wc -l)
    ((n == size)) || { log "$t holds $n objects, expected $size"; return 1; }
    if ((r > 0)); then
      f=$(head -n 1 "$WORK/changed-$tree")
      sum=$("${CURL[@]}" "$ENDPOINT/$SYNCB/$tree/$t/$f" | md5sum | cut -d' ' -f1)
      [[ $sum == $(md5sum <"$WORK/sync$tree/$f" | cut -d' ' -f1) ]] || { log "$t did not send $f"; return 1; }
    fi
    ;;
  ls10k | lsr)
    n=$(wc -l <"$outfile")
    size=$([[ $w == ls10k ]] && echo 10000 || echo "$N")
    ((n == size)) || { log "$t printed $n lines, expected $size"; return 1; }
    ;;
  esac
}

RESULTS=$WORK/results.txt
: >"$RESULTS"
for w in put1g get1g get256 put1k get1k ls10k startup delrf ls lsr du sync1k sync1kc sync20k sync20kc sync100k; do
  wants "$w" || continue
  read -ra clients <<<"$(clients_of "$w")"
  ((${#clients[@]})) || continue
  rounds=$RUNS first=1
  case $w in
  put1g | get1g | get256) rounds=$RUNS_1G ;;
  ls10k | startup | ls | lsr | du) first=0 ;; # one untimed round warms caches and the server
  sync*) first=0 ;;                          # the untimed round fills each client's destination
  esac
  log "$w: ${clients[*]}; $rounds rounds"
  for ((r = first; r <= rounds; r++)); do
    # the order turns each round: whichever runs right after another client may find the server busier
    k=$((r % ${#clients[@]}))
    for t in "${clients[@]:k}" "${clients[@]:0:k}"; do
      command_for "$w" "$t" "$r"
      prepare "$w" "$t" "$r"
      dest=$RESULTS limit=$CMD_TIMEOUT
      ((r > 0)) || dest=$WORK/warmup.txt
      ((r > 0)) || [[ $w != sync* ]] || limit=$FILL_TIMEOUT
      if ! "$PY" "$ROOT/bench/measure.py" "$dest" "$w $t" "$limit" "$WORK/out.txt" -- "${CMD[@]}"; then
        log "warning: $w $t failed in round $r: $(tail -n 3 "$WORK/out.txt.err" 2>/dev/null | tr '\n' ' ')"
        echo "$w $t FAIL" >>"$RESULTS"
        continue
      fi
      if ! check "$w" "$t" "$r" "$WORK/out.txt"; then
        echo "$w $t FAIL" >>"$RESULTS"
      fi
      if ((r > 0)); then log "  round $r $t: $(tail -n 1 "$RESULTS" | cut -d' ' -f3-)"; fi
    done
  done
done

# --- report ----------------------------------------------------------------------------------------
echo
echo "Median of the rounds (1 GiB: $RUNS_1G, others: $RUNS) on $ENDPOINT ($OSD_BACKEND); $(nproc) CPUs;" \
  "load $(cut -d' ' -f1-3 /proc/loadavg)${LONG_LINK:+; long link $LONG_LINK (ms each way:Mbit/s a connection)}"
# "client: version" of each client that ran
versions() {
  echo "tevcli: $("$TEVCLI" --version 2>&1 | head -1)"
  if tool_on boto3; then echo "boto3: boto3 $("$PY" -c 'import boto3; print(boto3.__version__)')"; fi
  if have aws; then echo "aws: $(/usr/bin/aws --version 2>&1 | head -1)"; fi
  if have rclone; then echo "rclone: $(/usr/bin/rclone --version 2>&1 | head -1)"; fi
  if have curl; then echo "curl: $(/usr/bin/curl --version 2>&1 | head -1 | cut -d' ' -f1-2)"; fi
}
versions | sed 's/^/  /'
# What bench/plot.sh writes below the chart: what N is, the server, the clients' versions.
{
  echo "date: $(date -u +%Y-%m-%d)"
  echo "machine: $(sed -n 's/^model name[[:space:]]*: *//p' /proc/cpuinfo | head -n 1), $(nproc) cores"
  echo "n: $N"
  echo "delrf_n: $DELRF_N"
  echo "runs: $RUNS"
  echo "runs_1g: $RUNS_1G"
  echo "server: radosgw ($(radosgw --version 2>/dev/null | cut -d' ' -f1-3 | sed 's/^ceph/Ceph/')) with $OSD_BACKEND${LONG_LINK:+ behind a relay of $LONG_LINK (ms each way:Mbit/s a connection)}"
  versions | sed 's/^/version /'
} >"${CSV_OUT%.csv}.info"
"$PY" - "$RESULTS" "${MD5_MIBS:-0}" "${SHA_MIBS:-0}" "$DELRF_N" "$CSV_OUT" "$SYNC100K_FILES" <<'PY'
import csv, statistics, sys

results, md5, sha, delrf_n = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
sync100k_files = int(sys.argv[6])
table = csv.writer(open(sys.argv[5], "w", newline=""))
table.writerow(["workload", "label", "client", "wall_s", "cpu_s", "rss_mib", "wall_x_best", "cpu_x_best",
                "rss_x_best", "wall_x_curl", "status"])
runs = {}
for line in open(results):
    f = line.split()
    runs.setdefault((f[0], f[1]), []).append(None if f[2] == "FAIL" else tuple(map(float, f[2:5])))

names = {"put1g": "put 1 GiB", "get1g": "get 1 GiB", "get256": "get 256 MiB", "put1k": "put 1000x16 KiB", "get1k": "get 1000x16 KiB",
         "ls10k": "ls -r 10000", "startup": "--version",
         "delrf": "del -rf %d" % delrf_n, "ls": "ls N", "lsr": "ls -r N", "du": "du N",
         "sync1k": "sync 1000 no-op", "sync1kc": "sync 1000 1%", "sync20k": "sync 20000 no-op",
         "sync20kc": "sync 20000 1%", "sync100k": "sync %d no-op" % sync100k_files}
med = {}
for key, v in runs.items():
    ok = [x for x in v if x]
    med[key] = None if len(ok) < len(v) or not ok else [statistics.median(x[i] for x in ok) for i in range(3)]

print("%-16s %-11s %8s %7s %8s %7s %8s %7s %7s" %
      ("workload", "client", "wall s", "x best", "CPU s", "x best", "RSS MiB", "x best", "x curl"))
for w in names:
    order = ["tevcli", "tevcli-mp4", "tevcli-1r", "rclone", "aws", "boto3", "curl", "curl-md5"]
    rows = sorted(((t, m) for (ww, t), m in med.items() if ww == w),
                  key=lambda r: order.index(r[0]) if r[0] in order else len(order))
    if not rows:
        continue
    # the fastest other client: neither tevcli nor the curl reference
    others = [m for t, m in rows if m and not t.startswith("tevcli") and not t.startswith("curl")]
    best = min(others, key=lambda m: m[0]) if others else None
    # the reference: one curl GET, or for the verified download curl with md5sum beside it
    curl = dict(rows).get("curl-md5") or dict(rows).get("curl")
    for t, m in rows:
        if not m:
            print("%-16s %-11s %8s" % (names[w], t, "failed"))
            table.writerow([w, names[w], t, "", "", "", "", "", "", "", "failed"])
            continue
        ratio = lambda i: "%.2f" % (m[i] / best[i]) if best and best[i] > 0 else "-"
        xc = "%.2f" % (m[0] / curl[0]) if curl else ""
        table.writerow([w, names[w], t, "%.3f" % m[0], "%.3f" % m[1], "%.1f" % (m[2] / 1024),
                        *(r if r != "-" else "" for r in (ratio(0), ratio(1), ratio(2))), xc, "ok"])
        print("%-16s %-11s %8.3f %7s %8.3f %7s %8.1f %7s %7s" %
              (names[w], t, m[0], ratio(0), m[1], ratio(1), m[2] / 1024, ratio(2), xc))

if md5 > 0 and sha > 0:
    # what the upload rules make a client hash: the whole file's MD5 (attribute header), the SHA-256
    # payload hash and the MD5 of each part; a download only checks the MD5
    put_floor = 1024 / md5 + 1024 / sha + 1024 / md5
    get_floor = 1024 / md5
    print("\nDigest floor for 1 GiB (256 MiB: a quarter of it) (MD5 %.0f MiB/s, SHA-256 %.0f MiB/s in this run):" % (md5, sha))
    for w, t, floor in (("put1g", "tevcli", put_floor), ("put1g", "tevcli-mp4", put_floor),
                        ("get1g", "tevcli", get_floor), ("get1g", "tevcli-1r", get_floor),
                        ("get256", "tevcli", get_floor / 4), ("get256", "tevcli-1r", get_floor / 4)):
        m = med.get((w, t))
        cpu = "%.3f s CPU, %.2fx the floor" % (m[1], m[1] / floor) if m else "not measured"
        print("  %-9s %-11s floor %.3f s; %s" % (w, t, floor, cpu))
PY
echo
echo "CSV: $CSV_OUT"
