#!/usr/bin/env bash
# Runs one fuzz target: "replay" executes every seed once; "run" fuzzes for
# the given seconds from the seeds plus what earlier runs found. The work
# directory takes new inputs and crash artifacts, so the seeds stay as
# shipped. The run's log is WORK/run.log.
#   run_fuzz.sh replay|run TARGET CORPUS WORK SECONDS [libFuzzer options...]
source "$(dirname "$0")/../../scripts/common.sh"
mode=$1 target=$2 corpus=$3 work=$4 seconds=$5
shift 5
mkdir -p "$work/found" "$work/artifacts"
if [ "$mode" = replay ]; then
    exec "$target" -runs=0 -artifact_prefix="$work/artifacts/" "$@" "$corpus"
fi
# The log keeps the final statistics (stat::number_of_executed_units) for
# the suite's summary.
"$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/" "$@" "$work/found" "$corpus" 2>&1 | tee "$work/run.log"
