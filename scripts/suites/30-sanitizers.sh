#!/usr/bin/env bash
# The whole test suite again, built with AddressSanitizer and
# UndefinedBehaviorSanitizer (the sanitizers preset): every unit,
# command-line, service, hostile and crash test, with the executable under
# test instrumented too. The first report ends the process, so any finding
# fails its test.
source "$(dirname "$0")/../common.sh"
bash "$VURODOZE_ROOT/scripts/install-deps.sh" build test
cd "$VURODOZE_ROOT"
cmake --preset sanitizers >/dev/null
cmake --build --preset sanitizers -j "$VURODOZE_JOBS"
# Under the sanitizers a run of the executable costs ten times as much, and
# the crash rounds are about the key store, not memory: fewer of them here.
export VURODOZE_CRASH_ROUNDS=${VURODOZE_CRASH_ROUNDS:-40}
test_preset sanitizers
