/*
 * Checks base64_encoded_length against a table of expected lengths for each combination of
 * BASE64_NO_PAD and BASE64_NO_CRLF. It also checks that any source length above
 * BASE64_MAX_SOURCE_LENGTH throws base64_length_error whatever the flags, and that base64_encode
 * lets that error out without changing the caller's room count.
 */
#include <gtest/gtest.h>

#include "codec/base64.h"

namespace {

// One table row: a source length and the expected encoded length with no flags, with
// BASE64_NO_PAD, with BASE64_NO_CRLF, and with both.
struct length_case {
    int32_t src_len;
    int32_t plain;
    int32_t no_pad;
    int32_t no_crlf;
    int32_t both;
};

// clang-format off: one row a case, as in a table
constexpr length_case LENGTH_CASES[] = {
    {0, 2, 2, 0, 0},           {1, 6, 6, 4, 4},
    {2, 6, 6, 4, 4},           {3, 6, 6, 4, 4},
    {4, 10, 10, 8, 8},         {56, 80, 78, 76, 76},
    {57, 80, 80, 76, 76},      {58, 84, 84, 80, 80},
    {114, 158, 158, 152, 152}, {536'870'911, 734'665'460, 734'665'460, 715'827'884, 715'827'884},
};
// clang-format on

TEST(LengthRule, MatchesTableForEveryFlagCombination)
{
    for (const length_case& c : LENGTH_CASES) {
        // Tags every failure in this iteration with the source length, so a mismatch names its
        // row.
        SCOPED_TRACE(c.src_len);
        EXPECT_EQ(base64_encoded_length(c.src_len, 0), c.plain);
        EXPECT_EQ(base64_encoded_length(c.src_len, BASE64_NO_PAD), c.no_pad);
        EXPECT_EQ(base64_encoded_length(c.src_len, BASE64_NO_CRLF), c.no_crlf);
        EXPECT_EQ(base64_encoded_length(c.src_len, BASE64_NO_PAD | BASE64_NO_CRLF), c.both);
    }
}

TEST(LengthRule, RaisesEFailAboveTheLimitWhateverTheFlags)
{
    // Covers both the first length past the limit and the largest int32_t.
    for (const int32_t src_len : {BASE64_MAX_SOURCE_LENGTH + 1, INT32_MAX}) {
        for (const uint32_t flags :
             {0U, BASE64_NO_PAD, BASE64_NO_CRLF, BASE64_NO_PAD | BASE64_NO_CRLF}) {
            try {
                (void)base64_encoded_length(src_len, flags);
                ADD_FAILURE() << "no error for " << src_len << " flags " << flags;
            } catch (const base64_length_error& error) {
                // Every rejected case, whatever its length and flags, must carry this same status
                // code.
                EXPECT_EQ(static_cast<uint32_t>(error.status), 0x80004005U);
            }
        }
    }
}

TEST(LengthRule, EncoderPassesTheLengthErrorOn)
{
    uint8_t byte = 0;
    char text[8];
    int32_t room = sizeof text;
    EXPECT_THROW(base64_encode(&byte, BASE64_MAX_SOURCE_LENGTH + 1, text, &room),
                 base64_length_error);
    // The room count must still be the buffer size after the length check throws.
    EXPECT_EQ(room, 8);
}

}  // namespace
