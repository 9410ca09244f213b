// The protected blob.
//
// Layout, n being the length of the protected data:
//   0       magic "VZDP" (4 bytes)
//   4       format version, 1 (1)
//   5       id of the master key it was made under (16)
//   21      nonce, random per blob (24)
//   45      ciphertext (n)
//   45 + n  Poly1305 tag (16)
// XChaCha20-Poly1305 (IETF) with bytes 0..44, the whole header, as
// additional data: a change to any byte, or a cut or added byte, fails
// the tag. 61 bytes of overhead.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protect/dpapi.h"
#include "protect/key_file.h"

inline constexpr uint8_t BLOB_VERSION = 1;
inline constexpr size_t BLOB_VERSION_OFFSET = 4;
inline constexpr size_t BLOB_KEY_ID_OFFSET = 5;
inline constexpr size_t BLOB_NONCE_OFFSET = BLOB_KEY_ID_OFFSET + KEY_ID_SIZE;
inline constexpr size_t BLOB_NONCE_SIZE = 24;
inline constexpr size_t BLOB_HEADER_SIZE = BLOB_NONCE_OFFSET + BLOB_NONCE_SIZE;
inline constexpr size_t BLOB_TAG_SIZE = 16;
inline constexpr size_t BLOB_OVERHEAD = BLOB_HEADER_SIZE + BLOB_TAG_SIZE;

// Fills the header of a new blob: magic, version, the key's id and a fresh
// nonce from the system's random source.
void write_blob_header(uint8_t* blob, const uint8_t (&key_id)[KEY_ID_SIZE]);

// Answers 0 when a blob of this size has a header this service can open,
// else ERROR_INVALID_DATA (too short, wrong magic, unknown version).
// Reads nothing beyond size.
DWORD check_blob_header(const uint8_t* blob, size_t size);
