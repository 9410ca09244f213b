#include "protect/sodium_ready.h"

#include <sodium.h>

bool sodium_ready()
{
    // A function-local static: initialised once, thread-safely, on the
    // first call rather than at program start.
    static const bool ready = sodium_init() >= 0;
    return ready;
}
