/*
 * Builds, names and parses the two key file versions laid out in key_file.h, and wipes the
 * key-holding types when they go out of scope. A version 1 file carries the master key in the
 * clear, followed by an unkeyed BLAKE2b checksum of the bytes before it. A version 2 file seals
 * the key with XChaCha20-Poly1305 under a store key, with the header bound in as additional data.
 * key_file_version sorts raw bytes by magic, version byte and size, so a caller can pick the
 * matching decoder.
 */
#include "protect/key_file.h"

#include <sodium.h>

#include <cstring>

namespace {

// The layout in key_file.h uses fixed numbers. These checks stop the build if libsodium's sizes
// differ from them.
static_assert(MASTER_KEY_SIZE == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);
static_assert(KEY_FILE_CHECKSUM_SIZE == crypto_generichash_BYTES);
static_assert(STORE_KEY_SIZE == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);
static_assert(WRAP_NONCE_SIZE == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
static_assert(WRAP_TAG_SIZE == crypto_aead_xchacha20poly1305_ietf_ABYTES);

// Hashes bytes 0..52, everything before the checksum field. The field itself is never hashed, so
// the same call serves both a file being built and a file being checked.
void checksum(const key_file_bytes& file, uint8_t (&sum)[KEY_FILE_CHECKSUM_SIZE])
{
    crypto_generichash(sum, KEY_FILE_CHECKSUM_SIZE, file.bytes, KEY_FILE_CHECKSUM_OFFSET, nullptr,
                       0);
}

}  // namespace

master_key::~master_key()
{
    // sodium_memzero is used rather than memset, so the compiler cannot drop the wipe of memory
    // that is about to die.
    sodium_memzero(id, sizeof id);
    sodium_memzero(key, sizeof key);
}

key_file_bytes::~key_file_bytes()
{
    sodium_memzero(bytes, sizeof bytes);
}

store_key::~store_key()
{
    sodium_memzero(id, sizeof id);
    sodium_memzero(key, sizeof key);
}

wrapped_key_file_bytes::~wrapped_key_file_bytes()
{
    sodium_memzero(bytes, sizeof bytes);
}

void make_store_key(store_key* key)
{
    randombytes_buf(key->id, STORE_KEY_ID_SIZE);
    crypto_aead_xchacha20poly1305_ietf_keygen(key->key);
}

int key_file_version(const uint8_t* bytes, size_t size)
{
    // The size test comes first. With size at least 5, both the 4-byte magic compare and the read
    // of byte 4 stay inside the buffer. For example, 85 bytes with version byte 1 answer 1, and 85
    // bytes with version byte 2 answer 0.
    if (size <= KEY_FILE_VERSION_OFFSET ||
        std::memcmp(bytes, KEY_FILE_MAGIC, sizeof KEY_FILE_MAGIC) != 0) {
        return 0;
    }
    const uint8_t version = bytes[KEY_FILE_VERSION_OFFSET];
    if (version == KEY_FILE_VERSION && size == KEY_FILE_SIZE) {
        return 1;
    }
    if (version == WRAPPED_KEY_FILE_VERSION && size == WRAPPED_KEY_FILE_SIZE) {
        return 2;
    }
    return 0;
}

const uint8_t* wrapped_key_file_store_key_id(const uint8_t* bytes)
{
    // Only pointer arithmetic: the caller must already know this is a version 2 file of 109 bytes.
    return bytes + WRAPPED_KEY_FILE_STORE_KEY_ID_OFFSET;
}

void encode_wrapped_key_file(const master_key& key, const store_key& wrapping,
                             wrapped_key_file_bytes* file)
{
    uint8_t* bytes = file->bytes;
    std::memcpy(bytes, KEY_FILE_MAGIC, sizeof KEY_FILE_MAGIC);
    bytes[KEY_FILE_VERSION_OFFSET] = WRAPPED_KEY_FILE_VERSION;
    std::memcpy(bytes + KEY_FILE_ID_OFFSET, key.id, KEY_ID_SIZE);
    std::memcpy(bytes + WRAPPED_KEY_FILE_STORE_KEY_ID_OFFSET, wrapping.id, STORE_KEY_ID_SIZE);
    // Each file gets a fresh 24-byte random nonce. The extended nonce is long enough that random
    // draws under one store key can be used without counting.
    randombytes_buf(bytes + WRAPPED_KEY_FILE_NONCE_OFFSET, WRAP_NONCE_SIZE);
    // Encrypts the 32-byte key to offset 61, with the 16-byte tag landing at 93, the end of the
    // file. All 61 header bytes are additional data, so they must be complete before this call.
    // Changing any of them afterwards makes decoding fail.
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        bytes + WRAPPED_KEY_FILE_HEADER_SIZE, nullptr, key.key, MASTER_KEY_SIZE, bytes,
        WRAPPED_KEY_FILE_HEADER_SIZE, nullptr, bytes + WRAPPED_KEY_FILE_NONCE_OFFSET, wrapping.key);
}

bool decode_wrapped_key_file(const uint8_t (&bytes)[WRAPPED_KEY_FILE_SIZE],
                             const store_key& wrapping, master_key* key)
{
    // The version and the store-key id are checked before any decryption. A file wrapped under
    // another store key is answered false without a tag check.
    if (key_file_version(bytes, sizeof bytes) != 2 ||
        std::memcmp(bytes + WRAPPED_KEY_FILE_STORE_KEY_ID_OFFSET, wrapping.id, STORE_KEY_ID_SIZE) !=
            0) {
        return false;
    }
    // The key is decrypted into a local buffer first, so *key is written only when the tag
    // matches. The buffer is wiped on both paths.
    uint8_t plain[MASTER_KEY_SIZE];
    // The ciphertext is 32 key bytes plus the 16-byte tag: 48 bytes from offset 61.
    const bool opened = crypto_aead_xchacha20poly1305_ietf_decrypt(
                            plain, nullptr, nullptr, bytes + WRAPPED_KEY_FILE_HEADER_SIZE,
                            MASTER_KEY_SIZE + WRAP_TAG_SIZE, bytes, WRAPPED_KEY_FILE_HEADER_SIZE,
                            bytes + WRAPPED_KEY_FILE_NONCE_OFFSET, wrapping.key) == 0;
    if (opened) {
        std::memcpy(key->id, bytes + KEY_FILE_ID_OFFSET, KEY_ID_SIZE);
        std::memcpy(key->key, plain, MASTER_KEY_SIZE);
    }
    sodium_memzero(plain, sizeof plain);
    return opened;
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
    // The checksum is computed only after magic, version, id and key are in place, since it covers
    // all of them.
    uint8_t sum[KEY_FILE_CHECKSUM_SIZE];
    checksum(*file, sum);
    std::memcpy(file->bytes + KEY_FILE_CHECKSUM_OFFSET, sum, KEY_FILE_CHECKSUM_SIZE);
}

bool decode_key_file(const key_file_bytes& file, master_key* key)
{
    uint8_t sum[KEY_FILE_CHECKSUM_SIZE];
    checksum(file, sum);
    // The checksum is compared with sodium_memcmp, which runs in constant time. Any one failed
    // test leaves *key untouched.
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
    // sodium_bin2hex writes 32 lower-case digits and a NUL at index 32. The memcpy then overwrites
    // that NUL with ".key" and its own NUL, filling exactly 37 bytes.
    sodium_bin2hex(name, 2 * KEY_ID_SIZE + 1, id, KEY_ID_SIZE);
    std::memcpy(name + 2 * KEY_ID_SIZE, ".key", 5);
}
