#include "protect/last_error.h"

namespace {
// Constant-initialised, so it costs nothing at start-up.
thread_local DWORD last_error_code = 0;
}  // namespace

void set_last_error(DWORD code)
{
    last_error_code = code;
}

DWORD GetLastError()
{
    return last_error_code;
}
