// The key store: nothing made by unprotect, broken keys reported and kept,
// and keys found by id. A full disk while the first key is written is the
// store faults' (tests/hostile).
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "protect_fixture.h"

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
