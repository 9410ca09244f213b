// Bytes and their Base64 text, for tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using byte_string = std::vector<uint8_t>;

byte_string bytes_of(std::string_view text);
std::string text_of(const byte_string& bytes);

// One padded line, as the commands print it; through the product's codec,
// which throws when it refuses.
std::string to_base64(const byte_string& bytes);
// Every alphabet character counts, everything else is skipped.
byte_string from_base64(const std::string& text);

// The key id a key file or a blob carries (both at the same offset), as the
// 32 lower-case hex digits
// of the key's file name; empty when the bytes are too short to hold one.
std::string key_id_hex_of(const byte_string& bytes);
