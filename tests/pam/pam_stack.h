// Driving a PAM stack from a test: a private configuration directory
// (pam_start_confdir), so that a test needs no file under /etc/pam.d, a
// conversation that answers prompts from a list and keeps every message,
// and the throwaway account with a password that logs in.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/run.h"

enum class pam_step {
    authenticate,
    open_session,
    // As root with PAM_CHANGE_EXPIRED_AUTHTOK, pam_unix asks the current
    // password too, as it does a user changing their own.
    change_password_as_user,
    // As root without it: the new password only, a reset.
    reset_password,
};

struct pam_outcome {
    int start = -1;                  // pam_start_confdir's answer
    std::vector<int> steps;          // each step's answer, in order
    std::vector<std::string> infos;  // PAM_TEXT_INFO and PAM_ERROR_MSG messages
    std::vector<std::string> prompts;
};

// Runs the steps on one PAM handle of `service`, read from `confdir`, for
// `user`; prompts are answered from `answers` in order (an empty answer once
// they run out). before_step, when given, runs before each step with its
// index.
pam_outcome run_pam(const std::string& confdir, const std::string& service, const std::string& user,
                    const std::vector<std::string>& answers, const std::vector<pam_step>& steps,
                    const std::function<void(size_t)>& before_step = {});

// The module under test and vurodoze-keys, from the build.
std::string module_path();
std::string keys_path();

// An account made for one test, with a password, a home of its own below
// `parent`, the login shell /bin/sh and, when group_tag is given, a
// supplementary group made for it. The account and the group go when the
// test process exits.
struct pam_login {
    throwaway_account made;
    std::string password;
    home_layout home;
    std::string group;  // empty when none
    gid_t group_id = 0;
};
pam_login make_login_account(const std::string& tag, const std::string& parent,
                             const std::string& password, bool with_group);
// chpasswd, as root resets a password outside PAM.
void set_password(const std::string& user, const std::string& password);

// Empty when these tests can run here; else why not, for GTEST_SKIP.
std::string why_no_pam_tests();

// Runs argv as the account (its ids and groups, HOME, USER, LOGNAME and
// PATH=/usr/bin:/bin only), with `input` on standard input, in a session
// keyring of its own with nothing linked into it, as a cron job may start:
// whatever it finds comes from the account's persistent keyring.
run_result run_as(const pam_login& login, const std::vector<std::string>& argv,
                  const std::string& input = "");

// A PAM service file under /etc/pam.d with a name of this test process's
// own ("vurodoze-test-<tag>-<pid>", or the given name as it is when
// exact_name is set), removed when the object goes, or at exit if the test
// dies first.
class system_pam_service {
public:
    system_pam_service(const std::string& tag, const std::string& contents,
                       bool exact_name = false);
    ~system_pam_service();
    system_pam_service(const system_pam_service&) = delete;
    system_pam_service& operator=(const system_pam_service&) = delete;
    system_pam_service(system_pam_service&&) = delete;
    system_pam_service& operator=(system_pam_service&&) = delete;

    const std::string& name() const
    {
        return name_;
    }

private:
    std::string name_;
    std::string path_;
};

// A copy of a file, 0755, in a directory every account can enter.
std::string reachable_copy(const std::string& path, const std::string& directory);

// What a program is, found on the usual paths; empty when it is not.
std::string find_program(const std::string& name);
