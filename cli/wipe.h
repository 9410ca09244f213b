#pragma once

#include <cstddef>

// Overwrites memory with zeros in a way the compiler may not drop, for
// secrets about to be released or left behind.
void wipe_memory(void* memory, size_t size);
