// The states a power cut can leave after any operation of a recorded
// history, under the weakest model that POSIX fsync promises, so that what
// passes here holds on every such file system: contents are durable once an
// fsync of the file returned after the write, a name once an fsync of its
// directory did; anything not durable yet may or may not be there.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/crash/recording.h"

// A tree of directories and files below some root, as a crash left it or as
// a real directory holds it.
struct tree_entry {
    std::string path;  // relative to the root, "a/b"
    bool directory = false;
    mode_t mode = 0;  // permission bits
    std::string contents;
    std::string same_file_as;  // a path earlier in the list that is the same file (a hard link)
};
struct tree {
    std::vector<tree_entry> entries;  // parents before children, names in order
};

// The tree below root as it is now, with the device and inode of every
// directory and file in it.
struct tree_snapshot {
    tree files;
    std::vector<inode_id> inodes;  // of each entry
    inode_id root;
};
tree_snapshot snapshot_tree(const std::string& root);

// The history replayed over the tree it started from.
struct crash_model {
    struct name_change {
        uint64_t clock;
        std::string name;
        int object;  // -1: the name was removed
    };
    struct content_change {
        uint64_t clock;
        bool truncate;  // else a write
        uint64_t offset;
        std::string bytes;
    };
    struct object {
        bool directory = false;
        mode_t mode = 0;
        std::map<std::string, int> first_names;  // what the starting tree held
        std::string first_contents;
        std::vector<name_change> names;
        std::vector<content_change> contents;
        std::vector<uint64_t> syncs;  // clocks of fsyncs that returned 0
    };
    std::vector<object> objects;
    int root = 0;
};
crash_model replay(const tree_snapshot& start, const std::vector<recorded_op>& history);

// Calls visit for each crash state after the operation with the given clock
// (0: before any), in a fixed order, the state with only durable things
// first. Stops after `bound` states; answers how many were visited and
// whether there were more.
struct crash_enumeration {
    size_t states = 0;
    bool bound_reached = false;
};
crash_enumeration visit_crash_states(const crash_model& model, uint64_t clock, size_t bound,
                                     const std::function<void(const tree&)>& visit);

// The state with everything kept: what a run left without a crash.
tree everything_kept(const crash_model& model, uint64_t clock);

// Makes the tree below root, an empty directory.
void build_tree(const tree& state, const std::string& root);

// A text that is equal for equal trees, and readable for messages.
std::string describe_tree(const tree& state);
