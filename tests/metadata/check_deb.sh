#!/usr/bin/env bash
# Builds the Debian package with cpack and checks its metadata and
# contents: name, version, a description wrapped as Debian wants it, a
# libsodium dependency exactly when an executable loads libsodium as a
# shared library, libarchive's for vurodoze-keys, and both executables,
# their man pages and the copyright file installed.
# Usage: check_deb.sh CMAKE BUILD_DIR EXECUTABLE KEYS_EXECUTABLE DPKG_DEB READELF NAME VERSION DESCRIPTION DESCRIPTION_FILE LICENSE
set -Eeuo pipefail
trap 'status=$?; [ "$BASH_SUBSHELL" -gt 0 ] || echo "check_deb.sh: line $LINENO: \"$BASH_COMMAND\" failed (status $status)"' ERR
cmake=$1 build=$2 executable=$3 keys_executable=$4 dpkg_deb=$5 readelf=$6 name=$7 version=$8 description=$9 description_file=${10} license_file=${11}
cpack="$(dirname "$cmake")/cpack"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if ! "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log"
    echo "FAIL: cpack could not build the package"
    exit 1
fi
# One package of several (the PAM module has its own): this one by name.
packages=("$work"/"$name"_*.deb)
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

# The first line of Description is the summary; the extended description
# follows in lines of one leading space and at most 80 columns, an empty
# line written " .".
description_text=$(field Description)
summary=${description_text%%$'\n'*}
[ "$summary" = "$description" ] || fail "Description begins '$summary', not '$description'"
extended=${description_text#"$summary"}
[ -n "$extended" ] || fail "Description has no extended description"
while IFS= read -r line; do
    [ -n "$line" ] || continue  # the line break after the summary
    [[ $line == " "[![:space:]]* ]] || fail "Description line does not start with one space and text: '$line'"
    [ ${#line} -le 80 ] || fail "Description line is ${#line} columns long, more than 80: '$line'"
done <<<"$extended"
# ... and says what the description file says, word for word.
written=$(sed -e 's/^$/./' -e 's/^/ /' "$description_file")
[ "$extended" = $'\n'"$written" ] || fail "the extended description is not the text of $description_file"

depends=$(field Depends)
dynamic=$("$readelf" --dynamic "$executable" "$keys_executable")
if grep -q 'Shared library: \[libsodium\.so' <<<"$dynamic"; then
    grep -qE '(^|, )libsodium[0-9]+( |,|$)' <<<"$depends" ||
        fail "an executable loads libsodium, but Depends does not name it: '$depends'"
else
    if grep -q 'libsodium' <<<"$depends"; then
        fail "libsodium is linked in, yet Depends names it: '$depends'"
    fi
fi

# Whatever the link, the C library is needed at run time: as a shared
# library, or for the NSS modules that a static one loads.
grep -qE '(^|, )libc6( |,|$)' <<<"$depends" || fail "Depends does not name libc6: '$depends'"

grep -qE '(^|, )libarchive[0-9]+( |,|$)' <<<"$depends" ||
    fail "vurodoze-keys loads libarchive, but Depends does not name it: '$depends'"

contents=$("$dpkg_deb" --contents "$deb")
for path in ./usr/bin/$name ./usr/share/man/man1/$name.1.gz ./usr/bin/$name-keys \
    ./usr/share/man/man1/$name-keys.1.gz ./usr/share/doc/$name/copyright; do
    grep -qE "[[:space:]]${path//./\\.}$" <<<"$contents" || fail "$path is not in the package"
done

# The copyright file, in Debian's machine-readable format, carries the
# copyright line and the licence text of LICENSE.
"$dpkg_deb" -x "$deb" "$work/root"
shipped="$work/root/usr/share/doc/$name/copyright"
if [ -f "$shipped" ]; then
    text=$(<"$shipped")
    [[ $text == "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"$'\n'* ]] ||
        fail "the copyright file does not start with the machine-readable Format line"
    license=$(<"$license_file")
    holder=$(sed -n 's/^Copyright (c) //p' <<<"$license")
    grep -qxF "Copyright: $holder" <<<"$text" || fail "the copyright file has no line 'Copyright: $holder'"
    # The field after "License: Expat": one space before each line, "." for
    # an empty one; LICENSE has the same text after its copyright line.
    shipped_text=$(sed -n '/^License: Expat$/,/^$/{/^License: /d;s/^ //;s/^\.$//;p}' <<<"$text")
    license_text=$(sed '1,/^Copyright (c) /d' <<<"$license" | sed '1{/^$/d}')
    [ -n "$shipped_text" ] && [ "$shipped_text" = "$license_text" ] ||
        fail "the copyright file's Expat licence text is not the text of LICENSE"
fi

if [ "$failures" -ne 0 ]; then
    "$dpkg_deb" --info "$deb"
    echo "$contents"
    exit 1
fi
echo "$(basename "$deb"): Version $version, Depends: $depends"
