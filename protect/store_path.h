// Where the calling account's key store lives.
#pragma once

#include <cstddef>

#include "protect/dpapi.h"

inline constexpr size_t STORE_PATH_MAX = 4096;

struct store_location {
    // The store directory: absolute, without repeated or trailing slashes.
    char path[STORE_PATH_MAX];
    size_t length;
    // Length of the prefix of path that must exist already, the account's
    // home directory; below it missing directories may be created. It is 1
    // ("/") for a store under XDG_DATA_HOME, which may itself be created.
    size_t base_length;
};

// Fills location from, in this order: $XDG_DATA_HOME/vurodoze when
// XDG_DATA_HOME is absolute, $HOME/.local/share/vurodoze when HOME is
// absolute, else the passwd entry's home directory for the effective user.
// Answers 0, ERROR_PATH_NOT_FOUND when no home is to be found or the path
// is too long, or ERROR_NOT_ENOUGH_MEMORY.
DWORD find_store_location(store_location* location);
