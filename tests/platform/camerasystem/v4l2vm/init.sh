#!/bin/busybox sh
# The guest's first process: loads what mounts the host's filesystem, makes
# the places a program needs writable, runs the command in a chroot into the
# host's root and powers off, printing the command's exit status last.
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
release=$(uname -r)
fail() { echo "vm init: $*"; echo "ORVANTA-VM-EXIT 1"; poweroff -f; }
while read -r module; do
  insmod "/lib/modules/$release/$module" || fail "cannot load $module"
done </modules.order
mount -t 9p -o trans=virtio,version=9p2000.L,ro,msize=512000,cache=loose hostroot /host ||
  fail "cannot mount the host's root"
mount -t proc proc /host/proc
mount -t sysfs sys /host/sys
mount -t devtmpfs dev /host/dev
mkdir -p /host/dev/shm /host/dev/pts
mount -t tmpfs -o mode=1777 shm /host/dev/shm
mount -t devpts devpts /host/dev/pts
for dir in /tmp /run /var/tmp; do mount -t tmpfs -o mode=1777 tmpfs "/host$dir"; done
# modprobe inside finds the VM's modules where it looks for them.
mount -o bind /lib/modules /host/lib/modules
set --
while IFS= read -r argument; do set -- "$@" "$argument"; done </command
chroot /host /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/tmp/home \
  LANG=C.UTF-8 ORVANTA_IN_VM=1 "$@"
echo "ORVANTA-VM-EXIT $?"
poweroff -f
