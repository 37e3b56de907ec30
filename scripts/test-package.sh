#!/usr/bin/env bash
# Tests the Debian packages as an administrator uses them: installs
# dist/brindleport_*.deb and dist/brindleport-mta_*.deb with dpkg into a
# throwaway copy of this system, then sends mail through /usr/sbin/sendmail
# the way PHP's mail(), mailx and scripts do, as the web server's user, to a
# loopback SMTP server (tests/e2e/smtp_server.py: implicit TLS and a login),
# and with an OAuth login (tests/oauth/oauth_servers.py), whose token cache
# goes into /var/lib/brindleport; a message queued while the server is down
# is delivered by the command of the package's flush timer.
#
# The copy: a private mount namespace (unshare -m) in which /usr, /etc and
# /var are overlays whose changes live in a tmpfs. Everything installed
# there, the machine's own MTA and /usr/sbin/sendmail included, is untouched
# outside it and gone when the script ends. Needs root.
# Builds the packages first when dist/ has none (scripts/package.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
. scripts/lib.sh

if [[ ${1:-} != --inside ]]; then
  bash scripts/install-deps.sh php-cli liblockfile1
  version=$(sed -n 's/^project(brindleport VERSION \([0-9][0-9.]*\) .*/\1/p' CMakeLists.txt)
  if ! compgen -G "dist/brindleport_${version}_*.deb" >/dev/null ||
     [[ ! -f dist/brindleport-mta_${version}_all.deb ]]; then
    bash scripts/package.sh
  fi
  downloads=$(mktemp -d "${TMPDIR:-/tmp}/brindleport-pkgtest.XXXXXX")
  chmod 755 "$downloads"  # apt downloads as its own user
  # The copy's tmpfs is mounted here inside the namespace; removed once it has gone.
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/brindleport-root.XXXXXX")
  trap 'rm -rf "$downloads" "$scratch"' EXIT
  # Debian's mailx, installed only inside the copy: on the machine itself it
  # would pull in an MTA.
  (cd "$downloads" && apt-get download -q bsd-mailx >/dev/null)
  # Can this machine make the copy? A private mount namespace with a tmpfs
  # and an overlay on it (a container without CAP_SYS_ADMIN cannot).
  probe='mount -t tmpfs tmpfs "$1" && mkdir "$1/l" "$1/u" "$1/w" "$1/m" &&
         mount -t overlay overlay -o "lowerdir=$1/l,upperdir=$1/u,workdir=$1/w" "$1/m"'
  if ! unshare -m --propagation private sh -c "$probe" sh "$scratch" 2>/dev/null; then
    echo "package test: SKIPPED: no private mount namespace with overlays here"
    exit 0
  fi
  status=0
  unshare -m --propagation private bash "$0" --inside "$version" "$downloads" "$scratch" ||
    status=$?
  exit "$status"
fi

version=$2
downloads=$3
scratch=$4
mount -t tmpfs -o mode=0755 tmpfs "$scratch"
for dir in /usr /etc /var; do
  mkdir -p "$scratch/upper$dir" "$scratch/work$dir"
  mount -t overlay overlay \
    -o "lowerdir=$dir,upperdir=$scratch/upper$dir,workdir=$scratch/work$dir" "$dir"
done

server_pid=""
oauth_pid=""
cleanup() {
  local pid
  for pid in $server_pid $oauth_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}
trap cleanup EXIT

failures=0
pass() { echo "ok   $*"; }
fail() { echo "FAIL $*"; failures=$((failures + 1)); }
expect_eq() {  # name actual expected
  if [[ $2 == "$3" ]]; then pass "$1"; else fail "$1: got [$2], expected [$3]"; fi
}
expect_in() {  # name file-or-text needle
  if grep -qF -- "$3" <<<"$2"; then pass "$1"; else fail "$1: [$3] not in [$2]"; fi
}
as_web() { runuser -u www-data -- "$@"; }

echo "== Installing the packages (dpkg, inside the throwaway copy)"
# The machine may have its own MTA (its files stay as they are outside);
# the copy lets brindleport-mta take its place, as apt would after removing it.
dpkg -i --force-conflicts --force-overwrite \
  "$repo"/dist/brindleport_"$version"_*.deb "$repo"/dist/brindleport-mta_"$version"_all.deb \
  >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log"; exit 1; }
dpkg -i --force-depends "$downloads"/bsd-mailx_*.deb >>"$scratch/dpkg.log" 2>&1 ||
  { cat "$scratch/dpkg.log"; exit 1; }

expect_eq "settings file mode, owner, group" \
  "$(stat -c '%a %U %G' /etc/brindleport/Brindleport.ini)" "640 root www-data"
# Set-group-ID: what a run by root leaves there stays the group's.
expect_eq "log directory mode, owner, group" \
  "$(stat -c '%a %U %G' /var/log/brindleport)" "2770 root www-data"
expect_eq "state directory mode, owner, group" \
  "$(stat -c '%a %U %G' /var/lib/brindleport)" "2770 root www-data"
expect_eq "/usr/sbin/sendmail" "$(readlink -f /usr/sbin/sendmail)" /usr/bin/brindleport
expect_eq "/usr/lib/sendmail" "$(readlink -f /usr/lib/sendmail)" /usr/bin/brindleport
# The settings and the cron line: an administrator's edits to either survive upgrades.
expect_eq "conffiles" "$(dpkg-query -W -f='${Conffiles}' brindleport | awk 'NF {print $1}' | sort)" \
  "$(printf '%s\n' /etc/brindleport/Brindleport.ini /etc/cron.d/brindleport)"
expect_in "man page in the package" "$(dpkg-deb -c "$repo"/dist/brindleport_"$version"_*.deb)" \
  ./usr/share/man/man8/brindleport.8.gz

echo "== Test server and its certificate authority"
pki=$scratch/pki
make_test_ca "$pki" "Brindleport package test CA"
# Trusted the way an administrator trusts a CA, in the copy's system store;
# the callers below run without SSL_CERT_FILE, as on users' machines.
cp "$pki/ca.pem" /usr/local/share/ca-certificates/brindleport-package-test.crt
update-ca-certificates >/dev/null 2>&1
unset SSL_CERT_FILE SSL_CERT_DIR

spool=$scratch/received
password=pkg-$RANDOM$RANDOM
/usr/bin/python3 "$repo/tests/e2e/smtp_server.py" --dir "$spool" \
  --auth-user web@example.com --auth-password "$password" \
  --tls-cert "$pki/server.pem" --tls-key "$pki/server.key" \
  >"$scratch/server.out" 2>"$scratch/server.err" &
server_pid=$!
wait_for_output "$scratch/server.out" "$server_pid" || { cat "$scratch/server.err"; exit 1; }
read -r port _ <"$scratch/server.out"

# The package's file keeps its mode and group when its content is replaced.
cat >/etc/brindleport/Brindleport.ini <<EOF
[sendmail]
smtp_server=localhost
smtp_port=$port
use_ssltls=1
auth=1
auth_username=web@example.com
auth_password=$password
EOF
# A settings file beside the executable must not count.
printf '[sendmail]\nsmtp_server=wrong.invalid\n' >/usr/bin/Brindleport.ini

received() { find "$spool" -name '*.eml' 2>/dev/null | wc -l; }
envelope() { cat "$spool/$1.envelope"; }

echo "== brindleport --check (as root, as the administrator runs it after installing)"
status=0
check_out=$(brindleport --check 2>&1) || status=$?
printf '%s\n' "$check_out" | sed 's/^/   /'
expect_eq "--check exit status" "$status" 0
expect_in "--check greeting" "$check_out" "greeting: 220 "
expect_in "--check TLS" "$check_out" "tls: TLSv1."
expect_in "--check certificate" "$check_out" "certificate subject: CN=localhost"
expect_in "--check issuer" "$check_out" "certificate issuer: CN=Brindleport package test CA"
expect_in "--check expiry" "$check_out" "certificate expires: "
expect_in "--check AUTH" "$check_out" "auth mechanisms: LOGIN"
expect_in "--check login" "$check_out" "login: accepted"
expect_eq "--check sent no message" "$(received)" 0

echo "== /usr/sbin/sendmail -t -i (PHP's default command)"
status=0
as_web /usr/sbin/sendmail -t -i <<'EOF' || status=$?
From: Shop <shop@example.com>
To: customer@example.com
Bcc: archive@example.com
Subject: Your order

Thank you.
EOF
expect_eq "-t -i exit status" "$status" 0
expect_eq "-t -i envelope" "$(envelope 1)" "$(printf '%s\n' 'helo: SmtpClient' 'tls: TLSv1.3' \
  'login: web@example.com' 'mail from: <shop@example.com>' 'rcpt to: <customer@example.com>' \
  'rcpt to: <archive@example.com>')"
if grep -qi '^bcc:' "$spool/1.eml"; then fail "-t -i copy has a Bcc: field"; else pass "-t -i copy has no Bcc:"; fi

echo "== /usr/sbin/sendmail -i to hidden (recipients as arguments)"
status=0
printf 'From: monitor@example.com\nTo: to@example.com\nSubject: disk\n\nfull\n' |
  as_web /usr/sbin/sendmail -i to@example.com hidden@example.com || status=$?
expect_eq "arguments exit status" "$status" 0
expect_in "arguments: to" "$(envelope 2)" "rcpt to: <to@example.com>"
expect_in "arguments: hidden" "$(envelope 2)" "rcpt to: <hidden@example.com>"

echo "== mailx -s x -b hidden to (Debian's bsd-mailx)"
status=0
echo "mailx body" | as_web env HOME=/tmp mailx -s x -b hidden@example.com to@example.com ||
  status=$?
expect_eq "mailx exit status" "$status" 0
expect_in "mailx: to" "$(envelope 3)" "rcpt to: <to@example.com>"
expect_in "mailx: hidden" "$(envelope 3)" "rcpt to: <hidden@example.com>"
if grep -qi '^bcc:' "$spool/3.eml"; then fail "mailx copy has a Bcc: field"; else pass "mailx copy has no Bcc:"; fi

echo "== PHP mail() with -fbounce@example.com"
status=0
as_web php -r 'exit(mail("customer@example.com", "Order", "Thanks",
    "From: shop@example.com", "-fbounce@example.com") ? 0 : 1);' || status=$?
expect_eq "php mail() result" "$status" 0
expect_in "php: envelope sender" "$(envelope 4)" "mail from: <bounce@example.com>"
expect_in "php: recipient" "$(envelope 4)" "rcpt to: <customer@example.com>"

echo "== A failure is logged in /var/log/brindleport, by root, then by www-data"
kill "$server_pid"
wait "$server_pid" 2>/dev/null || true
server_pid=""
status=0
printf 'From: a@example.com\nTo: b@example.com\n\nx\n' | /usr/sbin/sendmail -t -i >/dev/null ||
  status=$?
expect_eq "failure as root exit status" "$status" 69
expect_eq "log written by root: mode, owner, group (the group's to read and replace)" \
  "$(stat -c '%a %U %G' /var/log/brindleport/Brindleport.log)" "660 root www-data"
status=0
out=$(printf 'From: a@example.com\nTo: b@example.com\n\nx\n' | as_web /usr/sbin/sendmail -t -i) ||
  status=$?
expect_eq "failure exit status" "$status" 69
expect_in "failure report" "$out" "EIdSocketError"
expect_eq "log holds the report" "$(cat /var/log/brindleport/Brindleport.log 2>&1)" "$out"
expect_eq "log mode, owner, group" "$(stat -c '%a %U %G' /var/log/brindleport/Brindleport.log)" \
  "660 www-data www-data"
if [[ -e /usr/bin/Brindleport.log ]]; then fail "a log beside the executable"; else pass "no log beside the executable"; fi

echo "== The queue: kept while the server is down, delivered by the timer's service"
expect_eq "spool directory mode, owner, group" \
  "$(stat -c '%a %U %G' /var/spool/brindleport)" "2770 root www-data"
units=/lib/systemd/system
expect_eq "timer: every 5 minutes" "$(sed -n 's/^OnCalendar=//p' "$units/brindleport-flush.timer" 2>&1)" \
  "*:0/5"
expect_eq "service: its account" "$(sed -n 's/^\(User\|Group\)=//p' "$units/brindleport-flush.service" 2>&1)" \
  "$(printf 'www-data\nwww-data')"
expect_in "cron line without systemd" "$(cat /etc/cron.d/brindleport 2>&1)" "/usr/bin/brindleport --flush"
if command -v systemd-analyze >/dev/null; then
  if verified=$(systemd-analyze verify --man=no "$units/brindleport-flush.timer" \
                   "$units/brindleport-flush.service" 2>&1); then
    pass "systemd-analyze verify"
  else
    fail "systemd-analyze verify: $verified"
  fi
fi
condition=$(sed -n 's/^ExecCondition=//p' "$units/brindleport-flush.service")
start=$(sed -n 's/^ExecStart=//p' "$units/brindleport-flush.service")
# The service's own commands, as its account runs them.
service_command() { eval "as_web $1"; }
if service_command "$condition"; then fail "service runs without queue_dir"; else pass "service stands aside without queue_dir"; fi
printf 'queue_dir=/var/spool/brindleport\n' >>/etc/brindleport/Brindleport.ini
status=0
out=$(printf 'From: a@example.com\nTo: later@example.com\n\nkept\n' | as_web /usr/sbin/sendmail -t -i) ||
  status=$?
expect_eq "queued: exit status and output" "$status $out" "0 "
expect_in "queued: logged" "$(cat /var/log/brindleport/Brindleport.log)" "queued "
entry=$(find /var/spool/brindleport -maxdepth 1 -type f -name '2*' | head -1)
expect_eq "queued: entry mode and group" "$(stat -c '%a %G' "$entry" 2>&1)" "640 www-data"
# Due now, as if its minute had passed; then the server is back.
sed -i 's/^Next-Try: .*/Next-Try: 0/' "$entry"
spool2=$scratch/received-again
/usr/bin/python3 "$repo/tests/e2e/smtp_server.py" --dir "$spool2" --port "$port" \
  --auth-user web@example.com --auth-password "$password" \
  --tls-cert "$pki/server.pem" --tls-key "$pki/server.key" \
  >"$scratch/server2.out" 2>"$scratch/server2.err" &
server_pid=$!
wait_for_output "$scratch/server2.out" "$server_pid" || { cat "$scratch/server2.err"; exit 1; }
if service_command "$condition"; then pass "service runs with queue_dir"; else fail "service stands aside with queue_dir"; fi
status=0
out=$(service_command "$start") || status=$?
expect_eq "flush exit status" "$status" 0
expect_in "flush: delivered" "$out" "to later@example.com: delivered"
expect_in "flush: the message arrived" "$(cat "$spool2/1.eml" 2>&1)" "kept"
expect_eq "flush: the queue is empty" "$(find /var/spool/brindleport -maxdepth 1 -type f | wc -l)" 0
kill "$server_pid"
wait "$server_pid" 2>/dev/null || true
server_pid=""

echo "== OAuth (XOAUTH2): the token cache in /var/lib/brindleport"
oauth_dir=$scratch/oauth
refresh_token=rt-$RANDOM$RANDOM
/usr/bin/python3 "$repo/tests/oauth/oauth_servers.py" --dir "$oauth_dir" \
  --cert "$pki/server.pem" --key "$pki/server.key" --client-id package-test \
  --refresh-token "$refresh_token" --mailbox web@example.com \
  >"$scratch/oauth.out" 2>"$scratch/oauth.err" &
oauth_pid=$!
wait_for_output "$scratch/oauth.out" "$oauth_pid" || { cat "$scratch/oauth.err"; exit 1; }
read -r token_port oauth_smtp_port _ <"$scratch/oauth.out"
cat >/etc/brindleport/Brindleport.ini <<EOF
[sendmail]
smtp_server=127.0.0.1
smtp_port=$oauth_smtp_port
auth=1
auth_username=web@example.com
auth_mechanism=xoauth2
oauth_token_url=https://localhost:$token_port/token
oauth_client_id=package-test
oauth_refresh_token=$refresh_token
EOF
# The provider retires each refresh token it answers. The administrator's
# --check as root makes the cache, with a token that is about to expire:
# www-data must read it (for the rotated refresh token), take its lock and
# replace it.
printf '{"rotate": true, "expires_in": 30}' >"$oauth_dir/control.json"
status=0
out=$(brindleport --check 2>&1) || status=$?
expect_eq "OAuth --check as root exit status" "$status" 0
for file in Brindleport.token Brindleport.token.lock; do
  expect_eq "$file made by root: mode, owner, group" \
    "$(stat -c '%a %U %G' /var/lib/brindleport/$file 2>&1)" "660 root www-data"
done
oauth_run() {  # run
  local status=0 out
  out=$(printf 'From: shop@example.com\nTo: customer@example.com\n\nrun %s\n' "$1" |
    as_web /usr/sbin/sendmail -t -i) || status=$?
  expect_eq "OAuth run $1 as www-data exit status and output" "$status $out" "0 "
}
oauth_run 1
expect_in "run 1 refreshed with the refresh token rotated for root" \
  "$(sed -n 2p "$oauth_dir/requests.log")" "refresh_token=rt-1-"
printf '{"rotate": true}' >"$oauth_dir/control.json"
oauth_run 2
oauth_run 3
expect_eq "OAuth logins" "$(cat "$oauth_dir"/*.envelope 2>&1)" \
  "$(printf 'login: web@example.com\nlogin: web@example.com\nlogin: web@example.com')"
expect_eq "token requests (the third run used the cache)" \
  "$(wc -l <"$oauth_dir/requests.log")" 3
expect_eq "token cache mode, owner, group" \
  "$(stat -c '%a %U %G' /var/lib/brindleport/Brindleport.token 2>&1)" "660 www-data www-data"
if compgen -G '/etc/brindleport/Brindleport.token*' >/dev/null; then
  fail "a token cache beside the settings"
else
  pass "no token cache beside the settings"
fi

echo "== Purge removes the log, state and spool directories"
kill "$oauth_pid"
wait "$oauth_pid" 2>/dev/null || true
oauth_pid=""
if dpkg --purge --force-depends brindleport-mta brindleport >>"$scratch/dpkg.log" 2>&1; then
  pass "purge"
else
  fail "purge: $(tail -5 "$scratch/dpkg.log")"
fi
for dir in /var/log/brindleport /var/lib/brindleport /var/spool/brindleport; do
  if [[ -e $dir ]]; then fail "$dir left after purge"; else pass "$dir removed by purge"; fi
done

echo
if ((failures)); then
  echo "package test: $failures failure(s)"
  exit 1
fi
echo "package test: all passed"
