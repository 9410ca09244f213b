#!/usr/bin/env bash
# The Linux build and its unit, command-line and service tests.
source "$(dirname "$0")/../common.sh"
bash "$VURODOZE_ROOT/scripts/install-deps.sh" build test package locked pam
build="$VURODOZE_ROOT/build/linux"
cmake -S "$VURODOZE_ROOT" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$VURODOZE_JOBS"
ctest --test-dir "$build" -j "$VURODOZE_JOBS" --output-on-failure
# The crash state checker's figures (states checked and lost per scenario),
# which ctest keeps in its log for tests that pass.
grep -h '^crash states' "$build/Testing/Temporary/LastTest.log" || true
