// The one way tests start a process (the executable under test, any other
// program, or a forked function), so that the same tests run it natively and
// through a launcher: VURODOZE_BINARY names the executable, VURODOZE_LAUNCHER
// a prefix (valgrind, wine, qemu ...), and VURODOZE_PLATFORM=windows says
// that the Windows executable runs.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct account {
    uid_t uid;
    gid_t gid;
};

enum class output_to {
    capture,      // a pipe, read to its end
    closed,       // no standard output at all
    full_device,  // /dev/full: every write fails with ENOSPC
    reader_gone,  // a pipe whose reading end is closed before the start
    held,         // a full pipe: the first write blocks until finish() reads
};

struct run_options {
    // HOME for the child: unset keeps the test's own HOME and XDG_DATA_HOME;
    // an empty string removes HOME.
    std::optional<std::string> home;
    // XDG_DATA_HOME when home is given; empty leaves it unset.
    std::string data_home;
    // Another account (real, effective and saved ids; no supplementary
    // groups).
    std::optional<account> as;
    long file_size_limit = -1;  // RLIMIT_FSIZE in bytes; -1 keeps the current one
    output_to out = output_to::capture;
};

// The given HOME, no XDG_DATA_HOME, the test's own account.
run_options with_home(const std::string& home);

struct run_result {
    int status = -1;  // exit status, or 128 + signal number
    std::string out;  // CRLF folded to LF when the Windows executable ran
    std::string err;
    long peak_rss_kib = 0;  // the child's largest resident set
};

std::string binary_path();
// The executable under test as another account can run it: a copy (0755,
// in a 0755 directory under /tmp, removed when the test process exits),
// since the build itself may sit in a directory only its owner may enter,
// as a fresh clone in a `mktemp -d` directory does.
std::string reachable_binary_path();
bool platform_is_windows();
bool launcher_is_set();

// Runs the executable under test, through the launcher if one is set; as
// another account, its reachable copy.
run_result run_vurodoze(const std::vector<std::string>& args, const run_options& options = {});
// Runs any program, PATH searched, never through the launcher.
run_result run_program(const std::vector<std::string>& argv, const run_options& options = {});
// Runs body in a forked child and answers with its status: body's answer is
// the exit status, and what it writes to file descriptor 1 is `out`. The
// child leaves with _exit, so nothing of the test framework runs twice.
run_result run_function(const std::function<int()>& body, const run_options& options = {});

// A child that runs while the test goes on. Its standard output goes to an
// unnamed temporary file (so that it can be killed at any moment), or with
// output_to::held to a full pipe; standard error is discarded.
struct started_child {
    pid_t pid = -1;
    int out_fd = -1;
    bool out_is_pipe = false;
};
started_child start_vurodoze(const std::vector<std::string>& args, const run_options& options);
started_child start_function(const std::function<int()>& body, const run_options& options);
// Reads what a started child wrote and waits for it to end.
run_result finish(started_child child);

// What a command printed. A success is three lines, "<Verb> succeeded.",
// "Returned data length: N" and "Data: <Base64>"; a failure is one,
// "<Verb> failed, error code N.". Any other output has neither flag set.
struct command_output {
    bool ok = false;      // the three lines of a success
    bool failed = false;  // the one line of a failure
    std::string verb;     // "Encrypt" or "Decrypt"
    uint32_t length = 0;  // of a success
    std::string data;     // of a success: the Base64 after "Data: "
    uint64_t code = 0;    // of a failure
};
command_output parse_output(const std::string& out);
// The Base64 after "Data: " when out is the three lines of a success of
// that verb; empty for any other output.
std::string success_data(const std::string& out, const std::string& verb);

// A secret and the blob the tool printed for it, both as Base64 text.
struct printed_blob {
    std::string secret;
    std::string blob;
};

// The blob an encrypt run printed: its Base64 when the run exited 0 with the
// three lines of an encrypt success and nothing on standard error; else
// empty, and a test failure that shows what the run printed.
std::string printed_blob_of(const run_result& encrypted);
// Protects the Base64 text `secret` with the executable under test and
// answers the blob it printed, as printed_blob_of.
std::string protect_through_tool(const std::string& secret, const run_options& options = {});
// What the executable under test opens `blob` to: the Base64 it printed
// after "Data: ", or nothing when its output is not a decrypt success.
std::optional<std::string> opened_through_tool(const std::string& blob,
                                               const run_options& options = {});

// The argv or envp form of `strings`: pointers into them, then null. The
// strings must outlive the answer.
std::vector<char*> pointers_to(std::vector<std::string>& strings);
std::string failure_line(const char* verb, uint32_t code);

// An account made with useradd for one test, with the given home (not
// created); userdel removes it when the test process exits.
struct throwaway_account {
    std::string name;
    account ids;
};
throwaway_account make_account(const std::string& tag, const std::string& home);
// Empty when accounts can be made here; else why not, for GTEST_SKIP.
std::string why_no_accounts();
