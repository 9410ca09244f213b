#!/usr/bin/env bash
# The libFuzzer targets (clang, with AddressSanitizer and
# UndefinedBehaviorSanitizer): each replays its seed corpus, then fuzzes for
# VURODOZE_FUZZ_SECONDS (15 by default). Prints how many inputs each ran.
source "$(dirname "$0")/../common.sh"
bash "$VURODOZE_ROOT/scripts/install-deps.sh" build test fuzz
build="$VURODOZE_ROOT/build/fuzz"
seconds=${VURODOZE_FUZZ_SECONDS:-15}
targets=(decode_fuzz round_trip_fuzz option_scan_fuzz unprotect_fuzz)
cmake -S "$VURODOZE_ROOT" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++ -DVURODOZE_FUZZ=ON -DVURODOZE_SANITIZE=ON \
    -DVURODOZE_FUZZ_SECONDS="$seconds" >/dev/null
cmake --build "$build" -j "$VURODOZE_JOBS" --target "${targets[@]}"
status=0
ctest --test-dir "$build" -L fuzz -j "$VURODOZE_JOBS" --output-on-failure || status=$?
for target in "${targets[@]}"; do
    name=${target%_fuzz}
    log="$build/tests/fuzz/work/$name/run.log"
    runs=$(sed -n 's/^stat::number_of_executed_units: //p' "$log" 2>/dev/null | tail -n 1)
    echo "fuzz $name: ${runs:-no} executions in $seconds s"
done
exit "$status"
