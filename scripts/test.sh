#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: once as built, once
# under AddressSanitizer and UndefinedBehaviorSanitizer, then the Windows
# build's tests under Wine (`--linux-only` leaves those out).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)
# The hundred-run concurrency tests go last and alone: beside them, a test
# that must read a 16 MB reply within its time-out can miss it.
run_suite() {
  local status=0
  ctest --test-dir "$1" --output-on-failure -j "$jobs" -E '^ConcurrencyTest\.' || status=$?
  ctest --test-dir "$1" --output-on-failure -R '^ConcurrencyTest\.' || status=$?
  return "$status"
}
scripts/build.sh build
run_suite build
scripts/build.sh build-sanitize -DBRINDLEPORT_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_suite build-sanitize
[[ ${1:-} == --linux-only ]] || bash scripts/build-windows.sh --tests
