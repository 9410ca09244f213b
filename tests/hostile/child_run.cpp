/*
 * Starts the executable named by VURODOZE_BINARY, or any program found by name, in a forked child
 * whose environment holds only PATH, LC_ALL, the HOME and XDG_DATA_HOME given and any sanitizer
 * settings. run sends the child's output and errors into pipes, drains them, then reaps the child
 * with wait4 for its status and peak memory. start_binary instead sends output to an unlinked
 * temporary file and errors to /dev/null and returns at once; finish_child then reaps the child
 * and reads and closes that file. With as_account, setpriv is put before the command.
 */
#include "tests/hostile/child_run.h"

#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {

// Only what the child needs, plus the sanitizers' settings when a sanitizer
// build runs the tests.
std::vector<std::string> child_environment(const child_setup& setup)
{
    std::vector<std::string> env{
        "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
    if (!setup.home.empty()) {
        env.push_back("HOME=" + setup.home);
    }
    if (!setup.data_home.empty()) {
        env.push_back("XDG_DATA_HOME=" + setup.data_home);
    }
    // Sanitizer settings are passed on only when the test process itself has them set.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name)) {
            env.push_back(std::string(name) + "=" + value);
        }
    }
    return env;
}

int unnamed_file()
{
    char pattern[] = "/tmp/vurodoze-hostile-out-XXXXXX";
    // The child still gets this descriptor as its standard output, since dup2's copy does not
    // carry O_CLOEXEC; later children do not.
    const int fd = mkostemp(pattern, O_CLOEXEC);
    if (fd < 0) {
        throw std::runtime_error("cannot make an output file");
    }
    // Once unlinked, the file lives only through the descriptor and disappears when it is closed,
    // even if a test stops early.
    unlink(pattern);
    return fd;
}

std::string read_all(int fd)
{
    std::string text;
    char chunk[65536];
    // The child wrote through the same open file, so the offset sits at the end of its output;
    // without this rewind nothing would be read.
    lseek(fd, 0, SEEK_SET);
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // End of file and any error other than EINTR both end the read, keeping what came so far.
        if (n <= 0) {
            break;
        }
        text.append(chunk, static_cast<size_t>(n));
    }
    close(fd);
    return text;
}

// In the forked child: applies the limit and execs. Only
// async-signal-safe calls from here on, then _exit(127) if anything fails.
[[noreturn]] void exec_in_child(const child_setup& setup, int out_fd, int err_fd, char** argv,
                                char** envp, bool search_path)
{
    // Standard input is /dev/null, so a child that reads input sees end of file at once.
    const int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0) {
        _exit(127);
    }
    // A write past the file size limit must fail with EFBIG, as on a full
    // disk, not end the process.
    signal(SIGXFSZ, SIG_IGN);
    // Soft and hard limits are both set, so the child cannot raise the soft one back.
    if (setup.file_size_limit >= 0) {
        const rlimit limit{static_cast<rlim_t>(setup.file_size_limit),
                           static_cast<rlim_t>(setup.file_size_limit)};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            _exit(127);
        }
    }
    if (search_path) {
        execvpe(argv[0], argv, envp);
    } else {
        execve(argv[0], argv, envp);
    }
    // exec returns only on failure; status 127 marks a child that never ran.
    _exit(127);
}

pid_t spawn(std::vector<std::string> argv, const child_setup& setup, int out_fd, int err_fd,
            bool search_path)
{
    if (setup.as_account) {
        // setpriv execs the program in its own place, so the status and the
        // resource use are the program's.
        const std::vector<std::string> prefix{"setpriv", "--reuid=" + std::to_string(setup.uid),
                                              "--regid=" + std::to_string(setup.gid),
                                              "--clear-groups", "--"};
        // setpriv is named without a path, so it has to be searched for.
        argv.insert(argv.begin(), prefix.begin(), prefix.end());
        search_path = true;
    }
    std::vector<std::string> env = child_environment(setup);
    // Built before fork, so the child only uses memory the parent already set up.
    std::vector<char*> arg_pointers = pointers_to(argv);
    std::vector<char*> env_pointers = pointers_to(env);
    // Buffered test output is flushed first, or the child would inherit and write it a second
    // time.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        exec_in_child(setup, out_fd, err_fd, arg_pointers.data(), env_pointers.data(), search_path);
    }
    return pid;
}

void wait_for(pid_t pid, child_result* result)
{
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            throw std::runtime_error("wait4 failed");
        }
    }
    // A child ended by SIGKILL (9) gives 137.
    result->status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // On Linux ru_maxrss is in kilobytes, and this counts only the child reaped here.
    result->peak_rss_kib = usage.ru_maxrss;
}

// Pipes rather than files, so that a file size limit on the child limits
// only what it writes to disk.
child_result run(std::vector<std::string> argv, const child_setup& setup, bool search_path)
{
    int out_pipe[2];
    int err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const pid_t pid = spawn(std::move(argv), setup, out_pipe[1], err_pipe[1], search_path);
    // The parent's write ends must close, or the pipes would never reach end of file.
    close(out_pipe[1]);
    close(err_pipe[1]);
    child_result result;
    // Reading before waiting matters: a child blocked on a full pipe would never exit.
    drain_pipes(out_pipe[0], err_pipe[0], &result.out, &result.err);
    wait_for(pid, &result);
    return result;
}

}  // namespace

child_setup with_home(const std::string& home)
{
    child_setup setup;
    setup.home = home;
    return setup;
}

std::string binary_path()
{
    const char* binary = std::getenv("VURODOZE_BINARY");
    if (binary == nullptr) {
        throw std::runtime_error("VURODOZE_BINARY is not set");
    }
    return binary;
}

child_result run_binary(const std::vector<std::string>& args, const child_setup& setup)
{
    std::vector<std::string> argv{binary_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(std::move(argv), setup, false);
}

child_result run_program(const std::vector<std::string>& argv, const child_setup& setup)
{
    return run(argv, setup, true);
}

started_child start_binary(const std::vector<std::string>& args, const child_setup& setup)
{
    std::vector<std::string> argv{binary_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    const int out_fd = unnamed_file();
    // Standard error is discarded, so finish_child leaves err empty; the parent's copy is closed
    // once the child holds its own.
    const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    started_child child{spawn(std::move(argv), setup, out_fd, null_fd, false), out_fd};
    close(null_fd);
    return child;
}

child_result finish_child(started_child child)
{
    child_result result;
    // Waiting first ensures the file holds all the child wrote before it is read.
    wait_for(child.pid, &result);
    result.out = read_all(child.out_fd);
    return result;
}
