// Scratch directories and temporary homes for tests, plain file reads and
// writes that never follow a planted link, and the key store as seen from
// outside.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/run.h"

// Where a scratch directory is made: /tmp, or a file system in memory
// (/dev/shm, where there is one to write to) for tests that make, flush and
// throw away many small trees.
enum class scratch_place { tmp, memory };

// A fresh directory "/tmp/vurodoze-<tag>-XXXXXX", removed with everything
// in it when the object goes. 0755 by default, so that throwaway accounts
// can walk through it to homes of their own below.
class scratch_dir {
public:
    explicit scratch_dir(const std::string& tag, mode_t mode = 0755,
                         scratch_place place = scratch_place::tmp);
    ~scratch_dir();
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;
    scratch_dir(scratch_dir&&) = delete;
    scratch_dir& operator=(scratch_dir&&) = delete;

    const std::string& path() const
    {
        return path_;
    }

private:
    std::string path_;
};

// A home and where the service keeps its keys below it.
struct home_layout {
    std::string home;   // <parent>/home, 0700
    std::string data;   // home/.local/share
    std::string store;  // data/vurodoze
};

// Makes <parent>/home, owned by `owner` (the test's own account when none),
// and with data_dirs also .local and .local/share below it, so that a fault
// can be aimed at the store alone.
home_layout make_home(const std::string& parent, const std::optional<account>& owner = {},
                      bool data_dirs = false);

// Points HOME of this process at a home, with XDG_DATA_HOME unset, for the
// service calls made in it; puts both back as they were when it goes.
class home_in_process {
public:
    explicit home_in_process(const std::string& home);
    ~home_in_process();
    home_in_process(const home_in_process&) = delete;
    home_in_process& operator=(const home_in_process&) = delete;
    home_in_process(home_in_process&&) = delete;
    home_in_process& operator=(home_in_process&&) = delete;

private:
    std::optional<std::string> saved_home_;
    std::optional<std::string> saved_data_home_;
};

// A home of its own in a fresh scratch directory, HOME of this process
// while it lives: the temporary home of tests that call the service
// in-process.
class temporary_home {
public:
    explicit temporary_home(const std::string& tag) : root_(tag, 0700), in_process_(layout_.home) {}

    const std::string& root() const
    {
        return root_.path();
    }
    const std::string& home() const
    {
        return layout_.home;
    }
    // Where the service keeps this home's keys, and the key protect uses.
    const std::string& store() const
    {
        return layout_.store;
    }
    std::string current_key() const
    {
        return layout_.store + "/current";
    }

private:
    scratch_dir root_;
    home_layout layout_ = make_home(root_.path());
    home_in_process in_process_;
};

// mkdir with exactly this mode (whatever the umask) and owner.
void make_directory(const std::string& path, mode_t mode, const std::optional<account>& owner = {});

// Removes path and everything below it without following symbolic links,
// even where a test left a directory read-only.
void remove_tree(const std::string& path);

// True when something, a dangling link included, is at path.
bool path_exists(const std::string& path);

// The whole file; throws when it cannot be opened.
std::string read_file(const std::string& path);
// Creates or replaces the file's contents, with exactly this mode; throws
// when it cannot.
void write_file(const std::string& path, const std::string& contents, mode_t mode);

// Entry names, sorted, without "." and ".."; empty for a missing directory.
std::vector<std::string> list_entries(const std::string& path);

// What lstat says: nothing is followed.
struct file_facts {
    bool exists = false;
    mode_t mode = 0;         // the file type and the permission bits
    mode_t permissions = 0;  // the permission bits alone
    uid_t owner = 0;
    ino_t inode = 0;
    int64_t modified_ns = 0;
    int64_t size = 0;
};
file_facts facts_of(const std::string& path);

// Empty when path holds one complete key of the store's format (magic,
// version, and a checksum that matches) in a regular 0600 file; otherwise
// what is wrong with it.
std::string key_file_problem(const std::string& path);
// The key id inside a key file, as the hex of its file name.
std::string key_file_id(const std::string& path);
// A key store as a crash or a fault may leave it. It may hold `current` and
// "<id>.key" names, each a complete key (key_file_problem) and the latter
// the key with that id, and keys being written under a temporary name
// (".tmp-..."), which are never read, and a locked store's protectors file,
// which the caller checks (it takes the service's decoder); anything else is
// a problem.
struct store_check {
    std::vector<std::string> problems;  // one line each; empty when none
    std::string current;                // the bytes of a complete `current`, else empty
    int temporary_files = 0;
    std::string protectors;  // the path of a locked store's protectors file, if it has one
};
store_check check_store(const std::string& store);

// The entries, as list_entries gives them, of a store that holds one key
// whose name is known to be on disk: `current` and the same file linked as
// "<key id>.key". Empty when `current` cannot be read as a key.
std::vector<std::string> one_key_store(const std::string& store);
