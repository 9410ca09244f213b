// The formats that tests look into, every figure taken from the product's
// own headers (or libsodium's) rather than typed again: the Base64
// alphabet, the blob and the key file.
#pragma once

#include <sodium.h>

#include <cstddef>

#include "codec/base64_alphabet.h"
#include "protect/blob_format.h"
#include "protect/key_file.h"

// The part of a key file its BLAKE2b-256 checksum covers: everything before
// the checksum, which ends the file.
inline constexpr size_t KEY_FILE_CHECKED_SIZE = KEY_FILE_SIZE - crypto_generichash_BYTES;
// Where a key file and a blob both carry the key id, after a four-byte
// magic and a version byte; a key file's key follows its id.
inline constexpr size_t KEY_ID_OFFSET = BLOB_KEY_ID_OFFSET;
inline constexpr size_t KEY_FILE_KEY_OFFSET = KEY_ID_OFFSET + KEY_ID_SIZE;

// The magic and version that open the two formats; the product keeps these
// bytes inside its sources, and the README gives them to users.
inline constexpr char BLOB_MAGIC_AND_VERSION[] = "VZDP\x01";
inline constexpr char KEY_FILE_MAGIC_AND_VERSION[] = "VZKY\x01";
