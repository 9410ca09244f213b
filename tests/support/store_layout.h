// What a key store looks like from outside, for tests that check that a run
// left exactly what it should.
#pragma once

#include <string>
#include <vector>

// The entries, as list_entries gives them, of a store that holds one key
// whose name is known to be on disk: `current` and the same file linked as
// "<key id>.key". Empty when `current` cannot be read as a key.
std::vector<std::string> one_key_store(const std::string& store);
