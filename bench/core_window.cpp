// How long a run of vurodoze may leave a core file, measured from outside as
// an attacker who can signal it would: scripts/bench-core-window.sh builds
// and runs this. Each run forks, raises the core limit for the child, holds
// its standard output on a full pipe and execs the tool with one text; the
// launcher then polls /proc. Two modes:
//   time N BINARY            microseconds from just before execve to the
//                            first read of /proc/PID/limits that shows a
//                            core limit of 0
//   signal N DELAY_US BINARY SIGSEGV sent DELAY_US after that first read of
//                            the name; counts the runs that dumped core
// The name changes inside execve, after its point of no return: a signal
// sent then is delivered as execve returns, before the program's first
// instruction, so no program can keep that one out of a core.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr char SECRET_TEXT[] = "c2VjcmV0c2VjcmV0c2VjcmV0";

long long now_ns()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// Up to `size` - 1 bytes of a /proc file; empty when it cannot be read.
std::string read_small(const std::string& path)
{
    char buffer[4096];
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    const ssize_t got = read(fd, buffer, sizeof buffer - 1);
    close(fd);
    return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : std::string{};
}

bool core_limit_is_zero(const std::string& limits)
{
    const size_t line = limits.find("Max core file size");
    if (line == std::string::npos) {
        return false;
    }
    size_t at = limits.find_first_not_of(' ', line + std::strlen("Max core file size"));
    return at != std::string::npos && limits.compare(at, 2, "0 ") == 0;
}

struct child_run {
    pid_t pid;
    int held_out;  // the reading end of the child's standard output
};

// Starts BINARY -e SECRET_TEXT, its standard
// output a full pipe, in the current directory. *exec_ns gets the time just
// before the child's execve.
child_run start(const char* binary, volatile long long* exec_ns)
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        std::perror("pipe2");
        std::exit(2);
    }
    // Filled while non-blocking, so that the tool's first write blocks.
    fcntl(out[1], F_SETFL, O_NONBLOCK);
    static char fill[65536];
    while (write(out[1], fill, sizeof fill) > 0) {
    }
    fcntl(out[1], F_SETFL, 0);

    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        char e[] = "-e";
        char text[sizeof SECRET_TEXT];
        std::memcpy(text, SECRET_TEXT, sizeof text);
        std::string path = binary;
        char* argv[] = {path.data(), e, text, nullptr};
        *exec_ns = now_ns();
        execv(argv[0], argv);
        _exit(127);
    }
    close(out[1]);
    return {pid, out[0]};
}

// Ends the child with `signal` and answers its wait status.
int finish(child_run child, int signal)
{
    kill(child.pid, signal);
    close(child.held_out);
    int status = 0;
    waitpid(child.pid, &status, 0);
    return status;
}

std::string name_line_of(const char* binary)
{
    const char* slash = std::strrchr(binary, '/');
    // The kernel keeps the first 15 bytes of the name.
    return std::string(slash != nullptr ? slash + 1 : binary).substr(0, 15) + "\n";
}

void print_spread(const char* what, std::vector<double> micros)
{
    std::sort(micros.begin(), micros.end());
    const size_t n = micros.size();
    std::printf("%-30s median %8.1f us   p10 %8.1f   p90 %8.1f   min %8.1f   (%zu runs)\n", what,
                micros[n / 2], micros[n / 10], micros[n * 9 / 10], micros.front(), n);
}

int measure_time(int runs, const char* binary, volatile long long* exec_ns)
{
    std::vector<double> micros;
    int missed = 0;
    for (int i = 0; i < runs; ++i) {
        *exec_ns = 0;
        const child_run child = start(binary, exec_ns);
        const std::string limits = "/proc/" + std::to_string(child.pid) + "/limits";
        const long long give_up = now_ns() + 2000000000LL;
        long long zero = 0;
        while (zero == 0 && now_ns() < give_up) {
            if (core_limit_is_zero(read_small(limits))) {
                zero = now_ns();
            }
        }
        const long long started = *exec_ns;
        finish(child, SIGKILL);
        if (zero == 0 || started == 0) {
            ++missed;
            continue;
        }
        micros.push_back(static_cast<double>(zero - started) / 1000.0);
    }
    if (micros.empty()) {
        std::printf("no run reached a core limit of 0 (%d runs)\n", runs);
        return 1;
    }
    print_spread("execve to core limit 0:", micros);
    if (missed != 0) {
        std::printf("%d runs never seen with a core limit of 0\n", missed);
    }
    return 0;
}

int count_cores(int runs, long delay_us, const char* binary, volatile long long* exec_ns)
{
    const std::string name = name_line_of(binary);
    int dumped = 0;
    int signalled = 0;
    for (int i = 0; i < runs; ++i) {
        const child_run child = start(binary, exec_ns);
        const std::string comm = "/proc/" + std::to_string(child.pid) + "/comm";
        const long long give_up = now_ns() + 2000000000LL;
        while (read_small(comm) != name && now_ns() < give_up) {
        }
        const long long send_at = now_ns() + delay_us * 1000LL;
        while (now_ns() < send_at) {
        }
        const int status = finish(child, SIGSEGV);
        if (WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) {
            ++signalled;
            dumped += WCOREDUMP(status) ? 1 : 0;
        }
    }
    std::printf("SIGSEGV %4ld us after the new name: %3d of %d runs dumped core (%d ended by it)\n",
                delay_us, dumped, runs, signalled);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const bool timing = argc == 4 && std::strcmp(argv[1], "time") == 0;
    const bool signalling = argc == 5 && std::strcmp(argv[1], "signal") == 0;
    if (!timing && !signalling) {
        std::fputs("usage: core_window time RUNS BINARY | signal RUNS DELAY_US BINARY\n", stderr);
        return 2;
    }
    const long runs = std::strtol(argv[2], nullptr, 10);
    const long delay_us = signalling ? std::strtol(argv[3], nullptr, 10) : 0;
    // Raised here, before any child exists, so that a child's limit reads 0
    // only once the tool has lowered it.
    const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    if (setrlimit(RLIMIT_CORE, &unlimited) != 0) {
        std::perror("core_window: raising the core limit");
        return 2;
    }
    void* shared =
        mmap(nullptr, sizeof(long long), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED || runs <= 0 || runs > 100000 || delay_us < 0) {
        std::fputs("core_window: bad run count or delay, or no shared page\n", stderr);
        return 2;
    }
    auto* exec_ns = static_cast<volatile long long*>(shared);
    return timing ? measure_time(static_cast<int>(runs), argv[3], exec_ns)
                  : count_cores(static_cast<int>(runs), delay_us, argv[4], exec_ns);
}
