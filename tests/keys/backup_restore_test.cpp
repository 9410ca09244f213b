// backup and restore between two homes: the archive is private and new,
// holds what the store in use holds, and restores anywhere the blobs it
// covers should open; hostile archives are refused whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "protect/key_file.h"
#include "tests/keys/keys_run.h"

namespace {

// Plain text protected in the first home; each round trip checks that the restored home opens the
// blob back to exactly this text.
constexpr const char* SECRET = "backed up secret";

// Creates the parent with mode 0755 before make_home lays out a home below it, so several homes
// can each sit in their own parent under one scratch root.
home_layout home_below(const std::string& parent)
{
    make_directory(parent, 0755);
    return make_home(parent);
}

// Two homes of the test's own account, and a private folder for archives.
struct two_homes {
    // Declared first because members are initialized in declaration order: first, second and out
    // all call root.path(), so moving root below them would read a scratch_dir not yet
    // constructed.
    scratch_dir root{"keys-backup"};
    home_layout first = home_below(root.path() + "/first-parent");
    home_layout second = home_below(root.path() + "/second-parent");
    // Gets mode 0700 only in the constructor body, after the initializers have run. Tests list its
    // entries to show that a refused backup left nothing beside the archive.
    std::string out = root.path() + "/out";

    two_homes()
    {
        make_directory(out, 0700);
    }
};

// How the archive reaches the second home.
enum class made_by { backup_command, readme_tar_recipe };

// One row of the parameterized round trip. The lambda in INSTANTIATE_TEST_SUITE_P turns name into
// the test's suffix, so each name must be unique and usable in a gtest name.
struct round_trip_case {
    const char* name;
    made_by maker;
    bool existing_0644_file;  // the target exists already, world-readable
    bool data_home;           // the first store is under XDG_DATA_HOME
};

// The fixture holds no state; each case builds its own two_homes, so rows share no files.
class BackupRestore : public ::testing::TestWithParam<round_trip_case> {};

// Protects in the first home and moves the keys by backup or by a hand-made tar. It restores into
// the second home and then checks both ways: the old blob opens in the second, and the second's
// new blob opens in the first.
TEST_P(BackupRestore, BlobsOfTheFirstHomeOpenInTheSecond)
{
    const round_trip_case& c = GetParam();
    two_homes homes;
    run_options first = with_home(homes.first.home);
    std::string first_data = homes.first.data;
    if (c.data_home) {
        // HOME's own store holds another key, which must not be the one saved.
        ASSERT_FALSE(protect_text("decoy", first).empty());
        // first_data is redirected as well, so the tar recipe and the id comparison at the end
        // read the XDG store and not HOME's store, which holds the decoy key.
        first_data = homes.root.path() + "/xdg";
        first.data_home = first_data;
    }
    const std::string blob = protect_text(SECRET, first);
    ASSERT_FALSE(blob.empty());
    const std::string archive = homes.out + "/keys.tar";
    if (c.existing_0644_file) {
        write_file(archive, "old contents\n", 0644);
    }
    // Read even when no file exists yet, but compared only in the existing-file row. There a new
    // inode shows that the 0644 file was replaced, not rewritten in place with its old mode.
    const ino_t old_inode = facts_of(archive).inode;

    if (c.maker == made_by::backup_command) {
        const run_result backup = run_keys({"backup", archive}, first);
        ASSERT_EQ(backup.status, 0) << backup.err;
        const file_facts made = facts_of(archive);
        EXPECT_EQ(made.permissions, 0600u);
        EXPECT_EQ(made.owner, geteuid());
        if (c.existing_0644_file) {
            EXPECT_NE(made.inode, old_inode) << "the old file was written in place";
        }
        // Before the backup, out held nothing but this path, so any second name here is something
        // the backup left beside the archive.
        EXPECT_EQ(list_entries(homes.out), std::vector<std::string>{"keys.tar"});
        const run_result listed = run_program({"tar", "-tf", archive});
        EXPECT_EQ(listed.status, 0);
        // The archive must list current under the store folder's name. That is the same relative
        // layout the tar recipe below builds with -C first_data.
        EXPECT_NE(listed.out.find("vurodoze/current\n"), std::string::npos) << listed.out;
    } else {
        // -C first_data makes member paths start at the store folder, and -z gzips the archive. A
        // success here means restore accepts a compressed tar made by hand, not only its own
        // backups.
        const run_result tar = run_program({"tar", "-C", first_data, "-czf", archive, "vurodoze"});
        ASSERT_EQ(tar.status, 0) << tar.err;
    }

    const run_options second = with_home(homes.second.home);
    // Checked before the restore, so that the later success comes from the archive's key and not
    // from a key the second home already had.
    EXPECT_FALSE(opens_to(blob, SECRET, second));
    const run_result restore = run_keys({"restore", archive}, second);
    ASSERT_EQ(restore.status, 0) << restore.err;
    EXPECT_TRUE(opens_to(blob, SECRET, second));
    // `current` came from the archive, marked as on disk by its id name.
    EXPECT_EQ(one_key_store(homes.second.store).size(), 2u);
    // Comparing the ids read from both key files ties the restored current to the key that made
    // the blob. In the XDG row that is the XDG store's key, not the decoy.
    EXPECT_EQ(key_file_id(homes.second.store + "/current"),
              key_file_id(first_data + "/vurodoze/current"));
    // The store that restore created must be private to the account.
    EXPECT_EQ(facts_of(homes.second.store).permissions, 0700u);
    // New blobs of the second home use the restored key, and the first opens them.
    const std::string later = protect_text("after", second);
    EXPECT_TRUE(opens_to(later, "after", first));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BackupRestore,
    ::testing::Values(round_trip_case{"new_file", made_by::backup_command, false, false},
                      round_trip_case{"over_0644_file", made_by::backup_command, true, false},
                      round_trip_case{"xdg_data_home", made_by::backup_command, false, true},
                      round_trip_case{"readme_tar_recipe", made_by::readme_tar_recipe, false,
                                      false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Each target is refused for its own cause with status 1 and a one-line error. Neither the out
// listing nor the key store may change, and the link's target and the foreign file keep their
// contents.
TEST(Backup, RefusesTargetsItMustNotWrite)
{
    two_homes homes;
    const run_options first = with_home(homes.first.home);
    ASSERT_FALSE(protect_text(SECRET, first).empty());
    const std::string elsewhere = homes.out + "/elsewhere";
    write_file(elsewhere, "keep me\n", 0644);
    ASSERT_EQ(symlink(elsewhere.c_str(), (homes.out + "/link.tar").c_str()), 0);
    const std::string foreign = homes.out + "/foreign.tar";
    write_file(foreign, "another account's\n", 0644);
    // Giving the file to uid 4242 needs privilege. The assertion makes the test fail, not skip,
    // when it runs without it.
    ASSERT_EQ(chown(foreign.c_str(), 4242, 4242), 0);
    make_directory(homes.out + "/folder.tar", 0700);

    struct refused_target {
        std::string path;
        const char* cause;
    };
    for (const refused_target& target : {
             // The store path is refused although its folder exists, and the missing/ path fails
             // because its folder is absent; all five run against the same unchanged out folder.
             refused_target{homes.out + "/link.tar", "symbolic link"},
             refused_target{foreign, "another account"},
             refused_target{homes.out + "/folder.tar", "not a regular file"},
             refused_target{homes.first.store + "/backup.tar", "inside the key store"},
             refused_target{homes.out + "/missing/backup.tar", "cannot open the folder"},
         }) {
        const std::vector<std::string> before = list_entries(homes.out);
        const std::vector<std::string> store_before = store_snapshot(homes.first.store);
        const run_result backup = run_keys({"backup", target.path}, first);
        EXPECT_EQ(backup.status, 1) << target.path;
        EXPECT_NE(backup.err.find(target.cause), std::string::npos) << backup.err;
        // Exactly one newline: the refusal is a single line on standard error, with nothing after
        // it.
        EXPECT_EQ(std::count(backup.err.begin(), backup.err.end(), '\n'), 1) << backup.err;
        EXPECT_EQ(list_entries(homes.out), before) << target.path;
        // The store snapshot catches a refusal that still touched the store, such as a partial
        // file left by the target inside it.
        EXPECT_EQ(store_snapshot(homes.first.store), store_before) << target.path;
    }
    EXPECT_EQ(read_file(elsewhere), "keep me\n");
    EXPECT_EQ(read_file(foreign), "another account's\n");
}

// "-" sends the archive to standard output. Saved byte for byte and restored, it must open the
// first home's blob just as a file archive does.
TEST(Backup, ToStandardOutputIsTheSameArchive)
{
    two_homes homes;
    const run_options first = with_home(homes.first.home);
    const std::string blob = protect_text(SECRET, first);
    const run_result backup = run_keys({"backup", "-"}, first);
    ASSERT_EQ(backup.status, 0) << backup.err;
    write_file(homes.out + "/piped.tar", backup.out, 0600);
    const run_options second = with_home(homes.second.home);
    ASSERT_EQ(run_keys({"restore", homes.out + "/piped.tar"}, second).status, 0);
    EXPECT_TRUE(opens_to(blob, SECRET, second));
}

// No protect ran in the first home, so it has no store. Backup fails with the store's path in the
// message and creates nothing in out.
TEST(Backup, OfAMissingStoreFails)
{
    two_homes homes;
    const run_result backup =
        run_keys({"backup", homes.out + "/keys.tar"}, with_home(homes.first.home));
    EXPECT_EQ(backup.status, 1);
    EXPECT_NE(backup.err.find(homes.first.store + ": no key store here"), std::string::npos)
        << backup.err;
    EXPECT_TRUE(list_entries(homes.out).empty());
}

// Restoring into a home that already has a key adds the archived key but leaves the second home's
// current in place, so blobs from both homes open there.
TEST(Restore, LeavesAnExistingCurrentAndKeepsEveryKey)
{
    two_homes homes;
    const run_options first = with_home(homes.first.home);
    const run_options second = with_home(homes.second.home);
    const std::string first_blob = protect_text(SECRET, first);
    const std::string second_blob = protect_text("second", second);
    const std::string second_current = key_file_id(homes.second.store + "/current");
    ASSERT_EQ(run_keys({"backup", homes.out + "/keys.tar"}, first).status, 0);
    const run_result restore = run_keys({"restore", homes.out + "/keys.tar"}, second);
    ASSERT_EQ(restore.status, 0) << restore.err;
    EXPECT_EQ(key_file_id(homes.second.store + "/current"), second_current);
    EXPECT_TRUE(opens_to(first_blob, SECRET, second));
    EXPECT_TRUE(opens_to(second_blob, "second", second));
    // Again: everything is there already, and nothing changes.
    const std::vector<std::string> before = store_snapshot(homes.second.store);
    const run_result again = run_keys({"restore", homes.out + "/keys.tar"}, second);
    EXPECT_EQ(again.status, 0) << again.err;
    // A repeat restore must report "already there" on standard output and leave the snapshot
    // unchanged.
    EXPECT_NE(again.out.find("already there"), std::string::npos) << again.out;
    EXPECT_EQ(store_snapshot(homes.second.store), before);
}

// An archived key whose id name is already in the store with other bytes fails the whole restore.
// The error names the clashing file, and the store is left unchanged.
TEST(Restore, RefusesAKeyOfTheSameIdWithOtherBytes)
{
    two_homes homes;
    const run_options first = with_home(homes.first.home);
    ASSERT_FALSE(protect_text(SECRET, first).empty());
    const std::string id = key_file_id(homes.first.store + "/current");
    ASSERT_EQ(run_keys({"backup", homes.out + "/keys.tar"}, first).status, 0);
    // The second store holds another key file under the same id name.
    const run_options second = with_home(homes.second.home);
    ASSERT_FALSE(protect_text("second", second).empty());
    // Planting bytes that keep the first key's id under <id>.key sets up the clash that the
    // archive's key meets on restore.
    write_file(homes.second.store + "/" + id + ".key",
               other_key_with_same_id(read_file(homes.first.store + "/current")), 0600);
    const std::vector<std::string> before = store_snapshot(homes.second.store);
    const run_result restore = run_keys({"restore", homes.out + "/keys.tar"}, second);
    EXPECT_EQ(restore.status, 1);
    EXPECT_NE(restore.err.find(homes.second.store + "/" + id + ".key"), std::string::npos)
        << restore.err;
    EXPECT_EQ(store_snapshot(homes.second.store), before);
}

class HostileArchive : public ::testing::TestWithParam<const char*> {};

// Each kind is an archive shape built from the first home's current key. Restore must fail with
// one line starting "refused, nothing restored" and create nothing in the second home, not even
// the store's folders.
TEST_P(HostileArchive, IsRefusedWholeAndNothingIsWritten)
{
    two_homes homes;
    ASSERT_FALSE(protect_text(SECRET, with_home(homes.first.home)).empty());
    const std::string archive = homes.out + "/hostile.tar";
    make_test_archive(GetParam(), homes.first.store + "/current", archive);
    const run_result restore = run_keys({"restore", archive}, with_home(homes.second.home));
    EXPECT_EQ(restore.status, 1);
    EXPECT_NE(restore.err.find(archive + ": refused, nothing restored: "), std::string::npos)
        << restore.err;
    EXPECT_EQ(std::count(restore.err.begin(), restore.err.end(), '\n'), 1) << restore.err;
    EXPECT_TRUE(list_entries(homes.second.home).empty()) << "restore wrote into the home";
}

INSTANTIATE_TEST_SUITE_P(Kinds, HostileArchive,
                         ::testing::Values("dotdot", "absolute", "outside_folder", "symlink",
                                           "hardlink_outside", "hardlink_key_to_key", "device",
                                           "fifo", "oversized", "damaged_key", "misnamed_key",
                                           "same_id_other_bytes", "extra_file", "truncated",
                                           "corrupt", "truncated_gzip"));

TEST(Restore, TakesAnArchiveWhoseIdNameLinksToCurrent)
{
    two_homes homes;
    const run_options first = with_home(homes.first.home);
    const std::string blob = protect_text(SECRET, first);
    // The valid kinds differ in member order. .local is removed before each kind, so one kind's
    // restore leaves nothing in place for the next.
    for (const char* kind : {"valid", "valid_current_first"}) {
        const std::string archive = homes.out + "/" + kind + ".tar";
        make_test_archive(kind, homes.first.store + "/current", archive);
        remove_tree(homes.second.home + "/.local");
        const run_options second = with_home(homes.second.home);
        const run_result restore = run_keys({"restore", archive}, second);
        ASSERT_EQ(restore.status, 0) << kind << ": " << restore.err;
        // Two entries, current and its id-named file, whichever of them came first in the archive.
        EXPECT_EQ(one_key_store(homes.second.store).size(), 2u) << kind;
        EXPECT_TRUE(opens_to(blob, SECRET, second)) << kind;
    }
}

// As root, restoring into a home owned by another account is refused with status 1. The error
// spells out the command to run as that account with the same archive path, and the home stays
// empty.
TEST(Restore, AsRootIntoAnotherAccountsHomeNamesTheCommandToRun)
{
    if (const std::string why = why_no_accounts(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    two_homes homes;
    ASSERT_FALSE(protect_text(SECRET, with_home(homes.first.home)).empty());
    ASSERT_EQ(run_keys({"backup", homes.out + "/keys.tar"}, with_home(homes.first.home)).status, 0);
    const std::string parent = homes.root.path() + "/ann-parent";
    make_directory(parent, 0755);
    const throwaway_account ann = make_account("ann", parent + "/home");
    const home_layout ann_home = make_home(parent, ann.ids);
    const std::string archive = homes.out + "/keys.tar";
    const run_result restore = run_keys({"restore", archive}, with_home(ann_home.home));
    EXPECT_EQ(restore.status, 1);
    EXPECT_NE(restore.err.find("runuser -u " + ann.name + " -- vurodoze-keys restore " + archive),
              std::string::npos)
        << restore.err;
    EXPECT_TRUE(list_entries(ann_home.home).empty());
}

TEST(BackupRestore, BetweenTwoThrowawayAccounts)
{
    if (const std::string why = why_no_accounts(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    two_homes homes;
    // Opened to 0755 so the throwaway accounts can reach their homes below it. out stays 0700
    // under the test's own account, which gives the denied backup below.
    ASSERT_EQ(chmod(homes.root.path().c_str(), 0755), 0);
    std::vector<run_options> as;
    std::vector<home_layout> layouts;
    for (const char* tag : {"bob", "eve"}) {
        const std::string parent = homes.root.path() + "/" + tag;
        make_directory(parent, 0755);
        const throwaway_account made = make_account(tag, parent + "/home");
        layouts.push_back(make_home(parent, made.ids));
        run_options options = with_home(layouts.back().home);
        options.as = made.ids;
        as.push_back(options);
    }
    const std::string blob = protect_text(SECRET, as[0]);
    ASSERT_FALSE(blob.empty());
    const std::string archive = layouts[0].home + "/keys.tar";
    const run_result backup = run_keys({"backup", archive}, as[0]);
    ASSERT_EQ(backup.status, 0) << backup.err;
    // The account ran the backup, so the archive belongs to it.
    EXPECT_EQ(facts_of(archive).owner, as[0].as->uid);
    // A folder the account may not write: refused, nothing written.
    const run_result denied = run_keys({"backup", homes.out + "/keys.tar"}, as[0]);
    EXPECT_EQ(denied.status, 1);
    EXPECT_NE(denied.err.find("cannot"), std::string::npos) << denied.err;
    EXPECT_TRUE(list_entries(homes.out).empty());
    // Handed over, as a person would copy it to the other account.
    const std::string handed = layouts[1].home + "/keys.tar";
    // The copy is made by the test's own process, so chown hands it to the second account before
    // that account restores it.
    write_file(handed, read_file(archive), 0600);
    ASSERT_EQ(chown(handed.c_str(), as[1].as->uid, as[1].as->gid), 0);
    const run_result restore = run_keys({"restore", handed}, as[1]);
    ASSERT_EQ(restore.status, 0) << restore.err;
    EXPECT_TRUE(opens_to(blob, SECRET, as[1]));
    // The restored key belongs to the account that restored it, not to the one that made the
    // archive.
    EXPECT_EQ(facts_of(layouts[1].store + "/current").owner, as[1].as->uid);
}

}  // namespace

namespace {

// Stamps on the system-wide monotonic clock, so stamps taken in the loop children compare with
// those taken here. The seconds become int64_t before they are scaled to nanoseconds.
int64_t monotonic_ns()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

// Backups taken while -e loops run and rotations replace current: each
// holds the key of every blob printed before it began.
TEST(Backup, HoldsEveryBlobPrintedBeforeItBeganWhileProtectsAndRotationsRun)
{
    // Two protect loops of 50 runs each race four rounds of rotate followed by backup.
    constexpr int LOOPS = 2;
    constexpr int RUNS_PER_LOOP = 50;
    constexpr int BACKUPS = 4;
    two_homes homes;
    const run_options first = with_home(homes.first.home);
    ASSERT_FALSE(protect_text("first", first).empty());
    std::vector<started_child> loops;
    loops.reserve(LOOPS);
    for (int loop = 0; loop < LOOPS; ++loop) {
        // Each loop runs in a child started from first's options. Its standard output lines are
        // collected by finished_loop_lines after it ends.
        loops.push_back(start_function(
            [&first, loop] {
                for (int run = 0; run < RUNS_PER_LOOP; ++run) {
                    std::string text("loop ");
                    text.append(std::to_string(loop)).append(" run ").append(std::to_string(run));
                    const std::string blob = protect_text(text, first);
                    // Stamped once printed: a backup that began later must hold its key.
                    std::string line = std::to_string(monotonic_ns());
                    line.append(" ").append(blob).append(" ").append(text).append("\n");
                    // The loop stops with status 1 on an empty blob or a short write, so a broken
                    // line cannot reach the parse below as a blob.
                    if (blob.empty() ||
                        write(1, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
                        return 1;
                    }
                }
                return 0;
            },
            first));
    }
    std::vector<int64_t> began;
    for (int backup = 0; backup < BACKUPS; ++backup) {
        // Rotating first makes each backup race a fresh current. began is stamped after the rotate
        // and before the backup starts, so any blob stamped earlier was printed before that backup
        // began.
        ASSERT_EQ(run_keys({"rotate"}, first).status, 0);
        began.push_back(monotonic_ns());
        const run_result made =
            run_keys({"backup", homes.out + "/" + std::to_string(backup) + ".tar"}, first);
        ASSERT_EQ(made.status, 0) << made.err;
        usleep(100000);  // spread over the loops' runs
    }
    struct stamped_blob {
        int64_t printed;
        std::string blob;
        std::string text;
    };
    std::vector<stamped_blob> blobs;
    // Lines read "stamp blob text", and the text has spaces of its own, so only the first two
    // spaces split. For example, "5 XYZ loop 0 run 7" gives 5, "XYZ" and "loop 0 run 7".
    for (const std::string& line : finished_loop_lines(loops)) {
        const size_t first_space = line.find(' ');
        const size_t second_space = line.find(' ', first_space + 1);
        blobs.push_back({std::stoll(line.substr(0, first_space)),
                         line.substr(first_space + 1, second_space - first_space - 1),
                         line.substr(second_space + 1)});
    }
    size_t checked = 0;
    // Each archive goes into a fresh home, so only its keys are present. Only blobs stamped before
    // that backup began are checked, since later ones may use a key made after it.
    for (int backup = 0; backup < BACKUPS; ++backup) {
        const std::string parent = homes.root.path() + "/restored-" + std::to_string(backup);
        const home_layout restored = home_below(parent);
        const run_options options = with_home(restored.home);
        const run_result restore =
            run_keys({"restore", homes.out + "/" + std::to_string(backup) + ".tar"}, options);
        ASSERT_EQ(restore.status, 0) << restore.err;
        for (const stamped_blob& stamped : blobs) {
            if (stamped.printed < began[static_cast<size_t>(backup)]) {
                EXPECT_TRUE(opens_to(stamped.blob, stamped.text, options))
                    << "backup " << backup << ": " << stamped.text;
                ++checked;
            }
        }
    }
    // Fails a run in which every blob came after the last backup began, which would leave the
    // sweep checking nothing.
    EXPECT_GT(checked, 0u) << "no blob was printed before any backup began";
}

}  // namespace
