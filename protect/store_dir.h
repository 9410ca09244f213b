// The key store directory: opening it, checked, for the calling account
// (and creating it on first use), and flushing it. Where it lives and the
// rules the walk to it applies are store_walk.h's; what the store holds is
// key_store.h's.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "protect/dpapi.h"
#include "protect/system_calls.h"

// How many directories deep the walk to the store may go, "/" included;
// deeper paths answer ERROR_PATH_NOT_FOUND. Every level holds a descriptor
// while the store is open.
inline constexpr size_t STORE_DEPTH_MAX = 128;

// The directories the walk passed through, "/" first and the store's parent
// last, as O_PATH descriptors; ".." and absolute links have already popped
// the ones left behind. may_hold_made_entry marks those in which the service
// may have made a directory on the way to the store (the home directory and
// below, or everything under XDG_DATA_HOME): a new key's name is durable
// only once they are flushed too.
struct walked_directories {
    owned_fd fd[STORE_DEPTH_MAX];
    bool may_hold_made_entry[STORE_DEPTH_MAX]{};
    size_t depth = 0;
};

// An open, checked store directory, the account it belongs to (the
// effective user that opened it), and the directories above it as the walk
// found them.
struct store_directory {
    owned_fd fd;
    uid_t owner = 0;
    walked_directories above;
};

// Opens the calling account's store directory into *store. The path is
// walked from "/" one name at a time, each opened relative to the directory
// before it, which was checked already: every directory passed through must
// be a trusted ancestor, every symbolic link a trusted link, whose target is
// walked by the same rules, and the store a private directory that is no
// link (store_walk.h). No path string is resolved by the kernel in one go,
// so nothing can be swapped between a check and the use of what was
// checked. With create, missing directories below the home directory
// (anywhere under XDG_DATA_HOME) are made (0700), the store directory with
// them; links are never made through. Without create nothing is created and
// a missing store answers NTE_BAD_KEY_STATE. Answers 0 or an error code;
// store->fd is open only on 0.
DWORD open_store(bool create, store_directory* store);

// Flushes the store directory and each directory above it that may hold a
// directory the service made (store_directory::above), so that a newly
// named key, and any directory made for it, survives a crash. A directory
// that the account may pass through but not read is passed over: it cannot
// be one the service made.
DWORD sync_store_directories(const store_directory& store);
