/*
 * Collects a child's two output pipes without blocking on either, and builds the null-terminated
 * pointer arrays that exec-style calls take.
 */
#include "tests/support/child_process.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

void drain_pipes(int out_fd, int err_fd, std::string* out, std::string* err)
{
    // poll ignores entries with a negative fd, so an out_fd of -1 never reports and is never
    // counted as open.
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
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            // A hang-up with no data left makes read return 0, which closes that pipe just as end
            // of file does.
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

std::vector<char*> pointers_to(std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    // The extra slot is for the terminating null.
    pointers.reserve(strings.size() + 1);
    for (std::string& s : strings) {
        pointers.push_back(s.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}
