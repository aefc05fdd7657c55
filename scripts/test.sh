#!/usr/bin/env bash
# The test command: installs what is missing, builds, and runs every test. Extra arguments go to ctest,
# for example: scripts/test.sh -L unit
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
if [[ "${QUARVO_SANITIZE:-0}" == 1 ]]; then
    cd "${BUILD_DIR:-build-asan}"
else
    cd "${BUILD_DIR:-build}"
fi
ctest --output-on-failure --timeout 900 "$@"
