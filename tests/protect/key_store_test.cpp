// The key store: nothing made by unprotect, broken keys reported and kept,
// keys found by id, and a full disk while the first key is written.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "protect_fixture.h"

TEST_F(ProtectTest, UnprotectCreatesNothing)
{
    const call_result blob = protect_bytes(text_bytes("made elsewhere"));
    ASSERT_TRUE(blob.ok);

    const std::string empty_home = root() + "/empty-home";
    ASSERT_EQ(mkdir(empty_home.c_str(), 0700), 0);
    setenv("HOME", empty_home.c_str(), 1);
    call_result result = unprotect_bytes(blob.data);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, NTE_BAD_KEY_STATE);
    EXPECT_TRUE(list_directory(empty_home).empty());

    const std::string data_home = root() + "/xdg";
    setenv("XDG_DATA_HOME", data_home.c_str(), 1);
    result = unprotect_bytes(blob.data);
    EXPECT_EQ(result.error, NTE_BAD_KEY_STATE);
    EXPECT_FALSE(path_exists(data_home));

    // An existing but empty store is not filled either.
    ASSERT_EQ(mkdir(data_home.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((data_home + "/vurodoze").c_str(), 0700), 0);
    result = unprotect_bytes(blob.data);
    EXPECT_EQ(result.error, NTE_BAD_KEY_STATE);
    EXPECT_TRUE(list_directory(data_home + "/vurodoze").empty());
}

namespace {
std::string flip_byte(std::string text, size_t at)
{
    text[at] = static_cast<char>(text[at] ^ 1);
    return text;
}
}  // namespace

TEST_F(ProtectTest, BrokenKeyFileIsReportedAndNeverReplaced)
{
    struct corruption_case {
        const char* name;
        std::string (*spoil)(const std::string& key);
    };
    const corruption_case cases[] = {
        {"key byte flipped", [](const std::string& k) { return flip_byte(k, 30); }},
        {"checksum byte flipped", [](const std::string& k) { return flip_byte(k, 60); }},
        {"magic changed", [](const std::string& k) { return flip_byte(k, 0); }},
        {"version changed", [](const std::string& k) { return flip_byte(k, 4); }},
        {"truncated by one byte", [](const std::string& k) { return k.substr(0, k.size() - 1); }},
        {"truncated to nothing", [](const std::string& /*k*/) { return std::string(); }},
        {"one byte added", [](const std::string& k) { return k + '\0'; }},
    };
    for (const corruption_case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        const call_result blob = protect_bytes(text_bytes("keep my key"));
        ASSERT_TRUE(blob.ok);
        const std::vector<std::string> entries = list_directory(store());
        const std::string broken = c.spoil(read_file(current_key()));
        write_file(current_key(), broken, 0600);

        const call_result opened = unprotect_bytes(blob.data);
        EXPECT_FALSE(opened.ok);
        EXPECT_EQ(opened.error, NTE_BAD_KEY_STATE);
        const call_result again = protect_bytes(text_bytes("new"));
        EXPECT_FALSE(again.ok);
        EXPECT_EQ(again.error, NTE_BAD_KEY_STATE);

        EXPECT_EQ(read_file(current_key()), broken);
        EXPECT_EQ(list_directory(store()), entries);
    }
}

TEST_F(ProtectTest, OlderKeysOpenByTheirIdAndOnlyByIt)
{
    const call_result old_blob = protect_bytes(text_bytes("under the old key"));
    ASSERT_TRUE(old_blob.ok);
    // Rotation: the key stays under its id name, and `current` goes.
    const std::string old_key = store() + "/" + key_id_hex(old_blob.data) + ".key";
    ASSERT_TRUE(path_exists(old_key));
    ASSERT_EQ(unlink(current_key().c_str()), 0);

    const call_result new_blob = protect_bytes(text_bytes("under the new key"));
    ASSERT_TRUE(new_blob.ok);
    ASSERT_NE(key_id_hex(new_blob.data), key_id_hex(old_blob.data)) << "a new key was made";

    call_result opened = unprotect_bytes(old_blob.data);
    ASSERT_TRUE(opened.ok) << opened.error;
    EXPECT_EQ(opened.data, text_bytes("under the old key"));
    opened = unprotect_bytes(new_blob.data);
    ASSERT_TRUE(opened.ok) << opened.error;
    EXPECT_EQ(opened.data, text_bytes("under the new key"));

    // A `current` open to others refuses the whole store, the older keys
    // beside it included, until it is private again.
    ASSERT_EQ(chmod(current_key().c_str(), 0640), 0);
    opened = unprotect_bytes(old_blob.data);
    EXPECT_FALSE(opened.ok);
    EXPECT_EQ(opened.error, ERROR_ACCESS_DENIED);
    ASSERT_EQ(chmod(current_key().c_str(), 0600), 0);
    EXPECT_TRUE(unprotect_bytes(old_blob.data).ok);

    // A key file must hold the key its name gives.
    const std::string old_bytes = read_file(old_key);
    write_file(old_key, read_file(current_key()), 0600);
    opened = unprotect_bytes(old_blob.data);
    EXPECT_FALSE(opened.ok);
    EXPECT_EQ(opened.error, NTE_BAD_KEY_STATE);

    // A temporary left by a crash is never taken for a key.
    ASSERT_EQ(unlink(old_key.c_str()), 0);
    write_file(store() + "/.tmp-0123456789abcdef", old_bytes, 0600);
    opened = unprotect_bytes(old_blob.data);
    EXPECT_FALSE(opened.ok);
    EXPECT_EQ(opened.error, NTE_BAD_KEY_STATE);
}

namespace {

// In a child, since the file size limit and its signal are per process.
int protect_with_tiny_file_limit(void* /*context*/)
{
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{10, 10};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
        return 100;
    }
    const call_result result = protect_bytes(text_bytes("no room"));
    if (result.ok) {
        return 101;
    }
    return result.error == ERROR_DISK_FULL ? 0 : 102;
}

}  // namespace

TEST_F(ProtectTest, FullDiskWhileMakingTheKeyLeavesNoKey)
{
    EXPECT_EQ(run_in_child(protect_with_tiny_file_limit, nullptr), 0)
        << "100: setrlimit failed, 101: protect succeeded, 102: wrong error code";
    EXPECT_TRUE(list_directory(store()).empty()) << "no partial key may be left behind";

    const call_result blob = protect_bytes(text_bytes("room again"));
    ASSERT_TRUE(blob.ok) << blob.error;
    EXPECT_TRUE(unprotect_bytes(blob.data).ok);
}
