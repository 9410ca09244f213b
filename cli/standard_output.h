#pragma once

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

inline constexpr int EXIT_COMMAND_RAN = 0;
inline constexpr int EXIT_USAGE = 1;
inline constexpr int EXIT_OUTPUT_FAILED = 2;
