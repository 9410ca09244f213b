#include "codec/base64.h"
#include "codec/base64_alphabet.h"

namespace {

uint8_t value_of(char c)
{
    return BASE64_VALUES[static_cast<uint8_t>(c)];
}

}  // namespace

bool base64_decode(const char* src, int32_t src_len, uint8_t* dest, int32_t* dest_len)
{
    if (src == nullptr || dest_len == nullptr) {
        return false;
    }

    const int32_t room = *dest_len;
    bool overflow = dest == nullptr;
    int32_t written = 0;
    const char* in = src;
    const char* const end = src + src_len;

    // A group begins here on every turn; a NUL in that place ends the text.
    while (in != end && *in != '\0') {
        uint32_t value = 0;
        int32_t taken = 0;

        // Fast path: four characters that all have a value make a whole group.
        if (end - in >= 4) {
            const uint8_t a = value_of(in[0]);
            const uint8_t b = value_of(in[1]);
            const uint8_t c = value_of(in[2]);
            const uint8_t d = value_of(in[3]);
            if (((a | b | c | d) & BASE64_NO_VALUE) == 0) {
                value = (uint32_t{a} << 18) | (uint32_t{b} << 12) | (uint32_t{c} << 6) | d;
                taken = 4;
                in += 4;
            }
        }
        // Slow path: gather up to four characters with a value, skipping the
        // rest, until the source ends.
        while (taken < 4 && in != end) {
            const uint8_t v = value_of(*in++);
            if ((v & BASE64_NO_VALUE) == 0) {
                value = (value << 6) | v;
                ++taken;
            }
        }

        const int32_t bits = taken * 6;
        const int32_t bytes = bits / 8;
        if (!overflow && written + bytes > room) {
            overflow = true;
        }
        value <<= 24 - bits;
        if (!overflow) {
            for (int32_t i = 0; i < bytes; ++i) {
                *dest++ = static_cast<uint8_t>(value >> 16);
                value <<= 8;
            }
        }
        written += bytes;
    }

    *dest_len = written;
    return !overflow;
}
