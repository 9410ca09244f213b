// Known answers for the locked store's formats: bytes made once and checked
// in, opened by the code as it is. A change to any of the formats'
// constants, however consistent, fails here; what the tag and the records'
// additional data cover is checked byte by byte.
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <string>
#include <vector>

#include "protect/key_file.h"
#include "protect/protectors.h"
#include "protect/recovery_code.h"

namespace {

std::vector<uint8_t> from_hex(const char* hex)
{
    std::vector<uint8_t> bytes(std::strlen(hex) / 2);
    size_t size = 0;
    EXPECT_EQ(
        sodium_hex2bin(bytes.data(), bytes.size(), hex, std::strlen(hex), nullptr, &size, nullptr),
        0);
    bytes.resize(size);
    return bytes;
}

// The fixtures' keys: store key id a0..af, store key 01..20, master key id
// 10..1f, master key 40..5f.
void fixture_store_key(store_key* key)
{
    for (size_t i = 0; i < STORE_KEY_ID_SIZE; ++i) {
        key->id[i] = static_cast<uint8_t>(0xa0 + i);
    }
    for (size_t i = 0; i < STORE_KEY_SIZE; ++i) {
        key->key[i] = static_cast<uint8_t>(i + 1);
    }
}

std::vector<uint8_t> fixture_master_key()
{
    std::vector<uint8_t> key(MASTER_KEY_SIZE);
    for (size_t i = 0; i < MASTER_KEY_SIZE; ++i) {
        key[i] = static_cast<uint8_t>(0x40 + i);
    }
    return key;
}

constexpr const char* WRAPPED_KEY_FILE_HEX =
    "565a4b5902101112131415161718191a1b1c1d1e1fa0a1a2a3a4a5a6a7a8a9aaabacadaeafded2b4b2a65ee54c5f"
    "7c593177c3a63313f117598f0b36b5e98045411d1885307ebd45d8ec9e3fab5458181c6429fbf844b93ed6cc956b"
    "1fe4dc342edeb1b922cba2d3cf61d5adb4";

constexpr const char* PLAIN_KEY_FILE_HEX =
    "565a4b5901101112131415161718191a1b1c1d1e1f404142434445464748494a4b4c4d4e4f505152535455565758"
    "595a5b5c5d5e5fcc3a31b411b8f4a99394d875813116db280a228867aaaf1b97c7c4478ce90ff6";

// A password record ("correct horse", argon2id at its smallest cost: 1
// pass, 8 KiB), a recovery code record, and a record of a kind 9 that no
// program knows yet, body 01..05.
constexpr const char* PROTECTORS_HEX =
    "565a505201a0a1a2a3a4a5a6a7a8a9aaabacadaeaf016800010000000000000000200000000000000ebb0c31925f"
    "a9b8b4e1de9df0b01ba9be46c7aa4e760ed3ebc21e86f766d51ae681b1a7619463afd32e602b6ff2953854b5ada1"
    "d09bf65961ebce9c5074817e587915a41d95337438abd8cebbbb5839b6c36353078969e2025800d7c4687aedb488"
    "12d21bf00bd4e5ee07689a2d62e604f25c6e01d4a7d909d7d4a0391c7e2967578ef195c835185d00adaaef69361b"
    "61ab3de941f44ff194903af44f8b16dc301724d8fbecdc1ed1d7bf0df10753a0a110460905000102030405";
constexpr const char* FIXTURE_PASSWORD = "correct horse";
constexpr const char* FIXTURE_RECOVERY_CODE = "APU7L-WRMRX-YRJ7N-BAYUY-CB67F-MT63I";

bool open_wrapped(const std::vector<uint8_t>& bytes, const store_key& wrapping, master_key* key)
{
    if (bytes.size() != WRAPPED_KEY_FILE_SIZE) {
        return false;
    }
    uint8_t file[WRAPPED_KEY_FILE_SIZE];
    std::memcpy(file, bytes.data(), sizeof file);
    return decode_wrapped_key_file(file, wrapping, key);
}

class LockedFormats : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_GE(sodium_init(), 0);
        fixture_store_key(&wrapping_);
    }
    store_key wrapping_;
};

}  // namespace

TEST_F(LockedFormats, WrappedKeyFileOpensUnderItsStoreKeyAndNoByteCanChange)
{
    const std::vector<uint8_t> fixture = from_hex(WRAPPED_KEY_FILE_HEX);
    ASSERT_EQ(fixture.size(), WRAPPED_KEY_FILE_SIZE);
    EXPECT_EQ(key_file_version(fixture.data(), fixture.size()), 2);
    master_key key;
    ASSERT_TRUE(open_wrapped(fixture, wrapping_, &key));
    EXPECT_EQ(std::vector<uint8_t>(key.key, key.key + MASTER_KEY_SIZE), fixture_master_key());
    EXPECT_EQ(key.id[0], 0x10);
    EXPECT_EQ(0, std::memcmp(wrapped_key_file_store_key_id(fixture.data()), wrapping_.id,
                             STORE_KEY_ID_SIZE));

    for (size_t at = 0; at < fixture.size(); ++at) {
        std::vector<uint8_t> changed = fixture;
        changed[at] ^= 0x01;
        master_key ignored;
        EXPECT_FALSE(open_wrapped(changed, wrapping_, &ignored)) << "byte " << at;
    }
    store_key other;
    fixture_store_key(&other);
    other.key[0] ^= 1;
    EXPECT_FALSE(open_wrapped(fixture, other, &key));

    // A fresh encoding has the fixture's layout, all but the nonce and what
    // it encrypts.
    wrapped_key_file_bytes fresh;
    encode_wrapped_key_file(key, wrapping_, &fresh);
    EXPECT_EQ(0, std::memcmp(fresh.bytes, fixture.data(), WRAPPED_KEY_FILE_NONCE_OFFSET));
    EXPECT_NE(0, std::memcmp(fresh.bytes + WRAPPED_KEY_FILE_NONCE_OFFSET,
                             fixture.data() + WRAPPED_KEY_FILE_NONCE_OFFSET, WRAP_NONCE_SIZE));
}

TEST_F(LockedFormats, PlainKeyFileStillOpensAsBefore)
{
    const std::vector<uint8_t> fixture = from_hex(PLAIN_KEY_FILE_HEX);
    ASSERT_EQ(fixture.size(), KEY_FILE_SIZE);
    EXPECT_EQ(key_file_version(fixture.data(), fixture.size()), 1);
    key_file_bytes file;
    std::memcpy(file.bytes, fixture.data(), KEY_FILE_SIZE);
    master_key key;
    ASSERT_TRUE(decode_key_file(file, &key));
    EXPECT_EQ(std::vector<uint8_t>(key.key, key.key + MASTER_KEY_SIZE), fixture_master_key());
    // Sizes and versions that do not go together are no key file.
    EXPECT_EQ(key_file_version(fixture.data(), WRAPPED_KEY_FILE_SIZE - 1), 0);
    std::vector<uint8_t> v2_sized = from_hex(WRAPPED_KEY_FILE_HEX);
    v2_sized[KEY_FILE_VERSION_OFFSET] = KEY_FILE_VERSION;
    EXPECT_EQ(key_file_version(v2_sized.data(), v2_sized.size()), 0);
}

TEST_F(LockedFormats, ProtectorsFileOpensWithPasswordAndRecoveryCodeAndKeepsUnknownKinds)
{
    const std::vector<uint8_t> fixture = from_hex(PROTECTORS_HEX);
    protectors_file file;
    ASSERT_TRUE(decode_protectors(fixture.data(), fixture.size(), &file));
    EXPECT_EQ(0, std::memcmp(file.store_key_id, wrapping_.id, STORE_KEY_ID_SIZE));
    ASSERT_EQ(file.records.size(), 3u);
    EXPECT_EQ(file.records[2].kind, 9);
    EXPECT_EQ(file.records[2].body, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(encode_protectors(file), fixture) << "a record was not kept as it was";

    const protector_record* password = find_protector(file, PROTECTOR_PASSWORD);
    ASSERT_NE(password, nullptr);
    store_key opened;
    ASSERT_TRUE(open_with_password(file, *password, FIXTURE_PASSWORD, std::strlen(FIXTURE_PASSWORD),
                                   &opened));
    EXPECT_EQ(0, std::memcmp(opened.key, wrapping_.key, STORE_KEY_SIZE));
    EXPECT_FALSE(open_with_password(file, *password, "correct horsf", 13, &opened));

    recovery_code code;
    ASSERT_TRUE(
        parse_recovery_code(FIXTURE_RECOVERY_CODE, std::strlen(FIXTURE_RECOVERY_CODE), &code));
    const protector_record* recovery = find_protector(file, PROTECTOR_RECOVERY_CODE);
    ASSERT_NE(recovery, nullptr);
    store_key by_code;
    ASSERT_TRUE(
        open_with_recovery_code(file, *recovery, code.symbols, RECOVERY_RANDOM_SYMBOLS, &by_code));
    EXPECT_EQ(0, std::memcmp(by_code.key, wrapping_.key, STORE_KEY_SIZE));

    // Every byte of the header and of each known record counts: the
    // records' parameters, salts, nonces and ciphertexts alike.
    const size_t known_end =
        PROTECTORS_HEADER_SIZE + 2 * RECORD_HEADER_SIZE + PASSWORD_BODY_SIZE + RECOVERY_BODY_SIZE;
    for (size_t at = 0; at < known_end; ++at) {
        std::vector<uint8_t> changed = fixture;
        changed[at] ^= 0x01;
        protectors_file damaged;
        if (!decode_protectors(changed.data(), changed.size(), &damaged)) {
            continue;
        }
        store_key ignored;
        const protector_record* p = find_protector(damaged, PROTECTOR_PASSWORD);
        const protector_record* r = find_protector(damaged, PROTECTOR_RECOVERY_CODE);
        const bool password_opens =
            p != nullptr && open_with_password(damaged, *p, FIXTURE_PASSWORD,
                                               std::strlen(FIXTURE_PASSWORD), &ignored);
        const bool code_opens =
            r != nullptr &&
            open_with_recovery_code(damaged, *r, code.symbols, RECOVERY_RANDOM_SYMBOLS, &ignored);
        EXPECT_FALSE(password_opens && code_opens) << "byte " << at << " changed nothing";
    }
}

TEST_F(LockedFormats, ProtectorsFileRefusesDamageAndCostsOverTheCap)
{
    const std::vector<uint8_t> fixture = from_hex(PROTECTORS_HEX);
    protectors_file file;
    // Cut inside a record, or a known kind of the wrong length.
    EXPECT_FALSE(decode_protectors(fixture.data(), fixture.size() - 1, &file));
    std::vector<uint8_t> wrong_length = fixture;
    wrong_length[PROTECTORS_HEADER_SIZE + 1] -= 1;
    EXPECT_FALSE(decode_protectors(wrong_length.data(), wrong_length.size(), &file));
    std::vector<uint8_t> too_long = fixture;
    too_long.resize(PROTECTORS_FILE_MAX_SIZE + 1);
    EXPECT_FALSE(decode_protectors(too_long.data(), too_long.size(), &file));

    // A record that asks argon2id for more than the cap is refused unread,
    // even with the right password.
    ASSERT_TRUE(decode_protectors(fixture.data(), fixture.size(), &file));
    protector_record greedy = *find_protector(file, PROTECTOR_PASSWORD);
    const uint64_t over = PASSWORD_MEMLIMIT_CAP * 2;
    for (size_t i = 0; i < 8; ++i) {
        greedy.body[PASSWORD_MEMLIMIT_OFFSET + i] = static_cast<uint8_t>(over >> (8 * i));
    }
    store_key ignored;
    EXPECT_FALSE(open_with_password(file, greedy, FIXTURE_PASSWORD, std::strlen(FIXTURE_PASSWORD),
                                    &ignored));
}

TEST_F(LockedFormats, RecoveryCodesReadBackAsWrittenAndCatchTypos)
{
    recovery_code code;
    make_recovery_code(&code);
    char text[RECOVERY_CODE_TEXT_SIZE];
    format_recovery_code(code, text);
    ASSERT_EQ(std::strlen(text), RECOVERY_CODE_TEXT_SIZE - 1);
    for (size_t i = 5; i < RECOVERY_CODE_TEXT_SIZE - 1; i += 6) {
        EXPECT_EQ(text[i], '-');
    }
    std::string loose(text);
    for (char& c : loose) {
        c = c == '-' ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    recovery_code back;
    ASSERT_TRUE(parse_recovery_code(loose.data(), loose.size(), &back));
    EXPECT_STREQ(back.symbols, code.symbols);

    // The fixture's code with its first symbol changed fails its check
    // symbol; so does a symbol dropped or one outside the alphabet.
    for (const char* typo :
         {"BPU7L-WRMRX-YRJ7N-BAYUY-CB67F-MT63I", "PU7L-WRMRX-YRJ7N-BAYUY-CB67F-MT63I",
          "APU7L-WRMRX-YRJ7N-BAYUY-CB67F-MT631"}) {
        EXPECT_FALSE(parse_recovery_code(typo, std::strlen(typo), &back)) << typo;
    }
}
