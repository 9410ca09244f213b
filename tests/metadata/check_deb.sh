#!/usr/bin/env bash
# Builds the Debian package with cpack and checks its metadata and
# contents: name, version, description, a libsodium dependency exactly when
# the executable loads libsodium as a shared library, and the executable and
# man page installed.
# Usage: check_deb.sh CMAKE BUILD_DIR EXECUTABLE DPKG_DEB READELF NAME VERSION DESCRIPTION
set -euo pipefail
cmake=$1 build=$2 executable=$3 dpkg_deb=$4 readelf=$5 name=$6 version=$7 description=$8
cpack="$(dirname "$cmake")/cpack"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if ! "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log"
    echo "FAIL: cpack could not build the package"
    exit 1
fi
packages=("$work"/*.deb)
if [ ${#packages[@]} -ne 1 ] || [ ! -f "${packages[0]}" ]; then
    echo "FAIL: expected one .deb in $work, found: ${packages[*]}"
    exit 1
fi
deb=${packages[0]}

failures=0
fail()
{
    echo "FAIL: $*"
    failures=$((failures + 1))
}
field()
{
    "$dpkg_deb" -f "$deb" "$1"
}

[ "$(field Package)" = "$name" ] || fail "Package is '$(field Package)', not '$name'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', not '$version'"
summary=$(field Description | head -n 1)
[ "$summary" = "$description" ] || fail "Description begins '$summary', not '$description'"

depends=$(field Depends)
if "$readelf" --dynamic "$executable" | grep -q 'Shared library: \[libsodium\.so'; then
    grep -qE '(^|, )libsodium[0-9]+( |,|$)' <<<"$depends" ||
        fail "the executable loads libsodium, but Depends does not name it: '$depends'"
else
    if grep -q 'libsodium' <<<"$depends"; then
        fail "libsodium is linked in, yet Depends names it: '$depends'"
    fi
fi

# Whatever the link, the C library is needed at run time: as a shared
# library, or for the NSS modules that a static one loads.
grep -qE '(^|, )libc6( |,|$)' <<<"$depends" || fail "Depends does not name libc6: '$depends'"

contents=$("$dpkg_deb" --contents "$deb")
for path in ./usr/bin/$name ./usr/share/man/man1/$name.1.gz; do
    grep -qE "[[:space:]]${path//./\\.}$" <<<"$contents" || fail "$path is not in the package"
done

if [ "$failures" -ne 0 ]; then
    "$dpkg_deb" --info "$deb"
    echo "$contents"
    exit 1
fi
echo "$(basename "$deb"): Version $version, Depends: $depends"
