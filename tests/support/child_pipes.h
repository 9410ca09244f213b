#pragma once

#include <string>

// Reads a child's standard output and error pipes to their ends, never
// letting either fill up, and closes them. out_fd may be -1 when standard
// output went elsewhere.
void drain_pipes(int out_fd, int err_fd, std::string* out, std::string* err);
