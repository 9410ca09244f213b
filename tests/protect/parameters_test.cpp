// Parameters the service refuses, and where the store is looked for.
#include <pwd.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "protect_fixture.h"
#include "tests/support/run.h"

namespace {

// What a call passes that the commands never pass. Each is refused with
// ERROR_INVALID_PARAMETER by either service function.
enum class misuse {
    // Each enumerator names one deviation that call_with applies on its own; every other argument
    // keeps the value the commands pass, so a refusal can only come from that one deviation.
    description,  // a description, or for unprotect a place for one
    entropy,
    reserved,
    prompt,
    ui_forbidden_flag,
    local_machine_flag,
    null_input,
    null_output,
    bytes_without_pointer,
};

// The test loop walks this array in order, so an enumerator is only exercised once it has a row
// here; the label is what SCOPED_TRACE prints for a failing iteration.
const std::pair<misuse, const char*> MISUSES[] = {
    {misuse::description, "description"},
    {misuse::entropy, "entropy"},
    {misuse::reserved, "reserved"},
    {misuse::prompt, "prompt"},
    {misuse::ui_forbidden_flag, "flag 1"},
    {misuse::local_machine_flag, "flag 4"},
    {misuse::null_input, "null input"},
    {misuse::null_output, "null output"},
    {misuse::bytes_without_pointer, "bytes without a pointer"},
};

// Makes one call with `how` and everything else as the commands pass it;
// `blob` is the input: plain bytes for protect, a real blob for unprotect.
BOOL call_with(bool protect, misuse how, DATA_BLOB* blob, DATA_BLOB* out)
{
    // Every optional argument is built up front, but only the one selected by `how` is passed; the
    // others go as null.
    wchar_t description[] = L"d";
    LPWSTR description_out = nullptr;
    BYTE entropy_byte = 1;
    DATA_BLOB entropy{1, &entropy_byte};
    int reserved = 0;
    // The struct carries its own size in its first field, so the prompt itself is well formed and
    // the refusal has to come from passing a prompt at all.
    CRYPTPROTECT_PROMPTSTRUCT prompt{sizeof(CRYPTPROTECT_PROMPTSTRUCT), 0, nullptr, nullptr};
    // Claims four bytes but has no pointer; this is the input swapped in for
    // bytes_without_pointer.
    DATA_BLOB dangling{4, nullptr};
    DATA_BLOB* in = blob;
    // Only the two input misuses replace `blob`; for unprotect every other case keeps a real blob,
    // so nothing but the chosen deviation is wrong with the call.
    if (how == misuse::null_input) {
        in = nullptr;
    } else if (how == misuse::bytes_without_pointer) {
        in = &dangling;
    }
    DATA_BLOB* const entropy_in = how == misuse::entropy ? &entropy : nullptr;
    void* const reserved_in = how == misuse::reserved ? &reserved : nullptr;
    CRYPTPROTECT_PROMPTSTRUCT* const prompt_in = how == misuse::prompt ? &prompt : nullptr;
    // The two flag values are set singly and never combined, so each is tried alone.
    DWORD flags = 0;
    if (how == misuse::ui_forbidden_flag) {
        flags = 1;
    } else if (how == misuse::local_machine_flag) {
        flags = 4;
    }
    // With null_output the caller's blob is never handed over, so the test's later check that
    // out.pbData is still null holds for that case without any work from the service.
    DATA_BLOB* const out_in = how == misuse::null_output ? nullptr : out;
    const bool with_description = how == misuse::description;
    if (protect) {
        return CryptProtectData(in, with_description ? description : nullptr, entropy_in,
                                reserved_in, prompt_in, flags, out_in);
    }
    // For unprotect the description slot receives a string, so the misuse passes the address of a
    // pointer rather than a string.
    return CryptUnprotectData(in, with_description ? &description_out : nullptr, entropy_in,
                              reserved_in, prompt_in, flags, out_in);
}

}  // namespace

// First a protect with flag 1 on the fresh home must fail with nothing made below it; then, with a
// store made by a good protect, every misuse is tried against both functions, and the key bytes
// and store entries must be the same afterwards.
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
    for (const bool protect : {true, false}) {
        for (const auto& [how, name] : MISUSES) {
            SCOPED_TRACE(std::string(protect ? "protect: " : "unprotect: ") + name);
            // Leave a different code behind first, so that 87 must come from
            // the call under test.
            EXPECT_FALSE(unprotect_bytes({}).ok);
            // Reset before each call, so a pointer left over from an earlier iteration cannot pass
            // the null check below.
            out = DATA_BLOB{};
            // Protect gets the plain input and unprotect the sealed blob made above.
            EXPECT_EQ(call_with(protect, how, protect ? &in : &sealed, &out), 0);
            EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
            EXPECT_EQ(out.pbData, nullptr);
        }
    }
    // Compared with key_before read before the loop: no refused call may rewrite the key.
    EXPECT_EQ(read_file(current_key()), key_before);
    EXPECT_EQ(list_entries(store()), one_key_store(store()));
}

TEST_F(ProtectTest, StoreFollowsXdgDataHomeWhenAbsolute)
{
    // The doubled and trailing slashes show that such an absolute path is still accepted; the
    // store lands at root/xdg/data/vurodoze and the xdg directory the service made is 0700.
    setenv("XDG_DATA_HOME", (root() + "//xdg/data/").c_str(), 1);
    const call_result blob = protect_bytes(bytes_of("x"));
    ASSERT_TRUE(blob.ok) << blob.error;
    EXPECT_TRUE(path_exists(root() + "/xdg/data/vurodoze/current"));
    EXPECT_EQ(facts_of(root() + "/xdg").permissions, 0700U);
    EXPECT_FALSE(path_exists(home() + "/.local"));

    // A relative XDG_DATA_HOME is ignored, as the XDG rules say.
    setenv("XDG_DATA_HOME", "relative/data", 1);
    // A relative value sends the store back under HOME, where no key for the first blob exists, so
    // unprotect fails and the next protect makes the HOME store.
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
    // Neither call creates the missing home.
    EXPECT_FALSE(path_exists(missing));
}

TEST_F(ProtectTest, WithoutHomeOrXdgDataHomeThePasswdEntryDecides)
{
    if (!why_no_accounts().empty()) {
        GTEST_SKIP() << why_no_accounts();
    }
    // An account whose passwd entry names its home, and one without any
    // passwd entry; neither has HOME or XDG_DATA_HOME.
    const throwaway_account listed = make_account("pw", root() + "/listed");
    make_directory(root() + "/listed", 0700, listed.ids);
    // Counts up from 61000 to the first uid with no passwd entry.
    uid_t unlisted = 61000;
    while (getpwuid(unlisted) != nullptr) {
        ++unlisted;
    }
    // The child runs under another uid and needs search permission through the root to reach its
    // home.
    ASSERT_EQ(chmod(root().c_str(), 0755), 0) << "the account walks through the test's root";

    struct passwd_case {
        const char* name;
        account as;
        std::string answer;  // what the child's protect answers
    };
    const passwd_case cases[] = {
        {"listed: the store goes below its passwd home", listed.ids, "protected"},
        {"no passwd entry: no home anywhere", account{unlisted, unlisted},
         std::to_string(ERROR_PATH_NOT_FOUND)},
    };
    for (const passwd_case& c : cases) {
        SCOPED_TRACE(c.name);
        run_options nowhere;
        nowhere.home = "";
        nowhere.as = c.as;
        const run_result result = run_function(
            [] {
                const call_result made = protect_bytes(bytes_of("x"));
                // When protect fails its result is reused, so the code reported is protect's own.
                const call_result opened = made.ok ? unprotect_bytes(made.data) : made;
                const std::string answer =
                    !made.ok ? std::to_string(made.error)
                             : (opened.ok && opened.data == bytes_of("x") ? "protected" : "lost");
                // The child prints the decimal error code, "protected" when the round trip gives
                // back "x", or "lost"; it exits 1 only if the write is short.
                return write(1, answer.data(), answer.size()) == static_cast<ssize_t>(answer.size())
                           ? 0
                           : 1;
            },
            nowhere);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, c.answer);
    }
    // Only the listed account could make a store: it must sit below its passwd home, hold a key
    // that key_file_problem accepts and belong to that account.
    const std::string store = root() + "/listed/.local/share/vurodoze";
    EXPECT_EQ(key_file_problem(store + "/current"), "");
    EXPECT_EQ(facts_of(store).owner, listed.ids.uid);
}
