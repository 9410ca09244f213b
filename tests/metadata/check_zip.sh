#!/usr/bin/env bash
# Checks the Windows zip: exactly vurodoze.exe, LICENSE.txt and README.txt,
# the executable being the one just built and the licence the repository's.
# Usage: check_zip.sh CMAKE ZIP EXE LICENSE
source "$(dirname "$0")/../../scripts/common.sh"
cmake=$1 zip=$2 exe=$3 license=$4

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
listing=$("$cmake" -E tar tf "$zip")
names=$(sort <<<"$listing" | paste -sd ' ')
if [ "$names" != "LICENSE.txt README.txt vurodoze.exe" ]; then
    echo "FAIL: $zip holds '$names', not 'LICENSE.txt README.txt vurodoze.exe'"
    exit 1
fi
(cd "$work" && "$cmake" -E tar xf "$zip")
failures=0
cmp -s "$work/vurodoze.exe" "$exe" || { echo "FAIL: vurodoze.exe in the zip is not $exe"; failures=1; }
cmp -s "$work/LICENSE.txt" "$license" || { echo "FAIL: LICENSE.txt in the zip is not $license"; failures=1; }
grep -qF 'ToBase64String' "$work/README.txt" || { echo "FAIL: README.txt does not show how to give the secret's Base64"; failures=1; }
[ "$failures" -eq 0 ] || exit 1
echo "$(basename "$zip"): $names"
