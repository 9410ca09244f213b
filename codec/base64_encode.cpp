#include <array>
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

}  // namespace

bool base64_encode(const uint8_t* src, int32_t src_len, char* dest, int32_t* dest_len)
{
    if (src == nullptr || dest == nullptr || dest_len == nullptr) {
        return false;
    }
    if (*dest_len < base64_encoded_length(src_len, BASE64_NO_CRLF)) {
        return false;
    }

    const uint8_t* in = src;
    const uint8_t* const whole_groups_end = src + static_cast<ptrdiff_t>(src_len / 3) * 3;
    char* out = dest;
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
