#include "protect/local_memory.h"

#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {
// The block's size sits in front of it so that LocalFree knows how much to
// wipe. The header is as large as malloc's alignment so that the block the
// caller sees keeps that alignment.
constexpr size_t HEADER_SIZE = alignof(std::max_align_t);
static_assert(HEADER_SIZE >= sizeof(size_t));
}  // namespace

BYTE* local_alloc(size_t size)
{
    if (size > SIZE_MAX - HEADER_SIZE) {
        return nullptr;
    }
    auto* base = static_cast<BYTE*>(std::malloc(HEADER_SIZE + size));
    if (base == nullptr) {
        return nullptr;
    }
    std::memcpy(base, &size, sizeof size);
    return base + HEADER_SIZE;
}

HLOCAL LocalFree(HLOCAL hMem)
{
    if (hMem == nullptr) {
        return nullptr;
    }
    BYTE* base = static_cast<BYTE*>(hMem) - HEADER_SIZE;
    size_t size = 0;
    std::memcpy(&size, base, sizeof size);
    // Plaintext comes back to callers in these buffers: never hand it back
    // to the allocator readable.
    sodium_memzero(hMem, size);
    std::free(base);
    return nullptr;
}
