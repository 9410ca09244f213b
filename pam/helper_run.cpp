#include "pam/helper_run.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// How often the wait looks at the child while its standard error is quiet.
constexpr int WAIT_SLICE_MS = 10;
constexpr const char* HELPER_PATH_VARIABLE = "PATH=/usr/bin:/bin";

struct descriptors {
    int input_read = -1;
    int input_write = -1;
    int error_read = -1;
    int error_write = -1;
    int null_device = -1;
};

void close_if_open(int& fd)
{
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

void close_all(descriptors& fds)
{
    close_if_open(fds.input_read);
    close_if_open(fds.input_write);
    close_if_open(fds.error_read);
    close_if_open(fds.error_write);
    close_if_open(fds.null_device);
}

long monotonic_ms()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

// The account's supplementary groups, looked up before the fork (NSS is no
// place for a forked child). A null answer with count 0 means none could be
// found: the child then keeps no supplementary group at all.
gid_t* groups_of(const helper_account& account, int& count)
{
    int wanted = 32;
    for (int attempt = 0; attempt < 4; ++attempt) {
        auto* groups = static_cast<gid_t*>(malloc(sizeof(gid_t) * static_cast<size_t>(wanted)));
        if (groups == nullptr) {
            break;
        }
        int found = wanted;
        if (getgrouplist(account.name, account.gid, groups, &found) >= 0) {
            count = found;
            return groups;
        }
        free(groups);
        if (found <= wanted) {
            break;
        }
        wanted = found;
    }
    count = 0;
    return nullptr;
}

// "NAME=value" in a buffer of the caller's; false when it does not fit.
bool format_variable(char* buffer, size_t size, const char* name, const char* value)
{
    const int written = snprintf(buffer, size, "%s=%s", name, value);
    return written >= 0 && static_cast<size_t>(written) < size;
}

// In the forked child: only async-signal-safe calls from here to execve.
void write_text(int fd, const char* text)
{
    const ssize_t ignored = write(fd, text, strlen(text));
    static_cast<void>(ignored);
}

// Moves a descriptor above 2, so that no dup2 onto 0, 1 or 2 below can
// overwrite one that is still to be copied (a host may run with its standard
// descriptors closed, and then the pipes got those numbers).
int above_standard(int fd)
{
    return fd > 2 ? fd : fcntl(fd, F_DUPFD_CLOEXEC, 3);
}

[[noreturn]] void become_helper(const descriptors& fds, bool switch_identity,
                                const helper_account& account, const gid_t* groups, int group_count,
                                const char* program, char* const argv[], char* const envp[])
{
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Ignored signals stay ignored across execve; the helper starts clean.
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        struct sigaction default_action {};
        default_action.sa_handler = SIG_DFL;
        sigaction(signal_number, &default_action, nullptr);
    }

    const int input = above_standard(fds.input_read);
    const int output = above_standard(fds.null_device);
    const int error = above_standard(fds.error_write);
    if (input < 0 || output < 0 || error < 0 || dup2(input, 0) < 0 || dup2(output, 1) < 0 ||
        dup2(error, 2) < 0) {
        _exit(127);
    }
    if (close_range(3, UINT_MAX, 0) != 0) {
        for (int fd = 3; fd < 65536; ++fd) {
            close(fd);
        }
    }
    if (chdir("/") != 0) {
        _exit(127);
    }
    umask(077);

    if (switch_identity) {
        if (setgroups(static_cast<size_t>(group_count), groups) != 0 ||
            setresgid(account.gid, account.gid, account.gid) != 0 ||
            setresuid(account.uid, account.uid, account.uid) != 0) {
            write_text(2, "cannot switch to the account\n");
            _exit(126);
        }
    }
    uid_t real = 0;
    uid_t effective = 0;
    uid_t saved = 0;
    gid_t real_group = 0;
    gid_t effective_group = 0;
    gid_t saved_group = 0;
    if (getresuid(&real, &effective, &saved) != 0 || real != account.uid ||
        effective != account.uid || saved != account.uid ||
        getresgid(&real_group, &effective_group, &saved_group) != 0 || real_group != account.gid ||
        effective_group != account.gid || saved_group != account.gid) {
        write_text(2, "not running as the account\n");
        _exit(126);
    }
    execve(program, argv, envp);
    write_text(2, "cannot execute the helper\n");
    _exit(127);
}

// Reads what the child writes on standard error, keeping the first line.
// False once the pipe is at its end.
bool collect_diagnostic(int fd, char* diagnostic, size_t& kept)
{
    char chunk[512];
    for (;;) {
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got == 0) {
            return false;
        }
        if (got < 0) {
            return errno == EINTR || errno == EAGAIN;
        }
        for (ssize_t i = 0; i < got && kept + 1 < HELPER_DIAGNOSTIC_SIZE; ++i) {
            if (chunk[i] == '\n' || chunk[i] == '\0') {
                kept = HELPER_DIAGNOSTIC_SIZE;  // the first line is complete
                break;
            }
            diagnostic[kept++] = chunk[i];
        }
    }
}

helper_result not_started(const char* step, int error)
{
    helper_result result;
    result.failed_step = step;
    result.error = error;
    return result;
}

int status_of(int wait_status)
{
    if (WIFEXITED(wait_status)) {
        return WEXITSTATUS(wait_status);
    }
    if (WIFSIGNALED(wait_status)) {
        return 128 + WTERMSIG(wait_status);
    }
    return -1;
}

}  // namespace

helper_result run_helper(const char* program, const char* mode, const helper_account& account,
                         const char* input, size_t input_length, int timeout_seconds)
{
    if (input_length > HELPER_INPUT_MAX) {
        return not_started("input size", E2BIG);
    }
    bool switch_identity = true;
    if (geteuid() != 0) {
        if (getuid() != account.uid || geteuid() != account.uid || getgid() != account.gid ||
            getegid() != account.gid) {
            return not_started("identity", EPERM);
        }
        switch_identity = false;  // already the account, as a screen locker is
    }

    char home[PATH_MAX + 8];
    char user[LOGIN_NAME_MAX + 8];
    char logname[LOGIN_NAME_MAX + 16];
    char path_variable[32];
    if (!format_variable(home, sizeof home, "HOME", account.home) ||
        !format_variable(user, sizeof user, "USER", account.name) ||
        !format_variable(logname, sizeof logname, "LOGNAME", account.name)) {
        return not_started("environment", ENAMETOOLONG);
    }
    snprintf(path_variable, sizeof path_variable, "%s", HELPER_PATH_VARIABLE);
    char* envp[] = {home, user, logname, path_variable, nullptr};
    char program_copy[PATH_MAX];
    char mode_copy[64];
    if (snprintf(program_copy, sizeof program_copy, "%s", program) >=
            static_cast<int>(sizeof program_copy) ||
        snprintf(mode_copy, sizeof mode_copy, "%s", mode) >= static_cast<int>(sizeof mode_copy)) {
        return not_started("arguments", ENAMETOOLONG);
    }
    char* argv[] = {program_copy, mode_copy, nullptr};

    int group_count = 0;
    gid_t* groups = switch_identity ? groups_of(account, group_count) : nullptr;

    descriptors fds;
    int input_pipe[2];
    int error_pipe[2];
    helper_result failed;
    if (pipe2(input_pipe, O_CLOEXEC) != 0) {
        failed = not_started("pipe", errno);
    } else {
        fds.input_read = input_pipe[0];
        fds.input_write = input_pipe[1];
        if (pipe2(error_pipe, O_CLOEXEC) != 0) {
            failed = not_started("pipe", errno);
        } else {
            fds.error_read = error_pipe[0];
            fds.error_write = error_pipe[1];
            fds.null_device = open("/dev/null", O_WRONLY | O_CLOEXEC);
            if (fds.null_device < 0) {
                failed = not_started("open /dev/null", errno);
            }
        }
    }
    // The whole input goes into the pipe before there is a reader: no write
    // can block, and none can meet a reader that is gone (SIGPIPE in the host).
    if (fds.null_device >= 0) {
        const ssize_t written = input_length == 0 ? 0 : write(fds.input_write, input, input_length);
        if (written < 0 || static_cast<size_t>(written) != input_length) {
            failed = not_started("write", written < 0 ? errno : EIO);
        }
        close_if_open(fds.input_write);
    }
    if (fds.null_device < 0 || failed.error != 0) {
        close_all(fds);
        free(groups);
        return failed;
    }

    struct sigaction default_child {};
    default_child.sa_handler = SIG_DFL;
    sigemptyset(&default_child.sa_mask);
    struct sigaction saved_child {};
    sigaction(SIGCHLD, &default_child, &saved_child);

    const pid_t child = fork();
    if (child == 0) {
        become_helper(fds, switch_identity, account, groups, group_count, program_copy, argv, envp);
    }
    const int fork_error = errno;
    free(groups);
    close_if_open(fds.input_read);
    close_if_open(fds.error_write);
    close_if_open(fds.null_device);
    if (child < 0) {
        close_all(fds);
        sigaction(SIGCHLD, &saved_child, nullptr);
        return not_started("fork", fork_error);
    }

    helper_result result;
    const int flags = fcntl(fds.error_read, F_GETFL);
    fcntl(fds.error_read, F_SETFL, flags | O_NONBLOCK);
    size_t kept = 0;
    bool error_open = true;
    const long deadline = monotonic_ms() + timeout_seconds * 1000L;
    int wait_status = 0;
    for (;;) {
        const pid_t waited = waitpid(child, &wait_status, WNOHANG);
        if (waited == child) {
            result.outcome = helper_outcome::finished;
            result.exit_status = status_of(wait_status);
            break;
        }
        if (waited < 0 && errno != EINTR) {
            // Reaped elsewhere (a host thread waiting for any child): its
            // status is lost, which counts as a failure of the helper.
            result.outcome = helper_outcome::finished;
            break;
        }
        const long remaining = deadline - monotonic_ms();
        if (remaining <= 0) {
            kill(child, SIGKILL);
            while (waitpid(child, &wait_status, 0) < 0 && errno == EINTR) {
            }
            result.outcome = helper_outcome::timed_out;
            break;
        }
        pollfd watched{error_open ? fds.error_read : -1, POLLIN, 0};
        const int slice = remaining < WAIT_SLICE_MS ? static_cast<int>(remaining) : WAIT_SLICE_MS;
        if (poll(&watched, 1, slice) > 0 && error_open) {
            error_open = collect_diagnostic(fds.error_read, result.diagnostic, kept);
        }
    }
    if (error_open) {
        collect_diagnostic(fds.error_read, result.diagnostic, kept);
    }
    close_all(fds);
    sigaction(SIGCHLD, &saved_child, nullptr);
    return result;
}
