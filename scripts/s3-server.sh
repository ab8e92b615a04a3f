#!/usr/bin/env bash
# Local S3 server for the end-to-end tests and benchmarks: a one-node Ceph cluster (one monitor,
# one OSD, no manager, no cephx) plus radosgw on 127.0.0.1, all plain background processes with
# every file under DIR.
#
#   scripts/s3-server.sh start  [DIR]           start (initialising DIR when empty); prints settings
#   scripts/s3-server.sh stop   [DIR] [--purge] stop this DIR's daemons; --purge also deletes DIR
#   scripts/s3-server.sh status [DIR]           exit 0 when the server answers a signed request
#   scripts/s3-server.sh env    [DIR]           print the settings of a running server
#   scripts/s3-server.sh ensure [DIR]           reuse a running server or start one; prints the
#                                               settings plus S3_STARTED=1 when this call started it
#   scripts/s3-server.sh tevcli-config [DIR]    print a tevcli configuration file for it (path style)
#
# The settings are printed on stdout as shell assignments (use eval "$(... env DIR)"); progress
# goes to stderr. DIR defaults to <repo>/.s3data/test.
#
# Environment, read when DIR is initialised and remembered in DIR/server.env:
#   RGW_PORT [7480]  MON_PORT_V2 [3300]  MON_PORT_V1 [6789]  OSD_PORT_MIN [6800]  OSD_PORT_MAX [7300]
#   RGW_DNS_NAME [s3.tevtest]    virtual-host domain (buckets are <bucket>.RGW_DNS_NAME)
#   S3_ACCESS_KEY, S3_SECRET_KEY the test user's keys
#   OSD_BACKEND [memstore] | bluestore   bluestore keeps data in a sparse file (large benchmarks)
#   MEMSTORE_BYTES [8 GiB]  BLUESTORE_BYTES [64 GiB]   capacity of the OSD
#   RGW_API_NAME [default]  the only LocationConstraint CreateBucket accepts
#   RGW_STS_KEY [tevteststskey001]  16-character key radosgw encrypts its session tokens with
# The server also answers STS AssumeRole at its endpoint: the role STS_ROLE_ARN trusts the test user
# and allows every S3 action.
# Always read: START_TIMEOUT [180] seconds, STOP_TIMEOUT [60] seconds per daemon.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
CMD=${1:-}
DATA=${2:-$ROOT/.s3data/test}
DATA=$(realpath -m "$DATA")
CONF=$DATA/ceph.conf
SETTINGS=$DATA/server.env
START_TIMEOUT=${START_TIMEOUT:-180}
STOP_TIMEOUT=${STOP_TIMEOUT:-60}

T0=$(date +%s%N)
log() {
  local ms=$((($(date +%s%N) - T0) / 1000000))
  printf '[s3-server %d.%03ds] %s\n' $((ms / 1000)) $((ms % 1000)) "$*" >&2
}
die() {
  echo "s3-server: $*" >&2
  exit 1
}

usage() {
  sed -n '2,15p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

load_settings() {
  if [[ -f $SETTINGS ]]; then
    # shellcheck disable=SC1090
    source "$SETTINGS"
  else
    RGW_PORT=${RGW_PORT:-7480}
    MON_PORT_V2=${MON_PORT_V2:-3300}
    MON_PORT_V1=${MON_PORT_V1:-6789}
    OSD_PORT_MIN=${OSD_PORT_MIN:-6800}
    OSD_PORT_MAX=${OSD_PORT_MAX:-7300}
    RGW_DNS_NAME=${RGW_DNS_NAME:-s3.tevtest}
    S3_ACCESS_KEY=${S3_ACCESS_KEY:-tevtestaccesskey0001}
    S3_SECRET_KEY=${S3_SECRET_KEY:-tevtestsecretkey000000000000000000000001}
    OSD_BACKEND=${OSD_BACKEND:-memstore}
    MEMSTORE_BYTES=${MEMSTORE_BYTES:-8589934592}
    BLUESTORE_BYTES=${BLUESTORE_BYTES:-68719476736}
    RGW_API_NAME=${RGW_API_NAME:-default}
  fi
  # older settings files lack it
  RGW_STS_KEY=${RGW_STS_KEY:-tevteststskey001}
}

save_settings() {
  local v
  : >"$SETTINGS"
  for v in RGW_PORT MON_PORT_V2 MON_PORT_V1 OSD_PORT_MIN OSD_PORT_MAX RGW_DNS_NAME S3_ACCESS_KEY \
    S3_SECRET_KEY OSD_BACKEND MEMSTORE_BYTES BLUESTORE_BYTES RGW_API_NAME RGW_STS_KEY; do
    printf '%s=%q\n' "$v" "${!v}" >>"$SETTINGS"
  done
  chmod 600 "$SETTINGS"
}

print_env() {
  cat <<EOF
export ENDPOINT=http://127.0.0.1:$RGW_PORT
export S3_HOST=127.0.0.1:$RGW_PORT
export S3_PORT=$RGW_PORT
export ACCESS_KEY=$S3_ACCESS_KEY
export SECRET_KEY=$S3_SECRET_KEY
export RGW_DNS_NAME=$RGW_DNS_NAME
export RGW_API_NAME=$RGW_API_NAME
export S3_DATA_DIR=$DATA
export STS_ROLE_ARN=arn:aws:iam:::role/$STS_ROLE
EOF
}

STS_ROLE=tevtest-role

sts_conf() {
  cat <<EOF
# STS: AssumeRole at the S3 endpoint; session tokens are encrypted with this key
rgw s3 auth use sts = true
rgw sts key = $RGW_STS_KEY
EOF
}

# A server made before STS was configured gets it on its next start.
ensure_sts_conf() {
  grep -q '^rgw s3 auth use sts' "$CONF" && return 0
  # [client.rgw.a] is the last section, so appended lines belong to it
  sts_conf >>"$CONF"
}

# The role the tests assume: it trusts the test user and allows every S3 action.
ensure_sts_role() {
  local admin=(timeout 60 radosgw-admin -c "$CONF" -n client.rgw.a)
  "${admin[@]}" role get --role-name="$STS_ROLE" >/dev/null 2>&1 && return 0
  log "creating the STS role $STS_ROLE"
  "${admin[@]}" role create --role-name="$STS_ROLE" \
    --assume-role-policy-doc='{"Version":"2012-10-17","Statement":[{"Effect":"Allow","Principal":{"AWS":["arn:aws:iam:::user/tester"]},"Action":["sts:AssumeRole"]}]}' \
    >"$DATA/log/role-create.json"
  "${admin[@]}" role-policy put --role-name="$STS_ROLE" --policy-name=all-s3 \
    --policy-doc='{"Version":"2012-10-17","Statement":[{"Effect":"Allow","Action":["s3:*"],"Resource":"arn:aws:s3:::*"}]}' \
    >>"$DATA/log/role-create.json"
}

# alive: exists and is not a zombie (PID 1 here may reap late)
alive() { [[ -r /proc/$1/status ]] && ! grep -q '^State:[[:space:]]*Z' "/proc/$1/status" 2>/dev/null; }

# ours: the PID in DIR/run/NAME.pid is alive and was started with this DIR's ceph.conf
ours() {
  local pidf=$DATA/run/$1.pid pid
  [[ -f $pidf ]] || return 1
  pid=$(cat "$pidf" 2>/dev/null) || return 1
  [[ $pid =~ ^[0-9]+$ ]] || return 1
  alive "$pid" || return 1
  tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q -- "-c $CONF" || return 1
  echo "$pid"
}

signed_ping() {
  curl -sf -m 5 -o /dev/null --aws-sigv4 "aws:amz:us-east-1:s3" \
    --user "$S3_ACCESS_KEY:$S3_SECRET_KEY" -H "x-amz-content-sha256: UNSIGNED-PAYLOAD" \
    "http://127.0.0.1:$RGW_PORT/"
}

port_busy() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# /etc/hosts entry for the virtual-host domain; glibc here resolves no *.localhost-style names.
add_host_entry() {
  local name=$1
  grep -qE "^127\.0\.0\.1[[:space:]]+([^#]*[[:space:]])?${name//./\\.}([[:space:]]|$)" /etc/hosts 2>/dev/null && return 0
  if [[ -w /etc/hosts ]]; then
    printf '127.0.0.1 %s\n' "$name" >>/etc/hosts
  else
    log "warning: cannot add '127.0.0.1 $name' to /etc/hosts (not writable)"
  fi
}

write_conf() {
  local fsid=$1
  cat >"$CONF" <<EOF
[global]
fsid = $fsid
mon host = [v2:127.0.0.1:$MON_PORT_V2,v1:127.0.0.1:$MON_PORT_V1]
public addr = 127.0.0.1
public network = 127.0.0.0/8
ms bind ipv6 = false
ms bind port min = $OSD_PORT_MIN
ms bind port max = $OSD_PORT_MAX
auth cluster required = none
auth service required = none
auth client required = none
auth allow insecure global id reclaim = false
run dir = $DATA/run
pid file = $DATA/run/\$name.pid
admin socket = $DATA/run/\$name.asok
log file = $DATA/log/\$name.log
mon cluster log file = $DATA/log/cluster.log
crash dir = $DATA/crash
keyring = /dev/null
log to stderr = false
err to stderr = false
osd pool default size = 1
osd pool default min size = 1
osd pool default pg num = 8
osd pool default pgp num = 8
osd pool default pg autoscale mode = off
osd crush chooseleaf type = 0
mon allow pool size one = true
mon allow pool delete = true
mon warn on pool no redundancy = false
mon max pg per osd = 1000
mon data avail warn = 1
mon data avail crit = 0

[mon]
mon data = $DATA/mon/\$id
mon initial members = a
# one monitor: commit map changes (pool creation) at once instead of batching for a second
paxos propose interval = 0.05
paxos min wait = 0.01

[osd]
osd data = $DATA/osd/\$id
osd objectstore = $OSD_BACKEND
memstore device bytes = $MEMSTORE_BYTES
# the block file must not be placed by path inside the osd dir (mkfs would link it to itself)
bluestore block create = true
bluestore block size = $BLUESTORE_BYTES
bluestore fsck on mount = false
osd memory target = 1073741824
osd crush update on start = true
osd max object size = 134217728
# memstore lives in RAM; a graceful stop writes it out so a restart finds the data again
osd fast shutdown = false

[client]
log file = $DATA/log/\$name.log

[client.rgw.a]
# radosgw defaults to the secure mode, which needs cephx
ms mon client mode = crc
rgw init timeout = 120
rgw frontends = beast endpoint=127.0.0.1:$RGW_PORT
rgw dns name = $RGW_DNS_NAME
rgw data = $DATA/rgw
rgw enable usage log = false
rgw dynamic resharding = false
rgw enable static website = true
rgw thread pool size = 128
# free deleted data after about 30 s instead of 2 h
rgw gc obj min wait = 30
rgw gc processor period = 30
$(sts_conf)
EOF
}

do_stop() {
  local purge=$1 name pid i
  for name in client.rgw.a osd.0 mon.a; do
    if pid=$(ours "$name"); then
      if ((purge)); then kill -KILL "$pid" 2>/dev/null || true; else kill -TERM "$pid" 2>/dev/null || true; fi
      for ((i = 0; i < STOP_TIMEOUT * 10; i++)); do
        alive "$pid" || break
        sleep 0.1
      done
      if alive "$pid"; then
        log "$name ($pid) still running after ${STOP_TIMEOUT}s, killing it"
        kill -KILL "$pid" 2>/dev/null || true
        for ((i = 0; i < 50; i++)); do alive "$pid" && sleep 0.1; done
      fi
      log "stopped $name (pid $pid)"
    fi
    rm -f "$DATA/run/$name.pid"
  done
  if ((purge)) && [[ -f $CONF || -f $SETTINGS ]]; then
    rm -rf -- "$DATA"
    log "removed $DATA"
  fi
}

deadline=0
wait_until() { # wait_until DESC CMD...
  local desc=$1
  shift
  until "$@" >/dev/null 2>&1; do
    (($(date +%s) < deadline)) || die "timeout waiting for $desc (logs in $DATA/log)"
    sleep 0.3
  done
}
ceph_() { timeout 30 ceph -c "$CONF" "$@"; }
osd_up() { ceph_ osd dump 2>/dev/null | grep -q '^osd.0 up'; }

do_start() {
  local b
  for b in ceph-mon ceph-osd radosgw radosgw-admin ceph monmaptool uuidgen curl timeout; do
    command -v "$b" >/dev/null || die "missing $b (run scripts/bootstrap.sh)"
  done
  if [[ -d $DATA ]] && [[ ! -f $CONF ]] && [[ -n $(ls -A "$DATA") ]]; then
    die "$DATA is not empty and holds no server"
  fi
  load_settings
  local name
  for name in client.rgw.a osd.0 mon.a; do
    if ours "$name" >/dev/null; then die "already running in $DATA ($name); stop it first"; fi
  done
  local p
  for p in "$RGW_PORT" "$MON_PORT_V2" "$MON_PORT_V1"; do
    if port_busy "$p"; then die "port 127.0.0.1:$p is already in use"; fi
  done

  trap 'echo "s3-server: start failed; stopping what was started (logs in $DATA/log)" >&2; do_stop 0' EXIT
  deadline=$(($(date +%s) + START_TIMEOUT))
  add_host_entry "$RGW_DNS_NAME"

  local first=0
  if [[ ! -f $CONF ]]; then
    first=1
    mkdir -p "$DATA"/{mon/a,osd/0,run,log,crash,rgw}
    save_settings
    local fsid
    fsid=$(uuidgen)
    write_conf "$fsid"
    log "creating the monitor"
    timeout 30 monmaptool --create --fsid "$fsid" \
      --addv a "[v2:127.0.0.1:$MON_PORT_V2,v1:127.0.0.1:$MON_PORT_V1]" "$DATA/monmap" >/dev/null
    timeout 60 ceph-mon -c "$CONF" --mkfs -i a --monmap "$DATA/monmap"
  fi
  mkdir -p "$DATA/run"

  log "starting ceph-mon"
  timeout 60 ceph-mon -c "$CONF" -i a
  wait_until "the monitor" ceph_ -s

  if ((first)); then
    log "creating osd.0 ($OSD_BACKEND)"
    local uuid id
    uuid=$(uuidgen)
    id=$(ceph_ osd new "$uuid")
    [[ $id == 0 ]] || die "unexpected osd id $id"
    timeout 300 ceph-osd -c "$CONF" -i 0 --mkfs --osd-uuid "$uuid" >>"$DATA/log/osd-mkfs.log" 2>&1 ||
      die "osd mkfs failed (see $DATA/log/osd-mkfs.log)"
  fi

  log "starting ceph-osd"
  timeout 60 ceph-osd -c "$CONF" -i 0
  wait_until "osd.0 up" osd_up

  if ((first)); then
    log "creating the S3 user"
    timeout 120 radosgw-admin -c "$CONF" -n client.rgw.a user create --uid=tester \
      --display-name="Test User" --email=tester@example.com \
      --access-key="$S3_ACCESS_KEY" --secret-key="$S3_SECRET_KEY" >"$DATA/log/user-create.json"
    if [[ $RGW_API_NAME != default ]]; then
      timeout 60 radosgw-admin -c "$CONF" -n client.rgw.a zonegroup modify --rgw-zonegroup=default \
        --api-name="$RGW_API_NAME" >"$DATA/log/zonegroup.json"
    fi
  fi

  ensure_sts_conf
  ensure_sts_role
  log "starting radosgw on 127.0.0.1:$RGW_PORT"
  timeout 150 radosgw -c "$CONF" -n client.rgw.a
  # curl does not send x-amz-content-sha256 by itself and radosgw needs it for SigV4
  wait_until "radosgw on port $RGW_PORT" signed_ping
  log "ready"
  trap - EXIT
  print_env
}

case $CMD in
start)
  do_start
  ;;
stop)
  purge=0
  [[ ${3:-} == --purge ]] && purge=1
  if [[ ! -d $DATA ]]; then
    log "no $DATA, nothing to stop"
    exit 0
  fi
  do_stop "$purge"
  ;;
status)
  [[ -f $SETTINGS ]] || exit 1
  load_settings
  ours client.rgw.a >/dev/null || exit 1
  signed_ping
  ;;
env)
  [[ -f $SETTINGS ]] || die "no server in $DATA"
  load_settings
  ours client.rgw.a >/dev/null || die "the server in $DATA is not running"
  print_env
  ;;
ensure)
  self=${BASH_SOURCE[0]}
  started=0
  if ! "$self" status "$DATA" >/dev/null 2>&1; then
    started=1
    # a directory left by an interrupted run may not restart: begin afresh then
    "$self" start "$DATA" >/dev/null ||
      { "$self" stop "$DATA" --purge && "$self" start "$DATA" >/dev/null; }
  fi
  "$self" env "$DATA"
  echo "export S3_STARTED=$started"
  ;;
tevcli-config)
  [[ -f $SETTINGS ]] || die "no server in $DATA"
  load_settings
  # A host_bucket without the bucket placeholder addresses every bucket path style, so no bucket
  # host name has to resolve.
  cat <<EOF
[default]
access_key = $S3_ACCESS_KEY
secret_key = $S3_SECRET_KEY
host_base = 127.0.0.1:$RGW_PORT
host_bucket = 127.0.0.1:$RGW_PORT
use_https = False
signature_v2 = False
EOF
  ;;
*)
  usage
  ;;
esac
