#pragma once

#include "protect/dpapi.h"

// The one platform call in which the two commands differ.
using platform_call = BOOL (*)(DATA_BLOB* data_in, DATA_BLOB* data_out);

// The commands are twins: decode input_text, hand the bytes to `call`, print
// "<verb> succeeded." with the length and the result as one Base64 line, or
// "<verb> failed, error code N." on failure.
struct command_form {
    const char* verb;
    platform_call call;
};

void run_command(const command_form& form);
