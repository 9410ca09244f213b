#!/usr/bin/env bash
# Builds and runs every test: runs each suite in scripts/suites in order,
# and each suite first installs what it needs (scripts/install-deps.sh). A
# failing suite fails the run; the others still run.
#
#   bash scripts/test.sh               # every suite
#   bash scripts/test.sh 10-linux ...  # the named suites only
source "$(dirname "$0")/common.sh"

suites=()
if [ $# -eq 0 ]; then
    suites=("$VURODOZE_ROOT"/scripts/suites/*.sh)
else
    for name in "$@"; do
        suite="$VURODOZE_ROOT/scripts/suites/${name%.sh}.sh"
        [ -f "$suite" ] || { echo "test.sh: no suite $name (scripts/suites/)" >&2; exit 2; }
        suites+=("$suite")
    done
fi

failed=()
for suite in "${suites[@]}"; do
    name=$(basename "$suite" .sh)
    echo "=== suite $name"
    start=$SECONDS
    if bash "$suite"; then
        echo "=== suite $name passed in $((SECONDS - start)) s"
    else
        echo "=== suite $name FAILED in $((SECONDS - start)) s"
        failed+=("$name")
    fi
done

if [ ${#failed[@]} -ne 0 ]; then
    echo "failed suites: ${failed[*]}"
    exit 1
fi
echo "all suites passed"
