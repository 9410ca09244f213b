// The command-line front end: the option scan and usage text, the two
// commands, and checked standard output with the exit statuses. main (in
// main.cpp) ties them together; the commands reach the data protection
// service through protect/dpapi.h, which the executable links.
#pragma once

#include <cstddef>

// The argument chosen as the text by the option scan: null until the scan
// ends, then the runtime's own argument string (writable, so that a command
// can wipe the secret out of the process's argument area once decoded).
extern char* input_text;

enum scan_mode : int {
    MODE_NONE = 0,
    MODE_DECRYPT = 1,
    MODE_ENCRYPT = 2,
};

// What the scan of the arguments found: the last "-d" or "-e" and the last
// argument that is no option word. A command runs only when both are set.
struct option_scan {
    scan_mode mode;
    char* text;
};

// Scans argv[1] .. argv[argc - 1] once. "-h" and "--help" stop the scan but
// keep what was gathered before them.
option_scan scan_options(int argc, char** argv);

// Overwrites every argument but the four option words and `kept` (null for
// none), those after "-h" or "--help" too: any of them may be a piece of a
// secret that the shell split into words, and /proc/PID/cmdline shows them
// to every account while the process runs.
void wipe_texts(int argc, char** argv, const char* kept);

// Writes the usage text to standard error.
void print_usage();

// The two commands. Each reads input_text, which must be non-null, decodes
// it, hands the bytes to the platform call (CryptProtectData or
// CryptUnprotectData), and prints "<verb> succeeded." with the length and
// the result as one Base64 line, or "<verb> failed, error code N." on
// failure, on standard output.
void encrypt_command();
void decrypt_command();

inline constexpr int EXIT_COMMAND_RAN = 0;
inline constexpr int EXIT_USAGE = 1;
inline constexpr int EXIT_OUTPUT_FAILED = 2;

// Readies standard output for a command: a buffer of the program's own, so
// that the Base64 of a secret that passes through it can be wiped, and, where
// the platform has the signal, SIGPIPE ignored, so that a reader that went
// away is reported like any other lost output instead of ending the process
// silently.
void prepare_standard_output();

// Flushes and closes standard output, wipes its buffer, and answers the exit
// status: `status` when every byte reached its destination, else
// EXIT_OUTPUT_FAILED after one line on standard error, so that a lost blob is
// never taken for success.
int finish_standard_output(int status);

// Overwrites memory with zeros in a way the compiler may not drop, for
// secrets about to be released or left behind.
void wipe_memory(void* memory, size_t size);
