// The service's one mapping from a failed system call to the code its
// caller sees. Inside the service a failure is the errno value of the call
// that failed; it becomes a code here, keyed by what the call was doing,
// since the same errno says different things for different calls (see the
// table in error_codes.cpp).
#pragma once

#include <cstdint>

#include "protect/dpapi.h"

enum class failed_call : uint8_t {
    // Reading the account's entry for its home directory.
    find_home,
    // A name on the way to the store: opened without following it
    // (O_PATH | O_NOFOLLOW), its status, a link's target.
    look_up,
    // The store directory itself, opened O_DIRECTORY | O_NOFOLLOW.
    open_store,
    // A key file by its name, opened O_NOFOLLOW.
    open_key,
    // A key file's bytes or status.
    read,
    // Making a directory; writing, naming or flushing a key.
    write,
};

// Outcomes that no errno value carries, named in the same table. Negative,
// so that they never meet an errno value.
// read: the key file ended before its last byte.
inline constexpr int KEY_FILE_SHORT = -1;
// open_key: EACCES, but the file is the caller's own private file: a broken
// key, not someone else's.
inline constexpr int KEY_OWNED_UNREADABLE = -2;

DWORD error_code(failed_call call, int error_number);
