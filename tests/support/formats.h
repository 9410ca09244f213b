// The formats that tests look into, every figure taken from the product's
// own headers rather than typed again: the Base64 alphabet, the blob and the
// key file.
#pragma once

#include <string>

#include "codec/base64_alphabet.h"
#include "protect/blob.h"
#include "protect/key_file.h"

// A key file and a blob both carry the key id at the same place, which is
// what lets one reader serve both (key_id_hex_of).
static_assert(BLOB_KEY_ID_OFFSET == KEY_FILE_ID_OFFSET);

// The first bytes of every blob and every key file: the magic, then the
// version.
inline std::string blob_magic_and_version()
{
    return std::string(std::begin(BLOB_MAGIC), std::end(BLOB_MAGIC)) +
           static_cast<char>(BLOB_VERSION);
}

inline std::string key_file_magic_and_version()
{
    return std::string(std::begin(KEY_FILE_MAGIC), std::end(KEY_FILE_MAGIC)) +
           static_cast<char>(KEY_FILE_VERSION);
}
