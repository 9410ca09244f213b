// A blob is bound to the account that made it.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "protect_fixture.h"

namespace {

constexpr const char* USERADD = "/usr/sbin/useradd";
constexpr const char* USERDEL = "/usr/sbin/userdel";

struct other_account {
    uid_t uid;
    gid_t gid;
    std::string home;               // the account's own home, under the test root
    std::string root_home;          // the test's (root's) home
    std::string locked_home;        // a root-owned 0755 directory
    std::string passage_data_home;  // the account's own, below a root-owned 0711 directory
    bytes root_blob;
};

// Exit codes name the first check that failed.
enum child_failure {
    SWITCH_FAILED = 10,
    OPENED_WITHOUT_A_STORE,
    PROTECT_FAILED,
    STORE_NOT_ITS_OWN,
    OPENED_FROM_ITS_OWN_STORE,
    USED_ROOTS_STORE,
    CREATED_WITHOUT_PERMISSION,
    STOPPED_AT_A_DIRECTORY_IT_CANNOT_READ,
    BLOB_NOT_SAVED,
};

int as_other_account(void* context)
{
    const auto& account = *static_cast<other_account*>(context);
    if (setgroups(0, nullptr) != 0 || setresgid(account.gid, account.gid, account.gid) != 0 ||
        setresuid(account.uid, account.uid, account.uid) != 0) {
        return SWITCH_FAILED;
    }
    setenv("HOME", account.home.c_str(), 1);
    unsetenv("XDG_DATA_HOME");

    call_result result = unprotect_bytes(account.root_blob);
    if (result.ok || result.error != NTE_BAD_KEY_STATE) {
        return OPENED_WITHOUT_A_STORE;
    }
    const call_result own = protect_bytes(text_bytes("the other account's"));
    if (!own.ok) {
        return PROTECT_FAILED;
    }
    const std::string own_store = account.home + "/.local/share/vurodoze";
    struct stat status {};
    if (stat(own_store.c_str(), &status) != 0 || status.st_uid != account.uid ||
        (status.st_mode & 07777) != 0700) {
        return STORE_NOT_ITS_OWN;
    }
    result = unprotect_bytes(account.root_blob);
    if (result.ok || result.error != NTE_BAD_KEY_STATE) {
        return OPENED_FROM_ITS_OWN_STORE;
    }

    setenv("HOME", account.root_home.c_str(), 1);
    result = unprotect_bytes(account.root_blob);
    if (result.ok || result.error != ERROR_ACCESS_DENIED) {
        return USED_ROOTS_STORE;
    }
    setenv("HOME", account.locked_home.c_str(), 1);
    result = protect_bytes(text_bytes("x"));
    if (result.ok || result.error != ERROR_ACCESS_DENIED) {
        return CREATED_WITHOUT_PERMISSION;
    }

    // A store below a directory the account may pass through but not read,
    // as below a 0711 /home: made, flushed where it can be, and used.
    setenv("XDG_DATA_HOME", account.passage_data_home.c_str(), 1);
    const call_result below_passage = protect_bytes(text_bytes("below a passage"));
    if (!below_passage.ok || !unprotect_bytes(below_passage.data).ok) {
        return STOPPED_AT_A_DIRECTORY_IT_CANNOT_READ;
    }
    unsetenv("XDG_DATA_HOME");

    const std::string saved = account.home + "/blob";
    FILE* file = std::fopen(saved.c_str(), "wb");
    if (file == nullptr ||
        std::fwrite(own.data.data(), 1, own.data.size(), file) != own.data.size() ||
        std::fclose(file) != 0) {
        return BLOB_NOT_SAVED;
    }
    return 0;
}

// Runs a program with its output discarded; answers whether it exited 0.
bool run_program(std::vector<std::string> arguments)
{
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        const int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, STDOUT_FILENO);
        dup2(null_fd, STDERR_FILENO);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// useradd and userdel give up at once while another process holds the lock
// on /etc/passwd, as tests adding accounts in parallel do: try again a while.
bool run_account_tool(const std::vector<std::string>& arguments)
{
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (run_program(arguments)) {
            return true;
        }
        usleep(200'000);
    }
    return false;
}

}  // namespace

TEST_F(ProtectTest, AnotherAccountCannotOpenABlob)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to create and become a throwaway account";
    }
    if (access(USERADD, X_OK) != 0 || access(USERDEL, X_OK) != 0) {
        GTEST_SKIP() << "useradd/userdel not available";
    }
    const call_result root_blob = protect_bytes(text_bytes("root's secret"));
    ASSERT_TRUE(root_blob.ok);

    // The account must be able to walk down to its home under the root.
    ASSERT_EQ(chmod(root().c_str(), 0755), 0);
    const std::string name = "vzt" + std::to_string(getpid());
    const std::string account_home = root() + "/other";
    ASSERT_TRUE(
        run_account_tool({USERADD, "-m", "-d", account_home, "-s", "/usr/sbin/nologin", name}));
    const passwd* entry = getpwnam(name.c_str());
    ASSERT_NE(entry, nullptr);
    const std::string passage = root() + "/passage";
    other_account account{entry->pw_uid,      entry->pw_gid,         account_home,  home(),
                          root() + "/locked", passage + "/own/data", root_blob.data};
    ASSERT_EQ(mkdir(account.locked_home.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(passage.c_str(), 0711), 0);
    ASSERT_EQ(chmod(passage.c_str(), 0711), 0);
    ASSERT_EQ(mkdir((passage + "/own").c_str(), 0700), 0);
    ASSERT_EQ(chown((passage + "/own").c_str(), entry->pw_uid, entry->pw_gid), 0);

    const int status = run_in_child(as_other_account, &account);
    EXPECT_EQ(status, 0) << "first failed check in the child: " << status;
    if (status == 0) {
        const call_result theirs = unprotect_bytes(text_bytes(read_file(account_home + "/blob")));
        EXPECT_FALSE(theirs.ok);
        EXPECT_EQ(theirs.error, NTE_BAD_KEY_STATE);
        EXPECT_TRUE(list_directory(account.locked_home).empty());
    }
    const call_result mine = unprotect_bytes(root_blob.data);
    EXPECT_TRUE(mine.ok);
    EXPECT_TRUE(run_account_tool({USERDEL, "-r", name}));
}
