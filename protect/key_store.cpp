#include "protect/key_store.h"

#include <sodium.h>
#include <unistd.h>

#include <cstring>

#include "protect/key_publish.h"
#include "protect/key_read.h"

namespace {

// Makes the first key and links it as `current`; when another process links
// its own first, answers that one instead.
DWORD create_current_key(const store_directory& store, master_key* key)
{
    master_key fresh{};
    make_master_key(&fresh);
    uint8_t file[KEY_FILE_SIZE];
    encode_key_file(fresh, file);
    bool name_taken = false;
    DWORD code = publish_new_file(store.fd, CURRENT_KEY_NAME, file, sizeof file, &name_taken);
    sodium_memzero(file, sizeof file);
    if (code == 0 && name_taken) {
        key_file_facts facts{};
        code = read_key_file(store, CURRENT_KEY_NAME, nullptr, key, &facts);
    } else if (code == 0) {
        *key = fresh;
    }
    wipe_master_key(&fresh);
    return code;
}

// Links `current` under its id name too, once its name is on disk. Only a
// mark: when it cannot be made (a read-only or full store), the next protect
// flushes again, and an existing name is never touched.
void mark_flushed(const store_directory& store, const master_key& key)
{
    char name[KEY_FILE_NAME_SIZE];
    key_file_name(key.id, name);
    static_cast<void>(linkat(store.fd, CURRENT_KEY_NAME, store.fd, name, 0));
}

}  // namespace

DWORD load_current_key(const store_location& location, const store_directory& store,
                       master_key* key)
{
    key_file_facts facts{};
    DWORD code = read_key_file(store, CURRENT_KEY_NAME, nullptr, key, &facts);
    if (code != 0 && facts.absent) {
        code = create_current_key(store, key);
    }
    // Not only by the process that made the key: a blob is reported only
    // once the name of its key is on disk, and a key found here may have been
    // linked a moment ago by a run that has not flushed it yet, or that died
    // or failed before it could. The run that flushes links the key under
    // its id name too, so a second link shows that a flush came after the
    // first; flushing costs more than the rest of a run, so it is done only
    // until then. A key made just now has one link.
    const bool known_flushed = !facts.absent && facts.links >= 2;
    if (code == 0 && !known_flushed) {
        code = sync_store_directories(location, store);
        if (code == 0) {
            mark_flushed(store, *key);
        }
    }
    if (code != 0) {
        wipe_master_key(key);
    }
    return code;
}

DWORD find_key(const store_directory& store, const uint8_t (&id)[KEY_ID_SIZE], master_key* key)
{
    key_file_facts current{};
    const DWORD current_code = read_key_file(store, CURRENT_KEY_NAME, nullptr, key, &current);
    if (current_code == 0) {
        if (std::memcmp(key->id, id, KEY_ID_SIZE) == 0) {
            return 0;
        }
        wipe_master_key(key);
    } else if (current_code == ERROR_ACCESS_DENIED) {
        // A `current` open to others, foreign or not a plain file means the
        // store is not the account's alone: refused as a whole, as protect
        // refuses it, until the owner repairs it.
        return current_code;
    }
    char name[KEY_FILE_NAME_SIZE];
    key_file_name(id, name);
    key_file_facts named{};
    const DWORD named_code = read_key_file(store, name, id, key, &named);
    if (named_code == 0 || !named.absent) {
        return named_code;
    }
    // The blob's key is nowhere: a broken `current` says more about why than
    // a plain "not found" would.
    return current_code != 0 && !current.absent ? current_code : NTE_BAD_KEY_STATE;
}
