#!/usr/bin/env bash
# Builds and runs every test: installs what is missing, then runs each suite
# in scripts/suites in order. A failing suite fails the run.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export VURODOZE_ROOT=$(cd "$here/.." && pwd)
export VURODOZE_JOBS=${VURODOZE_JOBS:-2}

bash "$here/install-deps.sh"

failed=()
for suite in "$here"/suites/*.sh; do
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
