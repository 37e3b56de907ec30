#!/usr/bin/env bash
# Demo: installs what is missing, builds, then submits every examples/*.eml
# through an installed copy of brindleport to a local SMTP server (implicit
# TLS and AUTH LOGIN, as a hosted mailbox would want), and prints what the
# server received. Everything lives in a temporary directory that is removed
# at the end; the server is stopped by its pid.
# BRINDLEPORT_BUILD_DIR names another build directory than build/.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
. scripts/lib.sh
build=${BRINDLEPORT_BUILD_DIR:-build}

bash scripts/install-deps.sh
bash scripts/build.sh "$build"

work=$(mktemp -d "${TMPDIR:-/tmp}/brindleport-demo.XXXXXX")
server_pid=""
cleanup() {
  if [[ -n $server_pid ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# A throwaway certificate authority and a server certificate for localhost.
# The program trusts the CA through SSL_CERT_FILE, as it would trust a
# public CA through the system store.
pki=$work/pki
make_test_ca "$pki" "Brindleport demo CA"

# The mail server: loopback only, on a port the system picks.
user=shop@lindenhof-books.example
password=demo-$RANDOM$RANDOM
spool=$work/received
/usr/bin/python3 tests/e2e/smtp_server.py --dir "$spool" \
  --auth-user "$user" --auth-password "$password" \
  --tls-cert "$pki/server.pem" --tls-key "$pki/server.key" \
  >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
wait_for_output "$work/server.out" "$server_pid" &&
  read -r port _ <"$work/server.out" ||
  { cat "$work/server.err" >&2; echo "demo: the SMTP server did not start" >&2; exit 1; }

# An installation: the program and its settings file side by side. The
# settings file holds the password, so only its owner may read it.
install=$work/opt/brindleport
mkdir -p "$install"
cp "$build/brindleport" "$install/"
touch "$install/Brindleport.ini"
chmod 600 "$install/Brindleport.ini"
cat >"$install/Brindleport.ini" <<EOF
[sendmail]
smtp_server=localhost
smtp_port=$port
auth=1
auth_username=$user
auth_password=$password
use_ssltls=1
EOF

echo "== Installation in $install"
ls -l "$install"
echo "== SMTP server: localhost:$port (implicit TLS, AUTH LOGIN required)"

failed=0
for message in "$repo"/examples/*.eml; do
  echo "== Submitting examples/$(basename "$message")"
  status=0
  SSL_CERT_FILE=$pki/ca.pem "$install/brindleport" <"$message" || status=$?
  echo "   exit status $status"
  if ((status != 0)); then
    failed=1
    [[ -f $install/Brindleport.log ]] && sed 's/^/   log: /' "$install/Brindleport.log"
  fi
done

echo
for record in "$spool"/*.envelope; do
  [[ -e $record ]] || { echo "demo: the server received nothing" >&2; exit 1; }
  n=$(basename "$record" .envelope)
  echo "== Received message $n"
  sed 's/^/   /' "$record"
  echo "   --- data ---"
  sed -e 's/\r$//' -e 's/^/   | /' "$spool/$n.eml"
done
exit "$failed"
