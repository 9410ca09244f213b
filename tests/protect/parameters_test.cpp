// Parameters the service refuses, the per-thread error code, and where the
// store is looked for.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include "protect_fixture.h"

TEST_F(ProtectTest, UnusedParametersAndNullBlobsAreRefused)
{
    // On a fresh home a refused protect makes no store.
    bytes plain = text_bytes("x");
    DATA_BLOB in{static_cast<DWORD>(plain.size()), plain.data()};
    DATA_BLOB out{};
    EXPECT_EQ(CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 1, &out), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(list_directory(home()).empty());

    const call_result made = protect_bytes(plain);
    ASSERT_TRUE(made.ok);
    bytes blob = made.data;
    DATA_BLOB sealed{static_cast<DWORD>(blob.size()), blob.data()};
    wchar_t description[] = L"d";
    LPWSTR description_out = nullptr;
    BYTE entropy_byte = 1;
    DATA_BLOB entropy{1, &entropy_byte};
    int reserved = 0;
    CRYPTPROTECT_PROMPTSTRUCT prompt{sizeof(CRYPTPROTECT_PROMPTSTRUCT), 0, nullptr, nullptr};
    DATA_BLOB dangling{4, nullptr};

    struct parameter_case {
        const char* name;
        std::function<BOOL()> call;
    };
    const parameter_case cases[] = {
        {"protect: description",
         [&] { return CryptProtectData(&in, description, nullptr, nullptr, nullptr, 0, &out); }},
        {"protect: entropy",
         [&] { return CryptProtectData(&in, nullptr, &entropy, nullptr, nullptr, 0, &out); }},
        {"protect: reserved",
         [&] { return CryptProtectData(&in, nullptr, nullptr, &reserved, nullptr, 0, &out); }},
        {"protect: prompt",
         [&] { return CryptProtectData(&in, nullptr, nullptr, nullptr, &prompt, 0, &out); }},
        {"protect: flags",
         [&] { return CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 4, &out); }},
        {"protect: null input",
         [&] { return CryptProtectData(nullptr, nullptr, nullptr, nullptr, nullptr, 0, &out); }},
        {"protect: null output",
         [&] { return CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0, nullptr); }},
        {"protect: bytes without a pointer",
         [&] { return CryptProtectData(&dangling, nullptr, nullptr, nullptr, nullptr, 0, &out); }},
        {"unprotect: description out",
         [&] {
             return CryptUnprotectData(&sealed, &description_out, nullptr, nullptr, nullptr, 0,
                                       &out);
         }},
        {"unprotect: entropy",
         [&] { return CryptUnprotectData(&sealed, nullptr, &entropy, nullptr, nullptr, 0, &out); }},
        {"unprotect: reserved",
         [&] {
             return CryptUnprotectData(&sealed, nullptr, nullptr, &reserved, nullptr, 0, &out);
         }},
        {"unprotect: prompt",
         [&] { return CryptUnprotectData(&sealed, nullptr, nullptr, nullptr, &prompt, 0, &out); }},
        {"unprotect: flags",
         [&] { return CryptUnprotectData(&sealed, nullptr, nullptr, nullptr, nullptr, 1, &out); }},
        {"unprotect: null input",
         [&] { return CryptUnprotectData(nullptr, nullptr, nullptr, nullptr, nullptr, 0, &out); }},
        {"unprotect: null output",
         [&] {
             return CryptUnprotectData(&sealed, nullptr, nullptr, nullptr, nullptr, 0, nullptr);
         }},
        {"unprotect: bytes without a pointer",
         [&] {
             return CryptUnprotectData(&dangling, nullptr, nullptr, nullptr, nullptr, 0, &out);
         }},
    };
    const std::string key_before = read_file(current_key());
    for (const parameter_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Leave a different code behind first, so that 87 must come from
        // the call under test.
        EXPECT_FALSE(unprotect_bytes({}).ok);
        out = DATA_BLOB{};
        EXPECT_EQ(c.call(), 0);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        EXPECT_EQ(out.pbData, nullptr);
    }
    EXPECT_EQ(read_file(current_key()), key_before);
    EXPECT_EQ(list_directory(store()), one_key_store(store()));
}

TEST_F(ProtectTest, LastErrorIsPerThread)
{
    EXPECT_FALSE(unprotect_bytes({}).ok);
    ASSERT_EQ(GetLastError(), ERROR_INVALID_DATA);
    DWORD other_thread_code = 0;
    std::thread other([&other_thread_code] {
        EXPECT_EQ(CryptProtectData(nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr), 0);
        other_thread_code = GetLastError();
    });
    other.join();
    EXPECT_EQ(other_thread_code, ERROR_INVALID_PARAMETER);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
}

TEST_F(ProtectTest, StoreFollowsXdgDataHomeWhenAbsolute)
{
    setenv("XDG_DATA_HOME", (root() + "//xdg/data/").c_str(), 1);
    const call_result blob = protect_bytes(text_bytes("x"));
    ASSERT_TRUE(blob.ok) << blob.error;
    EXPECT_TRUE(path_exists(root() + "/xdg/data/vurodoze/current"));
    EXPECT_EQ(mode_of(root() + "/xdg"), 0700U);
    EXPECT_FALSE(path_exists(home() + "/.local"));

    // A relative XDG_DATA_HOME is ignored, as the XDG rules say.
    setenv("XDG_DATA_HOME", "relative/data", 1);
    EXPECT_FALSE(unprotect_bytes(blob.data).ok);
    ASSERT_TRUE(protect_bytes(text_bytes("y")).ok);
    EXPECT_TRUE(path_exists(current_key()));
}

TEST_F(ProtectTest, MissingHomeIsPathNotFoundAndNotCreated)
{
    const call_result blob = protect_bytes(text_bytes("x"));
    ASSERT_TRUE(blob.ok);
    const std::string missing = root() + "/no-such-home";
    setenv("HOME", missing.c_str(), 1);
    call_result result = protect_bytes(text_bytes("x"));
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, ERROR_PATH_NOT_FOUND);
    result = unprotect_bytes(blob.data);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, ERROR_PATH_NOT_FOUND);
    EXPECT_FALSE(path_exists(missing));
}

namespace {

// Runs as an account without a passwd entry and without HOME or
// XDG_DATA_HOME: there is no home to be found at all.
int protect_without_any_home(void* context)
{
    const auto uid = *static_cast<uid_t*>(context);
    if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) {
        return 100;
    }
    unsetenv("HOME");
    unsetenv("XDG_DATA_HOME");
    const call_result result = protect_bytes(text_bytes("x"));
    if (result.ok) {
        return 101;
    }
    return result.error == ERROR_PATH_NOT_FOUND ? 0 : 102;
}

}  // namespace

TEST_F(ProtectTest, NoHomeAnywhereIsPathNotFound)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to become an account without a passwd entry";
    }
    uid_t unlisted = 61000;
    while (getpwuid(unlisted) != nullptr) {
        ++unlisted;
    }
    EXPECT_EQ(run_in_child(protect_without_any_home, &unlisted), 0)
        << "100: could not switch account, 101: protect succeeded, 102: wrong error code";
}
