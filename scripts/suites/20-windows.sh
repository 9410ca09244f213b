#!/usr/bin/env bash
# The Windows build, cross-compiled with MinGW-w64 and tested under Wine:
# the codec unit tests and the executable's metadata (the windows preset),
# then the command-line table, a Linux program of the dev preset, run
# against vurodoze.exe through Wine.
source "$(dirname "$0")/../common.sh"
bash "$VURODOZE_ROOT/scripts/install-deps.sh" build test windows wine
root=$VURODOZE_ROOT
jobs=$VURODOZE_JOBS
build="$root/build/windows"             # the cross build
# GoogleTest built for Windows, where the windows preset looks for it.
googletest="$root/build/windows-googletest"
driver="$root/build/dev"                # the Linux-native command-line driver
toolchain="$root/cmake/toolchain-mingw-w64-x86_64.cmake"
cd "$root"

echo "--- GoogleTest for Windows"
cmake -S /usr/src/googletest -B "$googletest/build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON \
    -DCMAKE_INSTALL_PREFIX="$googletest/install" >/dev/null
cmake --build "$googletest/build" -j "$jobs" >/dev/null
cmake --install "$googletest/build" >/dev/null

echo "--- cross build"
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs"

echo "--- command-line driver (Linux)"
cmake --preset dev >/dev/null
cmake --build --preset dev -j "$jobs" --target cli_tests

# One Wine for the whole suite: a throwaway prefix in the build, started
# once (the first start takes several seconds) and kept running, so that
# each test run of the executable is quick. The toolchain's test launcher
# uses this same prefix. Wine's own background processes start here, with
# their output going nowhere: a test that reads a run's output to its end
# must not find them holding the pipe.
export WINEPREFIX="$build/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
stop_wine()
{
    wineserver -k >/dev/null 2>&1 || true
}
trap stop_wine EXIT
echo "--- starting Wine"
start=$SECONDS
wineserver -p </dev/null >/dev/null 2>&1
wineboot -i </dev/null >/dev/null 2>&1
echo "Wine ready in $((SECONDS - start)) s"

exe="$build/cli/vurodoze.exe"
status=0

echo "--- ctest in the cross build (under Wine)"
test_preset windows || status=1

echo "--- command-line tests against vurodoze.exe"
VURODOZE_BINARY="$exe" VURODOZE_LAUNCHER=wine VURODOZE_PLATFORM=windows \
    timeout 900 "$driver/tests/cli/cli_tests" || status=1

echo "--- arguments reach main unexpanded"
# In a folder holding a file named QUFB, a runtime that expanded wildcards
# would turn the text QU?B into QUFB (three bytes) instead of the three
# alphabet characters Q, U, B (two bytes).
glob_dir=$(mktemp -d)
touch "$glob_dir/QUFB"
blob=$(cd "$glob_dir" && wine "$exe" -e 'QU?B' | tr -d '\r' | sed -n 's/^Data: //p')
opened=$(cd "$glob_dir" && wine "$exe" -d "$blob" | tr -d '\r')
rm -rf "$glob_dir"
if [ "$opened" = $'Decrypt succeeded.\nReturned data length: 2\nData: QUA=' ]; then
    echo "passed: QU?B protected as typed"
else
    echo "FAILED: QU?B came back as:"
    echo "$opened"
    status=1
fi
exit "$status"
