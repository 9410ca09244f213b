#include <array>
#include <bit>
#include <cstddef>
#include <cstring>

#include "codec/base64.h"
#include "codec/base64_alphabet.h"

namespace {

// The two characters of every 12-bit value, so that a group of three bytes
// takes two look-ups instead of four. 8 KiB: it stays in the first-level
// cache for a command-line-sized text.
constexpr std::array<std::array<char, 2>, 4096> BASE64_PAIRS = [] {
    std::array<std::array<char, 2>, 4096> pairs{};
    for (size_t value = 0; value < pairs.size(); ++value) {
        pairs[value] = {BASE64_ALPHABET[value >> 6], BASE64_ALPHABET[value & 0x3F]};
    }
    return pairs;
}();

// The eight bytes as read from memory, first byte in the top bits.
uint64_t load_big_endian(uint64_t word)
{
    if constexpr (std::endian::native == std::endian::little) {
        return __builtin_bswap64(word);
    } else {
        return word;
    }
}

}  // namespace

bool base64_encode(const uint8_t* src, int32_t src_len, char* dest, int32_t* dest_len)
{
    // A negative length would send the loops below past the source's start.
    if (src == nullptr || src_len < 0 || dest == nullptr || dest_len == nullptr) {
        return false;
    }
    if (*dest_len < base64_encoded_length(src_len, BASE64_NO_CRLF)) {
        return false;
    }

    const uint8_t* in = src;
    const uint8_t* const whole_groups_end = src + static_cast<ptrdiff_t>(src_len / 3) * 3;
    char* out = dest;
    // Two groups per turn from one 8-byte load, while 8 bytes can be read
    // within the source: fewer loads and shifts than byte by byte.
    while (whole_groups_end - in >= 8) {
        uint64_t word = 0;
        std::memcpy(&word, in, sizeof word);
        const uint64_t bits = load_big_endian(word);
        const auto first = static_cast<uint32_t>(bits >> 40);
        const auto second = static_cast<uint32_t>(bits >> 16) & 0xFFFFFFU;
        std::memcpy(out, BASE64_PAIRS[first >> 12].data(), 2);
        std::memcpy(out + 2, BASE64_PAIRS[first & 0xFFF].data(), 2);
        std::memcpy(out + 4, BASE64_PAIRS[second >> 12].data(), 2);
        std::memcpy(out + 6, BASE64_PAIRS[second & 0xFFF].data(), 2);
        in += 6;
        out += 8;
    }
    for (; in != whole_groups_end; in += 3, out += 4) {
        const uint32_t group = (uint32_t{in[0]} << 16) | (uint32_t{in[1]} << 8) | in[2];
        std::memcpy(out, BASE64_PAIRS[group >> 12].data(), 2);
        std::memcpy(out + 2, BASE64_PAIRS[group & 0xFFF].data(), 2);
    }

    const int32_t rest = src_len % 3;
    if (rest != 0) {
        const uint32_t group = (uint32_t{in[0]} << 16) | (rest == 2 ? uint32_t{in[1]} << 8 : 0);
        out[0] = BASE64_ALPHABET[(group >> 18) & 0x3F];
        out[1] = BASE64_ALPHABET[(group >> 12) & 0x3F];
        out[2] = rest == 2 ? BASE64_ALPHABET[(group >> 6) & 0x3F] : '=';
        out[3] = '=';
        out += 4;
    }

    *dest_len = static_cast<int32_t>(out - dest);
    return true;
}
