// What the store is made with, and which stores and key files are refused.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "protect_fixture.h"

namespace {
constexpr uid_t OTHER_UID = 4242;

void must(int result)
{
    EXPECT_EQ(result, 0) << "test setup step failed";
}
}  // namespace

TEST_F(ProtectTest, StoreIsMadePrivateWhateverTheUmask)
{
    // Without owner bits the directories below could not be made.
    const mode_t saved = umask(0277);
    const call_result made = protect_bytes(text_bytes("x"));
    umask(saved);
    ASSERT_TRUE(made.ok) << made.error;

    for (const std::string& directory : {home() + "/.local", home() + "/.local/share", store()}) {
        EXPECT_EQ(mode_of(directory), 0700U) << directory;
        EXPECT_EQ(owner_of(directory), geteuid()) << directory;
    }
    EXPECT_EQ(mode_of(current_key()), 0600U);
    EXPECT_EQ(owner_of(current_key()), geteuid());
    EXPECT_EQ(list_directory(store()), one_key_store(store()));
    EXPECT_EQ(mode_of(home()), 0700U) << "an existing home is left as it was";
}

TEST_F(ProtectTest, UsualAncestorsAreAccepted)
{
    ASSERT_TRUE(protect_bytes(text_bytes("x")).ok);
    for (const std::string& directory : {home(), home() + "/.local", home() + "/.local/share"}) {
        ASSERT_EQ(chmod(directory.c_str(), 0755), 0);
    }
    const call_result blob = protect_bytes(text_bytes("y"));
    ASSERT_TRUE(blob.ok) << blob.error;
    EXPECT_TRUE(unprotect_bytes(blob.data).ok);
}

TEST_F(ProtectTest, StickyRootDirectoryAboveHomeIsAccepted)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to own the world-writable directory";
    }
    const std::string shared = root() + "/shared";
    ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    const std::string inner_home = shared + "/home";
    ASSERT_EQ(mkdir(inner_home.c_str(), 0700), 0);
    setenv("HOME", inner_home.c_str(), 1);
    EXPECT_TRUE(protect_bytes(text_bytes("x")).ok);

    // The same directory without the sticky bit lets anyone swap the home.
    ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
    const call_result refused = protect_bytes(text_bytes("x"));
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, ERROR_ACCESS_DENIED);
}

TEST_F(ProtectTest, UnsafeStoresAndKeysAreRefusedAndLeftAlone)
{
    struct refusal_case {
        const char* name;
        bool needs_root;
        // Spoils the store; answers the path where the key's bytes now are.
        std::function<std::string()> spoil;
    };
    const refusal_case cases[] = {
        {"store dir 0755", false,
         [this] {
             must(chmod(store().c_str(), 0755));
             return current_key();
         }},
        {"store dir 0710", false,
         [this] {
             must(chmod(store().c_str(), 0710));
             return current_key();
         }},
        {"key file 0640", false,
         [this] {
             must(chmod(current_key().c_str(), 0640));
             return current_key();
         }},
        {"key file 0604", false,
         [this] {
             must(chmod(current_key().c_str(), 0604));
             return current_key();
         }},
        {"store dir owned by another account", true,
         [this] {
             must(chown(store().c_str(), OTHER_UID, OTHER_UID));
             return current_key();
         }},
        {"key file owned by another account", true,
         [this] {
             must(chown(current_key().c_str(), OTHER_UID, OTHER_UID));
             return current_key();
         }},
        {"symlink in place of the store dir", false,
         [this] {
             std::string real = root() + "/real-store";
             must(rename(store().c_str(), real.c_str()));
             must(symlink(real.c_str(), store().c_str()));
             return real + "/current";
         }},
        {"symlink in place of the key file", false,
         [this] {
             std::string real = root() + "/real-current";
             must(rename(current_key().c_str(), real.c_str()));
             must(symlink(real.c_str(), current_key().c_str()));
             return real;
         }},
        {"home writable by group", false,
         [this] {
             must(chmod(home().c_str(), 0770));
             return current_key();
         }},
        {"directory above the store writable by all", false,
         [this] {
             must(chmod((home() + "/.local").c_str(), 0777));
             return current_key();
         }},
        {"home owned by another account", true,
         [this] {
             must(chown(home().c_str(), OTHER_UID, OTHER_UID));
             return current_key();
         }},
    };
    for (const refusal_case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && geteuid() != 0) {
            continue;
        }
        TearDown();
        SetUp();
        const call_result blob = protect_bytes(text_bytes("guarded"));
        ASSERT_TRUE(blob.ok);
        const std::string key_before = read_file(current_key());

        const std::string key_path = c.spoil();
        const std::vector<std::string> entries_before = list_directory(store());

        const call_result again = protect_bytes(text_bytes("more"));
        EXPECT_FALSE(again.ok);
        EXPECT_EQ(again.error, ERROR_ACCESS_DENIED);
        const call_result opened = unprotect_bytes(blob.data);
        EXPECT_FALSE(opened.ok);
        EXPECT_EQ(opened.error, ERROR_ACCESS_DENIED);

        EXPECT_EQ(read_file(key_path), key_before) << "key bytes changed";
        EXPECT_EQ(list_directory(store()), entries_before) << "store changed";
    }
}
