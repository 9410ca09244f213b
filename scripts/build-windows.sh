#!/usr/bin/env bash
# Builds vurodoze.exe for 64-bit Windows with the MinGW-w64 cross compiler,
# installing what is missing. The executable is left at
# build/windows-release/cli/vurodoze.exe and needs no DLL beside it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/windows-release"
bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j "${VURODOZE_JOBS:-2}" --target vurodoze >/dev/null
echo "$build/cli/vurodoze.exe"
