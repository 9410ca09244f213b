#!/usr/bin/env bash
# Keeps in agreement what two documents both state. The man page is the
# reference; the README and docs/ repeat only a few of its facts:
#   - the key store's places (README, man page FILES);
#   - the key store commands for backup, restore and rotation (README, man
#     page FILES);
#   - every error code the README or docs/security.md names is one the man
#     page lists;
#   - the README's usage block is what `vurodoze --help` prints, when an
#     executable that runs here is given;
#   - every relative link of the README and docs/ leads to a file.
# Usage: check_docs.sh SOURCE_DIR [EXECUTABLE]
source "$(dirname "$0")/../../scripts/common.sh"
root=$1 executable=${2:-}
readme=$(<"$root/README.md")
man=$(<"$root/packaging/vurodoze.1")
security=$(<"$root/docs/security.md")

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
# The man page's text as typed: "\-" is "-".
unescape()
{
    sed 's/\\-/-/g'
}

failures=0
fail()
{
    echo "FAIL: $*"
    failures=$((failures + 1))
}
compare()
{
    local what=$1 in_readme=$2 in_man=$3
    if [ -z "$in_readme" ] || [ "$in_readme" != "$in_man" ]; then
        fail "$what differ: README '$in_readme', man page '$in_man'"
    fi
}

keys_section=$(readme_section '## Where the keys live (Linux)')
files_section=$(man_section FILES | unescape)

# shellcheck disable=SC2016 # the places are written with their variables
readme_places=$(grep -oE '`\$[A-Z_]+[^`]*/vurodoze`' <<<"$keys_section" | tr -d '`' | sort -u | paste -sd ' ')
man_places=$(sed -n 's/^\.I \(\$.*vurodoze\)$/\1/p' <<<"$files_section" | sort -u | paste -sd ' ')
compare "key store places" "$readme_places" "$man_places"

# The store's chores: the vurodoze-keys commands that the README's section
# and the man page's FILES both name for backing up, restoring and rotating.
chores='vurodoze-keys (backup|restore|rotate)'
readme_chores=$(readme_section '### Back up, restore, rotate' | grep -oE "$chores" | sort -u | paste -sd ' ')
man_chores=$(grep -oE "$chores" <<<"$files_section" | sort -u | paste -sd ' ')
compare "key store commands" "$readme_chores" "$man_chores"

# Codes: "code 5", "codes 3 and 5", or a bare number of eight or more
# digits (2148073483). The man page's: the tags of ERROR CODES' .TP entries.
man_codes=$(man_section 'ERROR CODES' | sed -n '/^\.TP$/{n;p}' | grep -oE '[0-9]+' | sort -nu)
named_codes=$(grep -ohE '\bcodes? [0-9]+\b|\b[0-9]{8,}\b' <<<"$readme"$'\n'"$security" | grep -oE '[0-9]+' | sort -nu)
[ -n "$man_codes" ] || fail "no codes found in the man page's ERROR CODES"
for code in $named_codes; do
    grep -qx "$code" <<<"$man_codes" || fail "the README or docs/security.md names code $code, which the man page does not list"
done

if [ -n "$executable" ]; then
    # --help exits 1 and prints on standard error.
    help=$("$executable" --help 2>&1 >/dev/null || true)
    # The README's block: the indented lines after "## Usage" up to the
    # first paragraph of text.
    usage=$(readme_section '## Usage' | awk '/^    / || /^$/ { print; next } { exit }' | sed -e 's/^    //' |
        sed -e '/./,$!d' | sed -e ':a' -e '/^\n*$/{$d;N;ba' -e '}')
    if [ -z "$help" ] || [ "$usage" != "$(sed -e ':a' -e '/^\n*$/{$d;N;ba' -e '}' <<<"$help")" ]; then
        fail "the README's usage block is not what --help prints:"$'\n'"$help"
    fi
fi

# Relative links, [text](path) or [text](path#anchor), from the README and
# every page of docs/.
for page in "$root/README.md" "$root"/docs/*.md; do
    while IFS= read -r target; do
        path=${target%%#*}
        [ -n "$path" ] || continue
        [ -e "$(dirname "$page")/$path" ] || fail "${page#"$root"/} links to $path, which is not there"
    done < <(grep -oE '\]\([^)]+\)' "$page" | sed 's/^](\(.*\))$/\1/' | grep -vE '^[a-z]+:' || true)
done

[ "$failures" -eq 0 ] || exit 1
echo "documents agree: store $man_places; key store commands $man_chores; codes named $(paste -sd ' ' <<<"$named_codes") of the man page's $(paste -sd ' ' <<<"$man_codes")${executable:+; usage block as --help prints it}"
