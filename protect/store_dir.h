// Opening the key store directory, checked, and creating it on first use.
#pragma once

#include <sys/types.h>

#include "protect/dpapi.h"
#include "protect/store_path.h"

// An open, checked store directory and the account it belongs to, the
// effective user that opened it.
struct store_directory {
    int fd;
    uid_t owner;
};

// Opens the calling account's store directory into *store after
// checking every existing directory above it, from its parent up to "/".
// With create, missing directories below the home directory are made
// (0700) and the store directory with them; without it nothing is created
// and a missing store answers NTE_BAD_KEY_STATE. Answers 0 or an error
// code; store->fd is open only on 0.
DWORD open_store(bool create, store_location* location, store_directory* store);

// Flushes the store directory and each directory above it up to the home
// directory, so that a newly named key, and any directory made for it,
// survives a crash. A directory above the store that the account cannot
// read is passed over: it cannot be one the service made.
DWORD sync_store_directories(const store_location& location, const store_directory& store);
