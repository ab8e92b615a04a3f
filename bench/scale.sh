#!/usr/bin/env bash
# Time and peak RSS of tevcli on trees of N small files against bench/listing_server.py (a loopback
# server that generates its bucket's N objects and stores nothing), for each N in the list:
#
#   noop     sync of the tree to the bucket with nothing changed, MD5 cache on (an untimed run first
#            fills the cache)
#   changed  the same sync when the server lists every 100th object with other contents: 1% uploaded
#   put      put -r of the whole tree (the server reads and drops the bodies)
#   get      get -r of the whole bucket into an empty folder (removed afterwards)
#   noopdown sync -r of the bucket to the tree with nothing changed, MD5 cache on (filled first)
#   firstdown  first sync -r of the bucket into an empty folder (removed afterwards)
#            (a download sync lists its source with the configured recursion: hence -r)
#   firstup  first sync of the tree to tevra://scale/new/, where the server lists nothing: N uploads
#   dryrun   sync --dry-run -r of the bucket to an empty folder: N planned downloads, no local tree
#   several  no-op sync of each top folder of the tree as its own source (TREE/d0000 TREE/d0001 ...)
#   fileslist  no-op sync of the tree with --files-from naming every file
#
#   bench/scale.sh [N...]            (default: 100000 1000000)
#
# N is 1000..2000000, or up to 10000000 when every workload does without a local tree (dryrun).
#
# Environment:
#   WORKLOADS [noop changed put get]  any subset, run in this order for each N:
#                                     noop changed put get noopdown firstdown firstup dryrun several
#                                     fileslist
#   TEVCLI_SYNC_MEMORY                passed through to tevcli (the sync's in-memory budget)
#   TEVCLI [build-bench/tevcli]       the binary under test (built in Release when missing)
#   THREADS [8]                       --concurrent-threads of every run
#   CMD_TIMEOUT [1800]                seconds allowed to one run
#   CSV [build-bench/scale.csv]       the figures as CSV (n,workload,wall_s,cpu_s,maxrss_mib,server_cpu_s)
#   SCALE_TMP [TMPDIR or /tmp]        where the trees go: 1 M files take about 4 GiB of blocks, twice
#                                     while get runs
#
# Each run goes through bench/measure.py: wall time around the child, CPU time and peak RSS of the
# finished child. The server's CPU time during each run is shown beside them: it shares the two cores, so
# where it comes near the wall time the server, not tevcli, set the pace. Every run must exit 0
# and is checked: the sync runs by the number of uploads (downloads) they report, put by its upload
# lines, get and firstdown by the number of files written and one file's contents.
set -euo pipefail

export PATH=/usr/sbin:/usr/bin:/sbin:/bin
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"

SIZES=${*:-100000 1000000}
WORKLOADS=${WORKLOADS:-noop changed put get}
TEVCLI=${TEVCLI:-$ROOT/build-bench/tevcli}
THREADS=${THREADS:-8}
CMD_TIMEOUT=${CMD_TIMEOUT:-1800}
CSV=${CSV:-$ROOT/build-bench/scale.csv}
SCALE_TMP=${SCALE_TMP:-${TMPDIR:-/tmp}}
PY=/usr/bin/python3
CHANGED_EVERY=100
ALL_WORKLOADS="noop changed put get noopdown firstdown firstup dryrun several fileslist"
TREELESS="dryrun"

die() {
  echo "scale.sh: $*" >&2
  exit 2
}
NEEDS_TREE=0
for w in $WORKLOADS; do
  [[ " $ALL_WORKLOADS " == *" $w "* ]] || die "unknown workload '$w'"
  [[ " $TREELESS " == *" $w "* ]] || NEEDS_TREE=1
done
MAX_N=$((NEEDS_TREE ? 2000000 : 10000000))
for n in $SIZES; do
  [[ $n =~ ^[0-9]+$ ]] && ((n >= 1000 && n <= MAX_N)) || die "each N must be 1000..$MAX_N for these workloads"
done
[[ $THREADS =~ ^[0-9]+$ ]] && ((THREADS >= 1 && THREADS <= 64)) || die "THREADS must be 1..64"
[[ $CMD_TIMEOUT =~ ^[0-9]+$ ]] && ((CMD_TIMEOUT >= 1 && CMD_TIMEOUT <= 7200)) || die "CMD_TIMEOUT must be 1..7200"
wants() { [[ " $WORKLOADS " == *" $1 "* ]]; }
log() { printf '[scale %s] %s\n' "$(date +%T)" "$*" >&2; }

unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
export NO_PROXY=127.0.0.1,localhost no_proxy=127.0.0.1,localhost

if [[ ! -x $TEVCLI ]]; then
  log "building $TEVCLI"
  bdir=$(dirname "$TEVCLI")
  nice -n 19 cmake -S "$ROOT" -B "$bdir" -DCMAKE_BUILD_TYPE=Release >/dev/null
  nice -n 19 cmake --build "$bdir" -j"$(nproc)" --target tevcli >/dev/null
fi

WORK=$(mktemp -d "$SCALE_TMP/tevscale.XXXXXX")
export HOME=$WORK
SERVERS=()
cleanup() {
  local pid
  for pid in "${SERVERS[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf -- "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Starts a listing server of N objects, changed every K-th (0: none); sets PORT and SERVER (its pid).
start_server() {
  local n=$1 every=$2 out=$WORK/server-$1-$2
  "$PY" bench/listing_server.py --count "$n" --changed-every "$every" \
    --max-seconds $((CMD_TIMEOUT * 6 + 600)) >"$out" 2>"$out.err" &
  SERVER=$!
  SERVERS+=("$SERVER")
  for ((i = 0; i < 100; i++)); do
    PORT=$(head -n 1 "$out" 2>/dev/null || true) # the shell may not have made the file yet
    [[ -n $PORT ]] && return 0
    sleep 0.1
  done
  die "the listing server did not start: $(cat "$out.err")"
}

# A configuration for the server on PORT, with its own MD5 cache file.
write_config() {
  local cfg=$1
  (
    umask 077
    cat >"$cfg" <<EOF
[default]
access_key = scale
secret_key = scale
host_base = 127.0.0.1:$PORT
host_bucket = 127.0.0.1:$PORT
use_https = False
signature_v2 = False
cache_file = $WORK/md5.cache
EOF
  )
}

# CPU seconds (user + system) a process has used so far.
cpu_of() { awk -v hz="$(getconf CLK_TCK)" '{ printf "%.2f", ($14 + $15) / hz }' "/proc/$1/stat"; }

RESULTS=$WORK/results.txt
: >"$RESULTS"
# measure N WORKLOAD SERVER EXPECT [LINES] -- COMMAND...: one timed run against the server of pid SERVER;
# EXPECT (or -) is the number of lines starting with LINES ("upload: " unless given) it must print. The
# server's CPU during the run goes to RESULTS.server.
measure() {
  local n=$1 w=$2 pid=$3 expect=$4 lines="upload: " got before
  shift 4
  if [[ $1 != -- ]]; then
    lines=$1
    shift
  fi
  shift
  log "$w of $n: $*"
  before=$(cpu_of "$pid")
  if ! "$PY" bench/measure.py "$RESULTS" "$n $w" "$CMD_TIMEOUT" "$WORK/out.txt" -- "$@"; then
    log "warning: $w of $n failed: $(tail -n 3 "$WORK/out.txt.err" | tr '\n' ' ')"
    echo "$n $w FAIL" >>"$RESULTS"
    return 1
  fi
  if [[ $expect != - ]]; then
    got=$(grep -c "^$lines" "$WORK/out.txt" || true)
    if ((got != expect)); then
      log "warning: $w of $n printed $got '$lines' lines, expected $expect"
      echo "$n $w FAIL" >>"$RESULTS"
      return 1
    fi
  fi
  echo "$n $w $(awk -v a="$before" -v b="$(cpu_of "$pid")" 'BEGIN { printf "%.2f", b - a }')" >>"$RESULTS.server"
  log "  $(tail -n 1 "$RESULTS" | cut -d' ' -f3-)"
}

# check_download N WORKLOAD DIR: DIR must hold the N files, the last one equal to the tree's.
check_download() {
  local n=$1 w=$2 dir=$3 got last
  got=$(find "$dir" -type f | wc -l)
  last=$(printf 'd%04d/f%07d.bin' $(((n - 1) / 1000)) $((n - 1)))
  if ((got != n)) || ! cmp -s "$dir/$last" "$tree/$last"; then
    log "warning: $w of $n wrote $got files, expected $n with the tree's contents"
    echo "$n $w FAIL" >>"$RESULTS"
  fi
}

for n in $SIZES; do
  tree=$WORK/tree-$n
  if ((NEEDS_TREE)); then
    log "writing $n files to $tree"
    "$PY" bench/make_tree.py create "$tree" "$n"
  fi
  start_server "$n" 0
  write_config "$WORK/same.cfg"
  same=$SERVER
  start_server "$n" "$CHANGED_EVERY"
  write_config "$WORK/changed.cfg"
  changed=$SERVER
  rm -f -- "$WORK/md5.cache"
  SYNC=(sync --concurrent-threads "$THREADS" "$tree/" tevra://scale/)
  if wants noop || wants changed || wants noopdown || wants several || wants fileslist; then
    log "untimed sync of $n files (fills the MD5 cache)"
    timeout "$CMD_TIMEOUT" "$TEVCLI" -c "$WORK/same.cfg" "${SYNC[@]}" >"$WORK/warm.txt" 2>&1 ||
      die "the first sync failed: $(tail -n 3 "$WORK/warm.txt")"
  fi
  if wants noop; then measure "$n" noop "$same" 0 -- "$TEVCLI" -c "$WORK/same.cfg" "${SYNC[@]}" || true; fi
  if wants changed; then
    measure "$n" changed "$changed" $(((n + CHANGED_EVERY - 1) / CHANGED_EVERY)) -- "$TEVCLI" -c "$WORK/changed.cfg" "${SYNC[@]}" || true
  fi
  if wants put; then
    measure "$n" put "$same" "$n" -- "$TEVCLI" -c "$WORK/same.cfg" put -r --concurrent-threads "$THREADS" "$tree/" tevra://scale/put/ || true
  fi
  if wants get; then
    dl=$WORK/get-$n
    mkdir "$dl"
    if measure "$n" get "$same" - -- "$TEVCLI" -c "$WORK/same.cfg" get -r --concurrent-threads "$THREADS" tevra://scale/ "$dl/"; then
      check_download "$n" get "$dl"
    fi
    "$PY" bench/make_tree.py remove "$dl" || log "warning: $dl left behind"
  fi
  if wants noopdown; then
    measure "$n" noopdown "$same" 0 "download: " -- "$TEVCLI" -c "$WORK/same.cfg" sync -r --concurrent-threads "$THREADS" tevra://scale/ "$tree/" || true
  fi
  if wants firstdown; then
    dl=$WORK/firstdown-$n
    mkdir "$dl"
    if measure "$n" firstdown "$same" "$n" "download: " -- "$TEVCLI" -c "$WORK/same.cfg" sync -r --concurrent-threads "$THREADS" tevra://scale/ "$dl/"; then
      check_download "$n" firstdown "$dl"
    fi
    "$PY" bench/make_tree.py remove "$dl" || log "warning: $dl left behind"
  fi
  if wants firstup; then
    measure "$n" firstup "$same" "$n" -- "$TEVCLI" -c "$WORK/same.cfg" sync --concurrent-threads "$THREADS" "$tree/" tevra://scale/new/ || true
  fi
  if wants dryrun; then
    # the plan goes to a file (measure.py): ten million lines would not fit a pipe's reader's memory
    empty=$WORK/empty-$n
    mkdir "$empty"
    if measure "$n" dryrun "$same" "$n" "download: " -- "$TEVCLI" -c "$WORK/same.cfg" sync --dry-run -r --concurrent-threads "$THREADS" tevra://scale/ "$empty/"; then
      if [[ -n $(ls -A "$empty") ]]; then
        log "warning: the dry run of $n wrote to $empty"
        echo "$n dryrun FAIL" >>"$RESULTS"
      fi
    fi
    rm -rf -- "$empty" "$WORK/out.txt"
  fi
  if wants several; then
    sources=("$tree"/d*)
    measure "$n" several "$same" 0 -- "$TEVCLI" -c "$WORK/same.cfg" sync --concurrent-threads "$THREADS" "${sources[@]}" tevra://scale/ || true
  fi
  if wants fileslist; then
    list=$WORK/files-$n.txt
    "$PY" - "$n" >"$list" <<'PY'
import sys
sys.path.insert(0, "bench")
from listing_server import name
out = sys.stdout
for i in range(int(sys.argv[1])):
    out.write(name(i) + "\n")
PY
    measure "$n" fileslist "$same" 0 -- "$TEVCLI" -c "$WORK/same.cfg" sync --concurrent-threads "$THREADS" --files-from "$list" "$tree/" tevra://scale/ || true
    rm -f -- "$list"
  fi
  for pid in "${SERVERS[@]}"; do kill "$pid" 2>/dev/null || true; done
  SERVERS=()
  if ((NEEDS_TREE)); then
    log "removing $tree"
    "$PY" bench/make_tree.py remove "$tree"
  fi
done

echo
echo "tevcli: $("$TEVCLI" --version 2>&1 | head -1) ($TEVCLI); $THREADS threads; $(nproc) CPUs;" \
  "TEVCLI_SYNC_MEMORY=${TEVCLI_SYNC_MEMORY:-unset}; load $(cut -d' ' -f1-3 /proc/loadavg)"
touch "$RESULTS.server"
"$PY" - "$RESULTS" "$CSV" <<'PY'
import csv, sys

rows = [line.split() for line in open(sys.argv[1])]
server = {(r[0], r[1]): float(r[2]) for r in (line.split() for line in open(sys.argv[1] + ".server"))}
names = {"noop": "sync, nothing changed", "changed": "sync, 1% changed", "put": "put -r", "get": "get -r",
         "noopdown": "sync down, no change", "firstdown": "sync down, first", "firstup": "sync up, first",
         "dryrun": "sync --dry-run down", "several": "sync, folders as sources", "fileslist": "sync --files-from"}
print("%9s  %-22s %9s %9s %9s %12s" % ("N", "workload", "wall s", "CPU s", "RSS MiB", "server CPU s"))
with open(sys.argv[2], "w", newline="") as f:
    out = csv.writer(f)
    out.writerow(["n", "workload", "wall_s", "cpu_s", "maxrss_mib", "server_cpu_s"])
    for r in rows:
        if r[2] == "FAIL":
            print("%9s  %-22s %9s" % (r[0], names[r[1]], "failed"))
            out.writerow([r[0], r[1], "", "", "", ""])
            continue
        wall, cpu, rss, srv = float(r[2]), float(r[3]), int(r[4]) / 1024, server.get((r[0], r[1]), 0)
        print("%9s  %-22s %9.2f %9.2f %9.1f %12.2f" % (r[0], names[r[1]], wall, cpu, rss, srv))
        out.writerow([r[0], r[1], "%.3f" % wall, "%.3f" % cpu, "%.1f" % rss, "%.2f" % srv])
# peak RSS growth between the smallest and the largest N of each workload
peaks = {}
for r in rows:
    if r[2] != "FAIL":
        peaks.setdefault(r[1], []).append((int(r[0]), int(r[4]) * 1024))
for w, p in peaks.items():
    (n0, b0), (n1, b1) = min(p), max(p)
    if n1 > n0:
        print("%-22s peak RSS growth %d -> %d: %.1f bytes per name" % (names[w], n0, n1, (b1 - b0) / (n1 - n0)))
print("CSV: " + sys.argv[2])
PY
