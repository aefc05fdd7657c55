#!/usr/bin/env bash
# The demo: installs and builds what is missing, brings the lab up (real OpenVPN servers, the portal and
# proxies in network namespaces), starts the service Quarvoserv in the lab's client namespace and the
# client Vanterm beside it, with a server entry for the lab server and a lab account in a QUARVO_ROOT of
# the demo's own. Everything is taken down when the client closes, on Ctrl+C and on any failure.
#
#   scripts/demo.sh [--keep] [--no-build]
#
# Without a display the client runs under Xvfb and leaves a screenshot (its path is printed); then the
# demo ends unless --keep is given (then it runs until Ctrl+C). --no-build skips the install-and-build
# step and uses the build folder as it is. Needs root for the namespaces.
# Environment: QLAB_* as for lab/lab.sh (the demo's lab lives in .demo/lab unless QLAB_RUN says otherwise).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

keep=0
build_first=1
for arg in "$@"; do
    case $arg in
    --keep) keep=1 ;;
    --no-build) build_first=0 ;;
    *) echo "usage: scripts/demo.sh [--keep] [--no-build]" >&2; exit 2 ;;
    esac
done

if [[ $(id -u) -ne 0 ]]; then
    command -v sudo >/dev/null || { echo "demo: needs root (network namespaces) and there is no sudo" >&2; exit 1; }
    echo "demo: needs root for the network namespaces; asking sudo"
    exec sudo --preserve-env=DISPLAY,WAYLAND_DISPLAY,XAUTHORITY,QLAB_RUN,QLAB_SERVER_NS,QLAB_CLIENT_NS,QLAB_MACHINE_NS \
        "$0" "$@"
fi

say() { echo "demo: $*"; }

BUILD_DIR=${BUILD_DIR:-build}
export BUILD_DIR
if ((build_first)); then
    say "installing what is missing and building (scripts/setup.sh)"
    scripts/setup.sh
fi
bin=$repo/$BUILD_DIR/bin

demo=$repo/.demo
mkdir -p "$demo"
export QLAB_RUN=${QLAB_RUN:-$demo/lab}
export QLAB_SERVICE_EXE=$bin/Quarvoserv
lab=$repo/lab/lab.sh
eval "$("$lab" env)"
root=$QLAB_QUARVO_ROOT
client_ns=$QLAB_CLIENT_NS

service_pid= client_pid= xvfb_pid=
teardown() {
    local rc=$?
    trap - EXIT INT TERM
    echo
    say "taking everything down"
    # One after the other: the client closes through its close sequence while the service and the
    # display are still there.
    local pid
    for pid in $client_pid $service_pid $xvfb_pid; do
        kill -TERM "$pid" 2>/dev/null || continue
        for _ in $(seq 100); do
            [[ -e /proc/$pid && $(cut -d' ' -f3 "/proc/$pid/stat" 2>/dev/null) != Z ]] || break
            sleep 0.1
        done
    done
    "$lab" down || true
    exit "$rc"
}
trap teardown EXIT
trap 'exit 130' INT TERM

"$lab" up

# The client's settings: three entries for the lab server, each with its lab account (the entries'
# passwords are written enciphered with the demo's own key in the machine store). Written fresh for every
# demo run.
#   "Quarvo Lab"        version 2: the portal's own login page over HTTPS (auto@lab.example)
#   "Quarvo Lab V1"     version 1: the local start page, the portal inside the tunnel (v1@lab.example)
#   "Quarvo Lab SMS"    version 2 with the SMS step (v2@lab.example, code 246810)
registry=$root/etc/quarvo/registry.ini
demo_key=quarvo-lab-demo
python=${QLAB_PYTHON:-python3}
if ! grep -q '^ovpn_config_file=' "$registry"; then
    sed -i 's/^ovpn_pri=.*/&\novpn_config_file=quarvo.ovpn/' "$registry"
fi
if ! grep -q '^password_key=' "$registry"; then
    sed -i "s/^ovpn_pri=.*/&\npassword_key=$demo_key/" "$registry"
fi
encipher() {
    "$python" -c 'import sys; k, p = sys.argv[1], sys.argv[2]; print("".join("%03d" % (ord(c) ^ ord(k[i % len(k)])) for i, c in enumerate(p)))' \
        "$demo_key" "$1"
}
connect_now=0
[[ -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} ]] && connect_now=1 # nobody to press the button: it logs in by itself
settings=$root/var/lib/quarvo/Vanterm/Vanterm.INI
mkdir -p "$(dirname "$settings")"
rm -f "${settings%.INI}.log"
entry() { # slot, name, version, user, password
    printf '[SERVER%s]\nname=%s\nservername=%s\ncheckip=%s\nusername=%s\npassword=%s\nserverfile=quarvo.ovpn\nversion=%s\n' \
        "$1" "$2" "$QLAB_SERVER_ADDR" "$QLAB_SERVER_ADDR" "$4" "$(encipher "$5")" "$3"
}
{
    printf '[GENERAL]\nApplicationName=Quarvo Lab\nvpnServerDNSIP=%s\nvpnServerCheckIP=%s\n' "$QLAB_SERVER_ADDR" "$QLAB_SERVER_ADDR"
    printf 'lastSelectedServer=Quarvo Lab\nextended_logging=1\nconnect_after_programstart=%s\n' "$connect_now"
    entry 0 "Quarvo Lab" 2 auto@lab.example Lab-Auto-Pass
    entry 1 "Quarvo Lab V1" 1 v1@lab.example Lab-V1-Pass
    entry 2 "Quarvo Lab SMS" 2 v2@lab.example Lab-V2-Pass
} >"$settings"

# The client's own home: its browser engine trusts the lab CA through the certificate database there; the
# machine's trust store is never touched.
client_home=$demo/home
[[ -n $demo && -d $demo ]] || { say "no demo folder"; exit 1; }
rm -rf "$client_home/.pki"
mkdir -p "$client_home/.pki/nssdb"
certutil -N -d "sql:$client_home/.pki/nssdb" --empty-password
certutil -A -d "sql:$client_home/.pki/nssdb" -n quarvo-lab-ca -t "C,," -i "$QLAB_CA"

# The service, inside the client namespace, with the lab's machine store.
ip netns exec "$client_ns" env QUARVO_ROOT="$root" "$bin/Quarvoserv" >>"$demo/quarvoserv.out" 2>&1 &
service_pid=$!
answer=
for _ in $(seq 50); do
    answer=$(ip netns exec "$client_ns" timeout 2 bash -c \
        'exec 3<>/dev/tcp/127.0.0.1/7800 && printf "version\r\nexit\r\n" >&3 && tr -d "\r" <&3' 2>/dev/null) && break
    sleep 0.2
done
[[ $answer == *"Welcome to Quarvo server"* && $answer == *2.0.0* ]] ||
    { say "the service did not answer on 127.0.0.1:7800 (see $demo/quarvoserv.out and $bin/vpnservicelog.txt)"; exit 1; }
say "service Quarvoserv runs in namespace $client_ns (pid $service_pid), answering on 127.0.0.1:7800"
"$lab" status | sed 's/^/    /'

if [[ ! -x $bin/Vanterm ]]; then
    say "the client Vanterm is not built in this tree yet, so no window is shown."
    say "What runs now: the lab above and the service; try it by hand:"
    echo "    sudo ip netns exec $client_ns nc -C 127.0.0.1 7800      # then: help, version, start quarvo.ovpn,$QLAB_SERVER_ADDR,1194,TCP,none,443,,0,adaptive"
    if [[ -t 0 ]]; then
        read -r -p "demo: press Enter (or Ctrl+C) to take everything down " _ || true
    fi
    exit 0
fi

shot=$demo/vanterm.png
rm -f "$shot"
client_env=(QUARVO_ROOT="$root" QUARVO_SCREENSHOT="$shot" HOME="$client_home")
# The window system's cookie stays where it was when the home changes.
if [[ -n ${DISPLAY:-} && -z ${XAUTHORITY:-} && -f ${HOME:-/root}/.Xauthority ]]; then
    client_env+=(XAUTHORITY="${HOME:-/root}/.Xauthority")
fi
headless=0
if [[ -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} ]]; then
    headless=1
    say "no display: running the client under Xvfb"
    # Xvfb in the client namespace picks a free display number itself and writes it to fd 3.
    rm -f "$demo/xvfb.display"
    ip netns exec "$client_ns" Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x800x24 \
        3>"$demo/xvfb.display" >/dev/null 2>"$demo/xvfb.log" &
    xvfb_pid=$!
    display=
    for _ in $(seq 150); do
        display=$(tr -dc 0-9 <"$demo/xvfb.display" 2>/dev/null || true)
        [[ -n $display ]] && break
        kill -0 "$xvfb_pid" 2>/dev/null || break
        sleep 0.1
    done
    [[ -n $display ]] || { say "Xvfb did not start (see $demo/xvfb.log)"; exit 1; }
    client_env+=(DISPLAY=":$display")
    # The picture waits for the portal's device list.
    client_env+=(QUARVO_SCREENSHOT_URL="view=devices")
fi

ip netns exec "$client_ns" env "${client_env[@]}" "$bin/Vanterm" >>"$demo/vanterm.out" 2>&1 &
client_pid=$!
say "client Vanterm runs in namespace $client_ns (pid $client_pid); it talks to the service there"

if ((headless)); then
    say "it logs in by itself as auto@lab.example on \"Quarvo Lab\" (version 2); waiting for the device list"
    for _ in $(seq 900); do
        [[ -s $shot ]] && break
        kill -0 "$client_pid" 2>/dev/null || break
        sleep 0.1
    done
    if [[ -s $shot ]]; then
        say "screenshot of the client window with the portal's device list: $shot"
        log=${settings%.INI}.log
        say "what the client did (its log $log):"
        grep -E 'BROWSER: \[(LoadStartPage|BeforeBrowse)\]|CONNECT V2: \[(Start|ConnectedVPN|SetInfoPortal)\]' "$log" 2>/dev/null |
            sed 's/^/    /' || true
        ip netns exec "$client_ns" ip -4 -o addr show 2>/dev/null | awk '$2 ~ /^tun/ {print "    tunnel " $2 ": " $4}' || true
    else
        say "no screenshot arrived (see $demo/vanterm.out)"
    fi
    if ((keep)); then
        say "running until Ctrl+C"
        wait "$client_pid" || true
    fi
    exit 0
fi
say "in the window: the portal's login page of \"Quarvo Lab\" shows the lab account; press \"Log in\"."
say "the tunnel comes up and the device list shows; \"Connect\" adds the machine's routes, \"Log out\" ends it."
say "the server box also has \"Quarvo Lab V1\" (the local start page) and \"Quarvo Lab SMS\" (code 246810)."
say "close the client window (or press Ctrl+C) to take everything down"
wait "$client_pid" || true
