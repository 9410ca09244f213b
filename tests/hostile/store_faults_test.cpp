// The key store under faults of its file system: no room while the key is
// made, a store that cannot be written, a file system mounted read-only;
// and no home at all. Each is driven through the executable, as a user
// meets it. Loose modes,
// other owners and links are the store permission tests' (tests/protect).
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "protect/dpapi.h"
#include "tests/support/bytes.h"
#include "tests/support/files.h"
#include "tests/support/formats.h"
#include "tests/support/run.h"

namespace {

const std::string SECRET = to_base64(bytes_of("secret"));

// Protects SECRET and answers the printed blob, or "" with a failure.
std::string protect_through_binary(const run_options& options)
{
    const run_result result = run_vurodoze({"-e", SECRET}, options);
    const command_output lines = parse_output(result.out);
    EXPECT_TRUE(lines.ok) << "protect: " << result.out << result.err;
    return lines.ok ? lines.data : "";
}

bool opens_to_secret(const std::string& blob, const run_options& options)
{
    const command_output lines = parse_output(run_vurodoze({"-d", blob}, options).out);
    return lines.ok && lines.data == SECRET;
}

// Moves this process (and the children it starts) into a mount namespace
// of its own, so that test mounts vanish with it; then mounts. Empty on
// success, else why the mount cannot be made here, for GTEST_SKIP.
std::string mount_private(const char* source, const std::string& target, const char* type,
                          unsigned long flags, const char* options)
{
    if (geteuid() != 0) {
        return "needs root to mount";
    }
    static bool unshared = false;
    if (!unshared) {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return std::string("no mount namespace here: ") + std::strerror(errno);
        }
        unshared = true;
    }
    if (mount(source, target.c_str(), type, flags, options) != 0) {
        return std::string("mount failed: ") + std::strerror(errno);
    }
    return "";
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

TEST(StoreFaults, NoRoomWhileTheKeyIsMadeLeavesNoHalfKey)
{
    // A file size limit from no byte at all to one short of a key file, then
    // a small tmpfs filled up two ways: no data block left for the key, or
    // no inode left for the store directory or the key file.
    struct full_case {
        std::string name;
        long file_size_limit;       // -1: none
        const char* tmpfs_options;  // null: no tmpfs
        bool fill_blocks;
    };
    std::vector<full_case> cases;
    for (const long limit : {0L, 1L, 10L, static_cast<long>(KEY_FILE_CHECKSUM_OFFSET),
                             static_cast<long>(KEY_FILE_SIZE) - 1}) {
        cases.push_back({"RLIMIT_FSIZE " + std::to_string(limit), limit, nullptr, false});
    }
    cases.push_back({"no block for the key", -1, "size=64k,nr_inodes=64,mode=0755", true});
    // The mount's root, home, .local, share and the filler take five.
    cases.push_back(
        {"no inode for the store directory", -1, "size=1m,nr_inodes=5,mode=0755", false});
    cases.push_back({"no inode for the key file", -1, "size=1m,nr_inodes=6,mode=0755", false});

    for (const full_case& c : cases) {
        SCOPED_TRACE(c.name);
        const scratch_dir root("full");
        std::string parent = root.path();
        const std::string filler = parent + "/disk/filler";
        if (c.tmpfs_options != nullptr) {
            parent += "/disk";
            make_directory(parent, 0755);
            const std::string why = mount_private("tmpfs", parent, "tmpfs", 0, c.tmpfs_options);
            if (!why.empty()) {
                GTEST_SKIP() << "no small tmpfs to fill (" << why
                             << "); the RLIMIT_FSIZE rows cover a full disk";
            }
        }
        const home_layout layout = make_home(parent, {}, true);
        if (c.tmpfs_options != nullptr) {
            if (c.fill_blocks) {
                fill_up(filler);
            } else {
                write_file(filler, "", 0600);
            }
        }
        run_options limited = with_home(layout.home);
        limited.file_size_limit = c.file_size_limit;

        const run_result result = run_vurodoze({"-e", SECRET}, limited);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, failure_line("Encrypt", ERROR_DISK_FULL));
        EXPECT_EQ(list_entries(layout.store), std::vector<std::string>{})
            << "something was left in the store";

        // With room again the first protect goes through.
        if (c.tmpfs_options != nullptr) {
            unlink(filler.c_str());
            ASSERT_EQ(mount_private(nullptr, parent, nullptr, MS_REMOUNT, "size=1m,nr_inodes=64"),
                      "");
        }
        const std::string blob = protect_through_binary(with_home(layout.home));
        EXPECT_TRUE(opens_to_secret(blob, with_home(layout.home)));
        EXPECT_EQ(key_file_problem(layout.store + "/current"), "");
        if (c.tmpfs_options != nullptr) {
            umount2(parent.c_str(), MNT_DETACH);
        }
    }
}

TEST(StoreFaults, ReadOnlyStoreOpensBlobsAndCreatesNothing)
{
    // A store directory without write permission (0500). Root is not held
    // back by permission bits, so as root this runs as a throwaway account;
    // a read-only bind mount covers root itself.
    const scratch_dir root("read-only");
    const bool as_root = geteuid() == 0;
    if (as_root && !why_no_accounts().empty()) {
        GTEST_SKIP() << why_no_accounts();
    }
    run_options setup;
    std::optional<account> owner;
    if (as_root) {
        owner = make_account("r", root.path() + "/home").ids;
        setup.as = owner;
    }
    const home_layout layout = make_home(root.path(), owner, true);
    setup.home = layout.home;

    // Without a key: protect cannot make one and says so; nothing appears.
    make_directory(layout.store, 0500, owner);
    const run_result refused = run_vurodoze({"-e", SECRET}, setup);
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
    const scratch_dir root("read-only-fs");
    const home_layout with_key = make_home(root.path(), {}, true);
    const std::string blob = protect_through_binary(with_home(with_key.home));
    const std::string empty_root = root.path() + "/empty";
    make_directory(empty_root, 0755);
    const home_layout without_key = make_home(empty_root, {}, true);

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

    const run_result refused = run_vurodoze({"-e", SECRET}, with_home(without_key.home));
    EXPECT_EQ(refused.status, 0);
    // Nothing can be made on a read-only file system: the store cannot be
    // created, which is reported as a write fault.
    EXPECT_EQ(refused.out, failure_line("Encrypt", ERROR_WRITE_FAULT));
    EXPECT_FALSE(path_exists(without_key.store));
    umount2(with_key.home.c_str(), MNT_DETACH);
    umount2(without_key.home.c_str(), MNT_DETACH);
}

TEST(StoreFaults, AccountWithoutPasswdEntryOrHomeIsPathNotFound)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run as a uid without a passwd entry";
    }
    // The static executable reads /etc/passwd itself: a statically linked C
    // library that looks the uid up through NSS loads the modules that
    // nsswitch.conf names, and crashes in them.
    uid_t unlisted = 61000;
    while (getpwuid(unlisted) != nullptr) {
        ++unlisted;
    }
    run_options nowhere;
    nowhere.home = "";
    nowhere.as = account{unlisted, unlisted};
    const run_result protected_run = run_vurodoze({"-e", SECRET}, nowhere);
    EXPECT_EQ(protected_run.status, 0);
    EXPECT_EQ(protected_run.out, failure_line("Encrypt", ERROR_PATH_NOT_FOUND));
    // A blob of another account's, so that -d gets as far as the store.
    const scratch_dir home("no-passwd", 0700);
    const std::string blob = protect_through_binary(with_home(home.path()));
    const run_result opened_run = run_vurodoze({"-d", blob}, nowhere);
    EXPECT_EQ(opened_run.status, 0);
    EXPECT_EQ(opened_run.out, failure_line("Decrypt", ERROR_PATH_NOT_FOUND));
}
