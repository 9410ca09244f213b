// Locking a store as a user does, with a throwaway account and its
// throwaway password checked through PAM: what lock leaves on disk, what
// copies of the store open, and the commands that follow (unlock, forget,
// recover, remove-lock, the PAM module's modes). Keys loaded into the
// keyring belong to the throwaway accounts, and are dropped by each test.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "protect/dpapi.h"
#include "protect/key_file.h"
#include "protect/protectors.h"
#include "protect/recovery_code.h"
#include "tests/keys/keys_run.h"
#include "tests/support/bytes.h"

namespace {

constexpr const char* PASSWORD = "Thr0waway-lock-pw";

// A throwaway account with a password, a home of its own, and its runs.
struct locking_account {
    scratch_dir root{"keys-locked"};
    home_layout layout;
    throwaway_account user;
    run_options runs;

    explicit locking_account(const std::string& tag)
        : layout(make_home(root.path())), user(make_account(tag, layout.home))
    {
        EXPECT_EQ(chown(layout.home.c_str(), user.ids.uid, user.ids.gid), 0);
        runs = with_home(layout.home);
        runs.as = user.ids;
        const run_result set = run_program(
            {"sh", "-c", "printf '%s:%s\\n' \"$1\" \"$2\" | chpasswd", "sh", user.name, PASSWORD});
        EXPECT_EQ(set.status, 0) << set.err;
    }

    ~locking_account()
    {
        static_cast<void>(keys({"forget"}));
    }

    // vurodoze-keys as the account, with lines on standard input; killed
    // (SIGKILL) after kill_after_ms when that is not 0.
    run_result keys(const std::vector<std::string>& args, const std::string& input = "",
                    int kill_after_ms = 0) const
    {
        const char* script = kill_after_ms == 0
                                 ? "printf '%s' \"$1\" | { shift 2; exec \"$@\"; }"
                                 : "printf '%s' \"$1\" | { shift 2; exec \"$@\"; } & "
                                   "sleep \"$2\"; kill -9 $! 2>/dev/null; wait";
        std::vector<std::string> argv{"sh",
                                      "-c",
                                      script,
                                      "sh",
                                      input,
                                      std::to_string(kill_after_ms / 1000.0),
                                      keys_binary_path(true)};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_program(argv, runs);
    }

    std::string code_file(const std::string& name) const
    {
        return layout.home + "/" + name;
    }
};

std::string why_not_here()
{
    std::string why = why_no_accounts();
    if (why.empty() && access("/usr/sbin/chpasswd", X_OK) != 0) {
        why = "chpasswd not installed (Debian package passwd)";
    }
    return why;
}

// Every master key of the store, opened in the test with the password:
// the protectors file gives the store key, which opens each wrapped file.
std::vector<std::string> master_keys_of(const std::string& store)
{
    const std::string bytes = read_file(store + "/" + PROTECTORS_FILE_NAME);
    protectors_file file;
    EXPECT_TRUE(
        decode_protectors(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &file));
    const protector_record* record = find_protector(file, PROTECTOR_PASSWORD);
    store_key key;
    EXPECT_TRUE(record != nullptr &&
                open_with_password(file, *record, PASSWORD, std::strlen(PASSWORD), &key));
    std::vector<std::string> keys;
    for (const std::string& name : list_entries(store)) {
        std::string path(store);
        path.append("/").append(name);
        const std::string content = read_file(path);
        if (content.size() != WRAPPED_KEY_FILE_SIZE) {
            continue;
        }
        uint8_t wrapped[WRAPPED_KEY_FILE_SIZE];
        std::memcpy(wrapped, content.data(), sizeof wrapped);
        master_key opened;
        EXPECT_TRUE(decode_wrapped_key_file(wrapped, key, &opened)) << name;
        keys.emplace_back(reinterpret_cast<const char*>(opened.key), MASTER_KEY_SIZE);
    }
    return keys;
}

std::string plain_master_key(const std::string& path)
{
    const std::string content = read_file(path);
    EXPECT_EQ(content.size(), KEY_FILE_SIZE);
    return content.substr(KEY_FILE_KEY_OFFSET, MASTER_KEY_SIZE);
}

// A copy of the store as root takes it, placed as another home's store.
void copy_store(const std::string& from, const home_layout& to, const account& owner)
{
    make_directory(to.home + "/.local", 0700, owner);
    make_directory(to.data, 0700, owner);
    const run_result copied = run_program({"cp", "-a", from, to.store});
    ASSERT_EQ(copied.status, 0) << copied.err;
    const run_result owned = run_program(
        {"chown", "-R", std::to_string(owner.uid) + ":" + std::to_string(owner.gid), to.store});
    ASSERT_EQ(owned.status, 0) << owned.err;
}

// `current` and its <id>.key are one file, which tells runs that its name
// is on disk.
bool current_has_its_id_name(const std::string& store)
{
    const std::string current = store + "/current";
    return facts_of(current).inode == facts_of(store + "/" + key_file_id(current) + ".key").inode;
}

uint64_t failure_code(const std::string& blob, const run_options& options)
{
    const command_output out = parse_output(run_vurodoze({"-d", blob}, options).out);
    return out.failed ? out.code : 0;
}

}  // namespace

TEST(Locked, LockWrapsEveryKeyAndCopiesOpenNothing)
{
    const std::string why = why_not_here();
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    locking_account ann("lk");
    const std::string before = protect_text("before the lock", ann.runs);
    ASSERT_FALSE(before.empty());
    scratch_dir copies("keys-locked-copies");
    const std::string copy_before = copies.path() + "/before";
    ASSERT_EQ(run_program({"cp", "-a", ann.layout.store, copy_before}).status, 0);
    const std::string old_master = plain_master_key(ann.layout.store + "/current");

    // The password is checked through PAM; an empty one is not even tried.
    const run_result wrong =
        ann.keys({"lock", "--password-stdin", "--recovery-code-file", ann.code_file("c0")},
                 "not-the-password\n");
    EXPECT_EQ(wrong.status, 1);
    EXPECT_NE(wrong.err.find("not accepted"), std::string::npos) << wrong.err;
    const run_result empty =
        ann.keys({"lock", "--password-stdin", "--recovery-code-file", ann.code_file("c0")}, "\n");
    EXPECT_EQ(empty.status, 1);
    EXPECT_NE(empty.err.find("empty password"), std::string::npos) << empty.err;
    EXPECT_FALSE(path_exists(ann.layout.store + "/" + PROTECTORS_FILE_NAME));
    EXPECT_FALSE(path_exists(ann.code_file("c0")));
    // No terminal and no code file: refused before anything is written.
    const run_result no_code = ann.keys({"lock", "--password-stdin"}, std::string(PASSWORD) + "\n");
    EXPECT_EQ(no_code.status, 1);
    EXPECT_FALSE(path_exists(ann.layout.store + "/" + PROTECTORS_FILE_NAME));

    const run_result locked =
        ann.keys({"lock", "--password-stdin", "--recovery-code-file", ann.code_file("code")},
                 std::string(PASSWORD) + "\n");
    ASSERT_EQ(locked.status, 0) << locked.err;
    const std::string code_text = read_file(ann.code_file("code"));
    EXPECT_EQ(facts_of(ann.code_file("code")).permissions, 0600u);
    ASSERT_EQ(code_text.size(), RECOVERY_CODE_TEXT_SIZE);
    EXPECT_EQ(code_text.back(), '\n');
    recovery_code parsed;
    EXPECT_TRUE(parse_recovery_code(code_text.data(), code_text.size() - 1, &parsed));
    const std::string code = code_text.substr(0, code_text.size() - 1);
    EXPECT_EQ(locked.out.find(code), std::string::npos);
    EXPECT_EQ(locked.err.find(code), std::string::npos);

    // Every key file is wrapped, `current` is a fresh key with two names.
    for (const std::string& name : list_entries(ann.layout.store)) {
        const file_facts facts = facts_of(ann.layout.store + "/" + name);
        EXPECT_EQ(facts.permissions, 0600u) << name;
        if (name != PROTECTORS_FILE_NAME) {
            EXPECT_EQ(read_file(ann.layout.store + "/" + name).size(), WRAPPED_KEY_FILE_SIZE)
                << name;
        }
    }
    EXPECT_TRUE(current_has_its_id_name(ann.layout.store));
    const std::vector<std::string> masters = master_keys_of(ann.layout.store);
    ASSERT_EQ(masters.size(), 3u);  // the old key's file, the new one's, and `current`
    EXPECT_NE(std::find(masters.begin(), masters.end(), old_master), masters.end());
    EXPECT_NE(key_file_id(ann.layout.store + "/current"), key_file_id(copy_before + "/current"))
        << "lock kept the old key current";

    const std::string after = protect_text("after the lock", ann.runs);
    ASSERT_FALSE(after.empty());
    EXPECT_TRUE(opens_to(before, "before the lock", ann.runs));
    EXPECT_TRUE(opens_to(after, "after the lock", ann.runs));

    // No file of the store holds a master key in plain form.
    for (const std::string& name : list_entries(ann.layout.store)) {
        const std::string content = read_file(ann.layout.store + "/" + name);
        for (const std::string& master : masters) {
            EXPECT_EQ(content.find(master), std::string::npos) << name << " holds a master key";
        }
    }

    // A copy in another account's home opens nothing; nor does the store
    // itself once its key is forgotten.
    locking_account bob("lb");
    copy_store(ann.layout.store, bob.layout, bob.user.ids);
    EXPECT_EQ(failure_code(before, bob.runs), NTE_BAD_KEY_STATE);
    EXPECT_EQ(failure_code(after, bob.runs), NTE_BAD_KEY_STATE);
    ASSERT_EQ(ann.keys({"forget"}).status, 0);
    EXPECT_EQ(failure_code(before, ann.runs), NTE_BAD_KEY_STATE);
    EXPECT_EQ(failure_code(after, ann.runs), NTE_BAD_KEY_STATE);
    const command_output refused = parse_output(run_vurodoze({"-e", "aGk="}, ann.runs).out);
    EXPECT_TRUE(refused.failed && refused.code == NTE_BAD_KEY_STATE);

    // A copy taken before the lock still opens what was made before it,
    // and nothing made after.
    locking_account cat("lc");
    copy_store(copy_before, cat.layout, cat.user.ids);
    EXPECT_TRUE(opens_to(before, "before the lock", cat.runs));
    EXPECT_EQ(failure_code(after, cat.runs), NTE_BAD_KEY_STATE);

    // unlock with the password; status says so.
    EXPECT_EQ(ann.keys({"unlock", "--password-stdin"}, "wrong\n").status, 1);
    ASSERT_EQ(ann.keys({"unlock", "--password-stdin"}, std::string(PASSWORD) + "\n").status, 0);
    EXPECT_TRUE(opens_to(after, "after the lock", ann.runs));

    // recover: the code, then the password; the old code stops working.
    ASSERT_EQ(ann.keys({"forget"}).status, 0);
    const run_result recovered =
        ann.keys({"recover", "--password-stdin", "--recovery-code-file", ann.code_file("code2")},
                 code + "\n" + PASSWORD + "\n");
    ASSERT_EQ(recovered.status, 0) << recovered.err;
    EXPECT_TRUE(opens_to(after, "after the lock", ann.runs));
    const std::string new_code = read_file(ann.code_file("code2"));
    EXPECT_NE(new_code, code_text);
    const run_result old_code =
        ann.keys({"recover", "--password-stdin", "--recovery-code-file", ann.code_file("code3")},
                 code + "\n" + PASSWORD + "\n");
    EXPECT_EQ(old_code.status, 1);
    EXPECT_FALSE(path_exists(ann.code_file("code3")));

    // remove-lock: plain key files again, the marker gone, blobs open.
    const run_result removed = ann.keys({"remove-lock"});
    ASSERT_EQ(removed.status, 0) << removed.err;
    EXPECT_FALSE(path_exists(ann.layout.store + "/" + PROTECTORS_FILE_NAME));
    for (const std::string& name : list_entries(ann.layout.store)) {
        EXPECT_EQ(key_file_problem(ann.layout.store + "/" + name), "") << name;
    }
    EXPECT_TRUE(current_has_its_id_name(ann.layout.store));
    EXPECT_TRUE(opens_to(before, "before the lock", ann.runs));
    EXPECT_TRUE(opens_to(after, "after the lock", ann.runs));
}

// recover reads the protectors file only once it holds the store's lock.
// Read before, while a remove-lock and a new lock ran, the first lock's file
// was written back over the second's: a lock of a store key that no longer
// wraps any key, so every key was lost once the loaded one expired.
TEST(Locked, RecoverReadsTheLockOnlyOnceItHoldsTheStore)
{
    const std::string why = why_not_here();
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    locking_account ann("lr");
    const std::string pw = std::string(PASSWORD) + "\n";
    const std::string protectors = ann.layout.store + "/" + PROTECTORS_FILE_NAME;
    ASSERT_FALSE(protect_text("plain", ann.runs).empty());
    ASSERT_EQ(
        ann.keys({"lock", "--password-stdin", "--recovery-code-file", ann.code_file("c1")}, pw)
            .status,
        0);
    ASSERT_EQ(run_program({"cp", protectors, ann.code_file("first")}, ann.runs).status, 0);
    ASSERT_EQ(ann.keys({"remove-lock"}).status, 0);
    ASSERT_EQ(
        ann.keys({"lock", "--password-stdin", "--recovery-code-file", ann.code_file("c2")}, pw)
            .status,
        0);
    ASSERT_EQ(run_program({"cp", protectors, ann.code_file("second")}, ann.runs).status, 0);
    const std::string second_lock = read_file(protectors);
    const std::string blob = protect_text("second lock", ann.runs);
    ASSERT_FALSE(blob.empty());
    std::string first_code = read_file(ann.code_file("c1"));
    first_code.pop_back();

    // The first lock's file is in place while the store's lock is held;
    // recover, with the first lock's code, waits for it; the second lock's
    // file is back before the store's lock is let go.
    const char* script =
        "store=$1 keys=$2 first=$3 second=$4 code=$5 pw=$6 out=$7\n"
        "cp \"$first\" \"$store/.swap\" && mv \"$store/.swap\" \"$store/protectors\" || exit 90\n"
        "exec 9<\"$store\"\n"
        "flock -x 9 || exit 91\n"
        "printf '%s\\n%s\\n' \"$code\" \"$pw\" |\n"
        "    \"$keys\" recover --password-stdin --recovery-code-file \"$out\" 9<&- &\n"
        "pid=$!\n"
        "i=0\n"
        "while [ \"$(cut -d' ' -f3 /proc/$pid/stat 2>/dev/null)\" != S ] && [ $i -lt 200 ]; do\n"
        "    sleep 0.05; i=$((i + 1))\n"
        "done\n"
        "sleep 0.5\n"
        "cp \"$second\" \"$store/.swap\" && mv \"$store/.swap\" \"$store/protectors\" || exit 92\n"
        "exec 9<&-\n"
        "wait $pid\n";
    const run_result raced = run_program(
        {"sh", "-c", script, "sh", ann.layout.store, keys_binary_path(true), ann.code_file("first"),
         ann.code_file("second"), first_code, PASSWORD, ann.code_file("c3")},
        ann.runs);
    EXPECT_EQ(raced.status, 1) << "recover opened a lock that was replaced: " << raced.err;
    EXPECT_EQ(read_file(protectors), second_lock) << "recover wrote back the first lock";
    ASSERT_EQ(ann.keys({"forget"}).status, 0);
    ASSERT_EQ(ann.keys({"unlock", "--password-stdin"}, pw).status, 0);
    EXPECT_TRUE(opens_to(blob, "second lock", ann.runs));
}

TEST(Locked, PamModesAnswerWithTheirExitStatuses)
{
    const std::string why = why_not_here();
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    locking_account ann("lp");
    const std::string pw = std::string(PASSWORD) + "\n";
    // No store at all, then a plain one: nothing to do.
    EXPECT_EQ(ann.keys({"pam-unlock"}, pw).status, 10);
    const std::string blob = protect_text("pam", ann.runs);
    ASSERT_FALSE(blob.empty());
    EXPECT_EQ(ann.keys({"pam-unlock"}, pw).status, 10);
    EXPECT_EQ(ann.keys({"pam-password"}, pw + "new-pw\n").status, 10);

    ASSERT_EQ(ann.keys({"lock", "--password-stdin", "--recovery-code-file", ann.code_file("c")}, pw)
                  .status,
              0);
    ASSERT_EQ(ann.keys({"forget"}).status, 0);
    struct mode_case {
        const char* what;
        std::vector<std::string> args;
        std::string input;
        int status;
        bool opens_after;
    };
    const mode_case cases[] = {
        {"wrong password", {"pam-unlock"}, "wrong\n", 11, false},
        {"no line", {"pam-unlock"}, "", 11, false},
        {"right password", {"pam-unlock"}, pw, 0, true},
        {"change from the old password", {"pam-password"}, pw + "Second-pw\n", 0, true},
        {"the old password no longer opens", {"pam-unlock"}, pw, 11, false},
        {"the new one does", {"pam-unlock"}, "Second-pw\n", 0, true},
        {"change from the loaded key", {"pam-password"}, "\nThird-pw\n", 0, true},
        {"no old password, no key loaded", {"pam-password"}, "\nFourth-pw\n", 11, false},
        {"the third opens", {"pam-unlock"}, "Third-pw\n", 0, true},
    };
    // Each unlock starts with no key loaded; each password change with the
    // key that the case before left.
    for (const mode_case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.args[0] == "pam-unlock" || c.status == 11) {
            static_cast<void>(ann.keys({"forget"}));
        }
        const run_result ran = ann.keys(c.args, c.input);
        EXPECT_EQ(ran.status, c.status) << ran.err;
        EXPECT_EQ(ran.out, "");
        EXPECT_EQ(opens_to(blob, "pam", ann.runs), c.opens_after);
    }
}

TEST(Locked, RotateNeedsTheKeyAndWrapsTheNewOne)
{
    const std::string why = why_not_here();
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    locking_account ann("lr");
    ASSERT_EQ(ann.keys({"lock", "--password-stdin", "--recovery-code-file", ann.code_file("c")},
                       std::string(PASSWORD) + "\n")
                  .status,
              0);
    const std::string blob = protect_text("rotated", ann.runs);
    ASSERT_EQ(ann.keys({"forget"}).status, 0);
    const run_result status = ann.keys({"status"});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_NE(status.out.find("Locked:    yes"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("not loaded"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("Keys:      1"), std::string::npos) << status.out;
    const std::vector<std::string> before = store_snapshot(ann.layout.store);
    const run_result refused = ann.keys({"rotate"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("unlock"), std::string::npos) << refused.err;
    EXPECT_EQ(store_snapshot(ann.layout.store), before);

    ASSERT_EQ(ann.keys({"unlock", "--password-stdin"}, std::string(PASSWORD) + "\n").status, 0);
    EXPECT_NE(ann.keys({"status"}).out.find(", loaded"), std::string::npos);
    const run_result rotated = ann.keys({"rotate"});
    ASSERT_EQ(rotated.status, 0) << rotated.err;
    EXPECT_EQ(read_file(ann.layout.store + "/current").size(), WRAPPED_KEY_FILE_SIZE);
    EXPECT_TRUE(opens_to(blob, "rotated", ann.runs));
}

TEST(Locked, BackupCarriesTheLockAndRestoreKeepsKeysWrapped)
{
    const std::string why = why_not_here();
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    locking_account ann("lu");
    const std::string pw = std::string(PASSWORD) + "\n";
    const std::string before = protect_text("plain era", ann.runs);
    ASSERT_FALSE(before.empty());
    const std::string plain_archive = ann.layout.home + "/plain.tar";
    ASSERT_EQ(ann.keys({"backup", plain_archive}).status, 0);
    ASSERT_EQ(ann.keys({"lock", "--password-stdin", "--recovery-code-file", ann.code_file("c")}, pw)
                  .status,
              0);
    const std::string after = protect_text("locked era", ann.runs);
    ASSERT_FALSE(after.empty());

    // Backup needs no key, and carries only wrapped files and the lock.
    ASSERT_EQ(ann.keys({"forget"}).status, 0);
    const std::string locked_archive = ann.layout.home + "/locked.tar";
    const run_result backup = ann.keys({"backup", locked_archive});
    ASSERT_EQ(backup.status, 0) << backup.err;
    const run_result listed = run_program({"tar", "-tvf", locked_archive});
    EXPECT_NE(listed.out.find("vurodoze/protectors"), std::string::npos) << listed.out;
    EXPECT_EQ(listed.out.find(" 85 "), std::string::npos) << "a plain key in the archive";
    const std::string archive_bytes = read_file(locked_archive);
    for (const std::string& master : master_keys_of(ann.layout.store)) {
        EXPECT_EQ(archive_bytes.find(master), std::string::npos) << "a master key in the archive";
    }

    // Into an empty store of another home: locked as the first was, and
    // open once unlocked.
    scratch_dir other("keys-locked-other");
    const home_layout second = make_home(other.path(), ann.user.ids);
    run_options second_runs = with_home(second.home);
    second_runs.as = ann.user.ids;
    auto keys_in_second = [&](const std::vector<std::string>& args, const std::string& input) {
        std::vector<std::string> argv{"sh", "-c",  "printf '%s' \"$1\" | { shift; exec \"$@\"; }",
                                      "sh", input, keys_binary_path(true)};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_program(argv, second_runs);
    };
    const run_result restored = keys_in_second({"restore", locked_archive}, "");
    ASSERT_EQ(restored.status, 0) << restored.err;
    EXPECT_EQ(read_file(second.store + "/" + PROTECTORS_FILE_NAME),
              read_file(ann.layout.store + "/" + PROTECTORS_FILE_NAME));
    EXPECT_EQ(failure_code(after, second_runs), NTE_BAD_KEY_STATE);
    ASSERT_EQ(keys_in_second({"unlock", "--password-stdin"}, pw).status, 0);
    EXPECT_TRUE(opens_to(after, "locked era", second_runs));
    EXPECT_TRUE(opens_to(before, "plain era", second_runs));

    // The lock goes only into an empty store.
    locking_account bob("lv");
    ASSERT_FALSE(protect_text("bob's own", bob.runs).empty());
    const std::string bob_archive = bob.layout.home + "/locked.tar";
    ASSERT_EQ(run_program({"cp", locked_archive, bob_archive}).status, 0);
    ASSERT_EQ(chown(bob_archive.c_str(), bob.user.ids.uid, bob.user.ids.gid), 0);
    const std::vector<std::string> bob_before = store_snapshot(bob.layout.store);
    const run_result refused = bob.keys({"restore", bob_archive});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("empty store"), std::string::npos) << refused.err;
    EXPECT_EQ(store_snapshot(bob.layout.store), bob_before);

    // A plain archive into the locked store: refused without the key, and
    // with it wrapped on the way in; its key and the wrapped twin already
    // there are one key. (The second home's unlock loaded the same store
    // key for the same account.)
    ASSERT_EQ(ann.keys({"forget"}).status, 0);
    const std::vector<std::string> ann_before = store_snapshot(ann.layout.store);
    EXPECT_EQ(ann.keys({"restore", plain_archive}).status, 1);
    EXPECT_EQ(store_snapshot(ann.layout.store), ann_before);
    ASSERT_EQ(ann.keys({"unlock", "--password-stdin"}, pw).status, 0);
    const run_result twin = ann.keys({"restore", plain_archive});
    EXPECT_EQ(twin.status, 0) << twin.err;
    EXPECT_NE(twin.out.find("already there"), std::string::npos) << twin.out;
    const run_result into_fresh = keys_in_second({"restore", plain_archive}, "");
    EXPECT_EQ(into_fresh.status, 0) << into_fresh.err;
    for (const std::string& name : list_entries(second.store)) {
        if (name != PROTECTORS_FILE_NAME) {
            EXPECT_EQ(read_file(second.store + "/" + name).size(), WRAPPED_KEY_FILE_SIZE) << name;
        }
    }
    static_cast<void>(keys_in_second({"forget"}, ""));
}

// Two -e loops of the account, running from before the lock until after
// it: every blob they printed opens afterwards, and no plain key is left,
// whichever key each run found current.
TEST(Locked, BesideRunningProtectLoopsLosesNothing)
{
    const std::string why = why_not_here();
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    constexpr int LOOPS = 2;
    constexpr int MOST_RUNS = 1000;
    locking_account ann("lw");
    ASSERT_FALSE(protect_text("first", ann.runs).empty());
    const std::string tool = reachable_binary_path();
    const std::string home = ann.layout.home;
    const std::string stop = ann.layout.home + "/stop";
    std::vector<started_child> loops;
    loops.reserve(LOOPS);
    for (int loop = 0; loop < LOOPS; ++loop) {
        loops.push_back(start_function(
            [&tool, &home, &stop, loop] {
                for (int run = 0; run < MOST_RUNS && !path_exists(stop); ++run) {
                    std::string text("loop ");
                    text.append(std::to_string(loop)).append(" run ").append(std::to_string(run));
                    const command_output out = parse_output(
                        run_program({tool, "-e", to_base64(bytes_of(text))}, with_home(home)).out);
                    std::string line(out.data);
                    line.append(" ").append(text).append("\n");
                    if (!out.ok ||
                        write(1, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
                        return 1;
                    }
                }
                return 0;
            },
            ann.runs));
    }
    usleep(100000);
    const run_result locked =
        ann.keys({"lock", "--password-stdin", "--recovery-code-file", ann.code_file("code")},
                 std::string(PASSWORD) + "\n");
    EXPECT_EQ(locked.status, 0) << locked.err;
    usleep(100000);
    write_file(stop, "", 0644);
    size_t blobs = 0;
    for (const std::string& line : finished_loop_lines(loops)) {
        const size_t space = line.find(' ');
        EXPECT_TRUE(opens_to(line.substr(0, space), line.substr(space + 1), ann.runs)) << line;
        ++blobs;
    }
    EXPECT_GT(blobs, size_t{10});
    for (const std::string& name : list_entries(ann.layout.store)) {
        if (name != PROTECTORS_FILE_NAME) {
            EXPECT_EQ(read_file(ann.layout.store + "/" + name).size(), WRAPPED_KEY_FILE_SIZE)
                << name;
        }
    }
    EXPECT_TRUE(current_has_its_id_name(ann.layout.store));
}

// lock killed once its protectors file is on disk, at moments spread over
// the wrapping that follows, then run again: every blob made before opens
// at each stop, once the store key is loaded again (a power cut would have
// emptied the keyring), and the lock that follows completes.
TEST(Locked, KilledWhileWrappingLosesNothing)
{
    const std::string why = why_not_here();
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    const std::string pw = std::string(PASSWORD) + "\n";
    // Polls for the marker, then kills the lock after the delay ($2 s).
    const char* script =
        "printf '%s' \"$1\" | { shift 3; exec \"$@\"; } & pid=$!; "
        "while [ ! -e \"$3/protectors\" ] && kill -0 $pid 2>/dev/null; do :; done; "
        "sleep \"$2\"; kill -9 $pid 2>/dev/null; wait";
    for (const int delay_us : {0, 500, 2000, 5000, 20000}) {
        SCOPED_TRACE("killed " + std::to_string(delay_us) + " us after the marker");
        locking_account ann("lx");
        const std::vector<std::string> blobs{protect_text("one", ann.runs),
                                             protect_text("two", ann.runs)};
        ASSERT_EQ(ann.keys({"rotate"}).status, 0);
        const std::string three = protect_text("three", ann.runs);
        const run_result killed =
            run_program({"sh", "-c", script, "sh", pw, std::to_string(delay_us / 1e6),
                         ann.layout.store, keys_binary_path(true), "lock", "--password-stdin",
                         "--recovery-code-file", ann.code_file("code")},
                        ann.runs);
        static_cast<void>(killed);
        ASSERT_EQ(ann.keys({"forget"}).status, 0);
        ASSERT_EQ(ann.keys({"unlock", "--password-stdin"}, pw).status, 0);
        EXPECT_TRUE(opens_to(blobs[0], "one", ann.runs));
        EXPECT_TRUE(opens_to(blobs[1], "two", ann.runs));
        EXPECT_TRUE(opens_to(three, "three", ann.runs));
        const run_result finished = ann.keys({"lock"});
        EXPECT_EQ(finished.status, 0) << finished.err;
        for (const std::string& name : list_entries(ann.layout.store)) {
            if (name != PROTECTORS_FILE_NAME && name.rfind(".tmp-", 0) != 0) {
                EXPECT_EQ(read_file(ann.layout.store + "/" + name).size(), WRAPPED_KEY_FILE_SIZE)
                    << name;
            }
        }
        EXPECT_TRUE(opens_to(three, "three", ann.runs));
        EXPECT_TRUE(current_has_its_id_name(ann.layout.store));
    }
}

// On a terminal: the password is read with echo off, the recovery code is
// shown there and must be typed back before anything is written.
TEST(Locked, OnATerminalTheCodeIsShownAndTypedBack)
{
    const std::string why = why_not_here();
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    // Run as the throwaway account: a copy it may read.
    const std::string script =
        reachable_copy(std::string(VURODOZE_KEYS_TEST_DIR) + "/terminal_lock.py");
    locking_account ann("lt");
    ASSERT_FALSE(protect_text("before", ann.runs).empty());
    const std::vector<std::string> before = store_snapshot(ann.layout.store);
    const run_result refused =
        run_program({"python3", script, keys_binary_path(true), PASSWORD, "wrong"}, ann.runs);
    if (refused.status == 77) {
        GTEST_SKIP() << refused.err;
    }
    EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
    EXPECT_EQ(refused.out.find(PASSWORD), std::string::npos) << "the password was echoed";
    EXPECT_EQ(store_snapshot(ann.layout.store), before);

    const run_result locked =
        run_program({"python3", script, keys_binary_path(true), PASSWORD, "right"}, ann.runs);
    ASSERT_EQ(locked.status, 0) << locked.out << locked.err;
    EXPECT_EQ(locked.out.find(PASSWORD), std::string::npos) << "the password was echoed";
    EXPECT_TRUE(path_exists(ann.layout.store + "/" + PROTECTORS_FILE_NAME));
    // The code shown opens the lock: recover with it.
    const size_t at = locked.out.rfind("code: ");
    ASSERT_NE(at, std::string::npos);
    const std::string code = locked.out.substr(at + 6, RECOVERY_CODE_TEXT_SIZE - 1);
    ASSERT_EQ(ann.keys({"forget"}).status, 0);
    const run_result recovered =
        ann.keys({"recover", "--password-stdin", "--recovery-code-file", ann.code_file("next")},
                 code + "\n" + PASSWORD + "\n");
    EXPECT_EQ(recovered.status, 0) << recovered.err;
}
