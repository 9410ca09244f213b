/*
 * Collects each benchmark's CPU times as Google Benchmark reports them, then prints a table that
 * pairs each "/vurodoze" name with its "/openssl" twin. ReportRuns fills names, times and medians
 * while still printing the usual console output. print_ratios reads them once
 * RunSpecifiedBenchmarks has returned.
 */
#include "bench/ratio_report.h"

#include <algorithm>
#include <cstdio>

namespace {

constexpr const char* OURS = "/vurodoze";
constexpr const char* THEIRS = "/openssl";

double median_of(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    // An even count averages the two middle values: {1, 2, 3, 4} gives 2.5.
    return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double time_of(const ratio_report& report, const std::string& name)
{
    // The library's median aggregate is preferred over raw repetitions; 0 means no data, which
    // print_ratios shows as incomplete.
    if (const auto median = report.medians.find(name); median != report.medians.end()) {
        return median->second;
    }
    if (const auto runs = report.times.find(name);
        runs != report.times.end() && !runs->second.empty()) {
        return median_of(runs->second);
    }
    return 0;
}

}  // namespace

void ratio_report::ReportRuns(const std::vector<Run>& runs)
{
    benchmark::ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
        if (run.error_occurred) {
            continue;
        }
        const std::string name = run.run_name.str();
        // Only iteration runs and the median aggregate are kept; mean, stddev and other aggregates
        // are skipped.
        const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
        if (run.run_type != Run::RT_Iteration && !median) {
            continue;
        }
        // Each name is recorded once, when it first appears, so the table keeps the order in which
        // cases ran.
        if (!times.contains(name) && !medians.contains(name)) {
            names.push_back(name);
        }
        if (median) {
            medians[name] = run.GetAdjustedCPUTime();
        } else {
            times[name].push_back(run.GetAdjustedCPUTime());
        }
    }
}

void print_ratios(const ratio_report& report)
{
    std::printf("\n%-22s %14s %14s %10s\n", "case (median CPU time)", "vurodoze", "openssl",
                "speed-up");
    for (const std::string& name : report.names) {
        if (!name.ends_with(OURS)) {
            continue;
        }
        // For example, "decode/48/clean/vurodoze" gives the key "decode/48/clean".
        const std::string key = name.substr(0, name.size() - std::char_traits<char>::length(OURS));
        const double ours = time_of(report, name);
        const double theirs = time_of(report, key + THEIRS);
        if (ours <= 0 || theirs <= 0) {
            std::printf("%-22s %14s\n", key.c_str(), "(incomplete)");
            continue;
        }
        // The speed-up is theirs over ours: 20 against 10 prints 2.00x.
        std::printf("%-22s %14.1f %14.1f %9.2fx\n", key.c_str(), ours, theirs, theirs / ours);
    }
}
