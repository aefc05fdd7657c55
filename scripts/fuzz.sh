#!/usr/bin/env bash
# Fuzzes the parsers of outside input with libFuzzer (clang, AddressSanitizer, UndefinedBehaviorSanitizer).
#
#   scripts/fuzz.sh                 every target, 180 s each
#   scripts/fuzz.sh routeline 600   one target for 600 s
#   scripts/fuzz.sh --list          the targets
#
# Builds the targets in build-fuzz/ (BUILD_DIR chooses another folder), installs clang and libFuzzer's
# runtime first when missing. Each run starts from the committed corpus fuzz/corpus/<target>/ and adds to
# it only the inputs that reach new coverage (libFuzzer's -merge=1, so the corpus stays small). A finding
# stops that target and is left in build-fuzz/findings/<target>/; turn it into a regression input by
# copying it into fuzz/corpus/<target>/ (the unit test fuzz_<target> then fails until the fault is mended).
# Environment: FUZZ_JOBS (targets run at the same time, default 1), FUZZ_NICE (default 19).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build-fuzz}
targets_all=$(sed -n 's/^quarvo_add_fuzz_target(NAME \([a-z0-9_]*\).*/\1/p' fuzz/CMakeLists.txt)

if [[ "${1:-}" == --list ]]; then
    echo "$targets_all"
    exit 0
fi
targets=${1:-$targets_all}
seconds=${2:-180}
for t in $targets; do
    grep -qx "$t" <<<"$targets_all" || { echo "fuzz: no target '$t' (scripts/fuzz.sh --list)" >&2; exit 2; }
done

# clang and libFuzzer's runtime are needed only here, so the normal set-up does not install them.
source scripts/packages.sh
install_missing fuzz clang libclang-rt-14-dev
if ! dpkg-query -W -f='${Status}' qt6-base-dev 2>/dev/null | grep -q "install ok installed"; then
    echo "fuzz: the project's build packages are missing: run scripts/setup.sh first" >&2
    exit 2
fi

if [[ ! -f "$build/build.ninja" ]]; then
    CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARVO_FUZZ=ON \
        -DQUARVO_BUILD_TESTS=OFF -DQUARVO_BUILD_BENCH=OFF >/dev/null
fi
build_targets=()
for t in $targets; do build_targets+=("fuzz_$t"); done
nice -n "${FUZZ_NICE:-19}" cmake --build "$build" --target "${build_targets[@]}" -- -j2

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
export QT_QPA_PLATFORM=offscreen

run_one() {
    local t=$1
    local corpus=fuzz/corpus/$t work=$build/work/$t findings=$build/findings/$t log=$build/logs/$t.log
    mkdir -p "$corpus" "$work" "$findings" "$(dirname "$log")"
    local dict=() options=(-max_len=4096)
    [[ -f fuzz/dict/$t.dict ]] && dict=(-dict="fuzz/dict/$t.dict")
    # fuzz/options/<target>.options: "name = value" lines of libFuzzer flags (as OSS-Fuzz's [libfuzzer]).
    if [[ -f fuzz/options/$t.options ]]; then
        while IFS='=' read -r name value; do
            name=$(echo "$name" | tr -d ' ') value=$(echo "$value" | tr -d ' ')
            [[ -n "$name" && "$name" != \[* && "$name" != \#* ]] && options+=(-"$name=$value")
        done <"fuzz/options/$t.options"
    fi
    local status=0
    nice -n "${FUZZ_NICE:-19}" "$build/fuzz/fuzz_$t" "${dict[@]}" -max_total_time="$seconds" -timeout=10 \
        -rss_limit_mb=2048 "${options[@]}" -print_final_stats=1 -artifact_prefix="$findings/" \
        "$work" "$corpus" >"$log" 2>&1 || status=$?
    # Keep only what reaches new coverage.
    "$build/fuzz/fuzz_$t" -merge=1 "$corpus" "$work" >"$log.merge" 2>&1 || true
    # libFuzzer's last status line: "#<runs> ... cov: N ft: N ... exec/s: N"; its closing "Done" line.
    local runs secs rate cov ft found
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    secs=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -1)
    rate=$(grep -o 'exec/s: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
    [[ -n "$secs" && -n "$runs" && "$secs" -gt 0 ]] && rate=$((runs / secs))
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
    ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
    found=$(find "$findings" -type f | wc -l)
    printf '%-14s %9s runs in %4ss %7s exec/s  cov %5s  ft %6s  findings %s%s\n' "$t" "${runs:-?}" \
        "${secs:-?}" "${rate:-?}" "${cov:-?}" "${ft:-?}" "$found" \
        "$([[ $status -ne 0 ]] && echo "  (stopped: see $log)")"
}

jobs=${FUZZ_JOBS:-1}
for t in $targets; do
    while (($(jobs -rp | wc -l) >= jobs)); do wait -n || true; done
    run_one "$t" &
done
wait
