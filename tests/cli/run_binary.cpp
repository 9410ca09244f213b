/*
 * Starts the executable under test with posix_spawnp, behind any launcher words, in an environment
 * copied from this process. Standard input is /dev/null. Standard error always goes through a
 * pipe, and standard output goes through a pipe or into a given file. Both are read until the
 * child ends, and then the child is reaped. Exit codes and signals are folded into one status, and
 * CRLF into LF, so tests compare plain LF strings. split_command_output then checks a success
 * output for its three-line shape.
 */
#include "run_binary.h"

#include "tests/support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {

// Splits at single spaces with no quoting. Runs of spaces give no empty words, so "wine  --x "
// gives {"wine", "--x"}, and an unset or empty variable gives no words.
std::vector<std::string> launcher_words()
{
    std::vector<std::string> words;
    const char* launcher = std::getenv("VURODOZE_LAUNCHER");
    if (launcher == nullptr) {
        return words;
    }
    std::string word;
    for (const char* c = launcher;; ++c) {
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

// Drops only a CR directly followed by LF, and a lone CR stays, so "a\r\r\nb" becomes "a\r\nb".
std::string fold_crlf(std::string text)
{
    std::string folded;
    folded.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            continue;
        }
        folded += text[i];
    }
    return folded;
}

// When options.home is set, HOME and XDG_DATA_HOME are both dropped but only HOME is added back,
// so the child has no XDG_DATA_HOME. The prefixes end in '=', so a name like HOMEDIR is kept.
std::vector<std::string> child_environment(const run_options& options)
{
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const bool is_home = std::strncmp(*entry, "HOME=", 5) == 0;
        const bool is_xdg = std::strncmp(*entry, "XDG_DATA_HOME=", 14) == 0;
        if (!options.home.empty() && (is_home || is_xdg)) {
            continue;
        }
        env.emplace_back(*entry);
    }
    if (!options.home.empty()) {
        env.push_back("HOME=" + options.home);
    }
    return env;
}

}  // namespace

bool platform_is_windows()
{
    const char* platform = std::getenv("VURODOZE_PLATFORM");
    return platform != nullptr && std::strcmp(platform, "windows") == 0;
}

// Throws runtime_error when VURODOZE_BINARY is unset, a pipe cannot be made or the spawn fails.
// Otherwise it blocks until both streams are read and the child is reaped.
run_result run_vurodoze(const std::vector<std::string>& args, const run_options& options)
{
    const char* binary = std::getenv("VURODOZE_BINARY");
    if (binary == nullptr) {
        throw std::runtime_error("VURODOZE_BINARY is not set");
    }
    // With a launcher, its first word becomes argv[0], which posix_spawnp looks up in PATH, and
    // the binary becomes one of its arguments.
    std::vector<std::string> argv = launcher_words();
    argv.emplace_back(binary);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = child_environment(options);

    int out_pipe[2] = {-1, -1};
    int err_pipe[2];
    // err_pipe is made first. out_pipe stays {-1, -1} when standard output goes to a file.
    // O_CLOEXEC keeps the parent's ends out of the child, and the dup2'ed copies on 1 and 2 do not
    // carry that flag.
    if (pipe2(err_pipe, O_CLOEXEC) != 0 ||
        (options.stdout_path.empty() && pipe2(out_pipe, O_CLOEXEC) != 0)) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (options.stdout_path.empty()) {
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    } else {
        // Opened write-only without create or truncate flags, so the file must already exist.
        posix_spawn_file_actions_addopen(&actions, 1, options.stdout_path.c_str(), O_WRONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    // The read end is closed before the spawn, so the child writes to a pipe that has no reader.
    if (options.stdout_reader_gone) {
        close(out_pipe[0]);
        out_pipe[0] = -1;
    }
    // Signals at their defaults, as a shell starts a command, whatever this
    // test process does with them: SIGPIPE above all.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigfillset(&defaults);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

    pid_t pid = 0;
    std::vector<char*> argv_pointers = pointers_to(argv);
    std::vector<char*> env_pointers = pointers_to(env);
    const int spawned = posix_spawnp(&pid, argv[0].c_str(), &actions, &attributes,
                                     argv_pointers.data(), env_pointers.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // Unless the parent's write ends are closed, reading the pipes never sees end of file.
    if (out_pipe[1] >= 0) {
        close(out_pipe[1]);
    }
    close(err_pipe[1]);
    if (spawned != 0) {
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(spawned));
    }

    run_result result{-1, {}, {}};
    drain_pipes(out_pipe[0], err_pipe[0], &result.out, &result.err);
    int wait_status = 0;
    while (waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal reports 128 plus its number, so SIGPIPE (13) gives 141.
    result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    result.out = fold_crlf(std::move(result.out));
    result.err = fold_crlf(std::move(result.err));
    return result;
}

// Accepts only three LF-terminated lines with nothing after them. "A\nB\nC\n" gives status A,
// length B and data C. "A\nB\nC" or a single failure line leaves ok false and the fields empty.
command_lines split_command_output(const std::string& out)
{
    command_lines lines{false, {}, {}, {}};
    const size_t first = out.find('\n');
    const size_t second = first == std::string::npos ? first : out.find('\n', first + 1);
    const size_t third = second == std::string::npos ? second : out.find('\n', second + 1);
    if (third == std::string::npos || third + 1 != out.size()) {
        return lines;
    }
    lines.status = out.substr(0, first);
    lines.length = out.substr(first + 1, second - first - 1);
    lines.data = out.substr(second + 1, third - second - 1);
    lines.ok = true;
    return lines;
}
