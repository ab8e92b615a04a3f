#!/usr/bin/env bash
# Times bucket listings of tevcli against other S3 clients on the local S3 server (loopback only):
# `ls` (top level), `ls -r` (every object) and `du` of one bucket of N objects, with boto3's paginator
# as the baseline. Prints the median wall time and the peak resident memory of each, with ratios to tevcli.
#
#   bench/compare.sh [N]
#
# Environment:
#   N [5000]            objects in the bucket (at most 50000); the bucket tevbench-N is filled once per
#                       server start (the default OSD keeps data in memory; see KEEP_SERVER)
#   RUNS [5]            timed runs per command (1 to 20), after one warm-up run
#   TOOLS [tevcli boto3 aws rclone]   clients to compare (the ones not installed are skipped)
#   TEVCLI [build-bench/tevcli]       the binary under test; built (Release) when missing
#   BENCH_DIR [.s3data/bench]         the server's data directory
#   KEEP_SERVER [0]     1 leaves the server running at the end
#   NO_INSTALL [0]      1 skips installing awscli, rclone, hyperfine and time with apt-get
#   CMD_TIMEOUT [300]   seconds allowed to one client run
#   RGW_PORT [7520] MON_PORT_V2 [3320] MON_PORT_V1 [6809] OSD_PORT_MIN [7530] OSD_PORT_MAX [7600]
set -euo pipefail

# Debian's own programs only (a user's pyenv or pip shims are not the packages under comparison).
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"

N=${1:-${N:-5000}}
RUNS=${RUNS:-5}
TOOLS=${TOOLS:-tevcli boto3 aws rclone}
TEVCLI=${TEVCLI:-$ROOT/build-bench/tevcli}
BENCH_DIR=${BENCH_DIR:-$ROOT/.s3data/bench}
KEEP_SERVER=${KEEP_SERVER:-0}
NO_INSTALL=${NO_INSTALL:-0}
CMD_TIMEOUT=${CMD_TIMEOUT:-300}
PY=/usr/bin/python3

if ! [[ $N =~ ^[0-9]+$ ]] || ((N < 1 || N > 50000)); then
  echo "compare.sh: N must be 1..50000" >&2
  exit 2
fi
if ! [[ $RUNS =~ ^[0-9]+$ ]] || ((RUNS < 1 || RUNS > 20)); then
  echo "compare.sh: RUNS must be 1..20" >&2
  exit 2
fi

# Own ports, so the benchmark can run beside the test and demo servers.
export RGW_PORT=${RGW_PORT:-7520} MON_PORT_V2=${MON_PORT_V2:-3320} MON_PORT_V1=${MON_PORT_V1:-6809}
export OSD_PORT_MIN=${OSD_PORT_MIN:-7530} OSD_PORT_MAX=${OSD_PORT_MAX:-7600}

# Loopback only: no instance metadata look-ups, no proxies, nothing read from the user's own settings.
export AWS_EC2_METADATA_DISABLED=true
unset AWS_CA_BUNDLE AWS_PROFILE AWS_DEFAULT_PROFILE AWS_SESSION_TOKEN AWS_SECURITY_TOKEN AWS_ENDPOINT_URL
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
export NO_PROXY=127.0.0.1,localhost no_proxy=127.0.0.1,localhost

log() { printf '[compare] %s\n' "$*" >&2; }

# --- tools -----------------------------------------------------------------------------------------
have() { [[ -x /usr/bin/$1 ]]; }
if [[ $NO_INSTALL != 1 ]]; then
  missing=()
  have aws || missing+=(awscli)
  have rclone || missing+=(rclone)
  have hyperfine || missing+=(hyperfine)
  [[ -x /usr/bin/time ]] || missing+=(time)
  if ((${#missing[@]})); then
    log "installing ${missing[*]} with apt-get"
    if ! DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null; then
      log "apt-get install failed; missing clients are skipped"
    fi
  fi
fi
[[ -x /usr/bin/time ]] || { echo "compare.sh: /usr/bin/time is needed (apt-get install time)" >&2; exit 1; }

if [[ ! -x $TEVCLI ]]; then
  log "building $TEVCLI"
  bdir=$(dirname "$TEVCLI")
  nice -n 19 cmake -S "$ROOT" -B "$bdir" -DCMAKE_BUILD_TYPE=Release >/dev/null
  nice -n 19 cmake --build "$bdir" -j"$(nproc)" --target tevcli >/dev/null
fi

# --- server ----------------------------------------------------------------------------------------
WORK=$(mktemp -d)
cleanup() {
  rm -rf -- "$WORK"
  if [[ $KEEP_SERVER != 1 ]]; then
    log "stopping the server"
    scripts/s3-server.sh stop "$BENCH_DIR" >/dev/null 2>&1 || true
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if ! scripts/s3-server.sh status "$BENCH_DIR" >/dev/null 2>&1; then
  log "starting the server in $BENCH_DIR"
  scripts/s3-server.sh start "$BENCH_DIR" >/dev/null 2>"$WORK/server.log" ||
    { cat "$WORK/server.log" >&2; exit 1; }
fi
eval "$(scripts/s3-server.sh env "$BENCH_DIR")"
case $ENDPOINT in
http://127.0.0.1:*) ;;
*) echo "compare.sh: refusing a non-loopback endpoint $ENDPOINT" >&2; exit 1 ;;
esac

BUCKET=tevbench-$N
log "filling $BUCKET with $N objects (boto3, concurrent)"
timeout 1800 "$PY" bench/boto3_tool.py fill "$BUCKET" "$N" 16

# --- client settings (private to this run) ---------------------------------------------------------
export HOME=$WORK
CFG=$WORK/tevcli.cfg
(
  umask 077
  # path-style addressing for every client, so no name resolution is involved
  scripts/s3-server.sh tevcli-config "$BENCH_DIR" >"$CFG"
  cat >"$WORK/aws.cfg" <<EOF
[default]
region = us-east-1
s3 =
    addressing_style = path
EOF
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

# The command line of one tool and operation (ls, lsr, du); empty when the tool does not exist.
command_for() {
  local tool=$1 op=$2
  case $tool in
  tevcli)
    case $op in
    ls) echo "$TEVCLI -c $CFG ls tevra://$BUCKET" ;;
    lsr) echo "$TEVCLI -c $CFG ls -r tevra://$BUCKET" ;;
    du) echo "$TEVCLI -c $CFG du tevra://$BUCKET" ;;
    esac
    ;;
  boto3)
    case $op in
    ls) echo "$PY $ROOT/bench/boto3_tool.py ls $BUCKET" ;;
    lsr) echo "$PY $ROOT/bench/boto3_tool.py ls-r $BUCKET" ;;
    du) echo "$PY $ROOT/bench/boto3_tool.py du $BUCKET" ;;
    esac
    ;;
  aws)
    have aws || return 0
    case $op in
    ls) echo "/usr/bin/aws --endpoint-url $ENDPOINT s3 ls s3://$BUCKET/" ;;
    lsr) echo "/usr/bin/aws --endpoint-url $ENDPOINT s3 ls --recursive s3://$BUCKET/" ;;
    du) echo "/usr/bin/aws --endpoint-url $ENDPOINT s3 ls --recursive --summarize s3://$BUCKET/" ;;
    esac
    ;;
  rclone)
    have rclone || return 0
    case $op in
    ls) echo "/usr/bin/rclone lsf bench:$BUCKET" ;;
    lsr) echo "/usr/bin/rclone ls bench:$BUCKET" ;;
    du) echo "/usr/bin/rclone size bench:$BUCKET" ;;
    esac
    ;;
  esac
}

# Lines a listing must print (a check that every client really listed the bucket).
expected_lines() {
  case $1 in
  lsr) echo "$N" ;;
  *) echo "" ;;
  esac
}

# Median wall seconds of RUNS runs (after one warm-up run).
median_time() {
  local cmd=$1 json=$WORK/hf.json
  if have hyperfine; then
    timeout $((CMD_TIMEOUT * (RUNS + 1))) hyperfine -N --style none --warmup 1 --runs "$RUNS" \
      --export-json "$json" "$cmd" >/dev/null 2>&1 || return 1
    "$PY" -c 'import json,sys; print("%.3f" % json.load(open(sys.argv[1]))["results"][0]["median"])' "$json"
  else
    local times=() i t0 t1
    # shellcheck disable=SC2086
    timeout "$CMD_TIMEOUT" $cmd >/dev/null 2>&1 || return 1
    for ((i = 0; i < RUNS; i++)); do
      t0=$(date +%s%N)
      # shellcheck disable=SC2086
      timeout "$CMD_TIMEOUT" $cmd >/dev/null 2>&1 || return 1
      t1=$(date +%s%N)
      times+=("$((t1 - t0))")
    done
    printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {m=(NR%2)?a[(NR+1)/2]:(a[NR/2]+a[NR/2+1])/2; printf "%.3f\n", m/1e9}'
  fi
}

# Peak resident set size in MiB of one run; also checks the output line count.
max_rss() {
  local cmd=$1 expect=$2 kb lines
  # shellcheck disable=SC2086
  timeout "$CMD_TIMEOUT" /usr/bin/time -v -o "$WORK/time.txt" $cmd >"$WORK/out.txt" 2>/dev/null || return 1
  lines=$(wc -l <"$WORK/out.txt")
  if [[ -n $expect && $lines != "$expect" ]]; then
    log "warning: '$cmd' printed $lines lines, expected $expect"
  fi
  kb=$(awk -F: '/Maximum resident set size/ {gsub(/ /, "", $2); print $2}' "$WORK/time.txt")
  awk -v kb="$kb" 'BEGIN {printf "%.1f\n", kb / 1024}'
}

log "timing: $RUNS runs per command$(have hyperfine && echo ' (hyperfine)')"
RESULTS=$WORK/results.txt
: >"$RESULTS"
for op in ls lsr du; do
  for tool in $TOOLS; do
    cmd=$(command_for "$tool" "$op")
    if [[ -z $cmd ]]; then
      log "$tool: not installed, skipped"
      continue
    fi
    log "$tool $op"
    if ! t=$(median_time "$cmd") || ! m=$(max_rss "$cmd" "$(expected_lines "$op")"); then
      log "warning: '$cmd' failed"
      echo "$op $tool FAIL FAIL" >>"$RESULTS"
      continue
    fi
    echo "$op $tool $t $m" >>"$RESULTS"
  done
done

# --- report ----------------------------------------------------------------------------------------
echo
echo "Listing $BUCKET ($N objects) on $ENDPOINT; median of $RUNS runs; $(nproc) CPUs; load $(cut -d' ' -f1-3 /proc/loadavg)"
{
  echo "tevcli: $("$TEVCLI" --version 2>&1 | head -1)"
  echo "boto3: $("$PY" -c 'import boto3; print(boto3.__version__)')"
  have aws && echo "aws: $(/usr/bin/aws --version 2>&1 | head -1)"
  have rclone && echo "rclone: $(/usr/bin/rclone --version 2>&1 | head -1)"
} | sed 's/^/  /'
printf '%-8s %-8s %10s %10s %12s %10s\n' op client "wall s" "x tevcli" "max RSS MiB" "x tevcli"
awk '
  { op[NR]=$1; tool[NR]=$2; t[NR]=$3; m[NR]=$4; if ($2 == "tevcli") { bt[$1]=$3; bm[$1]=$4 } }
  END {
    names["ls"]="ls"; names["lsr"]="ls -r"; names["du"]="du"
    for (i = 1; i <= NR; i++) {
      if (t[i] == "FAIL") { printf "%-8s %-8s %10s\n", names[op[i]], tool[i], "failed"; continue }
      rt = (bt[op[i]] > 0) ? sprintf("%.2f", t[i] / bt[op[i]]) : "-"
      rm = (bm[op[i]] > 0) ? sprintf("%.2f", m[i] / bm[op[i]]) : "-"
      printf "%-8s %-8s %10.3f %10s %12.1f %10s\n", names[op[i]], tool[i], t[i], rt, m[i], rm
    }
  }' "$RESULTS"
