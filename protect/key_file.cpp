#include "protect/key_file.h"

#include <sodium.h>

#include <cstring>

namespace {

static_assert(MASTER_KEY_SIZE == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);
static_assert(KEY_FILE_CHECKSUM_SIZE == crypto_generichash_BYTES);

void checksum(const key_file_bytes& file, uint8_t (&sum)[KEY_FILE_CHECKSUM_SIZE])
{
    crypto_generichash(sum, KEY_FILE_CHECKSUM_SIZE, file.bytes, KEY_FILE_CHECKSUM_OFFSET, nullptr,
                       0);
}

}  // namespace

master_key::~master_key()
{
    sodium_memzero(id, sizeof id);
    sodium_memzero(key, sizeof key);
}

key_file_bytes::~key_file_bytes()
{
    sodium_memzero(bytes, sizeof bytes);
}

void make_master_key(master_key* key)
{
    randombytes_buf(key->id, KEY_ID_SIZE);
    crypto_aead_xchacha20poly1305_ietf_keygen(key->key);
}

void encode_key_file(const master_key& key, key_file_bytes* file)
{
    std::memcpy(file->bytes, KEY_FILE_MAGIC, sizeof KEY_FILE_MAGIC);
    file->bytes[KEY_FILE_VERSION_OFFSET] = KEY_FILE_VERSION;
    std::memcpy(file->bytes + KEY_FILE_ID_OFFSET, key.id, KEY_ID_SIZE);
    std::memcpy(file->bytes + KEY_FILE_KEY_OFFSET, key.key, MASTER_KEY_SIZE);
    uint8_t sum[KEY_FILE_CHECKSUM_SIZE];
    checksum(*file, sum);
    std::memcpy(file->bytes + KEY_FILE_CHECKSUM_OFFSET, sum, KEY_FILE_CHECKSUM_SIZE);
}

bool decode_key_file(const key_file_bytes& file, master_key* key)
{
    uint8_t sum[KEY_FILE_CHECKSUM_SIZE];
    checksum(file, sum);
    const bool valid =
        std::memcmp(file.bytes, KEY_FILE_MAGIC, sizeof KEY_FILE_MAGIC) == 0 &&
        file.bytes[KEY_FILE_VERSION_OFFSET] == KEY_FILE_VERSION &&
        sodium_memcmp(sum, file.bytes + KEY_FILE_CHECKSUM_OFFSET, KEY_FILE_CHECKSUM_SIZE) == 0;
    if (!valid) {
        return false;
    }
    std::memcpy(key->id, file.bytes + KEY_FILE_ID_OFFSET, KEY_ID_SIZE);
    std::memcpy(key->key, file.bytes + KEY_FILE_KEY_OFFSET, MASTER_KEY_SIZE);
    return true;
}

void key_file_name(const uint8_t (&id)[KEY_ID_SIZE], char (&name)[KEY_FILE_NAME_SIZE])
{
    sodium_bin2hex(name, 2 * KEY_ID_SIZE + 1, id, KEY_ID_SIZE);
    std::memcpy(name + 2 * KEY_ID_SIZE, ".key", 5);
}
