// The standard Base64 alphabet and its reverse table, shared by the encoder
// and the decoder.
#pragma once

#include <array>
#include <cstdint>

inline constexpr char BASE64_ALPHABET[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Marks a byte outside the alphabet: its sign bit is set, so OR-ing four
// looked-up values tells at once whether all four had a value.
inline constexpr uint8_t BASE64_NO_VALUE = 0x80;

inline constexpr std::array<uint8_t, 256> BASE64_VALUES = [] {
    std::array<uint8_t, 256> values{};
    values.fill(BASE64_NO_VALUE);
    for (uint8_t value = 0; value < 64; ++value) {
        values[static_cast<uint8_t>(BASE64_ALPHABET[value])] = value;
    }
    return values;
}();
