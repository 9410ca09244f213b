// The blob and key-file formats pinned by fixed bytes: users keep blobs and
// stores made by earlier builds (fixtures/), so every offset, size and magic
// word below is typed here, never taken from protect/blob.h or
// protect/key_file.h, and a change there that the product agrees with itself
// on still fails.
#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "protect/dpapi.h"
#include "tests/support/bytes.h"
#include "tests/support/files.h"
#include "tests/support/run.h"
#include "tests/support/service.h"

namespace {

const std::string FIXTURES = VURODOZE_FIXTURES;
// The id inside fixtures/key_file, and so its name in a store.
const std::string FIXTURE_KEY_ID = "a5895cd10ed033ab8adae163694f45e3";
// The plaintexts with a blob each: nothing, one byte, and 3000 bytes.
const std::vector<std::string> FIXTURE_SECRETS = {"empty", "one_byte", "few_kb"};

byte_string fixture(const std::string& name)
{
    return bytes_of(read_file(FIXTURES + "/" + name));
}

byte_string part(const byte_string& bytes, size_t from, size_t size)
{
    if (from + size > bytes.size()) {
        return {};
    }
    return {bytes.begin() + static_cast<long>(from),
            bytes.begin() + static_cast<long>(from + size)};
}

std::string hex_of(const byte_string& bytes)
{
    std::string hex;
    for (const uint8_t byte : bytes) {
        static const char* const DIGITS = "0123456789abcdef";
        hex += DIGITS[byte >> 4];
        hex += DIGITS[byte & 15];
    }
    return hex;
}

// What is wrong with a key file by the literal layout: 85 bytes, "VZKY",
// version 1, id at 5..20, key at 21..52, and at 53..84 the BLAKE2b-256 of
// bytes 0..52. Empty when nothing is.
std::string key_file_layout_problem(const byte_string& file)
{
    if (file.size() != 85) {
        return "size " + std::to_string(file.size());
    }
    if (text_of(part(file, 0, 4)) != "VZKY") {
        return "magic " + hex_of(part(file, 0, 4));
    }
    if (file[4] != 1) {
        return "version " + std::to_string(file[4]);
    }
    if (sodium_init() < 0) {
        return "libsodium did not start";
    }
    byte_string sum(32);
    crypto_generichash(sum.data(), sum.size(), file.data(), 53, nullptr, 0);
    if (part(file, 53, 32) != sum) {
        return "bytes 53..84 are not the BLAKE2b-256 of bytes 0..52";
    }
    return "";
}

// Opens a blob by the literal layout, without the service: "VZDP", version
// 1, key id at 5..20, nonce at 21..44, then XChaCha20-Poly1305 (IETF) under
// the key file's bytes 21..52 with bytes 0..44 as additional data.
std::optional<byte_string> open_by_layout(const byte_string& blob, const byte_string& key_file)
{
    if (blob.size() < 61 || text_of(part(blob, 0, 4)) != "VZDP" || blob[4] != 1 ||
        part(blob, 5, 16) != part(key_file, 5, 16) || sodium_init() < 0) {
        return std::nullopt;
    }
    byte_string plaintext(blob.size() - 61);
    unsigned long long size = 0;
    const byte_string nonce = part(blob, 21, 24);
    const byte_string key = part(key_file, 21, 32);
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(plaintext.data(), &size, nullptr,
                                                   blob.data() + 45, blob.size() - 45, blob.data(),
                                                   45, nonce.data(), key.data()) != 0) {
        return std::nullopt;
    }
    plaintext.resize(size);
    return plaintext;
}

// A store's entries as list_entries gives them: sorted.
std::vector<std::string> entries(std::vector<std::string> names)
{
    std::sort(names.begin(), names.end());
    return names;
}

// The store of a temporary home, made as the service makes it.
std::string make_store(const temporary_home& home)
{
    make_directory(home.home() + "/.local", 0700);
    make_directory(home.home() + "/.local/share", 0700);
    make_directory(home.store(), 0700);
    return home.store();
}

void put_key(const std::string& path, const byte_string& key_file)
{
    write_file(path, text_of(key_file), 0600);
}

void expect_fixture_blobs_open(const temporary_home& home)
{
    for (const std::string& name : FIXTURE_SECRETS) {
        SCOPED_TRACE(name);
        const byte_string plaintext = fixture(name + ".plain");
        const byte_string blob = fixture(name + ".blob");
        const call_result opened = unprotect_bytes(blob);
        EXPECT_TRUE(opened.ok) << "code " << opened.error;
        EXPECT_EQ(opened.data, plaintext);
        const command_output printed =
            parse_output(run_vurodoze({"-d", to_base64(blob)}, with_home(home.home())).out);
        EXPECT_TRUE(printed.ok);
        EXPECT_EQ(printed.data, to_base64(plaintext));
    }
}

}  // namespace

TEST(Formats, FixturesAreWhatTheirNamesSay)
{
    const byte_string key_file = fixture("key_file");
    EXPECT_EQ(key_file_layout_problem(key_file), "");
    EXPECT_EQ(hex_of(part(key_file, 5, 16)), FIXTURE_KEY_ID);
    const size_t sizes[] = {0, 1, 3000};
    for (size_t i = 0; i < FIXTURE_SECRETS.size(); ++i) {
        SCOPED_TRACE(FIXTURE_SECRETS[i]);
        const byte_string plaintext = fixture(FIXTURE_SECRETS[i] + ".plain");
        EXPECT_EQ(plaintext.size(), sizes[i]);
        EXPECT_EQ(fixture(FIXTURE_SECRETS[i] + ".blob").size(), sizes[i] + 61);
        EXPECT_EQ(open_by_layout(fixture(FIXTURE_SECRETS[i] + ".blob"), key_file), plaintext);
    }
}

TEST(Formats, BlobsMadeUnderTheCheckedInKeyOpen)
{
    const byte_string key_file = fixture("key_file");
    {
        SCOPED_TRACE("the key as current and under its id");
        const temporary_home home("formats");
        const std::string store = make_store(home);
        put_key(store + "/current", key_file);
        ASSERT_EQ(
            link((store + "/current").c_str(), (store + "/" + FIXTURE_KEY_ID + ".key").c_str()), 0);
        expect_fixture_blobs_open(home);
        // A new blob is made under that key, and names it at bytes 5..20.
        const call_result made = protect_bytes(bytes_of("new"));
        ASSERT_TRUE(made.ok) << made.error;
        EXPECT_EQ(hex_of(part(made.data, 5, 16)), FIXTURE_KEY_ID);
        EXPECT_EQ(list_entries(store), entries({FIXTURE_KEY_ID + ".key", "current"}));
    }
    {
        SCOPED_TRACE("the key under its id only, another one current");
        const temporary_home home("formats");
        const call_result first = protect_bytes(bytes_of("makes a key of its own"));
        ASSERT_TRUE(first.ok) << first.error;
        put_key(home.store() + "/" + FIXTURE_KEY_ID + ".key", key_file);
        expect_fixture_blobs_open(home);
    }
}

TEST(Formats, NewBlobAndKeyFileHaveTheirFieldsAtFixedOffsets)
{
    const temporary_home home("formats");
    const byte_string secret = bytes_of("abc");
    const call_result first = protect_bytes(secret);
    const call_result second = protect_bytes(secret);
    ASSERT_TRUE(first.ok && second.ok);
    const byte_string key_file = bytes_of(read_file(home.current_key()));

    EXPECT_EQ(key_file_layout_problem(key_file), "");
    const std::string id = hex_of(part(key_file, 5, 16));
    EXPECT_EQ(list_entries(home.store()), entries({id + ".key", "current"}));
    EXPECT_EQ(read_file(home.store() + "/" + id + ".key"), text_of(key_file));

    for (const byte_string& blob : {first.data, second.data}) {
        ASSERT_EQ(blob.size(), 3U + 61U);
        EXPECT_EQ(text_of(part(blob, 0, 4)), "VZDP");
        EXPECT_EQ(blob[4], 1);
        EXPECT_EQ(hex_of(part(blob, 5, 16)), id);
        EXPECT_EQ(open_by_layout(blob, key_file), secret);
    }
    EXPECT_NE(part(first.data, 21, 24), part(second.data, 21, 24)) << "a nonce was used twice";
    // The header is authenticated whole: a blob whose last header byte is
    // changed does not open by the layout either, so bytes 0..44 are the
    // additional data and not fewer.
    byte_string changed = first.data;
    changed[44] ^= 1;
    EXPECT_EQ(open_by_layout(changed, key_file), std::nullopt);
}
