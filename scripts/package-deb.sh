#!/usr/bin/env bash
# Builds the Debian package of vurodoze, installing what the build needs:
#
#   bash scripts/package-deb.sh          # for this machine (amd64): build/package
#   bash scripts/package-deb.sh arm64    # cross-built for arm64: build/arm64-package
#
# Configures and builds the Release executable and its man page, runs cpack
# and prints the absolute path of each .deb it made, one a line, which
# `apt install <path>` installs. The package has a build of its own: cpack
# runs the install rules, which rewrite the build's install_manifest.txt,
# and build/release's must keep listing what `cmake --install` put in place
# for its uninstall target.
source "$(dirname "$0")/common.sh"
architecture=${1:-native}
case $architecture in
    native | "$(dpkg --print-architecture)")
        bash "$VURODOZE_ROOT/scripts/install-deps.sh" build package
        build="$VURODOZE_ROOT/build/package"
        cross=()
        ;;
    arm64)
        bash "$VURODOZE_ROOT/scripts/install-deps.sh" build package arm64
        build="$VURODOZE_ROOT/build/arm64-package"
        cross=(-DCMAKE_TOOLCHAIN_FILE="$VURODOZE_ROOT/cmake/toolchain-aarch64-linux-gnu.cmake")
        ;;
    *)
        echo "package-deb.sh: no cross build for '$architecture' (arm64, or none for this machine)" >&2
        exit 2
        ;;
esac
build_quietly "$build" "${cross[@]}" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -- vurodoze vurodoze_man_page
log="$build/cpack.log"
if ! (cd "$build" && cpack -G DEB) >"$log" 2>&1; then
    cat "$log" >&2
    echo "package-deb.sh: cpack failed; its log is above and in $log" >&2
    exit 1
fi
made=$(sed -n 's/^CPack: - package: \(.*\.deb\) generated\.$/\1/p' "$log")
if [ -z "$made" ]; then
    cat "$log" >&2
    echo "package-deb.sh: cpack named no package; its log is above and in $log" >&2
    exit 1
fi
while IFS= read -r deb; do
    realpath -- "$deb"
done <<<"$made"
