#!/usr/bin/env bash
# Installs what building, testing and the demo need, from Debian's packages only.
# Further package names given as arguments are installed too.
set -euo pipefail
packages=(build-essential cmake ninja-build pkg-config libssl-dev libidn2-dev libunistring-dev
          libgtest-dev libgmock-dev googletest openssl python3 python3-aiosmtpd
          nlohmann-json3-dev man-db "$@")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get -o DPkg::Lock::Timeout=600 update -qq
  # Several builds may install at once: wait for dpkg's lock instead of failing.
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
    --no-install-recommends "${missing[@]}"
fi
