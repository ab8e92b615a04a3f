#!/usr/bin/env bash
# Makes a throw-away test CA and server certificates for the TLS tests.
#
#   scripts/tls-fixture.sh DIR [DOMAIN]
#
# DOMAIN (default s3.tevtest) is the virtual-host domain. Files written into DIR (kept when present):
#   ca.pem ca.key                 the test CA
#   localhost.pem localhost.key   SAN IP:127.0.0.1, DNS:localhost
#   wronghost.pem wronghost.key   SAN DNS:wrong.tevtest only (a host name check must fail)
#   wildcard.pem wildcard.key     SAN DNS:*.DOMAIN, DNS:DOMAIN, IP:127.0.0.1
set -euo pipefail
DIR=${1:?usage: tls-fixture.sh DIR [DOMAIN]}
DOMAIN=${2:-s3.tevtest}
mkdir -p "$DIR"
cd "$DIR"
umask 077

if [[ ! -f ca.pem || ! -f ca.key ]]; then
  openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 30 -keyout ca.key -out ca.pem \
    -subj "/CN=tevcli test CA" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
fi

cert() { # cert NAME CN SAN
  local name=$1 cn=$2 san=$3
  [[ -f $name.pem && -f $name.key ]] && return 0
  openssl req -newkey rsa:2048 -nodes -sha256 -keyout "$name.key" -out "$name.csr" \
    -subj "/CN=$cn" 2>/dev/null
  printf 'basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\nsubjectAltName=%s\n' \
    "$san" >"$name.ext"
  openssl x509 -req -in "$name.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 -sha256 \
    -extfile "$name.ext" -out "$name.pem" 2>/dev/null
  rm -f "$name.csr" "$name.ext"
}

cert localhost 127.0.0.1 "IP:127.0.0.1,DNS:localhost"
cert wronghost wrong.tevtest "DNS:wrong.tevtest"
cert wildcard "*.$DOMAIN" "DNS:*.$DOMAIN,DNS:$DOMAIN,IP:127.0.0.1"
chmod 644 ./*.pem
pwd
