// The key store directory: where it lives, who may own and write it and the
// directories and links on the way to it, the walk that opens it checked (and
// creates it on first use), flushing it, and the mapping of the system's
// errno values to the service's error codes. What the store holds is
// key_store.h's.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "protect/dpapi.h"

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

inline constexpr size_t STORE_PATH_MAX = 4096;

struct store_location {
    // The store directory: absolute, without repeated or trailing slashes.
    char path[STORE_PATH_MAX];
    size_t length;
    // Length of the prefix of path that must exist already, the account's
    // home directory; below it missing directories may be created. It is 1
    // ("/") for a store under XDG_DATA_HOME, which may itself be created.
    size_t base_length;
};

// Fills location from, in this order: $XDG_DATA_HOME/vurodoze when
// XDG_DATA_HOME is absolute, $HOME/.local/share/vurodoze when HOME is
// absolute, else the passwd entry's home directory for the effective user.
// Answers 0, ERROR_PATH_NOT_FOUND when no home is to be found or the path
// is too long, or ERROR_NOT_ENOUGH_MEMORY.
DWORD find_store_location(store_location* location);

// A directory on the way to the store: owned by the caller or by root, and
// not writable by group or others, so that nobody else can swap the store
// out from under it. A root-owned directory with the sticky bit, such as
// /tmp, passes although it is world-writable: there nobody can rename or
// remove entries they do not own, and homes under /tmp are common in tests
// and sandboxes.
bool is_trusted_ancestor(const struct stat& status, uid_t caller);

// A symbolic link on the way to the store, in `directory`, a directory that
// passed: owned by the caller or by root. Only such a link is followed: any
// other account's link could be pointed anywhere at any moment. In a
// directory others may write (a sticky one, such as /tmp) it must also have
// no other name: there any account may give a link of root's or the
// caller's a second name (where fs.protected_hardlinks is 0), and so choose
// where the walk goes.
bool is_trusted_link(const struct stat& status, const struct stat& directory, uid_t caller);

// The store directory itself: a directory owned by the caller with no
// access at all for group or others.
bool is_private_directory(const struct stat& status, uid_t caller);

// A key file: a regular file owned by the caller with no access at all for
// group or others.
bool is_private_file(const struct stat& status, uid_t caller);

// How many directories deep the walk to the store may go, "/" included;
// deeper paths answer ERROR_PATH_NOT_FOUND. Every level holds a descriptor
// while the store is open.
inline constexpr size_t STORE_DEPTH_MAX = 128;

// How many symbolic links the walk follows, as many as the kernel does.
inline constexpr int STORE_LINKS_MAX = 40;

// The directories the walk passed through, "/" first and the store's parent
// last, as O_PATH descriptors; ".." and absolute links have already popped
// the ones left behind. may_hold_made_entry marks those in which the service
// may have made a directory on the way to the store (the home directory and
// below, or everything under XDG_DATA_HOME): a new key's name is durable
// only once they are flushed too.
struct walked_directories {
    owned_fd fd[STORE_DEPTH_MAX];
    bool may_hold_made_entry[STORE_DEPTH_MAX]{};
    size_t depth = 0;
};

// An open, checked store directory, the account it belongs to (the
// effective user that opened it), and the directories above it as the walk
// found them.
struct store_directory {
    owned_fd fd;
    uid_t owner = 0;
    walked_directories above;
};

// Opens the calling account's store directory into *store. The path is
// walked from "/" one name at a time, each opened relative to the directory
// before it, which was checked already: every directory passed through must
// be a trusted ancestor, every symbolic link a trusted link, whose target is
// walked by the same rules, and the store a private directory that is no
// link. No path string is resolved by the kernel in one go, so nothing can be
// swapped between a check and the use of what was checked. With create,
// missing directories below the home directory (anywhere under
// XDG_DATA_HOME) are made (0700), the store directory with them; links are
// never made through. Without create nothing is created and a missing store
// answers NTE_BAD_KEY_STATE. Answers 0 or an error code; store->fd is open
// only on 0.
DWORD open_store(bool create, store_directory* store);

// Flushes the store directory and each directory above it that may hold a
// directory the service made (store_directory::above), so that a newly
// named key, and any directory made for it, survives a crash. A directory
// that the account may pass through but not read is passed over: it cannot
// be one the service made.
DWORD sync_store_directories(const store_directory& store);

// For failures while creating directories or writing a key: a full disk or
// quota, a missing permission, memory, or any other write fault.
DWORD write_error_code(int error_number);

// For failures while reading: memory, or any other read fault.
DWORD read_error_code(int error_number);

// What read_fully answers when the file ends before the last byte (and
// write_fully when the system takes no byte at all); every other non-zero
// answer is an errno value.
inline constexpr int TRANSFER_SHORT = -1;

// Read or write exactly size bytes, going on after a short transfer or an
// interrupting signal. Answer 0, TRANSFER_SHORT, or the errno value of the
// failure.
int read_fully(int fd, uint8_t* buffer, size_t size);
int write_fully(int fd, const uint8_t* bytes, size_t size);
