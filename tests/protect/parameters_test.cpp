// Parameters the service refuses, and where the store is looked for.
#include <pwd.h>
#include <unistd.h>

#include <string>

#include "protect_fixture.h"
#include "tests/support/run.h"

namespace {

// One call of either service function with the parameters the commands
// never pass. Every case is refused with ERROR_INVALID_PARAMETER.
struct parameter_case {
    const char* name;
    bool protect;
    bool description;  // a description, or for unprotect a place for one
    bool entropy;
    bool reserved;
    bool prompt;
    DWORD flags;
    enum { BLOB, NO_BLOB, BYTES_WITHOUT_POINTER } input;
    bool output;
};

const parameter_case PARAMETER_CASES[] = {
    {"protect: description", true, true, false, false, false, 0, parameter_case::BLOB, true},
    {"protect: entropy", true, false, true, false, false, 0, parameter_case::BLOB, true},
    {"protect: reserved", true, false, false, true, false, 0, parameter_case::BLOB, true},
    {"protect: prompt", true, false, false, false, true, 0, parameter_case::BLOB, true},
    {"protect: flags", true, false, false, false, false, 4, parameter_case::BLOB, true},
    {"protect: null input", true, false, false, false, false, 0, parameter_case::NO_BLOB, true},
    {"protect: null output", true, false, false, false, false, 0, parameter_case::BLOB, false},
    {"protect: bytes without a pointer", true, false, false, false, false, 0,
     parameter_case::BYTES_WITHOUT_POINTER, true},
    {"unprotect: description out", false, true, false, false, false, 0, parameter_case::BLOB, true},
    {"unprotect: entropy", false, false, true, false, false, 0, parameter_case::BLOB, true},
    {"unprotect: reserved", false, false, false, true, false, 0, parameter_case::BLOB, true},
    {"unprotect: prompt", false, false, false, false, true, 0, parameter_case::BLOB, true},
    {"unprotect: flags", false, false, false, false, false, 1, parameter_case::BLOB, true},
    {"unprotect: null input", false, false, false, false, false, 0, parameter_case::NO_BLOB, true},
    {"unprotect: null output", false, false, false, false, false, 0, parameter_case::BLOB, false},
    {"unprotect: bytes without a pointer", false, false, false, false, false, 0,
     parameter_case::BYTES_WITHOUT_POINTER, true},
};

// Makes the call a case describes; `blob` is the input for a case with
// one: plain bytes for protect, a real blob for unprotect.
BOOL call_with(const parameter_case& c, DATA_BLOB* blob, DATA_BLOB* out)
{
    wchar_t description[] = L"d";
    LPWSTR description_out = nullptr;
    BYTE entropy_byte = 1;
    DATA_BLOB entropy{1, &entropy_byte};
    int reserved = 0;
    CRYPTPROTECT_PROMPTSTRUCT prompt{sizeof(CRYPTPROTECT_PROMPTSTRUCT), 0, nullptr, nullptr};
    DATA_BLOB dangling{4, nullptr};
    DATA_BLOB* const in = c.input == parameter_case::BLOB      ? blob
                          : c.input == parameter_case::NO_BLOB ? nullptr
                                                               : &dangling;
    DATA_BLOB* const entropy_in = c.entropy ? &entropy : nullptr;
    void* const reserved_in = c.reserved ? &reserved : nullptr;
    CRYPTPROTECT_PROMPTSTRUCT* const prompt_in = c.prompt ? &prompt : nullptr;
    DATA_BLOB* const out_in = c.output ? out : nullptr;
    if (c.protect) {
        return CryptProtectData(in, c.description ? description : nullptr, entropy_in, reserved_in,
                                prompt_in, c.flags, out_in);
    }
    return CryptUnprotectData(in, c.description ? &description_out : nullptr, entropy_in,
                              reserved_in, prompt_in, c.flags, out_in);
}

}  // namespace

TEST_F(ProtectTest, UnusedParametersAndNullBlobsAreRefused)
{
    // On a fresh home a refused protect makes no store.
    byte_string plain = bytes_of("x");
    DATA_BLOB in{static_cast<DWORD>(plain.size()), plain.data()};
    DATA_BLOB out{};
    EXPECT_EQ(CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 1, &out), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(list_entries(home()).empty());

    const call_result made = protect_bytes(plain);
    ASSERT_TRUE(made.ok);
    byte_string blob = made.data;
    DATA_BLOB sealed{static_cast<DWORD>(blob.size()), blob.data()};
    const std::string key_before = read_file(current_key());
    for (const parameter_case& c : PARAMETER_CASES) {
        SCOPED_TRACE(c.name);
        // Leave a different code behind first, so that 87 must come from
        // the call under test.
        EXPECT_FALSE(unprotect_bytes({}).ok);
        out = DATA_BLOB{};
        EXPECT_EQ(call_with(c, c.protect ? &in : &sealed, &out), 0);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        EXPECT_EQ(out.pbData, nullptr);
    }
    EXPECT_EQ(read_file(current_key()), key_before);
    EXPECT_EQ(list_entries(store()), one_key_store(store()));
}

TEST_F(ProtectTest, StoreFollowsXdgDataHomeWhenAbsolute)
{
    setenv("XDG_DATA_HOME", (root() + "//xdg/data/").c_str(), 1);
    const call_result blob = protect_bytes(bytes_of("x"));
    ASSERT_TRUE(blob.ok) << blob.error;
    EXPECT_TRUE(path_exists(root() + "/xdg/data/vurodoze/current"));
    EXPECT_EQ(facts_of(root() + "/xdg").permissions(), 0700U);
    EXPECT_FALSE(path_exists(home() + "/.local"));

    // A relative XDG_DATA_HOME is ignored, as the XDG rules say.
    setenv("XDG_DATA_HOME", "relative/data", 1);
    EXPECT_FALSE(unprotect_bytes(blob.data).ok);
    ASSERT_TRUE(protect_bytes(bytes_of("y")).ok);
    EXPECT_TRUE(path_exists(current_key()));
}

TEST_F(ProtectTest, MissingHomeIsPathNotFoundAndNotCreated)
{
    const call_result blob = protect_bytes(bytes_of("x"));
    ASSERT_TRUE(blob.ok);
    const std::string missing = root() + "/no-such-home";
    setenv("HOME", missing.c_str(), 1);
    call_result result = protect_bytes(bytes_of("x"));
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, ERROR_PATH_NOT_FOUND);
    result = unprotect_bytes(blob.data);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, ERROR_PATH_NOT_FOUND);
    EXPECT_FALSE(path_exists(missing));
}

TEST_F(ProtectTest, NoHomeAnywhereIsPathNotFound)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to become an account without a passwd entry";
    }
    uid_t unlisted = 61000;
    while (getpwuid(unlisted) != nullptr) {
        ++unlisted;
    }
    // An account without a passwd entry, and no HOME or XDG_DATA_HOME:
    // there is no home to be found at all.
    run_options nowhere;
    nowhere.home = "";
    nowhere.as = account{unlisted, unlisted};
    const run_result result = run_function(
        [] {
            const call_result protected_bytes = protect_bytes(bytes_of("x"));
            const std::string answer =
                protected_bytes.ok ? "protected" : std::to_string(protected_bytes.error);
            return write(1, answer.data(), answer.size()) == static_cast<ssize_t>(answer.size())
                       ? 0
                       : 1;
        },
        nowhere);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, std::to_string(ERROR_PATH_NOT_FOUND));
}
