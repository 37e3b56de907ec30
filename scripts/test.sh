#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: once as built, once
# under AddressSanitizer and UndefinedBehaviorSanitizer, then the Windows
# build's tests under Wine (`--linux-only` leaves those out).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)
scripts/build.sh build
(cd build && ctest --output-on-failure -j "$jobs")
scripts/build.sh build-sanitize -DBRINDLEPORT_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
(cd build-sanitize && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
   ctest --output-on-failure -j "$jobs")
[[ ${1:-} == --linux-only ]] || bash scripts/build-windows.sh --tests
