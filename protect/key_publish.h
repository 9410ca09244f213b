// Giving a new file its name only once its bytes are on disk.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protect/dpapi.h"

// Writes bytes to a new 0600 file in the store directory, flushes it, and
// only then links it under `name`. An existing name is never replaced:
// *name_taken is set instead and the new bytes are dropped. The caller
// flushes the directory afterwards. Uses an unnamed O_TMPFILE file where
// the kernel, the file system and /proc allow, else a ".tmp-" file made
// with O_EXCL and unlinked after the link. Neither can be mistaken for a
// key, since keys are only ever looked up by their own names.
DWORD publish_new_file(int store_fd, const char* name, const uint8_t* bytes, size_t size,
                       bool* name_taken);
