#!/usr/bin/env bash
# End-to-end runs of the built executable against Postfix's smtpd with Dovecot
# SASL, as submission services are set up today. Everything runs as a private
# instance in a temporary directory (own configuration, queue, data and mail
# directories), listens on free loopback ports only, is started here and
# stopped here by its process id; the distribution's own mail system is never
# configured or started. Messages are checked byte for byte in the maildir.
#
#   bash scripts/test-postfix.sh [path/to/brindleport]    (default build/brindleport)
#
# Needs root (Postfix's master runs as root and drops to its own user).
# Installs postfix and dovecot-core from Debian's packages when missing.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
program=$(realpath "${1:-build/brindleport}")
[ -x "$program" ] || { echo "no executable at $program (build first)" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || exec sudo -E bash "$0" "$@"

log() { printf '[postfix-test] %s\n' "$*" >&2; }

# ---------------------------------------------------------------- install ---
install_packages() {
  local packages=(postfix dovecot-core openssl python3) missing
  mapfile -t missing < <(missing_packages "${packages[@]}")
  ((${#missing[@]})) || return 0
  log "installing ${missing[*]}"
  # No service may start during the install, and Postfix gets no system-wide
  # configuration: only the private instance below ever runs.
  local policy=/usr/sbin/policy-rc.d added_policy=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy"
    chmod 755 "$policy"
    added_policy=1
  fi
  echo "postfix postfix/main_mailer_type select No configuration" | debconf-set-selections
  local status=0
  apt_install "${packages[@]}" >/dev/null || status=$?
  ((added_policy)) && rm -f "$policy"
  return "$status"
}
install_packages

# ------------------------------------------------------------------ setup ---
work=$(mktemp -d /tmp/bp-postfix-XXXXXX)
# The servers' own users must reach their files in here.
chmod 755 "$work"
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  [ -n "${BP_KEEP_WORK:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

# A throw-away CA and a server certificate for localhost, 127.0.0.1 and ::1.
make_pki() {
  local d=$work/pki
  make_test_ca "$d" "Test CA" rsa
  # A second authority that signed nothing here.
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Other CA" \
    -keyout "$d/other.key" -out "$d/other.pem" 2>/dev/null
  chmod 644 "$d"/*.pem "$d"/server.key
}

# One Dovecot instance that does nothing but SASL for Postfix, offering the
# given mechanisms on a socket in its own directory.
start_dovecot() {
  local name=$1 mechanisms=$2 d=$work/$1
  mkdir -p "$d/run" "$d/state"
  printf 'web@example.test:{PLAIN}s3cret-Pass\n' >"$d/users"
  chmod 644 "$d/users"
  cat >"$d/dovecot.conf" <<EOF
base_dir = $d/run
state_dir = $d/state
log_path = $d/dovecot.log
protocols =
ssl = no
disable_plaintext_auth = no
auth_mechanisms = $mechanisms
passdb {
  driver = passwd-file
  args = scheme=PLAIN $d/users
}
userdb {
  driver = static
  args = uid=nobody gid=nogroup home=$work
}
service auth {
  unix_listener $d/auth {
    mode = 0666
  }
}
EOF
  dovecot -F -c "$d/dovecot.conf" >"$d/stdout.log" 2>&1 &
  pids+=($!)
  local i
  for i in $(seq 50); do [ -S "$d/auth" ] && return 0; sleep 0.1; done
  log "dovecot $name did not start"; cat "$d/dovecot.log" "$d/stdout.log" >&2 || true
  return 1
}

start_postfix() {
  local d=$work/postfix
  mkdir -p "$d/etc" "$d/mail" "$d/queue" "$d/data"
  chown nobody:nogroup "$d/mail"
  chown postfix:postfix "$d/data"
  printf 'web@example.test web/\nr1@example.test r1/\nr2@example.test r2/\nb1@example.test b1/\n' \
    >"$d/etc/vmailbox"
  # A mailbox in Unicode under a domain in Unicode (例え.test), which arrives
  # as its A-label.
  printf '\xe3\x83\xa6\xe3\x83\xbc\xe3\x82\xb6\xe3\x83\xbc@xn--r8jz45g.test u8/\n' \
    >>"$d/etc/vmailbox"
  cat >"$d/etc/main.cf" <<EOF
compatibility_level = 3.6
queue_directory = $d/queue
data_directory = $d/data
mail_owner = postfix
setgid_group = postdrop
maillog_file = $d/maillog
maillog_file_prefixes = $d
myhostname = mx.example.test
mydomain = example.test
myorigin = example.test
mydestination =
relay_domains =
alias_maps =
alias_database =
local_recipient_maps =
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
mynetworks = 127.0.0.1/32
virtual_mailbox_domains = example.test, xn--r8jz45g.test
smtputf8_enable = yes
virtual_mailbox_base = $d/mail
virtual_mailbox_maps = texthash:$d/etc/vmailbox
virtual_uid_maps = static:65534
virtual_gid_maps = static:65534
# The message must arrive as the client sent it.
local_header_rewrite_clients =
always_add_missing_headers = no
smtpd_helo_required = yes
smtpd_helo_restrictions = reject_non_fqdn_helo_hostname
smtpd_recipient_restrictions = permit_sasl_authenticated, reject
smtpd_sasl_type = dovecot
smtpd_sasl_auth_enable = yes
smtpd_tls_cert_file = $work/pki/server.pem
smtpd_tls_key_file = $work/pki/server.key
smtpd_tls_security_level = none
smtpd_tls_loglevel = 1
EOF
  {
    # The listeners under test; nothing on port 25.
    listener "$port_require" "$work/plain/auth" \
      -o smtpd_tls_security_level=encrypt -o smtpd_tls_auth_only=yes
    listener "$port_auth_only" "$work/plain/auth" \
      -o smtpd_tls_security_level=may -o smtpd_tls_auth_only=yes
    listener "$port_wrapper" "$work/both/auth" -o smtpd_tls_wrappermode=yes
    listener "$port_plain_only" "$work/plain/auth"
    listener "$port_plain_login" "$work/both/auth"
    # The internal services, none chrooted (the queue is private to this run).
    grep -v '^#' /etc/postfix/master.cf.proto | awk '
      /^[a-z]/ { keep = ($2 != "inet") && ($NF !~ /^(pipe)$/) && ($8 != "pipe") }
      keep && /^[a-z]/ { if ($5 == "y") $5 = "n"; print; next }
      keep && /^[ \t]/ { print }'
  } >"$d/etc/master.cf"
  # Postfix reports on standard error only when it is a terminal.
  script -qec "postfix -c '$d/etc' check" /dev/null >"$d/check.log" 2>&1 ||
    { cat "$d/check.log" >&2; return 1; }
  /usr/lib/postfix/sbin/master -c "$d/etc" -d >"$d/master.log" 2>&1 &
  pids+=($!)
  local port
  for port in "$port_require" "$port_auth_only" "$port_wrapper" "$port_plain_only" \
    "$port_plain_login"; do
    wait_for_port "$port" || true
  done
}

# One smtpd listener line with its SASL socket and options.
listener() {
  local port=$1 sasl=$2
  shift 2
  printf '127.0.0.1:%s inet n - n - - smtpd -o smtpd_sasl_path=%s' "$port" "$sasl"
  printf ' %s' "$@"
  printf '\n'
}

port_require=$(free_port)
port_auth_only=$(free_port)
port_wrapper=$(free_port)
port_plain_only=$(free_port)
port_plain_login=$(free_port)
make_pki
start_dovecot plain plain
start_dovecot both "plain login"
start_postfix
log "postfix listening on $port_require $port_auth_only $port_wrapper $port_plain_only $port_plain_login"

# ------------------------------------------------------------------- runs ---
failures=0
fail() { log "FAIL: $*"; failures=$((failures + 1)); }

# The message as the server must store it: Bcc gone, LF line ends, one empty
# line more at the end (the program ends the data with an empty line).
message() {
  printf 'From: Web <web@example.test>\nTo: %s\nBcc: %s\nSubject: %s\n' "$1" "$2" "$3"
  printf 'Message-ID: <%s@example.test>\nDate: Thu, 17 Dec 2026 06:00:00 +0000\n' "$3"
  printf '\n.leading dot\n\xc3\xa4 8-bit body\n'
}
stored() {
  message "$1" "$2" "$3" | grep -v '^Bcc: '
  printf '\n'
}

# Runs the program with a settings body (and any arguments after the trust
# file); prints its exit status.
run_program() {
  local settings=$1 input=$2 trust=${3:-} dir
  shift 3 2>/dev/null || shift $#
  [ -n "$trust" ] || trust=$work/pki/ca.pem
  dir=$(mktemp -d "$work/run-XXXXXX")
  cp "$program" "$dir/brindleport"
  printf '[sendmail]\n%s' "$settings" >"$dir/Brindleport.ini"
  local status=0
  SSL_CERT_FILE=$trust SSL_CERT_DIR=/nonexistent timeout 60 "$dir/brindleport" \
    "$@" <"$input" >"$dir/out" 2>&1 || status=$?
  cp "$dir/out" "$work/last.out"
  echo "$status"
}

# Waits (up to `tries` times 0.2 s) for the message with `id` in a mailbox;
# prints the file name.
delivered() {
  local box=$1 id=$2 tries=${3:-150} i f
  for ((i = 0; i < tries; i++)); do
    f=$(grep -l "^Message-ID: <$id@" "$work/postfix/mail/$box/new/"* 2>/dev/null | head -1) || true
    [ -n "$f" ] && { echo "$f"; return 0; }
    sleep 0.2
  done
  return 1
}

# The stored file without the trace fields Postfix puts on top.
body_of() {
  awk 'done { print; next }
       /^(Return-Path|X-Original-To|Delivered-To|Received):/ { trace = 1; next }
       trace && /^[ \t]/ { next }
       { done = 1; print }' "$1"
}

login="auth=1\nauth_username=web@example.test\nauth_password=s3cret-Pass\n"
helo="helo_name=web.example.test\n"

# name | port | settings | expected status | mailbox | trust (optional)
check_case() {
  local name=$1 port=$2 settings=$3 want=$4 box=$5 trust=${6:-}
  local id input status
  id=$(echo "$name" | tr -c 'a-z0-9' '-')
  input=$work/$id.eml
  message "$box@example.test" "" "$id" | sed '/^Bcc: $/d' >"$input"
  # The settings are written with \n escapes, expanded here.
  status=$(run_program "$(printf 'smtp_server=localhost\nsmtp_port=%s\n%b' "$port" "$settings")" \
    "$input" "$trust")
  if [ "$status" != "$want" ]; then
    fail "$name: exit $status, expected $want: $(cat "$work/last.out")"
    return
  fi
  if [ "$want" = 0 ]; then
    local file
    if ! file=$(delivered "$box" "$id"); then
      fail "$name: nothing delivered to $box"
      return
    fi
    if ! cmp -s <(body_of "$file") <(stored "$box@example.test" "" "$id"); then
      fail "$name: stored message differs"
      diff <(body_of "$file") <(stored "$box@example.test" "" "$id") >&2 || true
      return
    fi
  elif delivered "$box" "$id" 1 >/dev/null 2>&1; then
    # A refused run was refused before the data: nothing can be on its way.
    fail "$name: delivered although the run failed"
    return
  fi
  log "ok: $name (exit $status)"
}

check_case "STARTTLS required, PLAIN only, AUTH only under TLS" "$port_require" \
  "use_starttls=1\n$login$helo" 0 r1
check_case "tls_auth_only listener with STARTTLS" "$port_auth_only" \
  "use_starttls=1\n$login$helo" 0 r1
check_case "wrapper mode (implicit TLS), PLAIN LOGIN" "$port_wrapper" \
  "use_ssltls=1\n$login$helo" 0 r2
check_case "plain, Dovecot PLAIN only: AUTH PLAIN" "$port_plain_only" "$login$helo" 0 r2
check_case "plain, Dovecot PLAIN LOGIN: auth LOGIN" "$port_plain_login" "$login$helo" 0 r1
# Postfix offers PIPELINING: the runs above send their envelope as one group.
check_case "pipelined, STARTTLS, AUTH PLAIN opening the envelope group" "$port_require" \
  "use_starttls=1\npipelining=1\nauth_mechanism=plain\n$login$helo" 0 r2
check_case "pipelining=0, implicit TLS: one command at a time" "$port_wrapper" \
  "use_ssltls=1\npipelining=0\n$login$helo" 0 r1
check_case "STARTTLS-required listener without use_starttls: refused" "$port_require" \
  "$login$helo" 77 r1
check_case "STARTTLS not offered" "$port_plain_login" "use_starttls=1\n$login$helo" 76 r1
check_case "STARTTLS with an untrusted certificate" "$port_require" \
  "use_starttls=1\n$login$helo" 76 r1 "$work/pki/other.pem"
check_case "FQDN required, default greeting name" "$port_plain_login" "$login" 65 r1

# An empty group as the only To: the Bcc recipients get the message, and
# nothing is sent for the group.
bcc_case() {
  local name="undisclosed recipients with Bcc" id=undisclosed input status
  input=$work/$id.eml
  message "undisclosed-recipients:;" "r2@example.test, b1@example.test" "$id" >"$input"
  status=$(run_program \
    "$(printf 'smtp_server=localhost\nsmtp_port=%s\n%b' "$port_plain_login" "$login$helo")" \
    "$input")
  if [ "$status" != 0 ]; then
    fail "$name: exit $status: $(cat "$work/last.out")"
    return
  fi
  local box file
  for box in r2 b1; do
    if ! file=$(delivered "$box" "$id"); then
      fail "$name: nothing delivered to $box"
      return
    fi
    cmp -s <(body_of "$file") <(stored "undisclosed-recipients:;" "" "$id") ||
      fail "$name: stored message differs for $box"
  done
  log "ok: $name"
}
bcc_case

# A Unicode mailbox under a Unicode domain: SMTPUTF8, the local part in
# UTF-8, the domain as its A-label; the message (header fields in UTF-8 as
# written) stored byte for byte. The run asks for delivery status
# notifications (Postfix offers DSN): the success report, with the envelope
# id and the header only, reaches the sender's mailbox.
utf8_case() {
  local name="Unicode mailbox with SMTPUTF8 and a DSN request" id=smtputf8 input status file
  local user=$'\xe3\x83\xa6\xe3\x83\xbc\xe3\x82\xb6\xe3\x83\xbc'
  local domain=$'\xe4\xbe\x8b\xe3\x81\x88.test'
  input=$work/$id.eml
  message "$user@$domain" "" "$id" | sed '/^Bcc: $/d' >"$input"
  status=$(run_program \
    "$(printf 'smtp_server=localhost\nsmtp_port=%s\nuse_starttls=1\n%b' "$port_require" \
      "$login$helo")" "$input" "" -v -N success,failure -R hdrs -V "bp+$id")
  if [ "$status" != 0 ]; then
    fail "$name: exit $status: $(cat "$work/last.out")"
    return
  fi
  local wire
  for wire in "-> MAIL FROM: <web@example.test> SMTPUTF8 RET=HDRS ENVID=bp+2B$id" \
    "-> RCPT TO: <$user@xn--r8jz45g.test> NOTIFY=SUCCESS,FAILURE"; do
    grep -qxF -- "$wire" "$work/last.out" ||
      { fail "$name: no \"$wire\" in the dialogue:"; cat "$work/last.out" >&2; return; }
  done
  if ! file=$(delivered u8 "$id"); then
    fail "$name: nothing delivered to the Unicode mailbox"
    return
  fi
  if ! cmp -s <(body_of "$file") <(stored "$user@$domain" "" "$id"); then
    fail "$name: stored message differs"
    diff <(body_of "$file") <(stored "$user@$domain" "" "$id") >&2 || true
    return
  fi
  grep -q "^Delivered-To: $user@xn--r8jz45g.test\$" "$file" ||
    fail "$name: not delivered to $user@xn--r8jz45g.test"
  local report="" i
  for ((i = 0; i < 150; i++)); do
    report=$(grep -l "^Original-Envelope-Id: bp+$id\$" "$work/postfix/mail/web/new/"* \
      2>/dev/null | head -1) || true
    [ -n "$report" ] && break
    sleep 0.2
  done
  if [ -z "$report" ]; then
    fail "$name: no delivery report with the envelope id reached the sender"
    return
  fi
  # RET=HDRS: the header only (message/global-headers in a report on an
  # SMTPUTF8 message).
  if ! grep -q '^Action: delivered' "$report" ||
    ! grep -Eq '^Content-Type: (text/rfc822-headers|message/global-headers)' "$report" ||
    grep -q '8-bit body' "$report"; then
    fail "$name: the report is not a success report with the header only"
    cat "$report" >&2
    return
  fi
  log "ok: $name"
}
utf8_case

# Postfix names a client that sends ahead where it may not.
if grep -q 'improper command pipelining' "$work/postfix/maillog"; then
  fail "Postfix saw improper command pipelining: $(grep 'improper command pipelining' \
    "$work/postfix/maillog" | head -3)"
fi

if ((failures)); then
  log "$failures failure(s); Postfix log:"
  tail -40 "$work/postfix/maillog" >&2 || true
  exit 1
fi
log "all runs passed"
