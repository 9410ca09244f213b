#pragma once

// Flushes and closes standard output and answers the exit status: `status`
// when every byte reached its destination, else EXIT_OUTPUT_FAILED after one
// line on standard error, so that a lost blob is never taken for success.
int finish_standard_output(int status);

inline constexpr int EXIT_COMMAND_RAN = 0;
inline constexpr int EXIT_USAGE = 1;
inline constexpr int EXIT_OUTPUT_FAILED = 2;
