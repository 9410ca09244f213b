// CryptUnprotectData on arbitrary blobs against a real key store in a
// temporary home. A few blobs are made at start-up; an input is either a
// blob of its own (first byte even) or an edit of one of those (first byte
// odd: which blob, a length change and an XOR mask), which reaches the
// authenticated part with the store's real key id. Rules:
// - it succeeds only on a blob it made, byte for byte, and then gives back
//   exactly what was protected;
// - otherwise the code says why: a blob too short for the format or with the
//   wrong magic or version is ERROR_INVALID_DATA, one naming a key the store
//   does not hold is NTE_BAD_KEY_STATE, any other is NTE_BAD_DATA; the output
//   blob stays empty.
// Each blob is copied into a heap block of its exact size, so a read past its
// end is an AddressSanitizer report.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "protect/blob.h"
#include "protect/dpapi.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

struct made_blob {
    std::vector<uint8_t> plaintext;
    std::vector<uint8_t> blob;
};

std::string& home_path()
{
    static std::string path;
    return path;
}

void remove_home()
{
    std::error_code ignored;
    std::filesystem::remove_all(home_path(), ignored);
}

std::vector<made_blob>& made_blobs()
{
    static std::vector<made_blob> blobs;
    return blobs;
}

std::vector<uint8_t> protect(const std::vector<uint8_t>& plaintext)
{
    std::vector<uint8_t> input = plaintext;
    input.push_back(0);  // a non-null buffer even for an empty secret
    DATA_BLOB in{static_cast<DWORD>(plaintext.size()), input.data()};
    DATA_BLOB out{0, nullptr};
    if (CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out) == 0) {
        std::fprintf(stderr, "protect failed with %u\n", static_cast<unsigned>(GetLastError()));
        std::abort();
    }
    std::vector<uint8_t> blob(out.pbData, out.pbData + out.cbData);
    LocalFree(out.pbData);
    return blob;
}

// A fresh home per fuzzing process, so that the store holds exactly the key
// the blobs below were made under.
void make_store()
{
    char home[] = "/tmp/vurodoze-unprotect-fuzz-XXXXXX";
    fuzz_require(mkdtemp(home) != nullptr, "a temporary home can be made");
    home_path() = home;
    std::atexit(remove_home);
    setenv("HOME", home, 1);
    unsetenv("XDG_DATA_HOME");
    const std::vector<std::vector<uint8_t>> secrets = {
        {}, {'x'}, std::vector<uint8_t>(100, 0x5A), {0, 1, 2, 3, 4, 5, 6, 7}};
    for (const auto& secret : secrets) {
        made_blobs().push_back({secret, protect(secret)});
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
    static const uint8_t MAGIC[4] = {'V', 'Z', 'D', 'P'};
    if (blob.size() < BLOB_OVERHEAD || std::memcmp(blob.data(), MAGIC, sizeof MAGIC) != 0 ||
        blob[BLOB_VERSION_OFFSET] != BLOB_VERSION) {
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

    // Exactly the candidate's bytes on the heap; null for an empty blob.
    uint8_t* const bytes = candidate.empty() ? nullptr : new uint8_t[candidate.size()];
    if (bytes != nullptr) {
        std::memcpy(bytes, candidate.data(), candidate.size());
    }
    DATA_BLOB in{static_cast<DWORD>(candidate.size()), bytes};
    DATA_BLOB out{7, reinterpret_cast<BYTE*>(&in)};
    const BOOL opened = CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out);
    const DWORD code = opened != 0 ? 0 : GetLastError();
    delete[] bytes;

    const made_blob* made = find_made(candidate);
    fuzz_require((opened != 0) == (made != nullptr), "only a blob it made opens");
    if (opened != 0) {
        fuzz_require(std::vector<uint8_t>(out.pbData, out.pbData + out.cbData) == made->plaintext,
                     "an opened blob gives back exactly what was protected");
        LocalFree(out.pbData);
        return 0;
    }
    fuzz_require(out.cbData == 0 && out.pbData == nullptr, "a failed call leaves the output empty");
    fuzz_require(code == expected_failure(candidate), "the failure code says why");
    return 0;
}
