/*
 * Seals and opens blobs with libsodium's XChaCha20-Poly1305 in the layout blob.h gives. seal_blob
 * fills the header, then encrypts behind it with the whole header as additional data; open_blob
 * authenticates that same header, so it expects a blob check_blob_header already accepted.
 */
#include "protect/blob.h"

#include <sodium.h>

#include <cstring>

static_assert(BLOB_NONCE_SIZE == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
static_assert(BLOB_TAG_SIZE == crypto_aead_xchacha20poly1305_ietf_ABYTES);

DWORD check_blob_header(const uint8_t* blob, size_t size)
{
    // Size is tested first, so a blob under 61 bytes is refused before its magic or version byte
    // is read.
    if (size < BLOB_OVERHEAD || std::memcmp(blob, BLOB_MAGIC, sizeof BLOB_MAGIC) != 0 ||
        blob[BLOB_VERSION_OFFSET] != BLOB_VERSION) {
        return ERROR_INVALID_DATA;
    }
    return 0;
}

void seal_blob(const uint8_t* plaintext, size_t plaintext_size, const master_key& key,
               uint8_t* blob)
{
    std::memcpy(blob, BLOB_MAGIC, sizeof BLOB_MAGIC);
    blob[BLOB_VERSION_OFFSET] = BLOB_VERSION;
    std::memcpy(blob + BLOB_KEY_ID_OFFSET, key.id, KEY_ID_SIZE);
    // The nonce must be in place before encrypting, since it is part of the authenticated header.
    randombytes_buf(blob + BLOB_NONCE_OFFSET, BLOB_NONCE_SIZE);
    crypto_aead_xchacha20poly1305_ietf_encrypt(blob + BLOB_HEADER_SIZE, nullptr, plaintext,
                                               plaintext_size, blob, BLOB_HEADER_SIZE, nullptr,
                                               blob + BLOB_NONCE_OFFSET, key.key);
}

bool open_blob(const uint8_t* blob, size_t blob_size, const master_key& key, uint8_t* plaintext)
{
    return crypto_aead_xchacha20poly1305_ietf_decrypt(
               plaintext, nullptr, nullptr, blob + BLOB_HEADER_SIZE, blob_size - BLOB_HEADER_SIZE,
               blob, BLOB_HEADER_SIZE, blob + BLOB_NONCE_OFFSET, key.key) == 0;
}
