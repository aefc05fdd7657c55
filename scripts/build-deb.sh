#!/usr/bin/env bash
# Makes the Debian package from an already-built build folder, without building the programs again: the
# files come from the CMake install rules, debian/ adds the metadata and maintainer scripts.
# Usage: scripts/build-deb.sh [build folder]      (default: build)
# Prints the path of the package; it and dpkg-buildpackage's log are in <build folder>/deb/.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
build=$(realpath "${1:-build}")
[[ -f "$build/CMakeCache.txt" ]] || { echo "build-deb: $build is not a configured build folder" >&2; exit 1; }

# The package's version is the project's.
project_version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
package_version=$(dpkg-parsechangelog -l debian/changelog -S Version)
if [[ "$project_version" != "$package_version" ]]; then
    echo "build-deb: debian/changelog has version $package_version, the project $project_version" >&2
    exit 1
fi

cmake --build "$build" --target quarvo_installed_files >&2

# dpkg-buildpackage works on a copy of debian/ and writes the package beside it.
out=$build/deb
rm -rf "$out"
mkdir -p "$out/src"
cp -a "$source_dir/debian" "$out/src/"
if ! (cd "$out/src" && QUARVO_BUILD_DIR="$build" DEB_BUILD_OPTIONS="noddebs nocheck" \
          dpkg-buildpackage --build=binary --no-sign --no-check-builddeps >"$out/build.log" 2>&1); then
    tail -n 40 "$out/build.log" >&2
    echo "build-deb: dpkg-buildpackage failed; its log: $out/build.log" >&2
    exit 1
fi
arch=$(dpkg --print-architecture)
deb=$out/vanterm_${package_version}_${arch}.deb
[[ -f "$deb" ]] || { echo "build-deb: $deb was not made" >&2; exit 1; }
echo "$deb"
