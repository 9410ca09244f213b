// pam_vurodoze.so's own job, against a stand-in for vurodoze-keys that
// records what it was given: who the child is (uid, gid, groups), what it
// inherits (environment, working directory, descriptors), its mode and its
// standard input; what the module makes of each exit status; the bounded
// wait; and which PAM steps run it at all. Each stack is read from a private
// directory (pam_start_confdir): pam_unix checks the throwaway password,
// then the module must answer PAM_IGNORE ([ignore=ignore default=bad]).
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <security/pam_appl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/pam/pam_stack.h"

namespace {

constexpr const char* PASSWORD = "Throwaway-pam-4711";
constexpr const char* NEW_PASSWORD = "Throwaway-new-0815";

// Records into RECORD (a directory of the account's) and exits with the
// status in STATUS, or sleeps there when it says "sleep".
constexpr const char* STAND_IN = R"(#!/bin/sh
record=@RECORD@
echo run >>"$record/runs"
echo $$ >"$record/pid"
id -u >"$record/uid"
id -g >"$record/gid"
id -G >"$record/groups"
tr '\0' '\n' </proc/$$/environ >"$record/env"
printf '%s\n' "$@" >"$record/args"
pwd >"$record/cwd"
for fd in /proc/$$/fd/*; do readlink "$fd"; done >"$record/fds"
cat >"$record/stdin"
status=$(cat @STATUS@)
if [ "$status" = sleep ]; then
    exec sleep 300
fi
echo "stand-in says status $status" >&2
exit "$status"
)";

std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
        text.replace(at, from.size(), to);
        at += to.size();
    }
    return text;
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

class PamModuleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string why = why_no_pam_tests();
        if (!why.empty()) {
            GTEST_SKIP() << why;
        }
        scratch_ = std::make_unique<scratch_dir>("pam");
        const std::string& root = scratch_->path();
        login_ = make_login_account("pm", root, PASSWORD, true);
        record_ = root + "/record";
        ASSERT_EQ(mkdir(record_.c_str(), 0700), 0);
        ASSERT_EQ(chown(record_.c_str(), login_.made.ids.uid, login_.made.ids.gid), 0);
        status_file_ = root + "/status";
        set_status("0");
        stand_in_ = root + "/vurodoze-keys";
        write_file(stand_in_,
                   replaced(replaced(STAND_IN, "@RECORD@", record_), "@STATUS@", status_file_),
                   0755);
        // A copy of the module that any account can load (the build may sit
        // in a directory only root enters).
        module_ = root + "/pam_vurodoze.so";
        std::filesystem::copy_file(module_path(), module_);
        confdir_ = root + "/pam.d";
        ASSERT_EQ(mkdir(confdir_.c_str(), 0755), 0);
        write_stack(SERVICE, "timeout=5");
    }

    void write_stack(const std::string& service, const std::string& arguments)
    {
        const std::string module = module_ + " helper=" + stand_in_ + " " + arguments;
        write_file(confdir_ + "/" + service,
                   "auth requisite pam_unix.so\n"
                   "auth [ignore=ignore default=bad] " +
                       module +
                       "\n"
                       "session required pam_permit.so\n"
                       "session [ignore=ignore default=bad] " +
                       module +
                       "\n"
                       "password requisite pam_unix.so\n"
                       "password [ignore=ignore default=bad] " +
                       module + "\n",
                   0644);
    }

    void set_status(const std::string& status)
    {
        write_file(status_file_, status + "\n", 0644);
    }

    pam_outcome run(const std::vector<std::string>& answers, const std::vector<pam_step>& steps,
                    const std::string& service = SERVICE)
    {
        return run_pam(confdir_, service, login_.made.name, answers, steps);
    }

    std::string recorded(const std::string& name) const
    {
        return read_file(record_ + "/" + name);
    }

    size_t runs() const
    {
        return access((record_ + "/runs").c_str(), F_OK) == 0 ? lines_of(recorded("runs")).size()
                                                              : 0;
    }

    const std::string& scratch_path() const
    {
        return scratch_->path();
    }
    const pam_login& login() const
    {
        return login_;
    }
    const std::string& record() const
    {
        return record_;
    }
    const std::string& confdir() const
    {
        return confdir_;
    }

    static constexpr const char* SERVICE = "vurodoze-module-test";

private:
    std::unique_ptr<scratch_dir> scratch_;
    pam_login login_;
    std::string record_;
    std::string status_file_;
    std::string stand_in_;
    std::string module_;
    std::string confdir_;
};

TEST_F(PamModuleTest, LoginRunsTheUnlockOnceAsTheAccountWithThePasswordOnItsInput)
{
    // Open without close-on-exec, as a host's descriptor may be: the child
    // must not inherit it.
    const std::string sentinel = scratch_path() + "/host-descriptor";
    write_file(sentinel, "", 0600);
    const int host_fd = open(sentinel.c_str(), O_RDONLY);
    ASSERT_GE(host_fd, 0);

    const pam_outcome outcome = run({PASSWORD}, {pam_step::authenticate, pam_step::open_session});
    close(host_fd);
    ASSERT_EQ(outcome.start, PAM_SUCCESS);
    EXPECT_EQ(outcome.steps, (std::vector<int>{PAM_SUCCESS, PAM_SUCCESS}));
    EXPECT_TRUE(outcome.infos.empty());

    EXPECT_EQ(runs(), 1U) << "the session step must not run it again";
    const account& ids = login().made.ids;
    EXPECT_EQ(recorded("uid"), std::to_string(ids.uid) + "\n");
    EXPECT_EQ(recorded("gid"), std::to_string(ids.gid) + "\n");
    std::istringstream group_words(recorded("groups"));
    std::set<gid_t> groups;
    for (gid_t group = 0; group_words >> group;) {
        groups.insert(group);
    }
    EXPECT_EQ(groups, (std::set<gid_t>{ids.gid, login().group_id}));
    std::vector<std::string> environment = lines_of(recorded("env"));
    std::sort(environment.begin(), environment.end());
    EXPECT_EQ(environment,
              (std::vector<std::string>{"HOME=" + login().home.home, "LOGNAME=" + login().made.name,
                                        "PATH=/usr/bin:/bin", "USER=" + login().made.name}));
    EXPECT_EQ(recorded("args"), "pam-unlock\n");
    EXPECT_EQ(recorded("stdin"), std::string(PASSWORD) + "\n");
    EXPECT_EQ(recorded("cwd"), "/\n");
    const std::vector<std::string> descriptors = lines_of(recorded("fds"));
    EXPECT_EQ(std::count(descriptors.begin(), descriptors.end(), sentinel), 0) << recorded("fds");
    EXPECT_EQ(std::count(descriptors.begin(), descriptors.end(), "/dev/null"), 1)
        << "standard output: " << recorded("fds");
}

TEST_F(PamModuleTest, NothingRunsWithoutAnAcceptedPasswordOrForItsOwnService)
{
    // A wrong password stops the stack before the module.
    pam_outcome outcome = run({"not-the-password"}, {pam_step::authenticate});
    EXPECT_EQ(outcome.steps, std::vector<int>{PAM_AUTH_ERR});
    // A session without authentication has no password to unlock with.
    outcome = run({}, {pam_step::open_session});
    EXPECT_EQ(outcome.steps, std::vector<int>{PAM_SUCCESS});
    // vurodoze-keys checks passwords through its own service: the module
    // must not run it from there.
    write_stack("vurodoze-keys", "");
    outcome = run({PASSWORD}, {pam_step::authenticate, pam_step::open_session}, "vurodoze-keys");
    EXPECT_EQ(outcome.steps, (std::vector<int>{PAM_SUCCESS, PAM_SUCCESS}));
    EXPECT_EQ(runs(), 0U);
}

// Each exit status, under each SIGCHLD disposition a host may have: a
// handler that reaps every child, or SIG_IGN (children reaped by the
// kernel), would lose the status if the module did not set the default.
TEST_F(PamModuleTest, ExitStatusesAreReadWhateverTheHostDoesWithSigchld)
{
    struct status_case {
        const char* status;
        bool tells_user;
    };
    const status_case cases[] = {{"0", false}, {"10", false}, {"11", true}, {"1", false}};
    struct disposition_case {
        const char* name;
        void (*handler)(int);
    };
    const disposition_case dispositions[] = {
        {"default", SIG_DFL},
        {"reaping handler",
         [](int) {
             while (waitpid(-1, nullptr, WNOHANG) > 0) {
             }
         }},
        {"ignored", SIG_IGN},
    };
    for (const disposition_case& disposition : dispositions) {
        struct sigaction host {};
        host.sa_handler = disposition.handler;
        sigemptyset(&host.sa_mask);
        struct sigaction before {};
        // EXPECT only, to the end of the loop: the host's disposition must be
        // put back for the tests after this one.
        EXPECT_EQ(sigaction(SIGCHLD, &host, &before), 0);
        for (const status_case& c : cases) {
            SCOPED_TRACE(std::string("SIGCHLD ") + disposition.name + ", status " + c.status);
            set_status(c.status);
            const pam_outcome outcome = run({PASSWORD}, {pam_step::authenticate});
            EXPECT_EQ(outcome.steps, std::vector<int>{PAM_SUCCESS});
            if (c.tells_user) {
                EXPECT_EQ(outcome.infos.size(), 1U);
                EXPECT_TRUE(!outcome.infos.empty() &&
                            outcome.infos[0].find("vurodoze-keys recover") != std::string::npos);
            } else {
                EXPECT_TRUE(outcome.infos.empty()) << outcome.infos.front();
            }
        }
        struct sigaction after {};
        sigaction(SIGCHLD, &before, &after);
        EXPECT_EQ(after.sa_handler, disposition.handler) << "the host's disposition is back";
    }
}

TEST_F(PamModuleTest, AHelperPastItsTimeOutIsKilledAndTheLoginGoesOn)
{
    write_stack(SERVICE, "timeout=1");
    set_status("sleep");
    const auto start = std::chrono::steady_clock::now();
    const pam_outcome outcome = run({PASSWORD}, {pam_step::authenticate});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(outcome.steps, std::vector<int>{PAM_SUCCESS});
    EXPECT_LT(took, std::chrono::seconds(10));
    const pid_t helper = std::stoi(recorded("pid"));
    EXPECT_NE(kill(helper, 0), 0) << "the helper " << helper << " still runs";
}

TEST_F(PamModuleTest, APasswordChangePassesTheOldAndNewPasswords)
{
    struct change_case {
        const char* name;
        pam_step step;
        std::vector<std::string> answers;
        std::string input;
    };
    const change_case cases[] = {
        {"by the user",
         pam_step::change_password_as_user,
         {PASSWORD, NEW_PASSWORD, NEW_PASSWORD},
         std::string(PASSWORD) + "\n" + NEW_PASSWORD + "\n"},
        // Root sets it without the old one: an empty old line.
        {"reset by root",
         pam_step::reset_password,
         {NEW_PASSWORD, NEW_PASSWORD},
         std::string("\n") + NEW_PASSWORD + "\n"},
    };
    for (const change_case& c : cases) {
        SCOPED_TRACE(c.name);
        set_password(login().made.name, PASSWORD);
        remove((record() + "/runs").c_str());
        const pam_outcome outcome = run(c.answers, {c.step});
        EXPECT_EQ(outcome.steps, std::vector<int>{PAM_SUCCESS});
        EXPECT_EQ(runs(), 1U);
        EXPECT_EQ(recorded("args"), "pam-password\n");
        EXPECT_EQ(recorded("stdin"), c.input);
    }
}

// Where the auth step cannot start the child (here: the process is neither
// root nor the account, as pam_unix's own helper lets it be), the password
// is kept for the session step, used once, and dropped.
TEST_F(PamModuleTest, TheSessionStepUnlocksOnlyWhatTheAuthStepCouldNot)
{
    const uid_t account_uid = login().made.ids.uid;
    const uid_t other = 65534;  // nobody
    const run_result result = run_function([&] {
        const pam_outcome outcome =
            run_pam(confdir(), SERVICE, login().made.name, {PASSWORD},
                    {pam_step::authenticate, pam_step::open_session, pam_step::open_session},
                    [&](size_t step) {
                        if (step == 0) {
                            // The account's password, checked by unix_chkpwd for
                            // the real uid; root kept as the saved uid.
                            if (setresuid(account_uid, other, 0) != 0) {
                                _exit(90);
                            }
                        } else if (setresuid(0, 0, 0) != 0) {
                            _exit(91);
                        }
                        if (step == 1 && access((record() + "/runs").c_str(), F_OK) == 0) {
                            _exit(92);  // the auth step ran it after all
                        }
                    });
        return outcome.steps == std::vector<int>{PAM_SUCCESS, PAM_SUCCESS, PAM_SUCCESS} ? 0 : 93;
    });
    ASSERT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(runs(), 1U) << "once, in the first session step";
    EXPECT_EQ(recorded("stdin"), std::string(PASSWORD) + "\n");
    EXPECT_EQ(recorded("uid"), std::to_string(account_uid) + "\n");
}

}  // namespace

namespace {

// A screen locker checks the password as the account itself: the module
// runs the unlock there too, with nothing to switch.
TEST_F(PamModuleTest, AProcessOfTheAccountItselfRunsTheUnlockInTheAuthStep)
{
    const account ids = login().made.ids;
    const run_result result = run_function([&] {
        if (setgroups(0, nullptr) != 0 || setresgid(ids.gid, ids.gid, ids.gid) != 0 ||
            setresuid(ids.uid, ids.uid, ids.uid) != 0) {
            return 90;
        }
        const pam_outcome outcome =
            run_pam(confdir(), SERVICE, login().made.name, {PASSWORD}, {pam_step::authenticate});
        return outcome.steps == std::vector<int>{PAM_SUCCESS} ? 0 : 91;
    });
    ASSERT_EQ(result.status, 0);
    EXPECT_EQ(runs(), 1U);
    EXPECT_EQ(recorded("uid"), std::to_string(ids.uid) + "\n");
    EXPECT_EQ(recorded("stdin"), std::string(PASSWORD) + "\n");
}

}  // namespace
