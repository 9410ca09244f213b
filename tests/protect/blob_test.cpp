// Round trips, the blob's layout, and what tampering with a blob gives.
#include <algorithm>
#include <string>

#include "protect_fixture.h"

namespace {

bytes pattern_bytes(size_t size)
{
    bytes data(size);
    for (size_t i = 0; i < size; ++i) {
        data[i] = static_cast<uint8_t>(i * 131 + 7);
    }
    return data;
}

constexpr size_t OVERHEAD = 61;

}  // namespace

TEST_F(ProtectTest, RoundTripsDataOfAnyLength)
{
    // Up to the largest secret whose blob's Base64 fits in one argument.
    for (const size_t size : {size_t{0}, size_t{1}, size_t{61}, size_t{4096}, size_t{98240}}) {
        SCOPED_TRACE("size " + std::to_string(size));
        const bytes data = pattern_bytes(size);
        const call_result blob = protect_bytes(data);
        ASSERT_TRUE(blob.ok) << blob.error;
        EXPECT_EQ(blob.data.size(), size + OVERHEAD);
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
    const bytes data = text_bytes("same secret twice");
    const call_result first = protect_bytes(data);
    const call_result second = protect_bytes(data);
    ASSERT_TRUE(first.ok && second.ok);

    const std::string key_file = read_file(current_key());
    ASSERT_EQ(key_file.size(), 85U);
    EXPECT_EQ(key_file.substr(0, 5), std::string("VZKY\x01", 5));

    for (const bytes* blob : {&first.data, &second.data}) {
        EXPECT_EQ(std::string(blob->begin(), blob->begin() + 5), std::string("VZDP\x01", 5));
        EXPECT_EQ(std::string(blob->begin() + 5, blob->begin() + 21), key_file.substr(5, 16));
    }
    EXPECT_NE(bytes(first.data.begin() + 21, first.data.begin() + 45),
              bytes(second.data.begin() + 21, second.data.begin() + 45));
    EXPECT_NE(first.data, second.data);
}

TEST_F(ProtectTest, TamperedBlobsFailWithTheirCode)
{
    const call_result made = protect_bytes(text_bytes("tamper with me"));
    ASSERT_TRUE(made.ok);
    const bytes blob = made.data;
    const size_t size = blob.size();

    struct tamper_case {
        const char* name;
        bytes blob;
        DWORD expected;
    };
    auto flipped = [&blob](size_t at) {
        bytes copy = blob;
        copy[at] ^= 0x01;
        return copy;
    };
    auto cut = [&blob](size_t length) { return bytes(blob.data(), blob.data() + length); };
    bytes wrong_version = blob;
    wrong_version[4] = 2;
    bytes extended = blob;
    extended.push_back(0);

    const tamper_case cases[] = {
        {"magic", flipped(0), ERROR_INVALID_DATA},
        {"version", wrong_version, ERROR_INVALID_DATA},
        {"key id", flipped(5), NTE_BAD_KEY_STATE},
        {"nonce", flipped(21), NTE_BAD_DATA},
        {"ciphertext", flipped(45), NTE_BAD_DATA},
        {"tag", flipped(size - 1), NTE_BAD_DATA},
        {"empty", bytes{}, ERROR_INVALID_DATA},
        {"shorter than any blob", cut(OVERHEAD - 1), ERROR_INVALID_DATA},
        {"header only", cut(45), ERROR_INVALID_DATA},
        {"last byte cut", cut(size - 1), NTE_BAD_DATA},
        {"byte added", extended, NTE_BAD_DATA},
    };
    for (const tamper_case& c : cases) {
        SCOPED_TRACE(c.name);
        const call_result result = unprotect_bytes(c.blob);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.error, c.expected);
        EXPECT_TRUE(result.out_cleared);
    }
    EXPECT_TRUE(unprotect_bytes(blob).ok) << "the untouched blob still opens";
}

TEST_F(ProtectTest, EveryBitOfABlobIsChecked)
{
    const call_result made = protect_bytes(text_bytes("abc"));
    ASSERT_TRUE(made.ok);
    for (size_t at = 0; at < made.data.size(); ++at) {
        for (int bit = 0; bit < 8; ++bit) {
            bytes copy = made.data;
            copy[at] ^= static_cast<uint8_t>(1U << bit);
            const call_result result = unprotect_bytes(copy);
            ASSERT_FALSE(result.ok) << "byte " << at << " bit " << bit;
        }
    }
}

TEST_F(ProtectTest, ZeroLengthNullBlobs)
{
    // No bytes to read, so no pointer is needed: protect accepts it, and
    // unprotect sees an empty blob.
    DATA_BLOB in{0, nullptr};
    DATA_BLOB out{};
    ASSERT_NE(CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out), 0);
    const call_result back = unprotect_bytes(bytes(out.pbData, out.pbData + out.cbData));
    LocalFree(out.pbData);
    EXPECT_TRUE(back.ok);
    EXPECT_TRUE(back.data.empty());

    EXPECT_EQ(CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
}
