#!/usr/bin/env bash
# Checks what vurodoze.exe carries and links: the version record and the
# manifest as a resource reader sees them, and imports from system DLLs only
# (the data protection calls from crypt32 and kernel32, no MinGW runtime
# DLLs that would have to sit beside it).
# Usage: check_exe.sh EXE WINDRES OBJDUMP NAME VERSION DESCRIPTION
source "$(dirname "$0")/../../scripts/common.sh"
exe=$1 windres=$2 objdump=$3 name=$4 version=$5 description=$6

failures=0
fail()
{
    echo "FAIL: $*"
    failures=$((failures + 1))
}
# Passes when the text holds the line exactly (leading blanks aside).
expect_line()
{
    local text=$1 line=$2 what=$3
    local trimmed
    trimmed=$(sed 's/^[[:space:]]*//' <<<"$text")
    if ! grep -qxF -- "$line" <<<"$trimmed"; then
        fail "$what: no line '$line'"
    fi
}

resources=$("$windres" -i "$exe" -O rc)
# Windows wants four numbers; parts the version leaves out are 0.
IFS=. read -r major minor patch tweak <<<"$version"
four_part="$major.${minor:-0}.${patch:-0}.${tweak:-0}"
numbers=${four_part//./, }

version_record=$(sed -n '/^1 VERSIONINFO$/,/^END$/p' <<<"$resources")
[ -n "$version_record" ] || fail "no version record (VERSIONINFO 1)"
expect_line "$version_record" "FILEVERSION $numbers" "version record"
expect_line "$version_record" "PRODUCTVERSION $numbers" "version record"
expect_line "$version_record" "FILETYPE 0x1" "version record (an application)"
expect_line "$version_record" "VALUE \"FileDescription\", \"$description\"" "version record"
expect_line "$version_record" "VALUE \"FileVersion\", \"$version\"" "version record"
expect_line "$version_record" "VALUE \"ProductVersion\", \"$version\"" "version record"
expect_line "$version_record" "VALUE \"ProductName\", \"$name\"" "version record"
expect_line "$version_record" "VALUE \"InternalName\", \"$name.exe\"" "version record"
expect_line "$version_record" "VALUE \"OriginalFilename\", \"$name.exe\"" "version record"

# The loader reads the manifest from resource type 24, name 1. The resource
# reader prints its text with quotes doubled.
manifest=$(sed -n '/^1 24 /,/^END$/p' <<<"$resources" | sed 's/""/"/g')
[ -n "$manifest" ] || fail "no application manifest (resource 24, name 1)"
grep -qF '<requestedExecutionLevel level="asInvoker" uiAccess="false"/>' <<<"$manifest" ||
    fail "manifest: no asInvoker execution level without UI access"
grep -qF "name=\"$name\" version=\"$four_part\"" <<<"$manifest" ||
    fail "manifest: assembly identity is not $name $version"

imports=$("$objdump" -p "$exe")
dlls=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$imports" | tr '[:upper:]' '[:lower:]' | sort -u)
for dll in $dlls; do
    case $dll in
        crypt32.dll | kernel32.dll | msvcrt.dll) ;;
        *) fail "imports $dll, which is not part of Windows" ;;
    esac
done
crypt32_imports=$(sed -n '/DLL Name: CRYPT32.dll/,/DLL Name:/p' <<<"$imports")
for call in CryptProtectData CryptUnprotectData; do
    grep -qw "$call" <<<"$crypt32_imports" || fail "does not import $call from crypt32"
done
kernel32_imports=$(sed -n '/DLL Name: KERNEL32.dll/,/DLL Name:/p' <<<"$imports")
for call in LocalFree GetLastError; do
    grep -qw "$call" <<<"$kernel32_imports" || fail "does not import $call from kernel32"
done

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed; resources as read back:"
    echo "$resources"
    exit 1
fi
echo "version record, manifest and imports of $(basename "$exe") as expected"
