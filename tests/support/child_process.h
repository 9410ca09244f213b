// Pieces for starting a child process and collecting its output.
#pragma once

#include <string>
#include <vector>

// The argv or envp form of `strings`: pointers into them, then null. The
// strings must outlive the answer.
std::vector<char*> pointers_to(std::vector<std::string>& strings);

// Reads a child's standard output and error pipes to their ends, never
// letting either fill up, and closes them. out_fd may be -1 when standard
// output went elsewhere.
void drain_pipes(int out_fd, int err_fd, std::string* out, std::string* err);
