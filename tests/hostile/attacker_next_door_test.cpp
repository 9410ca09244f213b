// Two throwaway accounts on one machine, each running the executable as
// itself: the second cannot read the first's key, cannot open the first's
// blobs, cannot get the first to use a store it planted in a shared place
// or reached through a link, and makes nothing where it may not write.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "protect/dpapi.h"
#include "tests/support/bytes.h"
#include "tests/support/files.h"
#include "tests/support/run.h"

namespace {

const std::string SECRET = to_base64(bytes_of("ours"));

// Two accounts, each with a home of its own below one scratch directory,
// and how to run as each.
struct neighbours {
    scratch_dir root{"next-door"};
    throwaway_account first;
    throwaway_account second;
    run_options as_first;
    run_options as_second;
};

// Makes the accounts and their homes, the first's with `first_mode`.
void move_in(neighbours* n, mode_t first_mode)
{
    const std::string& root = n->root.path();
    n->first = make_account("a", root + "/a");
    n->second = make_account("b", root + "/b");
    make_directory(root + "/a", first_mode, n->first.ids);
    make_directory(root + "/b", 0700, n->second.ids);
    n->as_first = with_home(root + "/a");
    n->as_first.as = n->first.ids;
    n->as_second = with_home(root + "/b");
    n->as_second.as = n->second.ids;
}

// fs.protected_symlinks set while the object lives (at 0 the kernel follows
// another account's link in a sticky directory), then put back. Under an
// exclusive lock on the setting's file: another run of this test could
// otherwise save our 0 and restore it after we restored the machine's
// value, leaving the protection off for good.
class symlink_protection {
public:
    explicit symlink_protection(char value)
        : lock_(open(PATH, O_RDONLY | O_CLOEXEC)), saved_(locked_value(lock_))
    {
        set(value);
    }
    ~symlink_protection()
    {
        set(saved_[0]);
        if (lock_ >= 0) {
            close(lock_);
        }
    }
    symlink_protection(const symlink_protection&) = delete;
    symlink_protection& operator=(const symlink_protection&) = delete;
    symlink_protection(symlink_protection&&) = delete;
    symlink_protection& operator=(symlink_protection&&) = delete;

private:
    static constexpr const char* PATH = "/proc/sys/fs/protected_symlinks";
    static void set(char value)
    {
        const int fd = open(PATH, O_WRONLY | O_CLOEXEC);
        const bool written = fd >= 0 && write(fd, &value, 1) == 1;
        if (fd >= 0) {
            close(fd);
        }
        EXPECT_TRUE(written) << "cannot set " << PATH;
    }
    // The value once the lock is held: what this run must put back.
    static std::string locked_value(int lock)
    {
        int locked = -1;
        while (lock >= 0 && (locked = flock(lock, LOCK_EX)) != 0 && errno == EINTR) {
        }
        EXPECT_EQ(locked, 0) << "cannot lock " << PATH;
        return read_file(PATH).substr(0, 1);
    }
    int lock_;
    std::string saved_;
};

// Runs an account tool (groupadd, usermod, gpasswd ...), again while the
// account files are locked by another test's; true once it succeeds.
bool account_tool(const std::vector<std::string>& argv)
{
    run_result result;
    for (int attempt = 0; attempt < 20; ++attempt) {
        result = run_program(argv);
        if (result.status == 0) {
            return true;
        }
        usleep(200000);
    }
    ADD_FAILURE() << argv[0] << ": status " << result.status << ", " << result.out << result.err;
    return false;
}

// A group of the account's own made its primary group, as useradd makes
// with USERGROUPS_ENAB; the account's former primary group is put back and
// the group removed when the object goes.
class private_group {
public:
    explicit private_group(const throwaway_account& owner)
        : name_("vztg" + std::to_string(getpid()) + owner.name.substr(3, 1)), owner_(owner)
    {
        made_ = account_tool({"/usr/sbin/groupadd", name_}) &&
                account_tool({"/usr/sbin/usermod", "-g", name_, owner_.name});
        const group* entry = getgrnam(name_.c_str());
        EXPECT_TRUE(made_ && entry != nullptr) << "cannot make group " << name_;
        gid_ = entry != nullptr ? entry->gr_gid : 0;
    }
    ~private_group()
    {
        for (const throwaway_account* member : moved_in_) {
            account_tool(
                {"/usr/sbin/usermod", "-g", std::to_string(member->ids.gid), member->name});
        }
        account_tool({"/usr/sbin/usermod", "-g", std::to_string(owner_.ids.gid), owner_.name});
        account_tool({"/usr/sbin/groupdel", name_});
    }
    private_group(const private_group&) = delete;
    private_group& operator=(const private_group&) = delete;
    private_group(private_group&&) = delete;
    private_group& operator=(private_group&&) = delete;

    const std::string& name() const
    {
        return name_;
    }
    gid_t gid() const
    {
        return gid_;
    }
    bool made() const
    {
        return made_;
    }
    // Another account made a member of the group, the one way or the
    // other.
    bool add_member(const throwaway_account& other)
    {
        return account_tool({"/usr/bin/gpasswd", "-a", other.name, name_});
    }
    bool remove_member(const throwaway_account& other)
    {
        return account_tool({"/usr/bin/gpasswd", "-d", other.name, name_});
    }
    bool make_primary_of(const throwaway_account& other)
    {
        moved_in_.push_back(&other);
        return account_tool({"/usr/sbin/usermod", "-g", name_, other.name});
    }

private:
    std::string name_;
    const throwaway_account& owner_;
    bool made_ = false;
    gid_t gid_ = 0;
    std::vector<const throwaway_account*> moved_in_;
};

// Every case needs throwaway accounts, and so root.
class AttackerNextDoor : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!why_no_accounts().empty()) {
            GTEST_SKIP() << why_no_accounts();
        }
    }
};

}  // namespace

TEST_F(AttackerNextDoor, SecondAccountCannotReadTheKeyOrOpenTheBlobs)
{
    // The first home is open for walking through, as many homes are; the
    // store inside it is what must hold.
    neighbours n;
    move_in(&n, 0755);
    const std::string& root = n.root.path();
    const std::string blob = protect_through_tool(SECRET, n.as_first);
    const std::string store = root + "/a/.local/share/vurodoze";
    ASSERT_EQ(key_file_problem(store + "/current"), "");
    EXPECT_EQ(facts_of(store + "/current").owner, n.first.ids.uid);
    EXPECT_EQ(facts_of(store).owner, n.first.ids.uid);
    EXPECT_EQ(facts_of(store).permissions, 0700U);

    const run_result read_key = run_program({"cat", store + "/current"}, n.as_second);
    EXPECT_NE(read_key.status, 0);
    EXPECT_EQ(read_key.out, "") << "the second account read the first's key";
    const run_result list_store = run_program({"ls", store}, n.as_second);
    EXPECT_NE(list_store.status, 0);
    EXPECT_EQ(list_store.out, "");

    // Without a store of its own, and with one.
    EXPECT_EQ(run_vurodoze({"-d", blob}, n.as_second).out,
              failure_line("Decrypt", NTE_BAD_KEY_STATE));
    const std::string their_blob = protect_through_tool(SECRET, n.as_second);
    EXPECT_EQ(run_vurodoze({"-d", blob}, n.as_second).out,
              failure_line("Decrypt", NTE_BAD_KEY_STATE));
    // Pointing its own run at the first account's store gets it nowhere.
    run_options aimed = n.as_second;
    aimed.home = root + "/a";
    EXPECT_EQ(run_vurodoze({"-d", blob}, aimed).out, failure_line("Decrypt", ERROR_ACCESS_DENIED));

    // And the other way round; each still opens its own.
    EXPECT_EQ(run_vurodoze({"-d", their_blob}, n.as_first).out,
              failure_line("Decrypt", NTE_BAD_KEY_STATE));
    EXPECT_EQ(opened_through_tool(blob, n.as_first), SECRET);
    EXPECT_EQ(opened_through_tool(their_blob, n.as_second), SECRET);
}

TEST_F(AttackerNextDoor, HomesItMayNotWriteOrOnlyPassThrough)
{
    neighbours n;
    move_in(&n, 0700);
    const std::string& root = n.root.path();

    // A home that is root's and closed to the account: nothing is made.
    const std::string locked = root + "/locked";
    make_directory(locked, 0755);
    run_options in_locked = n.as_second;
    in_locked.home = locked;
    EXPECT_EQ(run_vurodoze({"-e", SECRET}, in_locked).out,
              failure_line("Encrypt", ERROR_ACCESS_DENIED));
    EXPECT_EQ(list_entries(locked), std::vector<std::string>{});

    // A store below a directory the account may pass through but not read,
    // as below a 0711 /home: made, flushed where it can be, and used.
    const std::string passage = root + "/passage";
    make_directory(passage, 0711);
    make_directory(passage + "/own", 0700, n.second.ids);
    run_options below_passage = n.as_second;
    below_passage.data_home = passage + "/own/data";
    const std::string blob = protect_through_tool(SECRET, below_passage);
    EXPECT_EQ(opened_through_tool(blob, below_passage), SECRET);
    EXPECT_EQ(facts_of(passage + "/own/data/vurodoze").owner, n.second.ids.uid);
}

TEST_F(AttackerNextDoor, StorePlantedInASharedPlaceIsRefused)
{
    // The first account is the victim, the second plants.
    neighbours n;
    move_in(&n, 0700);
    const std::string& root = n.root.path();

    struct planted_case {
        const char* name;
        const char* data_home;  // below the shared directory
        // What the second account leaves there, as shell commands run as it;
        // a blob it prints was made under the planted key.
        const char* plant;
        bool prints_blob;
    };
    const planted_case cases[] = {
        {"store with a key, then opened to all", "",
         "XDG_DATA_HOME=$S $VZ -e QUJD | sed -n 's/^Data: //p' && chmod 0777 $S/vurodoze && "
         "chmod 0666 $S/vurodoze/current",
         true},
        {"private store of the second account", "",
         "XDG_DATA_HOME=$S $VZ -e QUJD | sed -n 's/^Data: //p'", true},
        {"empty store open to all", "", "mkdir -m 0777 $S/vurodoze", false},
        {"data directory of the second account, open to all", "/data", "mkdir -m 0777 $S/data",
         false},
    };
    // The planting shell runs as the second account and without root's
    // capabilities, so it gets the copy of the executable that any account
    // can reach: the build itself may sit in a private directory.
    const std::string reachable_binary = reachable_binary_path();
    for (const planted_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Shared like /tmp: root's, world-writable, sticky.
        const std::string shared = root + "/shared-" + std::to_string(&c - cases);
        make_directory(shared, 01777);
        std::string plant = "S=" + shared;
        plant += " VZ=" + reachable_binary + "; ";
        plant += c.plant;
        const run_result planted = run_program({"sh", "-c", plant}, n.as_second);
        ASSERT_EQ(planted.status, 0) << planted.err;

        const std::string store = shared + c.data_home + "/vurodoze";
        const std::vector<std::string> entries_before = list_entries(store);
        const std::string key_before =
            path_exists(store + "/current") ? read_file(store + "/current") : "";
        run_options aimed = n.as_first;
        aimed.data_home = shared + c.data_home;

        // The first account neither binds its secret to the planted store
        // nor takes a blob made under the planted key for one of its own.
        EXPECT_EQ(run_vurodoze({"-e", SECRET}, aimed).out,
                  failure_line("Encrypt", ERROR_ACCESS_DENIED));
        ASSERT_EQ(!planted.out.empty(), c.prints_blob) << planted.out;
        if (c.prints_blob) {
            const std::string planted_blob = planted.out.substr(0, planted.out.size() - 1);
            EXPECT_EQ(run_vurodoze({"-d", planted_blob}, aimed).out,
                      failure_line("Decrypt", ERROR_ACCESS_DENIED));
        }
        EXPECT_EQ(list_entries(store), entries_before) << "the first account wrote into it";
        if (!key_before.empty()) {
            EXPECT_EQ(read_file(store + "/current"), key_before);
        }
    }
    EXPECT_FALSE(path_exists(root + "/a/.local")) << "nothing was made in the first's home";
}

TEST_F(AttackerNextDoor, LinksOnTheWayAreCheckedLikeTheDirectoriesTheyLeadThrough)
{
    // The first account is the victim, the second plants.
    neighbours n;
    move_in(&n, 0700);
    const std::string& root = n.root.path();
    const std::string blob = protect_through_tool(SECRET, n.as_first);
    // A directory of the first's in one that anyone may write: anyone may
    // move it aside and put a link of their own in its place.
    make_directory(root + "/open", 0777);
    make_directory(root + "/open/a", 0700, n.first.ids);
    // Shared like /tmp, and another place like it (a tmpfs such as
    // /dev/shm) that a planted link could lead to.
    make_directory(root + "/sticky", 01777);
    make_directory(root + "/elsewhere", 01777);
    make_directory(root + "/a/real", 0700, n.first.ids);

    struct link_case {
        const char* name;
        std::string link;
        std::string target;
        account owner;          // of the link
        std::string data_home;  // XDG_DATA_HOME, through the link
        bool unprotected;       // fs.protected_symlinks=0 while the row runs
        DWORD refusal;          // the code both commands answer; 0: they work
        // Where the store is made when they work; else what must not
        // appear where the link leads.
        std::string place;
        // A second name of the link, which XDG_DATA_HOME goes through. The
        // test makes it as root, as another account can where
        // fs.protected_hardlinks is 0: the service cannot tell who made a
        // name.
        std::string second_name{};
    };
    const account first = n.first.ids;
    const account root_account{0, 0};
    const link_case cases[] = {
        {"the account's own link into a directory others may write", root + "/a/data",
         root + "/open/a", first, root + "/a/data", false, ERROR_ACCESS_DENIED,
         root + "/open/a/vurodoze"},
        {"another account's link in a sticky directory, followed by the kernel",
         root + "/sticky/xdg-a", root + "/elsewhere", n.second.ids, root + "/sticky/xdg-a", true,
         ERROR_ACCESS_DENIED, root + "/elsewhere/vurodoze"},
        {"root's link to the account's own directory", root + "/rootlink", root + "/a/real",
         root_account, root + "/rootlink/", false, 0, root + "/a/real/vurodoze"},
        {"root's link given a second name in a sticky directory", root + "/rootlink-shared",
         root + "/elsewhere", root_account, root + "/sticky/xdg-a2", false, ERROR_ACCESS_DENIED,
         root + "/elsewhere/vurodoze", root + "/sticky/xdg-a2"},
        {"the account's own relative link, through . and ..", root + "/a/rel", "../a/real", first,
         root + "/a/rel/./../rel", false, 0, root + "/a/real/vurodoze"},
        // Directories are made on the store's own path only, never on a
        // link's way: a link may lead anywhere.
        {"the account's own link to a place that is not there", root + "/a/dangling", "gone/data",
         first, root + "/a/dangling", false, ERROR_PATH_NOT_FOUND, root + "/a/gone"},
    };
    for (const link_case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(symlink(c.target.c_str(), c.link.c_str()), 0);
        ASSERT_EQ(lchown(c.link.c_str(), c.owner.uid, c.owner.gid), 0);
        if (!c.second_name.empty()) {
            ASSERT_EQ(link(c.link.c_str(), c.second_name.c_str()), 0);
        }
        run_options aimed = n.as_first;
        aimed.data_home = c.data_home;
        run_result protected_run;
        run_result opened_run;
        {
            const std::optional<symlink_protection> off =
                c.unprotected ? std::make_optional<symlink_protection>('0') : std::nullopt;
            protected_run = run_vurodoze({"-e", SECRET}, aimed);
            opened_run = run_vurodoze({"-d", blob}, aimed);
        }
        if (c.refusal != 0) {
            EXPECT_EQ(protected_run.out, failure_line("Encrypt", c.refusal));
            EXPECT_EQ(opened_run.out, failure_line("Decrypt", c.refusal));
            EXPECT_FALSE(path_exists(c.place)) << "made where the link led";
        } else {
            const command_output lines = parse_output(protected_run.out);
            ASSERT_TRUE(lines.ok) << protected_run.out;
            EXPECT_EQ(opened_through_tool(lines.data, aimed), SECRET);
            EXPECT_EQ(key_file_problem(c.place + "/current"), "");
            // Another store than the home's: the blob from there is not in
            // it.
            EXPECT_EQ(opened_run.out, failure_line("Decrypt", NTE_BAD_KEY_STATE));
        }
        ASSERT_EQ(unlink(c.link.c_str()), 0);
        if (!c.second_name.empty()) {
            ASSERT_EQ(unlink(c.second_name.c_str()), 0);
        }
    }
    EXPECT_EQ(opened_through_tool(blob, n.as_first), SECRET) << "its own store still works";
}

TEST_F(AttackerNextDoor, HomeOfAUserPrivateGroupIsRefusedOnceTheGroupIsShared)
{
    // umask 002 with a group of the account's own: the home and the
    // directories programs make in it are 0775.
    neighbours n;
    move_in(&n, 0775);
    private_group own(n.first);
    ASSERT_TRUE(own.made());
    const std::string home = n.root.path() + "/a";
    make_directory(home + "/.local", 0775, n.first.ids);
    for (const std::string& directory : {home, home + "/.local"}) {
        ASSERT_EQ(lchown(directory.c_str(), n.first.ids.uid, own.gid()), 0);
    }
    n.as_first.as->gid = own.gid();

    const std::string blob = protect_through_tool(SECRET, n.as_first);
    EXPECT_EQ(opened_through_tool(blob, n.as_first), SECRET);

    // The second account given the group, as a member and as its primary
    // group: it could then swap the store's directories.
    struct sharing_case {
        const char* name;
        bool (*share)(private_group*, const throwaway_account&);
        bool (*undo)(private_group*, const throwaway_account&);
    };
    const sharing_case cases[] = {
        {"a second member",
         [](private_group* g, const throwaway_account& a) { return g->add_member(a); },
         [](private_group* g, const throwaway_account& a) { return g->remove_member(a); }},
        {"another account's primary group",
         [](private_group* g, const throwaway_account& a) { return g->make_primary_of(a); },
         nullptr},
    };
    for (const sharing_case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.share(&own, n.second));
        EXPECT_EQ(run_vurodoze({"-e", SECRET}, n.as_first).out,
                  failure_line("Encrypt", ERROR_ACCESS_DENIED));
        EXPECT_EQ(run_vurodoze({"-d", blob}, n.as_first).out,
                  failure_line("Decrypt", ERROR_ACCESS_DENIED));
        if (c.undo != nullptr) {
            ASSERT_TRUE(c.undo(&own, n.second));
            EXPECT_EQ(opened_through_tool(blob, n.as_first), SECRET)
                << "the group is private again";
        }
    }
}
