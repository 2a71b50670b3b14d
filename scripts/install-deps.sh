#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, if any is missing.
# Usage: scripts/install-deps.sh [more packages]
set -euo pipefail

# clang-14 and libclang-rt-14-dev (libFuzzer and the sanitizer runtimes) build
# the fuzz preset.
packages=(cmake ninja-build g++ pkg-config
  # The package (dpkg-shlibdeps, file, lintian) and login start checks (systemd-analyze, gio).
  dpkg-dev file lintian systemd libglib2.0-bin man-db
  # Approval notices on the desktop (sd-bus); a private bus in their tests.
  libsystemd-dev dbus libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev libyuv-dev libpng-dev libplist-dev libcli11-dev
  clang-14 libclang-rt-14-dev
  # The PipeWire publisher, and what its tests run: a private daemon and
  # session manager, GStreamer's pipewiresrc, the V4L2 shim and ffmpeg.
  libpipewire-0.3-dev libspa-0.2-dev pipewire pipewire-bin wireplumber pipewire-v4l2
  gstreamer1.0-pipewire gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good ffmpeg
  # Unmodified browsers reading the camera through the camera portal, in a
  # private session (tests/browser).
  chromium firefox-esr xvfb xauth xdg-desktop-portal
  # The real v4l2loopback module in a virtual machine (tests/v4l2/vm): Debian's
  # kernel booted under QEMU, the module built from Debian's source against its
  # headers, a busybox initramfs, and the V4L2 readers run inside.
  qemu-system-x86 linux-image-amd64 linux-headers-amd64 v4l2loopback-dkms busybox-static v4l-utils
  kmod cpio xz-utils binutils make "$@")

# node 18 or newer with its Node-API headers. Debian's nodejs (18 on Debian 12)
# ships them apart, in libnode-dev; other builds (nodesource, nodejs.org) keep
# them in <prefix>/include/node. libnode-dev is asked for only when the node
# in use has none: beside another vendor's nodejs package apt would try to
# replace that node with Debian's.
node_major=$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null) || node_major=0
case "$node_major" in ''|*[!0-9]*) node_major=0 ;; esac
if [ "$node_major" -lt 18 ]; then
  packages+=(nodejs libnode-dev)
else
  node_prefix=$(dirname "$(dirname "$(readlink -f "$(command -v node)")")")
  [ -e "$node_prefix/include/node/node_api.h" ] || packages+=(libnode-dev)
fi

# npm packs the bridge's package and installs it, and typescript, in the
# package tests. Debian's nodejs comes without it (the npm package has it);
# nodesource and nodejs.org builds carry their own.
command -v npm >/dev/null || packages+=(npm)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "need root (or sudo) to install: ${missing[*]}" >&2; exit 1; }
  sudo=(sudo)
fi
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
# INITRD=No: the virtual machine boots the kernel with an initramfs of its
# own, so Debian's kernel hook need not build one (minutes, twice). Through
# env, since sudo drops the caller's environment.
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive INITRD=No apt-get install -y -q --no-install-recommends "${missing[@]}"
