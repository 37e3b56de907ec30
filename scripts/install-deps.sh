#!/usr/bin/env bash
# Installs what building, testing and the demo need, from Debian's packages only.
# Further package names given as arguments are installed too.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
packages=(build-essential cmake ninja-build pkg-config libssl-dev libidn2-dev libunistring-dev
          libgtest-dev libgmock-dev googletest openssl python3 python3-aiosmtpd
          nlohmann-json3-dev man-db "$@")
apt_install "${packages[@]}"
