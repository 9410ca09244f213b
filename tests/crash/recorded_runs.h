// Runs of the tool under the recorder, each held at every file system
// operation it makes and released one at a time, in an order the test
// chooses: an interleaving of runs side by side is picked, not left to
// timing, and it is the same on every machine.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/crash/recording.h"

struct recorder_setup {
    std::string tool;              // a dynamically linked build of the tool
    std::string recorder_library;  // the recorder, for LD_PRELOAD
};

struct recorded_run_plan {
    // The program to run, dynamically linked; empty: the setup's tool.
    std::string program;
    std::vector<std::string> arguments;
    std::vector<std::string> environment;  // "NAME=value", all the run gets besides the recorder's
    bool without_tmpfile = false;          // O_TMPFILE fails with EOPNOTSUPP
    // Once this answers true for an operation the run made, the run is
    // killed (SIGKILL) at its next operation, before making it.
    std::function<bool(const recorded_op&)> kill_after;
};

// A step advances one run: a run not started yet is started and goes on to
// its first operation; a held run makes its operation and goes on to its
// next one, or to its end. Steps on a run that has ended are skipped. After
// the last step, the runs still going are advanced in turn until all end.
inline constexpr int TO_THE_END = -1;
struct schedule_step {
    int run;
    int steps;  // or TO_THE_END
};
struct schedule {
    std::string name;
    std::vector<schedule_step> steps;
};

struct run_record {
    std::vector<recorded_op> ops;  // this run's own record, on the common clock
    std::string out;
    std::string err;
    int status = -1;  // exit status, or 128 + signal number
    bool killed = false;
};

struct recorded_history {
    std::vector<run_record> runs;
    std::vector<recorded_op> ops;  // every run's operations in clock order
};

recorded_history record_runs(const recorder_setup& setup,
                             const std::vector<recorded_run_plan>& plans, const schedule& order);

// One line of a record, for messages.
std::string describe_op(const recorded_op& op);
