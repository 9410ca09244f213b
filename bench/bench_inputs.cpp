/*
 * Deterministic benchmark inputs. sample_bytes runs xorshift32 from a fixed seed and keeps the top
 * byte of each state. sample_text Base64-encodes such bytes and can break the text with a space
 * every SPACE_EVERY characters.
 */
#include "bench/bench_inputs.h"

#include "codec/base64.h"

std::vector<uint8_t> sample_bytes(size_t size)
{
    std::vector<uint8_t> bytes(size);
    uint32_t state = 0x9E3779B9U;
    for (uint8_t& byte : bytes) {
        // xorshift32: cheap, and every byte value turns up.
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<uint8_t>(state >> 24);
    }
    return bytes;
}

std::string sample_text(size_t size, bool spaced)
{
    // Base64 characters only, in whole groups of four, that with the spaces
    // added come to at most `size`.
    size_t clean_length = spaced ? size * SPACE_EVERY / (SPACE_EVERY + 1) : size;
    clean_length -= clean_length % 4;
    const std::vector<uint8_t> bytes = sample_bytes(clean_length / 4 * 3);

    std::string clean(static_cast<size_t>(base64_encoded_length(static_cast<int32_t>(bytes.size()),
                                                                BASE64_NO_CRLF)),
                      '\0');
    int32_t count = static_cast<int32_t>(clean.size());
    base64_encode(bytes.data(), static_cast<int32_t>(bytes.size()), clean.data(), &count);
    clean.resize(static_cast<size_t>(count));
    if (!spaced) {
        return clean;
    }

    std::string text;
    text.reserve(size);
    for (size_t at = 0; at < clean.size(); at += SPACE_EVERY) {
        text.append(clean, at, SPACE_EVERY);
        // No space follows the last chunk, so the text never ends in white space.
        if (at + SPACE_EVERY < clean.size()) {
            text.push_back(' ');
        }
    }
    return text;
}
