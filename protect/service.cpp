// The service behind the platform's names: CryptProtectData,
// CryptUnprotectData, the buffers they hand out and LocalFree, and
// GetLastError.
#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "protect/blob.h"
#include "protect/dpapi.h"
#include "protect/key_file.h"
#include "protect/key_store.h"
#include "protect/store_dir.h"

namespace {

// Constant-initialised, so it costs nothing at start-up.
thread_local DWORD last_error_code = 0;

// Records code for GetLastError and answers FALSE, for the calls' failure
// returns.
BOOL fail_with(DWORD code)
{
    last_error_code = code;
    return 0;
}

// Lazy libsodium start-up, so that runs which never reach a service call
// (usage text, bad Base64) pay nothing for it. A function-local static:
// initialised once, thread-safely, on the first call rather than at program
// start. False if libsodium cannot start, in practice when the system's
// random source is unavailable.
bool sodium_ready()
{
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// A buffer handed to the caller carries its size in front of it, so that
// LocalFree knows how much to wipe. The header is as large as malloc's
// alignment so that the block the caller sees keeps that alignment.
constexpr size_t LOCAL_HEADER_SIZE = alignof(std::max_align_t);
static_assert(LOCAL_HEADER_SIZE >= sizeof(size_t));

// Allocates size bytes for LocalFree to release. Answers a valid, distinct
// pointer even for size 0, since callers treat null as failure. Null when
// memory runs out.
BYTE* local_alloc(size_t size)
{
    if (size > SIZE_MAX - LOCAL_HEADER_SIZE) {
        return nullptr;
    }
    auto* base = static_cast<BYTE*>(std::malloc(LOCAL_HEADER_SIZE + size));
    if (base == nullptr) {
        return nullptr;
    }
    std::memcpy(base, &size, sizeof size);
    return base + LOCAL_HEADER_SIZE;
}

// With a null id, the current key, made on first use; otherwise the key
// with that id, from the store as it is: nothing is created. The store
// directory is open only for the lookup.
DWORD key_from_store(const uint8_t (*id)[KEY_ID_SIZE], master_key* key)
{
    store_directory store;
    const DWORD code = open_store(id == nullptr, &store);
    if (code != 0) {
        return code;
    }
    return id == nullptr ? load_current_key(store, key) : find_key(store, *id, key);
}

// The longest single argument Linux passes to a program: MAX_ARG_STRLEN is
// 32 pages, with the terminating NUL. Pages are at least 4 KiB, so this is
// the figure on every machine.
constexpr size_t LONGEST_ARGUMENT = 32 * 4096 - 1;

// The largest blob whose Base64 text (four characters for every three bytes
// or part of three) still fits in one argument: 98,301 bytes, for a secret
// of at most 98,240.
constexpr size_t LARGEST_BLOB = LONGEST_ARGUMENT / 4 * 3;

DWORD protect_input(const DATA_BLOB& input, DATA_BLOB* output)
{
    // A blob is only of use if `-d` can be given it again: one that no
    // command line can carry is refused before any key is touched, rather
    // than printed as a success that cannot be undone.
    const size_t blob_size = size_t{input.cbData} + BLOB_OVERHEAD;
    if (blob_size > LARGEST_BLOB) {
        return ERROR_FILENAME_EXCED_RANGE;
    }
    if (!sodium_ready()) {
        return ERROR_READ_FAULT;
    }
    master_key key;
    const DWORD code = key_from_store(nullptr, &key);
    if (code != 0) {
        return code;
    }
    BYTE* blob = local_alloc(blob_size);
    if (blob == nullptr) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    seal_blob(input.pbData, input.cbData, key, blob);
    *output = DATA_BLOB{static_cast<DWORD>(blob_size), blob};
    return 0;
}

DWORD unprotect_input(const DATA_BLOB& input, DATA_BLOB* output)
{
    const BYTE* blob = input.pbData;
    const size_t blob_size = input.cbData;
    // An empty blob may come without a pointer.
    DWORD code = blob == nullptr ? ERROR_INVALID_DATA : check_blob_header(blob, blob_size);
    if (code != 0) {
        return code;
    }
    if (!sodium_ready()) {
        return ERROR_READ_FAULT;
    }
    uint8_t key_id[KEY_ID_SIZE];
    std::memcpy(key_id, blob + BLOB_KEY_ID_OFFSET, KEY_ID_SIZE);
    master_key key;
    code = key_from_store(&key_id, &key);
    if (code != 0) {
        return code;
    }
    const size_t plaintext_size = blob_size - BLOB_OVERHEAD;
    BYTE* plaintext = local_alloc(plaintext_size);
    if (plaintext == nullptr) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    if (!open_blob(blob, blob_size, key, plaintext)) {
        LocalFree(plaintext);
        return NTE_BAD_DATA;
    }
    *output = DATA_BLOB{static_cast<DWORD>(plaintext_size), plaintext};
    return 0;
}

// What one call does with its input once the opening has passed: 0 with the
// output filled, or the code of its failure.
using call_body = DWORD (*)(const DATA_BLOB& input, DATA_BLOB* output);

// The opening both calls share, then the call's own body. The call must name
// its two blobs, the input's bytes must be there (or empty), and it must
// leave unset everything this service does not support: a description,
// entropy, the reserved pointer, a prompt and flags. Refusing those keeps a
// caller from believing they took effect. The input is taken before the
// output is emptied, since a caller may pass one blob as both; the output
// stays empty unless the call succeeds.
BOOL run_call(call_body body, const DATA_BLOB* data_in, const void* description,
              const DATA_BLOB* entropy, const void* reserved,
              const CRYPTPROTECT_PROMPTSTRUCT* prompt, DWORD flags, DATA_BLOB* data_out)
{
    const bool supported = data_in != nullptr && data_out != nullptr && description == nullptr &&
                           entropy == nullptr && reserved == nullptr && prompt == nullptr &&
                           flags == 0 && (data_in->pbData != nullptr || data_in->cbData == 0);
    if (!supported) {
        return fail_with(ERROR_INVALID_PARAMETER);
    }
    const DATA_BLOB input = *data_in;
    *data_out = DATA_BLOB{0, nullptr};
    const DWORD code = body(input, data_out);
    return code == 0 ? 1 : fail_with(code);
}

}  // namespace

BOOL CryptProtectData(DATA_BLOB* pDataIn, LPCWSTR szDataDescr, DATA_BLOB* pOptionalEntropy,
                      PVOID pvReserved, CRYPTPROTECT_PROMPTSTRUCT* pPromptStruct, DWORD dwFlags,
                      DATA_BLOB* pDataOut)
{
    return run_call(protect_input, pDataIn, szDataDescr, pOptionalEntropy, pvReserved,
                    pPromptStruct, dwFlags, pDataOut);
}

BOOL CryptUnprotectData(DATA_BLOB* pDataIn, LPWSTR* ppszDataDescr, DATA_BLOB* pOptionalEntropy,
                        PVOID pvReserved, CRYPTPROTECT_PROMPTSTRUCT* pPromptStruct, DWORD dwFlags,
                        DATA_BLOB* pDataOut)
{
    return run_call(unprotect_input, pDataIn, ppszDataDescr, pOptionalEntropy, pvReserved,
                    pPromptStruct, dwFlags, pDataOut);
}

HLOCAL LocalFree(HLOCAL hMem)
{
    if (hMem == nullptr) {
        return nullptr;
    }
    BYTE* base = static_cast<BYTE*>(hMem) - LOCAL_HEADER_SIZE;
    size_t size = 0;
    std::memcpy(&size, base, sizeof size);
    // Plaintext comes back to callers in these buffers: never hand it back
    // to the allocator readable.
    sodium_memzero(hMem, size);
    std::free(base);
    return nullptr;
}

DWORD GetLastError()
{
    return last_error_code;
}
