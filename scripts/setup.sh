#!/usr/bin/env bash
# Installs what the project needs on Debian 12 (only what is missing), then configures and builds.
# Used by both README commands. Environment: BUILD_DIR (default build), QUARVO_SANITIZE=1 for ASan/UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
    # build
    cmake ninja-build g++ pkg-config qt6-base-dev qt6-webengine-dev libgl-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    # run time: the service starts openvpn and ip; the lab and tools use openssl and python3
    openvpn iproute2 openssl python3 procps
    # tests: clients run as another user (setpriv); a serial library's RFC 2217 client against vcomtool
    util-linux python3-serial
    # test peers and windows without a display
    tinyproxy xvfb xauth
    # the lab portal's CA in a test's own certificate database (certutil)
    libnss3-tools
    # readable text in the windows and the drawn pictures
    fonts-dejavu-core
    # the demo: talking to the service by hand
    netcat-openbsd
    # the doc test renders the manual pages
    man-db
    # whole-command benchmarks; socat is the virtual serial port benchmark's anchor
    hyperfine socat
    # the support report: zlib for its archive, unzip to check the archive in its test
    zlib1g-dev unzip
    # the Debian package: making it from the build and checking it, also installed into a container that
    # boots systemd (its Debian 12 root made with debootstrap)
    dpkg-dev debhelper lintian systemd systemd-container debootstrap
    # the netlink libraries that bench_netinfo measures raw netlink against
    libmnl-dev libnl-route-3-dev
)

source scripts/packages.sh
install_missing setup "${packages[@]}"

sanitize=OFF
default_build=build
if [[ "${QUARVO_SANITIZE:-0}" == 1 ]]; then
    sanitize=ON
    default_build=build-asan # a folder of its own: the option is fixed when a folder is configured
fi
build=${BUILD_DIR:-$default_build}
if [[ ! -f "$build/build.ninja" ]]; then
    cmake -S . -B "$build" -G Ninja -DQUARVO_SANITIZE="$sanitize" >/dev/null
fi
cmake --build "$build" --parallel "$(nproc)"
