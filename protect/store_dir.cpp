#include "protect/store_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "protect/io_errors.h"
#include "protect/store_checks.h"

namespace {

constexpr mode_t PRIVATE_DIRECTORY_MODE = 0700;
constexpr int DIRECTORY_FLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// Length of the parent of the path prefix of the given length ("/" is 1).
size_t parent_length(const char* path, size_t length)
{
    while (length > 1 && path[length - 1] != '/') {
        --length;
    }
    return length > 1 ? length - 1 : 1;
}

// Runs call on the prefix of path of the given length, by cutting the
// string there for the duration of the call.
template <typename Call>
int on_prefix(char* path, size_t length, Call call)
{
    const char saved = path[length];
    path[length] = '\0';
    const int result = call(static_cast<const char*>(path));
    const int error_number = errno;
    path[length] = saved;
    errno = error_number;
    return result;
}

DWORD stat_error_code(int error_number)
{
    switch (error_number) {
        case EACCES:
            return ERROR_ACCESS_DENIED;
        case ENOTDIR:
        case ENAMETOOLONG:
        case ELOOP:
            return ERROR_PATH_NOT_FOUND;
        default:
            return read_error_code(error_number);
    }
}

// Checks the existing directories above the store, deepest first. Sets
// *missing_length to the length of the shallowest missing one, 0 if none.
// stat follows symbolic links here, so a linked home (/home -> /data/home)
// is judged by the directory it leads to; the link itself sits in a
// directory that this walk has found trusted.
DWORD check_ancestors(store_location* location, uid_t caller, size_t* missing_length)
{
    *missing_length = 0;
    size_t length = location->length;
    while (length > 1) {
        length = parent_length(location->path, length);
        struct stat status {};
        const int result = on_prefix(location->path, length, [&status](const char* prefix) {
            return stat(prefix, &status);
        });
        if (result != 0) {
            if (errno != ENOENT) {
                return stat_error_code(errno);
            }
            if (length <= location->base_length) {
                return ERROR_PATH_NOT_FOUND;
            }
            *missing_length = length;
            continue;
        }
        if (!S_ISDIR(status.st_mode)) {
            return ERROR_PATH_NOT_FOUND;
        }
        if (!is_trusted_ancestor(status, caller)) {
            return ERROR_ACCESS_DENIED;
        }
    }
    return 0;
}

// Makes one directory of the path. Another process may make it first; it
// is then checked like any existing ancestor.
DWORD make_ancestor(store_location* location, size_t length, uid_t caller)
{
    // chmod because the umask may have taken bits from the mode asked of
    // mkdir; without owner bits the store below could not be made.
    const int made = on_prefix(location->path, length, [](const char* prefix) {
        const int result = mkdir(prefix, PRIVATE_DIRECTORY_MODE);
        return result == 0 ? chmod(prefix, PRIVATE_DIRECTORY_MODE) : result;
    });
    if (made == 0) {
        return 0;
    }
    if (errno != EEXIST) {
        return write_error_code(errno);
    }
    struct stat status {};
    const int result = on_prefix(location->path, length,
                                 [&status](const char* prefix) { return stat(prefix, &status); });
    if (result != 0) {
        return stat_error_code(errno);
    }
    return is_trusted_ancestor(status, caller) ? 0 : ERROR_ACCESS_DENIED;
}

// Makes the missing directories above the store, shallowest first.
DWORD make_ancestors(store_location* location, size_t missing_length, uid_t caller)
{
    const size_t parent = parent_length(location->path, location->length);
    for (size_t length = missing_length; length <= parent; ++length) {
        if (location->path[length] == '/') {
            const DWORD code = make_ancestor(location, length, caller);
            if (code != 0) {
                return code;
            }
        }
    }
    return 0;
}

DWORD open_error_code(int error_number)
{
    // O_NOFOLLOW answers ELOOP for a symbolic link and O_DIRECTORY ENOTDIR
    // for anything else in the store's place: both are refused, not used.
    switch (error_number) {
        case ELOOP:
        case ENOTDIR:
        case EACCES:
            return ERROR_ACCESS_DENIED;
        default:
            return read_error_code(error_number);
    }
}

}  // namespace

DWORD open_store(bool create, store_location* location, store_directory* store)
{
    DWORD code = find_store_location(location);
    if (code != 0) {
        return code;
    }
    const uid_t caller = geteuid();
    size_t missing_length = 0;
    code = check_ancestors(location, caller, &missing_length);
    if (code != 0) {
        return code;
    }
    if (missing_length != 0) {
        if (!create) {
            return NTE_BAD_KEY_STATE;
        }
        code = make_ancestors(location, missing_length, caller);
        if (code != 0) {
            return code;
        }
    }

    int fd = open(location->path, DIRECTORY_FLAGS | O_NOFOLLOW);
    bool made = false;
    if (fd < 0 && errno == ENOENT) {
        if (!create) {
            return NTE_BAD_KEY_STATE;
        }
        if (mkdir(location->path, PRIVATE_DIRECTORY_MODE) == 0) {
            made = true;
        } else if (errno != EEXIST) {
            return write_error_code(errno);
        }
        fd = open(location->path, DIRECTORY_FLAGS | O_NOFOLLOW);
    }
    if (fd < 0) {
        return open_error_code(errno);
    }
    // The umask may have taken bits from the mode asked of mkdir.
    if (made && fchmod(fd, PRIVATE_DIRECTORY_MODE) != 0) {
        code = write_error_code(errno);
        close(fd);
        return code;
    }
    struct stat status {};
    if (fstat(fd, &status) != 0) {
        code = read_error_code(errno);
    } else if (!is_private_directory(status, caller)) {
        code = ERROR_ACCESS_DENIED;
    }
    if (code != 0) {
        close(fd);
        return code;
    }
    store->fd = fd;
    store->owner = caller;
    return 0;
}

DWORD sync_store_directories(const store_location& location, const store_directory& store)
{
    if (fsync(store.fd) != 0) {
        return write_error_code(errno);
    }
    // The path is copied so that prefixes can be cut from it.
    store_location copy = location;
    size_t length = copy.length;
    while (length > copy.base_length) {
        length = parent_length(copy.path, length);
        const int fd = on_prefix(copy.path, length,
                                 [](const char* prefix) { return open(prefix, DIRECTORY_FLAGS); });
        if (fd < 0 && errno == EACCES) {
            // A directory this account may pass through but not read, such
            // as a 0711 /home: the service makes its directories readable by
            // their owner, so this one is not its work and holds no entry
            // of its to flush.
            continue;
        }
        if (fd < 0) {
            return write_error_code(errno);
        }
        const int synced = fsync(fd);
        const int error_number = errno;
        close(fd);
        if (synced != 0) {
            return write_error_code(error_number);
        }
    }
    return 0;
}
