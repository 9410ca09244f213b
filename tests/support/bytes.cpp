/*
 * Converts between test byte vectors, text and Base64, using the product's codec for Base64 and
 * turning its refusals into exceptions, and reads the key id out of key-file or blob bytes.
 */
#include "tests/support/bytes.h"

#include <stdexcept>

#include "codec/base64.h"
#include "tests/support/formats.h"

byte_string bytes_of(std::string_view text)
{
    return {text.begin(), text.end()};
}

std::string text_of(const byte_string& bytes)
{
    return {bytes.begin(), bytes.end()};
}

std::string to_base64(const byte_string& bytes)
{
    const auto size = static_cast<int32_t>(bytes.size());
    // The codec takes the buffer's capacity in count and writes back the length it used, so the
    // string is cut to that length afterwards.
    int32_t count = base64_encoded_length(size, 0);
    std::string text(static_cast<size_t>(count), '\0');
    const uint8_t none = 0;
    // An empty vector may have a null data(), so the address of a local byte is passed instead,
    // with size zero.
    if (!base64_encode(bytes.empty() ? &none : bytes.data(), size, text.data(), &count)) {
        throw std::runtime_error("encode failed");
    }
    text.resize(static_cast<size_t>(count));
    return text;
}

byte_string from_base64(const std::string& text)
{
    // Decoded bytes are never more than the input characters, and the extra byte keeps data()
    // non-null when the text is empty.
    byte_string bytes(text.size() + 1);
    auto count = static_cast<int32_t>(text.size());
    if (!base64_decode(text.data(), count, bytes.data(), &count)) {
        throw std::runtime_error("decode failed");
    }
    bytes.resize(static_cast<size_t>(count));
    return bytes;
}

std::string key_id_hex_of(const byte_string& bytes)
{
    if (bytes.size() < BLOB_KEY_ID_OFFSET + KEY_ID_SIZE) {
        return "";
    }
    static const char* const DIGITS = "0123456789abcdef";
    std::string hex;
    for (size_t i = BLOB_KEY_ID_OFFSET; i < BLOB_KEY_ID_OFFSET + KEY_ID_SIZE; ++i) {
        // The high nibble comes first, so byte 0x3f becomes "3f".
        hex += DIGITS[bytes[i] >> 4];
        hex += DIGITS[bytes[i] & 15];
    }
    return hex;
}
