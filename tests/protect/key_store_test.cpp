// The key store: nothing made by unprotect, broken keys reported and kept,
// keys found by id, and the flush mark checked by name. A full disk while the first key is written
// is the store faults' (tests/hostile).
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "protect_fixture.h"
#include "tests/support/run.h"

TEST_F(ProtectTest, UnprotectCreatesNothing)
{
    const call_result blob = protect_bytes(bytes_of("made elsewhere"));
    ASSERT_TRUE(blob.ok);

    const std::string empty_home = root() + "/empty-home";
    ASSERT_EQ(mkdir(empty_home.c_str(), 0700), 0);
    setenv("HOME", empty_home.c_str(), 1);
    call_result result = unprotect_bytes(blob.data);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, NTE_BAD_KEY_STATE);
    EXPECT_TRUE(list_entries(empty_home).empty());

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
    EXPECT_TRUE(path_exists(data_home + "/vurodoze"));
    EXPECT_TRUE(list_entries(data_home + "/vurodoze").empty());
}

TEST_F(ProtectTest, BrokenKeyFileIsReportedAndNeverReplaced)
{
    constexpr size_t NO_FLIP = KEY_FILE_SIZE;
    struct corruption_case {
        const char* name;
        size_t flip_at;  // a byte whose lowest bit is flipped, or NO_FLIP
        size_t size;     // the file cut or padded with a NUL to this size
    };
    const corruption_case cases[] = {
        {"key byte flipped", KEY_FILE_KEY_OFFSET + 9, KEY_FILE_SIZE},
        {"checksum byte flipped", KEY_FILE_CHECKSUM_OFFSET + 7, KEY_FILE_SIZE},
        {"magic changed", 0, KEY_FILE_SIZE},
        {"version changed", KEY_FILE_VERSION_OFFSET, KEY_FILE_SIZE},
        {"truncated by one byte", NO_FLIP, KEY_FILE_SIZE - 1},
        {"truncated to nothing", NO_FLIP, 0},
        {"one byte added", NO_FLIP, KEY_FILE_SIZE + 1},
    };
    for (const corruption_case& c : cases) {
        SCOPED_TRACE(c.name);
        const temporary_home fresh("broken-key");
        const call_result blob = protect_bytes(bytes_of("keep my key"));
        ASSERT_TRUE(blob.ok);
        const std::vector<std::string> entries = list_entries(fresh.store());
        ASSERT_FALSE(entries.empty());
        std::string broken = read_file(fresh.current_key());
        if (c.flip_at != NO_FLIP) {
            broken[c.flip_at] = static_cast<char>(broken[c.flip_at] ^ 1);
        }
        broken.resize(c.size, '\0');
        write_file(fresh.current_key(), broken, 0600);

        const call_result opened = unprotect_bytes(blob.data);
        EXPECT_FALSE(opened.ok);
        EXPECT_EQ(opened.error, NTE_BAD_KEY_STATE);
        const call_result again = protect_bytes(bytes_of("new"));
        EXPECT_FALSE(again.ok);
        EXPECT_EQ(again.error, NTE_BAD_KEY_STATE);

        EXPECT_EQ(read_file(fresh.current_key()), broken);
        EXPECT_EQ(list_entries(fresh.store()), entries);
    }
}

TEST_F(ProtectTest, OlderKeysOpenByTheirIdAndOnlyByIt)
{
    const call_result old_blob = protect_bytes(bytes_of("under the old key"));
    ASSERT_TRUE(old_blob.ok);
    // Rotation: the key stays under its id name, and `current` goes.
    const std::string old_key = store() + "/" + key_id_hex_of(old_blob.data) + ".key";
    ASSERT_TRUE(path_exists(old_key));
    ASSERT_EQ(unlink(current_key().c_str()), 0);

    const call_result new_blob = protect_bytes(bytes_of("under the new key"));
    ASSERT_TRUE(new_blob.ok);
    ASSERT_NE(key_id_hex_of(new_blob.data), key_id_hex_of(old_blob.data)) << "a new key was made";

    call_result opened = unprotect_bytes(old_blob.data);
    ASSERT_TRUE(opened.ok) << opened.error;
    EXPECT_EQ(opened.data, bytes_of("under the old key"));
    opened = unprotect_bytes(new_blob.data);
    ASSERT_TRUE(opened.ok) << opened.error;
    EXPECT_EQ(opened.data, bytes_of("under the new key"));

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

bool same_file(const std::string& a, const std::string& b)
{
    struct stat first {};
    struct stat second {};
    return lstat(a.c_str(), &first) == 0 && lstat(b.c_str(), &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

}  // namespace

TEST_F(ProtectTest, FlushMarkIsTheIdNameOfTheKeyReadNotASecondLink)
{
    const call_result old_blob = protect_bytes(bytes_of("under the old key"));
    ASSERT_TRUE(old_blob.ok);
    const std::string id_name = store() + "/" + key_id_hex_of(old_blob.data) + ".key";
    const std::string key = read_file(current_key());

    // A crash left `current` without its id name; then the user made a
    // backup as a hard link. Two links, but no mark: this protect must
    // flush and make it.
    ASSERT_EQ(unlink(id_name.c_str()), 0);
    const std::string backup = root() + "/backup-of-current";
    ASSERT_EQ(link(current_key().c_str(), backup.c_str()), 0);
    ASSERT_TRUE(protect_bytes(bytes_of("x")).ok);
    EXPECT_TRUE(same_file(id_name, current_key())) << "no mark made";

    // Rotating as the user is told to, now that the mark is there: the old
    // blob keeps opening.
    ASSERT_EQ(unlink(current_key().c_str()), 0);
    ASSERT_TRUE(protect_bytes(bytes_of("under a new key")).ok);
    const call_result opened = unprotect_bytes(old_blob.data);
    ASSERT_TRUE(opened.ok) << opened.error;
    EXPECT_EQ(opened.data, bytes_of("under the old key"));

    // An id name that is another file: a copy of the same key stands for
    // it, and anything else is left as it is; neither is replaced by a link.
    struct id_name_case {
        const char* name;
        std::string contents;
    };
    const temporary_home fresh("id-name");
    const call_result blob = protect_bytes(bytes_of("y"));
    ASSERT_TRUE(blob.ok);
    const std::string fresh_id_name = fresh.store() + "/" + key_id_hex_of(blob.data) + ".key";
    const std::string fresh_key = read_file(fresh.current_key());
    std::string other_bytes = fresh_key;
    other_bytes[KEY_FILE_KEY_OFFSET] = static_cast<char>(other_bytes[KEY_FILE_KEY_OFFSET] ^ 1);
    for (const id_name_case& c : {id_name_case{"a copy with the same bytes", fresh_key},
                                  id_name_case{"a broken key by that name", other_bytes}}) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(unlink(fresh_id_name.c_str()), 0);
        write_file(fresh_id_name, c.contents, 0600);
        const file_facts before = facts_of(fresh_id_name);
        const call_result again = protect_bytes(bytes_of("z"));
        ASSERT_TRUE(again.ok) << again.error;
        EXPECT_EQ(key_id_hex_of(again.data), key_id_hex_of(blob.data));
        EXPECT_FALSE(same_file(fresh_id_name, fresh.current_key()));
        EXPECT_EQ(facts_of(fresh_id_name).inode, before.inode);
        EXPECT_EQ(read_file(fresh_id_name), c.contents);
        EXPECT_EQ(read_file(fresh.current_key()), fresh_key);
    }
}

TEST_F(ProtectTest, WithoutProcTheKeyIsFlushedButNotMarked)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to hide /proc in a mount namespace of its own";
    }
    // In a child with an empty /proc: the first key is named without
    // O_TMPFILE's /proc link, flushed, and left without its mark.
    const run_result child = run_function([] {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("none", "/proc", "tmpfs", 0, nullptr) != 0) {
            return 100;
        }
        const call_result blob = protect_bytes(bytes_of("no proc"));
        if (!blob.ok) {
            return 101;
        }
        return write(1, blob.data.data(), blob.data.size()) ==
                       static_cast<ssize_t>(blob.data.size())
                   ? 0
                   : 102;
    });
    if (child.status == 100) {
        GTEST_SKIP() << "no mount namespace here";
    }
    ASSERT_EQ(child.status, 0) << "101: protect failed";
    EXPECT_EQ(list_entries(store()), std::vector<std::string>{"current"});
    const call_result opened = unprotect_bytes(bytes_of(child.out));
    ASSERT_TRUE(opened.ok) << opened.error;
    EXPECT_EQ(opened.data, bytes_of("no proc"));
    // With /proc, the next protect makes the mark.
    ASSERT_TRUE(protect_bytes(bytes_of("with proc")).ok);
    EXPECT_EQ(list_entries(store()), one_key_store(store()));
}
