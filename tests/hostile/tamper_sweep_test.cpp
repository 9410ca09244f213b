// Every single-bit flip, every other version, every truncation and every
// one-byte extension of real blobs is refused with the code its place in
// the blob calls for, and no refused call hands back any data. The sweep
// runs through the service calls directly; the command-line tests
// (tests/cli) run a sample of it through the executable.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "protect/dpapi.h"
#include "tests/support/bytes.h"
#include "tests/support/files.h"
#include "tests/support/formats.h"
#include "tests/support/run.h"
#include "tests/support/service.h"

namespace {

// The code a change at this byte must give: the magic and the version make
// the blob unreadable, the key id names a key the store does not hold, and
// anywhere after that the tag no longer matches.
DWORD code_for_change_at(size_t at)
{
    if (at < BLOB_KEY_ID_OFFSET) {
        return ERROR_INVALID_DATA;
    }
    if (at < BLOB_NONCE_OFFSET) {
        return NTE_BAD_KEY_STATE;
    }
    return NTE_BAD_DATA;
}

DWORD code_for_length(size_t length)
{
    return length < BLOB_OVERHEAD ? ERROR_INVALID_DATA : NTE_BAD_DATA;
}

// Refused with `code`, and the output blob left empty.
::testing::AssertionResult refused_with(const byte_string& blob, DWORD code)
{
    const call_result result = unprotect_bytes(blob);
    if (result.ok) {
        return ::testing::AssertionFailure() << "opened";
    }
    if (result.error != code || !result.out_cleared) {
        return ::testing::AssertionFailure()
               << "code " << result.error << " instead of " << code
               << (result.out_cleared ? "" : ", output blob not cleared");
    }
    return ::testing::AssertionSuccess();
}

}  // namespace

TEST(TamperSweep, EveryFlipCutAndExtensionIsRefusedWithItsCode)
{
    // The calls below use a scratch home's store, as a user's would.
    const temporary_home home("tamper");
    // An empty secret, one shorter than a Base64 group, and one longer than
    // a line of Base64, so that the ciphertext has no length, some and more.
    const std::vector<byte_string> secrets = {{}, {'s', 'e'}, byte_string(70, 0xC3)};
    long flips = 0;
    long versions = 0;
    long cuts = 0;
    long extensions = 0;
    for (const byte_string& secret : secrets) {
        const call_result made = protect_bytes(secret);
        ASSERT_TRUE(made.ok) << made.error;
        const byte_string& blob = made.data;
        ASSERT_EQ(blob.size(), secret.size() + BLOB_OVERHEAD);
        SCOPED_TRACE("secret of " + std::to_string(secret.size()) + " bytes");

        for (size_t at = 0; at < blob.size(); ++at) {
            for (int bit = 0; bit < 8; ++bit, ++flips) {
                byte_string flipped = blob;
                flipped[at] ^= static_cast<uint8_t>(1U << bit);
                ASSERT_TRUE(refused_with(flipped, code_for_change_at(at)))
                    << "byte " << at << " bit " << bit;
            }
        }
        for (int version = 0; version < 256; ++version) {
            if (version != BLOB_VERSION) {
                byte_string other = blob;
                other[BLOB_VERSION_OFFSET] = static_cast<uint8_t>(version);
                ASSERT_TRUE(refused_with(other, ERROR_INVALID_DATA)) << "version " << version;
                ++versions;
            }
        }
        for (size_t length = 0; length < blob.size(); ++length, ++cuts) {
            const byte_string cut(blob.begin(), blob.begin() + static_cast<long>(length));
            ASSERT_TRUE(refused_with(cut, code_for_length(length))) << "cut to " << length;
        }
        for (int value = 0; value < 256; ++value, ++extensions) {
            byte_string extended = blob;
            extended.push_back(static_cast<uint8_t>(value));
            ASSERT_TRUE(refused_with(extended, NTE_BAD_DATA)) << "extended by " << value;
        }
        // The sweep left the blob and the key alone.
        const call_result opened = unprotect_bytes(blob);
        EXPECT_TRUE(opened.ok);
        EXPECT_EQ(opened.data, secret);
    }
    std::printf(
        "tamper sweep: %ld bit flips, %ld versions, %ld truncations, %ld extensions refused\n",
        flips, versions, cuts, extensions);
    RecordProperty("flips", std::to_string(flips));
}

TEST(TamperSweep, TextChangesOnlyCountWhereTheyChangeBytes)
{
    // The decoder drops the low bits of the last character of a final
    // partial group, so a text that differs from the printed one only
    // there carries the same blob and opens; one differing in a used bit
    // is refused. Tampering is judged on the blob's bytes, not its text.
    const scratch_dir root("tamper-text");
    const run_options options = with_home(make_home(root.path()).home);
    const std::string secret = to_base64(bytes_of("secret"));
    // Six bytes make a blob one byte past a multiple of three: its text ends
    // in a group of two characters and "==", the second of which carries 2
    // used bits and 4 dropped ones.
    const command_output made = parse_output(run_vurodoze({"-e", secret}, options).out);
    ASSERT_TRUE(made.ok);
    ASSERT_EQ(made.length % 3, 1U);
    const size_t last = made.data.size() - 3;
    const std::string alphabet = BASE64_ALPHABET;
    const size_t value = alphabet.find(made.data[last]);

    std::string same_bytes = made.data;
    same_bytes[last] = alphabet[value ^ 0x0F];
    EXPECT_EQ(parse_output(run_vurodoze({"-d", same_bytes}, options).out).data, secret);
    std::string other_bytes = made.data;
    other_bytes[last] = alphabet[value ^ 0x10];
    EXPECT_EQ(run_vurodoze({"-d", other_bytes}, options).out,
              failure_line("Decrypt", NTE_BAD_DATA));
}
