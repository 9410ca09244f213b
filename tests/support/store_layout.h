// What a key store looks like from outside, for tests that check that a run
// left exactly what it should.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The key id that a key file or a blob carries (both hold it at offset 5),
// as the 32 lower-case hex digits of the key's file name; empty when the
// bytes are too short to hold one.
std::string key_id_hex_of(const uint8_t* bytes, size_t size);

// The entries, as list_entries gives them, of a store that holds one key
// whose name is known to be on disk: `current` and the same file linked as
// "<key id>.key". Empty when `current` cannot be read as a key.
std::vector<std::string> one_key_store(const std::string& store);
