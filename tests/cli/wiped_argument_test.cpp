// Once decoded, the text argument is overwritten in place, so the secret is
// gone from /proc/PID/cmdline while the process still runs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "run_binary.h"
#include "tests/support/test_files.h"

namespace {

// The kernel reports the arguments separated by NUL bytes, so an argument shows there as one
// contiguous run until it is overwritten.
std::string read_cmdline(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

TEST(WipedArgument, SecretLeavesTheProcessListBeforeTheProcessEnds)
{
    const char* binary = std::getenv("VURODOZE_BINARY");
    // With a launcher, the spawned pid and its cmdline belong to the launcher rather than to the
    // binary.
    if (platform_is_windows() || std::getenv("VURODOZE_LAUNCHER") != nullptr || binary == nullptr) {
        GTEST_SKIP() << "needs the Linux binary run directly";
    }
    const std::string home = make_temp_dir("vurodoze-wipe");
    // The child is spawned with this process's environ, so HOME is changed here rather than
    // passed.
    ASSERT_EQ(setenv("HOME", home.c_str(), 1), 0);
    unsetenv("XDG_DATA_HOME");

    // A full pipe holds the process at its final write, after the decode.
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    // The writes run non-blocking until the pipe refuses more, which leaves it full. Blocking mode
    // is then restored so the child's write waits instead of failing.
    ASSERT_EQ(fcntl(out[1], F_SETFL, O_NONBLOCK), 0);
    const std::string filler(4096, '.');
    while (write(out[1], filler.data(), filler.size()) > 0) {
    }
    ASSERT_EQ(fcntl(out[1], F_SETFL, 0), 0);

    const std::string secret = "c3XtWVGmFOQvAPViHGOgw87dIQ==";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string arg0 = binary;
    std::string arg1 = "-e";
    std::string arg2 = secret;
    char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, binary, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // Closing the parent's write end lets the later reads reach end of file once the child exits.
    close(out[1]);

    bool wiped = false;
    bool alive = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // WNOHANG polls without blocking. Reaping the child here means it ended while its output
        // was held, and the test fails.
        if (waitpid(pid, &status, WNOHANG) == pid) {
            alive = false;
            break;
        }
        const std::string cmdline = read_cmdline(pid);
        // Requiring "-e" stops an empty or unreadable cmdline from counting as wiped.
        if (cmdline.find("-e") != std::string::npos && cmdline.find(secret) == std::string::npos) {
            wiped = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(alive) << "the process ended although its output was held";
    EXPECT_TRUE(wiped) << "the secret stayed in /proc/" << pid << "/cmdline";

    // Let it finish: drain the pipe and check it still printed its result.
    std::string printed;
    char chunk[65536];
    ssize_t n = 0;
    // Each read frees pipe space, which unblocks the child's write. The loop ends at end of file,
    // after the child has closed its output.
    while ((n = read(out[0], chunk, sizeof chunk)) > 0) {
        printed.append(chunk, static_cast<size_t>(n));
    }
    close(out[0]);
    int status = 0;
    // A child already reaped in the polling loop is not waited for again.
    if (alive) {
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // The filler comes before the child's lines, so the test only looks for the success line.
    EXPECT_NE(printed.find("Encrypt succeeded.\n"), std::string::npos);
    remove_tree(home);
}

}  // namespace
