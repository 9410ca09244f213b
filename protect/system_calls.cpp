#include "protect/system_calls.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

namespace {

// Closes without disturbing errno, so that an owner going out of scope never
// changes the reason a caller is about to read.
void close_keeping_errno(int descriptor)
{
    if (descriptor >= 0) {
        const int error_number = errno;
        close(descriptor);
        errno = error_number;
    }
}

// The one loop behind read_fully and write_fully: `transfer` moves what it
// can of the bytes from offset `done` on and answers like read and write.
template <typename Transfer>
transfer_result transfer_fully(size_t size, Transfer transfer)
{
    transfer_result result;
    while (result.done < size) {
        const ssize_t moved = transfer(result.done);
        if (moved < 0) {
            if (errno == EINTR) {
                continue;
            }
            result.error_number = errno != 0 ? errno : EIO;
            return result;
        }
        if (moved == 0) {
            return result;
        }
        result.done += static_cast<size_t>(moved);
    }
    return result;
}

}  // namespace

owned_fd::owned_fd(owned_fd&& other) noexcept : descriptor(std::exchange(other.descriptor, -1)) {}

owned_fd& owned_fd::operator=(owned_fd&& other) noexcept
{
    if (this != &other) {
        close_keeping_errno(descriptor);
        descriptor = std::exchange(other.descriptor, -1);
    }
    return *this;
}

void owned_fd::close_descriptor(int descriptor)
{
    close_keeping_errno(descriptor);
}

transfer_result read_fully(int fd, uint8_t* buffer, size_t size)
{
    return transfer_fully(size, [=](size_t done) { return read(fd, buffer + done, size - done); });
}

transfer_result write_fully(int fd, const uint8_t* bytes, size_t size)
{
    return transfer_fully(size, [=](size_t done) { return write(fd, bytes + done, size - done); });
}
