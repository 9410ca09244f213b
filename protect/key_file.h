// The on-disk form of one master key, and the key itself in memory.
//
// A key file is 85 bytes:
//   offset  size  field
//    0       4    magic "VZKY"
//    4       1    format version, 1
//    5      16    key id, random; names the key in blobs and in the store
//   21      32    key, random (an XChaCha20-Poly1305 key)
//   53      32    checksum: BLAKE2b-256 (crypto_generichash, no key) of
//                 bytes 0..52
// The checksum finds a torn or damaged file; it is no protection against
// someone who may write the file, which the store's permissions are.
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

// A key file name for a key id: 32 lower-case hex digits, ".key", NUL.
inline constexpr size_t KEY_FILE_NAME_SIZE = 2 * KEY_ID_SIZE + 5;

// Draws a fresh key and key id from the system's random source.
void make_master_key(master_key* key);

void encode_key_file(const master_key& key, key_file_bytes* file);

// Answers false, leaving *key untouched, when the magic, the version or the
// checksum is wrong.
bool decode_key_file(const key_file_bytes& file, master_key* key);

void key_file_name(const uint8_t (&id)[KEY_ID_SIZE], char (&name)[KEY_FILE_NAME_SIZE]);
