#!/usr/bin/env bash
# Memcheck over the command-line cases (the valgrind preset): their driver
# runs every case with the executable under valgrind, which exits 99 on any
# memory error or any block still allocated at exit, so such a run fails its
# case. The build is the Release one linked against the shared C library:
# memcheck finds the allocator only there, and a static PIE would hide every
# leak from it.
source "$(dirname "$0")/../common.sh"
bash "$VURODOZE_ROOT/scripts/install-deps.sh" build test valgrind
cd "$VURODOZE_ROOT"
cmake --preset valgrind >/dev/null
cmake --build --preset valgrind -j "$VURODOZE_JOBS"
test_preset valgrind
