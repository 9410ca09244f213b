// Running one mode of vurodoze-keys as the account that logs in, for the PAM
// module: the module itself never walks or writes a store as root.
//
// The child drops to the account (its groups, gid and uid), gets a minimal
// environment (HOME, USER, LOGNAME, PATH; nothing else), standard input from
// a pipe that already holds the whole input (so the module never writes to a
// pipe whose reader may be gone), standard output on /dev/null and standard
// error on a pipe whose first bytes the module keeps for its log. None of the
// host's other descriptors reach it. The wait is bounded: past the time-out
// the child is killed.
//
// Nothing here allocates through the C++ runtime or throws, so that the
// module loads into any PAM application with libpam and the C library alone.
#pragma once

#include <sys/types.h>

#include <cstddef>

// Who the child becomes. The strings belong to the caller.
struct helper_account {
    const char* name;
    const char* home;
    uid_t uid;
    gid_t gid;
};

enum class helper_outcome {
    not_started,  // no child ran: see failed_step and error
    finished,     // the child ended by itself: see exit_status
    timed_out,    // the child was killed at the time-out
};

// The first line of the child's standard error, at most this long.
constexpr size_t HELPER_DIAGNOSTIC_SIZE = 256;
// What the input may hold: two passwords and their line ends, well within
// the capacity of any pipe, so that it is written whole before the fork.
constexpr size_t HELPER_INPUT_MAX = 8192;

struct helper_result {
    helper_outcome outcome = helper_outcome::not_started;
    int exit_status = -1;  // of a finished child; 128 + signal number when a signal ended it
    const char* failed_step = "";  // of a child not started: the call that failed
    int error = 0;                 // and its errno
    char diagnostic[HELPER_DIAGNOSTIC_SIZE] = {};
};

// Runs `program mode` as the account, with `input` on its standard input.
// The calling process must be root, or already the account (real and
// effective ids), as a screen locker is; otherwise nothing runs. SIGCHLD is
// at its default disposition while the child runs (a host's handler, or
// SIG_IGN, would reap it before its status is read), and is put back after.
helper_result run_helper(const char* program, const char* mode, const helper_account& account,
                         const char* input, size_t input_length, int timeout_seconds);
