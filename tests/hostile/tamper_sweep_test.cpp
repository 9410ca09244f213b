// Every single-bit flip, every truncation and every one-byte extension of
// real blobs is refused with the code its place in the blob calls for, and
// no refused call hands back any data. The sweep runs through the service
// calls directly; a sample of it runs through the executable.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "protect/blob.h"
#include "protect/dpapi.h"
#include "tests/hostile/child_run.h"
#include "tests/hostile/hostile_support.h"

namespace {

struct unprotect_outcome {
    bool opened;
    DWORD code;
    bool output_empty;  // cbData 0 and pbData null, as a failure must leave it
};

unprotect_outcome unprotect(const byte_string& blob)
{
    // The candidate sits in a heap block of exactly its size.
    auto* bytes = blob.empty() ? nullptr : new uint8_t[blob.size()];
    std::copy(blob.begin(), blob.end(), bytes);
    DATA_BLOB in{static_cast<DWORD>(blob.size()), bytes};
    DATA_BLOB out{1, bytes};
    const BOOL opened = CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out);
    unprotect_outcome outcome{opened != 0, opened != 0 ? 0 : GetLastError(),
                              out.cbData == 0 && out.pbData == nullptr};
    if (opened != 0) {
        LocalFree(out.pbData);
    }
    delete[] bytes;
    return outcome;
}

byte_string protect(const byte_string& plaintext)
{
    byte_string input = plaintext;
    input.push_back(0);
    DATA_BLOB in{static_cast<DWORD>(plaintext.size()), input.data()};
    DATA_BLOB out{0, nullptr};
    if (CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out) == 0) {
        ADD_FAILURE() << "protect failed with " << GetLastError();
        return {};
    }
    byte_string blob(out.pbData, out.pbData + out.cbData);
    LocalFree(out.pbData);
    return blob;
}

// The code a flip at this byte must give: the magic and the version make
// the blob unreadable, the key id names a key the store does not hold, and
// anywhere after that the tag no longer matches.
DWORD code_for_flip_at(size_t at)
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

}  // namespace

TEST(TamperSweep, EveryFlipCutAndExtensionIsRefusedWithItsCode)
{
    // The calls below use a scratch home's store, as a user's would.
    const std::string home = make_scratch_dir() + "/home";
    make_directory(home, 0700);
    const std::string previous_home = use_home_in_process(home);
    // An empty secret, one shorter than a Base64 group, and one longer than
    // a line of Base64, so that the ciphertext has no length, some and more.
    const std::vector<byte_string> secrets = {{}, {'s', 'e'}, byte_string(70, 0xC3)};
    long flips = 0;
    long cuts = 0;
    long extensions = 0;
    for (const byte_string& secret : secrets) {
        const byte_string blob = protect(secret);
        ASSERT_EQ(blob.size(), secret.size() + BLOB_OVERHEAD);
        SCOPED_TRACE("secret of " + std::to_string(secret.size()) + " bytes");

        for (size_t at = 0; at < blob.size(); ++at) {
            for (int bit = 0; bit < 8; ++bit, ++flips) {
                byte_string flipped = blob;
                flipped[at] ^= static_cast<uint8_t>(1U << bit);
                const unprotect_outcome outcome = unprotect(flipped);
                ASSERT_FALSE(outcome.opened) << "byte " << at << " bit " << bit;
                ASSERT_EQ(outcome.code, code_for_flip_at(at)) << "byte " << at << " bit " << bit;
                ASSERT_TRUE(outcome.output_empty) << "byte " << at << " bit " << bit;
            }
        }
        for (size_t length = 0; length < blob.size(); ++length, ++cuts) {
            const unprotect_outcome outcome =
                unprotect(byte_string(blob.begin(), blob.begin() + static_cast<long>(length)));
            ASSERT_FALSE(outcome.opened) << "cut to " << length;
            ASSERT_EQ(outcome.code, code_for_length(length)) << "cut to " << length;
            ASSERT_TRUE(outcome.output_empty) << "cut to " << length;
        }
        for (int value = 0; value < 256; ++value, ++extensions) {
            byte_string extended = blob;
            extended.push_back(static_cast<uint8_t>(value));
            const unprotect_outcome outcome = unprotect(extended);
            ASSERT_FALSE(outcome.opened) << "extended by " << value;
            ASSERT_EQ(outcome.code, NTE_BAD_DATA) << "extended by " << value;
            ASSERT_TRUE(outcome.output_empty) << "extended by " << value;
        }
        // The sweep left the blob and the key alone.
        EXPECT_TRUE(unprotect(blob).opened);
    }
    restore_home(previous_home);
    std::printf("tamper sweep: %ld bit flips, %ld truncations, %ld extensions refused\n", flips,
                cuts, extensions);
    RecordProperty("flips", std::to_string(flips));
}

TEST(TamperSweep, TheExecutablePrintsOnlyTheFailureLine)
{
    const std::string root = make_scratch_dir();
    const std::string home = root + "/home";
    make_directory(home, 0700);
    const child_setup setup = with_home(home);
    const child_result made = run_binary({"-e", to_base64({'k', 'e', 'e', 'p'})}, setup);
    const success_lines lines = parse_success(made.out);
    ASSERT_TRUE(lines.ok) << made.out;
    const byte_string blob = from_base64(lines.data);

    struct sample {
        const char* name;
        byte_string blob;
        DWORD code;
    };
    std::vector<sample> samples;
    for (const size_t at : {size_t{0}, size_t{4}, size_t{5}, size_t{20}, size_t{21},
                            BLOB_HEADER_SIZE, blob.size() - 1}) {
        byte_string flipped = blob;
        flipped[at] ^= 0x80;
        samples.push_back({"flip", flipped, code_for_flip_at(at)});
    }
    samples.push_back({"cut to the overhead less one",
                       byte_string(blob.begin(), blob.begin() + BLOB_OVERHEAD - 1),
                       ERROR_INVALID_DATA});
    samples.push_back({"last byte cut", byte_string(blob.begin(), blob.end() - 1), NTE_BAD_DATA});
    byte_string extended = blob;
    extended.push_back(0);
    samples.push_back({"byte added", extended, NTE_BAD_DATA});

    for (const sample& s : samples) {
        SCOPED_TRACE(s.name);
        const child_result result = run_binary({"-d", to_base64(s.blob)}, setup);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, failure_line("Decrypt", s.code));
        EXPECT_EQ(result.err, "");
    }
    const child_result intact = run_binary({"-d", lines.data}, setup);
    EXPECT_EQ(parse_success(intact.out).data, to_base64({'k', 'e', 'e', 'p'}));
}

TEST(TamperSweep, TextChangesOnlyCountWhereTheyChangeBytes)
{
    // The decoder drops the low bits of the last character of a final
    // partial group, so a text that differs from the printed one only
    // there carries the same blob and opens; one differing in a used bit
    // is refused. Tampering is judged on the blob's bytes, not its text.
    const std::string root = make_scratch_dir();
    const std::string home = root + "/home";
    make_directory(home, 0700);
    const child_setup setup = with_home(home);
    const std::string secret = to_base64({'s', 'e', 'c', 'r', 'e', 't'});
    // Six bytes make a 67-byte blob: its text ends in a group of two
    // characters and "==", the second of which carries 2 used bits and 4
    // dropped ones.
    const success_lines made = parse_success(run_binary({"-e", secret}, setup).out);
    ASSERT_TRUE(made.ok);
    ASSERT_EQ(made.length % 3, 1U);
    const size_t last = made.data.size() - 3;
    const char* const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const size_t value = std::string(alphabet).find(made.data[last]);

    std::string same_bytes = made.data;
    same_bytes[last] = alphabet[value ^ 0x0F];
    EXPECT_EQ(parse_success(run_binary({"-d", same_bytes}, setup).out).data, secret);
    std::string other_bytes = made.data;
    other_bytes[last] = alphabet[value ^ 0x10];
    EXPECT_EQ(run_binary({"-d", other_bytes}, setup).out, failure_line("Decrypt", NTE_BAD_DATA));
}
