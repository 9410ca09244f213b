// The two data protection calls over byte strings, as the commands make
// them: no description, entropy, prompt or flags. Tests that use these link
// the service (or stand-ins of their own).
#pragma once

#include "protect/dpapi.h"
#include "tests/support/bytes.h"

struct call_result {
    bool ok = false;
    DWORD error = 0;            // GetLastError after a failure
    byte_string data;           // the returned bytes after a success
    bool out_non_null = false;  // the output blob got a buffer, even for no bytes
    bool out_cleared = false;   // a failure left the output blob 0 and null
};

// The input sits in a heap block of exactly its size (none for no bytes), so
// that a read past its end is a sanitizer report, and the output blob starts
// out holding garbage, as a caller's may. Throws when LocalFree refuses the
// returned buffer.
call_result protect_bytes(const byte_string& plaintext);
call_result unprotect_bytes(const byte_string& blob);
