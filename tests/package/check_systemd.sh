#!/usr/bin/env bash
# The Debian package under a real systemd: installed into a throw-away Debian 12 container that boots
# systemd as its PID 1 (systemd-nspawn), where inside_systemd.sh checks the service in its sandbox: started
# by the package, the group rule, a tunnel against an OpenVPN server in the container, stop, restart after
# SIGKILL, the unit's exposure. The container's root is made once (systemd_root.sh, cached outside the
# source tree) and stays unchanged (--volatile=overlay). Prints how long each step took. Needs root.
# Usage: check_systemd.sh <source folder> <build folder> [--break-device-rule]
#   --break-device-rule  removes the unit's device rule with a drop-in: the test must then fail.
set -euo pipefail

source_dir=$(realpath "$1")
build=$(realpath "$2")
break_device_rule=${3:-}
here=$(dirname "$(realpath "$0")")

if [[ $(id -u) != 0 ]]; then
    echo "needs root (debootstrap, systemd-nspawn)" >&2
    exit 77
fi
for tool in debootstrap systemd-nspawn openvpn; do
    command -v "$tool" >/dev/null || { echo "$tool is not installed (scripts/setup.sh installs it)" >&2; exit 77; }
done

started=$SECONDS
step=$SECONDS
took() {
    echo "time: $1 $((SECONDS - step)) s"
    step=$SECONDS
}

work=$(mktemp -d /tmp/quarvo-systemd.XXXXXX)
# The container runs in a cgroup of its own in the host's named hierarchies (nspawn would otherwise leave
# its cgroups at the top when no systemd runs on the host); removed afterwards with the work folder.
cgroup=quarvo-nspawn-$$
hierarchies=()
for h in /sys/fs/cgroup/systemd /sys/fs/cgroup/unified; do
    [[ -d $h ]] && hierarchies+=("$h")
done
cleanup() {
    local h
    for h in "${hierarchies[@]}"; do
        [[ -d $h/$cgroup ]] || continue
        echo $$ >"$h/cgroup.procs" 2>/dev/null || true
        find "$h/$cgroup" -depth -type d -exec rmdir {} + 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

root=$("$here/systemd_root.sh")
took "root ($root)"
deb=$("$source_dir/scripts/build-deb.sh" "$build")
took "package ($deb)"

share=$work/share
mkdir -p "$share"
cp "$deb" "$here/inside_systemd.sh" "$share/"
openvpn --genkey secret "$share/static.key" >/dev/null
[[ $break_device_rule == --break-device-rule ]] && touch "$share/break-device-rule"
cat >"$share/quarvo-checks.service" <<'EOF'
[Unit]
Description=Checks of the package under systemd
After=multi-user.target
SuccessAction=exit-force
FailureAction=exit-force
[Service]
Type=oneshot
StandardOutput=file:/srv/quarvo-out/checks.log
StandardError=inherit
ExecStart=/bin/bash /srv/quarvo-test/inside_systemd.sh
EOF
mkdir "$work/out"

for h in "${hierarchies[@]}"; do
    mkdir "$h/$cgroup"
    echo $$ >"$h/$cgroup/cgroup.procs"
done
# No systemd on the host: no registration, no scope of its own. Device rules are enforced only on the
# unified hierarchy with the bpf system call allowed. A private network gives the container its own
# loopback, ports 7800 and 3334 and a tunnel device.
SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1 systemd-nspawn --quiet --directory="$root" --volatile=overlay \
    --register=no --keep-unit --private-network --system-call-filter=bpf --console=passive \
    --bind-ro="$share:/srv/quarvo-test" --bind="$work/out:/srv/quarvo-out" \
    --bind-ro="$share/quarvo-checks.service:/etc/systemd/system/quarvo-checks.service" \
    --boot systemd.wants=quarvo-checks.service >"$work/console.log" 2>&1 &
nspawn=$!
# Bounded: a container still running after 4 minutes is halted, then (a second SIGTERM) ended at once.
deadline=$((SECONDS + 240))
while kill -0 $nspawn 2>/dev/null && ((SECONDS < deadline)); do sleep 0.2; done
hung=0
if kill -0 $nspawn 2>/dev/null; then
    hung=1
    kill -TERM $nspawn
    sleep 5
    kill -TERM $nspawn 2>/dev/null || true
fi
rc=0
wait $nspawn || rc=$?
((hung == 0)) || { echo "the container did not end within 4 minutes: stopped" >&2; rc=1; }
cat "$work/out/checks.log" 2>/dev/null || echo "the checks wrote nothing"
# The container's console (systemd's messages) only when something went wrong.
((rc == 0)) || tail -n 40 "$work/console.log"
took "container (boot, checks, shutdown)"
echo "time: all $((SECONDS - started)) s"
if ((rc != 0)); then
    echo "checks under systemd failed (container exit code $rc)" >&2
    exit 1
fi
grep -q '^-- done: 0 failure' "$work/out/checks.log" || { echo "the checks did not finish" >&2; exit 1; }
echo "package checks under systemd passed"
