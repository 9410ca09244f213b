/*
 * Writes and checks the header of a protected blob; encryption is left to the callers, who must
 * write the header first, since all 45 bytes, nonce included, are the cipher's additional data.
 */
#include "protect/blob_format.h"

#include <sodium.h>

#include <cstring>

namespace {
constexpr uint8_t BLOB_MAGIC[4] = {'V', 'Z', 'D', 'P'};
// The magic must end exactly where the version byte starts.
static_assert(sizeof BLOB_MAGIC == BLOB_VERSION_OFFSET);
static_assert(BLOB_NONCE_SIZE == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
static_assert(BLOB_TAG_SIZE == crypto_aead_xchacha20poly1305_ietf_ABYTES);
}  // namespace

void write_blob_header(uint8_t* blob, const uint8_t (&key_id)[KEY_ID_SIZE])
{
    std::memcpy(blob, BLOB_MAGIC, sizeof BLOB_MAGIC);
    blob[BLOB_VERSION_OFFSET] = BLOB_VERSION;
    std::memcpy(blob + BLOB_KEY_ID_OFFSET, key_id, KEY_ID_SIZE);
    randombytes_buf(blob + BLOB_NONCE_OFFSET, BLOB_NONCE_SIZE);
}

DWORD check_blob_header(const uint8_t* blob, size_t size)
{
    if (size < BLOB_OVERHEAD || std::memcmp(blob, BLOB_MAGIC, sizeof BLOB_MAGIC) != 0 ||
        blob[BLOB_VERSION_OFFSET] != BLOB_VERSION) {
        return ERROR_INVALID_DATA;
    }
    return 0;
}
