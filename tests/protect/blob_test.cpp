// Round trips and the blob's layout. What tampering with a blob gives is
// the tamper sweep's (tests/hostile).
#include <algorithm>
#include <string>

#include "protect_fixture.h"

namespace {

byte_string pattern_bytes(size_t size)
{
    byte_string data(size);
    for (size_t i = 0; i < size; ++i) {
        data[i] = static_cast<uint8_t>(i * 131 + 7);
    }
    return data;
}

}  // namespace

TEST_F(ProtectTest, RoundTripsDataOfAnyLength)
{
    // Up to the largest secret whose blob's Base64 fits in one argument
    // (the command-line tests take it through real arguments).
    for (const size_t size : {size_t{0}, size_t{1}, size_t{61}, size_t{4096}, size_t{98240}}) {
        SCOPED_TRACE("size " + std::to_string(size));
        const byte_string data = pattern_bytes(size);
        const call_result blob = protect_bytes(data);
        ASSERT_TRUE(blob.ok) << blob.error;
        EXPECT_EQ(blob.data.size(), size + BLOB_OVERHEAD);
        if (size >= 16) {
            EXPECT_EQ(
                std::search(blob.data.begin(), blob.data.end(), data.begin(), data.begin() + 16),
                blob.data.end())
                << "plaintext visible in the blob";
        }
        const call_result back = unprotect_bytes(blob.data);
        ASSERT_TRUE(back.ok) << back.error;
        EXPECT_TRUE(back.out_non_null) << "even an empty result must be a LocalFree-able buffer";
        EXPECT_EQ(back.data, data);
    }
}

TEST_F(ProtectTest, BlobNamesTheCurrentKeyAndCarriesAFreshNonce)
{
    const byte_string data = bytes_of("same secret twice");
    const call_result first = protect_bytes(data);
    const call_result second = protect_bytes(data);
    ASSERT_TRUE(first.ok && second.ok);

    const std::string key_file = read_file(current_key());
    ASSERT_EQ(key_file.size(), KEY_FILE_SIZE);
    EXPECT_EQ(key_file.substr(0, KEY_FILE_ID_OFFSET), key_file_magic_and_version());

    for (const byte_string* blob : {&first.data, &second.data}) {
        const std::string text = text_of(*blob);
        EXPECT_EQ(text.substr(0, BLOB_KEY_ID_OFFSET), blob_magic_and_version());
        EXPECT_EQ(text.substr(BLOB_KEY_ID_OFFSET, KEY_ID_SIZE),
                  key_file.substr(KEY_FILE_ID_OFFSET, KEY_ID_SIZE));
    }
    const auto nonce = [](const byte_string& blob) {
        return text_of(blob).substr(BLOB_NONCE_OFFSET, BLOB_NONCE_SIZE);
    };
    EXPECT_NE(nonce(first.data), nonce(second.data));
    EXPECT_NE(first.data, second.data);
}

TEST_F(ProtectTest, ZeroLengthNullBlobs)
{
    // No bytes to read, so no pointer is needed: protect accepts it, and
    // unprotect sees an empty blob.
    DATA_BLOB in{0, nullptr};
    DATA_BLOB out{};
    ASSERT_NE(CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out), 0);
    const call_result back = unprotect_bytes(byte_string(out.pbData, out.pbData + out.cbData));
    LocalFree(out.pbData);
    EXPECT_TRUE(back.ok);
    EXPECT_TRUE(back.data.empty());

    EXPECT_EQ(CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
}
