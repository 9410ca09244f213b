// The protected blob that CryptProtectData hands out and CryptUnprotectData
// takes back.
//
// Layout, n being the length of the protected data:
//   offset  size  field
//    0       4    magic "VZDP"
//    4       1    format version, 1
//    5      16    id of the master key it was made under (key_file.h)
//   21      24    nonce, fresh from the system's random source per blob
//   45       n    ciphertext
//   45 + n  16    Poly1305 tag
// XChaCha20-Poly1305 (IETF) under the master key, with bytes 0..44, the
// whole header, as additional data: a change to any byte, or a cut or added
// byte, fails the tag. 61 bytes of overhead.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protect/dpapi.h"
#include "protect/key_file.h"

inline constexpr uint8_t BLOB_MAGIC[4] = {'V', 'Z', 'D', 'P'};
inline constexpr uint8_t BLOB_VERSION = 1;
inline constexpr size_t BLOB_VERSION_OFFSET = sizeof BLOB_MAGIC;
inline constexpr size_t BLOB_KEY_ID_OFFSET = BLOB_VERSION_OFFSET + 1;
inline constexpr size_t BLOB_NONCE_OFFSET = BLOB_KEY_ID_OFFSET + KEY_ID_SIZE;
inline constexpr size_t BLOB_NONCE_SIZE = 24;
inline constexpr size_t BLOB_HEADER_SIZE = BLOB_NONCE_OFFSET + BLOB_NONCE_SIZE;
inline constexpr size_t BLOB_TAG_SIZE = 16;
inline constexpr size_t BLOB_OVERHEAD = BLOB_HEADER_SIZE + BLOB_TAG_SIZE;
static_assert(BLOB_HEADER_SIZE == 45 && BLOB_OVERHEAD == 61);

// Answers 0 when a blob of this size has a header this service can open,
// else ERROR_INVALID_DATA (too short, wrong magic, unknown version).
// Reads nothing beyond size.
DWORD check_blob_header(const uint8_t* blob, size_t size);

// Writes the blob of plaintext_size bytes of plaintext under key into blob,
// which holds plaintext_size + BLOB_OVERHEAD bytes.
void seal_blob(const uint8_t* plaintext, size_t plaintext_size, const master_key& key,
               uint8_t* blob);

// Opens a blob whose header check_blob_header accepted, with the key its
// header names, into plaintext (blob_size - BLOB_OVERHEAD bytes). Answers
// false when the tag does not match: the blob was altered.
bool open_blob(const uint8_t* blob, size_t blob_size, const master_key& key, uint8_t* plaintext);
