#!/usr/bin/env bash
# Codec benchmark: our Base64 encoder and decoder beside OpenSSL's in the
# same process, at 48 bytes, 4 KiB and 96 KiB, clean and with a space every
# 76 characters; closes with the median CPU time of each and the speed-up.
#
#   scripts/bench-codec.sh [Google Benchmark flags, e.g. --benchmark_filter=decode]
#
# Environment: BENCH_REPETITIONS (default 5), BENCH_MIN_TIME in seconds per
# repetition (default 0.2).
source "$(dirname "$0")/common.sh"
bash "$VURODOZE_ROOT/scripts/install-deps.sh" build bench
build="$VURODOZE_ROOT/build/bench"
build_quietly bench -- codec_bench
"$build/bench/codec_bench" \
    --benchmark_repetitions="${BENCH_REPETITIONS:-5}" \
    --benchmark_min_time="${BENCH_MIN_TIME:-0.2}" \
    --benchmark_report_aggregates_only=true "$@"
