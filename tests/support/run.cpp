/*
 * Starts child processes for tests by forking, then either executing a program or calling a test
 * function in the child. Before that, the child's streams, signal state, file size limit, account
 * and environment are set up. run_to_end connects standard output and error to pipes or devices,
 * spawns the child, drains both pipes, then reaps it with wait4. start and finish split that
 * sequence in two for children that run while the test goes on. Environment variables pick the
 * executable, an optional launcher placed before it in argv, and whether CRLF is folded; accounts
 * that make_account creates are kept in one list and deleted at exit.
 */
#include "tests/support/run.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "tests/support/files.h"

namespace {

// What the child is to become: a program (argv[0] searched in PATH when
// search_path) or a function of the test.
struct child_program {
    // Empty when body is set; otherwise argv[0] is the file that is executed, or searched for in
    // PATH.
    std::vector<std::string> argv;
    bool search_path = false;
    // Borrowed from the caller, which is still on the stack in the forked copy; when set, argv and
    // search_path are ignored.
    const std::function<int()>* body = nullptr;
};

// Where the child's standard output and error go, as descriptors of this
// process; -1 for standard output means closed.
struct child_streams {
    int out = -1;
    int err = -1;
};

// Splits VURODOZE_LAUNCHER at single spaces, drops empty words and knows no quoting: "  valgrind
// -q " gives {"valgrind", "-q"}, and an unset or blank variable gives no words.
std::vector<std::string> launcher_words()
{
    std::vector<std::string> words;
    const char* launcher = std::getenv("VURODOZE_LAUNCHER");
    std::string word;
    for (const char* c = launcher != nullptr ? launcher : "";; ++c) {
        if (*c == ' ' || *c == '\0') {
            if (!word.empty()) {
                words.push_back(word);
            }
            word.clear();
            if (*c == '\0') {
                break;
            }
        } else {
            word += *c;
        }
    }
    return words;
}

// The test's own environment, with HOME and XDG_DATA_HOME as the options
// say; everything else (the sanitizers' and Wine's settings) passes on.
std::vector<std::string> child_environment(const run_options& options)
{
    // With home unset, every entry is copied. With home set, the inherited HOME and XDG_DATA_HOME
    // are dropped, so the entries pushed below are the only ones.
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const bool is_home = std::strncmp(*entry, "HOME=", 5) == 0;
        const bool is_data_home = std::strncmp(*entry, "XDG_DATA_HOME=", 14) == 0;
        if (!options.home || !(is_home || is_data_home)) {
            env.emplace_back(*entry);
        }
    }
    if (options.home && !options.home->empty()) {
        env.push_back("HOME=" + *options.home);
    }
    // data_home counts only together with home; without home, the inherited XDG_DATA_HOME is kept.
    if (options.home && !options.data_home.empty()) {
        env.push_back("XDG_DATA_HOME=" + options.data_home);
    }
    return env;
}

// In the forked child: streams, signals, limits, account, environment,
// then the program or the function. Only async-signal-safe calls before the
// exec, and _exit(127) if any of them fails.
[[noreturn]] void become_child(const child_program& program, const run_options& options,
                               const child_streams& streams, char** argv, char** envp)
{
    // Standard input is always /dev/null, and standard error is too when no descriptor is given,
    // as for started children. O_CLOEXEC keeps the spare null_fd out of the executed program,
    // while the dup2 copies lack that flag and survive exec.
    const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0 || dup2(null_fd, 0) < 0 ||
        dup2(streams.err < 0 ? null_fd : streams.err, 2) < 0) {
        _exit(127);
    }
    // Without a descriptor, 1 stays closed, so the child's writes to it fail with EBADF.
    if (streams.out < 0) {
        close(1);
    } else if (dup2(streams.out, 1) < 0) {
        _exit(127);
    }
    // Signals at their defaults, as a shell starts a command, whatever this
    // test process does with them: SIGPIPE above all. A write past the file
    // size limit must fail with EFBIG, as on a full disk, not end the
    // process.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    // Numbers that cannot be changed, such as SIGKILL and SIGSTOP, only make sigaction fail, and
    // that result is not looked at.
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        sigaction(signal_number, &default_action, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    // fork also copies the blocked-signal mask, so it is emptied as well.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (options.file_size_limit >= 0) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        // Soft and hard limit are equal, so the child cannot raise the soft one back.
        const rlimit limit{static_cast<rlim_t>(options.file_size_limit),
                           static_cast<rlim_t>(options.file_size_limit)};
        if (sigaction(SIGXFSZ, &ignore, nullptr) != 0 || setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            _exit(127);
        }
    }
    // Groups first, then gid, then uid: once the uid is dropped, the process may no longer change
    // its groups or gid.
    if (options.as && (setgroups(0, nullptr) != 0 ||
                       setresgid(options.as->gid, options.as->gid, options.as->gid) != 0 ||
                       setresuid(options.as->uid, options.as->uid, options.as->uid) != 0)) {
        _exit(127);
    }
    if (program.body != nullptr) {
        // The function sees the built environment through environ, as an executed program would
        // see envp.
        environ = envp;
        _exit((*program.body)());
    }
    if (program.search_path) {
        execvpe(argv[0], argv, envp);
    } else {
        execve(argv[0], argv, envp);
    }
    // Either exec returns only on failure, which ends the child with 127, the status a shell
    // reports for a command it cannot run.
    _exit(127);
}

pid_t spawn(child_program program, const run_options& options, const child_streams& streams)
{
    // Everything the child needs is allocated before fork, because allocating in the child after
    // fork is not async-signal-safe.
    std::vector<std::string> env = child_environment(options);
    std::vector<char*> argv_pointers = pointers_to(program.argv);
    std::vector<char*> env_pointers = pointers_to(env);
    // Without this flush, stdio data still buffered in the test process would be copied into the
    // child and written twice.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    // become_child never returns, so only the parent reaches the return below.
    if (pid == 0) {
        become_child(program, options, streams, argv_pointers.data(), env_pointers.data());
    }
    return pid;
}

void wait_for(pid_t pid, run_result* result)
{
    int status = 0;
    rusage usage{};
    // wait4 also fills in the child's resource use, whose ru_maxrss Linux reports in kilobytes. An
    // interrupted wait is simply retried.
    while (wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            throw std::runtime_error("wait4 failed");
        }
    }
    // exit(3) gives 3; a child killed by SIGKILL (9) gives 137, as a shell reports it.
    result->status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result->peak_rss_kib = usage.ru_maxrss;
}

void make_pipe(int (&ends)[2])
{
    // O_CLOEXEC keeps both ends out of any executed program; only an end that dup2 copies onto 1
    // or 2 survives the exec.
    if (pipe2(ends, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
}

// Reads a child's standard output and error pipes to their ends, never
// letting either fill up, and closes them; -1 where there is no pipe.
void drain_pipes(int out_fd, int err_fd, std::string* out, std::string* err)
{
    // poll ignores entries with a negative fd, so a missing pipe takes no part and never reaches
    // its null sink.
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* sinks[2] = {out, err};
    int open_count = (out_fd >= 0 ? 1 : 0) + (err_fd >= 0 ? 1 : 0);
    char chunk[65536];
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::runtime_error("poll failed");
        }
        for (int i = 0; i < 2; ++i) {
            // revents also reports POLLHUP once the writer has closed; the read that follows then
            // returns 0 and ends that pipe.
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            const ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
            if (n > 0) {
                sinks[i]->append(chunk, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
}

// Removes only a CR that directly precedes an LF: "a\r\nb\r" becomes "a\nb\r", because a lone CR
// and a CR at the very end are kept.
std::string fold_crlf(const std::string& text)
{
    std::string folded;
    folded.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r' || i + 1 == text.size() || text[i + 1] != '\n') {
            folded += text[i];
        }
    }
    return folded;
}

// Starts the child with its output on pipes (so that a file size limit on
// the child limits only what it writes to disk) and collects everything.
run_result run_to_end(child_program program, const run_options& options)
{
    if (options.out == output_to::held) {
        throw std::logic_error("output_to::held is for started children");
    }
    int out_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    // Standard error is always a pipe here; what standard output becomes depends on options.out.
    make_pipe(err_pipe);
    child_streams streams{-1, err_pipe[1]};
    int device = -1;
    switch (options.out) {
        case output_to::capture:
        case output_to::reader_gone:
        case output_to::held:
            make_pipe(out_pipe);
            streams.out = out_pipe[1];
            // The read end is closed before the fork, so the child has no reader at all. Its
            // writes then fail with EPIPE, or, with SIGPIPE back at its default, kill it with
            // status 141.
            if (options.out == output_to::reader_gone) {
                close(out_pipe[0]);
                out_pipe[0] = -1;
            }
            break;
        case output_to::full_device:
            device = open("/dev/full", O_WRONLY | O_CLOEXEC);
            if (device < 0) {
                throw std::runtime_error("cannot open /dev/full");
            }
            streams.out = device;
            break;
        case output_to::closed:
            break;
    }
    const pid_t pid = spawn(std::move(program), options, streams);
    // The parent closes its copies of the child's ends. Otherwise the pipes would never report end
    // of file, and drain_pipes would wait forever.
    for (const int fd : {out_pipe[1], err_pipe[1], device}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    run_result result;
    // Draining comes before waiting: a child blocked on a full pipe would never exit, and wait4
    // would never return.
    drain_pipes(out_pipe[0], err_pipe[0], &result.out, &result.err);
    wait_for(pid, &result);
    if (platform_is_windows()) {
        result.out = fold_crlf(result.out);
        result.err = fold_crlf(result.err);
    }
    return result;
}

int unnamed_file()
{
    // mkostemp replaces the XXXXXX and opens the file. Unlinking the name at once leaves a file
    // that only its descriptors keep alive, so it disappears even if the child is killed.
    char pattern[] = "/tmp/vurodoze-test-out-XXXXXX";
    const int fd = mkostemp(pattern, O_CLOEXEC);
    if (fd < 0) {
        throw std::runtime_error("cannot make an output file");
    }
    unlink(pattern);
    return fd;
}

// A pipe filled to the brim: a writer at its other end blocks at once.
void fill_pipe(int write_end)
{
    // The pipe is non-blocking only while it is being filled: 4096-byte writes go on until one is
    // refused. Then the old flags come back, so the child's own writes block.
    const int flags = fcntl(write_end, F_GETFL);
    fcntl(write_end, F_SETFL, flags | O_NONBLOCK);
    const std::string filler(4096, '.');
    while (write(write_end, filler.data(), filler.size()) > 0) {
    }
    fcntl(write_end, F_SETFL, flags);
}

started_child start(child_program program, const run_options& options)
{
    started_child child;
    int write_end = -1;
    // held: the caller gets the read end of a pipe that is already full, and finish is what
    // empties it.
    if (options.out == output_to::held) {
        int ends[2];
        make_pipe(ends);
        fill_pipe(ends[1]);
        child.out_fd = ends[0];
        child.out_is_pipe = true;
        write_end = ends[1];
    } else if (options.out == output_to::capture) {
        // capture: the child's standard output and out_fd are the same open file, so they share
        // one file offset.
        child.out_fd = unnamed_file();
        write_end = child.out_fd;
    } else {
        throw std::logic_error("a started child's output is captured or held");
    }
    // No error descriptor is passed, so the child's standard error becomes /dev/null.
    child.pid = spawn(std::move(program), options, {write_end, -1});
    // Only the pipe's write end is closed here; for the file, write_end is out_fd itself, which
    // finish still reads.
    if (child.out_is_pipe) {
        close(write_end);
    }
    return child;
}

std::vector<std::string> vurodoze_argv(const std::vector<std::string>& args,
                                       const run_options& options)
{
    // With VURODOZE_LAUNCHER="wine" and args {"x"}, the result is {"wine", <binary>, "x"}, one
    // word longer than args plus the binary.
    std::vector<std::string> argv = launcher_words();
    // A child running as another account gets the copy that account can reach.
    argv.push_back(options.as ? reachable_binary_path() : binary_path());
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

bool run_quietly(const std::vector<std::string>& argv)
{
    return run_program(argv).status == 0;
}

// A function-local static, built on first use, keeps the names for remove_accounts at exit.
std::vector<std::string>& account_names()
{
    static std::vector<std::string> names;
    return names;
}

// useradd and userdel give up at once while another process holds the lock
// of /etc/passwd, as tests adding accounts at the same moment do: try again
// a while.
bool run_account_tool(const std::vector<std::string>& argv)
{
    // Twenty tries with 200 ms after each failure: about four seconds of waiting at most before
    // giving up.
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (run_quietly(argv)) {
            return true;
        }
        usleep(200000);
    }
    return false;
}

void remove_accounts()
{
    for (const std::string& name : account_names()) {
        run_account_tool({"/usr/sbin/userdel", name});
    }
}

}  // namespace

std::vector<char*> pointers_to(std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    // One slot more than there are strings, for the terminating null that exec expects.
    pointers.reserve(strings.size() + 1);
    for (std::string& s : strings) {
        // data() gives a writable pointer since C++17. The pointers stay valid only while strings
        // is neither resized nor destroyed.
        pointers.push_back(s.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

run_options with_home(const std::string& home)
{
    run_options options;
    options.home = home;
    return options;
}

std::string binary_path()
{
    const char* binary = std::getenv("VURODOZE_BINARY");
    if (binary == nullptr) {
        throw std::runtime_error("VURODOZE_BINARY is not set");
    }
    return binary;
}

std::string reachable_binary_path()
{
    // The cached path means the directory is made and the binary copied only once per process.
    static std::string copy;
    if (copy.empty()) {
        char directory[] = "/tmp/vurodoze-binary-XXXXXX";
        // mkdtemp creates the directory with mode 0700; chmod lets other accounts enter it.
        if (mkdtemp(directory) == nullptr || chmod(directory, 0755) != 0) {
            throw std::runtime_error("cannot make a directory for the executable's copy");
        }
        // made is static because atexit accepts only a captureless lambda, and such a lambda can
        // still reach a static.
        static std::string made;
        made = directory;
        std::atexit([] { remove_tree(made); });
        const std::string path = made + "/vurodoze";
        std::filesystem::copy_file(binary_path(), path);
        std::filesystem::permissions(path, std::filesystem::perms(0755));
        copy = path;
    }
    return copy;
}

bool platform_is_windows()
{
    const char* platform = std::getenv("VURODOZE_PLATFORM");
    return platform != nullptr && std::strcmp(platform, "windows") == 0;
}

bool launcher_is_set()
{
    return !launcher_words().empty();
}

run_result run_vurodoze(const std::vector<std::string>& args, const run_options& options)
{
    std::vector<std::string> argv = vurodoze_argv(args, options);
    const bool search_path = argv.size() > args.size() + 1;  // the launcher is a command name
    return run_to_end({std::move(argv), search_path, nullptr}, options);
}

run_result run_program(const std::vector<std::string>& argv, const run_options& options)
{
    return run_to_end({argv, true, nullptr}, options);
}

run_result run_function(const std::function<int()>& body, const run_options& options)
{
    return run_to_end({{}, false, &body}, options);
}

started_child start_vurodoze(const std::vector<std::string>& args, const run_options& options)
{
    std::vector<std::string> argv = vurodoze_argv(args, options);
    const bool search_path = argv.size() > args.size() + 1;
    return start({std::move(argv), search_path, nullptr}, options);
}

started_child start_function(const std::function<int()>& body, const run_options& options)
{
    return start({{}, false, &body}, options);
}

run_result finish(started_child child)
{
    run_result result;
    // For a pipe, everything is read before waiting, because the child may be blocked writing into
    // it.
    if (child.out_is_pipe) {
        drain_pipes(child.out_fd, -1, &result.out, nullptr);
        wait_for(child.pid, &result);
        return result;
    }
    // The child never blocks on a file, so waiting first is possible, and after it all of the
    // child's output is in the file.
    wait_for(child.pid, &result);
    char chunk[65536];
    // The child's writes moved the shared file offset to the end, so it is set back to 0 before
    // reading.
    lseek(child.out_fd, 0, SEEK_SET);
    for (;;) {
        const ssize_t n = read(child.out_fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        result.out.append(chunk, static_cast<size_t>(n));
    }
    close(child.out_fd);
    return result;
}

command_output parse_output(const std::string& out)
{
    command_output parsed;
    std::vector<std::string> lines;
    size_t start = 0;
    // Each complete line is taken without its newline; anything after the last newline is left out
    // of lines.
    for (size_t end = out.find('\n'); end != std::string::npos; end = out.find('\n', start)) {
        lines.push_back(out.substr(start, end - start));
        start = end + 1;
    }
    // Output must end with a newline: "" and "Encrypt succeeded." without a final newline both
    // parse as neither a success nor a failure.
    if (start != out.size() || lines.empty()) {
        return parsed;  // not whole lines
    }
    const std::string& first = lines[0];
    const size_t space = first.find(' ');
    // find returns npos for a line without a space, and substr then takes the whole line as the
    // verb.
    const std::string verb = first.substr(0, space);
    if (verb != "Encrypt" && verb != "Decrypt") {
        return parsed;
    }
    // A number as printf's %u writes it: decimal digits, no leading zero.
    auto number = [](const std::string& text, uint64_t* value) {
        // "4294967295" passes; "4294967296" has ten digits but exceeds UINT32_MAX; "007" and ""
        // are refused.
        if (text.empty() || text.size() > 10 ||
            text.find_first_not_of("0123456789") != std::string::npos ||
            (text.size() > 1 && text[0] == '0')) {
            return false;
        }
        *value = std::strtoull(text.c_str(), nullptr, 10);
        return *value <= UINT32_MAX;
    };
    const std::string failed = verb + " failed, error code ";
    uint64_t value = 0;
    // "Decrypt failed, error code 13." as the only line gives failed, verb "Decrypt" and code 13;
    // the number is what lies between the prefix and the final period.
    if (lines.size() == 1 && first.compare(0, failed.size(), failed) == 0 && first.back() == '.' &&
        number(first.substr(failed.size(), first.size() - failed.size() - 1), &value)) {
        parsed.failed = true;
        parsed.verb = verb;
        parsed.code = value;
        return parsed;
    }
    const std::string length_prefix = "Returned data length: ";
    // A success needs exactly three lines, for example "Encrypt succeeded.", "Returned data
    // length: 24" and "Data: ...". The data after "Data: " may be empty.
    if (lines.size() != 3 || first != verb + " succeeded." ||
        lines[1].compare(0, length_prefix.size(), length_prefix) != 0 ||
        !number(lines[1].substr(length_prefix.size()), &value) ||
        lines[2].compare(0, 6, "Data: ") != 0) {
        return parsed;
    }
    parsed.ok = true;
    parsed.verb = verb;
    parsed.length = static_cast<uint32_t>(value);
    parsed.data = lines[2].substr(6);
    return parsed;
}

std::string failure_line(const char* verb, uint32_t code)
{
    // ("Encrypt", 5) gives "Encrypt failed, error code 5.\n", which parse_output reads back as a
    // failure with code 5.
    return std::string(verb) + " failed, error code " + std::to_string(code) + ".\n";
}

throwaway_account make_account(const std::string& tag, const std::string& home)
{
    // Unique among the tests running on this machine: the pid, and a count
    // of the accounts this process made.
    static int made_here = 0;
    // For tag "a" in process 4242, the first account made here is named "vzta4242n1".
    throwaway_account made{
        "vzt" + tag + std::to_string(getpid()) + "n" + std::to_string(++made_here), {0, 0}};
    const passwd* entry = nullptr;
    if (run_account_tool(
            {"/usr/sbin/useradd", "-M", "-N", "-d", home, "-s", "/usr/sbin/nologin", made.name})) {
        entry = getpwnam(made.name.c_str());
    }
    if (entry == nullptr) {
        throw std::runtime_error("useradd " + made.name + " failed");
    }
    // The clean-up is registered with atexit only once, when the first account is made.
    if (account_names().empty()) {
        std::atexit(remove_accounts);
    }
    account_names().push_back(made.name);
    made.ids = {entry->pw_uid, entry->pw_gid};
    return made;
}

std::string why_no_accounts()
{
    // Root is checked first, then whether the two tools can be executed; an empty answer means
    // both checks passed.
    if (geteuid() != 0) {
        return "needs root to create throwaway accounts";
    }
    if (access("/usr/sbin/useradd", X_OK) != 0 || access("/usr/sbin/userdel", X_OK) != 0) {
        return "useradd/userdel not installed (Debian package passwd)";
    }
    return "";
}
