// The on-disk form of one master key.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t KEY_ID_SIZE = 16;
inline constexpr size_t MASTER_KEY_SIZE = 32;

// Layout of a key file, 85 bytes:
//   0  magic "VZKY" (4)
//   4  format version, 1 (1)
//   5  key id, random (16)
//  21  key, random (32)
//  53  checksum: BLAKE2b-256 (crypto_generichash) of bytes 0..52 (32)
inline constexpr size_t KEY_FILE_SIZE = 85;

struct master_key {
    uint8_t id[KEY_ID_SIZE];
    uint8_t key[MASTER_KEY_SIZE];
};

// A key file name for a key id: 32 lower-case hex digits, ".key", NUL.
inline constexpr size_t KEY_FILE_NAME_SIZE = 2 * KEY_ID_SIZE + 5;

// Draws a fresh key and key id from the system's random source.
void make_master_key(master_key* key);

void encode_key_file(const master_key& key, uint8_t (&file)[KEY_FILE_SIZE]);

// Answers false, leaving *key wiped, when the magic, the version or the
// checksum is wrong.
bool decode_key_file(const uint8_t (&file)[KEY_FILE_SIZE], master_key* key);

void key_file_name(const uint8_t (&id)[KEY_ID_SIZE], char (&name)[KEY_FILE_NAME_SIZE]);

void wipe_master_key(master_key* key);
