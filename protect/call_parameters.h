// The parameter rules both service calls share.
#pragma once

#include "protect/dpapi.h"

// True when the call names its two blobs, the input's bytes are there
// (or empty), and it leaves unset everything this service does not support:
// a description, entropy, the reserved pointer, a prompt and flags.
// Refusing those keeps a caller from believing they took effect.
inline bool call_parameters_supported(const DATA_BLOB* data_in, const void* description,
                                      const DATA_BLOB* entropy, const void* reserved,
                                      const CRYPTPROTECT_PROMPTSTRUCT* prompt, DWORD flags,
                                      const DATA_BLOB* data_out)
{
    return data_in != nullptr && data_out != nullptr && description == nullptr &&
           entropy == nullptr && reserved == nullptr && prompt == nullptr && flags == 0 &&
           (data_in->pbData != nullptr || data_in->cbData == 0);
}
