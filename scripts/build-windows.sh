#!/usr/bin/env bash
# Builds vurodoze.exe for 64-bit Windows with the MinGW-w64 cross compiler
# (installing it if missing) and packs it into a zip with the licence and a
# short README. Prints the path of the zip; the executable is
# build/windows-release/cli/vurodoze.exe and needs no DLL beside it.
source "$(dirname "$0")/common.sh"
bash "$VURODOZE_ROOT/scripts/install-deps.sh" windows
build="$VURODOZE_ROOT/build/windows-release"
build_quietly windows-release -- vurodoze_zip
cat "$build/vurodoze_zip.path"
