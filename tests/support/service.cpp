/*
 * Runs CryptProtectData or CryptUnprotectData over a byte string, with every optional argument
 * null and the flags 0. call copies the input into a heap block of exactly its size and points the
 * output blob at a static byte with a nonzero length. It records success, the error code, and what
 * happened to the output blob, then copies the returned bytes and frees them with LocalFree.
 */
#include "tests/support/service.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace {

using service_call = BOOL (*)(DATA_BLOB* data_in, DATA_BLOB* data_out);

BOOL protect_call(DATA_BLOB* data_in, DATA_BLOB* data_out)
{
    return CryptProtectData(data_in, nullptr, nullptr, nullptr, nullptr, 0, data_out);
}

BOOL unprotect_call(DATA_BLOB* data_in, DATA_BLOB* data_out)
{
    return CryptUnprotectData(data_in, nullptr, nullptr, nullptr, nullptr, 0, data_out);
}

call_result call(service_call service, const byte_string& input)
{
    const std::unique_ptr<uint8_t[]> block(input.empty() ? nullptr : new uint8_t[input.size()]);
    std::copy(input.begin(), input.end(), block.get());
    DATA_BLOB in{static_cast<DWORD>(input.size()), block.get()};
    static BYTE garbage = 0;
    // A length of 7 and a non-null pointer, so out_non_null and out_cleared show whether the
    // service reset them.
    DATA_BLOB out{7, &garbage};
    call_result result;
    result.ok = service(&in, &out) != 0;
    result.out_non_null = out.pbData != nullptr;
    if (!result.ok) {
        result.error = GetLastError();
        result.out_cleared = out.pbData == nullptr && out.cbData == 0;
        return result;
    }
    result.data.assign(out.pbData, out.pbData + out.cbData);
    // LocalFree returns null on success and the handle itself on failure.
    if (LocalFree(out.pbData) != nullptr) {
        throw std::logic_error("LocalFree refused the buffer the service returned");
    }
    return result;
}

}  // namespace

call_result protect_bytes(const byte_string& plaintext)
{
    return call(protect_call, plaintext);
}

call_result unprotect_bytes(const byte_string& blob)
{
    return call(unprotect_call, blob);
}
