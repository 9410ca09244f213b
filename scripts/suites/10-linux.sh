#!/usr/bin/env bash
# The Linux build and its unit, command-line, service, hostile, crash and
# metadata tests: the dev preset (CMakePresets.json).
source "$(dirname "$0")/../common.sh"
bash "$VURODOZE_ROOT/scripts/install-deps.sh" build test package locked pam
build="$VURODOZE_ROOT/build/dev"
cd "$VURODOZE_ROOT"
cmake --preset dev >/dev/null
cmake --build --preset dev -j "$VURODOZE_JOBS"
status=0
test_preset dev || status=1
# The crash state checker's figures (states checked and lost per scenario),
# which ctest keeps in its log for tests that pass.
grep -h '^crash states' "$build/Testing/Temporary/LastTest.log" || true
# The suites pick tests by label, so a test without one would run nowhere
# but here.
unlabelled=$(ctest --test-dir "$build" -N -LE . | sed -n 's/^  *Test *#[0-9]*: //p')
if [ -n "$unlabelled" ]; then
    echo "tests without a label (unit, cli, service, hostile, crash, keys, pam, metadata or fuzz):"
    echo "$unlabelled"
    status=1
fi
exit "$status"
