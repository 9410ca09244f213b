/*
 * Chooses a zeroing call the compiler may not drop: SecureZeroMemory on Windows, explicit_bzero
 * elsewhere.
 */
#include "cli/wipe.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <string.h>
#endif

void wipe_memory(void* memory, size_t size)
{
#ifdef _WIN32
    SecureZeroMemory(memory, size);
#else
    explicit_bzero(memory, size);
#endif
}
