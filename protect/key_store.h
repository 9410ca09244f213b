// The per-account key store: what it holds and the rules for reading and
// adding keys. Where the store directory lives, and the checks on it and on
// the directories above it, are store_walk.h's; the bytes of one key file
// are key_file.h's.
//
// Layout of the store directory (0700, owned by the account):
//   current            the key protect uses (0600)
//   <key-id-hex>.key   every key under its id: `current` once its name is
//                      known to be on disk (the flush mark, below), and any
//                      other key, e.g. one restored from a backup or kept
//                      after a rotation (0600);
//                      <key-id-hex> is the key's 16-byte id as 32
//                      lower-case hex digits
//   protectors         only in a locked store: the store key, wrapped under
//                      the login password and a recovery code
//                      (protectors.h); its presence is what makes the
//                      store locked (0600)
//   .tmp-<hex>         only while a key is being written where O_TMPFILE
//                      is unavailable, or while vurodoze-keys replaces a
//                      file; may outlive a crash, never read
//
// Rules:
// - The first protect makes `current`: written to an unnamed file in the
//   store, flushed, then linked to its name with a call that fails if the
//   name exists. A process that loses that race drops its own key and
//   uses the winner's. Unprotect never creates anything.
// - No blob is reported before the name of its key is on disk. The flush
//   mark says so: the name `<key-id-hex>.key` for the very file read from
//   `current` (same st_dev and st_ino), checked by that name, never by
//   counting links (a backup's hard link counts too). A protect that finds
//   no mark, whoever made the key, flushes the store's directories and then
//   links the file it read, through its open descriptor and never through
//   the name `current`, which may by then be another key's, under its id
//   name. Where the mark cannot be made (no /proc) the flush is simply done
//   again by the next protect.
// - A `<key-id-hex>.key` that is another file holding the same key (a cp or
//   a restore) counts as the key under its id name once this run has
//   flushed the store: the bytes are the key, so no link is added over it.
//   Being no mark, it makes every protect flush again until the two are one
//   file. Its bytes are as durable as whoever wrote it made them (cp does
//   not flush). One holding anything else is a broken key by that name:
//   left alone, and no mark either.
// - No key file is ever overwritten, truncated or deleted; a corrupt one is
//   reported (NTE_BAD_KEY_STATE), never replaced. The one exception, and
//   the one place where a key file's contents leave the store's files:
//   `vurodoze-keys lock` (and `remove-lock`, the way back) rewrites each
//   key in the other version (key_file.h), written whole to a new flushed
//   file and renamed over the key's own name, so that a plain key goes only
//   once its wrapped twin is on disk.
// - A locked store (one with a protectors file) holds version 2 key files,
//   which open only while its store key is in the keyring (keyring.h);
//   without it they answer NTE_BAD_KEY_STATE and nothing prompts. Its
//   first key is made wrapped, and not at all without the store key: a
//   locked store never gains a plain key. The protectors file is published
//   before any key is wrapped, and is only ever replaced whole (written,
//   flushed, renamed, the store flushed). A store never locked never calls
//   the keyring: the marker is looked for only when `current` is missing.
// - Unprotect reads `current` and, if the blob names another key,
//   `<key-id-hex>.key`. `vurodoze-keys rotate` makes sure `current` has its
//   flush mark, then renames a new key, already under its own id name, over
//   `current`: the old key stays under its id name.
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

// ".tmp-<16 random hex digits>": the store's pattern for a file being
// written under a name that may outlive a crash and is never read as a key.
inline constexpr size_t TEMPORARY_RANDOM_SIZE = 8;
struct temporary_name {
    char text[5 + 2 * TEMPORARY_RANDOM_SIZE + 1];
};
temporary_name make_temporary_name();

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
