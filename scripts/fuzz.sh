#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer, then runs each for a bounded time (seconds, the
# first argument, default 60) starting from a copy of its seed corpus. Any
# finding (crash, sanitizer report, failed invariant, time-out, leak) fails
# the run; the input that caused it is kept in build-fuzz/findings/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
scripts/install-deps.sh clang libclang-rt-14-dev
CC=clang CXX=clang++ scripts/build.sh build-fuzz -DBRINDLEPORT_FUZZ=ON -DBRINDLEPORT_SANITIZE=ON \
  -DBRINDLEPORT_TESTS=OFF -DBRINDLEPORT_STATIC_LIBS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
mkdir -p build-fuzz/findings
status=0
for target in message reply settings address http_response; do
  corpus=$(mktemp -d)
  cp fuzz/corpus/"$target"/* "$corpus"/
  echo "fuzz: $target for ${seconds}s"
  if ! ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
       build-fuzz/fuzz/"$target"_fuzzer -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
         -max_len=65536 -print_final_stats=1 -artifact_prefix=build-fuzz/findings/"$target"- \
         "$corpus" > build-fuzz/"$target".log 2>&1; then
    echo "fuzz: $target FOUND A FAULT; see build-fuzz/$target.log and build-fuzz/findings/" >&2
    tail -40 build-fuzz/"$target".log >&2
    status=1
  fi
  grep -E "stat::number_of_executed_units|stat::peak_rss_mb" build-fuzz/"$target".log || true
  rm -rf "$corpus"
done
exit "$status"
