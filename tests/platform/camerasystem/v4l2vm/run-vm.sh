#!/usr/bin/env bash
# Boots Debian's own kernel under QEMU (software emulation: no KVM needed),
# with the real v4l2loopback module built from Debian's v4l2loopback-dkms
# source, and runs a command inside, as root, chrooted into this machine's
# filesystem shared read-only (so the build's own programs and the readers
# run as they are). The command's exit status is this script's.
#
#   run-vm.sh BUILD_DIR COMMAND [ARG...]
#
# What the VM needs is made once under BUILD_DIR/v4l2-vm: the uncompressed
# kernel (it boots in about 2 s, where the compressed one spends 8 s
# unpacking itself), the module, and an initramfs of busybox and the modules
# that mount the share. Exit 77 (a skip) when the packages are missing,
# unless CI is set: scripts/install-deps.sh installs them.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -ge 2 ] || { echo "usage: run-vm.sh BUILD_DIR COMMAND [ARG...]" >&2; exit 64; }
build=$(cd "$1" && pwd)
shift

missing() {
  echo "v4l2 vm: $1 (scripts/install-deps.sh installs it)" >&2
  [ -n "${CI:-}" ] && exit 1
  exit 77
}
command -v qemu-system-x86_64 >/dev/null || missing "no qemu-system-x86_64"
[ -x /bin/busybox ] || missing "no /bin/busybox (busybox-static)"
source_dir=$(ls -d /usr/src/v4l2loopback-* 2>/dev/null | sort -V | tail -n 1)
[ -n "$source_dir" ] || missing "no v4l2loopback source in /usr/src (v4l2loopback-dkms)"
# The newest kernel with its image, its modules and its headers.
release=""
for headers in $(ls -d /usr/src/linux-headers-*-amd64 2>/dev/null | sort -V); do
  candidate=${headers#/usr/src/linux-headers-}
  [ -f "/boot/vmlinuz-$candidate" ] && [ -d "/lib/modules/$candidate/kernel" ] && release=$candidate
done
[ -n "$release" ] || missing "no kernel with image, modules and headers (linux-image-amd64, linux-headers-amd64)"

cache="$build/v4l2-vm/$release"
mkdir -p "$cache"

# The uncompressed kernel: cut out of the bzImage at the XZ magic.
if [ ! -s "$cache/vmlinux" ]; then
  offset=$(LC_ALL=C grep -obUaP '\xfd7zXZ\x00' "/boot/vmlinuz-$release" | head -n 1 | cut -d: -f1)
  [ -n "$offset" ] || { echo "v4l2 vm: /boot/vmlinuz-$release holds no XZ stream" >&2; exit 1; }
  # xz stops at the end of its stream and complains of what follows it.
  tail -c +"$((offset + 1))" "/boot/vmlinuz-$release" | xz -dc >"$cache/vmlinux.part" 2>/dev/null || true
  [ "$(head -c 4 "$cache/vmlinux.part" | od -An -c | tr -d ' ')" = '177ELF' ] ||
    { echo "v4l2 vm: the kernel did not unpack into an ELF image" >&2; exit 1; }
  mv "$cache/vmlinux.part" "$cache/vmlinux"
fi

# The module, from Debian's source, against the kernel's headers.
if [ ! -s "$cache/v4l2loopback.ko" ]; then
  rm -rf "$cache/module-src"
  cp -r "$source_dir" "$cache/module-src"
  make -s -C "/usr/src/linux-headers-$release" M="$cache/module-src" modules >"$cache/module-build.log" 2>&1 ||
    { cat "$cache/module-build.log" >&2; echo "v4l2 vm: the module did not build" >&2; exit 1; }
  cp "$cache/module-src/v4l2loopback.ko" "$cache/v4l2loopback.ko"
fi

# The initramfs: busybox, the modules (with what each needs, in load order)
# and a modules.dep, so that modprobe works inside.
if [ ! -s "$cache/initramfs.cpio" ] || [ "$here/init.sh" -nt "$cache/initramfs.cpio" ]; then
  root="$cache/initramfs"
  rm -rf "$root"
  mkdir -p "$root"/{bin,proc,sys,dev,host,lib/modules/"$release"/extra}
  cp /bin/busybox "$root/bin/busybox"
  cp "$here/init.sh" "$root/init"
  chmod 755 "$root/init"
  order=()
  add() {
    local name=$1 dependency
    for loaded in "${order[@]:-}"; do [ "$loaded" = "$name" ] && return; done
    for dependency in $(modinfo -k "$release" -F depends "$name" | tr ',' ' '); do add "$dependency"; done
    order+=("$name")
  }
  for name in virtio_pci 9pnet_virtio 9p videodev; do add "$name"; done
  : >"$root/modules.order"
  for name in "${order[@]}"; do
    path=$(modinfo -k "$release" -n "$name")
    relative=${path#/lib/modules/$release/}
    mkdir -p "$root/lib/modules/$release/$(dirname "$relative")"
    case "$path" in
      *.ko.xz) xz -dc "$path" >"$root/lib/modules/$release/${relative%.xz}"; relative=${relative%.xz} ;;
      *) cp "$path" "$root/lib/modules/$release/$relative" ;;
    esac
    echo "$relative" >>"$root/modules.order"
  done
  cp "$cache/v4l2loopback.ko" "$root/lib/modules/$release/extra/"
  cp "/lib/modules/$release"/modules.{order,builtin,builtin.modinfo} "$root/lib/modules/$release/"
  depmod -b "$root" "$release"
  (cd "$root" && find . | cpio -o -H newc --quiet) >"$cache/initramfs.part"
  mv "$cache/initramfs.part" "$cache/initramfs.cpio"
fi

# What the guest runs: the command and its arguments, one per line.
run="$cache/run.$$"
mkdir -p "$run"
trap 'rm -rf "$run"' EXIT
printf '%s\n' "$@" >"$run/command"
(cd "$run" && echo command | cpio -o -H newc --quiet) >"$run/command.cpio"
cat "$cache/initramfs.cpio" "$run/command.cpio" >"$run/initramfs.cpio"

# TCG speed follows the CPU time QEMU gets: on a loaded machine a run is
# slow, never wrong; the limit only ends a hang.
limit=${ORVANTA_VM_TIMEOUT:-900}
status=0
timeout --kill-after=10 "$limit" qemu-system-x86_64 \
  -accel tcg,tb-size=256 -cpu max -smp 2 -m 1024 -nographic -no-reboot -nodefaults -serial stdio \
  -kernel "$cache/vmlinux" -initrd "$run/initramfs.cpio" \
  -append "console=ttyS0 quiet loglevel=3 panic=-1 rdinit=/init" \
  -virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap \
  </dev/null >"$run/console" 2>&1 || status=$?
# The console, without the firmware's screen codes and banner.
tr -d '\r' <"$run/console" | sed -e 's/\x1b\[[0-9;?]*[a-zA-Z]//g' -e '/^SeaBIOS /d' -e 's/^.*Booting from ROM\.\.//' |
  grep -v '^ORVANTA-VM-EXIT ' || true
if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
  echo "v4l2 vm: no end after $limit s; stopped" >&2
  exit 1
fi
result=$(tr -d '\r' <"$run/console" | sed -n 's/^ORVANTA-VM-EXIT \([0-9]*\)$/\1/p' | tail -n 1)
[ -n "$result" ] || { echo "v4l2 vm: the guest ended without a result (qemu exit $status)" >&2; exit 1; }
exit "$result"
