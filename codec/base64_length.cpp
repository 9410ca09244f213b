#include "codec/base64.h"

namespace {
constexpr int64_t LINE_LENGTH = 76;
}

int32_t base64_encoded_length(int32_t src_len, uint32_t flags)
{
    const int64_t fourfold = static_cast<int64_t>(src_len) * 4;
    if (fourfold > INT32_MAX) {
        throw base64_length_error{E_FAIL};
    }
    int64_t length = fourfold / 3;
    if ((flags & BASE64_NO_PAD) == 0) {
        length += src_len % 3;
    }
    const int64_t lines = length / LINE_LENGTH;
    // Lines are counted before rounding up to whole groups. For src_len 5 with padding: 20/3=6,
    // plus 2 gives 8, 0 lines, rounded to 8, plus a two-character break gives 10.
    length = (length + 3) & ~int64_t{3};
    if ((flags & BASE64_NO_CRLF) == 0) {
        length += 2 * lines + 2;
    }
    return static_cast<int32_t>(length);
}
