// The few system-call helpers the service's files share: a descriptor that
// closes itself, and reads and writes that go on until every byte moved.
// Failures answer errno values; which code each gives is error_codes.h's.
#pragma once

#include <cstddef>
#include <cstdint>

// An open descriptor, closed when its owner goes out of scope, on every path.
// Move-only: one owner closes it once.
class owned_fd {
public:
    owned_fd() = default;
    explicit owned_fd(int fd) : descriptor(fd) {}
    owned_fd(owned_fd&& other) noexcept;
    owned_fd& operator=(owned_fd&& other) noexcept;
    owned_fd(const owned_fd&) = delete;
    owned_fd& operator=(const owned_fd&) = delete;
    // Inline, so that the many owners that never held a descriptor (most
    // of walked_directories) cost a comparison each.
    ~owned_fd()
    {
        if (descriptor >= 0) {
            close_descriptor(descriptor);
        }
    }

    int get() const
    {
        return descriptor;
    }
    bool is_open() const
    {
        return descriptor >= 0;
    }

private:
    static void close_descriptor(int descriptor);
    int descriptor = -1;
};

// How far a full read or write got: every byte, or fewer when the file
// ended (a read) or the system took nothing more (a write), or the errno
// value of the failure.
struct transfer_result {
    size_t done = 0;
    int error_number = 0;
};

// Read or write exactly size bytes, going on after a short transfer or an
// interrupting signal.
transfer_result read_fully(int fd, uint8_t* buffer, size_t size);
transfer_result write_fully(int fd, const uint8_t* bytes, size_t size);
