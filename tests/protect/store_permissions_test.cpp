// What the store is made with, and which stores and key files are refused:
// loose modes, other owners, and links in place of the store, a key file or
// the data directory, into our own files or another account's.
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "protect_fixture.h"

namespace {

constexpr uid_t OTHER_UID = 4242;

// Gives a whole tree to OTHER_UID, as if another account had made it.
void give_away(const std::string& path)
{
    for (const std::string& name : list_entries(path)) {
        std::string entry = path;
        entry.append("/").append(name);
        if (S_ISDIR(facts_of(entry).mode)) {
            give_away(entry);
        } else {
            ASSERT_EQ(lchown(entry.c_str(), OTHER_UID, OTHER_UID), 0) << entry;
        }
    }
    ASSERT_EQ(lchown(path.c_str(), OTHER_UID, OTHER_UID), 0) << path;
}

// What a refusal must leave as it was: the thing changed, the key and the
// store's entries.
struct left_alone {
    file_facts changed;
    std::string key;
    std::vector<std::string> entries;
};

left_alone look_at(const std::string& changed, const std::string& key, const std::string& store)
{
    return {facts_of(changed), read_file(key), list_entries(store)};
}

void expect_same(const left_alone& before, const left_alone& after)
{
    EXPECT_EQ(after.changed.mode, before.changed.mode) << "fixed behind the user's back";
    EXPECT_EQ(after.changed.owner, before.changed.owner);
    EXPECT_EQ(after.changed.inode, before.changed.inode) << "replaced";
    EXPECT_EQ(after.changed.modified_ns, before.changed.modified_ns) << "rewritten";
    EXPECT_EQ(after.key, before.key) << "key bytes changed";
    EXPECT_EQ(after.entries, before.entries) << "store changed";
}

void expect_refused(const byte_string& blob)
{
    const call_result again = protect_bytes(bytes_of("more"));
    EXPECT_FALSE(again.ok);
    EXPECT_EQ(again.error, ERROR_ACCESS_DENIED);
    const call_result opened = unprotect_bytes(blob);
    EXPECT_FALSE(opened.ok);
    EXPECT_EQ(opened.error, ERROR_ACCESS_DENIED);
    EXPECT_TRUE(opened.out_cleared);
}

}  // namespace

TEST_F(ProtectTest, StoreIsMadePrivateWhateverTheUmask)
{
    // Without owner bits the directories below could not be made.
    const mode_t saved = umask(0277);
    const call_result made = protect_bytes(bytes_of("x"));
    umask(saved);
    ASSERT_TRUE(made.ok) << made.error;

    for (const std::string& directory : {home() + "/.local", home() + "/.local/share", store()}) {
        EXPECT_EQ(facts_of(directory).permissions, 0700U) << directory;
        EXPECT_EQ(facts_of(directory).owner, geteuid()) << directory;
    }
    EXPECT_EQ(facts_of(current_key()).permissions, 0600U);
    EXPECT_EQ(facts_of(current_key()).owner, geteuid());
    EXPECT_EQ(list_entries(store()), one_key_store(store()));
    EXPECT_EQ(facts_of(home()).permissions, 0700U) << "an existing home is left as it was";
}

TEST_F(ProtectTest, UsualAncestorsAreAccepted)
{
    ASSERT_TRUE(protect_bytes(bytes_of("x")).ok);
    for (const std::string& directory : {home(), home() + "/.local", home() + "/.local/share"}) {
        ASSERT_EQ(chmod(directory.c_str(), 0755), 0);
    }
    const call_result blob = protect_bytes(bytes_of("y"));
    ASSERT_TRUE(blob.ok) << blob.error;
    EXPECT_TRUE(unprotect_bytes(blob.data).ok);
}

TEST_F(ProtectTest, StickyRootDirectoryAboveHomeIsAccepted)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to own the world-writable directory";
    }
    const std::string shared = root() + "/shared";
    make_directory(shared, 01777);
    const std::string inner_home = shared + "/home";
    make_directory(inner_home, 0700);
    setenv("HOME", inner_home.c_str(), 1);
    EXPECT_TRUE(protect_bytes(bytes_of("x")).ok);

    // The same directory, sticky still, owned by an ordinary account: its
    // owner may rename or remove anything in it, the home included. And
    // root's without the sticky bit: then anyone may.
    struct loosened {
        const char* name;
        uid_t owner;
        mode_t mode;
    };
    for (const loosened& c : {loosened{"sticky, owned by an ordinary account", OTHER_UID, 01777},
                              loosened{"root's, not sticky", 0, 0777}}) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(chown(shared.c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(chmod(shared.c_str(), c.mode), 0);
        const call_result refused = protect_bytes(bytes_of("x"));
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(refused.error, ERROR_ACCESS_DENIED);
    }
}

namespace {

constexpr const char* HOME_DIR = "";
constexpr const char* LOCAL = "/.local";
constexpr const char* STORE = "/.local/share/vurodoze";
constexpr const char* KEY = "/.local/share/vurodoze/current";
enum change_kind { MODE, OWNER, LINK };
struct refusal_case {
    const char* name;
    std::string path;  // below the row's home
    change_kind change;
    mode_t mode;  // for MODE
};

// Makes the row's change under a fresh home with a key and a blob: both
// calls are refused and nothing is touched; once the user undoes it, the
// same key works again.
void expect_refused_until_fixed(const refusal_case& c)
{
    SCOPED_TRACE(c.name);
    SCOPED_TRACE(c.name);
    // A fresh home per row, with a key and a blob made under it.
    const temporary_home fresh("refusal");
    const call_result blob = protect_bytes(bytes_of("guarded"));
    ASSERT_TRUE(blob.ok);
    const std::string changed = fresh.home() + c.path;
    std::string key_path = fresh.current_key();
    const file_facts original = facts_of(changed);
    // A link leads to the real thing, moved aside.
    const std::string moved = fresh.root() + "/moved";
    switch (c.change) {
        case MODE:
            ASSERT_EQ(chmod(changed.c_str(), c.mode), 0);
            break;
        case OWNER:
            ASSERT_EQ(chown(changed.c_str(), OTHER_UID, OTHER_UID), 0);
            break;
        case LINK:
            ASSERT_EQ(rename(changed.c_str(), moved.c_str()), 0);
            ASSERT_EQ(symlink(moved.c_str(), changed.c_str()), 0);
            key_path = c.path == KEY ? moved : moved + "/current";
            break;
    }
    const left_alone before = look_at(changed, key_path, fresh.store());

    expect_refused(blob.data);
    expect_same(before, look_at(changed, key_path, fresh.store()));

    // Once the user puts it right, everything works with the same key.
    switch (c.change) {
        case MODE:
            ASSERT_EQ(chmod(changed.c_str(), original.permissions), 0);
            break;
        case OWNER:
            ASSERT_EQ(chown(changed.c_str(), geteuid(), getegid()), 0);
            break;
        case LINK:
            ASSERT_EQ(unlink(changed.c_str()), 0);
            ASSERT_EQ(rename(moved.c_str(), changed.c_str()), 0);
            break;
    }
    const call_result opened = unprotect_bytes(blob.data);
    ASSERT_TRUE(opened.ok) << opened.error;
    EXPECT_EQ(opened.data, bytes_of("guarded"));
    EXPECT_TRUE(protect_bytes(bytes_of("more")).ok);
    EXPECT_EQ(read_file(fresh.current_key()), before.key);
    EXPECT_EQ(list_entries(fresh.store()), one_key_store(fresh.store()));
}

}  // namespace

TEST_F(ProtectTest, UnsafeStoresAndKeysAreRefusedUntilFixedAndLeftAlone)
{
    // A group-writable home is refused where its group has another member.
    const test_account_files shared_group(true, home());
    const refusal_case cases[] = {
        {"store dir 0755", STORE, MODE, 0755},
        {"store dir 0710", STORE, MODE, 0710},
        {"key file 0640", KEY, MODE, 0640},
        {"key file 0604", KEY, MODE, 0604},
        {"key file 0660", KEY, MODE, 0660},
        {"key file 0644", KEY, MODE, 0644},
        {"home writable by group", HOME_DIR, MODE, 0770},
        {"directory above the store writable by all", LOCAL, MODE, 0777},
        {"symlink in place of the store dir", STORE, LINK, 0},
        {"symlink in place of the key file", KEY, LINK, 0},
    };
    for (const refusal_case& c : cases) {
        expect_refused_until_fixed(c);
    }
}

TEST_F(ProtectTest, StoresAndKeysOfOtherOwnersAreRefusedUntilFixedAndLeftAlone)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to give the store, a key or the home to another account";
    }
    const refusal_case cases[] = {
        {"store dir owned by another account", STORE, OWNER, 0},
        {"key file owned by another account", KEY, OWNER, 0},
        {"home owned by another account", HOME_DIR, OWNER, 0},
    };
    for (const refusal_case& c : cases) {
        expect_refused_until_fixed(c);
    }
}

TEST_F(ProtectTest, LinksIntoAnotherAccountsFilesAreRefusedAndNotFollowed)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to give files to another account";
    }
    // Root is the caller: were a link followed, nothing in the permission
    // bits would stop it from reading or writing the other account's files.
    const scratch_dir theirs_root("theirs");
    const home_layout theirs = make_home(theirs_root.path());
    byte_string their_blob;
    {
        const home_in_process as_them(theirs.home);
        const call_result made = protect_bytes(bytes_of("theirs"));
        ASSERT_TRUE(made.ok) << made.error;
        their_blob = made.data;
    }
    const std::string their_empty = theirs_root.path() + "/empty";
    make_directory(their_empty, 0700);
    give_away(theirs.home);
    give_away(their_empty);
    const std::string their_key = theirs.store + "/current";
    const left_alone their_files = look_at(theirs.store, their_key, theirs.store);

    struct link_case {
        const char* name;
        std::string target;   // what the link leads to
        bool link_data_home;  // link XDG_DATA_HOME rather than the store
    };
    const link_case cases[] = {
        {"store -> their store", theirs.store, false},
        {"store -> their empty directory", their_empty, false},
        {"XDG_DATA_HOME -> their data directory", theirs.data, true},
    };
    for (const link_case& c : cases) {
        SCOPED_TRACE(c.name);
        const temporary_home mine("linked");
        std::optional<std::string> data_home;
        if (c.link_data_home) {
            data_home = mine.home() + "/linked-data";
            ASSERT_EQ(symlink(c.target.c_str(), data_home->c_str()), 0);
            setenv("XDG_DATA_HOME", data_home->c_str(), 1);
        } else {
            make_directory(mine.home() + "/.local", 0700);
            make_directory(mine.home() + "/.local/share", 0700);
            ASSERT_EQ(symlink(c.target.c_str(), mine.store().c_str()), 0);
        }

        expect_refused(their_blob);
        expect_same(their_files, look_at(theirs.store, their_key, theirs.store));
        EXPECT_EQ(list_entries(their_empty), std::vector<std::string>{});
        EXPECT_EQ(facts_of(their_empty).owner, OTHER_UID);
    }
}
