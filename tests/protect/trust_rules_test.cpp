// The store's trust rules as tables: the predicates fed struct stat cases
// and plain facts (no root, no account database), every failed system call
// pinned to the code it gives, and the walk's reasons for a refusal.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "protect/error_codes.h"
#include "protect/store_walk.h"
#include "protect_fixture.h"

namespace {

// Only their relation matters: the caller, a different ordinary uid, and uid 0.
constexpr uid_t CALLER = 1000;
constexpr uid_t NEIGHBOUR = 1001;
constexpr uid_t ROOT = 0;

// Only type and mode, owner, group and link count are set; the group copies the owner and every
// other field stays zero.
struct stat entry(mode_t type_and_mode, uid_t owner, nlink_t links = 1)
{
    struct stat status {};
    status.st_mode = type_and_mode;
    status.st_uid = owner;
    status.st_gid = owner;
    status.st_nlink = links;
    return status;
}

// Defaults to a group shared with another account and a trusted mount; facts(true) makes the group
// the caller's alone and facts(false, false) a mount whose owners are not trusted.
trust_facts facts(bool group_alone = false, bool mount_trusted = true)
{
    trust_facts f;
    f.caller = CALLER;
    f.group_is_callers_alone = group_alone;
    f.mount_owners_trusted = mount_trusted;
    return f;
}

}  // namespace

TEST(TrustRules, DirectoriesOnTheWay)
{
    struct ancestor_case {
        const char* name;
        mode_t mode;
        uid_t owner;
        trust_facts facts;
        refusal expected;
    };
    // Sticky helps only a root-owned directory: root's 1777 passes while the caller's 1777 is
    // writable_by_others. The group-alone exception helps only the caller's own directory:
    // caller's 0775 passes with facts(true) but root's 0775 is still writable_by_group. Owner is
    // judged before mode, since the neighbour's 1777 is not_owned rather than a write refusal.
    const ancestor_case cases[] = {
        {"caller's 0700", S_IFDIR | 0700, CALLER, facts(), refusal::none},
        {"caller's 0755", S_IFDIR | 0755, CALLER, facts(), refusal::none},
        {"root's 0755", S_IFDIR | 0755, ROOT, facts(), refusal::none},
        {"root's sticky 1777 (/tmp)", S_IFDIR | 01777, ROOT, facts(), refusal::none},
        {"root's sticky 1770", S_IFDIR | 01770, ROOT, facts(), refusal::none},
        {"root's 0777, not sticky", S_IFDIR | 0777, ROOT, facts(), refusal::not_sticky},
        {"root's 0775", S_IFDIR | 0775, ROOT, facts(), refusal::writable_by_group},
        {"root's 0775, group of the caller alone", S_IFDIR | 0775, ROOT, facts(true),
         refusal::writable_by_group},
        {"caller's sticky 1777", S_IFDIR | 01777, CALLER, facts(), refusal::writable_by_others},
        {"caller's 0757", S_IFDIR | 0757, CALLER, facts(true), refusal::writable_by_others},
        {"caller's 0775, shared group", S_IFDIR | 0775, CALLER, facts(),
         refusal::writable_by_group},
        {"caller's 0775, group of the caller alone", S_IFDIR | 0775, CALLER, facts(true),
         refusal::none},
        {"caller's 0777, group of the caller alone", S_IFDIR | 0777, CALLER, facts(true),
         refusal::writable_by_others},
        {"neighbour's 0755", S_IFDIR | 0755, NEIGHBOUR, facts(), refusal::not_owned},
        {"neighbour's sticky 1777", S_IFDIR | 01777, NEIGHBOUR, facts(), refusal::not_owned},
        {"overflow id's 0755", S_IFDIR | 0755, DEFAULT_OVERFLOW_UID, facts(),
         refusal::unmapped_owner},
        {"a regular file", S_IFREG | 0700, CALLER, facts(), refusal::not_a_directory},
        {"caller's 0700 on a mount that lies", S_IFDIR | 0700, CALLER, facts(false, false),
         refusal::mount_not_trusted},
    };
    for (const ancestor_case& c : cases) {
        // check_ancestor sees only the stat and the facts, no path.
        EXPECT_EQ(check_ancestor(entry(c.mode, c.owner), c.facts), c.expected) << c.name;
    }
}

TEST(TrustRules, LinksOnTheWay)
{
    struct link_case {
        const char* name;
        uid_t owner;
        nlink_t links;
        mode_t directory_mode;
        bool mount_trusted;
        refusal expected;
    };
    // A second hard name for the link (st_nlink 2) passes in a 0700 directory but is refused where
    // others can write the directory, in sticky 1777 or group-writable 0770. A neighbour's link is
    // refused even inside a private directory.
    const link_case cases[] = {
        {"caller's, in a private directory", CALLER, 1, 0700, true, refusal::none},
        {"root's, in a private directory", ROOT, 1, 0755, true, refusal::none},
        {"caller's second name, in a private directory", CALLER, 2, 0700, true, refusal::none},
        {"root's, in sticky /tmp", ROOT, 1, 01777, true, refusal::none},
        {"root's second name, in sticky /tmp", ROOT, 2, 01777, true, refusal::link_second_name},
        {"caller's second name, in a group-writable directory", CALLER, 2, 0770, true,
         refusal::link_second_name},
        {"neighbour's, in sticky /tmp", NEIGHBOUR, 1, 01777, true, refusal::link_not_owned},
        {"neighbour's, in a private directory", NEIGHBOUR, 1, 0700, true, refusal::link_not_owned},
        {"overflow id's", DEFAULT_OVERFLOW_UID, 1, 0755, true, refusal::unmapped_owner},
        {"caller's, on a mount that lies", CALLER, 1, 0700, false, refusal::mount_not_trusted},
    };
    for (const link_case& c : cases) {
        // The containing directory is root's in every row; only its mode varies.
        const struct stat directory = entry(S_IFDIR | c.directory_mode, ROOT);
        EXPECT_EQ(check_link(entry(S_IFLNK | 0777, c.owner, c.links), directory,
                             facts(false, c.mount_trusted)),
                  c.expected)
            << c.name;
    }
}

TEST(TrustRules, StoreAndKeyFiles)
{
    struct private_case {
        const char* name;
        mode_t mode;
        uid_t owner;
        refusal store_expected;  // as the store directory
        refusal key_expected;    // as a key file
    };
    // As a store, only the caller's 0700 directory passes; 0710, 0701 or root ownership is
    // store_not_private. As a key, only the caller's regular file without group or other bits
    // passes, 0600 and 0400 alike. For key files the type is checked before the owner: the
    // overflow id's directory is key_not_private, its regular file unmapped_owner; for stores any
    // non-directory is not_a_directory whoever owns it.
    const private_case cases[] = {
        {"caller's directory 0700", S_IFDIR | 0700, CALLER, refusal::none,
         refusal::key_not_private},
        {"caller's directory 0710", S_IFDIR | 0710, CALLER, refusal::store_not_private,
         refusal::key_not_private},
        {"caller's directory 0701", S_IFDIR | 0701, CALLER, refusal::store_not_private,
         refusal::key_not_private},
        {"root's directory 0700", S_IFDIR | 0700, ROOT, refusal::store_not_private,
         refusal::key_not_private},
        {"overflow id's directory 0700", S_IFDIR | 0700, DEFAULT_OVERFLOW_UID,
         refusal::unmapped_owner, refusal::key_not_private},
        {"caller's file 0600", S_IFREG | 0600, CALLER, refusal::not_a_directory, refusal::none},
        {"caller's file 0400", S_IFREG | 0400, CALLER, refusal::not_a_directory, refusal::none},
        {"caller's file 0640", S_IFREG | 0640, CALLER, refusal::not_a_directory,
         refusal::key_not_private},
        {"caller's file 0604", S_IFREG | 0604, CALLER, refusal::not_a_directory,
         refusal::key_not_private},
        {"neighbour's file 0600", S_IFREG | 0600, NEIGHBOUR, refusal::not_a_directory,
         refusal::key_not_private},
        {"overflow id's file 0600", S_IFREG | 0600, DEFAULT_OVERFLOW_UID, refusal::not_a_directory,
         refusal::unmapped_owner},
        {"caller's FIFO 0600", S_IFIFO | 0600, CALLER, refusal::not_a_directory,
         refusal::key_not_private},
        {"caller's link", S_IFLNK | 0777, CALLER, refusal::not_a_directory,
         refusal::key_not_private},
    };
    for (const private_case& c : cases) {
        const struct stat status = entry(c.mode, c.owner);
        EXPECT_EQ(check_private_directory(status, facts()), c.store_expected) << c.name;
        // Every row goes to both predicates with the same stat.
        EXPECT_EQ(check_private_file(status, facts()), c.key_expected) << c.name;
        // Whatever the owner and mode, a mount that lies is refused.
        EXPECT_EQ(check_private_directory(status, facts(false, false)), refusal::mount_not_trusted)
            << c.name;
        // The untrusted mount outranks type, owner and mode in both predicates.
        EXPECT_EQ(check_private_file(status, facts(false, false)), refusal::mount_not_trusted)
            << c.name;
    }
}

// Every failed call with every errno value that matters, and the code it
// gave before the mapping was one table: a regrouping must change none.
TEST(ErrorTable, EveryFailurePinnedToItsCode)
{
    // Short aliases keep each table row on one line.
    constexpr DWORD BAD_KEY = NTE_BAD_KEY_STATE;
    constexpr DWORD PATH = ERROR_PATH_NOT_FOUND;
    constexpr DWORD DENIED = ERROR_ACCESS_DENIED;
    constexpr DWORD MEMORY = ERROR_NOT_ENOUGH_MEMORY;
    constexpr DWORD READ = ERROR_READ_FAULT;
    constexpr DWORD WRITE = ERROR_WRITE_FAULT;
    constexpr DWORD FULL = ERROR_DISK_FULL;
    struct errno_row {
        const char* name;
        int error_number;
        // find_home, look_up, open_store, open_key, read, write
        DWORD codes[6];
    };
    // Column order is find_home, look_up, open_store, open_key, read, write. For ENOENT that gives
    // path not found when finding the home, a read fault on look_up and open_store, a bad key
    // state when opening the key, then read and write faults. KEY_FILE_SHORT and
    // KEY_OWNED_UNREADABLE come from error_codes.h and are passed in errno's place.
    const errno_row rows[] = {
        {"ENOENT", ENOENT, {PATH, READ, READ, BAD_KEY, READ, WRITE}},
        {"EACCES", EACCES, {PATH, DENIED, DENIED, DENIED, READ, DENIED}},
        {"EPERM", EPERM, {PATH, READ, READ, READ, READ, DENIED}},
        {"ELOOP", ELOOP, {PATH, PATH, DENIED, DENIED, READ, WRITE}},
        {"ENOTDIR", ENOTDIR, {PATH, PATH, DENIED, READ, READ, WRITE}},
        {"ENAMETOOLONG", ENAMETOOLONG, {PATH, PATH, READ, READ, READ, WRITE}},
        {"ENOMEM", ENOMEM, {MEMORY, MEMORY, MEMORY, MEMORY, MEMORY, MEMORY}},
        {"ENOSPC", ENOSPC, {PATH, READ, READ, READ, READ, FULL}},
        {"EDQUOT", EDQUOT, {PATH, READ, READ, READ, READ, FULL}},
        {"EFBIG", EFBIG, {PATH, READ, READ, READ, READ, FULL}},
        {"EIO", EIO, {PATH, READ, READ, READ, READ, WRITE}},
        {"EROFS", EROFS, {PATH, READ, READ, READ, READ, WRITE}},
        {"EMFILE", EMFILE, {PATH, READ, READ, READ, READ, WRITE}},
        {"EINVAL", EINVAL, {PATH, READ, READ, READ, READ, WRITE}},
        {"KEY_FILE_SHORT", KEY_FILE_SHORT, {PATH, READ, READ, READ, BAD_KEY, WRITE}},
        {"KEY_OWNED_UNREADABLE", KEY_OWNED_UNREADABLE, {PATH, READ, READ, BAD_KEY, READ, WRITE}},
    };
    const failed_call calls[] = {failed_call::find_home,  failed_call::look_up,
                                 failed_call::open_store, failed_call::open_key,
                                 failed_call::read,       failed_call::write};
    for (const errno_row& row : rows) {
        // i indexes both calls and row.codes, so the two must list the calls in the same order.
        for (size_t i = 0; i < std::size(calls); ++i) {
            EXPECT_EQ(error_code(calls[i], row.error_number), row.codes[i])
                << row.name << " for call " << i;
        }
    }
}

namespace {

// code comes from the walk given a record, code_unexplained from the one without; why is filled
// only by the first.
struct walk_answer {
    DWORD code = 0;
    DWORD code_unexplained = 0;
    refusal_record why;
};

// Walks to the store of the process's HOME twice, with and without a
// record: the record must never change the answer.
walk_answer walk_explained(bool create)
{
    walk_answer answer;
    store_location location{};
    // Every caller of this helper has HOME set, so finding the location must succeed.
    EXPECT_EQ(find_store_location(&location), 0U);
    {
        store_directory store;
        answer.code = walk_to_store(location, create, &store, &answer.why);
    }
    store_directory store;
    answer.code_unexplained = walk_to_store(location, create, &store);
    return answer;
}

enum class change { mode, file, link_to_dir, self_link, store_link, owner };
struct reason_case {
    const char* name;
    std::string path;  // below the home: what is changed
    change how;
    // One mode field serves two cases: the new mode for change::mode, the moved directory's mode
    // for link_to_dir.
    mode_t mode;          // mode: the new mode; link_to_dir: the linked directory's
    uid_t owner;          // owner: the new owner
    std::string refused;  // below the home: the entry the record names
    refusal reason;
    DWORD code;
};

// Makes each case's change in a fresh home with a store, and checks what
// the explained walk says.
void expect_reasons(const std::vector<reason_case>& cases)
{
    for (const reason_case& c : cases) {
        SCOPED_TRACE(c.name);
        const temporary_home fresh("reason");
        // A protect first, so the full store chain and key exist before the change.
        ASSERT_TRUE(protect_bytes(bytes_of("x")).ok);
        const std::string changed = fresh.home() + c.path;
        // Inside the home, so link_to_dir's relative target "elsewhere" resolves to it from a link
        // placed directly in the home.
        const std::string aside = fresh.home() + "/elsewhere";
        switch (c.how) {
            case change::mode:
                ASSERT_EQ(chmod(changed.c_str(), c.mode), 0);
                break;
            case change::file:
                // The tree goes first so the name is free for the file.
                remove_tree(changed);
                write_file(changed, "", 0600);
                break;
            case change::link_to_dir:
                ASSERT_EQ(rename(changed.c_str(), aside.c_str()), 0);
                ASSERT_EQ(chmod(aside.c_str(), c.mode), 0);
                // A relative target, so the walk follows it and the record names /elsewhere, the
                // directory it reached, rather than the link.
                ASSERT_EQ(symlink("elsewhere", changed.c_str()), 0);
                break;
            case change::self_link:
                remove_tree(changed);
                // A link named .local whose target is ".local" points to itself, which the walk
                // reports as too_many_links.
                ASSERT_EQ(symlink(".local", changed.c_str()), 0);
                break;
            case change::store_link:
                ASSERT_EQ(rename(changed.c_str(), aside.c_str()), 0);
                // An absolute target, unlike link_to_dir; the record still names the store's own
                // path.
                ASSERT_EQ(symlink(aside.c_str(), changed.c_str()), 0);
                break;
            case change::owner:
                // lchown changes the entry itself, not anything it might lead to.
                ASSERT_EQ(lchown(changed.c_str(), c.owner, c.owner), 0);
                break;
        }
        const walk_answer answer = walk_explained(true);
        EXPECT_EQ(answer.code, c.code);
        // Both walks must give the row's code.
        EXPECT_EQ(answer.code_unexplained, c.code);
        EXPECT_EQ(answer.why.reason, c.reason);
        EXPECT_EQ(std::string(answer.why.path), fresh.home() + c.refused);
        // The self_link case skips the status comparison; every other record must carry the
        // refused entry's mode and owner as they are on disk.
        if (c.how != change::self_link) {
            const file_facts found = facts_of(fresh.home() + c.refused);
            ASSERT_TRUE(answer.why.has_status);
            EXPECT_EQ(answer.why.mode, found.mode);
            EXPECT_EQ(answer.why.owner, found.owner);
        }
    }
}

}  // namespace

TEST_F(ProtectTest, WalkSaysWhichEntryWasRefusedAndWhy)
{
    // Root's own directories that all may write lack only the sticky bit.
    const refusal open_to_all = geteuid() == 0 ? refusal::not_sticky : refusal::writable_by_others;
    // The shared group is what makes the 0770 home refuse; with the group the caller's alone that
    // home would pass.
    const test_account_files shared_group(true, home());
    // The same reason can give different codes: a file in place of .local or a self-link there is
    // path not found, while a link in place of the store, also not_a_directory, is access denied.
    expect_reasons({
        {"home writable by group", "", change::mode, 0770, 0, "", refusal::writable_by_group,
         ERROR_ACCESS_DENIED},
        {".local writable by all", "/.local", change::mode, 0777, 0, "/.local", open_to_all,
         ERROR_ACCESS_DENIED},
        {"store open to group", "/.local/share/vurodoze", change::mode, 0750, 0,
         "/.local/share/vurodoze", refusal::store_not_private, ERROR_ACCESS_DENIED},
        {"a file in place of .local", "/.local", change::file, 0, 0, "/.local",
         refusal::not_a_directory, ERROR_PATH_NOT_FOUND},
        {"a link in place of the store", "/.local/share/vurodoze", change::store_link, 0, 0,
         "/.local/share/vurodoze", refusal::not_a_directory, ERROR_ACCESS_DENIED},
        {"a link to itself in place of .local", "/.local", change::self_link, 0, 0, "/.local",
         refusal::too_many_links, ERROR_PATH_NOT_FOUND},
        {".local a link to a directory writable by all", "/.local", change::link_to_dir, 0777, 0,
         "/elsewhere", open_to_all, ERROR_ACCESS_DENIED},
    });

    // Nothing there, and nothing to be made: the first missing name.
    const temporary_home empty("reason-missing");
    // With nothing there and create false, the walk makes nothing and stops at the first missing
    // name, .local, with a bad key state.
    const walk_answer missing = walk_explained(false);
    EXPECT_EQ(missing.code, NTE_BAD_KEY_STATE);
    EXPECT_EQ(missing.why.reason, refusal::missing);
    EXPECT_EQ(std::string(missing.why.path), empty.home() + "/.local");

    // A store that is fine: no reason.
    ASSERT_TRUE(protect_bytes(bytes_of("x")).ok);
    // After a protect has made the store, the walk without creating passes with code 0 and no
    // reason.
    const walk_answer fine = walk_explained(false);
    EXPECT_EQ(fine.code, 0U);
    EXPECT_EQ(fine.why.reason, refusal::none);
}

TEST_F(ProtectTest, WalkNamesOwnersItRefuses)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to give a directory to another account";
    }
    // The on-disk case reads the overflow uid at run time, while the predicate tables use
    // DEFAULT_OVERFLOW_UID.
    expect_reasons({
        {".local another account's", "/.local", change::owner, 0, 4242, "/.local",
         refusal::not_owned, ERROR_ACCESS_DENIED},
        {".local the overflow id's", "/.local", change::owner, 0, read_overflow_uid(), "/.local",
         refusal::unmapped_owner, ERROR_ACCESS_DENIED},
    });
}

TEST_F(ProtectTest, GroupWritableHomeIsTheCallersWhenItsGroupIsTheCallersAlone)
{
    // A user-private group with umask 002: the home and .local are 0775.
    ASSERT_TRUE(protect_bytes(bytes_of("x")).ok);
    for (const std::string& directory : {home(), home() + "/.local"}) {
        ASSERT_EQ(chmod(directory.c_str(), 0775), 0);
    }
    // Same directories both times; only the account files differ. With the group the caller's
    // alone the walk passes; with a second member it is refused with writable_by_group.
    for (const bool shared : {false, true}) {
        SCOPED_TRACE(shared ? "another account has the group" : "the caller's alone");
        const test_account_files accounts(shared, home());
        const walk_answer answer = walk_explained(true);
        EXPECT_EQ(answer.code, shared ? ERROR_ACCESS_DENIED : 0U);
        EXPECT_EQ(answer.why.reason, shared ? refusal::writable_by_group : refusal::none);
        // The record names the home, the first group-writable entry on the way, though .local is
        // 0775 too.
        EXPECT_EQ(std::string(answer.why.path), shared ? home() : "");
    }
    // Writable by others too: refused whatever the group.
    const test_account_files accounts(false, home());
    ASSERT_EQ(chmod((home() + "/.local").c_str(), 0777), 0);
    EXPECT_EQ(walk_explained(true).why.reason,
              geteuid() == 0 ? refusal::not_sticky : refusal::writable_by_others);
}

TEST_F(ProtectTest, LocationSaysWhichRuleChoseIt)
{
    const std::string data_home = root() + "/data";
    struct location_case {
        const char* name;
        const char* xdg_data_home;  // null: unset
        const char* home_variable;  // null: unset
        std::string passwd_home;
        std::string path;
        DWORD code;
        location_source source;
        refusal reason;
    };
    // Rows follow precedence: an absolute XDG_DATA_HOME wins over HOME and takes vurodoze directly
    // below it; a relative one falls through to HOME; with both unset the passwd entry written by
    // test_account_files decides; an empty passwd home gives path not found with no_home.
    const location_case cases[] = {
        {"XDG_DATA_HOME", data_home.c_str(), home().c_str(), home(), data_home + "/vurodoze", 0,
         location_source::data_home, refusal::none},
        {"HOME, XDG_DATA_HOME relative", "data", home().c_str(), home(),
         home() + "/.local/share/vurodoze", 0, location_source::home, refusal::none},
        {"the passwd entry", nullptr, nullptr, root() + "/pw", root() + "/pw/.local/share/vurodoze",
         0, location_source::passwd, refusal::none},
        {"a passwd entry without a home", nullptr, nullptr, "", "", ERROR_PATH_NOT_FOUND,
         location_source::passwd, refusal::no_home},
    };
    for (const location_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Recreated per row, so each row's passwd home is the one the service reads.
        const test_account_files accounts(false, c.passwd_home);
        // Each variable is set or unset per row, so no row inherits the previous row's
        // environment.
        for (const auto& [name, value] :
             {std::pair{"XDG_DATA_HOME", c.xdg_data_home}, std::pair{"HOME", c.home_variable}}) {
            if (value != nullptr) {
                setenv(name, value, 1);
            } else {
                unsetenv(name);
            }
        }
        store_location location{};
        refusal_record why;
        EXPECT_EQ(find_store_location(&location, &why), c.code);
        EXPECT_EQ(why.reason, c.reason);
        // The location is compared only on success; the failing row checks code and reason alone.
        if (c.code == 0) {
            EXPECT_EQ(location.source, c.source);
            // The path is read with its length field.
            EXPECT_EQ(std::string(location.path, location.length), c.path);
        }
    }
}
