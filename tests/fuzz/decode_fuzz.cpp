// The decoder on any bytes, any source length, any room and a null
// destination, compared with a plain model of the decoding rules: the answer,
// the reported length, the bytes written and the bytes left alone must all
// agree. The source and the destination are heap blocks of exactly the given
// sizes, so a read or write past either end is an AddressSanitizer report.
#include <cstdint>
#include <cstring>
#include <vector>

#include "codec/base64.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

constexpr uint8_t CANARY = 0xA5;

int character_value(uint8_t c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

struct model_result {
    bool answer;
    int64_t length;
};

// One group at a time, exactly as the rules read: a NUL ends the text only
// where a group begins, characters without a value are skipped, and a group
// closes after four values or at the end of the source.
model_result model_decode(const uint8_t* src, int32_t src_len, uint8_t* dest, int64_t room,
                          bool dest_is_null)
{
    bool overflow = dest_is_null;
    int64_t written = 0;
    int32_t at = 0;
    while (at < src_len && src[at] != 0) {
        uint32_t value = 0;
        int bits = 0;
        int taken = 0;
        while (taken < 4 && at < src_len) {
            const int v = character_value(src[at++]);
            if (v >= 0) {
                value = value * 64 + static_cast<uint32_t>(v);
                bits += 6;
                ++taken;
            }
        }
        const int k = bits / 8;
        if (!overflow && written + k > room) {
            overflow = true;
        }
        value <<= 24 - bits;
        for (int i = 0; i < k; ++i) {
            if (!overflow) {
                dest[written + i] = static_cast<uint8_t>((value >> 16) & 0xFF);
            }
            value <<= 8;
        }
        written += k;
    }
    return {!overflow, written};
}

struct fuzz_case {
    int32_t src_len;
    int32_t room;
    bool null_dest;
    const uint8_t* text;
    size_t text_size;
};

// The first four bytes choose the case: a source length up to the text's
// size, a room (sometimes negative, sometimes far beyond the text), and
// whether the destination is null. The rest is the text.
fuzz_case read_case(const uint8_t* data, size_t size)
{
    fuzz_case c{0, 0, false, data, size};
    if (size < 4) {
        c.src_len = static_cast<int32_t>(size);
        c.room = static_cast<int32_t>(size);
        return c;
    }
    const uint8_t shape = data[0];
    const uint16_t room_pick = static_cast<uint16_t>(data[1] | (data[2] << 8));
    const uint8_t length_pick = data[3];
    c.text = data + 4;
    c.text_size = size - 4;
    const auto text_size = static_cast<int32_t>(c.text_size);
    // Mostly the whole text; sometimes a shorter prefix of it.
    c.src_len =
        (shape & 0x80) != 0 ? static_cast<int32_t>(length_pick % (c.text_size + 1)) : text_size;
    c.null_dest = (shape & 0x07) == 0;
    switch ((shape >> 3) & 0x03) {
        case 0:
            c.room = c.src_len;
            break;  // what the commands give
        case 1:
            c.room = static_cast<int32_t>(room_pick % 64);
            break;  // tight rooms
        case 2:
            c.room = -static_cast<int32_t>(room_pick % 8) - 1;
            break;
        default:
            c.room = c.src_len + static_cast<int32_t>(room_pick % 16);
            break;
    }
    return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 20) {
        return 0;
    }
    const fuzz_case c = read_case(data, size);

    // Exactly src_len bytes on the heap: anything past them is out of bounds.
    std::vector<char> src(c.text, c.text + c.src_len);
    const size_t dest_size = c.room > 0 ? static_cast<size_t>(c.room) : 0;
    std::vector<uint8_t> dest(dest_size, CANARY);
    std::vector<uint8_t> expected(dest_size, CANARY);

    int32_t length = c.room;
    // A zero-sized vector may have no storage; a one-byte block stands in so
    // that the destination is still non-null, as the commands pass it.
    uint8_t empty_room = CANARY;
    uint8_t* const dest_pointer =
        c.null_dest ? nullptr : (dest_size > 0 ? dest.data() : &empty_room);
    const bool answer =
        base64_decode(src.empty() ? "" : src.data(), c.src_len, dest_pointer, &length);

    const model_result model = model_decode(reinterpret_cast<const uint8_t*>(src.data()), c.src_len,
                                            expected.data(), c.room, c.null_dest);
    fuzz_require(answer == model.answer, "answer matches the model");
    fuzz_require(length == model.length, "reported length is the decoded length");
    fuzz_require(length <= c.src_len, "a character yields at most six bits");
    fuzz_require(dest == expected, "written bytes and untouched bytes match the model");
    fuzz_require(empty_room == CANARY, "nothing written into a zero room");
    if (!c.null_dest && c.room >= c.src_len) {
        fuzz_require(answer, "a room as long as the source always suffices");
    }

    // Null source or length reference: false, and nothing touched.
    int32_t untouched = 12345;
    fuzz_require(!base64_decode(nullptr, c.src_len, dest_pointer, &untouched) && untouched == 12345,
                 "null source is refused untouched");
    fuzz_require(!base64_decode(src.data(), c.src_len, dest_pointer, nullptr),
                 "null length reference is refused");
    fuzz_require(dest == expected, "refused calls write nothing");
    return 0;
}
