// Runs the vurodoze executable under test (VURODOZE_BINARY) as a child with
// a clean environment, optionally as another account, under a file size
// limit, or without waiting, and collects its output, status and peak memory.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct child_setup {
    std::string home;         // HOME; empty leaves it unset
    std::string data_home;    // XDG_DATA_HOME; empty leaves it unset
    bool as_account = false;  // run as uid/gid below (setpriv), no supplementary groups
    uid_t uid = 0;
    gid_t gid = 0;
    long file_size_limit = -1;  // RLIMIT_FSIZE in bytes; -1 keeps the current one
};

// The usual setup: the given HOME, no XDG_DATA_HOME, the test's own account.
child_setup with_home(const std::string& home);

struct child_result {
    int status = -1;  // exit status, or 128 + signal number
    std::string out;
    std::string err;
    long peak_rss_kib = 0;  // the child's largest resident set
};

// A started child whose output goes to an unnamed temporary file, so that it
// can be killed at any moment without a pipe to drain.
struct started_child {
    pid_t pid = -1;
    int out_fd = -1;
};

std::string binary_path();

child_result run_binary(const std::vector<std::string>& args, const child_setup& setup = {});

started_child start_binary(const std::vector<std::string>& args, const child_setup& setup);

// Waits for a started child and reads what it wrote; err stays empty.
child_result finish_child(started_child child);

// Any program (cat, for one) under the same setup, with PATH searched.
child_result run_program(const std::vector<std::string>& argv, const child_setup& setup);
