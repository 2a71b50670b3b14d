#!/usr/bin/env bash
# Builds the Debian package from a release build: stripped programs,
# dependencies read off the binaries (dpkg-shlibdeps), and checks it with
# lintian. Prints the package's path on its last line.
#   scripts/package.sh            then: sudo apt install ./build/release/orvanta_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh >&2
cmake --preset release >/dev/null
cmake --build --preset release >&2
rm -f build/release/orvanta_*.deb
(cd build/release && cpack -G DEB >&2)
deb=$(ls build/release/orvanta_*.deb)
# Errors fail the build; warnings are shown.
lintian --fail-on error "$deb" >&2
# What lintian lets pass: our binaries without Debian's hardening, and a
# description whose lines a CMake list broke (';' starting each).
if tags=$(lintian -I "$deb" 2>/dev/null | grep -E 'hardening-|description'); then
  echo "package: $tags" >&2
  exit 1
fi
if dpkg-deb -f "$deb" Description | grep -q '^ *;'; then
  echo "package: the description's lines start with ';':" >&2
  dpkg-deb -f "$deb" Description >&2
  exit 1
fi
echo "$PWD/$deb"
