#!/usr/bin/env bash
# Checks that the README and the man page tell the same: the same error
# codes, the same exit statuses and the same places for the key store.
# Usage: check_docs.sh README MAN_PAGE
source "$(dirname "$0")/../../scripts/common.sh"
readme_file=$1 man_file=$2
readme=$(<"$readme_file")
man=$(<"$man_file")

# The README's section from a heading to the next heading of any level.
readme_section()
{
    awk -v heading="$1" '$0 == heading { on = 1; next } on && /^#/ { exit } on' <<<"$readme"
}
# The man page's section from .SH NAME to the next .SH.
man_section()
{
    awk -v heading=".SH $1" '$0 == heading { on = 1; next } on && /^\.SH / { exit } on' <<<"$man"
}
# Numbers of a list, sorted, on one line.
sorted()
{
    sort -n -u <<<"$1" | paste -sd ' '
}

failures=0
compare()
{
    local what=$1 in_readme=$2 in_man=$3
    if [ -z "$in_readme" ] || [ "$in_readme" != "$in_man" ]; then
        echo "FAIL: $what differ: README '$in_readme', man page '$in_man'"
        failures=$((failures + 1))
    fi
}

# README: the last cell of each table row, "13 (ERROR_INVALID_DATA)" or
# "29 (ERROR_WRITE_FAULT) or 30 (ERROR_READ_FAULT)". Man page: the tags
# ".B 13" or ".BR 29 \", \" 30" of the section's .TP entries.
readme_codes=$(readme_section '### Error codes' |
    sed -n 's/^|.*| \([^|]*\) |$/\1/p' | grep -oE '(^| )[0-9]+ \(' | tr -dc '0-9\n')
man_codes=$(man_section 'ERROR CODES' | sed -n '/^\.TP$/{n;p}' | grep -oE '[0-9]+')
compare "error codes" "$(sorted "$readme_codes")" "$(sorted "$man_codes")"

readme_statuses=$(readme_section '### Exit status and failures' | sed -n 's/^| \([0-9]\+\) |.*/\1/p')
man_statuses=$(man_section 'EXIT STATUS' | sed -n '/^\.TP$/{n;p}' | grep -oE '[0-9]+')
compare "exit statuses" "$(sorted "$readme_statuses")" "$(sorted "$man_statuses")"

readme_places=$(readme_section '## Where the keys live (Linux)' | grep -oE '`\$[A-Z_]+[^`]*/vurodoze`' | tr -d '`')
man_places=$(man_section FILES | sed -n 's/^\.I \(\$.*vurodoze\)$/\1/p')
compare "key store places" "$(sort -u <<<"$readme_places" | paste -sd ' ')" \
    "$(sort -u <<<"$man_places" | paste -sd ' ')"

[ "$failures" -eq 0 ] || exit 1
echo "README and man page agree: codes $(sorted "$man_codes"); exit statuses $(sorted "$man_statuses"); store $(paste -sd ' ' <<<"$man_places")"
