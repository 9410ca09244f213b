// Buffers the service hands to its callers, released with LocalFree.
#pragma once

#include <cstddef>

#include "protect/dpapi.h"

// Allocates size bytes for LocalFree to release. Answers a valid, distinct
// pointer even for size 0, since callers treat null as failure. Null when
// memory runs out.
BYTE* local_alloc(size_t size);
