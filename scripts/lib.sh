# Helpers the scripts share. Sourced (". scripts/lib.sh"), never run; bash.

# Prints, one a line, the packages among the arguments that dpkg does not
# list as installed.
missing_packages() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
      echo "$p"
  done
}

# Installs those of the packages named that are missing, from Debian's
# archive with apt-get (through sudo unless root). Several builds may install
# at once: each waits for dpkg's lock instead of failing.
apt_install() {
  local missing sudo=()
  mapfile -t missing < <(missing_packages "$@")
  ((${#missing[@]})) || return 0
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
    --no-install-recommends "${missing[@]}"
}

# A throw-away certificate authority in directory $1 (ca.pem, ca.key) named
# $2, and a certificate for localhost, 127.0.0.1 and ::1 that it signed
# (server.pem, server.key), valid two days. Keys are EC P-256, or RSA 2048
# when $3 is "rsa". Callers trust ca.pem through SSL_CERT_FILE, or install it.
make_test_ca() {
  local dir=$1 name=$2 key=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1)
  [ "${3:-ec}" = rsa ] && key=(-newkey rsa:2048)
  mkdir -p "$dir"
  openssl req -x509 "${key[@]}" -nodes -keyout "$dir/ca.key" -out "$dir/ca.pem" -days 2 \
    -subj "/CN=$name" -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=critical,keyCertSign 2>/dev/null
  openssl req -new "${key[@]}" -nodes -keyout "$dir/server.key" -out "$dir/server.csr" \
    -subj "/CN=localhost" 2>/dev/null
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\nextendedKeyUsage=serverAuth\n' \
    >"$dir/server.ext"
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
    -CAcreateserial -days 2 -extfile "$dir/server.ext" -out "$dir/server.pem" 2>/dev/null
}

# A TCP port on 127.0.0.1 that was free a moment ago.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits up to 10 s until something listens on port $1 of 127.0.0.1; false
# when nothing did.
wait_for_port() {
  local i
  for i in $(seq 100); do
    python3 -c 'import socket, sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1).close()' \
      "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# Waits up to 10 s until file $1 has content: a server started in the
# background writes its port there once it listens. False when the time ran
# out or process $2 (when given) ended first.
wait_for_output() {
  local file=$1 pid=${2:-} i
  for i in $(seq 100); do
    [[ -s $file ]] && return 0
    [[ -z $pid ]] || kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  [[ -s $file ]]
}
