#!/usr/bin/env bash
# Runs the Windows test suite under Wine: CTest starts each test program
# through Wine (the build's CMAKE_CROSSCOMPILING_EMULATOR). One wineserver
# is kept running for the whole run, and the Python servers the end-to-end
# tests need run on the Linux side, reached through a broker whose port the
# tests are given. Both are stopped by their pid at the end.
# Usage: scripts/test-windows.sh BUILD_DIR [ctest arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?build directory}; shift

export WINEPREFIX=${WINEPREFIX:-$PWD/$build/wineprefix}
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko installation dialogs: the tests need neither.
export WINEDLLOVERRIDES="mscoree=;mshtml="
# The machine's trust paths mean nothing inside Wine; tests set their own.
unset SSL_CERT_FILE SSL_CERT_DIR

server_pid=""
broker_pid=""
work=$(mktemp -d)
cleanup() {
  [[ -n $broker_pid ]] && { kill "$broker_pid" 2>/dev/null || true; wait "$broker_pid" 2>/dev/null || true; }
  if [[ -n $server_pid ]]; then
    # Every program of this run's own prefix first: Wine's services would
    # outlive their server.
    wineserver -k 2>/dev/null || true
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# Debian's wine64 package keeps its programs out of PATH.
PATH=$PATH:/usr/lib/wine
wine=$(command -v wine64 || command -v wine)

if [[ ! -f $WINEPREFIX/system.reg ]]; then
  echo "== Creating the Wine prefix $WINEPREFIX"
  "$wine" wineboot -i >/dev/null 2>&1 || true
  wineserver -w
fi
# Kept in the foreground of its own job so that its pid is ours to stop.
wineserver -f -p &
server_pid=$!
# Ready once its socket is in its working directory; a Wine program started
# earlier would start a server of its own.
for _ in $(seq 200); do
  [[ -S /proc/$server_pid/cwd/socket ]] && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.05
done
# The first program of a server's life starts Wine's services, which keep its
# standard handles open as long as the server runs: started here, on
# /dev/null, they cannot hold a test's output pipe (CTest would wait for it).
"$wine" cmd /c exit </dev/null >/dev/null 2>&1 || true

/usr/bin/python3 tests/e2e/server_broker.py >"$work/broker.out" 2>"$work/broker.err" &
broker_pid=$!
for _ in $(seq 100); do
  [[ -s $work/broker.out ]] && break
  kill -0 "$broker_pid" 2>/dev/null || { cat "$work/broker.err" >&2; exit 1; }
  sleep 0.1
done
read -r broker_port _ <"$work/broker.out"
export BRINDLEPORT_TEST_BROKER=127.0.0.1:$broker_port

status=0
if (($#)); then
  ctest --test-dir "$build" --output-on-failure -j "$(nproc)" "$@" || status=$?
else
  # The tests of many runs at once load the machine by design (a hundred
  # Wine processes): they run last and alone, so that no other test's
  # time-outs are measured under that load.
  ctest --test-dir "$build" --output-on-failure -j "$(nproc)" -E '^ConcurrencyTest\.' ||
    status=$?
  ctest --test-dir "$build" --output-on-failure -R '^ConcurrencyTest\.' || status=$?
fi
exit "$status"
