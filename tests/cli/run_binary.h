// Runs the vurodoze executable under test as a child process and collects
// what it printed. The executable comes from VURODOZE_BINARY, an optional
// command prefix (wine, valgrind ...) from VURODOZE_LAUNCHER, and the
// platform whose own outputs to expect from VURODOZE_PLATFORM.
#pragma once

#include <string>
#include <vector>

struct run_result {
    int status;       // exit status, or 128 + signal number
    std::string out;  // standard output, CRLF folded to LF
    std::string err;  // standard error, likewise
};

struct run_options {
    std::string home;                 // HOME for the child; empty keeps the test's own
    std::string stdout_path;          // a file for standard output instead of a pipe
    bool stdout_reader_gone = false;  // a pipe whose reading end is already closed
};

run_result run_vurodoze(const std::vector<std::string>& args, const run_options& options = {});

bool platform_is_windows();

// The three lines of a successful command, split; `ok` is false when the
// output does not have that shape.
struct command_lines {
    bool ok;
    std::string status;
    std::string length;
    std::string data;
};
command_lines split_command_output(const std::string& out);
