// The console report of Google Benchmark, plus a closing table that sets
// each "<case>/vurodoze" beside its "<case>/openssl".
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

// CPU time per iteration, in the runs' own unit, of every repetition of
// every benchmark, by name, with the names in the order they ran; and the
// median aggregates where repetitions made them. CPU time rather than wall
// time, since the machine is shared.
// NOLINTBEGIN(misc-non-private-member-variables-in-classes): a plain record;
// only the base, the library's, has anything to hide.
struct ratio_report : benchmark::ConsoleReporter {
    std::vector<std::string> names;
    std::map<std::string, std::vector<double>> times;
    std::map<std::string, double> medians;

    using benchmark::ConsoleReporter::ConsoleReporter;
    void ReportRuns(const std::vector<Run>& runs) override;
};
// NOLINTEND(misc-non-private-member-variables-in-classes)

// Prints, per case, both medians and how many times faster ours is
// (OpenSSL's time over ours: above 1 means ours is faster).
void print_ratios(const ratio_report& report);
