/*
 * Checks base64_decode against a table of its lenient rules and against boundary inputs. These are
 * a partial source length, null or negative arguments, room that ends inside a long text, skipped
 * bytes between runs, and a round trip through base64_encode. The length goes in as the room and
 * comes back as the full decoded length even when the answer is false. Only whole three-byte
 * groups that fit are written.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "codec/base64.h"

namespace {

// This room value makes the case pass a null destination instead of the buffer.
constexpr int32_t NULL_DESTINATION = -1;
// The destination is filled with this byte, so any write past the expected bytes shows.
constexpr uint8_t UNTOUCHED = 0xEE;

// written is compared over its own size only. The byte right after it must still hold the fill.
struct decode_case {
    std::string_view name;
    std::string_view source;  // may hold NULs
    int32_t room;             // NULL_DESTINATION for a measuring call
    bool answer;
    int32_t length;
    std::string_view written;  // the bytes in the destination afterwards
};

using namespace std::string_view_literals;

// Values follow alphabet order, with Q at 16. "QQ==QQ==" skips the pads and decodes QQQQ as one
// group of 010000 four times, giving 0x41 0x04 0x10. In "QR==", R is 17, so the first byte is
// 01000001 ('A') and the leftover bits 0001 are ignored. "+/+/" is 62, 63, 62, 63, giving 0xFB
// 0xFF 0xBF.
const decode_case DECODE_CASES[] = {
    {"padded single byte", "QQ==", 8, true, 1, "A"},
    {"unpadded single byte", "QQ", 8, true, 1, "A"},
    {"one character yields nothing", "Q", 8, true, 0, ""},
    {"pads neither close nor end a group", "QQ==QQ==", 8, true, 3, "A\x04\x10"},
    {"spaces skipped", "Q U J D", 8, true, 3, "ABC"},
    {"line break in the middle", "QU\r\nJD", 8, true, 3, "ABC"},
    {"pads alone", "====", 8, true, 0, ""},
    {"lone trailing character dropped", "QUJDR", 8, true, 3, "ABC"},
    {"no room for the first group", "QUJDRA", 2, false, 4, ""},
    {"room for the first group only", "QUJDRA", 3, false, 4, "ABC"},
    {"measuring call", "QUJDRA", NULL_DESTINATION, false, 4, ""},
    {"exact room", "QUJDRA", 4, true, 4, "ABCD"},
    {"empty source", "", 8, true, 0, ""},
    {"empty source measured", "", NULL_DESTINATION, false, 0, ""},
    {"NUL where a group begins ends the text", "QUJD\0QUJD"sv, 16, true, 3, "ABC"},
    {"NUL inside a group is skipped", "QUJD \0QUJD"sv, 16, true, 6, "ABCABC"},
    {"bytes 0x80 to 0xFF skipped",
     "Q\x80U\xffJ\xc3\xa9"
     "D",
     8, true, 3, "ABC"},
    {"dropped low bits are not checked", "QR==", 8, true, 1, "A"},
    {"alphabet ends", "+/+/", 8, true, 3, "\xfb\xff\xbf"},
};

TEST(Decode, FollowsTheLenientRules)
{
    for (const decode_case& c : DECODE_CASES) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> dest(32, UNTOUCHED);
        // A measuring call starts length at 1000, so the expected value proves the decoder
        // overwrote it.
        int32_t length = c.room == NULL_DESTINATION ? 1000 : c.room;
        const bool answer =
            base64_decode(c.source.data(), static_cast<int32_t>(c.source.size()),
                          c.room == NULL_DESTINATION ? nullptr : dest.data(), &length);
        EXPECT_EQ(answer, c.answer);
        EXPECT_EQ(length, c.length);
        const std::string written(dest.begin(), dest.begin() + static_cast<long>(c.written.size()));
        EXPECT_EQ(written, c.written);
        // For example, with room 3 for "QUJDRA", dest[3] must stay 0xEE although four bytes are
        // needed.
        EXPECT_EQ(dest[c.written.size()], UNTOUCHED) << "wrote past the expected bytes";
    }
}

TEST(Decode, ReadsOnlyTheGivenSourceLength)
{
    // Six characters, QUJD and then RE, decode to four bytes. Reading the unpassed VG would
    // complete a second group and give six.
    const char source[] = "QUJDREVG";  // eight characters, six passed
    uint8_t dest[8];
    int32_t length = sizeof dest;
    EXPECT_TRUE(base64_decode(source, 6, dest, &length));
    EXPECT_EQ(length, 4);
    EXPECT_EQ(std::string(dest, dest + 4), "ABCD");
}

TEST(Decode, NullSourceOrLengthOrNegativeSourceLengthTouchesNothing)
{
    uint8_t dest[4] = {UNTOUCHED, UNTOUCHED, UNTOUCHED, UNTOUCHED};
    int32_t length = 4;
    EXPECT_FALSE(base64_decode(nullptr, 4, dest, &length));
    EXPECT_EQ(length, 4);
    const char text[] = "QUJDQUJD";
    // The pointer is valid and only the length is negative, so only the length check can refuse
    // this call.
    EXPECT_FALSE(base64_decode(text + 4, -4, dest, &length));
    EXPECT_EQ(length, 4);
    EXPECT_FALSE(base64_decode("QUJD", 4, dest, nullptr));
    EXPECT_EQ(dest[0], UNTOUCHED);
}

TEST(Decode, RoomEndingInsideALongCleanTextStopsAtTheLastWholeGroup)
{
    // 200 groups without a byte outside the alphabet, so the room, not the
    // text, is what ends the writing; the length still counts every group.
    std::string text;
    for (int i = 0; i < 200; ++i) {
        text += "QUJD";
    }
    const auto text_length = static_cast<int32_t>(text.size());
    // Room 299 fits 99 groups, or 297 bytes. Rooms 300 and 301 both fit 100 groups, or 300 bytes.
    // The answer turns true only at 600, the full decoded length.
    for (const int32_t room : {0, 1, 2, 3, 4, 299, 300, 301, 599, 600}) {
        SCOPED_TRACE(room);
        // Eight spare fill bytes past the room make any overrun visible.
        std::vector<uint8_t> dest(static_cast<size_t>(room) + 8, UNTOUCHED);
        int32_t length = room;
        const bool answer = base64_decode(text.data(), text_length, dest.data(), &length);
        EXPECT_EQ(answer, room >= 600);
        EXPECT_EQ(length, 600);
        const int32_t fitted = room / 3 * 3;
        for (int32_t i = 0; i < fitted; ++i) {
            ASSERT_EQ(dest[static_cast<size_t>(i)], "ABC"[i % 3]) << "byte " << i;
        }
        for (size_t i = static_cast<size_t>(fitted); i < dest.size(); ++i) {
            ASSERT_EQ(dest[i], UNTOUCHED) << "wrote byte " << i;
        }
    }
}

TEST(Decode, SkippedBytesBetweenRunsOfWholeGroups)
{
    // A space every 76 characters, and odd bytes that split groups, between
    // long runs of whole groups.
    std::string text;
    std::string expected;
    // Each line is 19 groups, 76 characters. It ends in either a space, which adds nothing, or one
    // group split by 0xFF, a pad and a line break, which adds ABC. Six lines make 480 characters
    // that decode to 351 bytes.
    for (int line = 0; line < 6; ++line) {
        for (int i = 0; i < 19; ++i) {
            text += "QUJD";
            expected += "ABC";
        }
        text += line % 2 == 0 ? " " : "Q\xffU=J\nD";
        expected += line % 2 == 0 ? "" : "ABC";
    }
    // The text's own size is ample room, since four characters never yield more than three bytes.
    std::vector<uint8_t> dest(text.size(), UNTOUCHED);
    auto length = static_cast<int32_t>(dest.size());
    EXPECT_TRUE(
        base64_decode(text.data(), static_cast<int32_t>(text.size()), dest.data(), &length));
    EXPECT_EQ(std::string(dest.begin(), dest.begin() + length), expected);
}

TEST(Decode, RoundTripsEveryByteValueAtEveryLength)
{
    // 7 is odd, so i * 7 + 3 modulo 256 takes each byte value once over the first 256 entries. For
    // example, 0 gives 3, 1 gives 10 and 36 gives 255.
    std::vector<uint8_t> bytes(300);
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    for (int32_t n = 0; n <= 300; ++n) {
        std::string text(static_cast<size_t>(base64_encoded_length(n, 0)), '\0');
        int32_t count = static_cast<int32_t>(text.size());
        ASSERT_TRUE(base64_encode(bytes.data(), n, text.data(), &count));
        ASSERT_EQ(count % 4, 0);
        // One spare byte keeps data() from being null when n and count are 0. A null destination
        // would make a measuring call that answers false.
        std::vector<uint8_t> back(static_cast<size_t>(count) + 1);
        int32_t back_length = count;
        ASSERT_TRUE(base64_decode(text.data(), count, back.data(), &back_length));
        ASSERT_EQ(back_length, n);
        ASSERT_TRUE(std::equal(bytes.begin(), bytes.begin() + n, back.begin())) << n;
    }
}

}  // namespace
