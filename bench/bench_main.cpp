// The codec benchmark program: Google Benchmark's usual flags apply
// (--benchmark_filter, --benchmark_repetitions, --benchmark_min_time, ...),
// and a table of ratios beside OpenSSL closes the report.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include "bench/codec_benchmarks.h"
#include "bench/ratio_report.h"

int main(int argc, char** argv)
{
    register_codec_benchmarks();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    // Colours only for a terminal, so that a saved report reads as text.
    ratio_report report(isatty(STDOUT_FILENO) != 0 ? benchmark::ConsoleReporter::OO_Defaults
                                                   : benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&report);
    benchmark::Shutdown();
    print_ratios(report);
    return 0;
}
