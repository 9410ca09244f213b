/*
 * Implements CryptProtectData: checks the call, loads the account's current master key, made on
 * first use, and seals the input into a buffer from local_alloc laid out as blob_format.h gives.
 * Once the parameters pass, pDataOut is cleared before anything else can fail, and the key is
 * wiped as soon as encryption is done or the allocation fails.
 */
#include <sodium.h>
#include <unistd.h>

#include <cstdint>

#include "protect/blob_format.h"
#include "protect/call_parameters.h"
#include "protect/dpapi.h"
#include "protect/key_store.h"
#include "protect/last_error.h"
#include "protect/local_memory.h"
#include "protect/sodium_ready.h"
#include "protect/store_dir.h"

namespace {

// The current key, made on first use, from a freshly opened store.
DWORD current_key(master_key* key)
{
    store_location location{};
    store_directory store{-1, 0};
    // true lets open_store make what is missing; the descriptor is closed whether or not the key
    // loads.
    DWORD code = open_store(true, &location, &store);
    if (code != 0) {
        return code;
    }
    code = load_current_key(location, store, key);
    close(store.fd);
    return code;
}

}  // namespace

BOOL CryptProtectData(DATA_BLOB* pDataIn, LPCWSTR szDataDescr, DATA_BLOB* pOptionalEntropy,
                      PVOID pvReserved, CRYPTPROTECT_PROMPTSTRUCT* pPromptStruct, DWORD dwFlags,
                      DATA_BLOB* pDataOut)
{
    if (!call_parameters_supported(pDataIn, szDataDescr, pOptionalEntropy, pvReserved,
                                   pPromptStruct, dwFlags, pDataOut)) {
        return fail_with(ERROR_INVALID_PARAMETER);
    }
    const BYTE* plaintext = pDataIn->pbData;
    const size_t plaintext_size = pDataIn->cbData;
    pDataOut->cbData = 0;
    pDataOut->pbData = nullptr;
    // The blob's size must fit cbData's 32 bits: with 61 bytes of overhead, any plaintext over
    // 4294967234 bytes is refused before a key is touched.
    if (plaintext_size > UINT32_MAX - BLOB_OVERHEAD) {
        return fail_with(ERROR_NOT_ENOUGH_MEMORY);
    }
    if (!sodium_ready()) {
        return fail_with(ERROR_READ_FAULT);
    }

    master_key key{};
    const DWORD code = current_key(&key);
    if (code != 0) {
        return fail_with(code);
    }
    const size_t blob_size = plaintext_size + BLOB_OVERHEAD;
    BYTE* blob = local_alloc(blob_size);
    if (blob == nullptr) {
        wipe_master_key(&key);
        return fail_with(ERROR_NOT_ENOUGH_MEMORY);
    }
    write_blob_header(blob, key.id);
    // Ciphertext and then the tag fill the space after the header: 10 bytes of plaintext give a
    // 71-byte blob.
    crypto_aead_xchacha20poly1305_ietf_encrypt(blob + BLOB_HEADER_SIZE, nullptr, plaintext,
                                               plaintext_size, blob, BLOB_HEADER_SIZE, nullptr,
                                               blob + BLOB_NONCE_OFFSET, key.key);
    wipe_master_key(&key);
    pDataOut->cbData = static_cast<DWORD>(blob_size);
    pDataOut->pbData = blob;
    return 1;
}
