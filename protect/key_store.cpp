#include "protect/key_store.h"

#include <sodium.h>

#include <cstring>

#include "protect/key_publish.h"
#include "protect/key_read.h"

namespace {

DWORD create_current_key(const store_location& location, const store_directory& store,
                         master_key* key)
{
    master_key fresh{};
    make_master_key(&fresh);
    uint8_t file[KEY_FILE_SIZE];
    encode_key_file(fresh, file);
    bool name_taken = false;
    DWORD code = publish_new_file(store.fd, CURRENT_KEY_NAME, file, sizeof file, &name_taken);
    sodium_memzero(file, sizeof file);
    if (code == 0 && name_taken) {
        // Another process made the first key meanwhile: use that one.
        bool absent = false;
        code = read_key_file(store, CURRENT_KEY_NAME, nullptr, key, &absent);
    } else if (code == 0) {
        *key = fresh;
    }
    wipe_master_key(&fresh);
    // Flushed whether this process or a racing one made the key: success
    // is reported only once the key's name is on disk.
    if (code == 0) {
        code = sync_store_directories(location, store);
    }
    if (code != 0) {
        wipe_master_key(key);
    }
    return code;
}

}  // namespace

DWORD load_current_key(const store_location& location, const store_directory& store,
                       master_key* key)
{
    bool absent = false;
    const DWORD code = read_key_file(store, CURRENT_KEY_NAME, nullptr, key, &absent);
    if (code == 0 || !absent) {
        return code;
    }
    return create_current_key(location, store, key);
}

DWORD find_key(const store_directory& store, const uint8_t (&id)[KEY_ID_SIZE], master_key* key)
{
    bool current_absent = false;
    const DWORD current_code =
        read_key_file(store, CURRENT_KEY_NAME, nullptr, key, &current_absent);
    if (current_code == 0) {
        if (std::memcmp(key->id, id, KEY_ID_SIZE) == 0) {
            return 0;
        }
        wipe_master_key(key);
    }
    char name[KEY_FILE_NAME_SIZE];
    key_file_name(id, name);
    bool named_absent = false;
    const DWORD named_code = read_key_file(store, name, id, key, &named_absent);
    if (named_code == 0 || !named_absent) {
        return named_code;
    }
    // The blob's key is nowhere: a refused or broken `current` says more
    // about why than a plain "not found" would.
    return current_code != 0 && !current_absent ? current_code : NTE_BAD_KEY_STATE;
}
