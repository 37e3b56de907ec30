#!/usr/bin/env bash
# Demo of the Windows build: every examples/*.eml goes through brindleport.exe
# under Wine and through the Linux build, each to its own local SMTP server
# (plain SMTP with AUTH LOGIN, then implicit TLS with AUTH LOGIN); what the
# servers received must be the same byte for byte. Then one failing run
# under a Japanese and under an English locale shows the report line and
# the log in the ANSI code page (932, 1252). Everything lives in a temporary
# directory that is removed at the end; servers are stopped by their pid.
# BRINDLEPORT_BUILD_DIR and BRINDLEPORT_WINDOWS_BUILD_DIR name other build
# directories than build/ and build-windows/.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
build=${BRINDLEPORT_BUILD_DIR:-build}
wbuild=${BRINDLEPORT_WINDOWS_BUILD_DIR:-build-windows}

bash scripts/install-deps.sh
bash scripts/build.sh "$build"
bash scripts/build-windows.sh --build-dir "$wbuild"

PATH=$PATH:/usr/lib/wine
wine=$(command -v wine64 || command -v wine)
export WINEPREFIX=${WINEPREFIX:-$repo/$wbuild/wineprefix}
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree=;mshtml="

work=$(mktemp -d "${TMPDIR:-/tmp}/brindleport-windemo.XXXXXX")
pids=()
wineserver_pid=""
cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [[ -n $wineserver_pid ]]; then
    kill "$wineserver_pid" 2>/dev/null || true
    wait "$wineserver_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# Wine sees the Unix root as drive Z:.
winpath() { printf 'Z:%s' "${1//\//\\}"; }

if [[ ! -f $WINEPREFIX/system.reg ]]; then
  "$wine" wineboot -i >/dev/null 2>&1 || true
  wineserver -w
fi
wineserver -f -p &
wineserver_pid=$!

# A throwaway certificate authority and a server certificate for localhost.
pki=$work/pki
mkdir -p "$pki"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -keyout "$pki/ca.key" -out "$pki/ca.pem" -days 1 -subj "/CN=Brindleport demo CA" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -keyout "$pki/server.key" -out "$pki/server.csr" -subj "/CN=localhost" 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >"$pki/server.ext"
openssl x509 -req -in "$pki/server.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" \
  -CAcreateserial -days 1 -extfile "$pki/server.ext" -out "$pki/server.pem" 2>/dev/null

user=shop@lindenhof-books.example
password=demo-$RANDOM$RANDOM

# Starts a server recording into $work/$1; sets $port.
start_server() {
  local name=$1; shift
  /usr/bin/python3 tests/e2e/smtp_server.py --dir "$work/$name" \
    --auth-user "$user" --auth-password "$password" "$@" \
    >"$work/$name.out" 2>"$work/$name.err" &
  pids+=($!)
  for _ in $(seq 100); do
    [[ -s $work/$name.out ]] && break
    sleep 0.1
  done
  read -r port _ <"$work/$name.out" || { cat "$work/$name.err" >&2; exit 1; }
}

# Installs one build into $work/install-$1 with settings for $2 (port) and
# $3 (use_ssltls).
install_copy() {
  local dir=$work/install-$1
  mkdir -p "$dir"
  if [[ $1 == windows* ]]; then cp "$wbuild/brindleport.exe" "$dir/"; else cp "$build/brindleport" "$dir/"; fi
  touch "$dir/Brindleport.ini"
  chmod 600 "$dir/Brindleport.ini"
  printf '[sendmail]\r\nsmtp_server=localhost\r\nsmtp_port=%s\r\nauth=1\r\nauth_username=%s\r\nauth_password=%s\r\nuse_ssltls=%s\r\n' \
    "$2" "$user" "$password" "$3" >"$dir/Brindleport.ini"
}

submit() {
  local kind=$1 message=$2 status=0
  if [[ $kind == windows* ]]; then
    SSL_CERT_FILE=$(winpath "$pki/ca.pem") "$wine" "$work/install-$kind/brindleport.exe" \
      <"$message" || status=$?
  else
    SSL_CERT_FILE=$pki/ca.pem "$work/install-$kind/brindleport" <"$message" || status=$?
  fi
  echo "   $kind: exit status $status"
  ((status == 0))
}

failed=0
for variant in plain tls; do
  tls_options=(); use_tls=0
  if [[ $variant == tls ]]; then
    tls_options=(--tls-cert "$pki/server.pem" --tls-key "$pki/server.key"); use_tls=1
  fi
  for kind in linux windows; do
    start_server "spool-$kind-$variant" "${tls_options[@]}"
    install_copy "$kind-$variant" "$port" "$use_tls"
  done
  echo "== $variant SMTP with AUTH LOGIN (use_ssltls=$use_tls)"
  for message in examples/*.eml; do
    echo " $(basename "$message")"
    submit "linux-$variant" "$message" || failed=1
    submit "windows-$variant" "$message" || failed=1
  done
  for record in "$work/spool-linux-$variant"/*; do
    other=$work/spool-windows-$variant/$(basename "$record")
    if cmp -s "$record" "$other"; then
      echo "   same bytes: $(basename "$record")"
    else
      echo "   DIFFERENT: $(basename "$record")"; failed=1
      diff <(od -c "$record") <(od -c "$other" 2>/dev/null) | head -20 || true
    fi
  done
  [[ -n $(ls "$work/spool-windows-$variant") ]] || { echo "   nothing received"; failed=1; }
done

echo
echo "== A failure report in the ANSI code page (connection refused)"
closed_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
install_copy windows-refused "$closed_port" 0
sed -i "s/smtp_server=localhost/smtp_server=127.0.0.1/" "$work/install-windows-refused/Brindleport.ini"
install_copy linux-refused "$closed_port" 0
sed -i "s/smtp_server=localhost/smtp_server=127.0.0.1/" "$work/install-linux-refused/Brindleport.ini"
LC_ALL=C.UTF-8 "$work/install-linux-refused/brindleport" <examples/contact-form.eml \
  >"$work/linux.out" || true
for locale in ja_JP.UTF-8:cp932 en_US.UTF-8:cp1252; do
  name=${locale%%:*} codec=${locale##*:}
  rm -f "$work/install-windows-refused/Brindleport.log"
  LC_ALL=$name LANG=$name "$wine" "$work/install-windows-refused/brindleport.exe" \
    <examples/contact-form.eml >"$work/windows.out" || true
  # What the Linux build printed, in the code page Windows uses there.
  python3 -c 'import sys; sys.stdout.buffer.write(open(sys.argv[1], encoding="utf-8", newline="").read().encode(sys.argv[2], "replace"))' \
    "$work/linux.out" "$codec" >"$work/expected.out"
  if cmp -s "$work/expected.out" "$work/windows.out" &&
     cmp -s "$work/expected.out" "$work/install-windows-refused/Brindleport.log"; then
    echo "   $name: report line and log in $codec, as expected:"
  else
    echo "   $name: NOT in $codec:"; failed=1
  fi
  iconv -f "$codec" -t UTF-8 "$work/windows.out" | sed 's/\r$//; s/^/     /'
done
exit "$failed"
