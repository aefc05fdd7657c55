#!/usr/bin/env bash
# The Debian package, checked without installing it: made from the build's programs, its files and modes,
# its control data, lintian, and the package unpacked into a temporary root, where the service answers on
# its command port and the client shows its window (both in a private network namespace, as root).
# Usage: check_package.sh <source folder> <build folder>
set -euo pipefail

if [[ "${1:-}" == --run-unpacked ]]; then
    mode=run
    shift
else
    mode=check
fi

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# --- Inside the private network namespace: run the unpacked programs --------------------------------

# The command port answers a client: banner, then the reply to "version".
talk_to_service() {
    local banner reply
    exec 3<>/dev/tcp/127.0.0.1/7800
    IFS= read -r -t 10 banner <&3 || banner='<nothing>'
    printf 'version\r\n' >&3
    IFS= read -r -t 10 reply <&3 || reply='<nothing>'
    printf 'exit\r\n' >&3
    exec 3<&- 3>&-
    [[ "$banner" == $'Welcome to Quarvo server\r' ]] || fail "service banner: '$banner'"
    [[ "$reply" =~ ^[0-9]+(\.[0-9]+)+$'\r'$ ]] || fail "service reply to version: '$reply'"
}

service_pid=''
client_pid=''
# shellcheck disable=SC2317 # called by the trap
stop_children() {
    if [[ -n "$client_pid" ]]; then kill -KILL "$client_pid" 2>/dev/null || true; fi
    if [[ -n "$service_pid" ]]; then kill -KILL "$service_pid" 2>/dev/null || true; fi
}

run_unpacked() {
    local root=$1 work=$2
    local programs=$root/usr/lib/quarvo
    trap stop_children EXIT
    ip link set lo up

    # Everything the programs touch stays below the root; HOME too, for the browser engine's files.
    export QUARVO_ROOT=$root HOME=$work/home
    mkdir -p "$HOME"

    QUARVO_ROOT=$root "$programs/Quarvoserv" >"$work/service.out" 2>&1 &
    service_pid=$!
    local i
    for ((i = 0; i < 100; i++)); do
        (exec 3<>/dev/tcp/127.0.0.1/7800) 2>/dev/null && break
        kill -0 "$service_pid" 2>/dev/null || break
        sleep 0.1
    done
    if (exec 3<>/dev/tcp/127.0.0.1/7800) 2>/dev/null; then
        talk_to_service
    else
        fail "the unpacked service does not listen on 127.0.0.1:7800: $(cat "$work/service.out")"
    fi

    # The client through its launcher, on the offscreen platform; it links to the running service.
    QT_QPA_PLATFORM=offscreen QUARVO_REPORT_SHOWN=1 QUARVO_AUTO_ANSWER=1 \
        "$root/usr/bin/vanterm" >"$work/client.out" 2>"$work/client.err" &
    client_pid=$!
    for ((i = 0; i < 900; i++)); do
        grep -q VANTERM_SHOWN "$work/client.out" && break
        kill -0 "$client_pid" 2>/dev/null || break
        sleep 0.1
    done
    if grep -q VANTERM_SHOWN "$work/client.out"; then
        # One copy per user session: the lock is in the user's runtime folder, below the root too.
        [[ -e "$root/tmp/quarvo-$(id -u)/Vanterm_Twice_Start" ]] || fail "the client took no lock below its root"
        kill -TERM "$client_pid"
        local rc=0
        timeout 30 tail --pid="$client_pid" -f /dev/null || fail "the client did not end on SIGTERM"
        wait "$client_pid" || rc=$?
        [[ $rc == 0 ]] || fail "the client ended with $rc: $(tail -n 20 "$work/client.err")"
    else
        fail "the unpacked client did not show its window: $(tail -n 20 "$work/client.err")"
    fi
    client_pid=''

    kill -TERM "$service_pid"
    timeout 10 tail --pid="$service_pid" -f /dev/null || fail "the service did not end on SIGTERM"
    service_pid=''
    # It read the packaged machine store: the command port opens only with its settings key.
    local log=$programs/vpnservicelog.txt
    grep -qF "service started ($programs)" "$log" || fail "service log lacks its start: $(cat "$log")"
    grep -qF "service stopped" "$log" || fail "service log lacks its stop: $(cat "$log")"
    return 0
}

if [[ $mode == run ]]; then
    run_unpacked "$1" "$2"
    exit $((failures > 0))
fi

# --- The package -------------------------------------------------------------------------------------

source_dir=$(realpath "$1")
build=$(realpath "$2")
work=$(mktemp -d /tmp/quarvo-package.XXXXXX)
trap 'rm -rf "$work"' EXIT

deb=$("$source_dir/scripts/build-deb.sh" "$build")
echo "package: $deb"

# Control data: the project's version, the libraries found in the programs, the programs it runs.
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[[ "$(dpkg-deb -f "$deb" Package)" == vanterm ]] || fail "package name"
[[ "$(dpkg-deb -f "$deb" Version)" == "$version" ]] || fail "version $(dpkg-deb -f "$deb" Version), not $version"
depends=$(dpkg-deb -f "$deb" Depends | tr -d ' ')
for dep in libc6 libqt6core6 libqt6network6 libqt6widgets6 libqt6webenginewidgets6 openvpn iproute2 adduser; do
    [[ ",$depends," =~ ,${dep}[,\(] ]] || fail "Depends lacks $dep: $depends"
done
mkdir "$work/control"
dpkg-deb -e "$deb" "$work/control"
[[ "$(cat "$work/control/conffiles")" == $'/etc/logrotate.d/vanterm\n/etc/quarvo/registry.ini' ]] ||
    fail "conffiles: $(cat "$work/control/conffiles")"
for script in postinst prerm postrm; do
    [[ -x "$work/control/$script" ]] || fail "maintainer script $script missing"
done

# Files with their modes and owners ("mode owner path", links with their target).
dpkg-deb -c "$deb" | awk '{ $3 = $4 = $5 = ""; print }' | tr -s ' ' >"$work/contents"
expect_entry() {
    grep -qxF -- "$1" "$work/contents" || fail "package lacks: $1"
}
expect_entry "-rwxr-xr-x root/root ./usr/lib/quarvo/Vanterm"
expect_entry "-rwxr-xr-x root/root ./usr/lib/quarvo/Quarvoserv"
for image in "$build"/bin/images/*; do
    expect_entry "-rw-r--r-- root/root ./usr/lib/quarvo/images/$(basename "$image")"
done
if [[ -d "$build/bin/localsites" ]]; then
    (cd "$build/bin" && find localsites -type f) | while read -r page; do
        expect_entry "-rw-r--r-- root/root ./usr/lib/quarvo/$page"
    done
fi
expect_entry "-rwxr-xr-x root/root ./usr/bin/vanterm"
expect_entry "lrwxrwxrwx root/root ./usr/lib/quarvo/vpnservicelog.txt -> /var/log/quarvo/vpnservicelog.txt"
expect_entry "lrwxrwxrwx root/root ./etc/quarvo/log -> /var/log/quarvo"
expect_entry "-rw-r--r-- root/root ./lib/systemd/system/Quarvoserv.service"
expect_entry "-rw-r--r-- root/root ./usr/lib/tmpfiles.d/vanterm.conf"
expect_entry "-rw-r--r-- root/root ./etc/quarvo/registry.ini"
expect_entry "-rw-r--r-- root/root ./etc/logrotate.d/vanterm"
expect_entry "drwxr-xr-x root/root ./etc/quarvo/ovpn/"
expect_entry "drwxr-xr-x root/root ./var/lib/quarvo/Vanterm/"
expect_entry "drwxr-xr-x root/root ./var/log/quarvo/"
expect_entry "-rw-r--r-- root/root ./usr/share/applications/vanterm.desktop"
icon_sizes=(16 22 24 32 48 64 128 256)
for size in "${icon_sizes[@]}"; do
    expect_entry "-rw-r--r-- root/root ./usr/share/icons/hicolor/${size}x${size}/apps/vanterm.png"
done
expect_entry "-rw-r--r-- root/root ./usr/share/man/man1/vanterm.1.gz"
expect_entry "-rwxr-xr-x root/root ./usr/bin/vcomtool"
expect_entry "-rw-r--r-- root/root ./usr/share/man/man1/vcomtool.1.gz"
expect_entry "-rw-r--r-- root/root ./usr/share/man/man8/Quarvoserv.8.gz"
expect_entry "-rw-r--r-- root/root ./usr/share/doc/vanterm/copyright"
# The user guide, uncompressed beside its pictures, and every picture it shows.
expect_entry "-rw-r--r-- root/root ./usr/share/doc/vanterm/user-guide.md"
for image in $(grep -o '](images/[^)]*)' "$source_dir/docs/user-guide.md" | sed 's/^](//; s/)$//' | sort -u); do
    expect_entry "-rw-r--r-- root/root ./usr/share/doc/vanterm/$image"
done
# Every packaged file a manual page names is in the package.
for page in "$source_dir"/packaging/man/*.[0-9]; do
    for named in $(grep -o '/usr/share/doc/[^ ,]*' "$page" | sed 's/\\//g' | sort -u); do
        grep -q " \.$named\( \|$\)" "$work/contents" || fail "$(basename "$page") names $named, which the package lacks"
    done
done
# Nothing else is executable (no build tools, tests or benchmarks), and root owns everything.
executables=$(awk '$1 ~ /^-..x/ { print $3 }' "$work/contents" | sort | tr '\n' ' ')
[[ "$executables" == "./usr/bin/vanterm ./usr/bin/vcomtool ./usr/lib/quarvo/Quarvoserv ./usr/lib/quarvo/Vanterm " ]] ||
    fail "executables in the package: $executables"
others=$(awk '$2 != "root/root"' "$work/contents")
[[ -z "$others" ]] || fail "not owned by root: $others"

# The programs are hardened: position-independent, full RELRO with immediate binding, stack protector,
# fortified library calls and (on x86) control-flow protection. Read from the packaged files themselves.
fortified=0
hardening_of() {
    local elf=$1 name
    name=$(basename "$elf")
    if ! readelf -h "$elf" | grep -q 'Type:[[:space:]]*DYN' || ! readelf -l "$elf" | grep -q INTERP; then
        fail "$name is not a position-independent executable"
    fi
    readelf -l "$elf" | grep -q GNU_RELRO || fail "$name has no RELRO segment"
    readelf -d "$elf" | grep -Eq '\((FLAGS|FLAGS_1)\).*\bNOW\b' || fail "$name is not bound immediately (partial RELRO)"
    local symbols
    symbols=$(nm -D --undefined-only "$elf" | awk '{ print $2 }' | sed 's/@.*//')
    grep -qx '__stack_chk_fail' <<<"$symbols" || fail "$name has no stack protector"
    # Fortify calls checked versions (__snprintf_chk, ...) where a buffer's size is known but not proven
    # enough at compile time, and always for the printf family: a plain one of those means no fortify.
    # A program whose every call is proven safe has no checked call: that is judged over the package.
    local plain
    plain=$(grep -Ex '(v?s?n?|v?f)printf' <<<"$symbols" | tr '\n' ' ' || true)
    [[ -z "$plain" ]] || fail "$name calls unfortified functions: $plain"
    grep -Eqx '__[a-z_]+_chk' <<<"$symbols" && fortified=$((fortified + 1))
    if [[ $(dpkg --print-architecture) == amd64 ]]; then
        # Debian 12's C start files carry no control-flow property note, so the program has none either:
        # counted instead are the landing pads (endbr64) that the compiler puts at function entries.
        local code pads returns
        code=$(objdump -d --no-show-raw-insn "$elf")
        pads=$(grep -c 'endbr64' <<<"$code")
        returns=$(grep -cw 'ret' <<<"$code")
        ((pads * 4 >= returns)) || fail "$name lacks control-flow protection ($pads landing pads, $returns returns)"
    fi
}
mkdir "$work/programs"
dpkg-deb -x "$deb" "$work/programs"
for program in Quarvoserv Vanterm; do
    hardening_of "$work/programs/usr/lib/quarvo/$program"
done
((fortified > 0)) || fail "no packaged program calls a fortified function"

# lintian: no errors, and no warning that is not explained (README.md, "Installing").
if ! lintian --fail-on error,warning "$deb" >"$work/lintian.out" 2>&1; then
    fail "lintian: $(cat "$work/lintian.out")"
fi
grep -v 'running with root privileges' "$work/lintian.out" || true

# --- The package unpacked into a temporary root ------------------------------------------------------

root=$work/root
dpkg -x "$deb" "$root"
programs=$root/usr/lib/quarvo

# The runtime folders come from tmpfiles.d at boot: the runtime folder and the virtual ports' folder, both
# writable by the group quarvo and sticky.
tmpfiles=$root/usr/lib/tmpfiles.d/vanterm.conf
declared=$(grep -v '^#' "$tmpfiles" | grep -v '^$')
[[ "$declared" == $'d /run/quarvo 1775 root quarvo -\nd /run/quarvo/vcom 1775 root quarvo -' ]] ||
    fail "runtime folders in tmpfiles.d: $declared"

# The packaged unit is the one INSTALL writes, for the packaged program's path.
QUARVO_ROOT=$work/install "$programs/Quarvoserv" /INSTALL /SILENT ||
    fail "INSTALL of the unpacked service failed"
unit=$root/lib/systemd/system/Quarvoserv.service
grep -qxF 'ExecStart="/usr/lib/quarvo/Quarvoserv"' "$unit" || fail "unit runs another program: $(cat "$unit")"
if ! diff <(sed "s|\"/usr/lib/quarvo/Quarvoserv\"|\"$programs/Quarvoserv\"|" "$unit") \
    "$work/install/etc/systemd/system/Quarvoserv.service" >"$work/unit.diff"; then
    fail "packaged unit differs from INSTALL's: $(cat "$work/unit.diff")"
fi

# The unit's sandbox, as systemd rates it: exposure 2.5 ("OK") at most.
if command -v systemd-analyze >/dev/null; then
    exposure=$(systemd-analyze security --offline=true "$unit" 2>&1 |
        sed -n 's/.*Overall exposure level for Quarvoserv.service: \([0-9.]*\).*/\1/p')
    awk -v e="${exposure:-99}" 'BEGIN { exit !(e <= 2.5) }' || fail "the unit's exposure is ${exposure:-unknown}"
fi

# The desktop entry starts the launcher and names an icon drawn at every size of its folder.
desktop=$root/usr/share/applications/vanterm.desktop
grep -qx 'Exec=vanterm' "$desktop" || fail "desktop entry does not start vanterm"
grep -qx 'Icon=vanterm' "$desktop" || fail "desktop entry names another icon"
grep -qx 'Categories=Network;RemoteAccess;' "$desktop" || fail "desktop entry categories"
for size in "${icon_sizes[@]}"; do
    png=$root/usr/share/icons/hicolor/${size}x${size}/apps/vanterm.png
    actual=$(python3 -c 'import struct,sys; d=open(sys.argv[1],"rb").read(24)
print("%dx%d" % struct.unpack(">II", d[16:24]) if d[:8] == b"\x89PNG\r\n\x1a\n" else "not a PNG")' "$png")
    [[ "$actual" == "${size}x${size}" ]] || fail "icon of ${size}x${size} is $actual"
done

# The service and the client from the unpacked root, in a network namespace of their own (port 7800 is
# fixed). The service's log goes beside it there instead of through the link to /var/log.
if [[ $(id -u) != 0 ]] || ! unshare --net true 2>/dev/null; then
    echo "cannot make a network namespace (needs root): the unpacked programs were not run" >&2
    ((failures == 0)) && exit 77
    exit 1
fi
rm "$programs/vpnservicelog.txt"
unshare --net -- "$0" --run-unpacked "$root" "$work" || fail "the unpacked programs (above)"

if ((failures > 0)); then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "package checks passed"
