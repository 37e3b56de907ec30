#!/usr/bin/env bash
# Builds the Debian packages with dpkg-buildpackage into dist/:
#   brindleport_<version>_<arch>.deb   the program, settings, log directory, man page
#   brindleport-mta_<version>_all.deb  /usr/sbin/sendmail and /usr/lib/sendmail
# then checks them with lintian (any error fails). The version is the one
# project() states in CMakeLists.txt. The build runs in a copy of the
# tracked files in a temporary directory, so no build tree leaks in.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

bash scripts/install-deps.sh dpkg-dev debhelper lintian

version=$(sed -n 's/^project(brindleport VERSION \([0-9][0-9.]*\) .*/\1/p' CMakeLists.txt)
[[ -n $version ]] || { echo "package: no version in CMakeLists.txt" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/brindleport-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
src=$work/brindleport-$version
mkdir -p "$src"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  # Tracked and new files as they are in the working tree (deleted ones left out).
  git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do [[ -e $f ]] && printf '%s\0' "$f"; done |
    tar -cf - --null -T - | tar -xf - -C "$src"
else
  tar -cf - --exclude='./build*' --exclude=./dist --exclude=./.git . | tar -xf - -C "$src"
fi

# The changelog carries the version; its date is the last commit's, so two
# builds of one commit make the same package.
date=$(git log -1 --format=%aD 2>/dev/null || date -R)
cat >"$src/debian/changelog" <<CHANGELOG
brindleport ($version) unstable; urgency=medium

  * Release $version.

 -- Brindleport developers <maintainers@brindleport.example.org>  $date
CHANGELOG

(cd "$src" && dpkg-buildpackage -b -us -uc -j2 >"$work/build.log" 2>&1) || {
  tail -40 "$work/build.log" >&2
  echo "package: dpkg-buildpackage failed" >&2
  exit 1
}

mkdir -p dist
rm -f dist/brindleport_*.deb dist/brindleport-mta_*.deb
cp "$work"/brindleport_"$version"_*.deb "$work"/brindleport-mta_"$version"_all.deb dist/
echo "== Packages"
ls -l dist/*.deb
echo "== lintian"
lintian --fail-on error --info dist/brindleport_"$version"_*.deb dist/brindleport-mta_"$version"_all.deb
echo "lintian: no errors"
