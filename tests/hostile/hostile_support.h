// Shared pieces of the hostile tests: temporary directories, throwaway
// accounts, key file checks and the commands' output lines.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "protect/dpapi.h"
#include "tests/support/store_layout.h"
#include "tests/support/test_files.h"

using byte_string = std::vector<uint8_t>;

// A fresh directory under /tmp, 0755 so that throwaway accounts can walk
// through it. It is removed with everything in it by remove_tree, or at the
// latest when the test process exits.
std::string make_scratch_dir();

// An account made with useradd for one test; userdel removes it when the
// test process exits.
struct throwaway_account {
    std::string name;
    uid_t uid;
    gid_t gid;
};
throwaway_account make_account(const std::string& tag, const std::string& home);

// Points HOME of this process at home, for the service calls made in it,
// with XDG_DATA_HOME unset. Answers the previous HOME for restore_home.
std::string use_home_in_process(const std::string& home);
void restore_home(const std::string& previous);

// Empty when accounts can be made here; else why not, for GTEST_SKIP.
std::string why_no_accounts();

void make_directory(const std::string& path, mode_t mode, uid_t owner = 0, gid_t group = 0);

// What stat says about a file without following a final symbolic link.
struct file_facts {
    bool exists = false;
    mode_t mode = 0;
    uid_t owner = 0;
    ino_t inode = 0;
    int64_t modified_ns = 0;
    int64_t size = 0;
};
file_facts facts_of(const std::string& path);

// Empty when path holds one complete key of the store's format (85 bytes:
// "VZKY", version 1, id, key, BLAKE2b-256 of the first 53 bytes) in a
// regular 0600 file; otherwise what is wrong with it.
std::string key_file_problem(const std::string& path);
// The 16-byte key id inside a key file, as 32 lower-case hex digits.
std::string key_file_id(const std::string& path);
// The key id a blob names, likewise.
std::string blob_key_id(const byte_string& blob);

std::string to_base64(const byte_string& bytes);
byte_string from_base64(const std::string& text);

// The three lines of a command that succeeded; ok is false for any other
// shape of output.
struct success_lines {
    bool ok = false;
    std::string verb;
    uint32_t length = 0;
    std::string data;
};
success_lines parse_success(const std::string& out);

std::string failure_line(const char* verb, DWORD code);

// Moves this process (and the children it starts) into a mount namespace
// of its own, so that test mounts vanish with it; then mounts. Empty on
// success, else why the mount cannot be made here, for GTEST_SKIP.
std::string mount_private(const char* source, const std::string& target, const char* type,
                          unsigned long flags, const char* options);
void unmount(const std::string& target);
