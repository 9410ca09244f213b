#!/usr/bin/env bash
# The long fuzz run: builds the fuzz targets and runs each for the given
# seconds (default 600), one after the other, from its seed corpus and
# everything earlier runs found (kept in build/fuzz/tests/fuzz/work).
#   scripts/fuzz.sh [seconds] [target...]
# Crash inputs land in build/fuzz/tests/fuzz/work/<target>/artifacts.
source "$(dirname "$0")/common.sh"
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-600}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(decode round_trip option_scan unprotect)
build="$root/build/fuzz"
bash "$root/scripts/install-deps.sh" build test fuzz
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
    -DVURODOZE_FUZZ=ON -DVURODOZE_SANITIZE=ON >/dev/null
cmake --build "$build" -j 2 --target "${targets[@]/%/_fuzz}"
for name in "${targets[@]}"; do
    options=()
    [ "$name" = option_scan ] && options=(-dict="$root/tests/fuzz/option_scan.dict")
    echo "=== fuzzing $name for $seconds s"
    bash "$root/tests/fuzz/run_fuzz.sh" run "$build/tests/fuzz/${name}_fuzz" \
        "$root/tests/fuzz/corpus/$name" "$build/tests/fuzz/work/$name" "$seconds" "${options[@]}"
    sed -n 's/^stat::number_of_executed_units: /executions: /p' "$build/tests/fuzz/work/$name/run.log"
done
