/*
 * Checks base64_encode through a helper that sizes its buffer with base64_encoded_length and trims
 * it to the returned count. The cases are the standard's test vectors, each alphabet value in
 * order, one unbroken line for long input, and an empty source. Refused calls, for too little room
 * or null or negative arguments, must leave both the count and the buffer as they were.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "codec/base64.h"

namespace {

// The 0x7f fill is outside the alphabet, so a position left unwritten inside the count would show
// in the comparison.
std::string encode(std::string_view bytes)
{
    std::string text(
        static_cast<size_t>(base64_encoded_length(static_cast<int32_t>(bytes.size()), 0)), '\x7f');
    int32_t count = static_cast<int32_t>(text.size());
    const auto* src = reinterpret_cast<const uint8_t*>(bytes.data());
    EXPECT_TRUE(base64_encode(src, static_cast<int32_t>(bytes.size()), text.data(), &count));
    text.resize(static_cast<size_t>(count));
    return text;
}

TEST(Encode, MeetsRfc4648Vectors)
{
    const std::pair<std::string_view, std::string_view> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [bytes, text] : vectors) {
        EXPECT_EQ(encode(bytes), text) << "bytes: " << bytes;
    }
}

TEST(Encode, UsesTheWholeAlphabetInValueOrder)
{
    // 0x00 0x10 0x83 0x10 0x51 0x87 ... packs the values 0..63 in order.
    std::vector<uint8_t> bytes;
    // Each step packs four 6-bit values, v to v + 3, into 24 bits with the highest first, then
    // cuts them into three bytes. Sixteen steps give 48 bytes, which encode to the 64 characters.
    for (uint32_t v = 0; v < 64; v += 4) {
        const uint32_t group = (v << 18) | ((v + 1) << 12) | ((v + 2) << 6) | (v + 3);
        bytes.push_back(static_cast<uint8_t>(group >> 16));
        bytes.push_back(static_cast<uint8_t>(group >> 8));
        bytes.push_back(static_cast<uint8_t>(group));
    }
    EXPECT_EQ(encode({reinterpret_cast<const char*>(bytes.data()), bytes.size()}),
              "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
}

TEST(Encode, WritesOneLineHoweverLong)
{
    // 60 bytes of 0xFF are 20 groups whose values are all 63, or '/', giving 80 characters. 3000
    // bytes give 4000 characters, still with no line break.
    const std::string text = encode(std::string(60, '\xff'));
    EXPECT_EQ(text, std::string(80, '/'));
    EXPECT_EQ(encode(std::string(3000, 'a')).find_first_of("\r\n"), std::string::npos);
}

TEST(Encode, EmptySourceWritesNothingAndAnswersTrue)
{
    const uint8_t byte = 0;
    char text[2] = {'x', 'x'};
    int32_t count = 2;
    EXPECT_TRUE(base64_encode(&byte, 0, text, &count));
    EXPECT_EQ(count, 0);
    EXPECT_EQ(text[0], 'x');
}

TEST(Encode, RefusesTooLittleRoomOrNullsWithoutWriting)
{
    const uint8_t bytes[4] = {1, 2, 3, 4};
    char text[8] = {'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'};

    // Four bytes are one whole group plus one padded group, so 4 + 4 characters.
    int32_t count = 7;  // the rule asks for 8
    EXPECT_FALSE(base64_encode(bytes, 4, text, &count));
    EXPECT_EQ(count, 7);
    EXPECT_EQ(std::string_view(text, 8), "xxxxxxxx");

    count = 8;
    EXPECT_FALSE(base64_encode(nullptr, 4, text, &count));
    EXPECT_FALSE(base64_encode(bytes, 4, nullptr, &count));
    EXPECT_FALSE(base64_encode(bytes, 4, text, nullptr));
    EXPECT_FALSE(base64_encode(bytes, -4, text, &count));
    EXPECT_EQ(count, 8);
    EXPECT_EQ(std::string_view(text, 8), "xxxxxxxx");

    // count still holds 8 after the refused calls, so this call has exactly enough room.
    EXPECT_TRUE(base64_encode(bytes, 4, text, &count));
    EXPECT_EQ(std::string_view(text, static_cast<size_t>(count)), "AQIDBA==");
}

}  // namespace
