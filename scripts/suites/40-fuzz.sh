#!/usr/bin/env bash
# The libFuzzer targets, each replaying its seed corpus and then fuzzing
# for VURODOZE_FUZZ_SECONDS (15 by default): the long fuzz run's script,
# made short.
source "$(dirname "$0")/../common.sh"
exec bash "$VURODOZE_ROOT/scripts/fuzz.sh" "${VURODOZE_FUZZ_SECONDS:-15}"
