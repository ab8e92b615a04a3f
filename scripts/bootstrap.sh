#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the local S3 server need.
# Idempotent: packages already present are not fetched again.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config git
  libssl-dev libpugixml-dev libpcre2-dev libidn2-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang clang-format clang-tidy libclang-rt-14-dev
  media-types openssl ca-certificates curl uuid-runtime procps
  python3 python3-pytest python3-boto3 python3-pexpect gnupg
  awscli rclone
  ceph-mon ceph-osd radosgw ceph-common
  nginx tinyproxy
  groff man-db bash-completion zsh lintian
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=()
  [ "$(id -u)" -eq 0 ] || SUDO=(sudo)
  # passed through env: sudo resets the environment
  APT=("${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o Dpkg::Options::=--force-confold)
  "${APT[@]}" update -qq
  "${APT[@]}" install -y -qq --no-install-recommends "${missing[@]}"
fi
