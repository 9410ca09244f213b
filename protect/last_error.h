// The per-thread failure code behind GetLastError.
#pragma once

#include "protect/dpapi.h"

// Records the code that GetLastError answers on this thread.
void set_last_error(DWORD code);

// Records code and answers FALSE, for the service calls' failure returns.
inline BOOL fail_with(DWORD code)
{
    set_last_error(code);
    return 0;
}
