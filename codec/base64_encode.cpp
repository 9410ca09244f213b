#include "codec/base64.h"
#include "codec/base64_alphabet.h"

bool base64_encode(const uint8_t* src, int32_t src_len, char* dest, int32_t* dest_len)
{
    if (src == nullptr || dest == nullptr || dest_len == nullptr) {
        return false;
    }
    if (*dest_len < base64_encoded_length(src_len, BASE64_NO_CRLF)) {
        return false;
    }

    const uint8_t* in = src;
    const uint8_t* const whole_groups_end = src + (src_len / 3) * 3;
    char* out = dest;
    for (; in != whole_groups_end; in += 3, out += 4) {
        const uint32_t group = (uint32_t{in[0]} << 16) | (uint32_t{in[1]} << 8) | in[2];
        out[0] = BASE64_ALPHABET[(group >> 18) & 0x3F];
        out[1] = BASE64_ALPHABET[(group >> 12) & 0x3F];
        out[2] = BASE64_ALPHABET[(group >> 6) & 0x3F];
        out[3] = BASE64_ALPHABET[group & 0x3F];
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
