# shellcheck shell=bash
# Sourced by the scripts in scripts/ and scripts/suites/ (not run on its
# own): strict mode, a line on standard error naming the line and the
# command whenever a script fails, and the helpers they share.
set -Eeuo pipefail
# A failure inside $(...) or a pipeline is reported once, by the command
# around it.
trap 'status=$?; [ "$BASH_SUBSHELL" -gt 0 ] || echo "${BASH_SOURCE[0]##*/}: line $LINENO: \"$BASH_COMMAND\" failed (status $status)" >&2' ERR

VURODOZE_ROOT=${VURODOZE_ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
VURODOZE_JOBS=${VURODOZE_JOBS:-2}
export VURODOZE_ROOT VURODOZE_JOBS

# Configures a build of this repository and builds the given targets,
# printing nothing unless something fails; then the whole log goes to
# standard error.
#   build_quietly BUILD_DIR [cmake option...] -- TARGET...
build_quietly()
{
    local build=$1 options=() log
    shift
    while [ $# -gt 0 ] && [ "$1" != -- ]; do
        options+=("$1")
        shift
    done
    shift
    mkdir -p "$build"
    log="$build/quiet-build.log"
    if ! { cmake -S "$VURODOZE_ROOT" -B "$build" "${options[@]}" &&
           cmake --build "$build" -j "$VURODOZE_JOBS" --target "$@"; } >"$log" 2>&1; then
        cat "$log" >&2
        echo "${0##*/}: the build in $build failed; its log is above and in $log" >&2
        return 1
    fi
}
