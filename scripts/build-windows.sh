#!/usr/bin/env bash
# Builds brindleport.exe for 64-bit Windows with Debian's MinGW-w64 cross
# compiler and packs dist/brindleport-win64.zip (the executable, a sample
# settings file, installation notes). Installs what it needs from Debian.
#
#   --compile-only  compile every source file for Windows and stop: the quick
#                   check that a change keeps the Windows build compiling
#   --tests         also run the test suite under Wine
#   --build-dir D   build directory (default build-windows)
#
# OpenSSL and GoogleTest are built from Debian's sources once per version and
# kept in the cache directory ($BRINDLEPORT_WIN_CACHE, else
# /var/cache/brindleport-win when writable, else ~/.cache/brindleport-win).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
repo=$PWD

mode=package
build=build-windows
while (($#)); do
  case $1 in
    --compile-only) mode=compile ;;
    --tests) mode=tests ;;
    --build-dir) build=$2; shift ;;
    *) echo "build-windows.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

# Working directories, removed however the script ends.
cleanup_dirs=()
trap 'rm -rf "${cleanup_dirs[@]}"' EXIT

SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo

packages=(cmake ninja-build g++-mingw-w64-x86-64-posix googletest dpkg-dev make perl zip)
[[ $mode == tests ]] && packages+=(wine64 python3 python3-aiosmtpd locales)
apt_install "${packages[@]}"

if [[ -n ${BRINDLEPORT_WIN_CACHE:-} ]]; then
  cache=$BRINDLEPORT_WIN_CACHE
elif mkdir -p /var/cache/brindleport-win 2>/dev/null && [[ -w /var/cache/brindleport-win ]]; then
  cache=/var/cache/brindleport-win
else
  cache=${XDG_CACHE_HOME:-$HOME/.cache}/brindleport-win
fi
mkdir -p "$cache"

# Source packages: a deb-src entry derived from the machine's own package
# sources (same mirrors, suites and keys), in a file of its own.
enable_sources() {
  apt-cache showsrc openssl 2>/dev/null | grep -q '^Package: openssl' && return 0
  local list=/etc/apt/sources.list.d/brindleport-deb-src.sources
  local tmp
  tmp=$(mktemp)
  if [[ -f /etc/apt/sources.list.d/debian.sources ]]; then
    sed -n 's/^Types:.*\bdeb\b.*/Types: deb-src/;p' /etc/apt/sources.list.d/debian.sources >"$tmp"
  else
    # One-line format: "deb [options] uri suite components" becomes deb-src.
    grep -hsE '^deb\s' /etc/apt/sources.list /etc/apt/sources.list.d/*.list |
      sed 's/^deb\s/deb-src /' >"$tmp"
    list=/etc/apt/sources.list.d/brindleport-deb-src.list
  fi
  $SUDO install -m 644 "$tmp" "$list"
  rm -f "$tmp"
  $SUDO apt-get -o DPkg::Lock::Timeout=600 update -qq
}

# Fetches and unpacks the source package $1 into the current directory. The
# version of the installed binary package comes first, then the listed
# versions from the newest down: a listed version is not always downloadable.
fetch_source() {
  local name=$1 installed=$2 version
  local versions
  versions=$( { [[ -n $installed ]] && echo "$installed"
                apt-cache showsrc "$name" | sed -n 's/^Version: //p' | sort -rV; } | awk '!seen[$0]++')
  for version in $versions; do
    if apt-get source -qq "$name=$version" >/dev/null 2>&1; then
      echo "$version"
      return 0
    fi
    rm -rf ./*
  done
  echo "build-windows.sh: no version of the $name source package could be downloaded" >&2
  return 1
}

# The library reads no configuration file and loads no engine by itself: its
# built-in directories would be paths on the build machine, which on Windows
# name folders under C:\ that any user may create, and a planted openssl.cnf
# there could load code into the program. Its own directory is a fixed one
# that only administrators may write.
# Algorithms and features a TLS 1.2/1.3 client has no use for are left out,
# which also halves the build.
openssl_options=(no-shared no-tests no-autoload-config no-engine no-legacy no-async
                 no-aria no-bf no-blake2 no-camellia no-cast no-cmp no-cms no-comp
                 no-ct no-dtls no-ec2m no-gost no-idea no-md4 no-mdc2 no-multiblock
                 no-nextprotoneg no-ocb no-rc2 no-rc4 no-rc5 no-rfc3779 no-scrypt no-sctp
                 no-seed no-siphash no-siv no-sm2 no-sm3 no-sm4 no-srp no-srtp no-ts
                 no-ui-console no-whirlpool
                 "--openssldir=C:/Program Files/Common Files/Brindleport/SSL")
openssl_flavour=client-v1

# OpenSSL 3, static, for mingw64. The version is that of the machine's own
# libssl (the one the Linux build uses) when its source can be had. The
# unpacked source is kept too, so a change of options builds without a
# download.
build_openssl() {
  local installed
  installed=$(dpkg-query -W -f='${Version}' libssl-dev 2>/dev/null ||
              dpkg-query -W -f='${Version}' libssl3 2>/dev/null || true)
  # Which build stands in for this machine's version (they differ when that
  # version's source could not be downloaded).
  local alias=$cache/openssl-for-${installed:-unknown}-$openssl_flavour
  if [[ -f $alias ]]; then
    openssl_prefix=$(cat "$alias")
    [[ -f $openssl_prefix/.complete ]] && return 0
  fi
  local src_alias=$cache/openssl-src-for-${installed:-unknown} src version
  if [[ -f $src_alias && -f $(cat "$src_alias")/Configure ]]; then
    src=$(cat "$src_alias")
    version=${src##*/openssl-src-}
  else
    enable_sources
    local work
    work=$(mktemp -d)
    cleanup_dirs+=("$work")
    version=$(cd "$work" && fetch_source openssl "$installed")
    src=$cache/openssl-src-$version
    rm -rf "$src"
    mv "$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'openssl-*' | head -n1)" "$src"
    echo "$src" >"$src_alias"
  fi
  openssl_prefix=$cache/openssl-$version-$openssl_flavour
  if [[ ! -f $openssl_prefix/.complete ]]; then
    echo "== Building OpenSSL $version for Windows (once per version)"
    local objects
    objects=$(mktemp -d)
    cleanup_dirs+=("$objects")
    rm -rf "$openssl_prefix"
    (cd "$objects" &&
     "$src/Configure" mingw64 --cross-compile-prefix=x86_64-w64-mingw32- "${openssl_options[@]}" \
       --prefix="$openssl_prefix" --libdir=lib >/dev/null &&
     make -s build_generated >/dev/null 2>build.log &&
     make -s -j"$(nproc)" libcrypto.a libssl.a >/dev/null 2>>build.log) ||
      { tail -n 40 "$objects/build.log" >&2; return 1; }
    # The libraries and headers only (install_dev would build more first).
    mkdir -p "$openssl_prefix/lib" "$openssl_prefix/include/openssl"
    cp "$objects/libcrypto.a" "$objects/libssl.a" "$openssl_prefix/lib/"
    cp "$src"/include/openssl/*.h "$objects"/include/openssl/*.h "$openssl_prefix/include/openssl/"
    touch "$openssl_prefix/.complete"
  fi
  echo "$openssl_prefix" >"$alias"
}

# GoogleTest from Debian's googletest package, which ships its source.
build_googletest() {
  local version
  version=$(dpkg-query -W -f='${Version}' googletest)
  gtest_prefix=$cache/googletest-$version
  [[ -f $gtest_prefix/.complete ]] && return 0
  echo "== Building GoogleTest $version for Windows (once per version)"
  local work
  work=$(mktemp -d)
  cleanup_dirs+=("$work")
  cmake -S /usr/src/googletest -B "$work" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$gtest_prefix" \
    -Dgtest_disable_pthreads=OFF >/dev/null
  cmake --build "$work" -j"$(nproc)" >/dev/null
  cmake --install "$work" >/dev/null
  touch "$gtest_prefix/.complete"
  rm -rf "$work"
}

build_openssl
build_googletest
cmake -S . -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DBRINDLEPORT_WERROR=ON \
  -DOPENSSL_ROOT_DIR="$openssl_prefix" -DCMAKE_PREFIX_PATH="$gtest_prefix" >/dev/null

jobs=$(nproc)
if [[ $mode == compile ]]; then
  # Every object, no linking: the check that a change keeps Windows compiling.
  mapfile -t objects < <(ninja -C "$build" -t targets all | sed -n 's/^\(.*\.obj\): .*/\1/p')
  ninja -C "$build" -j"$jobs" "${objects[@]}"
  echo "Windows build compiles."
  exit 0
fi

if [[ $mode == tests ]]; then
  cmake --build "$build" -j"$jobs"
else
  # The package needs the program alone, not the test programs.
  cmake --build "$build" -j"$jobs" --target brindleport
fi

# The package.
stage=$(mktemp -d)
cleanup_dirs+=("$stage")
mkdir -p "$stage/brindleport" dist
cp "$build/brindleport.exe" "$stage/brindleport/"
x86_64-w64-mingw32-strip "$stage/brindleport/brindleport.exe"
sed 's/$/\r/' packaging/windows/Brindleport.ini >"$stage/brindleport/Brindleport.ini"
sed 's/$/\r/' packaging/windows/INSTALL.txt >"$stage/brindleport/INSTALL.txt"
rm -f dist/brindleport-win64.zip
(cd "$stage" && zip -q -X -r "$repo/dist/brindleport-win64.zip" brindleport)
echo "Built dist/brindleport-win64.zip"

if [[ $mode == tests ]]; then
  bash scripts/test-windows.sh "$build"
fi
