// The per-account key store: what it holds and the rules for reading and
// adding keys. Where the store directory lives, and the checks on it and on
// the directories above it, are store_walk.h's; the bytes of one key file
// are key_file.h's.
//
// Layout of the store directory (0700, owned by the account):
//   current            the key protect uses (0600)
//   <key-id-hex>.key   every key under its id: `current` once its name is
//                      known to be on disk (a second link to the same
//                      file), and any other key, e.g. one restored from a
//                      backup or kept after a rotation (0600);
//                      <key-id-hex> is the key's 16-byte id as 32
//                      lower-case hex digits
//   .tmp-<hex>         only while a key is being written where O_TMPFILE
//                      is unavailable; may outlive a crash, never read
//
// Rules:
// - The first protect makes `current`: written to an unnamed file in the
//   store, flushed, then linked to its name with a call that fails if the
//   name exists. A process that loses that race drops its own key and
//   uses the winner's. Unprotect never creates anything.
// - No blob is reported before the name of its key is on disk. A protect
//   that finds `current` with a single link, whoever made it, flushes the
//   store's directories and then links it under its id name; a second link
//   thus shows that the flush was done and need not be done again.
// - No key file is ever overwritten, truncated or deleted; a corrupt one is
//   reported (NTE_BAD_KEY_STATE), never replaced.
// - Unprotect reads `current` and, if the blob names another key,
//   `<key-id-hex>.key`. Rotating later means removing the name `current`
//   once it has its id name too: the old key stays under that name.
// - The store directory, every key file, and every directory and link on
//   the way to the store are checked before use (store_walk.h); symbolic
//   links in place of the store or a key are refused, not followed.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "protect/dpapi.h"
#include "protect/key_file.h"
#include "protect/store_dir.h"

inline constexpr const char* CURRENT_KEY_NAME = "current";

// The key protect binds new blobs to, made durably on first use.
DWORD load_current_key(const store_directory& store, master_key* key);

// The key with the given id, for unprotect.
DWORD find_key(const store_directory& store, const uint8_t (&id)[KEY_ID_SIZE], master_key* key);

// For vurodoze-keys, which reads and adds keys by the same rules.

// Reads and checks the key file `name` in the store: a private file of the
// store's owner, no link, 85 bytes that decode, and, when expected_id is
// not null, that id inside. *absent tells a missing name apart from a
// refused or damaged file.
DWORD read_store_key(const store_directory& store, const char* name, const uint8_t* expected_id,
                     master_key* key, bool* absent);

// What reading a key file learned about the file besides the key.
struct key_file_facts {
    bool absent = false;  // no file by that name (answered as NTE_BAD_KEY_STATE too)
    nlink_t links = 0;    // its hard links, once it was opened; 0 before
    int version = 0;      // key_file_version's answer, once it was read; 0 before
};

// The same, with the facts, and with a version 2 file opened under held
// when it is not null, else under the store key loaded in the keyring.
DWORD read_store_key_with(const store_directory& store, const char* name,
                          const uint8_t* expected_id, const store_key* held, master_key* key,
                          key_file_facts* facts);

// A key file's bytes as they are on disk, of either version.
struct raw_key_file {
    wrapped_key_file_bytes bytes;  // the first size bytes
    size_t size = 0;
};

// Reads the key file `name` as it is, checked as far as no store key is
// needed: a version 2 file's tag is not checked. For copying keys without
// opening them (backup).
DWORD read_store_key_bytes(const store_directory& store, const char* name,
                           const uint8_t* expected_id, raw_key_file* file, key_file_facts* facts);

// Whether the store is locked (its protectors file exists), and then the
// store-key id the file names.
DWORD store_lock_marker(const store_directory& store, bool* locked,
                        uint8_t (&id)[STORE_KEY_ID_SIZE]);

// Writes bytes to a new 0600 file in the store directory, flushes it, and
// only then links it under `name`, which is never replaced: when it exists,
// *name_taken is set and nothing is written under it. The caller flushes the
// directory.
DWORD publish_store_file(int store_fd, const char* name, const uint8_t* bytes, size_t size,
                         bool* name_taken);
