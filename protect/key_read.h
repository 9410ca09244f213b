// Reading one key file of the store.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "protect/dpapi.h"
#include "protect/key_file.h"
#include "protect/store_dir.h"

// What reading a key file learned about the file besides the key.
struct key_file_facts {
    bool absent;    // no file by that name (answered as NTE_BAD_KEY_STATE too)
    nlink_t links;  // its hard links, once it was opened; 0 before
};

// Reads and checks the key file `name` in the store directory. A symbolic
// link, a non-regular file, or a file not owned by the store's owner or
// open to group or others answers ERROR_ACCESS_DENIED and is not read; a
// wrong size or a failed check answers NTE_BAD_KEY_STATE. When
// expected_id is not null the key inside must carry that id. facts tells a
// missing file apart from a refused or broken one, and gives the link
// count of the file read.
DWORD read_key_file(const store_directory& store, const char* name, const uint8_t* expected_id,
                    master_key* key, key_file_facts* facts);
