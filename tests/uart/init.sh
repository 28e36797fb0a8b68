#!/bin/busybox sh
# The guest's first process: loads what the host's shares need, mounts the host's root file
# system read-only with a private /tmp, runs the job the host left in its share, writes the
# job's exit status beside it and powers the guest off. HT_SHARE comes from the kernel's
# command line.
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev

# The host's modules, in their dependency order.
while read -r module; do
  insmod "/modules/$module.ko" || echo "uart guest: cannot load $module" >/dev/console
done </modules/load-order

share_options=trans=virtio,version=9p2000.L,msize=512000,cache=none
mkdir -p /host
if ! mount -t 9p -o "$share_options,ro" hostroot /host; then
  echo "uart guest: cannot mount the host's root file system" >/dev/console
  poweroff -f
fi
# The guest's /tmp is its own; what the job needs of the host's /tmp (a source or build tree
# there) is bound back into it, read-only as the rest, and the share is mounted writable.
mkdir -p /hosttmp
mount -o bind /host/tmp /hosttmp
mount -t tmpfs -o mode=1777 tmpfs /host/tmp
mkdir -p "/host$HT_SHARE"
mount -t 9p -o "$share_options" share "/host$HT_SHARE"
while read -r path; do
  case "$path" in
    /tmp/*)
      mkdir -p "/host$path"
      mount -o bind "/hosttmp${path#/tmp}" "/host$path"
      ;;
  esac
done <"/host$HT_SHARE/host-paths"
mount -t proc proc /host/proc
mount -t sysfs sysfs /host/sys
mount -o bind /dev /host/dev
mkdir -p /host/dev/pts /host/dev/shm
mount -t devpts -o newinstance,ptmxmode=0666 devpts /host/dev/pts
mount -t tmpfs -o mode=1777 tmpfs /host/dev/shm

read -r up _ </proc/uptime
echo "$up" >"/host$HT_SHARE/booted"
chroot /host /bin/sh "$HT_SHARE/job" </dev/null >/dev/console 2>&1
status=$?
read -r up _ </proc/uptime
echo "$up" >"/host$HT_SHARE/finished"
echo "$status" >"/host$HT_SHARE/status"
sync
poweroff -f
