// The on-disk form of one master key, and the key itself in memory.
//
// Version 1, a plain key file, is 85 bytes:
//   offset  size  field
//    0       4    magic "VZKY"
//    4       1    format version, 1
//    5      16    key id, random; names the key in blobs and in the store
//   21      32    key, random (an XChaCha20-Poly1305 key)
//   53      32    checksum: BLAKE2b-256 (crypto_generichash, no key) of
//                 bytes 0..52
// The checksum finds a torn or damaged file; it is no protection against
// someone who may write the file, which the store's permissions are.
//
// Version 2, a key wrapped under the store key of a locked store
// (protectors.h), is 109 bytes:
//   offset  size  field
//    0       4    magic "VZKY"
//    4       1    format version, 2
//    5      16    key id, as in version 1
//   21      16    store-key id: which store key wraps it
//   37      24    nonce, fresh from the system's random source per file
//   61      32    key, encrypted with XChaCha20-Poly1305 (IETF) under the
//                 store key, with bytes 0..60, the header, as additional
//                 data
//   93      16    Poly1305 tag
// The tag stands in for the checksum: a torn, damaged or moved-between-ids
// file fails it, and without the store key the file gives nothing away.
// Both versions carry the key id at the same place, which blobs carry too.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint8_t KEY_FILE_MAGIC[4] = {'V', 'Z', 'K', 'Y'};
inline constexpr uint8_t KEY_FILE_VERSION = 1;
inline constexpr size_t KEY_ID_SIZE = 16;
inline constexpr size_t MASTER_KEY_SIZE = 32;
inline constexpr size_t KEY_FILE_CHECKSUM_SIZE = 32;
inline constexpr size_t KEY_FILE_VERSION_OFFSET = sizeof KEY_FILE_MAGIC;
inline constexpr size_t KEY_FILE_ID_OFFSET = KEY_FILE_VERSION_OFFSET + 1;
inline constexpr size_t KEY_FILE_KEY_OFFSET = KEY_FILE_ID_OFFSET + KEY_ID_SIZE;
inline constexpr size_t KEY_FILE_CHECKSUM_OFFSET = KEY_FILE_KEY_OFFSET + MASTER_KEY_SIZE;
inline constexpr size_t KEY_FILE_SIZE = KEY_FILE_CHECKSUM_OFFSET + KEY_FILE_CHECKSUM_SIZE;
static_assert(KEY_FILE_SIZE == 85);

inline constexpr uint8_t WRAPPED_KEY_FILE_VERSION = 2;
inline constexpr size_t STORE_KEY_ID_SIZE = 16;
inline constexpr size_t STORE_KEY_SIZE = 32;
inline constexpr size_t WRAP_NONCE_SIZE = 24;
inline constexpr size_t WRAP_TAG_SIZE = 16;
inline constexpr size_t WRAPPED_KEY_FILE_STORE_KEY_ID_OFFSET = KEY_FILE_ID_OFFSET + KEY_ID_SIZE;
inline constexpr size_t WRAPPED_KEY_FILE_NONCE_OFFSET =
    WRAPPED_KEY_FILE_STORE_KEY_ID_OFFSET + STORE_KEY_ID_SIZE;
inline constexpr size_t WRAPPED_KEY_FILE_HEADER_SIZE =
    WRAPPED_KEY_FILE_NONCE_OFFSET + WRAP_NONCE_SIZE;
inline constexpr size_t WRAPPED_KEY_FILE_SIZE =
    WRAPPED_KEY_FILE_HEADER_SIZE + MASTER_KEY_SIZE + WRAP_TAG_SIZE;
static_assert(WRAPPED_KEY_FILE_STORE_KEY_ID_OFFSET == 21 && WRAPPED_KEY_FILE_NONCE_OFFSET == 37 &&
              WRAPPED_KEY_FILE_HEADER_SIZE == 61 && WRAPPED_KEY_FILE_SIZE == 109);
// The largest key file of any version: what a reader reads at most.
inline constexpr size_t KEY_FILE_MAX_SIZE = WRAPPED_KEY_FILE_SIZE;

// A master key and its id. Wiped when it goes out of scope, whatever the
// path, and never copied, so that no stray copy outlives its use.
struct master_key {
    uint8_t id[KEY_ID_SIZE]{};
    uint8_t key[MASTER_KEY_SIZE]{};

    master_key() = default;
    master_key(const master_key&) = delete;
    master_key& operator=(const master_key&) = delete;
    ~master_key();
};

// The bytes of a key file on their way to or from the disk, wiped the same
// way, since they hold the key too.
struct key_file_bytes {
    uint8_t bytes[KEY_FILE_SIZE]{};

    key_file_bytes() = default;
    key_file_bytes(const key_file_bytes&) = delete;
    key_file_bytes& operator=(const key_file_bytes&) = delete;
    ~key_file_bytes();
};

// The key that wraps the master keys of a locked store, and its id. Wiped
// and never copied, like a master key.
struct store_key {
    uint8_t id[STORE_KEY_ID_SIZE]{};
    uint8_t key[STORE_KEY_SIZE]{};

    store_key() = default;
    store_key(const store_key&) = delete;
    store_key& operator=(const store_key&) = delete;
    ~store_key();
};

// A version 2 key file's bytes, wiped like the others: they hold nothing
// secret without the store key, but cost nothing to wipe.
struct wrapped_key_file_bytes {
    uint8_t bytes[WRAPPED_KEY_FILE_SIZE]{};

    wrapped_key_file_bytes() = default;
    wrapped_key_file_bytes(const wrapped_key_file_bytes&) = delete;
    wrapped_key_file_bytes& operator=(const wrapped_key_file_bytes&) = delete;
    ~wrapped_key_file_bytes();
};

// A key file name for a key id: 32 lower-case hex digits, ".key", NUL.
inline constexpr size_t KEY_FILE_NAME_SIZE = 2 * KEY_ID_SIZE + 5;

// Draws a fresh key and key id from the system's random source.
void make_master_key(master_key* key);

void encode_key_file(const master_key& key, key_file_bytes* file);

// Answers false, leaving *key untouched, when the magic, the version or the
// checksum is wrong.
bool decode_key_file(const key_file_bytes& file, master_key* key);

// Draws a fresh store key and store-key id.
void make_store_key(store_key* key);

// The version of the key file of size bytes: 1 or 2 when the size and the
// magic and version bytes say so, else 0. Checks nothing else.
int key_file_version(const uint8_t* bytes, size_t size);

// The store-key id a version 2 file names (bytes of WRAPPED_KEY_FILE_SIZE).
const uint8_t* wrapped_key_file_store_key_id(const uint8_t* bytes);

// Wraps key under the store key, with a fresh nonce.
void encode_wrapped_key_file(const master_key& key, const store_key& wrapping,
                             wrapped_key_file_bytes* file);

// Answers false, leaving *key untouched, when the magic or the version is
// wrong, the file names another store key, or the tag does not match.
bool decode_wrapped_key_file(const uint8_t (&bytes)[WRAPPED_KEY_FILE_SIZE],
                             const store_key& wrapping, master_key* key);

void key_file_name(const uint8_t (&id)[KEY_ID_SIZE], char (&name)[KEY_FILE_NAME_SIZE]);
