# shellcheck shell=bash
# Sourced by every script of the repository (not run on its own): strict
# mode, a line on standard error naming the script, the line and the command
# whenever a script fails, and the helpers they share.
set -Eeuo pipefail
# A failure inside $(...) or a pipeline is reported once, by the command
# around it.
report_failure()
{
    [ "$BASH_SUBSHELL" -gt 0 ] ||
        echo "${BASH_SOURCE[1]##*/}: line $2: \"$BASH_COMMAND\" failed (status $1)" >&2
}
trap 'report_failure $? $LINENO' ERR

VURODOZE_ROOT=${VURODOZE_ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
VURODOZE_JOBS=${VURODOZE_JOBS:-2}
export VURODOZE_ROOT VURODOZE_JOBS

# Configures a build of this repository and builds the given targets,
# printing nothing unless something fails; then the whole log goes to
# standard error. The build is a preset of CMakePresets.json, with any
# further cmake options, or a build directory and every option.
#   build_quietly PRESET|BUILD_DIR [cmake option...] -- TARGET...
build_quietly()
{
    local build=$1 options=() log configure
    shift
    while [ $# -gt 0 ] && [ "$1" != -- ]; do
        options+=("$1")
        shift
    done
    shift
    if [[ $build == */* ]]; then
        configure=(cmake -S "$VURODOZE_ROOT" -B "$build")
    else
        configure=(cmake --preset "$build")
        build="$VURODOZE_ROOT/build/$build"
    fi
    mkdir -p "$build"
    log="$build/quiet-build.log"
    if ! { (cd "$VURODOZE_ROOT" && "${configure[@]}" "${options[@]}") &&
           cmake --build "$build" -j "$VURODOZE_JOBS" --target "$@"; } >"$log" 2>&1; then
        cat "$log" >&2
        echo "${0##*/}: the build in $build failed; its log is above and in $log" >&2
        return 1
    fi
}

# Names each test of the last ctest run in BUILD_DIR that was skipped, with
# the reason it gave: ctest shows only "Skipped" and keeps the reason in its
# log.
#   show_skipped BUILD_DIR
show_skipped()
{
    local log=$1/Testing/Temporary/LastTest.log
    [ -f "$log" ] || return 0
    awk '
        /^[0-9]+\/[0-9]+ Test: / { name = substr($0, index($0, ": ") + 2); next }
        /^Output:$/ { output = 1; taking = 0; next }
        /^<end of output>$/ { output = 0; next }
        output && /: Skipped$/ { taking = 1; reason = ""; next }
        output && /^\[  SKIPPED \]/ {
            if (taking) print "skipped " name ": " (reason == "" ? "(no reason given)" : reason)
            taking = 0
            next
        }
        output && taking { reason = reason (reason == "" ? "" : " ") $0 }
    ' "$log"
}

# Runs ctest on a test preset of CMakePresets.json with any further ctest
# options, then names the skipped tests with their reasons. Fails when a
# test failed.
#   test_preset PRESET [ctest option...]
test_preset()
{
    local preset=$1 status=0
    shift
    (cd "$VURODOZE_ROOT" && ctest --preset "$preset" -j "$VURODOZE_JOBS" "$@") || status=$?
    show_skipped "$VURODOZE_ROOT/build/$preset"
    return "$status"
}
