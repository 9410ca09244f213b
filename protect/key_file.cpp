#include "protect/key_file.h"

#include <sodium.h>

#include <cstring>

namespace {

constexpr uint8_t KEY_FILE_MAGIC[4] = {'V', 'Z', 'K', 'Y'};
constexpr uint8_t KEY_FILE_VERSION = 1;
constexpr size_t VERSION_OFFSET = 4;
constexpr size_t ID_OFFSET = 5;
constexpr size_t KEY_OFFSET = ID_OFFSET + KEY_ID_SIZE;
constexpr size_t CHECKSUM_OFFSET = KEY_OFFSET + MASTER_KEY_SIZE;
constexpr size_t CHECKSUM_SIZE = crypto_generichash_BYTES;

static_assert(MASTER_KEY_SIZE == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);
static_assert(CHECKSUM_OFFSET + CHECKSUM_SIZE == KEY_FILE_SIZE);

void checksum(const uint8_t (&file)[KEY_FILE_SIZE], uint8_t (&sum)[CHECKSUM_SIZE])
{
    crypto_generichash(sum, CHECKSUM_SIZE, file, CHECKSUM_OFFSET, nullptr, 0);
}

}  // namespace

void make_master_key(master_key* key)
{
    randombytes_buf(key->id, KEY_ID_SIZE);
    crypto_aead_xchacha20poly1305_ietf_keygen(key->key);
}

void encode_key_file(const master_key& key, uint8_t (&file)[KEY_FILE_SIZE])
{
    std::memcpy(file, KEY_FILE_MAGIC, sizeof KEY_FILE_MAGIC);
    file[VERSION_OFFSET] = KEY_FILE_VERSION;
    std::memcpy(file + ID_OFFSET, key.id, KEY_ID_SIZE);
    std::memcpy(file + KEY_OFFSET, key.key, MASTER_KEY_SIZE);
    uint8_t sum[CHECKSUM_SIZE];
    checksum(file, sum);
    std::memcpy(file + CHECKSUM_OFFSET, sum, CHECKSUM_SIZE);
}

bool decode_key_file(const uint8_t (&file)[KEY_FILE_SIZE], master_key* key)
{
    uint8_t sum[CHECKSUM_SIZE];
    checksum(file, sum);
    const bool valid = std::memcmp(file, KEY_FILE_MAGIC, sizeof KEY_FILE_MAGIC) == 0 &&
                       file[VERSION_OFFSET] == KEY_FILE_VERSION &&
                       sodium_memcmp(sum, file + CHECKSUM_OFFSET, CHECKSUM_SIZE) == 0;
    if (!valid) {
        wipe_master_key(key);
        return false;
    }
    std::memcpy(key->id, file + ID_OFFSET, KEY_ID_SIZE);
    std::memcpy(key->key, file + KEY_OFFSET, MASTER_KEY_SIZE);
    return true;
}

void key_file_name(const uint8_t (&id)[KEY_ID_SIZE], char (&name)[KEY_FILE_NAME_SIZE])
{
    sodium_bin2hex(name, 2 * KEY_ID_SIZE + 1, id, KEY_ID_SIZE);
    std::memcpy(name + 2 * KEY_ID_SIZE, ".key", 5);
}

void wipe_master_key(master_key* key)
{
    sodium_memzero(key, sizeof *key);
}
