// Another account's FUSE mount, where the administrator lets users mount
// with allow_other: the file system claims that a store in it is the
// victim's, and serves the neighbour's own key as the victim's. The victim
// must not use it; a store on the victim's own FUSE mount, or on root's,
// stays usable.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "protect/dpapi.h"
#include "protect/store_dir.h"
#include "protect/store_walk.h"
#include "tests/support/bytes.h"
#include "tests/support/files.h"
#include "tests/support/run.h"

namespace {

using namespace std::chrono_literals;

const std::string SECRET = to_base64(bytes_of("hello"));
constexpr const char* FUSE_CONF = "/etc/fuse.conf";
constexpr const char* FUSE_DEVICE = "/dev/fuse";
constexpr const char* FUSERMOUNT = "/usr/bin/fusermount3";
// Every program the test starts is bounded: `timeout` stops it after this.
constexpr const char* RUN_LIMIT_SECONDS = "60";
constexpr auto MOUNT_WAIT = 20s;
constexpr auto EXIT_WAIT = 10s;

// Runs a program under `timeout`, so that a file system that stops
// answering fails the test instead of hanging it.
run_result run_bounded(std::vector<std::string> argv, const run_options& options)
{
    argv.insert(argv.begin(), {"timeout", "-k", "5", RUN_LIMIT_SECONDS});
    return run_program(argv, options);
}

// Why FUSE cannot be used here, or empty.
std::string why_no_fuse()
{
    if (!why_no_accounts().empty()) {
        return why_no_accounts();
    }
#ifndef VURODOZE_LYING_FS
    return "built without libfuse3 (pkg-config fuse3), so without the test file system";
#else
    const int fd = open(FUSE_DEVICE, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return std::string("cannot open ") + FUSE_DEVICE + ": " + std::strerror(errno);
    }
    close(fd);
    struct stat status {};
    if (stat(FUSERMOUNT, &status) != 0 || status.st_uid != 0 || (status.st_mode & S_ISUID) == 0) {
        return std::string(FUSERMOUNT) +
               " is missing or not set-user-ID root (Debian package fuse3)";
    }
    return "";
#endif
}

// Lets accounts mount FUSE file systems that others may enter, for as long
// as the object lives: user_allow_other in /etc/fuse.conf, and /dev/fuse
// open to all as udev makes it on a stock system (a bare devtmpfs leaves it
// root's alone). Both are put back exactly as they were, however the test
// ends. Other runs of this test on the machine change the same two things,
// so the change is made under an exclusive lock on /etc/fuse.conf, which they
// all take; a run that cannot have it in time fails instead of waiting on.
class others_may_mount {
public:
    others_may_mount()
    {
        existed_ = access(FUSE_CONF, F_OK) == 0;
        lock_ = open(FUSE_CONF, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (lock_ >= 0 && flock(lock_, LOCK_EX | LOCK_NB) != 0 &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(50ms);
        }
        struct stat conf {};
        struct stat device {};
        locked_ = lock_ >= 0 && flock(lock_, LOCK_EX | LOCK_NB) == 0 && fstat(lock_, &conf) == 0 &&
                  stat(FUSE_DEVICE, &device) == 0 && read_all(lock_, &saved_conf_);
        if (!locked_) {
            ADD_FAILURE() << "cannot lock and read " << FUSE_CONF;
            return;
        }
        saved_conf_mode_ = conf.st_mode & 07777;
        saved_device_mode_ = device.st_mode & 07777;
        EXPECT_TRUE(replace_all(lock_, saved_conf_ + "\nuser_allow_other\n"))
            << std::strerror(errno);
        EXPECT_EQ(chmod(FUSE_DEVICE, 0666), 0) << std::strerror(errno);
    }
    ~others_may_mount()
    {
        if (locked_) {
            EXPECT_EQ(chmod(FUSE_DEVICE, saved_device_mode_), 0) << std::strerror(errno);
            if (existed_) {
                EXPECT_TRUE(replace_all(lock_, saved_conf_)) << std::strerror(errno);
                EXPECT_EQ(fchmod(lock_, saved_conf_mode_), 0) << std::strerror(errno);
            } else {
                EXPECT_EQ(unlink(FUSE_CONF), 0) << std::strerror(errno);
            }
        }
        if (lock_ >= 0) {
            close(lock_);
        }
    }
    others_may_mount(const others_may_mount&) = delete;
    others_may_mount& operator=(const others_may_mount&) = delete;
    others_may_mount(others_may_mount&&) = delete;
    others_may_mount& operator=(others_may_mount&&) = delete;

    bool ready() const
    {
        return locked_;
    }

private:
    // Through the locked descriptor itself, so that the file stays the one
    // the other runs lock, and without exceptions, since the destructor
    // restores with them.
    static bool read_all(int fd, std::string* contents)
    {
        char chunk[4096];
        for (off_t at = 0;;) {
            const ssize_t got = pread(fd, chunk, sizeof chunk, at);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                return got == 0;
            }
            contents->append(chunk, static_cast<size_t>(got));
            at += got;
        }
    }
    static bool replace_all(int fd, const std::string& contents)
    {
        return ftruncate(fd, 0) == 0 &&
               pwrite(fd, contents.data(), contents.size(), 0) ==
                   static_cast<ssize_t>(contents.size()) &&
               fsync(fd) == 0;
    }

    int lock_ = -1;
    bool existed_ = false;
    bool locked_ = false;
    std::string saved_conf_;
    mode_t saved_conf_mode_ = 0644;
    mode_t saved_device_mode_ = 0600;
};

bool has_exited(pid_t pid)
{
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
}

bool wait_for_exit(pid_t pid, std::chrono::steady_clock::duration limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!has_exited(pid) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    return has_exited(pid);
}

bool is_mounted_on(const std::string& mount_point)
{
    struct stat point {};
    struct stat parent {};
    return stat(mount_point.c_str(), &point) == 0 &&
           stat((mount_point + "/..").c_str(), &parent) == 0 && point.st_dev != parent.st_dev;
}

// The lying file system, mounted with allow_other by `who` (root when
// unset) at mount_point while the object lives, claiming `claimed_owner`
// for the store and serving key_file as its key. auto_unmount takes the
// mount down with the process, however it ends.
class lying_mount {
public:
    lying_mount(const std::string& program, const std::string& mount_point, uid_t claimed_owner,
                const std::string& key_file, const std::optional<account>& who)
        : mount_point_(mount_point)
    {
        run_options options;
        options.as = who;
        std::vector<std::string> argv = {
            program, std::to_string(claimed_owner), key_file, mount_point, "-f", "-s",
            "-o",    "allow_other,auto_unmount"};
        child_ = start_function(
            [&argv] {
                const std::vector<char*> pointers = pointers_to(argv);
                execv(pointers[0], pointers.data());
                return 127;
            },
            options);
        const auto deadline = std::chrono::steady_clock::now() + MOUNT_WAIT;
        while (!is_mounted_on(mount_point) && !has_exited(child_.pid) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
    }
    ~lying_mount()
    {
        if (is_mounted_on(mount_point_)) {
            EXPECT_EQ(run_bounded({FUSERMOUNT, "-u", "-z", mount_point_}, {}).status, 0);
        }
        if (!wait_for_exit(child_.pid, EXIT_WAIT)) {
            kill(child_.pid, SIGTERM);
            if (!wait_for_exit(child_.pid, EXIT_WAIT)) {
                kill(child_.pid, SIGKILL);
            }
        }
        finish(child_);
        EXPECT_FALSE(is_mounted_on(mount_point_)) << "left mounted";
    }
    lying_mount(const lying_mount&) = delete;
    lying_mount& operator=(const lying_mount&) = delete;
    lying_mount(lying_mount&&) = delete;
    lying_mount& operator=(lying_mount&&) = delete;

    bool up() const
    {
        return is_mounted_on(mount_point_);
    }

private:
    std::string mount_point_;
    started_child child_;
};

// The victim's run of the executable with XDG_DATA_HOME at data_home.
run_result run_as(const throwaway_account& who, const std::string& home,
                  const std::vector<std::string>& args, const std::string& data_home = "")
{
    run_options options = with_home(home);
    options.as = who.ids;
    options.data_home = data_home;
    std::vector<std::string> argv = {reachable_binary_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_bounded(argv, options);
}

// The same, in a mount namespace of its own where /proc is gone: the walk
// cannot read the mount table there.
run_result run_without_proc_as(const throwaway_account& who, const std::string& home,
                               const std::vector<std::string>& args,
                               const std::string& data_home = "")
{
    run_options options = with_home(home);
    options.data_home = data_home;
    std::string command = "umount -l /proc && exec setpriv --reuid=" + std::to_string(who.ids.uid) +
                          " --regid=" + std::to_string(who.ids.gid) + " --clear-groups " +
                          reachable_binary_path();
    for (const std::string& arg : args) {
        command += " '" + arg + "'";
    }
    return run_bounded({"unshare", "--mount", "--propagation", "private", "sh", "-c", command},
                       options);
}

std::string blob_of(const run_result& result)
{
    const command_output lines = parse_output(result.out);
    EXPECT_TRUE(lines.ok) << result.out << result.err;
    return lines.data;
}

}  // namespace

TEST(LyingMount, OwnersReportedByAnotherAccountsFuseMountAreNotTrusted)
{
    const std::string why_not = why_no_fuse();
    if (!why_not.empty()) {
        GTEST_SKIP() << why_not;
    }
#ifdef VURODOZE_LYING_FS
    scratch_dir root("lying-mount");
    const std::string& base = root.path();
    const throwaway_account victim = make_account("v", base + "/v");
    const throwaway_account neighbour = make_account("n", base + "/n");
    make_directory(base + "/v", 0700, victim.ids);
    make_directory(base + "/n", 0700, neighbour.ids);
    // The file system, where every account may run it.
    const std::string program = base + "/lying_fs";
    write_file(program, read_file(VURODOZE_LYING_FS), 0755);

    // Each has a key of its own at home; the neighbour's blob is made with
    // its key.
    const std::string neighbour_blob = blob_of(run_as(neighbour, base + "/n", {"-e", SECRET}));
    const std::string victim_blob = blob_of(run_as(victim, base + "/v", {"-e", SECRET}));
    const std::string neighbour_key = base + "/n/.local/share/vurodoze/current";
    const std::string victim_key = base + "/v/.local/share/vurodoze/current";

    // Stores on other file systems never need /proc.
    EXPECT_EQ(blob_of(run_without_proc_as(victim, base + "/v", {"-d", victim_blob})), SECRET);

    const others_may_mount allowed;
    ASSERT_TRUE(allowed.ready());
    struct mount_case {
        const char* name;
        std::optional<account> mounted_by;  // root when unset
        std::string key_file;
        DWORD refusal;  // 0: both commands work
    };
    const mount_case cases[] = {
        {"the neighbour's mount, serving its own key", neighbour.ids, neighbour_key,
         ERROR_ACCESS_DENIED},
        {"the victim's own mount", victim.ids, victim_key, 0},
        {"root's mount", std::nullopt, victim_key, 0},
    };
    for (const mount_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string mount_point = base + "/mnt-" + std::to_string(&c - cases);
        make_directory(mount_point, 0700, c.mounted_by);
        const lying_mount mounted(program, mount_point, victim.ids.uid, c.key_file, c.mounted_by);
        ASSERT_TRUE(mounted.up()) << "the file system did not come up at " << mount_point;
        ASSERT_EQ(facts_of(mount_point + "/vurodoze/current").owner, victim.ids.uid);

        const run_result protected_run = run_as(victim, base + "/v", {"-e", SECRET}, mount_point);
        if (c.refusal != 0) {
            EXPECT_EQ(protected_run.out, failure_line("Encrypt", c.refusal));
            // Nor does the victim take the neighbour's blob for one of its
            // own.
            EXPECT_EQ(run_as(victim, base + "/v", {"-d", neighbour_blob}, mount_point).out,
                      failure_line("Decrypt", c.refusal));
            // The walk names the mount's root and the rule, for root too:
            // the neighbour made the mount.
            store_location location{};
            const std::string store = mount_point + "/vurodoze";
            std::memcpy(location.path, store.c_str(), store.size() + 1);
            location.length = store.size();
            location.base_length = 1;
            location.source = location_source::data_home;
            store_directory opened;
            refusal_record why;
            EXPECT_EQ(walk_to_store(location, false, &opened, &why), ERROR_ACCESS_DENIED);
            EXPECT_EQ(why.reason, refusal::mount_not_trusted);
            EXPECT_STREQ(why.path, mount_point.c_str());
            continue;
        }
        // The victim's own key, served from the mount: the blob made there
        // opens at home, and the one made at home opens there.
        const std::string blob = blob_of(protected_run);
        EXPECT_EQ(blob_of(run_as(victim, base + "/v", {"-d", blob})), SECRET);
        EXPECT_EQ(blob_of(run_as(victim, base + "/v", {"-d", victim_blob}, mount_point)), SECRET);
        // Where /proc cannot be read, nobody's FUSE mount is believed.
        EXPECT_EQ(run_without_proc_as(victim, base + "/v", {"-e", SECRET}, mount_point).out,
                  failure_line("Encrypt", ERROR_ACCESS_DENIED));
    }
#endif
}
