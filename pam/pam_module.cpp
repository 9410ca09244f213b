// pam_vurodoze.so: loads the store key of an account whose vurodoze store is
// locked into the account's persistent keyring at login, and rewraps it when
// the login password changes. The work is done by vurodoze-keys, run as the
// account (helper_run.h); this module only hands it the password.
//
// It always answers PAM_IGNORE: it never grants or refuses a login, and a
// store it cannot unlock is the user's to unlock later (vurodoze-keys unlock).
//
//   auth      once the stack has accepted the password (PAM_AUTHTOK), runs
//             `vurodoze-keys pam-unlock`. Unlocking here, not in the session
//             step, is what makes sshd's keyboard-interactive logins work:
//             sshd runs their auth step in a process of its own, and what
//             pam_set_data kept there is gone by the session step, while the
//             key in the persistent keyring is not.
//   session   runs the unlock only when the auth step could not start it (no
//             pipe, no fork); the password kept for that is wiped as soon as
//             it has been used, or when the PAM handle ends.
//   password  on PAM_UPDATE_AUTHTOK, runs `vurodoze-keys pam-password` with
//             the old password (empty when the stack has none, as when root
//             sets it: the helper then uses a key already loaded) and the
//             new one.
//
// Arguments: helper=PATH (an absolute path to vurodoze-keys; the installed
// one by default), timeout=SECONDS (how long the helper may run, 1 to 600;
// 20 by default).
//
// Exit statuses of the helper's modes: 0 done, 10 the store is not locked
// (nothing to do, nothing said), 11 the password did not open the store's
// password protector (changed outside PAM: the user is told to run
// `vurodoze-keys recover`), anything else a failure, logged.
#include <sys/types.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

// The entry points are the only symbols the module exports.
#pragma GCC visibility push(default)
#include <security/pam_ext.h>
#include <security/pam_modules.h>
#pragma GCC visibility pop

#include <pwd.h>

#include "pam/helper_run.h"

namespace {

constexpr const char* KEYS_SERVICE = "vurodoze-keys";
constexpr const char* UNLOCK_MODE = "pam-unlock";
constexpr const char* PASSWORD_MODE = "pam-password";
constexpr const char* SESSION_PASSWORD_DATA = "vurodoze-session-password";
constexpr int HELPER_TIMEOUT_SECONDS = 20;
constexpr int HELPER_TIMEOUT_MAX_SECONDS = 600;

constexpr int EXIT_DONE = 0;
constexpr int EXIT_NOT_LOCKED = 10;
constexpr int EXIT_PASSWORD_STALE = 11;

struct module_options {
    const char* helper = VURODOZE_KEYS_PATH;
    int timeout_seconds = HELPER_TIMEOUT_SECONDS;
};

module_options parse_options(pam_handle_t* pamh, int argc, const char** argv)
{
    module_options options;
    for (int i = 0; i < argc; ++i) {
        const char* argument = argv[i];
        if (strncmp(argument, "helper=", 7) == 0 && argument[7] == '/') {
            options.helper = argument + 7;
        } else if (strncmp(argument, "timeout=", 8) == 0) {
            char* end = nullptr;
            errno = 0;
            const long seconds = strtol(argument + 8, &end, 10);
            if (errno == 0 && end != argument + 8 && *end == '\0' && seconds >= 1 &&
                seconds <= HELPER_TIMEOUT_MAX_SECONDS) {
                options.timeout_seconds = static_cast<int>(seconds);
            } else {
                pam_syslog(pamh, LOG_ERR, "ignored argument %s: 1 to %d seconds", argument,
                           HELPER_TIMEOUT_MAX_SECONDS);
            }
        } else {
            pam_syslog(pamh, LOG_ERR, "unknown argument %s", argument);
        }
    }
    return options;
}

// The account being logged in to, looked up once for the step. Empty (no
// name) when the step has nothing to do: no user yet, no such account, or the
// PAM service of vurodoze-keys itself, which checks passwords for its own
// commands and must not run itself.
struct login_account {
    helper_account ids{};
    char* buffer = nullptr;

    login_account() = default;
    login_account(const login_account&) = delete;
    login_account& operator=(const login_account&) = delete;
    login_account(login_account&&) = delete;
    login_account& operator=(login_account&&) = delete;
    ~login_account()
    {
        free(buffer);
    }
};

bool find_account(pam_handle_t* pamh, login_account& found)
{
    const void* service = nullptr;
    if (pam_get_item(pamh, PAM_SERVICE, &service) != PAM_SUCCESS || service == nullptr ||
        strcmp(static_cast<const char*>(service), KEYS_SERVICE) == 0) {
        return false;
    }
    const void* user = nullptr;
    if (pam_get_item(pamh, PAM_USER, &user) != PAM_SUCCESS || user == nullptr ||
        *static_cast<const char*>(user) == '\0') {
        return false;
    }
    size_t size = 4096;
    for (int attempt = 0; attempt < 6; ++attempt, size *= 4) {
        free(found.buffer);
        found.buffer = static_cast<char*>(malloc(size));
        if (found.buffer == nullptr) {
            return false;
        }
        passwd entry{};
        passwd* result = nullptr;
        const int error =
            getpwnam_r(static_cast<const char*>(user), &entry, found.buffer, size, &result);
        if (error == ERANGE) {
            continue;
        }
        if (error != 0 || result == nullptr) {
            return false;
        }
        found.ids = {entry.pw_name, entry.pw_dir, entry.pw_uid, entry.pw_gid};
        return true;
    }
    return false;
}

const char* authtok(pam_handle_t* pamh, int item)
{
    const void* token = nullptr;
    if (pam_get_item(pamh, item, &token) != PAM_SUCCESS) {
        return nullptr;
    }
    return static_cast<const char*>(token);
}

// The helper's input: the given lines, each ended by "\n", in a buffer wiped
// and freed by the caller. Null when a password holds a line end (it could
// not be passed as a line) or does not fit.
char* input_lines(const char* first, const char* second, size_t& length)
{
    const char* lines[] = {first, second};
    length = 0;
    for (const char* line : lines) {
        if (line == nullptr) {
            continue;
        }
        if (strchr(line, '\n') != nullptr) {
            return nullptr;
        }
        length += strlen(line) + 1;
    }
    if (length > HELPER_INPUT_MAX) {
        return nullptr;
    }
    auto* input = static_cast<char*>(malloc(length + 1));
    if (input == nullptr) {
        return nullptr;
    }
    size_t at = 0;
    for (const char* line : lines) {
        if (line != nullptr) {
            const size_t line_length = strlen(line);
            memcpy(input + at, line, line_length);
            at += line_length;
            input[at++] = '\n';
        }
    }
    input[at] = '\0';
    return input;
}

void wipe_and_free(char* secret, size_t length)
{
    if (secret != nullptr) {
        explicit_bzero(secret, length);
        free(secret);
    }
}

// Runs a mode with the given lines on its input and says what came of it.
helper_outcome run_mode(pam_handle_t* pamh, int flags, const module_options& options,
                        const helper_account& account, const char* mode, const char* first,
                        const char* second)
{
    size_t length = 0;
    char* input = input_lines(first, second, length);
    if (input == nullptr) {
        pam_syslog(pamh, LOG_ERR, "%s: the password cannot be passed as a line", mode);
        return helper_outcome::finished;  // no later step could do better
    }
    const helper_result result =
        run_helper(options.helper, mode, account, input, length, options.timeout_seconds);
    wipe_and_free(input, length);

    switch (result.outcome) {
        case helper_outcome::not_started:
            pam_syslog(pamh, LOG_ERR, "cannot run %s %s for %s: %s: %s", options.helper, mode,
                       account.name, result.failed_step, strerror(result.error));
            break;
        case helper_outcome::timed_out:
            pam_syslog(pamh, LOG_ERR, "%s %s for %s did not finish within %d s and was stopped",
                       options.helper, mode, account.name, options.timeout_seconds);
            break;
        case helper_outcome::finished:
            if (result.exit_status == EXIT_DONE || result.exit_status == EXIT_NOT_LOCKED) {
                break;
            }
            if (result.exit_status == EXIT_PASSWORD_STALE) {
                pam_syslog(
                    pamh, LOG_NOTICE,
                    "%s %s for %s: the password does not open the store's password protector",
                    options.helper, mode, account.name);
                if ((static_cast<unsigned>(flags) & PAM_SILENT) == 0U) {
                    pam_info(
                        pamh,
                        "Your vurodoze key store stays locked: its password does not match your "
                        "login password. Run `vurodoze-keys recover` with your recovery code.");
                }
                break;
            }
            pam_syslog(pamh, LOG_WARNING, "%s %s for %s failed (status %d)%s%s", options.helper,
                       mode, account.name, result.exit_status,
                       result.diagnostic[0] != '\0' ? ": " : "", result.diagnostic);
            break;
    }
    return result.outcome;
}

void wipe_session_password(pam_handle_t* /*pamh*/, void* data, int /*error_status*/)
{
    auto* password = static_cast<char*>(data);
    wipe_and_free(password, strlen(password));
}

}  // namespace

int pam_sm_authenticate(pam_handle_t* pamh, int flags, int argc, const char** argv)
{
    const module_options options = parse_options(pamh, argc, argv);
    login_account account;
    const char* password = authtok(pamh, PAM_AUTHTOK);
    if (password == nullptr || *password == '\0' || !find_account(pamh, account)) {
        return PAM_IGNORE;
    }
    if (run_mode(pamh, flags, options, account.ids, UNLOCK_MODE, password, nullptr) ==
        helper_outcome::not_started) {
        // Kept for the session step, which may find a pipe or a process
        // where this step found none.
        char* kept = strdup(password);
        if (kept != nullptr &&
            pam_set_data(pamh, SESSION_PASSWORD_DATA, kept, wipe_session_password) != PAM_SUCCESS) {
            wipe_and_free(kept, strlen(kept));
        }
    }
    return PAM_IGNORE;
}

int pam_sm_setcred(pam_handle_t* /*pamh*/, int /*flags*/, int /*argc*/, const char** /*argv*/)
{
    return PAM_IGNORE;
}

int pam_sm_open_session(pam_handle_t* pamh, int flags, int argc, const char** argv)
{
    const void* kept = nullptr;
    if (pam_get_data(pamh, SESSION_PASSWORD_DATA, &kept) != PAM_SUCCESS || kept == nullptr) {
        return PAM_IGNORE;
    }
    const module_options options = parse_options(pamh, argc, argv);
    login_account account;
    if (find_account(pamh, account)) {
        run_mode(pamh, flags, options, account.ids, UNLOCK_MODE, static_cast<const char*>(kept),
                 nullptr);
    }
    // Replacing the data runs its cleanup, which wipes the password.
    pam_set_data(pamh, SESSION_PASSWORD_DATA, nullptr, nullptr);
    return PAM_IGNORE;
}

int pam_sm_close_session(pam_handle_t* /*pamh*/, int /*flags*/, int /*argc*/, const char** /*argv*/)
{
    return PAM_IGNORE;
}

int pam_sm_chauthtok(pam_handle_t* pamh, int flags, int argc, const char** argv)
{
    if ((static_cast<unsigned>(flags) & PAM_UPDATE_AUTHTOK) == 0U) {
        return PAM_IGNORE;
    }
    const module_options options = parse_options(pamh, argc, argv);
    login_account account;
    const char* new_password = authtok(pamh, PAM_AUTHTOK);
    if (new_password == nullptr || *new_password == '\0' || !find_account(pamh, account)) {
        return PAM_IGNORE;
    }
    const char* old_password = authtok(pamh, PAM_OLDAUTHTOK);
    run_mode(pamh, flags, options, account.ids, PASSWORD_MODE,
             old_password == nullptr ? "" : old_password, new_password);
    return PAM_IGNORE;
}
