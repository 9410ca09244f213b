// The protectors file of a locked store: the store key (key_file.h's
// version 2 files are wrapped under it), wrapped again under each way of
// getting it back. Its presence in the store directory, under
// PROTECTORS_FILE_NAME, is what makes the store locked (key_store.h).
//
// Layout:
//   offset  size  field
//    0       4    magic "VZPR"
//    4       1    format version, 1
//    5      16    store-key id
//   21       .    records, one after another to the end of the file:
//                   0  1  kind
//                   1  2  body length n, little-endian
//                   3  n  body
// At most PROTECTORS_FILE_MAX_SIZE bytes in all. A reader skips a record of
// a kind it does not know, and a writer that replaces the file keeps such
// records as they were, so that later kinds (an administrator's escrow key,
// a TPM) survive older programs.
//
// Kind 1, the login password (body 104 bytes):
//    0   8  argon2id passes (crypto_pwhash's opslimit), little-endian
//    8   8  argon2id memory in bytes (memlimit), little-endian
//   16  16  salt
//   32  24  nonce
//   56  48  the store key encrypted with XChaCha20-Poly1305 (IETF) under
//           crypto_pwhash(argon2id13, password, salt, passes, memory), then
//           its tag
// Kind 2, the recovery code (body 88 bytes):
//    0  16  salt
//   16  24  nonce
//   40  48  the store key encrypted as above under BLAKE2b-256 keyed with
//           the salt over the code's random symbols (recovery_code.h): the
//           code carries 145 random bits, so no stretching is needed
// Each record's additional data is the file's header (bytes 0..20) and the
// record's own bytes before its ciphertext (kind, length, and the body up
// to and including the nonce): a record moved to another file, or whose
// parameters were changed, fails its tag.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "protect/key_file.h"

inline constexpr const char* PROTECTORS_FILE_NAME = "protectors";

inline constexpr uint8_t PROTECTORS_MAGIC[4] = {'V', 'Z', 'P', 'R'};
inline constexpr uint8_t PROTECTORS_VERSION = 1;
inline constexpr size_t PROTECTORS_VERSION_OFFSET = sizeof PROTECTORS_MAGIC;
inline constexpr size_t PROTECTORS_STORE_KEY_ID_OFFSET = PROTECTORS_VERSION_OFFSET + 1;
inline constexpr size_t PROTECTORS_HEADER_SIZE = PROTECTORS_STORE_KEY_ID_OFFSET + STORE_KEY_ID_SIZE;
inline constexpr size_t RECORD_HEADER_SIZE = 3;
inline constexpr size_t PROTECTORS_FILE_MAX_SIZE = 4096;
static_assert(PROTECTORS_HEADER_SIZE == 21);

inline constexpr uint8_t PROTECTOR_PASSWORD = 1;
inline constexpr size_t PASSWORD_OPSLIMIT_OFFSET = 0;
inline constexpr size_t PASSWORD_MEMLIMIT_OFFSET = 8;
inline constexpr size_t PASSWORD_SALT_OFFSET = 16;
inline constexpr size_t PROTECTOR_SALT_SIZE = 16;
inline constexpr size_t PASSWORD_NONCE_OFFSET = PASSWORD_SALT_OFFSET + PROTECTOR_SALT_SIZE;
inline constexpr size_t PASSWORD_WRAPPED_OFFSET = PASSWORD_NONCE_OFFSET + WRAP_NONCE_SIZE;
inline constexpr size_t PASSWORD_BODY_SIZE =
    PASSWORD_WRAPPED_OFFSET + STORE_KEY_SIZE + WRAP_TAG_SIZE;
static_assert(PASSWORD_NONCE_OFFSET == 32 && PASSWORD_WRAPPED_OFFSET == 56 &&
              PASSWORD_BODY_SIZE == 104);

inline constexpr uint8_t PROTECTOR_RECOVERY_CODE = 2;
inline constexpr size_t RECOVERY_SALT_OFFSET = 0;
inline constexpr size_t RECOVERY_NONCE_OFFSET = RECOVERY_SALT_OFFSET + PROTECTOR_SALT_SIZE;
inline constexpr size_t RECOVERY_WRAPPED_OFFSET = RECOVERY_NONCE_OFFSET + WRAP_NONCE_SIZE;
inline constexpr size_t RECOVERY_BODY_SIZE =
    RECOVERY_WRAPPED_OFFSET + STORE_KEY_SIZE + WRAP_TAG_SIZE;
static_assert(RECOVERY_NONCE_OFFSET == 16 && RECOVERY_WRAPPED_OFFSET == 40 &&
              RECOVERY_BODY_SIZE == 88);

// The argon2id cost that new password records get: about a quarter of a
// second and 64 MiB for each login on the development machine (docs/
// security.md has the figures). A record asking more than the cap is
// refused unread, so that a planted file cannot make a login take a
// machine's memory.
inline constexpr uint64_t PASSWORD_OPSLIMIT = 2;
inline constexpr uint64_t PASSWORD_MEMLIMIT = uint64_t{64} << 20;
inline constexpr uint64_t PASSWORD_OPSLIMIT_CAP = 8;
inline constexpr uint64_t PASSWORD_MEMLIMIT_CAP = uint64_t{256} << 20;

struct protector_record {
    uint8_t kind = 0;
    std::vector<uint8_t> body;
};

struct protectors_file {
    uint8_t store_key_id[STORE_KEY_ID_SIZE]{};
    std::vector<protector_record> records;
};

// Answers false when the magic, the version or a record's length is wrong,
// or the file is too long. Opens no record.
bool decode_protectors(const uint8_t* bytes, size_t size, protectors_file* file);
std::vector<uint8_t> encode_protectors(const protectors_file& file);

// The store-key id of a protectors file's first bytes, checked for magic
// and version only: all that a protect run needs of it.
bool protectors_store_key_id(const uint8_t* bytes, size_t size, uint8_t (&id)[STORE_KEY_ID_SIZE]);

// The first record of this kind, or null.
const protector_record* find_protector(const protectors_file& file, uint8_t kind);
// Replaces the first record of this kind, or adds one at the end.
void set_protector(protectors_file* file, protector_record record);

// Wraps the store key (whose id file->store_key_id must be) under the
// password with the given cost. False when memory for argon2id ran out.
bool wrap_under_password(const protectors_file& file, const store_key& key, const char* password,
                         size_t password_size, uint64_t opslimit, uint64_t memlimit,
                         protector_record* record);
// Opens a password record of this file: false when the password is wrong,
// the record damaged or over the cap.
bool open_with_password(const protectors_file& file, const protector_record& record,
                        const char* password, size_t password_size, store_key* key);

// The same for the recovery code's random symbols (recovery_code.h's
// normalised form, without the check symbol).
void wrap_under_recovery_code(const protectors_file& file, const store_key& key,
                              const char* symbols, size_t symbols_size, protector_record* record);
bool open_with_recovery_code(const protectors_file& file, const protector_record& record,
                             const char* symbols, size_t symbols_size, store_key* key);
