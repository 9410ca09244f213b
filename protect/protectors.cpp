/*
 * Reads and writes the protectors file and wraps or unwraps the store key in its records.
 * decode_protectors and encode_protectors convert between bytes and a protectors_file and keep
 * every record, known or not, in file order. find_protector and set_protector choose or replace a
 * record by kind. The wrap functions fill a fresh body and derive a wrapping key from it, with
 * argon2id from a password or keyed BLAKE2b from recovery symbols, then seal through
 * seal_store_key; the open functions repeat the derivation and check through open_store_key. Both
 * sides feed the file's header into additional_data, so file.store_key_id must be final before
 * wrapping.
 */
#include "protect/protectors.h"

#include <sodium.h>

#include <cstring>

namespace {

// The salt field is passed straight to argon2id, so its size must be exactly what crypto_pwhash
// takes.
static_assert(PROTECTOR_SALT_SIZE == crypto_pwhash_argon2id_SALTBYTES);
// The same salt is the BLAKE2b key in recovery_key, which needs at least the library's minimum key
// length.
static_assert(PROTECTOR_SALT_SIZE >= crypto_generichash_KEYBYTES_MIN);

// Least significant byte first: 0x0102 is stored as 02 01 followed by six zero bytes.
void put_u64(uint8_t* out, uint64_t value)
{
    for (size_t i = 0; i < 8; ++i) {
        out[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

uint64_t get_u64(const uint8_t* in)
{
    uint64_t value = 0;
    for (size_t i = 0; i < 8; ++i) {
        value |= uint64_t{in[i]} << (8 * i);
    }
    return value;
}

// The additional data of a record whose ciphertext starts at wrapped_offset
// of its body: the file's header, then the record up to its ciphertext.
std::vector<uint8_t> additional_data(const protectors_file& file, uint8_t kind,
                                     const std::vector<uint8_t>& body, size_t wrapped_offset)
{
    // Room for the 21-byte file header, the 3-byte record header and the body's first
    // wrapped_offset bytes: 21 + 3 + 56 = 80 bytes for a password record.
    std::vector<uint8_t> data(PROTECTORS_HEADER_SIZE + RECORD_HEADER_SIZE + wrapped_offset);
    std::memcpy(data.data(), PROTECTORS_MAGIC, sizeof PROTECTORS_MAGIC);
    data[PROTECTORS_VERSION_OFFSET] = PROTECTORS_VERSION;
    std::memcpy(data.data() + PROTECTORS_STORE_KEY_ID_OFFSET, file.store_key_id, STORE_KEY_ID_SIZE);
    data[PROTECTORS_HEADER_SIZE] = kind;
    // The body's full size, tag included, as encode_protectors writes it, and not wrapped_offset,
    // so a record with a changed length fails its tag.
    data[PROTECTORS_HEADER_SIZE + 1] = static_cast<uint8_t>(body.size());
    data[PROTECTORS_HEADER_SIZE + 2] = static_cast<uint8_t>(body.size() >> 8);
    std::memcpy(data.data() + PROTECTORS_HEADER_SIZE + RECORD_HEADER_SIZE, body.data(),
                wrapped_offset);
    return data;
}

// Encrypts the store key into body at wrapped_offset (the nonce just before
// it, drawn here) under wrapping_key.
void seal_store_key(const protectors_file& file, const store_key& key, uint8_t kind,
                    size_t wrapped_offset, const uint8_t* wrapping_key, protector_record* record)
{
    // The nonce is drawn before additional_data is built, because it lies inside the first
    // wrapped_offset bytes and so is covered by the tag.
    randombytes_buf(record->body.data() + wrapped_offset - WRAP_NONCE_SIZE, WRAP_NONCE_SIZE);
    const std::vector<uint8_t> data = additional_data(file, kind, record->body, wrapped_offset);
    // Writes STORE_KEY_SIZE bytes of ciphertext and then the tag at wrapped_offset; both body
    // sizes are defined so that these end exactly at the body's end.
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        record->body.data() + wrapped_offset, nullptr, key.key, STORE_KEY_SIZE, data.data(),
        data.size(), nullptr, record->body.data() + wrapped_offset - WRAP_NONCE_SIZE, wrapping_key);
}

bool open_store_key(const protectors_file& file, const protector_record& record,
                    size_t wrapped_offset, const uint8_t* wrapping_key, store_key* key)
{
    const std::vector<uint8_t> data =
        additional_data(file, record.kind, record.body, wrapped_offset);
    // Decrypted into a local buffer first, so key is written only once the tag has checked.
    uint8_t plain[STORE_KEY_SIZE];
    const bool opened =
        crypto_aead_xchacha20poly1305_ietf_decrypt(
            plain, nullptr, nullptr, record.body.data() + wrapped_offset,
            STORE_KEY_SIZE + WRAP_TAG_SIZE, data.data(), data.size(),
            record.body.data() + wrapped_offset - WRAP_NONCE_SIZE, wrapping_key) == 0;
    if (opened) {
        std::memcpy(key->id, file.store_key_id, STORE_KEY_ID_SIZE);
        std::memcpy(key->key, plain, STORE_KEY_SIZE);
    }
    // Wiped on both paths, whether or not the tag checked.
    sodium_memzero(plain, sizeof plain);
    return opened;
}

// The costs and salt are read from the body itself, so opening repeats exactly the derivation used
// when the record was wrapped.
bool password_key(const uint8_t* body, const char* password, size_t password_size,
                  uint8_t (&derived)[STORE_KEY_SIZE])
{
    const uint64_t opslimit = get_u64(body + PASSWORD_OPSLIMIT_OFFSET);
    const uint64_t memlimit = get_u64(body + PASSWORD_MEMLIMIT_OFFSET);
    // The stored costs are bounded before any hashing: 2 passes and 64 MiB pass, while 512 MiB,
    // over the 256 MiB cap, is refused at once.
    if (opslimit < crypto_pwhash_argon2id_OPSLIMIT_MIN || opslimit > PASSWORD_OPSLIMIT_CAP ||
        memlimit < crypto_pwhash_argon2id_MEMLIMIT_MIN || memlimit > PASSWORD_MEMLIMIT_CAP) {
        return false;
    }
    // The cast to size_t keeps every bit, since memlimit is at most the cap checked above; any
    // nonzero return from crypto_pwhash answers false.
    return crypto_pwhash(derived, sizeof derived, password, password_size,
                         body + PASSWORD_SALT_OFFSET, opslimit, static_cast<size_t>(memlimit),
                         crypto_pwhash_ALG_ARGON2ID13) == 0;
}

// A single keyed BLAKE2b pass with the record's salt as key, giving STORE_KEY_SIZE bytes.
void recovery_key(const uint8_t* body, const char* symbols, size_t symbols_size,
                  uint8_t (&derived)[STORE_KEY_SIZE])
{
    crypto_generichash(derived, sizeof derived, reinterpret_cast<const uint8_t*>(symbols),
                       symbols_size, body + RECOVERY_SALT_OFFSET, PROTECTOR_SALT_SIZE);
}

}  // namespace

bool decode_protectors(const uint8_t* bytes, size_t size, protectors_file* file)
{
    // A file of exactly 21 bytes, header only, decodes to no records.
    if (size < PROTECTORS_HEADER_SIZE || size > PROTECTORS_FILE_MAX_SIZE ||
        std::memcmp(bytes, PROTECTORS_MAGIC, sizeof PROTECTORS_MAGIC) != 0 ||
        bytes[PROTECTORS_VERSION_OFFSET] != PROTECTORS_VERSION) {
        return false;
    }
    protectors_file read;
    std::memcpy(read.store_key_id, bytes + PROTECTORS_STORE_KEY_ID_OFFSET, STORE_KEY_ID_SIZE);
    size_t at = PROTECTORS_HEADER_SIZE;
    while (at < size) {
        // One or two trailing bytes cannot hold a record header, so they fail the whole file.
        if (size - at < RECORD_HEADER_SIZE) {
            return false;
        }
        // Bytes 1 and 2 of the record header, little-endian.
        const size_t length = bytes[at + 1] | (size_t{bytes[at + 2]} << 8);
        // Compared by subtraction so that at plus length is never formed and cannot overflow.
        if (size - at - RECORD_HEADER_SIZE < length) {
            return false;
        }
        protector_record record;
        record.kind = bytes[at];
        record.body.assign(bytes + at + RECORD_HEADER_SIZE,
                           bytes + at + RECORD_HEADER_SIZE + length);
        // A known kind of the wrong size is damage, not a later format.
        if ((record.kind == PROTECTOR_PASSWORD && length != PASSWORD_BODY_SIZE) ||
            (record.kind == PROTECTOR_RECOVERY_CODE && length != RECOVERY_BODY_SIZE)) {
            return false;
        }
        // Unknown kinds are kept with their bodies, so encode_protectors writes them back
        // unchanged. Example: a 21-byte header and one password record of 3 + 104 bytes give size
        // 128, and at goes from 21 to 128, where the loop ends.
        read.records.push_back(std::move(record));
        at += RECORD_HEADER_SIZE + length;
    }
    *file = std::move(read);
    return true;
}

std::vector<uint8_t> encode_protectors(const protectors_file& file)
{
    std::vector<uint8_t> bytes(PROTECTORS_HEADER_SIZE);
    std::memcpy(bytes.data(), PROTECTORS_MAGIC, sizeof PROTECTORS_MAGIC);
    bytes[PROTECTORS_VERSION_OFFSET] = PROTECTORS_VERSION;
    std::memcpy(bytes.data() + PROTECTORS_STORE_KEY_ID_OFFSET, file.store_key_id,
                STORE_KEY_ID_SIZE);
    for (const protector_record& record : file.records) {
        bytes.push_back(record.kind);
        bytes.push_back(static_cast<uint8_t>(record.body.size()));
        bytes.push_back(static_cast<uint8_t>(record.body.size() >> 8));
        bytes.insert(bytes.end(), record.body.begin(), record.body.end());
    }
    return bytes;
}

// Reads only the header, so it answers even when the records are damaged or of unknown kinds, and
// it has no upper size bound.
bool protectors_store_key_id(const uint8_t* bytes, size_t size, uint8_t (&id)[STORE_KEY_ID_SIZE])
{
    if (size < PROTECTORS_HEADER_SIZE ||
        std::memcmp(bytes, PROTECTORS_MAGIC, sizeof PROTECTORS_MAGIC) != 0 ||
        bytes[PROTECTORS_VERSION_OFFSET] != PROTECTORS_VERSION) {
        return false;
    }
    std::memcpy(id, bytes + PROTECTORS_STORE_KEY_ID_OFFSET, STORE_KEY_ID_SIZE);
    return true;
}

// A scan in file order: when a kind occurs twice, only the earlier record is found.
const protector_record* find_protector(const protectors_file& file, uint8_t kind)
{
    for (const protector_record& record : file.records) {
        if (record.kind == kind) {
            return &record;
        }
    }
    return nullptr;
}

// Replacing in place keeps the record's position and so the order of the others; a later duplicate
// of the same kind is left as it is.
void set_protector(protectors_file* file, protector_record record)
{
    for (protector_record& existing : file->records) {
        if (existing.kind == record.kind) {
            existing = std::move(record);
            return;
        }
    }
    file->records.push_back(std::move(record));
}

bool wrap_under_password(const protectors_file& file, const store_key& key, const char* password,
                         size_t password_size, uint64_t opslimit, uint64_t memlimit,
                         protector_record* record)
{
    record->kind = PROTECTOR_PASSWORD;
    // Zero-filled to 104 bytes so that the nonce and ciphertext ranges exist before seal_store_key
    // writes into them.
    record->body.assign(PASSWORD_BODY_SIZE, 0);
    put_u64(record->body.data() + PASSWORD_OPSLIMIT_OFFSET, opslimit);
    put_u64(record->body.data() + PASSWORD_MEMLIMIT_OFFSET, memlimit);
    randombytes_buf(record->body.data() + PASSWORD_SALT_OFFSET, PROTECTOR_SALT_SIZE);
    uint8_t derived[STORE_KEY_SIZE];
    // False also for a cost outside the caps that password_key checks; the record then holds costs
    // and salt but no sealed key.
    const bool derived_ok = password_key(record->body.data(), password, password_size, derived);
    if (derived_ok) {
        seal_store_key(file, key, PROTECTOR_PASSWORD, PASSWORD_WRAPPED_OFFSET, derived, record);
    }
    sodium_memzero(derived, sizeof derived);
    return derived_ok;
}

bool open_with_password(const protectors_file& file, const protector_record& record,
                        const char* password, size_t password_size, store_key* key)
{
    // The offsets below assume a 104-byte body, however the record was built.
    if (record.kind != PROTECTOR_PASSWORD || record.body.size() != PASSWORD_BODY_SIZE) {
        return false;
    }
    uint8_t derived[STORE_KEY_SIZE];
    // The && keeps open_store_key from running on a key whose derivation failed.
    const bool opened = password_key(record.body.data(), password, password_size, derived) &&
                        open_store_key(file, record, PASSWORD_WRAPPED_OFFSET, derived, key);
    sodium_memzero(derived, sizeof derived);
    return opened;
}

void wrap_under_recovery_code(const protectors_file& file, const store_key& key,
                              const char* symbols, size_t symbols_size, protector_record* record)
{
    record->kind = PROTECTOR_RECOVERY_CODE;
    record->body.assign(RECOVERY_BODY_SIZE, 0);
    randombytes_buf(record->body.data() + RECOVERY_SALT_OFFSET, PROTECTOR_SALT_SIZE);
    uint8_t derived[STORE_KEY_SIZE];
    recovery_key(record->body.data(), symbols, symbols_size, derived);
    seal_store_key(file, key, PROTECTOR_RECOVERY_CODE, RECOVERY_WRAPPED_OFFSET, derived, record);
    sodium_memzero(derived, sizeof derived);
}

bool open_with_recovery_code(const protectors_file& file, const protector_record& record,
                             const char* symbols, size_t symbols_size, store_key* key)
{
    if (record.kind != PROTECTOR_RECOVERY_CODE || record.body.size() != RECOVERY_BODY_SIZE) {
        return false;
    }
    uint8_t derived[STORE_KEY_SIZE];
    // A wrong code is not found here; it shows only as open_store_key's failed tag.
    recovery_key(record.body.data(), symbols, symbols_size, derived);
    const bool opened = open_store_key(file, record, RECOVERY_WRAPPED_OFFSET, derived, key);
    sodium_memzero(derived, sizeof derived);
    return opened;
}
