#!/usr/bin/env bash
# Benchmarks brindleport against msmtp and a minimal floor client, over plain
# SMTP and implicit TLS, against smtp-sink (behind stunnel for TLS) on
# loopback. TLS is measured as users run it: the run's CA is added to the
# system trust store for the run (and removed again however the run ends),
# and SSL_CERT_FILE and SSL_CERT_DIR are unset for both programs. See
# bench/README.md. Never part of the tests.
#
#   bash bench/run.sh                 full run, results into bench/README.md
#   bash bench/run.sh --quick         sizes 1K,1M, 3 runs, README untouched
#
# Options:
#   --sizes LIST        comma-separated sizes (default 1K,1M,20M,200M)
#   --runs N            runs per program, size and mode (default: 21 for 1K,
#                       11 for 1M, 5 for larger)
#   --modes LIST        plain,tls (default both)
#   --startup-runs N    runs of each side of the start-up comparison
#                       (default 1000)
#   --quick             --sizes 1K,1M --runs 3 --startup-runs 200 --no-readme
#   --readme / --no-readme   write the table into bench/README.md or not
#   --no-install        do not call apt-get
#   --no-build          use build-bench/brindleport as it is
#   --binary FILE       benchmark FILE instead of build-bench/brindleport
#                       (implies --no-build), e.g. a build with other flags
#   --profile           afterwards, profile brindleport: callgrind on the 1M
#                       message, perf (cpu-clock) on the 20M one
#   --latency           also run the latency section: the 1K message through
#                       a relay that delays each direction (see README)
#   --latency-only      only the latency section (its table goes into the
#                       README unless --no-readme)
#   --rtt MS            round-trip time of the latency section (default 100)
#   --latency-runs N    runs per program and case (default 7)
set -euo pipefail

bench_dir=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$bench_dir/.." && pwd)
# Installing packages, the throw-away CA, a free port.
# shellcheck source=scripts/lib.sh
. "$repo/scripts/lib.sh"
out=$bench_dir/out
build=$repo/build-bench
binary=$build/brindleport

sizes=1K,1M,20M,200M
runs=""
modes=plain,tls
startup_runs=1000
readme=1
install=1
do_build=1
profile=0
latency=0
matrix=1
rtt_ms=100
latency_runs=7

while (($#)); do
  case $1 in
    --sizes) sizes=$2; shift ;;
    --runs) runs=$2; shift ;;
    --modes) modes=$2; shift ;;
    --startup-runs) startup_runs=$2; shift ;;
    --quick) sizes=1K,1M; runs=3; startup_runs=200; readme=0 ;;
    --readme) readme=1 ;;
    --no-readme) readme=0 ;;
    --no-install) install=0 ;;
    --no-build) do_build=0 ;;
    --binary) binary=$(realpath "$2"); do_build=0; shift ;;
    --profile) profile=1 ;;
    --latency) latency=1 ;;
    --latency-only) latency=1; matrix=0 ;;
    --rtt) rtt_ms=$2; shift ;;
    --latency-runs) latency_runs=$2; shift ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "run.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

log() { printf '[bench %s] %s\n' "$(date +%H:%M:%S)" "$*" >&2; }
die() { log "error: $*"; exit 1; }

# Lists listeners on TCP port 25, any address.
port25() { ss -ltnH 2>/dev/null | awk '$4 ~ /:25$/' || true; }

# ---------------------------------------------------------------- install ---
install_packages() {
  local packages=(postfix stunnel4 msmtp python3 openssl ca-certificates
                  build-essential cmake ninja-build pkg-config libssl-dev
                  libidn2-dev libunistring-dev iproute2 valgrind strace linux-perf)
  local missing
  mapfile -t missing < <(missing_packages "${packages[@]}")
  ((${#missing[@]})) || return 0
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  log "installing ${missing[*]}"
  local before
  before=$(port25)
  # Postfix comes only for smtp-sink: no mail system is configured, so its
  # daemon has nothing to start.
  echo "postfix postfix/main_mailer_type select No configuration" |
    "${sudo[@]}" debconf-set-selections
  "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 \
    install -y -qq --no-install-recommends "${missing[@]}" >"$out/apt.log" 2>&1 ||
    { tail -20 "$out/apt.log" >&2; die "apt-get install failed"; }
  if [ -z "$before" ] && [ -n "$(port25)" ]; then
    # Something the install started: stop the mail system it brought.
    "${sudo[@]}" postfix stop >/dev/null 2>&1 || true
    sleep 1
    [ -z "$(port25)" ] || die "port 25 is taken after installing: $(port25)"
  fi
}

# ------------------------------------------------------------------ build ---
build_all() {
  if ((do_build)); then
    log "building brindleport (release) in $build"
    # FindOpenSSL caches the library paths it found; forgetting them lets a
    # change between shared and static linking reach an existing build.
    cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DBRINDLEPORT_TESTS=OFF -U 'OPENSSL_*' -U 'LIB_EAY*' -U 'SSL_EAY*' \
      >"$out/cmake.log" 2>&1 ||
      { tail -20 "$out/cmake.log" >&2; die "cmake configure failed"; }
    rm -f "$out/build-note"
    if ! cmake --build "$build" -j2 --target brindleport >>"$out/cmake.log" 2>&1; then
      tail -30 "$out/cmake.log" >&2
      [ -x "$binary" ] || die "building brindleport failed"
      # The tree is shared and may be mid-edit: measure the last good build.
      log "warning: building brindleport failed; measuring the previous build"
      echo "the latest build failed; this is the previous build of $(date -r "$binary" -u '+%Y-%m-%d %H:%M UTC')" \
        >"$out/build-note"
    fi
  fi
  [ -x "$binary" ] || die "no $binary"
  cc -O2 -Wall -Wextra -o "$out/measure" "$bench_dir/measure.c"
  # The floor links OpenSSL statically and without PIE when it can, so that
  # loading and relocating libcrypto does not count against it.
  cc -O2 -Wall -Wextra -no-pie -o "$out/floor" "$bench_dir/floor.c" \
    -Wl,-Bstatic -lssl -lcrypto -Wl,-Bdynamic -pthread 2>/dev/null ||
    cc -O2 -Wall -Wextra -o "$out/floor" "$bench_dir/floor.c" -lssl -lcrypto
  cc -O2 -Wall -Wextra -DFLOOR_PLAIN_ONLY -o "$out/floor-plain" "$bench_dir/floor.c"
}

# -------------------------------------------------------------- processes ---
pids=()
# Set by start_sink and start_stunnel.
sink_port="" tls_port="" vsink_port="" vtls_port=""
# The run's CA in the system trust store, while it is there.
system_ca=""
cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  pids=()
  remove_system_ca
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Prints the port that process $1 listens on, waiting up to 5 s for it.
listen_port() {
  local pid=$1 i port
  for i in $(seq 1 100); do
    port=$(ss -ltnpH 2>/dev/null |
      awk -v p="pid=$pid," 'index($0, p) { n = split($4, a, ":"); print a[n]; exit }')
    [ -n "$port" ] && { echo "$port"; return 0; }
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}

make_pki() {
  local pki=$out/pki
  rm -rf "$pki"
  # A fresh CA and server certificate each run; no key is ever kept in git.
  make_test_ca "$pki" "Bench CA" rsa
  chmod 600 "$pki"/*.key
}

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Adds the run's CA to the system trust store, as an administrator adds a
# company CA: both programs then find it without being told.
add_system_ca() {
  system_ca=/usr/local/share/ca-certificates/brindleport-bench-$$.crt
  as_root cp "$out/pki/ca.pem" "$system_ca"
  as_root update-ca-certificates >"$out/update-ca.log" 2>&1 ||
    die "update-ca-certificates failed: $(tail -3 "$out/update-ca.log")"
  log "the run's CA is in the system trust store ($system_ca) until the run ends"
}

remove_system_ca() {
  [ -n "$system_ca" ] || return 0
  # update-ca-certificates takes the certificate out of the bundle file but
  # leaves its links in the directory: those go by name.
  local link
  link=$(basename "$system_ca" .crt).pem
  as_root rm -f "$system_ca"
  as_root find /etc/ssl/certs -maxdepth 1 -lname "$link" -delete
  as_root rm -f "/etc/ssl/certs/$link"
  as_root update-ca-certificates >>"$out/update-ca.log" 2>&1 ||
    log "warning: update-ca-certificates failed after removing $system_ca"
  system_ca=""
}

# Starts smtp-sink on a free loopback port: sets ${1}_pid and ${1}_port.
# Further arguments go to smtp-sink.
start_sink() {
  local name=$1 user=() pid port
  shift
  # smtp-sink refuses to keep root privileges.
  [ "$(id -u)" -ne 0 ] || user=(-u nobody)
  smtp-sink -4 "${user[@]}" -t 120 "$@" 127.0.0.1:0 64 \
    >"$out/$name.out" 2>"$out/$name.err" &
  pid=$!
  pids+=("$pid")
  port=$(listen_port "$pid") || die "smtp-sink did not start: $(cat "$out/$name.err")"
  printf -v "${name}_pid" '%s' "$pid"
  printf -v "${name}_port" '%s' "$port"
  log "$name: smtp-sink pid $pid on 127.0.0.1:$port"
}

# Starts stunnel on a free loopback port in front of port $2: sets ${1}_pid
# and ${1}_port.
start_stunnel() {
  local name=$1 backend=$2 port pid
  for _ in 1 2 3; do
    port=$(free_port)
    printf '%s\n' "foreground = yes" "pid =" "debug = 3" "output = $out/$name.log" \
      "[smtps]" "accept = 127.0.0.1:$port" "connect = 127.0.0.1:$backend" \
      "cert = $out/pki/server.pem" "key = $out/pki/server.key" >"$out/$name.conf"
    stunnel4 "$out/$name.conf" >>"$out/$name.err" 2>&1 &
    pid=$!
    pids+=("$pid")
    if [ "$(listen_port "$pid")" = "$port" ]; then
      printf -v "${name}_pid" '%s' "$pid"
      printf -v "${name}_port" '%s' "$port"
      log "$name: stunnel pid $pid on 127.0.0.1:$port"
      return 0
    fi
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  die "stunnel did not start: $(tail -3 "$out/$name.err")"
}

start_servers() {
  # -c writes "sess=N quit=N mesg=N" each time a message ends: the received
  # count of the timed runs.
  start_sink sink -c
  start_stunnel tls "$sink_port"
  # A second pair keeps a copy of each message for the untimed content
  # check; writing to disk would slow the timed sink down.
  rm -rf "$out/dump"
  mkdir -p "$out/dump"
  [ "$(id -u)" -ne 0 ] || chown nobody "$out/dump"
  start_sink vsink -d "$out/dump/m."
  start_stunnel vtls "$vsink_port"
}

# --------------------------------------------------------------- programs ---
# Writes brindleport's and msmtp's settings for mode $1 (plain or tls)
# against port $2, named $3.
setup_programs() {
  local mode=$1 port=$2 tag=$3 tls
  if [ "$mode" = tls ]; then tls=1; else tls=0; fi
  mkdir -p "$out/bp-$tag"
  cp "$binary" "$out/bp-$tag/brindleport"
  printf '[sendmail]\nsmtp_server=127.0.0.1\nsmtp_port=%s\nauth=0\nuse_ssltls=%s\n' \
    "$port" "$tls" >"$out/bp-$tag/Brindleport.ini"
  rm -f "$out/bp-$tag/Brindleport.log"
  if ((tls)); then tls=on; else tls=off; fi
  printf '%s\n' "defaults" "account bench" "host 127.0.0.1" "port $port" "auth off" \
    "tls $tls" "tls_starttls off" "tls_trust_file system" \
    "account default : bench" >"$out/msmtp-$tag.conf"
  chmod 600 "$out/msmtp-$tag.conf"
}

setup_all_programs() {
  setup_programs plain "$sink_port" plain
  setup_programs tls "$tls_port" tls
  setup_programs plain "$vsink_port" vplain
  setup_programs tls "$vtls_port" vtls
  mkdir -p "$out/bp-missing"
  cp "$binary" "$out/bp-missing/brindleport"
  rm -f "$out/bp-missing/Brindleport.ini" "$out/bp-missing/Brindleport.log"
}

# Prints the command line for program $1 in setup $2 (plain, tls, vplain, vtls).
command_for() {
  local envelope="sender@example.com rcpt@example.com hidden@example.com"
  case $1 in
    brindleport) echo "$out/bp-$2/brindleport" ;;
    brindleport-bundle) echo "$out/bp-$2/brindleport" ;;
    # A web application's call: recipients from the headers (Bcc removed),
    # the envelope sender given as -f.
    msmtp) echo "msmtp -C $out/msmtp-$2.conf -t -f sender@example.com" ;;
    floor)
      case $2 in
        plain) echo "$out/floor-plain 127.0.0.1 $sink_port $envelope" ;;
        vplain) echo "$out/floor-plain 127.0.0.1 $vsink_port $envelope" ;;
        tls) echo "$out/floor --tls $out/pki/ca.pem 127.0.0.1 $tls_port $envelope" ;;
        vtls) echo "$out/floor --tls $out/pki/ca.pem 127.0.0.1 $vtls_port $envelope" ;;
      esac ;;
  esac
}

# Runs program $1 in setup $2 on the $3 message; prints the measure line
# "wall user sys maxrss minflt status".
run_program() {
  local prog=$1 setup=$2 size=$3 input
  if [ "$prog" = floor ]; then input=$out/msg-$size.wire; else input=$out/msg-$size.eml; fi
  # Trust as on a user's machine: the system store, no variables; for
  # brindleport-bundle, a CA directory without hash links, so that the
  # system's bundle file decides.
  local trust=(-u SSL_CERT_FILE -u SSL_CERT_DIR)
  [ "$prog" != brindleport-bundle ] || trust=(-u SSL_CERT_FILE SSL_CERT_DIR="$out/empty-certs")
  # shellcheck disable=SC2046 # the command line is split on purpose
  env "${trust[@]}" "$out/measure" -t 900 "$input" \
    "$out/logs/$prog-$setup-$size.log" -- $(command_for "$prog" "$setup")
}

# The programs measured for size $1 in mode $2: brindleport, msmtp and the
# floor; over TLS at 1K also brindleport on a CA directory without hash
# links, where the whole bundle file is read.
programs_for() {
  if [ "$2" = tls ] && [ "$1" = 1K ]; then
    echo "brindleport msmtp floor brindleport-bundle"
  else
    echo "brindleport msmtp floor"
  fi
}

received_count() {
  tr '\r' '\n' <"$out/sink.out" | awk -F'mesg=' 'NF > 1 { n = $2 + 0 } END { print n + 0 }'
}

# Waits (at most $2 x 20 ms) until the sink has counted more than $1
# messages; prints the count.
wait_received() {
  local before=$1 tries=$2 i n
  for ((i = 0; i < tries; i++)); do
    n=$(received_count)
    ((n > before)) && break
    sleep 0.02
  done
  echo "$n"
}

# Prints the dumped message once its file has stopped growing (at most 5 s).
wait_dump() {
  local i file="" size last=-1
  for i in $(seq 1 100); do
    file=$(find "$out/dump" -type f -name 'm.*' | head -1)
    if [ -n "$file" ]; then
      size=$(stat -c %s "$file")
      [ "$size" = "$last" ] && break
      last=$size
    fi
    sleep 0.05
  done
  echo "$file"
}

# Submits the $2 message once with each program through the dumping sink in
# mode $1 and checks what arrived; appends one row per program to $checks.
check_content() {
  local mode=$1 size=$2 prog line result dump
  for prog in $(programs_for "$size" "$mode"); do
    rm -f "$out"/dump/m.*
    line=$(run_program "$prog" "v$mode" "$size")
    if [ "${line##* }" != 0 ]; then
      result="exit ${line##* }"
    else
      dump=$(wait_dump)
      if [ -z "$dump" ]; then
        result="nothing arrived"
      else
        result=$(python3 "$bench_dir/verify.py" "$dump" "$out/msg-$size.eml" \
          sender@example.com rcpt@example.com hidden@example.com) || true
      fi
    fi
    printf '%s\t%s\t%s\t%s\n' "$size" "$mode" "$prog" "$result" >>"$checks"
    [[ $result == ok* ]] || log "content check $prog $size $mode: $result"
  done
  rm -f "$out"/dump/m.*
}

# Times program $1 in mode $2 on the $3 message, run $4; appends one row to
# $results and prints "status:received".
measure_one() {
  local prog=$1 mode=$2 size=$3 run=$4 line before after
  before=$(received_count)
  line=$(run_program "$prog" "$mode" "$size")
  if [ "${line##* }" = 0 ]; then
    after=$(wait_received "$before" 100)
  else
    after=$(wait_received "$before" 5)
  fi
  # shellcheck disable=SC2086 # line holds six numbers
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$size" "$mode" "$prog" "$run" \
    $line "$((after - before))" >>"$results"
  printf '%s' "${line##* }:$((after - before))"
}

run_matrix() {
  local size mode run n prog status order
  local -A failed
  for size in ${sizes//,/ }; do
    for mode in ${modes//,/ }; do
      if [ -n "$runs" ]; then n=$runs
      else case $size in 1K) n=21 ;; 1M) n=11 ;; *) n=5 ;; esac; fi
      log "$size $mode: content check, then $n timed runs each"
      check_content "$mode" "$size"
      failed=()
      for ((run = 1; run <= n; run++)); do
        # Alternate who goes first, so neither always meets a warmer cache.
        order=$(programs_for "$size" "$mode")
        ((run % 2)) || order="msmtp brindleport${order#brindleport msmtp}"
        for prog in $order; do
          [ -z "${failed[$prog]:-}" ] || continue
          status=$(measure_one "$prog" "$mode" "$size" "$run")
          if [ "$status" != "0:1" ]; then
            log "$prog $size $mode run $run: exit ${status%%:*}, received ${status##*:}" \
              "(see $out/logs/$prog-$mode-$size.log)"
            # A failing brindleport is recorded once, not retried every run.
            [[ $prog != brindleport* ]] || failed[$prog]=1
          fi
        done
      done
    done
  done
}

# ----------------------------------------------------------------- start-up ---
run_startup() {
  log "start-up: missing settings file vs /bin/true, $startup_runs runs each"
  rm -f "$out/bp-missing/Brindleport.log"
  local i prog order line
  printf 'run\tprogram\twall_s\tuser_s\tsys_s\tmaxrss_kb\tminflt\tstatus\n' >"$startup"
  # Taking turns, so a change in the machine's load hits both alike; runs
  # before the first count as warm-up.
  for ((i = -20; i <= startup_runs; i++)); do
    if ((i % 2)); then order="brindleport true"; else order="true brindleport"; fi
    for prog in $order; do
      if [ "$prog" = true ]; then
        line=$("$out/measure" /dev/null /dev/null -- /bin/true)
      else
        line=$("$out/measure" /dev/null /dev/null -- "$out/bp-missing/brindleport")
      fi
      # shellcheck disable=SC2086 # line holds six numbers
      ((i < 1)) || printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$i" "$prog" $line >>"$startup"
    done
  done
  # OpenSSL reads its configuration file when it is initialised: whether a
  # run opens it shows whether that run initialised the library.
  local mode
  for mode in plain tls; do
    strace -f -qq -e trace=openat -o "$out/strace-$mode.txt" \
      env -u SSL_CERT_FILE -u SSL_CERT_DIR "$out/bp-$mode/brindleport" \
      <"$out/msg-1K.eml" >/dev/null 2>&1 || true
    if grep -q 'openssl\.cnf' "$out/strace-$mode.txt"; then
      echo yes >"$out/openssl-init-$mode"
    else
      echo no >"$out/openssl-init-$mode"
    fi
  done
}

# ----------------------------------------------------------------- profile ---
run_profile() {
  local mode
  python3 "$bench_dir/genmsg.py" 1M "$out"
  python3 "$bench_dir/genmsg.py" 20M "$out"
  for mode in plain tls; do
    log "profiling brindleport, 1M $mode, callgrind"
    env -u SSL_CERT_FILE -u SSL_CERT_DIR valgrind --tool=callgrind \
      --callgrind-out-file="$out/callgrind.$mode.out" "$out/bp-$mode/brindleport" \
      <"$out/msg-1M.eml" >/dev/null 2>"$out/callgrind.$mode.log" || true
    callgrind_annotate --inclusive=no "$out/callgrind.$mode.out" 2>/dev/null |
      head -60 >"$out/callgrind.$mode.txt" || true
    # perf needs no hardware counters with the cpu-clock event; it sees the
    # kernel's share too, which callgrind cannot.
    log "profiling brindleport, 20M $mode, perf"
    if env -u SSL_CERT_FILE -u SSL_CERT_DIR perf record -q -e cpu-clock -F 4000 -g \
         -o "$out/perf.$mode.data" "$out/bp-$mode/brindleport" \
         <"$out/msg-20M.eml" >/dev/null 2>"$out/perf.$mode.log"; then
      perf report -i "$out/perf.$mode.data" --stdio --no-children \
        --sort dso,symbol -g none 2>/dev/null | grep -v '^#' | grep -v '^$' |
        head -40 >"$out/perf.$mode.txt" || true
    fi
  done
  log "profiles: $out/callgrind.{plain,tls}.txt $out/perf.{plain,tls}.txt"
}

# ----------------------------------------------------------------- latency ---
# The 1K message to two recipients through a relay that delays each
# direction by half the round-trip time (the TCP connect is not delayed), to
# a small submission server (latency_server.py) on a clear-text port with
# STARTTLS and on an implicit TLS port. Both log in, with LOGIN or PLAIN.
# brindleport also runs with pipelining=0: its lock-step dialogue, as before.
# Every run is also made through a second relay that delays nothing: the
# same work without the distance, so the round trips waited can be told
# apart from the CPU time of the run (and from a loaded machine's delays).
latency_cases="starttls-login starttls-plain implicit-login implicit-plain"

# Starts a relay named $1 delaying each direction by $3 ms in front of port
# $2; its port is then in $out/$1.relay.
start_relay() {
  local name=$1 backend=$2 delay=$3 file=$out/$1.relay i
  rm -f "$file"
  python3 "$bench_dir/latency_relay.py" "$delay" "$backend" --port-file "$file" \
    >/dev/null 2>"$out/$name-relay.err" &
  pids+=($!)
  for i in $(seq 100); do [ -s "$file" ] && break; sleep 0.1; done
  [ -s "$file" ] || die "latency relay $name did not start: $(cat "$out/$name-relay.err")"
}

# Starts a latency server (mode $1: starttls or implicit) and two relays in
# front of it; sets lat_<mode>_port (the delaying relay's) and
# lat0_<mode>_port (the other's).
start_latency_pair() {
  local mode=$1 extra=() port_file=$out/lat-$1.port i port
  [ "$mode" = implicit ] && extra=(--implicit-tls)
  rm -f "$port_file" "$out/lat-$mode.count"
  python3 "$bench_dir/latency_server.py" --cert "$out/pki/server.pem" \
    --key "$out/pki/server.key" "${extra[@]}" --port-file "$port_file" \
    --count-file "$out/lat-$mode.count" >/dev/null 2>"$out/lat-$mode.err" &
  pids+=($!)
  for i in $(seq 100); do [ -s "$port_file" ] && break; sleep 0.1; done
  [ -s "$port_file" ] || die "latency server ($mode) did not start: $(cat "$out/lat-$mode.err")"
  port=$(cat "$port_file")
  start_relay "lat-$mode" "$port" "$(awk -v r="$rtt_ms" 'BEGIN { print r / 2 }')"
  start_relay "lat0-$mode" "$port" 0
  printf -v "lat_${mode}_port" '%s' "$(cat "$out/lat-$mode.relay")"
  printf -v "lat0_${mode}_port" '%s' "$(cat "$out/lat0-$mode.relay")"
  log "latency $mode: server on $port, relay ($rtt_ms ms round trip) on" \
    "$(cat "$out/lat-$mode.relay"), relay (0 ms) on $(cat "$out/lat0-$mode.relay")"
}

# Writes brindleport's and msmtp's settings for latency case $1 through
# relay $2 (lat or lat0).
setup_latency_case() {
  local lcase=$1 relay=$2 mode=${1%-*} mechanism=${1#*-} port tls
  if [ "$mode" = starttls ]; then tls="use_starttls=1"; else tls="use_ssltls=1"; fi
  local var=${relay}_${mode}_port
  port=${!var}
  local pipelining dir
  for pipelining in 1 0; do
    dir=$out/bp-$relay-$lcase-$pipelining
    mkdir -p "$dir"
    cp "$binary" "$dir/brindleport"
    printf '%s\n' "[sendmail]" "smtp_server=127.0.0.1" "smtp_port=$port" "auth=1" \
      "auth_username=bench" "auth_password=bench-pass" "auth_mechanism=$mechanism" \
      "$tls" "pipelining=$pipelining" >"$dir/Brindleport.ini"
    rm -f "$dir/Brindleport.log"
  done
  local starttls=off
  [ "$mode" = starttls ] && starttls=on
  printf '%s\n' "defaults" "account bench" "host 127.0.0.1" "port $port" \
    "auth $mechanism" "user bench" "password bench-pass" "tls on" \
    "tls_starttls $starttls" "tls_trust_file system" "account default : bench" \
    >"$out/msmtp-$relay-$lcase.conf"
  chmod 600 "$out/msmtp-$relay-$lcase.conf"
}

latency_count() { cat "$out/lat-$1.count" 2>/dev/null || echo 0; }

run_latency() {
  local lcase mode run prog order line before after i cmd relay rtt
  start_latency_pair starttls
  start_latency_pair implicit
  for lcase in $latency_cases; do
    setup_latency_case "$lcase" lat
    setup_latency_case "$lcase" lat0
  done
  printf 'case\trtt_ms\tprogram\trun\twall_s\tuser_s\tsys_s\tmaxrss_kb\tminflt\tstatus\treceived\n' \
    >"$latency_results"
  log "latency: $rtt_ms ms and 0 ms round trip, $latency_runs runs per program and case"
  for lcase in $latency_cases; do
    mode=${lcase%-*}
    for ((run = 1; run <= latency_runs; run++)); do
      order="brindleport msmtp brindleport-lockstep"
      ((run % 2)) || order="msmtp brindleport-lockstep brindleport"
      for relay in lat lat0; do
        rtt=$rtt_ms
        [ "$relay" = lat ] || rtt=0
        for prog in $order; do
          before=$(latency_count "$mode")
          case $prog in
            brindleport) cmd=("$out/bp-$relay-$lcase-1/brindleport") ;;
            brindleport-lockstep) cmd=("$out/bp-$relay-$lcase-0/brindleport") ;;
            msmtp) cmd=(msmtp -C "$out/msmtp-$relay-$lcase.conf" -t -f sender@example.com) ;;
          esac
          line=$(env -u SSL_CERT_FILE -u SSL_CERT_DIR "$out/measure" -t 120 \
            "$out/msg-1K.eml" "$out/logs/$relay-$prog-$lcase.log" -- "${cmd[@]}")
          # The server counts a message once its "." has been read.
          for i in $(seq 50); do
            after=$(latency_count "$mode")
            ((after > before)) && break
            sleep 0.02
          done
          # shellcheck disable=SC2086 # line holds six numbers
          printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$lcase" "$rtt" "$prog" \
            "$run" $line "$((after - before))" >>"$latency_results"
          [ "${line##* }" = 0 ] || log "latency $prog $lcase ($rtt ms) run $run: exit ${line##* }"
        done
      done
    done
  done
}

# -------------------------------------------------------------------- main ---
mkdir -p "$out" "$out/logs"
[ "$(uname -s)" = Linux ] || die "Linux only"
port25_before=$(port25)
[ -z "$port25_before" ] || log "note: port 25 was already in use before the run: $port25_before"
((install)) && install_packages
build_all

if ((matrix)); then
  for size in ${sizes//,/ }; do
    log "generating the $size message"
    python3 "$bench_dir/genmsg.py" "$size" "$out"
  done
fi
[ -f "$out/msg-1K.eml" ] || python3 "$bench_dir/genmsg.py" 1K "$out"

make_pki
add_system_ca
rm -rf "$out/empty-certs"
mkdir -p "$out/empty-certs"
if ((matrix)); then
  start_servers
  setup_all_programs
fi

stamp=$(date -u +%Y%m%dT%H%M%SZ)
results=$out/results-$stamp.tsv
printf 'size\tmode\tprogram\trun\twall_s\tuser_s\tsys_s\tmaxrss_kb\tminflt\tstatus\treceived\n' \
  >"$results"
checks=$out/checks-$stamp.tsv
startup=$out/startup-$stamp.tsv
printf 'size\tmode\tprogram\tresult\n' >"$checks"
rm -f "$out"/logs/*.log

echo "$binary" >"$out/binary"
cut -d' ' -f1-3 /proc/loadavg >"$out/loadavg.start"
if ((matrix)); then
  run_matrix
  run_startup
  ((profile)) && run_profile
fi
cut -d' ' -f1-3 /proc/loadavg >"$out/loadavg.end"
if ((latency)); then
  latency_results=$out/latency-$stamp.tsv
  run_latency
  cut -d' ' -f1-3 /proc/loadavg >"$out/loadavg.latency-end"
fi

cleanup
port25_after=$(port25)
if [ -n "$port25_after" ] && [ -z "$port25_before" ]; then
  log "warning: something now listens on port 25: $port25_after"
fi

if ((matrix)); then
  report_args=(--results "$results" --checks "$checks" --out "$out/results.md"
               --startup "$startup" --out-dir "$out")
  ((readme)) && report_args+=(--readme "$bench_dir/README.md")
  python3 "$bench_dir/report.py" "${report_args[@]}"
  log "results: $results, table: $out/results.md"
  cat "$out/results.md"
fi
if ((latency)); then
  latency_args=(--results "$latency_results" --rtt-ms "$rtt_ms" --out "$out/latency.md"
                --out-dir "$out")
  ((readme)) && latency_args+=(--readme "$bench_dir/README.md")
  python3 "$bench_dir/latency_report.py" "${latency_args[@]}"
  log "latency results: $latency_results, table: $out/latency.md"
  cat "$out/latency.md"
fi
