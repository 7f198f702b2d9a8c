#!/bin/bash
# enter.sh [--isolated] ROOT COMMAND...: the first process of the new mount
# and PID namespaces that unshare makes. It mounts what a Debian root needs
# (/proc, a small /dev, /run as tmpfs) and replaces itself with COMMAND,
# chrooted into ROOT and with a clean environment, so that COMMAND is PID 1.
# With --isolated (new network, IPC and UTS namespaces as well) it also
# brings the loopback interface up, names the host, mounts /sys read-only
# and points /dev/log at the test's system log stand-in.
set -eu
isolated=0
if [ "$1" = --isolated ]; then
    isolated=1
    shift
fi
root=$1
shift

# Nothing mounted here may reach the machine's mount namespace.
mount --make-rprivate /
mount -t proc -o nosuid,nodev,noexec proc "$root/proc"
mount -t tmpfs -o nosuid,mode=0755,size=16m dev "$root/dev"
# The machine's own nodes for the harmless devices, nothing else.
for node in null zero full random urandom tty; do
    touch "$root/dev/$node"
    mount --bind "/dev/$node" "$root/dev/$node"
done
mkdir -m 0755 "$root/dev/pts"
mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$root/dev/pts"
ln -s pts/ptmx "$root/dev/ptmx"
mkdir -m 1777 "$root/dev/shm"
mount -t tmpfs -o nosuid,nodev,mode=1777 shm "$root/dev/shm"
ln -s /proc/self/fd "$root/dev/fd"
ln -s /proc/self/fd/0 "$root/dev/stdin"
ln -s /proc/self/fd/1 "$root/dev/stdout"
ln -s /proc/self/fd/2 "$root/dev/stderr"
mount -t tmpfs -o nosuid,nodev,mode=0755 run "$root/run"

if [ "$isolated" = 1 ]; then
    ip link set lo up
    hostname fresh-root
    mount -t sysfs -o ro,nosuid,nodev,noexec sysfs "$root/sys"
    ln -s /var/log/fresh-root/dev-log "$root/dev/log"
fi

exec chroot "$root" /usr/bin/env -i \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LANG=C.UTF-8 TERM=dumb "$@"
