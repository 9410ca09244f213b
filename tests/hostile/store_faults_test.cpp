// The key store under faults of its file system and tricks of its
// neighbours: no room while the key is made, a store that cannot be
// written, a store directory that is a link into another account's files,
// and a key file opened up to the group. Each is driven through the
// executable, as a user meets it.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/hostile/child_run.h"
#include "tests/hostile/hostile_support.h"

namespace {

const std::string SECRET = to_base64({'s', 'e', 'c', 'r', 'e', 't'});

// A home below root with the directories above the store already made, so
// that a fault can be aimed at the store or at the key alone.
struct home_layout {
    std::string home;
    std::string data;   // home/.local/share
    std::string store;  // data/vurodoze
};

home_layout make_home(const std::string& root, uid_t owner = 0, gid_t group = 0)
{
    home_layout layout{root + "/home", root + "/home/.local/share",
                       root + "/home/.local/share/vurodoze"};
    make_directory(layout.home, 0700, owner, group);
    make_directory(layout.home + "/.local", 0700, owner, group);
    make_directory(layout.data, 0700, owner, group);
    return layout;
}

// Protects SECRET and answers the printed blob, or "" with a failure.
std::string protect_through_binary(const child_setup& setup)
{
    const child_result result = run_binary({"-e", SECRET}, setup);
    const success_lines lines = parse_success(result.out);
    EXPECT_TRUE(lines.ok) << "protect: " << result.out << result.err;
    return lines.ok ? lines.data : "";
}

bool opens_to_secret(const std::string& blob, const child_setup& setup)
{
    const success_lines lines = parse_success(run_binary({"-d", blob}, setup).out);
    return lines.ok && lines.data == SECRET;
}

// Fills a file system to the last block, so that the next write fails.
void fill_up(const std::string& path)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::setvbuf(file, nullptr, _IONBF, 0);
    const std::vector<char> chunk(4096, 'f');
    while (std::fwrite(chunk.data(), 1, chunk.size(), file) == chunk.size()) {
    }
    while (std::fwrite(chunk.data(), 1, 1, file) == 1) {
    }
    std::fclose(file);
}

}  // namespace

TEST(StoreFaults, FileSizeLimitWhileTheKeyIsWrittenLeavesNoKey)
{
    // From no byte at all to one short of the 85-byte key file.
    for (const long limit : {0L, 1L, 53L, 84L}) {
        SCOPED_TRACE("RLIMIT_FSIZE " + std::to_string(limit));
        const std::string root = make_scratch_dir();
        const home_layout layout = make_home(root);
        child_setup limited = with_home(layout.home);
        limited.file_size_limit = limit;

        const child_result result = run_binary({"-e", SECRET}, limited);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, failure_line("Encrypt", ERROR_DISK_FULL));
        EXPECT_EQ(list_entries(layout.store), std::vector<std::string>{})
            << "a half-written key was left";

        const std::string blob = protect_through_binary(with_home(layout.home));
        EXPECT_TRUE(opens_to_secret(blob, with_home(layout.home)));
    }
}

TEST(StoreFaults, FullFileSystemWhileTheStoreIsMadeLeavesNothingHalfMade)
{
    // A small tmpfs, filled up two ways: no data block left for the key, or
    // no inode left for the store directory or the key file.
    struct full_case {
        const char* name;
        const char* options;
        bool fill_blocks;
    };
    const full_case cases[] = {
        {"no block for the key", "size=64k,nr_inodes=64,mode=0755", true},
        // The mount's root, home, .local, share and the filler take five.
        {"no inode for the store directory", "size=1m,nr_inodes=5,mode=0755", false},
        {"no inode for the key file", "size=1m,nr_inodes=6,mode=0755", false},
    };
    for (const full_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string root = make_scratch_dir();
        const std::string disk = root + "/disk";
        make_directory(disk, 0755);
        const std::string why = mount_private("tmpfs", disk, "tmpfs", 0, c.options);
        if (!why.empty()) {
            GTEST_SKIP() << "no small tmpfs to fill (" << why
                         << "); the RLIMIT_FSIZE test covers a full disk";
        }
        const home_layout layout = make_home(disk);
        const std::string filler = disk + "/filler";
        if (c.fill_blocks) {
            fill_up(filler);
        } else {
            std::fclose(std::fopen(filler.c_str(), "wb"));
        }

        const child_result result = run_binary({"-e", SECRET}, with_home(layout.home));
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, failure_line("Encrypt", ERROR_DISK_FULL));
        EXPECT_EQ(list_entries(layout.store), std::vector<std::string>{})
            << "something was left in the store";

        // With room again the first protect goes through.
        unlink(filler.c_str());
        ASSERT_EQ(mount_private(nullptr, disk, nullptr, MS_REMOUNT, "size=1m,nr_inodes=64"), "");
        const std::string blob = protect_through_binary(with_home(layout.home));
        EXPECT_TRUE(opens_to_secret(blob, with_home(layout.home)));
        EXPECT_EQ(key_file_problem(layout.store + "/current"), "");
        unmount(disk);
    }
}

TEST(StoreFaults, ReadOnlyStoreOpensBlobsAndCreatesNothing)
{
    // A store directory without write permission (0500). Root is not held
    // back by permission bits, so as root this runs as a throwaway account;
    // a read-only bind mount covers root itself.
    const std::string root = make_scratch_dir();
    const bool as_root = geteuid() == 0;
    if (as_root && !why_no_accounts().empty()) {
        GTEST_SKIP() << why_no_accounts();
    }
    child_setup setup;
    if (as_root) {
        const throwaway_account account = make_account("r", root + "/home");
        setup.as_account = true;
        setup.uid = account.uid;
        setup.gid = account.gid;
    }
    const home_layout layout = make_home(root, setup.uid, setup.gid);
    setup.home = layout.home;
    if (!as_root) {
        setup.uid = geteuid();
    }

    // Without a key: protect cannot make one and says so; nothing appears.
    make_directory(layout.store, 0500, setup.uid, setup.gid);
    const child_result refused = run_binary({"-e", SECRET}, setup);
    EXPECT_EQ(refused.out, failure_line("Encrypt", ERROR_ACCESS_DENIED));
    EXPECT_EQ(list_entries(layout.store), std::vector<std::string>{});

    // With a key: both commands work and the store stays as it was.
    ASSERT_EQ(chmod(layout.store.c_str(), 0700), 0);
    const std::string blob = protect_through_binary(setup);
    ASSERT_EQ(chmod(layout.store.c_str(), 0500), 0);
    const std::string key_before = read_file(layout.store + "/current");
    const std::string second = protect_through_binary(setup);
    EXPECT_TRUE(opens_to_secret(blob, setup));
    EXPECT_TRUE(opens_to_secret(second, setup));
    EXPECT_EQ(list_entries(layout.store), one_key_store(layout.store));
    EXPECT_EQ(read_file(layout.store + "/current"), key_before);
}

TEST(StoreFaults, ReadOnlyFileSystemOpensBlobsAndCreatesNothing)
{
    const std::string root = make_scratch_dir();
    const home_layout with_key = make_home(root);
    const std::string blob = protect_through_binary(with_home(with_key.home));
    const std::string empty_root = root + "/empty";
    make_directory(empty_root, 0755);
    const home_layout without_key = make_home(empty_root);

    for (const std::string& top : {with_key.home, without_key.home}) {
        std::string why = mount_private(top.c_str(), top, nullptr, MS_BIND, nullptr);
        if (why.empty()) {
            why = mount_private(nullptr, top, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr);
        }
        if (!why.empty()) {
            GTEST_SKIP() << "no read-only bind mount here (" << why << ")";
        }
    }
    EXPECT_TRUE(opens_to_secret(blob, with_home(with_key.home)));
    const std::string second = protect_through_binary(with_home(with_key.home));
    EXPECT_TRUE(opens_to_secret(second, with_home(with_key.home)));

    const child_result refused = run_binary({"-e", SECRET}, with_home(without_key.home));
    EXPECT_EQ(refused.status, 0);
    // Nothing can be made on a read-only file system: the store cannot be
    // created, which is reported as a write fault.
    EXPECT_EQ(refused.out, failure_line("Encrypt", ERROR_WRITE_FAULT));
    EXPECT_FALSE(path_exists(without_key.store));
    unmount(with_key.home);
    unmount(without_key.home);
}

TEST(StoreFaults, StoreLinkedIntoAnotherAccountIsRefusedAndNotFollowed)
{
    if (!why_no_accounts().empty()) {
        GTEST_SKIP() << why_no_accounts();
    }
    // Root is the caller: were a link followed, nothing in the permission
    // bits would stop it from reading or writing the other account's files.
    const std::string root = make_scratch_dir();
    const std::string other_root = root + "/other";
    make_directory(other_root, 0755);
    const throwaway_account other = make_account("l", other_root + "/home");
    const home_layout theirs = make_home(other_root, other.uid, other.gid);
    child_setup as_other = with_home(theirs.home);
    as_other.as_account = true;
    as_other.uid = other.uid;
    as_other.gid = other.gid;
    const std::string their_blob = protect_through_binary(as_other);
    const std::string their_key = read_file(theirs.store + "/current");
    const std::string their_empty = other_root + "/empty";
    make_directory(their_empty, 0700, other.uid, other.gid);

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
        const std::string mine_root = root + "/mine-" + std::to_string(&c - cases);
        make_directory(mine_root, 0755);
        const home_layout mine = make_home(mine_root);
        child_setup setup = with_home(mine.home);
        if (c.link_data_home) {
            setup.data_home = mine.home + "/linked-data";
            ASSERT_EQ(symlink(c.target.c_str(), setup.data_home.c_str()), 0);
        } else {
            ASSERT_EQ(symlink(c.target.c_str(), mine.store.c_str()), 0);
        }

        const child_result protect = run_binary({"-e", SECRET}, setup);
        EXPECT_EQ(protect.out, failure_line("Encrypt", ERROR_ACCESS_DENIED));
        const child_result unprotect = run_binary({"-d", their_blob}, setup);
        EXPECT_EQ(unprotect.out, failure_line("Decrypt", ERROR_ACCESS_DENIED));

        EXPECT_EQ(list_entries(theirs.store), one_key_store(theirs.store));
        EXPECT_EQ(read_file(theirs.store + "/current"), their_key);
        EXPECT_EQ(list_entries(their_empty), std::vector<std::string>{});
    }
    EXPECT_TRUE(opens_to_secret(their_blob, as_other)) << "their own store still works for them";
}

TEST(StoreFaults, GroupReadableKeyIsRefusedUntilFixedAndNeverRewritten)
{
    const std::string root = make_scratch_dir();
    const home_layout layout = make_home(root);
    const child_setup setup = with_home(layout.home);
    const std::string blob = protect_through_binary(setup);
    const std::string key_path = layout.store + "/current";
    const std::string key_before = read_file(key_path);

    for (const mode_t loose : {mode_t{0640}, mode_t{0604}, mode_t{0660}, mode_t{0644}}) {
        SCOPED_TRACE("key file mode " + std::to_string(loose));
        ASSERT_EQ(chmod(key_path.c_str(), loose), 0);
        const file_facts before = facts_of(key_path);

        EXPECT_EQ(run_binary({"-e", SECRET}, setup).out,
                  failure_line("Encrypt", ERROR_ACCESS_DENIED));
        EXPECT_EQ(run_binary({"-d", blob}, setup).out,
                  failure_line("Decrypt", ERROR_ACCESS_DENIED));

        // Not fixed behind the user's back, not replaced, not rewritten.
        const file_facts after = facts_of(key_path);
        EXPECT_EQ(after.mode & 07777, loose);
        EXPECT_EQ(after.inode, before.inode);
        EXPECT_EQ(after.modified_ns, before.modified_ns);
        EXPECT_EQ(read_file(key_path), key_before);
        EXPECT_EQ(list_entries(layout.store), one_key_store(layout.store));

        // Once the user closes it again, everything works with the same key.
        ASSERT_EQ(chmod(key_path.c_str(), 0600), 0);
        EXPECT_TRUE(opens_to_secret(blob, setup));
        EXPECT_TRUE(opens_to_secret(protect_through_binary(setup), setup));
        EXPECT_EQ(read_file(key_path), key_before);
    }
}
