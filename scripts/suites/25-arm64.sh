#!/usr/bin/env bash
# The arm64 build, cross-compiled with Debian's cross toolchain and tested
# under user-mode emulation (qemu-aarch64): the codec unit tests and the
# executable's metadata (the arm64 preset), then the command-line table, a
# program of the build machine (the dev preset), run against the arm64
# executable through qemu.
source "$(dirname "$0")/../common.sh"
bash "$VURODOZE_ROOT/scripts/install-deps.sh" build test package arm64
root=$VURODOZE_ROOT
jobs=$VURODOZE_JOBS
build="$root/build/arm64"     # the cross build
driver="$root/build/dev"      # the Linux suite's build, for the command-line driver
cd "$root"
# The executable is a static PIE: it needs no loader or libraries, and so no
# -L prefix, which would also make qemu answer an open of "/" with the
# prefix's directory and send the key store's walk from / astray.
launcher="qemu-aarch64"

echo "--- cross build"
# Only what runs here or goes into the packages is built: the two programs,
# the PAM module, their man pages and the codec tests. The package check's
# cpack would otherwise build every other test program first (its install
# step depends on "all"), for nothing.
build_quietly arm64 -- vurodoze vurodoze-keys pam_vurodoze vurodoze_man_page \
    vurodoze_keys_man_page pam_vurodoze_man_page codec_tests
exe="$build/cli/vurodoze"
header=$(readelf --file-header "$exe")
if ! grep -qE '^[[:space:]]*Machine:[[:space:]]+AArch64$' <<<"$header"; then
    echo "FAIL: $exe is not an arm64 executable:"
    echo "$header"
    exit 1
fi

echo "--- command-line driver (Linux)"
cmake --preset dev >/dev/null
cmake --build --preset dev -j "$jobs" --target cli_tests

status=0
echo "--- codec tests and metadata checks in the cross build (under qemu)"
test_preset arm64 || status=1

echo "--- command-line tests against the arm64 vurodoze (under qemu)"
VURODOZE_BINARY="$exe" VURODOZE_LAUNCHER="$launcher" VURODOZE_PLATFORM=linux \
    timeout 900 "$driver/tests/cli/cli_tests" || status=1
exit "$status"
