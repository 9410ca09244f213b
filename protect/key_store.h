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
//   .tmp-<hex>         only while a key is being written where O_TMPFILE
//                      is unavailable; may outlive a crash, never read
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
//   reported (NTE_BAD_KEY_STATE), never replaced.
// - Unprotect reads `current` and, if the blob names another key,
//   `<key-id-hex>.key`. Rotating later means removing the name `current`
//   once it has its flush mark: the old key stays under its id name.
// - The store directory, every key file, and every directory and link on
//   the way to the store are checked before use (store_walk.h); symbolic
//   links in place of the store or a key are refused, not followed.
#pragma once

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

// Writes bytes to a new 0600 file in the store directory, flushes it, and
// only then links it under `name`, which is never replaced: when it exists,
// *name_taken is set and nothing is written under it. The caller flushes the
// directory.
DWORD publish_store_file(int store_fd, const char* name, const uint8_t* bytes, size_t size,
                         bool* name_taken);
