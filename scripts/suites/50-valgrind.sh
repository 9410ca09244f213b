#!/usr/bin/env bash
# Memcheck over the command-line cases: their driver runs every case
# with the executable under valgrind, which exits 99 on any memory error or
# any block still allocated at exit, so such a run fails its case. The build
# is the Release one linked against the shared C library: memcheck finds
# the allocator only there, and a static PIE would hide every leak from it.
source "$(dirname "$0")/../common.sh"
bash "$VURODOZE_ROOT/scripts/install-deps.sh" build test valgrind
build="$VURODOZE_ROOT/build/valgrind"
cmake -S "$VURODOZE_ROOT" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVURODOZE_FULLY_STATIC=OFF >/dev/null
cmake --build "$build" -j "$VURODOZE_JOBS" --target vurodoze cli_tests
export VURODOZE_LAUNCHER="valgrind --error-exitcode=99 --leak-check=full --show-leak-kinds=all --errors-for-leak-kinds=all -q"
# The driver's cases, by their test suites' names, two at a time.
suites=$("$build/tests/cli/cli_tests" --gtest_list_tests | sed -n 's/^\([A-Za-z0-9_]*\)\.$/\1/p' | paste -sd '|')
ctest --test-dir "$build" -R "^($suites)\." -j "$VURODOZE_JOBS" --output-on-failure
