// Many processes making their first protect on one empty store at once.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "protect_fixture.h"

namespace {

constexpr int PROCESS_COUNT = 16;

// Waits for the start signal, protects its own text and writes the blob
// to blob_path. Exit status 0 on success.
[[noreturn]] void racing_child(int start_fd, int index, const std::string& blob_path)
{
    char signal = 0;
    if (read(start_fd, &signal, 1) != 0) {  // returns 0 once the parent closes the pipe
        _exit(100);
    }
    const call_result blob = protect_bytes(text_bytes("child " + std::to_string(index)));
    if (!blob.ok) {
        _exit(101);
    }
    const int fd = open(blob_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 ||
        write(fd, blob.data.data(), blob.data.size()) != static_cast<ssize_t>(blob.data.size())) {
        _exit(102);
    }
    close(fd);
    _exit(0);
}

}  // namespace

TEST_F(ProtectTest, SimultaneousFirstProtectsShareOneKey)
{
    int start[2];
    ASSERT_EQ(pipe(start), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < PROCESS_COUNT; ++i) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(start[1]);
            racing_child(start[0], i, root() + "/blob-" + std::to_string(i));
        }
        children.push_back(child);
    }
    close(start[0]);
    close(start[1]);  // every child starts now

    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "child status " << status << " (101: protect failed)";
    }
    EXPECT_EQ(list_directory(store()), one_key_store(store()));
    for (int i = 0; i < PROCESS_COUNT; ++i) {
        const std::string blob = read_file(root() + "/blob-" + std::to_string(i));
        const call_result opened = unprotect_bytes(text_bytes(blob));
        ASSERT_TRUE(opened.ok) << "blob " << i << ": error " << opened.error;
        EXPECT_EQ(opened.data, text_bytes("child " + std::to_string(i)));
    }
}
