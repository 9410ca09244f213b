#!/usr/bin/env bash
# Builds the Debian package with cpack and checks its metadata and
# contents: name, version, a description wrapped as Debian wants it, a
# libsodium dependency exactly when an executable loads libsodium as a shared
# library, libarchive's and the C library's for vurodoze-keys (and no pinned
# C library version, since the static vurodoze calls into none of the
# system's), both executables, their man pages, the copyright file and a
# changelog for this version installed; then that lintian, Debian's package
# checker, finds no error and no warning in it. Without lintian it checks
# the rest and exits 77, which ctest shows as a skip.
# Usage: check_deb.sh CMAKE BUILD_DIR EXECUTABLE KEYS_EXECUTABLE DPKG_DEB READELF LINTIAN NAME VERSION DESCRIPTION DESCRIPTION_FILE LICENSE
source "$(dirname "$0")/../../scripts/common.sh"
cmake=$1 build=$2 executable=$3 keys_executable=$4 dpkg_deb=$5 readelf=$6 lintian=$7 name=$8 version=$9
description=${10} description_file=${11} license_file=${12}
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

# vurodoze-keys loads the C library, so Depends names libc6; the static
# vurodoze calls into nothing of the system's (no NSS), so no version of it
# is pinned from above.
grep -qE '(^|, )libc6( |,|$)' <<<"$depends" || fail "vurodoze-keys loads libc, but Depends does not name libc6: '$depends'"
if grep -qE 'libc6 \(<<' <<<"$depends"; then
    fail "Depends pins an upper C library version: '$depends'"
fi

grep -qE '(^|, )libarchive[0-9]+( |,|$)' <<<"$depends" ||
    fail "vurodoze-keys loads libarchive, but Depends does not name it: '$depends'"

contents=$("$dpkg_deb" --contents "$deb")
for path in ./usr/bin/$name ./usr/share/man/man1/$name.1.gz ./usr/bin/$name-keys \
    ./usr/share/man/man1/$name-keys.1.gz ./usr/share/doc/$name/copyright \
    ./usr/share/doc/$name/changelog.gz; do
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

# The changelog's first entry is this version's: "NAME (VERSION) ...".
changelog="$work/root/usr/share/doc/$name/changelog.gz"
if [ -f "$changelog" ]; then
    first=$(gzip -dc "$changelog" | head -n 1)
    [[ $first == "$name ($version) "* ]] ||
        fail "the changelog's first entry is '$first', not one for $name $version (packaging/changelog)"
fi

if [ "$failures" -ne 0 ]; then
    "$dpkg_deb" --info "$deb"
    echo "$contents"
    exit 1
fi

# Every error and warning fails. An override in the package
# (packaging/lintian-overrides) must give its reason in a comment above it.
overrides="$work/root/usr/share/lintian/overrides/$name"
if [ -f "$overrides" ]; then
    unexplained=$(awk '/^#/ { reason = 1; next } /^[[:space:]]*$/ { reason = 0; next } !reason' "$overrides")
    [ -z "$unexplained" ] || fail "lintian overrides without a reason in a comment above them: $unexplained"
fi
[ "$failures" -eq 0 ] || exit 1
if [ -z "$lintian" ] || [ ! -x "$lintian" ]; then
    echo "$(basename "$deb"): contents checked; SKIP lintian: not installed (bash scripts/install-deps.sh package)"
    exit 77
fi
if ! "$lintian" --fail-on error,warning "$deb" >"$work/lintian.log" 2>&1; then
    cat "$work/lintian.log"
    echo "FAIL: lintian reports errors or warnings in $(basename "$deb")"
    exit 1
fi
overridden=$("$lintian" --show-overrides "$deb" 2>/dev/null | sed -n 's/^O: [^:]*: //p' | paste -sd ';' || true)
echo "$(basename "$deb"): Version $version, Depends: $depends; lintian: no error or warning${overridden:+ (overridden, with reasons: $overridden)}"
