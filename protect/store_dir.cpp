#include "protect/store_dir.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

namespace {

constexpr const char* STORE_NAME = "/vurodoze";
constexpr const char* HOME_DATA_DIR = "/.local/share";
constexpr size_t PASSWD_BUFFER_LIMIT = size_t{1} << 20;

constexpr mode_t PRIVATE_DIRECTORY_MODE = 0700;
constexpr int DIRECTORY_FLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

constexpr mode_t GROUP_OTHER_ACCESS = S_IRWXG | S_IRWXO;
constexpr mode_t GROUP_OTHER_WRITE = S_IWGRP | S_IWOTH;
constexpr uid_t ROOT = 0;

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

bool is_absolute(const char* path)
{
    return path != nullptr && path[0] == '/';
}

// Appends text, collapsing repeated slashes, and drops a trailing slash so
// that every prefix ending before a slash names a directory on the path.
bool append_path(store_location* location, const char* text)
{
    size_t length = location->length;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c == '/' && length > 0 && location->path[length - 1] == '/') {
            continue;
        }
        if (length + 1 >= STORE_PATH_MAX) {
            return false;
        }
        location->path[length++] = *c;
    }
    if (length > 1 && location->path[length - 1] == '/') {
        --length;
    }
    location->path[length] = '\0';
    location->length = length;
    return true;
}

DWORD append_home_store(store_location* location, const char* home)
{
    if (!append_path(location, home)) {
        return ERROR_PATH_NOT_FOUND;
    }
    location->base_length = location->length;
    if (!append_path(location, HOME_DATA_DIR) || !append_path(location, STORE_NAME)) {
        return ERROR_PATH_NOT_FOUND;
    }
    return 0;
}

DWORD append_passwd_home_store(store_location* location)
{
    const long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    size_t size = suggested > 0 ? static_cast<size_t>(suggested) : 1024;
    for (;;) {
        char* buffer = static_cast<char*>(std::malloc(size));
        if (buffer == nullptr) {
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        passwd entry{};
        passwd* found = nullptr;
        const int result = getpwuid_r(geteuid(), &entry, buffer, size, &found);
        if (result == ERANGE && size < PASSWD_BUFFER_LIMIT) {
            std::free(buffer);
            size *= 2;
            continue;
        }
        DWORD code = ERROR_PATH_NOT_FOUND;
        if (result == ENOMEM) {
            code = ERROR_NOT_ENOUGH_MEMORY;
        } else if (result == 0 && found != nullptr && is_absolute(found->pw_dir)) {
            code = append_home_store(location, found->pw_dir);
        }
        std::free(buffer);
        return code;
    }
}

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

// The one loop behind read_fully and write_fully: `transfer` moves what it
// can of the bytes from offset `done` on and answers like read and write.
template <typename Transfer>
int transfer_fully(size_t size, Transfer transfer)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t moved = transfer(done);
        if (moved < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno != 0 ? errno : EIO;
        }
        if (moved == 0) {
            return TRANSFER_SHORT;
        }
        done += static_cast<size_t>(moved);
    }
    return 0;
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

owned_fd::~owned_fd()
{
    close_keeping_errno(descriptor);
}

DWORD find_store_location(store_location* location)
{
    location->length = 0;
    location->base_length = 0;
    location->path[0] = '\0';

    const char* data_home = std::getenv("XDG_DATA_HOME");
    if (is_absolute(data_home)) {
        location->base_length = 1;
        return append_path(location, data_home) && append_path(location, STORE_NAME)
                   ? 0
                   : ERROR_PATH_NOT_FOUND;
    }
    const char* home = std::getenv("HOME");
    if (is_absolute(home)) {
        return append_home_store(location, home);
    }
    return append_passwd_home_store(location);
}

bool is_trusted_ancestor(const struct stat& status, uid_t caller)
{
    if (!S_ISDIR(status.st_mode)) {
        return false;
    }
    if (status.st_uid != caller && status.st_uid != ROOT) {
        return false;
    }
    if ((status.st_mode & GROUP_OTHER_WRITE) == 0) {
        return true;
    }
    return status.st_uid == ROOT && (status.st_mode & S_ISVTX) != 0;
}

bool is_private_directory(const struct stat& status, uid_t caller)
{
    return S_ISDIR(status.st_mode) && status.st_uid == caller &&
           (status.st_mode & GROUP_OTHER_ACCESS) == 0;
}

bool is_private_file(const struct stat& status, uid_t caller)
{
    return S_ISREG(status.st_mode) && status.st_uid == caller &&
           (status.st_mode & GROUP_OTHER_ACCESS) == 0;
}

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

    owned_fd fd(open(location->path, DIRECTORY_FLAGS | O_NOFOLLOW));
    bool made = false;
    if (!fd.is_open() && errno == ENOENT) {
        if (!create) {
            return NTE_BAD_KEY_STATE;
        }
        if (mkdir(location->path, PRIVATE_DIRECTORY_MODE) == 0) {
            made = true;
        } else if (errno != EEXIST) {
            return write_error_code(errno);
        }
        fd = owned_fd(open(location->path, DIRECTORY_FLAGS | O_NOFOLLOW));
    }
    if (!fd.is_open()) {
        return open_error_code(errno);
    }
    // The umask may have taken bits from the mode asked of mkdir.
    if (made && fchmod(fd.get(), PRIVATE_DIRECTORY_MODE) != 0) {
        return write_error_code(errno);
    }
    struct stat status {};
    if (fstat(fd.get(), &status) != 0) {
        return read_error_code(errno);
    }
    if (!is_private_directory(status, caller)) {
        return ERROR_ACCESS_DENIED;
    }
    store->fd = std::move(fd);
    store->owner = caller;
    return 0;
}

DWORD sync_store_directories(const store_location& location, const store_directory& store)
{
    if (fsync(store.fd.get()) != 0) {
        return write_error_code(errno);
    }
    // The path is copied so that prefixes can be cut from it.
    store_location copy = location;
    size_t length = copy.length;
    while (length > copy.base_length) {
        length = parent_length(copy.path, length);
        const owned_fd fd(on_prefix(
            copy.path, length, [](const char* prefix) { return open(prefix, DIRECTORY_FLAGS); }));
        if (!fd.is_open() && errno == EACCES) {
            // A directory this account may pass through but not read, such
            // as a 0711 /home: the service makes its directories readable by
            // their owner, so this one is not its work and holds no entry
            // of its to flush.
            continue;
        }
        if (!fd.is_open()) {
            return write_error_code(errno);
        }
        if (fsync(fd.get()) != 0) {
            return write_error_code(errno);
        }
    }
    return 0;
}

DWORD write_error_code(int error_number)
{
    switch (error_number) {
        case ENOSPC:
        case EDQUOT:
        case EFBIG:
            return ERROR_DISK_FULL;
        case EACCES:
        case EPERM:
            return ERROR_ACCESS_DENIED;
        case ENOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        default:
            return ERROR_WRITE_FAULT;
    }
}

DWORD read_error_code(int error_number)
{
    return error_number == ENOMEM ? ERROR_NOT_ENOUGH_MEMORY : ERROR_READ_FAULT;
}

int read_fully(int fd, uint8_t* buffer, size_t size)
{
    return transfer_fully(size, [=](size_t done) { return read(fd, buffer + done, size - done); });
}

int write_fully(int fd, const uint8_t* bytes, size_t size)
{
    return transfer_fully(size, [=](size_t done) { return write(fd, bytes + done, size - done); });
}
