/*
 * Keeps a locked store's store key in the account's persistent keyring through raw keyctl and
 * add_key system calls. Each public call first fetches the persistent keyring, which also links it
 * into this process's keyring. It then finds the key by a description built from the store-key id.
 * Loading adds or replaces the key, then narrows its permissions and sets its time-out.
 */
#include "protect/keyring.h"

#include <linux/keyctl.h>
#include <sodium.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr const char* KEY_TYPE = "user";

// keyctl(2)'s permission bits: the possessor's byte, then the user's.
constexpr uint32_t KEY_POSSESSOR_ALL = 0x3f000000;
// The user byte 0x0b grants view (0x01), read (0x02) and search (0x08), with no write, link or
// setattr.
constexpr uint32_t KEY_USER_VIEW_READ_SEARCH = 0x000b0000;

long keyctl_call(int operation, unsigned long a, unsigned long b = 0, unsigned long c = 0,
                 unsigned long d = 0)
{
    return syscall(SYS_keyctl, operation, a, b, c, d);
}

// The account's persistent keyring, linked into this process's keyring;
// -1 with errno set when the kernel has none.
long persistent_keyring()
{
    // A uid of -1 asks for the calling account's own persistent keyring.
    return keyctl_call(KEYCTL_GET_PERSISTENT, static_cast<unsigned long>(-1),
                       static_cast<unsigned long>(KEY_SPEC_PROCESS_KEYRING));
}

long search_store_key(long keyring, const uint8_t (&id)[STORE_KEY_ID_SIZE])
{
    char description[STORE_KEY_DESCRIPTION_SIZE];
    store_key_description(id, description);
    // The search runs through the keyrings nested under the persistent one. The final 0 links a
    // found key into no further keyring.
    return keyctl_call(KEYCTL_SEARCH, static_cast<unsigned long>(keyring),
                       reinterpret_cast<unsigned long>(KEY_TYPE),
                       reinterpret_cast<unsigned long>(description), 0);
}

}  // namespace

void store_key_description(const uint8_t (&id)[STORE_KEY_ID_SIZE],
                           char (&description)[STORE_KEY_DESCRIPTION_SIZE])
{
    const size_t prefix = std::strlen(STORE_KEY_DESCRIPTION_PREFIX);
    std::memcpy(description, STORE_KEY_DESCRIPTION_PREFIX, prefix);
    // The 15-byte prefix leaves 33 bytes, exactly room for 32 hex digits and the NUL that
    // sodium_bin2hex writes.
    sodium_bin2hex(description + prefix, sizeof description - prefix, id, STORE_KEY_ID_SIZE);
}

int find_loaded_store_key(store_key* key)
{
    const long keyring = persistent_keyring();
    if (keyring < 0) {
        return errno;
    }
    const long found = search_store_key(keyring, key->id);
    if (found < 0) {
        return errno;
    }
    // One byte more than a store key, to see a payload of another size.
    uint8_t payload[STORE_KEY_SIZE + 1];
    const long size = keyctl_call(KEYCTL_READ, static_cast<unsigned long>(found),
                                  reinterpret_cast<unsigned long>(payload), sizeof payload);
    // Saved before sodium_memzero runs, so the read's own error is the one returned.
    const int error_number = errno;
    if (size == static_cast<long>(STORE_KEY_SIZE)) {
        std::memcpy(key->key, payload, STORE_KEY_SIZE);
    }
    // The payload is wiped on every path, before any return.
    sodium_memzero(payload, sizeof payload);
    if (size < 0) {
        return error_number;
    }
    // KEYCTL_READ answers the payload's full length even when it copies less, so any size other
    // than STORE_KEY_SIZE gives EBADMSG.
    return size == static_cast<long>(STORE_KEY_SIZE) ? 0 : EBADMSG;
}

int load_store_key(const store_key& key)
{
    const long keyring = persistent_keyring();
    if (keyring < 0) {
        return errno;
    }
    char description[STORE_KEY_DESCRIPTION_SIZE];
    store_key_description(key.id, description);
    // With the same type and description already in that keyring, add_key updates that key's
    // payload and answers its existing serial.
    const long added = syscall(SYS_add_key, KEY_TYPE, description, key.key, STORE_KEY_SIZE,
                               static_cast<int32_t>(keyring));
    if (added < 0) {
        return errno;
    }
    const auto id = static_cast<unsigned long>(added);
    if (keyctl_call(KEYCTL_SETPERM, id, KEY_POSSESSOR_ALL | KEY_USER_VIEW_READ_SEARCH) != 0 ||
        keyctl_call(KEYCTL_SET_TIMEOUT, id, STORE_KEY_TIMEOUT_SECONDS) != 0) {
        const int error_number = errno;
        // The key is invalidated so that none stays loaded without the narrowed permissions or its
        // own time-out.
        static_cast<void>(keyctl_call(KEYCTL_INVALIDATE, id));
        return error_number;
    }
    return 0;
}

int forget_store_key(const uint8_t (&id)[STORE_KEY_ID_SIZE])
{
    const long keyring = persistent_keyring();
    if (keyring < 0) {
        return errno;
    }
    const long found = search_store_key(keyring, id);
    if (found < 0) {
        return errno;
    }
    return keyctl_call(KEYCTL_INVALIDATE, static_cast<unsigned long>(found)) == 0 ? 0 : errno;
}
