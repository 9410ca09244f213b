#!/usr/bin/env bash
# Checks that the ELF executable starts at vurodoze_entry (cli/linux_entry.cpp),
# which keeps the run out of core dumps before the C library starts, and not
# at the C library's _start. readelf reads the executable of any
# architecture, so the arm64 build is checked where it is built.
# Usage: check_entry.sh EXECUTABLE READELF
source "$(dirname "$0")/../../scripts/common.sh"
executable=$1 readelf=$2

entry=$("$readelf" --file-header "$executable" | sed -n 's/^ *Entry point address: *0x\([0-9a-f]*\)$/\1/p')
symbols=$("$readelf" --syms --wide "$executable")
ours=$(awk '$8 == "vurodoze_entry" && $4 == "FUNC" { print $2 }' <<<"$symbols")
start=$(awk '$8 == "_start" { print $2 }' <<<"$symbols" | head -n 1)
if [ -z "$entry" ] || [ -z "$ours" ]; then
    echo "FAIL: no entry point address ('$entry') or no vurodoze_entry function ('$ours') in $executable"
    exit 1
fi
if [ $((16#$entry)) -ne $((16#$ours)) ]; then
    echo "FAIL: $executable starts at 0x$entry, not at vurodoze_entry (0x$ours; _start is at 0x${start:-?})"
    exit 1
fi
echo "entry point 0x$entry: vurodoze_entry"
