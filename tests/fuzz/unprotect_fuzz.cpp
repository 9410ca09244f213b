// CryptUnprotectData on arbitrary blobs in a temporary home. An input with an
// odd first byte edits a blob made at start-up, so that it reaches the tag
// with the store's real key id. Only a made blob opens, to exactly its
// secret; any other gets the code its fault calls for, with the output
// empty. Each blob sits in a heap block of its size, so overreads report.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "protect/dpapi.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/support/files.h"
#include "tests/support/formats.h"
#include "tests/support/service.h"

namespace {

struct made_blob {
    byte_string plaintext;
    byte_string blob;
};

std::vector<made_blob>& made_blobs()
{
    static std::vector<made_blob> blobs;
    return blobs;
}

// A fresh home per fuzzing process, so that the store holds exactly the key
// the blobs below were made under; removed when the process exits.
void make_store()
{
    static const temporary_home home("unprotect-fuzz");
    const std::vector<byte_string> secrets = {
        {}, {'x'}, byte_string(100, 0x5A), {0, 1, 2, 3, 4, 5, 6, 7}};
    for (const auto& secret : secrets) {
        const call_result made = protect_bytes(secret);
        fuzz_require(made.ok, "protect works in a fresh home");
        made_blobs().push_back({secret, made.data});
    }
}

std::vector<uint8_t> edited_blob(const uint8_t* data, size_t size)
{
    const made_blob& base = made_blobs()[size > 1 ? data[1] % made_blobs().size() : 0];
    const auto delta = size > 2 ? static_cast<int8_t>(data[2]) : 0;
    const auto new_size =
        static_cast<size_t>(std::max<long>(0, static_cast<long>(base.blob.size()) + delta));
    std::vector<uint8_t> blob(base.blob);
    blob.resize(new_size, 0);
    for (size_t i = 3; i < size && i - 3 < new_size; ++i) {
        blob[i - 3] ^= data[i];
    }
    return blob;
}

const made_blob* find_made(const std::vector<uint8_t>& blob)
{
    for (const made_blob& made : made_blobs()) {
        if (made.blob == blob) {
            return &made;
        }
    }
    return nullptr;
}

DWORD expected_failure(const std::vector<uint8_t>& blob)
{
    if (blob.size() < BLOB_OVERHEAD ||
        std::memcmp(blob.data(), blob_magic_and_version().data(), BLOB_KEY_ID_OFFSET) != 0) {
        return ERROR_INVALID_DATA;
    }
    const std::vector<uint8_t>& ours = made_blobs().front().blob;
    if (std::memcmp(blob.data() + BLOB_KEY_ID_OFFSET, ours.data() + BLOB_KEY_ID_OFFSET,
                    KEY_ID_SIZE) != 0) {
        return NTE_BAD_KEY_STATE;
    }
    return NTE_BAD_DATA;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/)
{
    make_store();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 16) {
        return 0;
    }
    const std::vector<uint8_t> candidate =
        size > 0 && (data[0] & 1) != 0
            ? edited_blob(data, size)
            : std::vector<uint8_t>(data + (size > 0 ? 1 : 0), data + size);

    // Exactly the candidate's bytes on the heap, as the wrapper passes them.
    const call_result opened = unprotect_bytes(candidate);
    const made_blob* made = find_made(candidate);
    fuzz_require(opened.ok == (made != nullptr), "only a blob it made opens");
    if (opened.ok) {
        fuzz_require(opened.data == made->plaintext,
                     "an opened blob gives back exactly what was protected");
        return 0;
    }
    fuzz_require(opened.out_cleared, "a failed call leaves the output empty");
    fuzz_require(opened.error == expected_failure(candidate), "the failure code says why");
    return 0;
}
