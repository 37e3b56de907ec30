#!/usr/bin/env bash
# Benchmarks brindleport against msmtp and a minimal floor client, over plain
# SMTP and implicit TLS, against smtp-sink (behind stunnel for TLS) on
# loopback. See bench/README.md. Never part of the tests.
#
#   bash bench/run.sh                 full run, results into bench/README.md
#   bash bench/run.sh --quick         sizes 1K,1M, 3 runs, README untouched
#
# Options:
#   --sizes LIST        comma-separated sizes (default 1K,1M,20M,200M)
#   --runs N            runs per program, size and mode (default: 21 for 1K,
#                       11 for 1M, 5 for larger)
#   --modes LIST        plain,tls (default both)
#   --startup-runs N    repetitions of the start-up comparison (default 1000)
#   --quick             --sizes 1K,1M --runs 3 --startup-runs 200 --no-readme
#   --readme / --no-readme   write the table into bench/README.md or not
#   --no-install        do not call apt-get
#   --no-build          use build-bench/brindleport as it is
#   --profile           afterwards, profile brindleport on the 1M case
set -euo pipefail

bench_dir=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$bench_dir/.." && pwd)
out=$bench_dir/out
build=$repo/build-bench

sizes=1K,1M,20M,200M
runs=""
modes=plain,tls
startup_runs=1000
readme=1
install=1
do_build=1
profile=0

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
    --profile) profile=1 ;;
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
  local packages=(postfix stunnel4 msmtp time hyperfine python3 openssl
                  build-essential cmake ninja-build pkg-config libssl-dev
                  libidn2-dev iproute2 valgrind strace)
  local missing=() p
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
      missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  log "installing ${missing[*]}"
  local before
  before=$(port25)
  # Postfix comes only for smtp-sink: no mail system is configured, so its
  # daemon has nothing to start.
  echo "postfix postfix/main_mailer_type select No configuration" |
    $sudo debconf-set-selections
  $sudo apt-get -o DPkg::Lock::Timeout=600 update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 \
    install -y -qq --no-install-recommends "${missing[@]}" >"$out/apt.log" 2>&1 ||
    { tail -20 "$out/apt.log" >&2; die "apt-get install failed"; }
  if [ -z "$before" ] && [ -n "$(port25)" ]; then
    # Something the install started: stop the mail system it brought.
    $sudo postfix stop >/dev/null 2>&1 || true
    sleep 1
    [ -z "$(port25)" ] || die "port 25 is taken after installing: $(port25)"
  fi
}

# ------------------------------------------------------------------ build ---
build_all() {
  if ((do_build)); then
    log "building brindleport (release) in $build"
    cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DBRINDLEPORT_TESTS=OFF >"$out/cmake.log" 2>&1 ||
      { tail -20 "$out/cmake.log" >&2; die "cmake configure failed"; }
    cmake --build "$build" -j2 --target brindleport >>"$out/cmake.log" 2>&1 ||
      { tail -30 "$out/cmake.log" >&2; die "building brindleport failed"; }
  fi
  [ -x "$build/brindleport" ] || die "no $build/brindleport"
  cc -O2 -Wall -Wextra -o "$out/measure" "$bench_dir/measure.c"
  cc -O2 -Wall -Wextra -o "$out/floor" "$bench_dir/floor.c" -lssl -lcrypto
}

# -------------------------------------------------------------- processes ---
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  pids=()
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

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

make_pki() {
  local pki=$out/pki
  rm -rf "$pki"
  mkdir -p "$pki"
  # A fresh CA and server certificate each run; no key is ever kept in git.
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Bench CA" \
    -keyout "$pki/ca.key" -out "$pki/ca.pem" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" \
    -keyout "$pki/server.key" -out "$pki/server.csr" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n' \
    >"$pki/server.ext"
  openssl x509 -req -in "$pki/server.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" \
    -CAcreateserial -days 2 -extfile "$pki/server.ext" -out "$pki/server.pem" 2>/dev/null
  chmod 600 "$pki"/*.key
}

start_sink() {
  local user=()
  # smtp-sink refuses to keep root privileges.
  [ "$(id -u)" -ne 0 ] || user=(-u nobody)
  : >"$out/sink.counters"
  # -c writes "sess=N quit=N mesg=N" each time a message ends: the received count.
  smtp-sink -4 -c "${user[@]}" -t 120 127.0.0.1:0 64 \
    >"$out/sink.counters" 2>"$out/sink.err" &
  sink_pid=$!
  pids+=("$sink_pid")
  sink_port=$(listen_port "$sink_pid") || die "smtp-sink did not start: $(cat "$out/sink.err")"
  log "smtp-sink pid $sink_pid on 127.0.0.1:$sink_port"
}

start_stunnel() {
  local try
  for try in 1 2 3; do
    tls_port=$(free_port)
    cat >"$out/stunnel.conf" <<EOF
foreground = yes
pid =
debug = 3
output = $out/stunnel.log
[smtps]
accept = 127.0.0.1:$tls_port
connect = 127.0.0.1:$sink_port
cert = $out/pki/server.pem
key = $out/pki/server.key
EOF
    stunnel4 "$out/stunnel.conf" >>"$out/stunnel.err" 2>&1 &
    stunnel_pid=$!
    pids+=("$stunnel_pid")
    if [ "$(listen_port "$stunnel_pid")" = "$tls_port" ]; then
      log "stunnel pid $stunnel_pid on 127.0.0.1:$tls_port"
      return 0
    fi
    kill "$stunnel_pid" 2>/dev/null || true
    wait "$stunnel_pid" 2>/dev/null || true
  done
  die "stunnel did not start: $(tail -3 "$out/stunnel.err")"
}

# --------------------------------------------------------------- programs ---
setup_programs() {
  local mode port tls
  for mode in plain tls; do
    if [ "$mode" = tls ]; then port=$tls_port; tls=1; else port=$sink_port; tls=0; fi
    mkdir -p "$out/bp-$mode"
    cp "$build/brindleport" "$out/bp-$mode/brindleport"
    printf '[sendmail]\nsmtp_server=127.0.0.1\nsmtp_port=%s\nauth=0\nuse_ssltls=%s\n' \
      "$port" "$tls" >"$out/bp-$mode/Brindleport.ini"
    rm -f "$out/bp-$mode/Brindleport.log"
    if ((tls)); then tls=on; else tls=off; fi
    cat >"$out/msmtp-$mode.conf" <<EOF
defaults
account bench
host 127.0.0.1
port $port
auth off
tls $tls
tls_starttls off
tls_trust_file $out/pki/ca.pem
account default : bench
EOF
    chmod 600 "$out/msmtp-$mode.conf"
  done
  mkdir -p "$out/bp-missing"
  cp "$build/brindleport" "$out/bp-missing/brindleport"
  rm -f "$out/bp-missing/Brindleport.ini"
}

# Prints the command line for program $1 in mode $2.
command_for() {
  case $1 in
    brindleport) echo "$out/bp-$2/brindleport" ;;
    # A web application's call: recipients from the headers (Bcc removed),
    # the envelope sender given as -f.
    msmtp) echo "msmtp -C $out/msmtp-$2.conf -t -f sender@example.com" ;;
    floor)
      if [ "$2" = tls ]; then
        echo "$out/floor --tls $out/pki/ca.pem 127.0.0.1 $tls_port sender@example.com rcpt@example.com hidden@example.com"
      else
        echo "$out/floor 127.0.0.1 $sink_port sender@example.com rcpt@example.com hidden@example.com"
      fi ;;
  esac
}

received_count() {
  tr '\r' '\n' <"$out/sink.counters" | awk -F'mesg=' 'NF > 1 { n = $2 + 0 } END { print n + 0 }'
}

# Waits (bounded) until the sink has counted more than $1 messages; prints the count.
wait_received() {
  local before=$1 tries=$2 i n
  for ((i = 0; i < tries; i++)); do
    n=$(received_count)
    ((n > before)) && break
    sleep 0.02
  done
  echo "$n"
}

# Runs program $1, mode $2, size $3, run $4; appends one row to the results.
measure_one() {
  local prog=$1 mode=$2 size=$3 run=$4 input line before after received
  if [ "$prog" = floor ]; then input=$out/msg-$size.wire; else input=$out/msg-$size.eml; fi
  before=$(received_count)
  # shellcheck disable=SC2046 # the command line is split on purpose
  line=$(SSL_CERT_FILE=$out/pki/ca.pem "$out/measure" -t 900 "$input" \
    "$out/logs/$prog-$mode-$size.log" -- $(command_for "$prog" "$mode"))
  set -- $line
  if [ "$5" -eq 0 ]; then after=$(wait_received "$before" 100); else after=$(wait_received "$before" 5); fi
  received=$((after - before))
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$size" "$mode" "$prog" "$run" \
    "$1" "$2" "$3" "$4" "$5" "$received" >>"$results"
  printf '%s' "$5:$received"
}

run_matrix() {
  local size mode run n prog status order
  for size in ${sizes//,/ }; do
    for mode in ${modes//,/ }; do
      if [ -n "$runs" ]; then n=$runs
      else case $size in 1K) n=21 ;; 1M) n=11 ;; *) n=5 ;; esac; fi
      local bp_failed=0
      log "$size $mode: $n runs each"
      for ((run = 1; run <= n; run++)); do
        # Alternate who goes first, so neither always meets a warmer cache.
        if ((run % 2)); then order="brindleport msmtp floor"; else order="msmtp brindleport floor"; fi
        for prog in $order; do
          if [ "$prog" = brindleport ] && ((bp_failed)); then continue; fi
          status=$(measure_one "$prog" "$mode" "$size" "$run")
          if [ "$status" != "0:1" ]; then
            log "$prog $size $mode run $run: exit ${status%%:*}, received ${status##*:}" \
              "(see $out/logs/$prog-$mode-$size.log)"
            # A failing brindleport is recorded once, not retried every run.
            [ "$prog" = brindleport ] && bp_failed=1
          fi
        done
      done
    done
  done
}

# ----------------------------------------------------------------- start-up ---
run_startup() {
  log "start-up: missing settings file vs /bin/true, $startup_runs runs"
  rm -f "$out/bp-missing/Brindleport.log"
  local status=0
  "$out/bp-missing/brindleport" </dev/null >/dev/null 2>&1 || status=$?
  echo "$status" >"$out/startup.status"
  [ -s "$out/bp-missing/Brindleport.log" ] && cp "$out/bp-missing/Brindleport.log" "$out/startup.notice"
  hyperfine -N -i --style none --warmup 50 --runs "$startup_runs" \
    --export-json "$out/startup.json" \
    "$out/bp-missing/brindleport" /bin/true >"$out/startup.txt" 2>&1 ||
    log "hyperfine failed: $(tail -3 "$out/startup.txt")"
  # OpenSSL reads its configuration file when it is initialised: whether a
  # run opens it shows whether that run initialised the library.
  local mode
  for mode in plain tls; do
    strace -f -qq -e trace=openat -o "$out/strace-$mode.txt" \
      env SSL_CERT_FILE="$out/pki/ca.pem" "$out/bp-$mode/brindleport" \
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
  log "profiling brindleport on 1M plain with callgrind"
  python3 "$bench_dir/genmsg.py" 1M "$out"
  valgrind --tool=callgrind --callgrind-out-file="$out/callgrind.plain.out" \
    "$out/bp-plain/brindleport" <"$out/msg-1M.eml" >/dev/null 2>"$out/callgrind.plain.log" || true
  callgrind_annotate --inclusive=no "$out/callgrind.plain.out" 2>/dev/null |
    head -40 >"$out/callgrind.plain.txt" || true
  SSL_CERT_FILE=$out/pki/ca.pem valgrind --tool=callgrind \
    --callgrind-out-file="$out/callgrind.tls.out" \
    "$out/bp-tls/brindleport" <"$out/msg-1M.eml" >/dev/null 2>"$out/callgrind.tls.log" || true
  callgrind_annotate --inclusive=no "$out/callgrind.tls.out" 2>/dev/null |
    head -40 >"$out/callgrind.tls.txt" || true
  log "callgrind summaries: $out/callgrind.plain.txt $out/callgrind.tls.txt"
}

# -------------------------------------------------------------------- main ---
mkdir -p "$out" "$out/logs"
[ "$(uname -s)" = Linux ] || die "Linux only"
port25_before=$(port25)
[ -z "$port25_before" ] || log "note: port 25 was already in use before the run: $port25_before"
((install)) && install_packages
build_all

for size in ${sizes//,/ }; do
  log "generating the $size message"
  python3 "$bench_dir/genmsg.py" "$size" "$out"
done
[ -f "$out/msg-1K.eml" ] || python3 "$bench_dir/genmsg.py" 1K "$out"

make_pki
start_sink
start_stunnel
setup_programs

stamp=$(date -u +%Y%m%dT%H%M%SZ)
results=$out/results-$stamp.tsv
printf 'size\tmode\tprogram\trun\twall_s\tuser_s\tsys_s\tmaxrss_kb\tstatus\treceived\n' >"$results"
: >"$out/logs/.keep"
rm -f "$out"/logs/*.log

run_matrix
run_startup
((profile)) && run_profile

cleanup
port25_after=$(port25)
if [ -n "$port25_after" ] && [ -z "$port25_before" ]; then
  log "warning: something now listens on port 25: $port25_after"
fi

report_args=(--results "$results" --out "$out/results.md" --startup "$out/startup.json"
             --out-dir "$out")
((readme)) && report_args+=(--readme "$bench_dir/README.md")
python3 "$bench_dir/report.py" "${report_args[@]}"
log "results: $results, table: $out/results.md"
cat "$out/results.md"
