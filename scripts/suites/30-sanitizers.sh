#!/usr/bin/env bash
# The whole test suite again, built with AddressSanitizer and
# UndefinedBehaviorSanitizer: every unit, command-line, service and hostile
# test, with the executable under test instrumented too. The first report
# ends the process, so any finding fails its test.
source "$(dirname "$0")/../common.sh"
bash "$VURODOZE_ROOT/scripts/install-deps.sh" build test
build="$VURODOZE_ROOT/build/asan"
cmake -S "$VURODOZE_ROOT" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVURODOZE_SANITIZE=ON >/dev/null
cmake --build "$build" -j "$VURODOZE_JOBS"
export ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Under the sanitizers a run of the executable costs ten times as much, and
# the crash rounds are about the key store, not memory: fewer of them here.
export VURODOZE_CRASH_ROUNDS=${VURODOZE_CRASH_ROUNDS:-40}
ctest --test-dir "$build" -j "$VURODOZE_JOBS" --output-on-failure
