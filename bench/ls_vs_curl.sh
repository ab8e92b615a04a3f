#!/usr/bin/env bash
# Client CPU time (user + system) and wall time of `tevcli ls -r` on a bucket of N objects, against ONE
# curl process that fetches the same listing pages over one connection: the cost of the requests
# alone. Runs against an already running local S3 server (loopback only); prints medians and ratios.
#
#   bench/ls_vs_curl.sh [N]
#
# Environment:
#   N [10000]               objects in the bucket (1 to 50000); filled once with boto3_tool.py
#   BUCKET [lsbench-N]      the bucket
#   RUNS [7]                timed runs of each command (1 to 20), in turn, after one warm-up each
#   TEVCLI [build/tevcli]   the binary under test
#   BASELINE []             a second tevcli binary timed the same way (an older build, say)
#   S3_DIR [.s3data/test]   data directory of the server started with scripts/s3-server.sh
#   CMD_TIMEOUT [60]        seconds allowed to one run
set -euo pipefail

export PATH=/usr/sbin:/usr/bin:/sbin:/bin
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"

N=${1:-${N:-10000}}
BUCKET=${BUCKET:-lsbench-$N}
RUNS=${RUNS:-7}
TEVCLI=${TEVCLI:-$ROOT/build/tevcli}
BASELINE=${BASELINE:-}
S3_DIR=${S3_DIR:-$ROOT/.s3data/test}
CMD_TIMEOUT=${CMD_TIMEOUT:-60}

die() {
  echo "ls_vs_curl.sh: $*" >&2
  exit 2
}
[[ $N =~ ^[0-9]+$ ]] && ((N >= 1 && N <= 50000)) || die "N must be 1..50000"
[[ $RUNS =~ ^[0-9]+$ ]] && ((RUNS >= 1 && RUNS <= 20)) || die "RUNS must be 1..20"
for b in "$TEVCLI" ${BASELINE:+"$BASELINE"}; do [[ -x $b ]] || die "no binary at $b"; done

export AWS_EC2_METADATA_DISABLED=true
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
export NO_PROXY=127.0.0.1,localhost no_proxy=127.0.0.1,localhost

eval "$(scripts/s3-server.sh env "$S3_DIR")"
[[ ${S3_HOST%%:*} == 127.0.0.1 ]] || die "the server must listen on 127.0.0.1 (got $S3_HOST)"
export ENDPOINT=http://$S3_HOST ACCESS_KEY SECRET_KEY

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
scripts/s3-server.sh tevcli-config "$S3_DIR" >"$WORK/tevcli.cfg"

timeout 900 /usr/bin/python3 bench/boto3_tool.py fill "$BUCKET" "$N" 8

# curl signs with version 4; the server also wants the payload digest header (of the empty body).
CURL=(curl -sS --fail --aws-sigv4 "aws:amz:us-east-1:s3" --user "$ACCESS_KEY:$SECRET_KEY"
  -H "x-amz-content-sha256: e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855")

# The page addresses: each page continues after the previous page's last key.
urls=("http://$S3_HOST/$BUCKET/")
for ((page = 0; page < 1000; page++)); do
  timeout "$CMD_TIMEOUT" "${CURL[@]}" -o "$WORK/page.xml" "${urls[-1]}"
  grep -q '<IsTruncated>true</IsTruncated>' "$WORK/page.xml" || break
  last=$(grep -o '<Key>[^<]*</Key>' "$WORK/page.xml" | tail -n 1 | sed 's/<Key>\(.*\)<\/Key>/\1/')
  [[ $last =~ ^[A-Za-z0-9._/-]+$ ]] || die "unexpected key '$last'"
  urls+=("http://$S3_HOST/$BUCKET/?marker=${last//\//%2F}")
done
curl_cmd=("${CURL[@]}")
for u in "${urls[@]}"; do curl_cmd+=(-o /dev/null "$u"); done

lines=$(timeout "$CMD_TIMEOUT" "$TEVCLI" -c "$WORK/tevcli.cfg" ls -r "tevra://$BUCKET" | wc -l)
((lines == N)) || die "tevcli listed $lines objects, expected $N"

# One line per client: name, a tab, the command (shell words).
{
  printf 'curl\t%s\n' "${curl_cmd[*]@Q}"
  printf 'tevcli\t%s -c %s ls -r %s\n' "${TEVCLI@Q}" "${WORK@Q}/tevcli.cfg" "tevra://$BUCKET"
  [[ -z $BASELINE ]] || printf 'baseline\t%s -c %s ls -r %s\n' "${BASELINE@Q}" "${WORK@Q}/tevcli.cfg" "tevra://$BUCKET"
} >"$WORK/commands"

echo "ls -r of $BUCKET ($N objects, ${#urls[@]} pages) on $S3_HOST; median of $RUNS runs;" \
  "$(nproc) CPUs; load $(cut -d' ' -f1-3 /proc/loadavg)"
# The clients run in turn (one warm-up round); CPU times are the kernel's figures for the finished child.
/usr/bin/python3 - "$RUNS" "$CMD_TIMEOUT" "$WORK/commands" <<'PY'
import os, shlex, statistics, subprocess, sys, threading, time

runs, limit = int(sys.argv[1]), float(sys.argv[2])
clients = [line.split("\t", 1) for line in open(sys.argv[3]).read().splitlines()]

def run(name, argv):
    """Wall, user and system seconds of one run; wait4 gives the child's CPU time in microseconds."""
    t0 = time.monotonic()
    p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    killer = threading.Timer(limit, p.kill)
    killer.start()
    _, status, ru = os.wait4(p.pid, 0)
    wall = time.monotonic() - t0
    killer.cancel()
    p.returncode = os.waitstatus_to_exitcode(status)
    if p.returncode != 0:
        sys.exit("ls_vs_curl.sh: %s failed or timed out (exit %d)" % (name, p.returncode))
    return wall, ru.ru_utime, ru.ru_stime

figures = {name: [] for name, _ in clients}
for r in range(runs + 1):
    # The order turns each round: whichever runs right after another client was seen to be slower.
    k = r % len(clients)
    for name, cmd in clients[k:] + clients[:k]:
        f = run(name, shlex.split(cmd))
        if r:
            figures[name].append(f)

med = {n: [statistics.median(x[i] for x in v) for i in range(3)] + [statistics.median(x[1] + x[2] for x in v)]
       for n, v in figures.items()}
print("%-9s %8s %8s %8s %8s %9s %10s" % ("client", "wall_s", "user_s", "sys_s", "cpu_s", "cpu/curl", "wall/curl"))
c = med["curl"]
for n, (w, u, s, cpu) in med.items():
    print("%-9s %8.3f %8.3f %8.3f %8.3f %9.2f %10.2f" % (n, w, u, s, cpu, cpu / c[3] if c[3] else 0, w / c[0]))
PY
