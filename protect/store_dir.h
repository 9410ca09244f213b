// Opening the key store directory, checked, and creating it on first use.
#pragma once

#include "protect/dpapi.h"
#include "protect/store_path.h"

// Opens the calling account's store directory into *store_fd after
// checking every existing directory above it, from its parent up to "/".
// With create, missing directories below the home directory are made
// (0700) and the store directory with them; without it nothing is created
// and a missing store answers NTE_BAD_KEY_STATE. Answers 0 or an error
// code; *store_fd is open only on 0.
DWORD open_store(bool create, store_location* location, int* store_fd);

// Flushes the store directory and each directory above it up to the home
// directory, so that a newly named key, and any directory made for it,
// survives a crash. Runs only when a key has just been created.
DWORD sync_store_directories(const store_location& location, int store_fd);
