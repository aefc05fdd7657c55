#!/usr/bin/env bash
# Makes the pictures of the README and the guides (docs/images/), so that none is drawn or cut by hand:
#   main-window.png           the demo without a display: the portal's device list with the tunnel up
#   settings-*.png            the settings dialog's four tabs        (client_settings_dialog_test)
#   network-window.png        the network window's connections       (client_netinfo_window_test)
#   device-wizard-scan.png    the device wizard's devices found      (devconfig_windows_test)
#   device-wizard.png         the device wizard after a transfer     (devconfig_windows_test)
#   communication-window.png  the virtual ports' window              (client_vcom_window_test)
#   layers.png                which folder includes which            (tools/include_graph.py, Graphviz)
#
#   scripts/screenshots.sh [--no-demo]
#
# Builds only what it needs (BUILD_DIR, default build; the folder must be configured, as scripts/setup.sh
# does), runs the window tests that save their windows, then the demo headless (root, for the lab's
# namespaces; --no-demo keeps the main window's picture as it is). Look at each picture before committing.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

demo=1
for arg in "$@"; do
    case $arg in
    --no-demo) demo=0 ;;
    *) echo "usage: scripts/screenshots.sh [--no-demo]" >&2; exit 2 ;;
    esac
done

if ((demo)) && [[ $(id -u) -ne 0 ]]; then
    command -v sudo >/dev/null || { echo "screenshots: the demo needs root and there is no sudo" >&2; exit 1; }
    echo "screenshots: the demo needs root for the lab's namespaces; asking sudo"
    exec sudo --preserve-env=BUILD_DIR,QLAB_RUN,QLAB_SERVER_NS,QLAB_CLIENT_NS,QLAB_MACHINE_NS "$0" "$@"
fi

say() { echo "screenshots: $*"; }
source scripts/packages.sh
install_missing screenshots graphviz xvfb xauth

build=${BUILD_DIR:-build}
[[ -f $build/build.ninja ]] || { say "$build is not configured: run scripts/setup.sh first"; exit 1; }
images=$repo/docs/images
shots=$repo/$build/screenshots
mkdir -p "$images"

tests=(client_settings_dialog_test client_netinfo_window_test devconfig_windows_test client_vcom_window_test)
say "building ${tests[*]} Vanterm Quarvoserv"
cmake --build "$build" --target "${tests[@]}" Vanterm Quarvoserv

# The window tests save what they show into <build>/screenshots; only the tests that save are run.
declare -A filter=(
    [client_settings_dialog_test]='SettingsDialog.ScreenshotsOfEachTab'
    [client_netinfo_window_test]='NetInfoWindow.ScreenshotsShowTheWholeTables'
    [devconfig_windows_test]='DevConfigWindows.ScanAndTransferThroughTheControls'
    [client_vcom_window_test]='FormVcomTest.ShowsBothChannels'
)
rm -rf "$shots"
for t in "${tests[@]}"; do
    say "running $t (${filter[$t]})"
    (cd "$build/tests" && env QT_QPA_PLATFORM=offscreen QUARVO_SOURCE_DIR="$repo" QUARVO_BIN_DIR="$repo/$build/bin" \
        "./$t" --gtest_filter="${filter[$t]}" >"$shots.$t.log" 2>&1) ||
        { say "$t failed (its output: $shots.$t.log)"; exit 1; }
done
rm -f "$shots".*.log

copy() { # saved picture, name in docs/images
    [[ -s $1 ]] || { say "missing picture $1"; exit 1; }
    cp "$1" "$images/$2"
    say "docs/images/$2"
}
copy "$shots/settings_serverlist.png" settings-serverlist.png
copy "$shots/settings_options.png" settings-options.png
copy "$shots/settings_proxy.png" settings-proxy.png
copy "$shots/settings_vcom.png" settings-vcom.png
copy "$shots/netinfo_connections.png" network-window.png
copy "$shots/devconfig_page1_scan.png" device-wizard-scan.png
copy "$shots/devconfig_page2_finished.png" device-wizard.png
copy "$shots/vcom_window.png" communication-window.png

python3 tools/include_graph.py --png "$images/layers.png"
say "docs/images/layers.png"

if ((demo)); then
    # Without a display the demo runs the client under Xvfb, logs in by itself and saves the main window
    # once the portal's device list shows with the tunnel up.
    say "running the demo headless (scripts/demo.sh --no-build)"
    # Namespaces of its own, so that a demo running beside it is not disturbed.
    export QLAB_SERVER_NS=${QLAB_SERVER_NS:-qlab-shots-server} QLAB_CLIENT_NS=${QLAB_CLIENT_NS:-qlab-shots-client}
    export QLAB_MACHINE_NS=${QLAB_MACHINE_NS:-qlab-shots-machine} QLAB_RUN=${QLAB_RUN:-$repo/.demo/shots-lab}
    env -u DISPLAY -u WAYLAND_DISPLAY BUILD_DIR="$build" scripts/demo.sh --no-build
    copy "$repo/.demo/vanterm.png" main-window.png
fi
# The pictures belong to whoever runs the script through sudo, like the rest of the tree.
if [[ -n ${SUDO_UID:-} ]]; then chown "$SUDO_UID:${SUDO_GID:-$SUDO_UID}" "$images"/*.png; fi
say "done; look at each picture in docs/images/ before committing"
