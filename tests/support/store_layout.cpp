#include "tests/support/store_layout.h"

#include <algorithm>
#include <cstdint>

#include "tests/support/test_files.h"

namespace {
constexpr size_t KEY_ID_AT = 5;
constexpr size_t KEY_ID_SIZE = 16;
}  // namespace

std::vector<std::string> one_key_store(const std::string& store)
{
    const std::string key = read_file(store + "/current");
    if (key.size() < KEY_ID_AT + KEY_ID_SIZE) {
        return {};
    }
    static const char* const DIGITS = "0123456789abcdef";
    std::string id_name;
    for (size_t i = KEY_ID_AT; i < KEY_ID_AT + KEY_ID_SIZE; ++i) {
        const auto byte = static_cast<uint8_t>(key[i]);
        id_name += DIGITS[byte >> 4];
        id_name += DIGITS[byte & 15];
    }
    id_name += ".key";
    std::vector<std::string> entries{"current", id_name};
    std::sort(entries.begin(), entries.end());
    return entries;
}
