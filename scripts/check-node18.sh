#!/usr/bin/env bash
# The addon on Debian 12's own node 18, whatever node this machine runs:
# unpacks Debian's nodejs, libnode108 and libnode-dev into build/node18/
# without installing them, builds the addon and the programs its suite
# starts against those headers, and runs the suite with that node. Fails
# unless node 18 ran it and every test passed.
set -euo pipefail
cd "$(dirname "$0")/.."

# libnode108 loads three of its built-in modules from /usr/share/nodejs;
# these packages install beside any node.
scripts/install-deps.sh node-acorn node-cjs-module-lexer node-undici

scratch="$PWD/build/node18"
root="$scratch/root"
debian_version() { apt-cache show --no-all-versions libnode108 2>/dev/null | sed -n 's/^Version: //p' | head -n 1; }
version=$(debian_version)
if [ -z "$version" ]; then
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get update -q
  version=$(debian_version)
fi
[ -n "$version" ] || { echo "apt knows no libnode108: is this Debian 12?" >&2; exit 1; }

if [ "$(cat "$scratch/version" 2>/dev/null)" != "$version" ]; then
  rm -rf "$scratch/debs" "$root" "$scratch/version"
  mkdir -p "$scratch/debs" "$root"
  # Root's apt hands downloads to the _apt user, who may not write here.
  (cd "$scratch/debs" && apt-get download -q -o APT::Sandbox::User=root \
    "nodejs=$version" "libnode108=$version" "libnode-dev=$version")
  for deb in "$scratch"/debs/*.deb; do dpkg -x "$deb" "$root"; done
  echo "$version" >"$scratch/version"
fi

node="$root/usr/bin/node"
headers="$root/usr/include/node"
library=$(find "$root/usr/lib" -name 'libnode.so.108' -print -quit)
[ -n "$library" ] || { echo "no libnode.so.108 under $root" >&2; exit 1; }
export LD_LIBRARY_PATH="$(dirname "$library")${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
running=$("$node" -p process.version)
[[ "$running" == v18.* ]] || { echo "the unpacked node is $running, not node 18" >&2; exit 1; }
echo "node 18: $running at $node"

build="$scratch/build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc \
  -DORVANTA_WERROR="${ORVANTA_WERROR:-OFF}" -DORVANTA_BUILD_BENCH=OFF \
  -DNODE_EXECUTABLE="$node" -DNODE_API_INCLUDE_DIR="$headers" >/dev/null
cmake --build "$build" -j "$(nproc)" \
  --target orvanta-app orvanta-bridge-testing orvanta-capture sysextctl orvanta-sysextd

# The addon must have been compiled with node 18's headers, not the machine's.
for addon in orvanta-bridge orvanta-bridge-testing; do
  included=$(ninja -C "$build" -t deps "bridge/CMakeFiles/$addon.dir/Module.cpp.o")
  if ! grep -qF "$headers/node_api.h" <<<"$included"; then
    echo "$addon was not compiled against $headers/node_api.h:" >&2
    grep -F node_api.h <<<"$included" >&2 || true
    exit 1
  fi
done

# The package tests run npm from the PATH under its own node (Debian 12's
# npm with its node 18, or whatever this machine has); the packed addon they
# install is then loaded by node 18. install-deps.sh provides npm, so with
# CI=true a missing npm fails the run instead of skipping those tests.
scripts/node-suite.sh "$build" 18
