#!/usr/bin/env bash
# Installs the build under a scratch prefix with `cmake --install`, checks
# that the executable, its man page, the copyright file and the changelog
# are there, then runs the build's uninstall target and checks that exactly
# those files and the project's doc folder went away: a file of another
# package in the same folders stays.
# Usage: check_install.sh CMAKE BUILD_DIR NAME
source "$(dirname "$0")/../../scripts/common.sh"
cmake=$1 build=$2 name=$3

prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
mkdir -p "$prefix/bin" "$prefix/share/doc"
echo other >"$prefix/bin/other-tool"
echo other >"$prefix/share/doc/other-notes"

failures=0
fail()
{
    echo "FAIL: $*"
    failures=$((failures + 1))
}

"$cmake" --install "$build" --prefix "$prefix" >"$prefix.install.log" 2>&1 ||
    { cat "$prefix.install.log"; rm -f "$prefix.install.log"; fail "cmake --install failed"; exit 1; }
rm -f "$prefix.install.log"
ours=("bin/$name" "share/man/man1/$name.1.gz" "share/doc/$name/copyright" "share/doc/$name/changelog.gz")
for path in "${ours[@]}"; do
    [ -f "$prefix/$path" ] || fail "cmake --install did not put $path in place"
done
[ -x "$prefix/bin/$name" ] || fail "bin/$name is not executable"

if ! log=$("$cmake" --build "$build" --target uninstall 2>&1); then
    echo "$log"
    fail "the uninstall target failed"
fi
for path in "${ours[@]}"; do
    [ ! -e "$prefix/$path" ] || fail "uninstall left $path"
done
[ ! -e "$prefix/share/doc/$name" ] || fail "uninstall left the folder share/doc/$name"
if [ ! -f "$prefix/bin/other-tool" ] || [ ! -f "$prefix/share/doc/other-notes" ]; then
    fail "uninstall removed a file it did not install"
fi
[ ! -e "$build/install_manifest.txt" ] || fail "uninstall left install_manifest.txt, which lists files now gone"

# A second uninstall has nothing to go on, and says so.
if "$cmake" --build "$build" --target uninstall >/dev/null 2>&1; then
    fail "a second uninstall succeeded with no install_manifest.txt"
fi

[ "$failures" -eq 0 ] || exit 1
echo "cmake --install put ${#ours[@]} files under the prefix; the uninstall target removed them and nothing else"
