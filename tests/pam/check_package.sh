#!/usr/bin/env bash
# Builds the Debian packages with cpack and checks libpam-vurodoze: its
# name, section and dependencies (libpam and the C library, found by
# dpkg-shlibdeps, vurodoze of the same version for vurodoze-keys, and
# libpam-runtime for pam-auth-update), the module where libpam looks for it,
# its man page, its pam-auth-update profile and the maintainer scripts that run
# pam-auth-update, a module that needs libpam and the C library alone
# and exports its PAM entry points alone, and the vurodoze-keys it runs
# where the vurodoze package puts it; then that lintian finds no error and no
# warning in it (without lintian it exits 77, which ctest shows as a skip).
# Usage: check_package.sh CPACK BUILD_DIR DPKG_DEB READELF NM VERSION MULTIARCH [LINTIAN]
source "$(dirname "$0")/../../scripts/common.sh"
cpack=$1 build=$2 dpkg_deb=$3 readelf=$4 nm=$5 version=$6 multiarch=$7 lintian=${8:-}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if ! "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log"
    echo "FAIL: cpack could not build the packages"
    exit 1
fi
deb=$(ls "$work"/libpam-vurodoze_*.deb)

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

[ "$(field Package)" = libpam-vurodoze ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', not '$version'"
[ "$(field Section)" = admin ] || fail "Section is '$(field Section)', not admin"
depends=$(field Depends)
for wanted in "vurodoze (= $version)" libpam-runtime libpam0g libc6; do
    grep -qE "(^|, )${wanted//[()]/.}( |,|$)" <<<"$depends" || fail "Depends does not name $wanted: '$depends'"
done

"$dpkg_deb" -x "$deb" "$work/root"
"$dpkg_deb" -e "$deb" "$work/control"
module="$work/root/usr/lib/$multiarch/security/pam_vurodoze.so"
[ -f "$module" ] || fail "the module is not at /usr/lib/$multiarch/security/pam_vurodoze.so"
[ -f "$work/root/usr/share/doc/libpam-vurodoze/copyright" ] || fail "no copyright file"
files=$(cd "$work/root" && find . -type f | sort | paste -sd ' ')
[ "$files" = "./usr/lib/$multiarch/security/pam_vurodoze.so ./usr/share/doc/libpam-vurodoze/changelog.gz ./usr/share/doc/libpam-vurodoze/copyright ./usr/share/man/man8/pam_vurodoze.8.gz ./usr/share/pam-configs/vurodoze" ] ||
    fail "the package holds other files: $files"

profile="$work/root/usr/share/pam-configs/vurodoze"
if [ -f "$profile" ]; then
    grep -qx 'Auth-Type: Additional' "$profile" || fail "the profile's Auth-Type is not Additional"
    for section in Auth Session Password; do
        # The line after "<section>:" is the module, optional.
        line=$(sed -n "/^$section:\$/{n;p}" "$profile")
        [[ $line =~ ^[[:space:]]+optional[[:space:]]+pam_vurodoze\.so$ ]] ||
            fail "the profile's $section line is '$line'"
    done
else
    fail "no profile /usr/share/pam-configs/vurodoze"
fi
grep -q '^ *pam-auth-update --package$' "$work/control/postinst" 2>/dev/null ||
    fail "postinst does not run pam-auth-update --package"
grep -q '^ *pam-auth-update --package --remove vurodoze$' "$work/control/prerm" 2>/dev/null ||
    fail "prerm does not run pam-auth-update --package --remove vurodoze"
[ ! -e "$work/control/postrm" ] || fail "a postrm (ldconfig) for a module no program links"

if [ -f "$module" ]; then
    needed=$("$readelf" --dynamic "$module" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p' | sort | paste -sd ' ')
    [ "$needed" = "libc.so.6 libpam.so.0" ] || fail "the module needs more than libpam and libc: $needed"
    exported=$("$nm" -D --defined-only "$module" | awk '{print $3}' | sort | paste -sd ' ')
    [ "$exported" = "pam_sm_authenticate pam_sm_chauthtok pam_sm_close_session pam_sm_open_session pam_sm_setcred" ] ||
        fail "the module exports: $exported"
fi

# The module runs vurodoze-keys where the vurodoze package puts it.
main_deb=$(ls "$work"/vurodoze_*.deb)
helper=$(tr -c '[:print:]' '\n' <"$module" | grep -x '/.*/vurodoze-keys' || true)
[ "$helper" = /usr/bin/vurodoze-keys ] || fail "the module runs '$helper', not /usr/bin/vurodoze-keys"
main_contents=$("$dpkg_deb" --contents "$main_deb")
grep -qE '[[:space:]]\./usr/bin/vurodoze-keys$' <<<"$main_contents" ||
    fail "the vurodoze package holds no /usr/bin/vurodoze-keys"

if [ "$failures" -ne 0 ]; then
    "$dpkg_deb" --info "$deb"
    exit 1
fi
if [ -z "$lintian" ] || [ ! -x "$lintian" ]; then
    echo "$(basename "$deb"): Depends: $depends; SKIP lintian: not installed (bash scripts/install-deps.sh package)"
    exit 77
fi
if ! "$lintian" --fail-on error,warning "$deb" >"$work/lintian.log" 2>&1; then
    cat "$work/lintian.log"
    echo "FAIL: lintian reports errors or warnings in $(basename "$deb")"
    exit 1
fi
echo "$(basename "$deb"): Depends: $depends; lintian: no error or warning"
