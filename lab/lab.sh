#!/usr/bin/env bash
# The network-namespace lab: three real OpenVPN servers, the portal stand-in at 10.0.1.1, a machine network
# behind the server and two HTTP proxies, all inside network namespaces so that nothing leaves the machine.
#
#   lab.sh up | down | status | stop-server PORT | start-server PORT | env
#
# Environment (defaults in brackets):
#   QLAB_RUN         folder for state, certificates, configurations and logs [<repo>/lab/run]
#   QLAB_SERVER_NS   namespace of the OpenVPN servers and the portal      [qlab-server]
#   QLAB_CLIENT_NS   namespace of the client side (proxies, service)      [qlab-client]
#   QLAB_MACHINE_NS  namespace of the machines behind the server          [qlab-machine]
#   QLAB_SERVICE_EXE path of Quarvoserv written into the machine store    [<repo>/build/bin/Quarvoserv]
#   QLAB_ACCOUNTS    the lab accounts file                                [<repo>/lab/accounts.txt]
#   QLAB_PYTHON      python interpreter for the portal                    [python3]
# Namespace names must begin with "qlab". `down` removes exactly what the matching `up` recorded in
# $QLAB_RUN/state, whatever the environment says at that time. See lab/README.md.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(dirname "$here")
run=${QLAB_RUN:-$here/run}
server_ns=${QLAB_SERVER_NS:-qlab-server}
client_ns=${QLAB_CLIENT_NS:-qlab-client}
machine_ns=${QLAB_MACHINE_NS:-qlab-machine}
service_exe=${QLAB_SERVICE_EXE:-$repo/build/bin/Quarvoserv}
accounts=${QLAB_ACCOUNTS:-$here/accounts.txt}
python=${QLAB_PYTHON:-python3}

# Fixed lab facts (documented in lab/README.md).
server_addr=198.18.0.1
client_addr=198.18.0.2
portal_addr=10.0.1.1
ports=(1194 443 80)
declare -A tunnel_net=([1194]=10.0.1.0 [443]=10.0.2.0 [80]=10.0.3.0)
portal_https_port=8443 # on the server namespace's loopback, behind port-share
proxy_open_port=8888
proxy_auth_port=8889
proxy_user=labproxy
proxy_pass=Lab-Proxy-1

die() { echo "lab: $*" >&2; exit 1; }
say() { echo "lab: $*"; }

check_names() {
    local ns
    for ns in "$server_ns" "$client_ns" "$machine_ns"; do
        [[ "$ns" == qlab* ]] || die "namespace name '$ns' must begin with qlab"
        [[ "$ns" =~ ^[A-Za-z0-9._-]+$ ]] || die "namespace name '$ns' has characters ip netns does not take"
    done
    [[ "$server_ns" != "$client_ns" && "$server_ns" != "$machine_ns" && "$client_ns" != "$machine_ns" ]] ||
        die "the three namespace names must differ"
}

ns_exists() { [[ -e "/run/netns/$1" ]]; }

# True when the pid in the file runs and its command line contains the marker (so a reused pid of some
# other program is never taken for ours).
pid_alive() {
    local file=$1 marker=$2 pid
    [[ -s "$file" ]] || return 1
    pid=$(<"$file")
    [[ "$pid" =~ ^[0-9]+$ ]] || return 1
    [[ -r "/proc/$pid/cmdline" ]] || return 1
    tr '\0' ' ' <"/proc/$pid/cmdline" | grep -qF -- "$marker"
}

# True while the process runs; a zombie counts as ended (the init process here reaps only now and then).
proc_running() {
    local stat
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
    stat=${stat##*) }
    [[ ${stat:0:1} != Z ]]
}

# Ends the process recorded in a pid file (by its id, after checking it is ours) and waits for it.
stop_pid() {
    local file=$1 marker=$2 pid i
    if pid_alive "$file" "$marker"; then
        pid=$(<"$file")
        kill -TERM "$pid" 2>/dev/null || true
        for ((i = 0; i < 100; i++)); do
            proc_running "$pid" || break
            sleep 0.05
        done
        if proc_running "$pid"; then kill -KILL "$pid" 2>/dev/null || true; fi
    fi
    rm -f "$file"
}

# fd 9 is the lab lock: children must not inherit it, or a daemon would hold the lock for good.
in_ns() { local ns=$1; shift; ip netns exec "$ns" "$@" 9>&-; }

make_pki() {
    local pki=$run/pki
    [[ -s $pki/ca.crt && -s $pki/server.crt && -s $pki/server.key ]] && return 0
    mkdir -p "$pki"
    chmod 700 "$pki"
    openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650 \
        -subj "/CN=Quarvo Lab CA" -keyout "$pki/ca.key" -out "$pki/ca.crt" \
        -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
        2>/dev/null
    openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
        -subj "/CN=lab-server" -keyout "$pki/server.key" -out "$pki/server.csr" 2>/dev/null
    printf '%s\n' "basicConstraints=CA:FALSE" "keyUsage=critical,digitalSignature,keyAgreement" \
        "extendedKeyUsage=serverAuth" "subjectAltName=IP:$server_addr" >"$pki/server.ext"
    openssl x509 -req -in "$pki/server.csr" -CA "$pki/ca.crt" -CAkey "$pki/ca.key" -CAcreateserial \
        -days 3650 -extfile "$pki/server.ext" -out "$pki/server.crt" 2>/dev/null
    rm -f "$pki/server.csr" "$pki/server.ext" "$pki/ca.srl"
}

# The portal's HTTPS certificate for the server's own pages, signed by the lab CA (made once, like the
# server's).
make_portal_cert() {
    local pki=$run/pki
    [[ -s $pki/portal.crt && -s $pki/portal.key ]] && return 0
    openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
        -subj "/CN=lab-portal" -keyout "$pki/portal.key" -out "$pki/portal.csr" 2>/dev/null
    printf '%s\n' "basicConstraints=CA:FALSE" "keyUsage=critical,digitalSignature,keyAgreement" \
        "extendedKeyUsage=serverAuth" "subjectAltName=IP:$server_addr" >"$pki/portal.ext"
    openssl x509 -req -in "$pki/portal.csr" -CA "$pki/ca.crt" -CAkey "$pki/ca.key" -CAcreateserial \
        -days 3650 -extfile "$pki/portal.ext" -out "$pki/portal.crt" 2>/dev/null
    rm -f "$pki/portal.csr" "$pki/portal.ext" "$pki/ca.srl"
}

write_server_config() {
    local port=$1 net=${tunnel_net[$1]}
    local conf=$run/server/server-$port.conf
    mkdir -p "$run/server" "$run/tmp"
    {
        echo "# Lab OpenVPN server on TCP port $port (written by lab.sh)"
        echo "local $server_addr"
        echo "port $port"
        echo "proto tcp-server"
        echo "dev tun"
        echo "topology subnet"
        echo "server $net 255.255.255.0"
        if [[ $port != 1194 ]]; then echo "push \"route 10.0.1.0 255.255.255.0\""; fi
        echo "ca \"$run/pki/ca.crt\""
        echo "cert \"$run/pki/server.crt\""
        echo "key \"$run/pki/server.key\""
        echo "dh none"
        echo "verify-client-cert none"
        echo "username-as-common-name"
        echo "duplicate-cn"
        echo "script-security 2"
        echo "auth-user-pass-verify \"'$here/auth-check.sh' '$accounts'\" via-file"
        echo "tmp-dir \"$run/tmp\""
        # Connections that are not OpenVPN (the browser's HTTPS) go to the portal's own pages.
        echo "port-share 127.0.0.1 $portal_https_port"
        echo "keepalive 10 60"
        # Small packets in the tunnel (requests, serial data) go out at once on both ends of the TCP link,
        # not after the peer's delayed acknowledgement: the server sets TCP_NODELAY and pushes it to clients.
        echo "tcp-nodelay"
        echo "verb 3"
    } >"$conf"
}

start_server() {
    local port=$1
    local pidfile=$run/pids/openvpn-$port.pid conf=$run/server/server-$port.conf
    pid_alive "$pidfile" "$conf" && return 0
    write_server_config "$port"
    in_ns "$server_ns" openvpn --config "$conf" --daemon "lab-openvpn-$port" --writepid "$pidfile" \
        --log "$run/logs/openvpn-$port.log"
    wait_listen "$server_ns" "$server_addr" "$port" || die "OpenVPN server on port $port did not start (see $run/logs/openvpn-$port.log)"
}

stop_server() {
    local port=$1
    stop_pid "$run/pids/openvpn-$port.pid" "$run/server/server-$port.conf"
}

# Waits (at most 10 s) until something listens on addr:port inside the namespace.
wait_listen() {
    local ns=$1 addr=$2 port=$3 i
    for ((i = 0; i < 100; i++)); do
        in_ns "$ns" ss -Hltn "src $addr:$port" 2>/dev/null | grep -q . && return 0
        sleep 0.1
    done
    return 1
}

write_proxy_config() {
    local name=$1 port=$2 conf=$run/proxy/$1.conf
    mkdir -p "$run/proxy"
    {
        echo "# Lab HTTP proxy '$name' (written by lab.sh)"
        echo "Port $port"
        echo "Listen 127.0.0.1"
        echo "Timeout 120"
        echo "MaxClients 20"
        echo "Allow 127.0.0.1"
        echo "PidFile \"$run/pids/tinyproxy-$name.pid\""
        echo "LogFile \"$run/logs/tinyproxy-$name.log\""
        echo "LogLevel Info"
        echo "DisableViaHeader Yes"
        echo "ConnectPort 1194"
        echo "ConnectPort 443"
        echo "ConnectPort 80"
        if [[ $name == auth ]]; then echo "BasicAuth $proxy_user $proxy_pass"; fi
    } >"$conf"
}

start_proxy() {
    local name=$1 port=$2 conf=$run/proxy/$1.conf
    write_proxy_config "$name" "$port"
    in_ns "$client_ns" tinyproxy -c "$conf"
    wait_listen "$client_ns" 127.0.0.1 "$port" || die "proxy '$name' did not start (see $run/logs/tinyproxy-$name.log)"
}

write_client_side() {
    local cfg=$run/config root=$run/root
    mkdir -p "$cfg" "$root/etc/quarvo"
    cp "$run/pki/ca.crt" "$cfg/lab-ca.crt"
    # The configuration file an installation ships: the service passes remote, port and protocol on the
    # command line; management console, hold and password queries are the client's way in.
    cat >"$cfg/quarvo.ovpn" <<EOF
# OpenVPN client configuration for the Quarvo lab server
client
dev tun
nobind
persist-key
ca "$cfg/lab-ca.crt"
remote-cert-tls server
auth-user-pass
auth-nocache
management 127.0.0.1 3334
management-hold
management-query-passwords
verb 3
EOF
    # The machine store of the lab's QUARVO_ROOT: where the service finds openvpn and the configurations.
    cat >"$root/etc/quarvo/registry.ini" <<EOF
[Software\\Veltrana\\Vanterm]
ovpn_exe_path=$(command -v openvpn)
ovpn_config_path=$cfg
ovpn_pri=NORMAL_PRIORITY_CLASS

[System\\CurrentControlSet\\Services\\Quarvoserv]
ImagePath=$service_exe
EOF
}

write_state() {
    cat >"$run/state" <<EOF
server_ns=$server_ns
client_ns=$client_ns
machine_ns=$machine_ns
EOF
}

read_state() {
    [[ -f "$run/state" ]] || return 1
    local line key value
    while IFS= read -r line; do
        key=${line%%=*}
        value=${line#*=}
        case $key in
        server_ns) server_ns=$value ;;
        client_ns) client_ns=$value ;;
        machine_ns) machine_ns=$value ;;
        esac
    done <"$run/state"
    check_names
}

# Everything of the lab runs; prints what does not when asked to.
all_up() {
    local verbose=${1:-} ok=0 port
    for ns in "$server_ns" "$client_ns" "$machine_ns"; do
        ns_exists "$ns" || { ok=1; [[ -n $verbose ]] && echo "namespace $ns: missing"; }
    done
    for port in "${ports[@]}"; do
        pid_alive "$run/pids/openvpn-$port.pid" "$run/server/server-$port.conf" ||
            { ok=1; [[ -n $verbose ]] && echo "openvpn server on port $port: not running"; }
    done
    pid_alive "$run/pids/portal.pid" portal_sim.py || { ok=1; [[ -n $verbose ]] && echo "portal: not running"; }
    pid_alive "$run/pids/machine-web.pid" portal_sim.py || { ok=1; [[ -n $verbose ]] && echo "machine web page: not running"; }
    pid_alive "$run/pids/router.pid" router_sim.py || { ok=1; [[ -n $verbose ]] && echo "router: not running"; }
    for name in open auth; do
        pid_alive "$run/pids/tinyproxy-$name.pid" "$run/proxy/$name.conf" ||
            { ok=1; [[ -n $verbose ]] && echo "proxy $name: not running"; }
    done
    return $ok
}

start_python() {
    local ns=$1 pidfile=$2 log=$3
    shift 3
    # setsid: the server outlives this script and is not hit by a Ctrl+C meant for the caller.
    ip netns exec "$ns" setsid "$python" "$repo/tools/portal_sim.py" --pidfile "$pidfile" "$@" \
        </dev/null >>"$log" 2>&1 9>&- &
}

# The machine's router at the address the portal's device answer names: its serial servers on TCP 7001 and
# 7002 with echo devices, their claim service on UDP 25400 and 25401.
start_router() {
    [[ -f "$run/router.ini" ]] || cp "$here/router.ini" "$run/router.ini"
    ip netns exec "$machine_ns" setsid "$python" "$repo/tools/router_sim.py" --pidfile "$run/pids/router.pid" \
        --bind 192.168.50.10 --script "$run/router.ini" --log "$run/logs/router-requests.log" \
        </dev/null >>"$run/logs/router.log" 2>&1 9>&- &
}

cmd_up() {
    check_names
    [[ $(id -u) -eq 0 ]] || die "needs root (network namespaces)"
    local t0=$SECONDS
    if read_state && all_up; then
        say "already up (namespaces $server_ns, $client_ns, $machine_ns)"
        return 0
    fi
    # A half-made lab (crash, killed process) is taken down completely and made anew.
    [[ -f "$run/state" ]] && cmd_down >/dev/null
    server_ns=${QLAB_SERVER_NS:-qlab-server}
    client_ns=${QLAB_CLIENT_NS:-qlab-client}
    machine_ns=${QLAB_MACHINE_NS:-qlab-machine}
    check_names
    local ns
    for ns in "$server_ns" "$client_ns" "$machine_ns"; do
        ns_exists "$ns" && die "namespace $ns exists but is not recorded in $run/state; remove it or choose other names"
    done
    mkdir -p "$run/pids" "$run/logs"
    write_state # before the first namespace, so that down finds whatever up made even if up fails midway
    trap 'echo "lab: up failed; taking down what was made" >&2; cmd_down >/dev/null 2>&1 || true' EXIT

    for ns in "$server_ns" "$client_ns" "$machine_ns"; do
        ip netns add "$ns"
        in_ns "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
        ip -n "$ns" link set lo up
    done
    # Client <-> server. The links are made inside the namespaces, so no name ever appears on the host.
    ip -n "$server_ns" link add lab-cli type veth peer name lab-srv netns "$client_ns"
    ip -n "$server_ns" addr add "$server_addr/24" dev lab-cli
    ip -n "$client_ns" addr add "$client_addr/24" dev lab-srv
    ip -n "$server_ns" link set lab-cli up
    ip -n "$client_ns" link set lab-srv up
    # Server <-> machines: the machine networks 192.168.50.0/24 and 192.168.60.0/24.
    ip -n "$server_ns" link add lab-mach type veth peer name lab-srv netns "$machine_ns"
    ip -n "$server_ns" addr add 192.168.50.1/24 dev lab-mach
    ip -n "$server_ns" addr add 192.168.60.1/24 dev lab-mach
    ip -n "$machine_ns" addr add 192.168.50.10/24 dev lab-srv
    ip -n "$machine_ns" addr add 192.168.60.10/24 dev lab-srv
    ip -n "$server_ns" link set lab-mach up
    ip -n "$machine_ns" link set lab-srv up
    ip -n "$machine_ns" route add 10.0.0.0/16 via 192.168.50.1
    in_ns "$server_ns" sysctl -qw net.ipv4.ip_forward=1
    # The portal address lives on the server's loopback as well, so that it stays reachable through the
    # 443 and 80 servers while the 1194 server (whose tunnel owns 10.0.1.0/24) is stopped.
    ip -n "$server_ns" addr add "$portal_addr/32" dev lo

    make_pki
    make_portal_cert
    local port
    for port in "${ports[@]}"; do
        start_server "$port"
    done

    [[ -f "$run/portal-answers.ini" ]] || cp "$here/portal-answers.ini" "$run/portal-answers.ini"
    start_python "$server_ns" "$run/pids/portal.pid" "$run/logs/portal.log" --bind "$portal_addr" --port 80 \
        --answers "$run/portal-answers.ini" --log "$run/logs/portal-requests.log" \
        --accounts "$accounts" --calls "$run/logs/page-calls.log" \
        --https "127.0.0.1:$portal_https_port" --cert "$run/pki/portal.crt" --key "$run/pki/portal.key"
    start_python "$machine_ns" "$run/pids/machine-web.pid" "$run/logs/machine-web.log" --bind 192.168.50.10 \
        --bind 192.168.60.10 --port 80 --hello --log "$run/logs/machine-requests.log"
    wait_listen "$server_ns" "$portal_addr" 80 || die "portal did not start (see $run/logs/portal.log)"
    wait_listen "$server_ns" 127.0.0.1 "$portal_https_port" || die "portal's HTTPS did not start (see $run/logs/portal.log)"
    wait_listen "$machine_ns" 192.168.50.10 80 || die "machine web page did not start"
    start_router
    wait_listen "$machine_ns" 192.168.50.10 7002 || die "router did not start (see $run/logs/router.log)"

    start_proxy open "$proxy_open_port"
    start_proxy auth "$proxy_auth_port"

    write_client_side
    trap - EXIT
    say "up in $((SECONDS - t0)) s: servers $server_addr:{1194,443,80} in $server_ns, client side in $client_ns"
}

cmd_down() {
    if ! read_state; then
        say "not up (no state in $run)"
        return 0
    fi
    local port name ns pid
    for port in "${ports[@]}"; do
        stop_server "$port"
    done
    stop_pid "$run/pids/portal.pid" portal_sim.py
    stop_pid "$run/pids/machine-web.pid" portal_sim.py
    stop_pid "$run/pids/router.pid" router_sim.py
    for name in open auth; do
        stop_pid "$run/pids/tinyproxy-$name.pid" "$run/proxy/$name.conf"
    done
    # Whatever else runs inside the lab's namespaces was started there by the lab's users (the service,
    # an OpenVPN client, a test); it cannot outlive the namespaces, so it ends with them, by process id.
    for ns in "$server_ns" "$client_ns" "$machine_ns"; do
        ns_exists "$ns" || continue
        for pid in $(ip netns pids "$ns" 2>/dev/null); do
            kill -TERM "$pid" 2>/dev/null || true
        done
    done
    for ns in "$server_ns" "$client_ns" "$machine_ns"; do
        ns_exists "$ns" || continue
        local i
        for ((i = 0; i < 30; i++)); do
            [[ -z $(ip netns pids "$ns" 2>/dev/null) ]] && break
            sleep 0.1
        done
        for pid in $(ip netns pids "$ns" 2>/dev/null); do
            kill -KILL "$pid" 2>/dev/null || true
        done
        ip netns del "$ns"
    done
    rm -f "$run/state"
    rm -rf "$run/tmp"
    say "down (namespaces $server_ns, $client_ns, $machine_ns removed)"
}

cmd_status() {
    if ! read_state; then
        echo "lab: down"
        return 3
    fi
    if all_up; then
        echo "lab: up"
        echo "  namespaces: server $server_ns, client $client_ns, machine $machine_ns"
        echo "  openvpn servers: $server_addr ports ${ports[*]} (tunnels ${tunnel_net[1194]}, ${tunnel_net[443]}, ${tunnel_net[80]} /24)"
        echo "  portal: http://$portal_addr/portal/ in the tunnel, https://$server_addr:{1194,443,80}/portal/index.php (answers $run/portal-answers.ini)"
        echo "  router in $machine_ns: 192.168.50.10 serial servers TCP 7001/7002, claim UDP 25400/25401 (script $run/router.ini)"
        echo "  proxies in $client_ns: 127.0.0.1:$proxy_open_port open, 127.0.0.1:$proxy_auth_port with Basic auth"
        echo "  QUARVO_ROOT=$run/root, OpenVPN configurations in $run/config"
        return 0
    fi
    echo "lab: partly up"
    all_up verbose || true
    return 1
}

cmd_server() {
    local what=$1 port=${2:-}
    [[ " ${ports[*]} " == *" $port "* ]] || die "usage: lab.sh $what-server 1194|443|80"
    read_state || die "not up"
    if [[ $what == stop ]]; then
        stop_server "$port"
        say "server on port $port stopped"
    else
        start_server "$port"
        say "server on port $port running"
    fi
}

# Prints the lab's facts as shell assignments (for scripts: eval "$(lab.sh env)").
cmd_env() {
    read_state || true
    cat <<EOF
QLAB_RUN='$run'
QLAB_SERVER_NS='$server_ns'
QLAB_CLIENT_NS='$client_ns'
QLAB_MACHINE_NS='$machine_ns'
QLAB_SERVER_ADDR='$server_addr'
QLAB_PORTAL_ADDR='$portal_addr'
QLAB_CA='$run/pki/ca.crt'
QLAB_CONFIG_DIR='$run/config'
QLAB_CLIENT_CONFIG='quarvo.ovpn'
QLAB_QUARVO_ROOT='$run/root'
QLAB_ACCOUNTS='$accounts'
QLAB_PORTAL_ANSWERS='$run/portal-answers.ini'
QLAB_PORTAL_URL='https://$server_addr:1194/portal/index.php'
QLAB_PAGE_CALLS='$run/logs/page-calls.log'
QLAB_ROUTER_SCRIPT='$run/router.ini'
QLAB_ROUTER_LOG='$run/logs/router-requests.log'
QLAB_PROXY_OPEN_PORT=$proxy_open_port
QLAB_PROXY_AUTH_PORT=$proxy_auth_port
QLAB_PROXY_USER='$proxy_user'
QLAB_PROXY_PASS='$proxy_pass'
EOF
}

mkdir -p "$run"
exec 9>"$run/lock"
flock -w 60 9 || die "another lab.sh holds $run/lock"

case ${1:-} in
up) cmd_up ;;
down) cmd_down ;;
status) cmd_status ;;
stop-server) cmd_server stop "${2:-}" ;;
start-server) cmd_server start "${2:-}" ;;
env) cmd_env ;;
*)
    echo "usage: lab.sh up|down|status|stop-server PORT|start-server PORT|env" >&2
    exit 2
    ;;
esac
