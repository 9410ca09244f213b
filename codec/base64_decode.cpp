#include <algorithm>
#include <array>
#include <cstddef>

#include "codec/base64.h"
#include "codec/base64_alphabet.h"

namespace {

// Set in every entry of the shifted tables below for a byte outside the
// alphabet; any such byte among four sets it in their OR.
constexpr uint32_t NO_VALUE_SHIFTED = 0x80000000U;

// The value of each byte already shifted into its place in a 24-bit group,
// one table per place: OR-ing four look-ups yields the group, and tells at
// once whether all four characters had a value.
constexpr std::array<uint32_t, 256> shifted_values(int shift)
{
    std::array<uint32_t, 256> table{};
    for (size_t byte = 0; byte < table.size(); ++byte) {
        const uint8_t value = BASE64_VALUES[byte];
        table[byte] = (value & BASE64_NO_VALUE) != 0 ? NO_VALUE_SHIFTED : uint32_t{value} << shift;
    }
    return table;
}

constexpr std::array<uint32_t, 256> PLACE_0 = shifted_values(18);
constexpr std::array<uint32_t, 256> PLACE_1 = shifted_values(12);
constexpr std::array<uint32_t, 256> PLACE_2 = shifted_values(6);
constexpr std::array<uint32_t, 256> PLACE_3 = shifted_values(0);

uint32_t whole_group(const char* in)
{
    return PLACE_0[static_cast<uint8_t>(in[0])] | PLACE_1[static_cast<uint8_t>(in[1])] |
           PLACE_2[static_cast<uint8_t>(in[2])] | PLACE_3[static_cast<uint8_t>(in[3])];
}

uint8_t value_of(char c)
{
    return BASE64_VALUES[static_cast<uint8_t>(c)];
}

}  // namespace

bool base64_decode(const char* src, int32_t src_len, uint8_t* dest, int32_t* dest_len)
{
    // A negative length would put the source's end before its start.
    if (src == nullptr || src_len < 0 || dest_len == nullptr) {
        return false;
    }

    const int32_t room = *dest_len;
    bool overflow = dest == nullptr;
    int32_t written = 0;
    const char* in = src;
    const char* const end = src + src_len;

    for (;;) {
        // Fast path: runs of four characters that all have a value, as many
        // as both the source and the room hold, so that no group in the run
        // needs a room check. A NUL or any other byte without a value stops
        // the run where it stands.
        if (!overflow) {
            const ptrdiff_t groups = std::min<ptrdiff_t>((end - in) / 4, (room - written) / 3);
            if (groups > 0) {
                const char* const run_end = in + groups * 4;
                uint8_t* out = dest;
                while (in != run_end) {
                    const uint32_t value = whole_group(in);
                    if ((value & NO_VALUE_SHIFTED) != 0) {
                        break;
                    }
                    out[0] = static_cast<uint8_t>(value >> 16);
                    out[1] = static_cast<uint8_t>(value >> 8);
                    out[2] = static_cast<uint8_t>(value);
                    out += 3;
                    in += 4;
                }
                written += static_cast<int32_t>(out - dest);
                dest = out;
            }
        }

        // A group begins here on every turn; a NUL in that place ends the text.
        if (in == end || *in == '\0') {
            break;
        }

        // Slow path: gather up to four characters with a value, skipping the
        // rest, until the source ends.
        uint32_t value = 0;
        int32_t taken = 0;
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
