#!/usr/bin/env bash
# Prints the folder of a Debian 12 root that boots systemd in a container, for the package test under a
# real systemd. Made once with debootstrap (about 3 minutes, from Debian's archive) and kept in the cache
# folder outside the source tree, one folder per package list; later calls only print it. Runs as root.
# Usage: systemd_root.sh [cache folder]      (default: /var/cache/quarvo-test)
set -euo pipefail

cache=${1:-/var/cache/quarvo-test}
# What the installed package needs at run time for the service (its Qt libraries, openvpn, ip, adduser),
# systemd as PID 1 and dbus for systemctl. The client's libraries are left out: the test installs the
# package without them and runs only the service.
include=systemd,systemd-sysv,dbus,openvpn,iproute2,adduser,libqt6network6
suite=bookworm
mirror=http://deb.debian.org/debian
name=$suite-minbase-$(printf '%s %s' "$include" "$mirror" | sha256sum | cut -c1-12)
root=$cache/$name

mkdir -p "$cache"
# One maker at a time; whoever waited finds the root made.
exec 9>"$cache/$name.lock"
flock 9
if [[ ! -f "$root/.complete" ]]; then
    rm -rf "$root.partial"
    echo "systemd root: making $root with debootstrap (about 3 minutes)" >&2
    log=$cache/$name.log
    if ! debootstrap --variant=minbase --include="$include" "$suite" "$root.partial" "$mirror" >"$log" 2>&1; then
        tail -n 20 "$log" >&2
        echo "systemd root: debootstrap failed; its log: $log" >&2
        exit 1
    fi
    # Nothing in the container waits for a console login.
    ln -sf /dev/null "$root.partial/etc/systemd/system/console-getty.service"
    touch "$root.partial/.complete"
    rm -rf "$root"
    mv "$root.partial" "$root"
fi
echo "$root"
