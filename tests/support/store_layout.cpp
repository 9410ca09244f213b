/*
 * Reads the 16-byte key id held at bytes 5 through 20 and turns it into hex, which is the key's
 * file name, and predicts the sorted entry list of a store that holds one key.
 */
#include "tests/support/store_layout.h"

#include <algorithm>

#include "tests/support/test_files.h"

namespace {
constexpr size_t KEY_ID_AT = 5;
constexpr size_t KEY_ID_SIZE = 16;
}  // namespace

std::string key_id_hex_of(const uint8_t* bytes, size_t size)
{
    if (size < KEY_ID_AT + KEY_ID_SIZE) {
        return "";
    }
    static const char* const DIGITS = "0123456789abcdef";
    std::string hex;
    for (size_t i = KEY_ID_AT; i < KEY_ID_AT + KEY_ID_SIZE; ++i) {
        // High nibble first: the byte 0xa7 becomes "a7".
        hex += DIGITS[bytes[i] >> 4];
        hex += DIGITS[bytes[i] & 15];
    }
    return hex;
}

std::vector<std::string> one_key_store(const std::string& store)
{
    const std::string key = read_file(store + "/current");
    const std::string id = key_id_hex_of(reinterpret_cast<const uint8_t*>(key.data()), key.size());
    if (id.empty()) {
        return {};
    }
    std::vector<std::string> entries{"current", id + ".key"};
    std::sort(entries.begin(), entries.end());
    return entries;
}
