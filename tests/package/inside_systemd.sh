#!/bin/bash
# Runs inside the throw-away container, started by systemd (PID 1) as a oneshot unit: installs the package
# and checks the service under the real systemd and its sandbox. Prints each check's time; its exit code
# (1 when a check failed) ends the container. Its folder (read-only) holds the package, the OpenVPN key and
# "break-device-rule" when the test is to show that removing the unit's device rule breaks the tunnel.
set -uo pipefail
share=/srv/quarvo-test
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
step_start=$SECONDS
step() {
    echo "-- $* (after $((SECONDS - step_start)) s)"
}
# The unit ends the container with this script's exit code (SuccessAction/FailureAction=exit-force).
finish() {
    echo "-- done: $failures failure(s), $((SECONDS - step_start)) s"
    exit $((failures > 0 ? 1 : 0))
}
log=/var/log/quarvo/vpnservicelog.txt

# Lines from the service on descriptor 3 until one starts with $1 (at most $2 seconds); the matching line
# is in $line, everything read in $seen.
line='' seen=''
expect() {
    local prefix=$1 deadline=$((SECONDS + ${2:-10}))
    while ((SECONDS < deadline)); do
        IFS= read -r -t $((deadline - SECONDS + 1)) line <&3 || break
        line=${line%$'\r'}
        seen+="$line"$'\n'
        [[ "$line" == "$prefix"* ]] && return 0
    done
    return 1
}
say() { printf '%s\r\n' "$1" >&3; }
connect() { { exec 3<>/dev/tcp/127.0.0.1/7800; } 2>/dev/null && expect "Welcome to Quarvo server" 5; }

# Banner and "version" for a user of the group, "FAIL, access denied" for anyone else. Run as that user.
greeting_as() {
    setpriv --reuid="$1" --regid="$1" --init-groups bash -c '
        trap "" PIPE; exec 3<>/dev/tcp/127.0.0.1/7800 || exit 1
        IFS= read -r -t 5 a <&3; printf "version\r\n" >&3; IFS= read -r -t 5 b <&3
        printf "%s|%s" "${a%$'"'\r'"'}" "${b%$'"'\r'"'}"'
}

wait_for() { # seconds, command...
    local deadline=$((SECONDS + $1))
    shift
    until "$@"; do
        ((SECONDS < deadline)) || return 1
        sleep 0.2
    done
}

service_pids() { cat /sys/fs/cgroup/system.slice/Quarvoserv.service/cgroup.procs 2>/dev/null; }
openvpn_pid() {
    local p
    for p in $(service_pids); do
        [[ "$(readlink "/proc/$p/exe")" == /usr/sbin/openvpn ]] && echo "$p"
    done
    return 0
}

step "install the package"
if [[ -f $share/break-device-rule ]]; then
    # What the test must catch: the unit without its device rule (a drop-in that empties it).
    mkdir -p /etc/systemd/system/Quarvoserv.service.d
    printf '[Service]\nDeviceAllow=\n' >/etc/systemd/system/Quarvoserv.service.d/break.conf
fi
# The client's libraries are not in this root: the service needs none of them.
dpkg --force-depends -i "$share"/vanterm_*.deb >/tmp/dpkg.out 2>&1 || fail "dpkg -i: $(tail -n 20 /tmp/dpkg.out)"
useradd -M -G quarvo member && useradd -M other || fail "users"

step "the package enabled and started the service"
[[ "$(systemctl is-enabled Quarvoserv)" == enabled ]] || fail "the service is not enabled"
wait_for 10 systemctl -q is-active Quarvoserv || fail "the service is not active: $(systemctl status Quarvoserv)"
wait_for 10 connect || fail "the service does not answer on 127.0.0.1:7800: $(cat $log)"
exec 3<&- 3>&-

step "a member of the group is served, anyone else refused"
reply=$(greeting_as member)
[[ "$reply" =~ ^"Welcome to Quarvo server|"[0-9]+(\.[0-9]+)+$ ]] || fail "member got: '$reply'"
reply=$(greeting_as other)
[[ "$reply" == "FAIL, access denied|" ]] || fail "non-member got: '$reply'"

step "the unit's exposure"
exposure=$(systemd-analyze security Quarvoserv.service 2>&1 | sed -n 's/.*Overall exposure level for Quarvoserv.service: \([0-9.]*\).*/\1/p')
echo "exposure: ${exposure:-?}"
[[ -n "$exposure" ]] && awk -v e="$exposure" 'BEGIN { exit !(e <= 2.5) }' || fail "exposure ${exposure:-unknown} > 2.5"

step "a configuration that writes where the sandbox does not let it is refused"
cfg=/etc/quarvo/ovpn
install -m 600 "$share/static.key" "$cfg/static.key"
printf 'dev tun\nsecret static.key\nstatus /etc/quarvo/status.log\n' >"$cfg/status.ovpn"
connect || fail "no connection"
say "start status.ovpn,127.0.0.1,1194,TCP"
expect FAIL 10 && [[ "$line" == "FAIL, could not start" ]] || fail "start with a status file: $seen"
grep -q "refused: status.ovpn line 3: 'status' writes /etc/quarvo/status.log, which the service cannot write (Read-only file system)" $log ||
    fail "no refusal in the log: $(tail -n 5 $log)"

step "a tunnel through the service against a server in this container"
openvpn --dev qsrv --dev-type tun --proto tcp-server --local 127.0.0.1 --port 1194 --secret "$share/static.key" \
    --cipher AES-256-CBC --ifconfig 10.8.0.1 10.8.0.2 --verb 3 --log /tmp/server.log --daemon qsrv ||
    fail "the server did not start"
# The server listens only some time after it went into the background; a client that comes first is
# refused and waits for another hold release.
server_listens() { ss -Hltn 'sport = :1194' | grep -q .; }
wait_for 10 server_listens || fail "the server does not listen: $(cat /tmp/server.log)"
cat >"$cfg/quarvo.ovpn" <<'EOF'
dev tun
secret static.key
cipher AES-256-CBC
ifconfig 10.9.0.2 10.9.0.1
management 127.0.0.1 3334
management-hold
verb 3
EOF
# Logging on: OpenVPN writes ../log/openvpn.log from its configuration folder.
say "start quarvo.ovpn,127.0.0.1,1194,TCP,,,,1"
expect OK 20 || fail "start: $seen $(tail -n 20 $log)"
say "ovpn hold release"
expect "MANAGEMENT SUCCESS: hold release" 10 || fail "hold release: $seen"
tunnel_up() { ip -4 -o addr show | grep -q 'inet 10.9.0.2 '; }
wait_for 30 tunnel_up || fail "no tunnel device with 10.9.0.2: $(ip -o addr show) $(tail -n 20 /var/log/quarvo/openvpn.log)"
say "route add 192.0.2.0 mask 255.255.255.0 10.9.0.1"
expect OK 10 || fail "route add: $seen"
ip route show 192.0.2.0/24 | grep -q 'via 10.9.0.1' || fail "route missing: $(ip route show)"
ovpn=$(openvpn_pid)
[[ -n "$ovpn" ]] || fail "no OpenVPN in the service's cgroup: $(service_pids)"
wait_for 20 grep -q 'Initialization Sequence Completed' /var/log/quarvo/openvpn.log ||
    fail "OpenVPN's log: $(tail -n 20 /var/log/quarvo/openvpn.log)"
if [[ -n "$ovpn" ]]; then
    # What OpenVPN got: only the unit's capabilities, no new privileges.
    grep -q '^NoNewPrivs:[[:space:]]*1' "/proc/$ovpn/status" || fail "OpenVPN may gain privileges"
    [[ "$(sed -n 's/^CapBnd:[[:space:]]*//p' "/proc/$ovpn/status")" == 0000000000801000 ]] ||
        fail "OpenVPN's capabilities: $(grep Cap "/proc/$ovpn/status")"
fi
exec 3<&- 3>&-

step "systemctl stop ends OpenVPN too"
systemctl stop Quarvoserv || fail "systemctl stop"
[[ -z "$(service_pids)" ]] || fail "left in the service's cgroup: $(service_pids)"
[[ -n "$ovpn" ]] && kill -0 "$ovpn" 2>/dev/null && fail "OpenVPN $ovpn outlived the service"
tunnel_up && fail "the tunnel device outlived OpenVPN"

step "killed, the service is started again"
systemctl start Quarvoserv || fail "systemctl start"
wait_for 10 connect || fail "no answer after the start"
exec 3<&- 3>&-
main=$(systemctl show -P MainPID Quarvoserv)
systemctl kill -s KILL Quarvoserv
restarted() {
    local now
    now=$(systemctl show -P MainPID Quarvoserv)
    [[ "$now" != 0 && "$now" != "$main" ]] && systemctl -q is-active Quarvoserv
}
wait_for 15 restarted || fail "not restarted after SIGKILL: $(systemctl status Quarvoserv)"
wait_for 10 connect || fail "no answer after the restart"
exec 3<&- 3>&-

finish
