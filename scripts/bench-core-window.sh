#!/usr/bin/env bash
# The window in which a run of vurodoze could still leave a core file, seen
# from outside (bench/core_window.cpp): the time from execve to the moment
# /proc/PID/limits shows a core limit of 0, and how many runs dump core when
# SIGSEGV is sent a given time after /proc/PID/comm first names the tool.
# Runs as any account whose hard core limit is unlimited (the default).
#
#   scripts/bench-core-window.sh [BINARY...]
#
# Without arguments it builds and measures build/core-window (Release).
# Environment (optional): CORE_WINDOW_RUNS (default 500), CORE_WINDOW_DELAYS
# (microseconds, default "0 25 50 100 200 400 800"), CORE_WINDOW_REALTIME=1
# to run the launcher and the tool under SCHED_FIFO (chrt -f 10, as root),
# so that other work on a busy machine preempts neither.
source "$(dirname "$0")/common.sh"
root=$VURODOZE_ROOT
runs=${CORE_WINDOW_RUNS:-500}
read -r -a delays <<<"${CORE_WINDOW_DELAYS:-0 25 50 100 200 400 800}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
binaries=()
for binary in "$@"; do
    binaries+=("$(realpath "$binary")")
done
if [ ${#binaries[@]} -eq 0 ]; then
    build_quietly "$root/build/core-window" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -- vurodoze
    binaries=("$root/build/core-window/cli/vurodoze")
fi
c++ -std=c++20 -O2 -o "$work/core_window" "$root/bench/core_window.cpp"
launcher=("$work/core_window")
scheduling=""
if [ "${CORE_WINDOW_REALTIME:-0}" = 1 ]; then
    launcher=(chrt -f 10 "$work/core_window")
    scheduling=", SCHED_FIFO"
fi

# A key store of its own, and a working directory where a core may land
# (with a relative kernel.core_pattern) and is thrown away.
export XDG_DATA_HOME="$work/data"
mkdir -m 700 "$XDG_DATA_HOME" "$work/cwd"
cd "$work/cwd" || exit 1
echo "core window: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg), $runs runs each, core_pattern $(cat /proc/sys/kernel/core_pattern)$scheduling"
for binary in "${binaries[@]}"; do
    echo "--- $binary"
    "${launcher[@]}" time "$runs" "$binary"
    for delay in "${delays[@]}"; do
        "${launcher[@]}" signal "$runs" "$delay" "$binary"
        rm -f core core.*
    done
done
