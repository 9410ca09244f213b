// The store key of a locked store in the kernel's keyring, while it is
// loaded. Raw keyctl and add_key system calls: vurodoze is static and links
// no libkeyutils.
//
// Where: the account's persistent keyring (KEYCTL_GET_PERSISTENT), which
// every process of the account reaches, cron jobs included, linked into the
// calling process's own keyring only. Never into a session keyring: one may
// be shared with other accounts (a daemon that starts jobs for several, a
// job started without pam_keyinit), which would then hold the key through
// possession.
//
// The key: type "user", description "vurodoze:store:<store-key id as 32
// lower-case hex digits>", payload the 32-byte store key. Its possessor may
// do anything with it, the same account may view, read and search it, and
// nobody else may do anything. It carries a time-out of its own, set anew at
// each load, since the persistent keyring's own expiry restarts with every
// access and so never comes for an account that runs jobs.
#pragma once

#include <cstdint>

#include "protect/key_file.h"

// Three days, as long as the persistent keyring lives unused by default
// (/proc/sys/kernel/keys/persistent_keyring_expiry): a weekend's cron jobs
// keep working after a Friday login, and a machine left alone longer needs a
// login or `vurodoze-keys unlock` again.
inline constexpr unsigned STORE_KEY_TIMEOUT_SECONDS = 3 * 24 * 60 * 60;

inline constexpr const char* STORE_KEY_DESCRIPTION_PREFIX = "vurodoze:store:";
// The prefix, 32 hex digits, NUL.
inline constexpr size_t STORE_KEY_DESCRIPTION_SIZE = 15 + 2 * STORE_KEY_ID_SIZE + 1;

void store_key_description(const uint8_t (&id)[STORE_KEY_ID_SIZE],
                           char (&description)[STORE_KEY_DESCRIPTION_SIZE]);

// Fills key->key from the keyring when the key with key->id is loaded and
// readable. Answers 0, or the errno of the failed call (ENOKEY when it is
// not loaded).
int find_loaded_store_key(store_key* key);

// Loads the store key into the account's persistent keyring, replacing one
// with the same id, with the permissions and time-out above. 0 or an errno.
int load_store_key(const store_key& key);

// Drops the store key with this id from the keyring, everywhere it is
// linked. 0, ENOKEY when none was loaded, or another errno.
int forget_store_key(const uint8_t (&id)[STORE_KEY_ID_SIZE]);
