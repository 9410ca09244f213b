#!/usr/bin/env bash
# Checks the package metadata note of the ELF executable as readelf reads
# it: owner FDO, and a JSON payload naming the package, its version and its
# description.
# Usage: check_elf_note.sh EXECUTABLE READELF NAME VERSION DESCRIPTION
source "$(dirname "$0")/../../scripts/common.sh"
executable=$1 readelf=$2 name=$3 version=$4 description=$5

notes=$("$readelf" --notes --wide "$executable")
section=$(sed -n '/^Displaying notes found in: \.note\.package$/,/^$/p' <<<"$notes")
if [ -z "$section" ]; then
    echo "FAIL: no .note.package note in $executable"
    exit 1
fi
if ! grep -qE '^[[:space:]]*FDO[[:space:]].*FDO_PACKAGING_METADATA' <<<"$section"; then
    echo "FAIL: the .note.package note is not an FDO packaging metadata note:"
    echo "$section"
    exit 1
fi
payload=$(sed -n 's/^.*Packaging Metadata: //p' <<<"$section")
expected="{\"name\":\"$name\",\"version\":\"$version\",\"description\":\"$description\"}"
if [ "$payload" != "$expected" ]; then
    echo "FAIL: package metadata is"
    echo "  $payload"
    echo "expected"
    echo "  $expected"
    exit 1
fi
# The note must also be in a loaded PT_NOTE segment, which is where
# systemd-coredump finds it in a core dump.
segments=$("$readelf" --segments --wide "$executable")
if ! grep -qE '^[[:space:]]+[0-9]+[[:space:]].*\.note\.package' <<<"$segments"; then
    echo "FAIL: .note.package is in no segment"
    exit 1
fi
echo "package note of $(basename "$executable"): $payload"
