// Files and directories for tests: private scratch directories and their
// removal, and plain reads that never follow a planted link.
#pragma once

#include <string>
#include <vector>

// A fresh 0700 directory "/tmp/<prefix>-XXXXXX".
std::string make_temp_dir(const std::string& prefix);

// Removes path and everything below it without following symbolic links,
// even where a test left a directory read-only.
void remove_tree(const std::string& path);

// True when something, a dangling link included, is at path.
bool path_exists(const std::string& path);

// The whole file; throws when it cannot be opened.
std::string read_file(const std::string& path);

// Entry names, sorted, without "." and ".."; empty for a missing directory.
std::vector<std::string> list_entries(const std::string& path);
