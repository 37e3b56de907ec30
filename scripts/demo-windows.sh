#!/usr/bin/env bash
# Demo of the Windows build: brindleport.exe, as packed in
# dist/brindleport-win64.zip, runs under Wine and submits every
# examples/*.eml to a local SMTP server (the demo's server), over plain SMTP
# and over implicit TLS (there with PHP's arguments, -t -i -f address), with
# AUTH LOGIN both times. The Linux build
# submits the same messages to the same servers, and what the servers
# received from the two must be the same, byte for byte.
# Then failing runs show the report line and Brindleport.log in the ANSI code
# page that Windows uses: 932 under a Japanese locale, 1252 under an English
# one. Everything lives in a temporary directory that is removed at the end;
# the servers and the wineserver are stopped by their pid.
#
#   --build-dir D        the Windows build directory (default build-windows);
#                        its Wine prefix (D/wineprefix) is made once and kept
#   --linux-build-dir D  the Linux build directory (default build)
#
# Builds only the two programs (up to date: nothing to do).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
repo=$PWD
wbuild=build-windows
build=${BRINDLEPORT_BUILD_DIR:-build}
while (($#)); do
  case $1 in
    --build-dir) wbuild=$2; shift ;;
    --linux-build-dir) build=$2; shift ;;
    *) echo "demo-windows.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

bash scripts/install-deps.sh wine64
cmake -S . -B "$build" -G Ninja -DBRINDLEPORT_WERROR=ON >/dev/null
cmake --build "$build" --target brindleport
bash scripts/build-windows.sh --build-dir "$wbuild"
wbuild=$(realpath "$wbuild")
build=$(realpath "$build")

# Debian's wine64 package keeps its programs out of PATH.
PATH=$PATH:/usr/lib/wine
wine=$(command -v wine64 || command -v wine)
export WINEPREFIX=$wbuild/wineprefix
export WINEDEBUG=-all
# No Mono or Gecko installation dialogs: the program needs neither.
export WINEDLLOVERRIDES="mscoree=;mshtml="
# Each run below is given the trust it needs, and nothing else.
unset SSL_CERT_FILE SSL_CERT_DIR

work=$(mktemp -d "${TMPDIR:-/tmp}/brindleport-windemo.XXXXXX")
server_pids=()
wineserver_pid=""
cleanup() {
  local pid
  for pid in "${server_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [[ -n $wineserver_pid ]]; then
    # Ending the server alone would leave the prefix's own processes
    # (services.exe, explorer.exe ...) behind: our server ends them first.
    if kill -0 "$wineserver_pid" 2>/dev/null; then wineserver -k 2>/dev/null || true; fi
    kill "$wineserver_pid" 2>/dev/null || true
    wait "$wineserver_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# One wineserver for every run, kept in the foreground of its own job so
# that its pid is ours to stop.
mkdir -p "$WINEPREFIX"
wineserver -f -p &
wineserver_pid=$!
# Ready once its socket is in its working directory; a Wine program started
# earlier would start a server of its own.
for _ in $(seq 200); do
  [[ -S /proc/$wineserver_pid/cwd/socket ]] && break
  kill -0 "$wineserver_pid" 2>/dev/null || break
  sleep 0.05
done
if ! kill -0 "$wineserver_pid" 2>/dev/null; then
  wineserver_pid=""
  echo "demo-windows.sh: a wineserver already serves $WINEPREFIX; stop it first" >&2
  exit 1
fi
if [[ ! -f $WINEPREFIX/system.reg ]]; then
  echo "== Creating the Wine prefix $WINEPREFIX (once)"
  "$wine" wineboot -i </dev/null >/dev/null 2>&1
else
  # The prefix's own processes (services.exe ...) start with the first
  # program and inherit its standard handles: started here, they hold none
  # of ours (a pipe they held would never see its end).
  "$wine" wineboot </dev/null >/dev/null 2>&1
fi

# The program as users get it: out of the package.
python3 -m zipfile -e dist/brindleport-win64.zip "$work/package"
exe=$work/package/brindleport/brindleport.exe

# Wine sees the Unix root as drive Z:.
winpath() { printf 'Z:%s' "${1//\//\\}"; }

# A throwaway certificate authority and a server certificate for localhost.
pki=$work/pki
make_test_ca "$pki" "Brindleport demo CA"

user=shop@lindenhof-books.example
password=demo-$RANDOM$RANDOM

# The servers: plain SMTP and implicit TLS, both requiring AUTH LOGIN,
# loopback only, on ports the system picks. Started together.
/usr/bin/python3 tests/e2e/smtp_server.py --dir "$work/spool-plain" \
  --auth-user "$user" --auth-password "$password" \
  >"$work/plain.out" 2>"$work/plain.err" &
server_pids+=($!)
/usr/bin/python3 tests/e2e/smtp_server.py --dir "$work/spool-tls" \
  --auth-user "$user" --auth-password "$password" \
  --tls-cert "$pki/server.pem" --tls-key "$pki/server.key" \
  >"$work/tls.out" 2>"$work/tls.err" &
server_pids+=($!)
declare -A port
for variant in plain tls; do
  wait_for_output "$work/$variant.out" && read -r port[$variant] _ <"$work/$variant.out" ||
    { cat "$work/$variant.err" >&2; echo "demo-windows.sh: the $variant server did not start" >&2; exit 1; }
done

# An installation of one build in $work/$1: the program and its settings.
# $2 is the program, the rest are lines of the settings' [sendmail] section.
install_copy() {
  local dir=$work/$1 program=$2 line
  shift 2
  mkdir -p "$dir"
  cp "$program" "$dir/"
  touch "$dir/Brindleport.ini"
  chmod 600 "$dir/Brindleport.ini"
  { printf '[sendmail]\r\n'; for line in "$@"; do printf '%s\r\n' "$line"; done; } \
    >"$dir/Brindleport.ini"
}

# Runs the copy in $work/$1 with standard input from $2, standard output
# into $work/$1.out, in the locale $3 when given, with the command-line
# arguments in ${arguments[@]}; sets $status.
arguments=()
run_copy() {
  local dir=$work/$1 message=$2 locale=(${3:+LC_ALL=$3})
  status=0
  if [[ -f $dir/brindleport.exe ]]; then
    env "${locale[@]}" SSL_CERT_FILE="$(winpath "$pki/ca.pem")" "$wine" "$dir/brindleport.exe" \
      "${arguments[@]}" <"$message" >"$dir.out" || status=$?
  else
    env "${locale[@]}" SSL_CERT_FILE="$pki/ca.pem" "$dir/brindleport" \
      "${arguments[@]}" <"$message" >"$dir.out" || status=$?
  fi
}

failed=0
messages=("$repo"/examples/*.eml)
count=${#messages[@]}
for variant in plain tls; do
  use_ssltls=0; [[ $variant == tls ]] && use_ssltls=1
  settings=(smtp_server=localhost "smtp_port=${port[$variant]}" auth=1
            "auth_username=$user" "auth_password=$password" "use_ssltls=$use_ssltls")
  install_copy "linux-$variant" "$build/brindleport" "${settings[@]}"
  install_copy "windows-$variant" "$exe" "${settings[@]}"
  echo
  # Plain: no arguments, the envelope from the headers; TLS: as PHP's mail()
  # calls it with a fifth argument, bounces to another address.
  arguments=()
  title="Plain SMTP with AUTH LOGIN, no arguments"
  if [[ $variant == tls ]]; then
    arguments=(-t -i -f bounces@lindenhof-books.example)
    title="Implicit TLS with AUTH LOGIN, arguments ${arguments[*]}"
  fi
  echo "== $title, localhost:${port[$variant]}"
  # Linux first, then Windows: the server numbers its records 1 to N for
  # the one and N+1 to 2N for the other.
  for kind in linux windows; do
    for message in "${messages[@]}"; do
      run_copy "$kind-$variant" "$message"
      printf '   %-8s %-26s exit status %s\n' "$kind" "$(basename "$message")" "$status"
      if ((status != 0)); then
        failed=1
        sed 's/^/            /' "$work/$kind-$variant.out"
      fi
    done
  done
  spool=$work/spool-$variant
  for ((n = 1; n <= count; n++)); do
    for part in envelope eml; do
      if [[ ! -f $spool/$n.$part || ! -f $spool/$((n + count)).$part ]]; then
        echo "   message $n: $part not received from both builds"; failed=1
      elif cmp -s "$spool/$n.$part" "$spool/$((n + count)).$part"; then
        echo "   $(basename "${messages[n - 1]}"): $part the same from both builds ($(wc -c <"$spool/$n.$part") bytes)"
      else
        echo "   $(basename "${messages[n - 1]}"): $part DIFFERS between the builds:"; failed=1
        diff <(od -An -c "$spool/$n.$part") <(od -An -c "$spool/$((n + count)).$part") |
          head -n 20 | sed 's/^/     /' || true
      fi
    done
  done
done

echo
echo "== What the servers received from brindleport.exe (implicit TLS)"
for ((n = count + 1; n <= 2 * count; n++)); do
  [[ -f $work/spool-tls/$n.envelope ]] || continue
  echo "   -- message $((n - count)):"
  sed 's/^/   /' "$work/spool-tls/$n.envelope"
  sed -e 's/\r$//' -e 's/^/   | /' "$work/spool-tls/$n.eml"
done
arguments=()

# Failures, reported in the ANSI code page. The Linux build, in a UTF-8
# locale, gives the text; converted to the code page, it is what Windows
# must write on a pipe or file and into the log: the line, CR LF, no
# byte-order mark (the code page is not UTF-8).
echo
echo "== Failure reports in the ANSI code page"
closed_port=$(free_port)
install_copy linux-refused "$build/brindleport" smtp_server=127.0.0.1 "smtp_port=$closed_port"
install_copy windows-refused "$exe" smtp_server=127.0.0.1 "smtp_port=$closed_port"
mkdir -p "$work/linux-missing" "$work/windows-missing"
cp "$build/brindleport" "$work/linux-missing/"
cp "$exe" "$work/windows-missing/"
message=${messages[0]}
for case in refused missing; do
  run_copy "linux-$case" "$message" C.UTF-8
  linux_status=$status
  [[ $case == refused ]] && cp "$work/linux-$case.out" "$work/expected-utf8-$case"
  [[ $case == missing ]] && cp "$work/linux-$case/Brindleport.log" "$work/expected-utf8-$case"
  for pair in ja_JP.UTF-8:cp932:932 en_US.UTF-8:cp1252:1252; do
    IFS=: read -r locale codec code_page <<<"$pair"
    rm -f "$work/windows-$case/Brindleport.log"
    # Wine takes the Windows locale, and so the ANSI code page, from LC_ALL.
    run_copy "windows-$case" "$message" "$locale"
    python3 -c 'import sys; sys.stdout.buffer.write(open(sys.argv[1], "rb").read().decode("utf-8").encode(sys.argv[2], "replace"))' \
      "$work/expected-utf8-$case" "$codec" >"$work/expected"
    verdict="as expected"
    if ! cmp -s "$work/expected" "$work/windows-$case/Brindleport.log"; then
      verdict="LOG NOT AS EXPECTED"; failed=1
    fi
    if [[ $case == refused ]] && ! cmp -s "$work/expected" "$work/windows-$case.out"; then
      verdict="REPORT LINE NOT AS EXPECTED"; failed=1
    fi
    if [[ $case == missing && -s $work/windows-$case.out ]]; then
      verdict="OUTPUT WHERE NONE WAS EXPECTED"; failed=1
    fi
    if ((status != linux_status)); then
      verdict="EXIT STATUS $status, THE LINUX BUILD'S $linux_status"; failed=1
    fi
    what="report line and log"; [[ $case == missing ]] && what="log (settings missing)"
    echo "   $locale: $what in code page $code_page, exit status $status: $verdict"
    python3 -c 'import sys; sys.stdout.write(open(sys.argv[1], "rb").read().decode(sys.argv[2], "replace").replace("\r\n", "\n"))' \
      "$work/windows-$case/Brindleport.log" "$codec" | sed 's/^/     | /'
    od -An -tx1 "$work/windows-$case/Brindleport.log" | sed 's/^/     bytes:/'
  done
done

echo
if ((failed)); then
  echo "demo-windows.sh: FAILED"
else
  echo "demo-windows.sh: the Windows build sent what the Linux build sent, and reported in the ANSI code page"
fi
exit "$failed"
