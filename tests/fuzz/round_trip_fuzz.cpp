// Encode then decode gives back the bytes, the way the commands size their
// buffers: the length rule always leaves room for the encoder, the text is
// one padded line over the alphabet, and a decode buffer as long as the text
// always holds the result. The first four bytes also drive the length rule's
// limit over the whole 32-bit range.
#include <cstdint>
#include <cstring>
#include <vector>

#include "codec/base64.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

bool is_alphabet(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

void check_length_rule(int32_t n)
{
    for (uint32_t flags = 0; flags < 4; ++flags) {
        bool raised = false;
        int32_t room = 0;
        try {
            room = base64_encoded_length(n, flags);
        } catch (const base64_length_error& error) {
            raised = true;
            fuzz_require(error.status == E_FAIL, "the length-limit error carries E_FAIL");
        }
        fuzz_require(raised == (n > BASE64_MAX_SOURCE_LENGTH), "the limit is 536,870,911 bytes");
        // The rule's values are the length-rule table's (tests/codec); here
        // only what holds across the whole range: room at least for the
        // padded text, and never less with line breaks than without.
        if (!raised && flags == 0) {
            fuzz_require(room >= (static_cast<int64_t>(n) + 2) / 3 * 4 &&
                             room >= base64_encoded_length(n, BASE64_NO_CRLF),
                         "the commands' room holds the padded text");
        }
    }
}

void check_text_shape(const char* text, int32_t count, size_t n)
{
    fuzz_require(count == static_cast<int32_t>((n + 2) / 3 * 4), "text is 4 * ceil(n / 3) long");
    const int32_t pads = n % 3 == 0 ? 0 : static_cast<int32_t>(3 - n % 3);
    for (int32_t i = 0; i < count; ++i) {
        const bool pad_place = i >= count - pads;
        fuzz_require(pad_place ? text[i] == '=' : is_alphabet(text[i]),
                     "alphabet characters, then only the needed pad characters");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size >= 4) {
        int32_t n = 0;
        std::memcpy(&n, data, sizeof n);
        check_length_rule(n < 0 ? -(n + 1) : n);
    }
    if (size > 1 << 20) {
        return 0;
    }
    const auto n = static_cast<int32_t>(size);
    std::vector<uint8_t> bytes(data, data + size);
    uint8_t empty_source = 0;
    const uint8_t* const source = size > 0 ? bytes.data() : &empty_source;

    // The room the commands use: the rule with flags 0.
    const int32_t room = base64_encoded_length(n, 0);
    std::vector<char> text(static_cast<size_t>(room) + 1);
    int32_t count = room;
    fuzz_require(base64_encode(source, n, text.data(), &count), "the rule's room always suffices");
    check_text_shape(text.data(), count, size);
    fuzz_require(count <= base64_encoded_length(n, BASE64_NO_CRLF),
                 "text fits the room without line breaks");

    // The smallest room the encoder accepts, and one less.
    const int32_t exact = base64_encoded_length(n, BASE64_NO_CRLF);
    std::vector<char> tight(static_cast<size_t>(exact) + 1, '#');
    int32_t tight_count = exact;
    fuzz_require(base64_encode(source, n, tight.data(), &tight_count) && tight_count == count &&
                     std::memcmp(tight.data(), text.data(), static_cast<size_t>(count)) == 0,
                 "the room without line breaks suffices and gives the same text");
    if (exact > 0) {
        std::vector<char> short_room(static_cast<size_t>(exact), '#');
        int32_t short_count = exact - 1;
        fuzz_require(
            !base64_encode(source, n, short_room.data(), &short_count) && short_count == exact - 1,
            "one character less is refused and the length kept");
        fuzz_require(short_room == std::vector<char>(static_cast<size_t>(exact), '#'),
                     "a refused encode writes nothing");
    }

    // Decode into a buffer as long as the text, as the decrypt command does,
    // then into exactly n bytes.
    std::vector<uint8_t> decoded(static_cast<size_t>(count) + 1);
    int32_t decoded_count = count;
    fuzz_require(base64_decode(text.data(), count, decoded.data(), &decoded_count),
                 "the text decodes into a buffer as long as itself");
    fuzz_require(decoded_count == n && std::memcmp(decoded.data(), source, size) == 0,
                 "decode gives back the bytes");

    std::vector<uint8_t> exact_bytes(size);
    int32_t exact_count = n;
    uint8_t* const exact_dest = size > 0 ? exact_bytes.data() : &empty_source;
    fuzz_require(base64_decode(text.data(), count, exact_dest, &exact_count) && exact_count == n &&
                     (size == 0 || std::memcmp(exact_bytes.data(), source, size) == 0),
                 "exactly n bytes of room suffice");
    return 0;
}
