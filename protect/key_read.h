// Reading one key file of the store.
#pragma once

#include <cstdint>

#include "protect/dpapi.h"
#include "protect/key_file.h"
#include "protect/store_dir.h"

// Reads and checks the key file `name` in the store directory. A symbolic
// link, a non-regular file, or a file not owned by the store's owner or
// open to group or others answers ERROR_ACCESS_DENIED and is not read; a
// wrong size or a failed check answers NTE_BAD_KEY_STATE. When
// expected_id is not null the key inside must carry that id. *absent tells
// a missing file (NTE_BAD_KEY_STATE too) apart from a refused or broken
// one.
DWORD read_key_file(const store_directory& store, const char* name, const uint8_t* expected_id,
                    master_key* key, bool* absent);
