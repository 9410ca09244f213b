// Sample data for the codec benchmarks, made once per size and shared by our
// codec and OpenSSL's so that both do exactly the same work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// How often a space breaks the text of a "spaced" sample, in characters.
inline constexpr size_t SPACE_EVERY = 76;

// `size` pseudo-random bytes; the same bytes on every run.
std::vector<uint8_t> sample_bytes(size_t size);

// Padded Base64 text of close to `size` characters, made of whole groups so
// that a strict decoder accepts it too; with `spaced`, a space follows every
// SPACE_EVERY characters and counts towards the size.
std::string sample_text(size_t size, bool spaced);
