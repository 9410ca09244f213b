/*
 * Implements CryptUnprotectData: checks the call and the blob's header, fetches the master key
 * whose id the header carries, and authenticates and decrypts the rest into a buffer from
 * local_alloc. The key is wiped right after decryption, before the result is looked at, so a tag
 * mismatch and a success both leave no key behind.
 */
#include <sodium.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "protect/blob_format.h"
#include "protect/call_parameters.h"
#include "protect/dpapi.h"
#include "protect/key_store.h"
#include "protect/last_error.h"
#include "protect/local_memory.h"
#include "protect/sodium_ready.h"
#include "protect/store_dir.h"

namespace {

// The key a blob names, from the store as it is: nothing is created.
DWORD named_key(const uint8_t (&id)[KEY_ID_SIZE], master_key* key)
{
    store_location location{};
    store_directory store{-1, 0};
    // The descriptor is closed whatever find_key answers.
    DWORD code = open_store(false, &location, &store);
    if (code != 0) {
        return code;
    }
    code = find_key(store, id, key);
    close(store.fd);
    return code;
}

}  // namespace

BOOL CryptUnprotectData(DATA_BLOB* pDataIn, LPWSTR* ppszDataDescr, DATA_BLOB* pOptionalEntropy,
                        PVOID pvReserved, CRYPTPROTECT_PROMPTSTRUCT* pPromptStruct, DWORD dwFlags,
                        DATA_BLOB* pDataOut)
{
    if (!call_parameters_supported(pDataIn, ppszDataDescr, pOptionalEntropy, pvReserved,
                                   pPromptStruct, dwFlags, pDataOut)) {
        return fail_with(ERROR_INVALID_PARAMETER);
    }
    const BYTE* blob = pDataIn->pbData;
    const size_t blob_size = pDataIn->cbData;
    pDataOut->cbData = 0;
    pDataOut->pbData = nullptr;
    // An empty blob may come without a pointer.
    DWORD code = blob == nullptr ? ERROR_INVALID_DATA : check_blob_header(blob, blob_size);
    if (code != 0) {
        return fail_with(code);
    }
    if (!sodium_ready()) {
        return fail_with(ERROR_READ_FAULT);
    }

    uint8_t key_id[KEY_ID_SIZE];
    // Copied into an array of its own because named_key takes a fixed-size array, not a pointer
    // into the blob.
    std::memcpy(key_id, blob + BLOB_KEY_ID_OFFSET, KEY_ID_SIZE);
    master_key key{};
    code = named_key(key_id, &key);
    if (code != 0) {
        return fail_with(code);
    }
    // The header check guarantees at least 61 bytes, so this cannot wrap: a 71-byte blob yields 10
    // bytes.
    const size_t plaintext_size = blob_size - BLOB_OVERHEAD;
    BYTE* plaintext = local_alloc(plaintext_size);
    if (plaintext == nullptr) {
        wipe_master_key(&key);
        return fail_with(ERROR_NOT_ENOUGH_MEMORY);
    }
    // Ciphertext and tag go in together, blob_size - 45 bytes; libsodium answers 0 only when the
    // tag over header and ciphertext matches.
    const int opened = crypto_aead_xchacha20poly1305_ietf_decrypt(
        plaintext, nullptr, nullptr, blob + BLOB_HEADER_SIZE, blob_size - BLOB_HEADER_SIZE, blob,
        BLOB_HEADER_SIZE, blob + BLOB_NONCE_OFFSET, key.key);
    wipe_master_key(&key);
    if (opened != 0) {
        // A failed tag returns no data: the buffer is released and pDataOut stays empty.
        LocalFree(plaintext);
        return fail_with(NTE_BAD_DATA);
    }
    pDataOut->cbData = static_cast<DWORD>(plaintext_size);
    pDataOut->pbData = plaintext;
    return 1;
}
