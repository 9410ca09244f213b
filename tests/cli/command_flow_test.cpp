// The commands' shared flow in-process, with stand-in platform calls: what
// reaches the platform, and the failures that the real service never gives
// (results too large to print, memory running out).
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "protect/dpapi.h"

// The test links with --wrap=malloc: the commands' allocations come here, and
// a test can make the n-th of them fail. The names are the linker's.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" void* __real_malloc(size_t size);
namespace {
int mallocs_until_failure = 0;
}
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" void* __wrap_malloc(size_t size)
{
    if (mallocs_until_failure > 0 && --mallocs_until_failure == 0) {
        return nullptr;
    }
    return __real_malloc(size);
}

namespace {

DWORD last_error_code = 0;

BOOL fail_with(DWORD code)
{
    last_error_code = code;
    return 0;
}

// The stand-ins' result buffers, released by the LocalFree below.
BYTE* local_alloc(size_t size)
{
    return static_cast<BYTE*>(std::malloc(size == 0 ? 1 : size));
}

// What the platform's data protection calls do in this program: the test
// case's stand-in.
using stand_in_call = BOOL (*)(DATA_BLOB* data_in, DATA_BLOB* data_out);
stand_in_call stand_in = nullptr;

}  // namespace

// The four platform calls the commands make, in place of the service's: the
// front end's library links none of its own.
BOOL CryptProtectData(DATA_BLOB* pDataIn, LPCWSTR /*szDataDescr*/, DATA_BLOB* /*pOptionalEntropy*/,
                      PVOID /*pvReserved*/, CRYPTPROTECT_PROMPTSTRUCT* /*pPromptStruct*/,
                      DWORD /*dwFlags*/, DATA_BLOB* pDataOut)
{
    return stand_in(pDataIn, pDataOut);
}

BOOL CryptUnprotectData(DATA_BLOB* pDataIn, LPWSTR* /*ppszDataDescr*/,
                        DATA_BLOB* /*pOptionalEntropy*/, PVOID /*pvReserved*/,
                        CRYPTPROTECT_PROMPTSTRUCT* /*pPromptStruct*/, DWORD /*dwFlags*/,
                        DATA_BLOB* pDataOut)
{
    return stand_in(pDataIn, pDataOut);
}

namespace {
// The last result a stand-in made, and whether it was all zeros when it was
// released: Windows' own LocalFree does not wipe.
BYTE* result_block = nullptr;
size_t result_block_size = 0;
bool result_released_wiped = false;
}  // namespace

HLOCAL LocalFree(HLOCAL hMem)
{
    if (hMem != nullptr && hMem == result_block) {
        result_released_wiped = std::all_of(result_block, result_block + result_block_size,
                                            [](BYTE b) { return b == 0; });
        result_block = nullptr;
    }
    std::free(hMem);
    return nullptr;
}

DWORD GetLastError()
{
    return last_error_code;
}

namespace {

std::vector<uint8_t> seen_bytes;
bool seen_non_null = false;
DWORD result_size = 0;

BOOL echo_call(DATA_BLOB* data_in, DATA_BLOB* data_out)
{
    seen_bytes.assign(data_in->pbData, data_in->pbData + data_in->cbData);
    seen_non_null = data_in->pbData != nullptr;
    data_out->pbData = local_alloc(data_in->cbData);
    if (data_out->pbData == nullptr) {
        return fail_with(ERROR_NOT_ENOUGH_MEMORY);
    }
    std::copy(seen_bytes.begin(), seen_bytes.end(), data_out->pbData);
    data_out->cbData = data_in->cbData;
    result_block = data_out->pbData;
    result_block_size = data_out->cbData;
    result_released_wiped = false;
    return 1;
}

// A size no buffer of this test backs, so none is given: a result the length
// rule refuses is neither printed nor read.
BOOL oversized_call(DATA_BLOB* /*data_in*/, DATA_BLOB* data_out)
{
    data_out->pbData = nullptr;
    data_out->cbData = result_size;
    return 1;
}

BOOL failing_call(DATA_BLOB* /*data_in*/, DATA_BLOB* /*data_out*/)
{
    return fail_with(ERROR_INVALID_PARAMETER);
}

// Runs a command on a NUL-terminated argument in a heap block of exactly its
// size, in place, as main hands it the runtime's string, with `call` for the
// platform's, and answers what it printed on standard output.
std::string run_command_on(std::vector<char>* argument, stand_in_call call,
                           void (*command)() = encrypt_command, int failing_malloc = 0)
{
    input_text = argument->data();
    std::fflush(stdout);
    const int saved = dup(1);
    FILE* capture = std::tmpfile();
    dup2(fileno(capture), 1);
    stand_in = call;
    mallocs_until_failure = failing_malloc;
    command();
    mallocs_until_failure = 0;
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);

    std::string printed;
    std::rewind(capture);
    for (int c = 0; (c = std::fgetc(capture)) != EOF;) {
        printed += static_cast<char>(c);
    }
    std::fclose(capture);
    input_text = nullptr;
    return printed;
}

std::string run_flow(const std::string& text, stand_in_call call,
                     void (*command)() = encrypt_command, int failing_malloc = 0)
{
    std::vector<char> argument(text.begin(), text.end());
    argument.push_back('\0');
    return run_command_on(&argument, call, command, failing_malloc);
}

TEST(CommandFlow, HandsThePlatformTheAlphabetBytesOnly)
{
    EXPECT_EQ(run_flow(" Q U\nJD==", echo_call),
              "Encrypt succeeded.\nReturned data length: 3\nData: QUJD\n");
    EXPECT_EQ(seen_bytes, (std::vector<uint8_t>{'A', 'B', 'C'}));

    EXPECT_EQ(run_flow("", echo_call), "Encrypt succeeded.\nReturned data length: 0\nData: \n");
    EXPECT_TRUE(seen_bytes.empty());
    EXPECT_TRUE(seen_non_null) << "an empty input blob still points at the decode buffer";
}

TEST(CommandFlow, PlatformFailurePrintsTheLastErrorAlone)
{
    EXPECT_EQ(run_flow("QUJD", failing_call), "Encrypt failed, error code 87.\n");
    EXPECT_EQ(run_flow("QUJD", failing_call, decrypt_command), "Decrypt failed, error code 87.\n");
    EXPECT_EQ(run_flow("QUJD", echo_call, decrypt_command),
              "Decrypt succeeded.\nReturned data length: 3\nData: QUJD\n");
}

TEST(CommandFlow, ResultTooLargeForTheLengthRuleIsAFailureLine)
{
    for (const DWORD size : {DWORD{0x20000000}, DWORD{0x80000000}, DWORD{0xFFFFFFFF}}) {
        result_size = size;
        EXPECT_EQ(run_flow("QUJD", oversized_call), "Encrypt failed, error code 2147500037.\n")
            << size;
    }
}

TEST(CommandFlow, MemoryRunningOutIsAFailureLine)
{
    // Allocations in order: the decode buffer, the stand-in's result, the
    // text buffer.
    for (const int failing : {1, 2, 3}) {
        EXPECT_EQ(run_flow("QUJD", echo_call, encrypt_command, failing),
                  "Encrypt failed, error code 8.\n")
            << failing;
    }
}

TEST(CommandFlow, WipesTheResultBeforeReleasingIt)
{
    struct release_case {
        const char* name;
        void (*command)();
        int failing_malloc;  // 3: the text buffer, after the result is made
        const char* printed;
    };
    const release_case cases[] = {
        {"encrypt", encrypt_command, 0,
         "Encrypt succeeded.\nReturned data length: 6\nData: c2VjcmV0\n"},
        {"decrypt", decrypt_command, 0,
         "Decrypt succeeded.\nReturned data length: 6\nData: c2VjcmV0\n"},
        {"decrypt, no room to print", decrypt_command, 3, "Decrypt failed, error code 8.\n"},
    };
    for (const release_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run_flow("c2VjcmV0", echo_call, c.command, c.failing_malloc), c.printed);
        EXPECT_EQ(result_block, nullptr) << "the result was not released";
        EXPECT_TRUE(result_released_wiped);
    }
}

TEST(CommandFlow, WipesTheTextArgumentOnceDecoded)
{
    const std::string text = "c2VjcmV0";
    std::vector<char> argument(text.begin(), text.end());
    argument.push_back('\0');
    EXPECT_EQ(run_command_on(&argument, echo_call),
              "Encrypt succeeded.\nReturned data length: 6\nData: c2VjcmV0\n");
    EXPECT_EQ(argument, std::vector<char>(text.size() + 1, '\0'));
    EXPECT_EQ(seen_bytes, (std::vector<uint8_t>{'s', 'e', 'c', 'r', 'e', 't'}));
}

// main's wipe of the arguments after the scan: every argument but the four
// option words and the text kept for the command, those after "-h" too.
TEST(CommandFlow, WipesEveryTextButTheOneKept)
{
    struct wipe_case {
        std::vector<std::string> args;
        int kept;  // index of the text the command takes, or -1
        std::vector<std::string> left;
    };
    const wipe_case cases[] = {
        {{"-e", "w1", "w2", "w3"}, 3, {"-e", "", "", "w3"}},
        {{"-e", "aGVsbG8=", "-h", "c2VjcmV0", "-d", "--help"},
         1,
         {"-e", "aGVsbG8=", "-h", "", "-d", "--help"}},
        {{"QUJD", "--help", "-x", "-e"}, -1, {"", "--help", "", "-e"}},
        {{"-d", "", "--helpx", "-dd", "-D"}, 1, {"-d", "", "", "", ""}},
    };
    for (const wipe_case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        std::vector<std::string> storage = c.args;
        storage.insert(storage.begin(), "vurodoze");
        std::vector<char*> argv;
        argv.reserve(storage.size() + 1);
        for (std::string& arg : storage) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        const int argc = static_cast<int>(storage.size());
        const char* kept = c.kept < 0 ? nullptr : argv[static_cast<size_t>(c.kept) + 1];
        wipe_texts(argc, argv.data(), kept);
        std::vector<std::string> left;
        for (size_t i = 1; i < storage.size(); ++i) {
            // Wiped in place: the bytes are zeros, the size unchanged.
            EXPECT_EQ(storage[i].size(), c.args[i - 1].size());
            left.emplace_back(storage[i].c_str());
        }
        EXPECT_EQ(left, c.left);
    }
}

}  // namespace
