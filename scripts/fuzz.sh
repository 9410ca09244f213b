#!/usr/bin/env bash
# The fuzz run, short (the fuzz suite) or long: builds the libFuzzer targets
# (clang, with AddressSanitizer and UndefinedBehaviorSanitizer) in
# build/fuzz, and for each target replays its seed corpus, then fuzzes for
# the given seconds from the seeds and everything earlier runs found; prints
# how many inputs each ran. Fails when any target finds a fault.
#   scripts/fuzz.sh [seconds] [target...]
# Default 600 s per target; targets decode, round_trip, option_scan,
# unprotect. New inputs and crash artifacts land in
# build/fuzz/tests/fuzz/work/<target>/ (found/, artifacts/, run.log).
source "$(dirname "$0")/common.sh"
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-600}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(decode round_trip option_scan unprotect)
jobs=${VURODOZE_JOBS:-2}
build="$root/build/fuzz"
bash "$root/scripts/install-deps.sh" build test fuzz
cd "$root"
cmake --preset fuzz -DVURODOZE_FUZZ_SECONDS="$seconds" >/dev/null
cmake --build --preset fuzz -j "$jobs" --target "${targets[@]/%/_fuzz}"
# Each target's replay and timed run are tests of the fuzz build
# (tests/fuzz/CMakeLists.txt); the run starts once the replay passed.
names=$(IFS='|'; echo "${targets[*]}")
status=0
ctest --preset fuzz -R "^fuzz_($names)_(replay|run)\$" -j "$jobs" || status=$?
for name in "${targets[@]}"; do
    log="$build/tests/fuzz/work/$name/run.log"
    # A target that failed before fuzzing has no log: say so, then go on.
    runs=$(sed -n 's/^stat::number_of_executed_units: //p' "$log" 2>/dev/null) || runs=""
    runs=${runs##*$'\n'}
    echo "fuzz $name: ${runs:-no} executions in $seconds s"
done
exit "$status"
