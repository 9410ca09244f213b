#include "protect/store_dir.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

constexpr const char* STORE_NAME = "/vurodoze";
constexpr const char* HOME_DATA_DIR = "/.local/share";
constexpr size_t PASSWD_BUFFER_LIMIT = size_t{1} << 20;

constexpr mode_t PRIVATE_DIRECTORY_MODE = 0700;
constexpr int DIRECTORY_FLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
// How the walk opens each name: the entry itself, even a symbolic link,
// which O_PATH opens without following and without needing any permission
// on it; only the directory it sits in must be searchable.
constexpr int WALK_FLAGS = O_PATH | O_NOFOLLOW | O_CLOEXEC;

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

DWORD lookup_error_code(int error_number)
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

// The rest of the path still to walk, kept right-aligned in text so that a
// link's target can be put in front of what follows the link without moving
// it. The store's own path is copied to the end of text at the start; what
// is left of it stays where it is, and link targets only ever stand before
// it, possibly over names of it already walked.
struct path_walk {
    char text[2 * STORE_PATH_MAX];
    size_t next = 0;  // offset of the first byte not walked yet
    // Where the untouched rest of the store's own path begins: names from
    // here on are its own, names before it come from link targets.
    size_t own_start = 0;
    // Offset in text where the home directory's part of the store's path
    // ends. One of the store's own names ending after it lies below the
    // home (everything, under XDG_DATA_HOME): there a missing directory may
    // be made. Nothing is made on a link target's path.
    size_t base_end = 0;
    int links_followed = 0;
};

constexpr size_t WALK_END = sizeof path_walk::text;

// One name of the path, copied out with its terminating NUL.
struct path_name {
    char text[NAME_MAX + 1];
    size_t start;  // offset in path_walk::text of its first byte
    size_t end;    // offset just after it
    bool last;     // nothing but slashes follows: the store's own name
};

// Takes the next name off the walk. False at the end of the path, or when a
// name is longer than any file system allows.
bool next_name(path_walk* walk, path_name* name, DWORD* code)
{
    size_t at = walk->next;
    while (at < WALK_END && walk->text[at] == '/') {
        ++at;
    }
    size_t end = at;
    while (end < WALK_END && walk->text[end] != '/') {
        ++end;
    }
    if (end == at) {
        *code = ERROR_PATH_NOT_FOUND;
        return false;
    }
    if (end - at > NAME_MAX) {
        *code = ERROR_PATH_NOT_FOUND;
        return false;
    }
    std::memcpy(name->text, walk->text + at, end - at);
    name->text[end - at] = '\0';
    name->start = at;
    name->end = end;
    size_t after = end;
    while (after < WALK_END && walk->text[after] == '/') {
        ++after;
    }
    name->last = after == WALK_END;
    walk->next = end;
    return true;
}

bool is_name(const path_name& name, const char* text)
{
    return std::strcmp(name.text, text) == 0;
}

int top(const walked_directories& above)
{
    return above.fd[above.depth - 1].get();
}

// Passes into a directory the walk has opened and checked.
DWORD push_directory(walked_directories* above, owned_fd fd)
{
    if (above->depth == STORE_DEPTH_MAX) {
        return ERROR_PATH_NOT_FOUND;
    }
    above->fd[above->depth] = std::move(fd);
    above->may_hold_made_entry[above->depth] = false;
    ++above->depth;
    return 0;
}

// Back to the first `depth` directories, closing the rest.
void pop_to(walked_directories* above, size_t depth)
{
    while (above->depth > depth) {
        --above->depth;
        above->fd[above->depth] = owned_fd();
    }
}

DWORD open_root(uid_t caller, walked_directories* above)
{
    owned_fd fd(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat status {};
    if (!fd.is_open() || fstat(fd.get(), &status) != 0) {
        return lookup_error_code(errno);
    }
    if (!is_trusted_ancestor(status, caller)) {
        return ERROR_ACCESS_DENIED;
    }
    return push_directory(above, std::move(fd));
}

// Makes one missing directory in the checked directory `parent`. Another
// run may make it first: what is there is then walked and checked like
// anything else found on the way.
DWORD make_directory(int parent, const char* name)
{
    if (mkdirat(parent, name, PRIVATE_DIRECTORY_MODE) != 0) {
        return errno == EEXIST ? 0 : write_error_code(errno);
    }
    // The umask may have taken bits from the mode asked of mkdirat; without
    // the owner's, nothing could be made inside. The mode is set by name
    // because the directory may not be readable for an fchmod of an open
    // descriptor: in a checked parent nobody but the caller and root can
    // have renamed or replaced the entry just made (a sticky parent keeps
    // others from renaming entries that are not theirs).
    return fchmodat(parent, name, PRIVATE_DIRECTORY_MODE, 0) == 0 ? 0 : write_error_code(errno);
}

// Puts the target of the link open at link_fd in front of the rest of the
// path, like the kernel does: an absolute target is walked from "/", a
// relative one from the directory the link sits in, where the walk stands.
DWORD follow_link(int link_fd, const struct stat& status, path_walk* walk,
                  walked_directories* above)
{
    if (++walk->links_followed > STORE_LINKS_MAX) {
        return ERROR_PATH_NOT_FOUND;
    }
    char target[STORE_PATH_MAX];
    const ssize_t length = readlinkat(link_fd, "", target, sizeof target);
    if (length < 0) {
        return lookup_error_code(errno);
    }
    const auto size = static_cast<size_t>(length);
    // An empty target names nothing; one that fills the buffer may have been
    // cut short, or grown since the fstat.
    if (size == 0 || size >= sizeof target || static_cast<off_t>(size) != status.st_size) {
        return ERROR_PATH_NOT_FOUND;
    }
    // The target and a slash go right before the rest, over the link's own
    // name and perhaps names before it: the store's own path now begins
    // after the link at the earliest.
    if (size + 1 > walk->next) {
        return ERROR_PATH_NOT_FOUND;
    }
    walk->own_start = std::max(walk->own_start, walk->next);
    walk->next -= size + 1;
    std::memcpy(walk->text + walk->next, target, size);
    walk->text[walk->next + size] = '/';
    if (target[0] == '/') {
        pop_to(above, 1);
    }
    return 0;
}

// Opens `name` in the checked directory `parent` with flags. When it is
// missing, it is made (make_directory) and opened again, if it may be made
// there and create allows; else the answer says why not. Any other failure
// leaves fd closed and errno set.
DWORD open_or_make(int parent, const char* name, int flags, bool may_make, bool create,
                   owned_fd* fd)
{
    *fd = owned_fd(openat(parent, name, flags));
    if (fd->is_open() || errno != ENOENT) {
        return 0;
    }
    if (!may_make) {
        return ERROR_PATH_NOT_FOUND;
    }
    if (!create) {
        return NTE_BAD_KEY_STATE;
    }
    const DWORD code = make_directory(parent, name);
    if (code == 0) {
        *fd = owned_fd(openat(parent, name, flags));
    }
    return code;
}

// Opens the store directory itself in the checked directory `parent`, making
// it with create. It must be a private directory, never a link.
DWORD open_store_in(int parent, const char* name, bool create, uid_t caller, owned_fd* store)
{
    owned_fd fd;
    const DWORD code = open_or_make(parent, name, DIRECTORY_FLAGS | O_NOFOLLOW, true, create, &fd);
    if (code != 0) {
        return code;
    }
    if (!fd.is_open()) {
        return open_error_code(errno);
    }
    struct stat status {};
    if (fstat(fd.get(), &status) != 0) {
        return read_error_code(errno);
    }
    if (!is_private_directory(status, caller)) {
        return ERROR_ACCESS_DENIED;
    }
    *store = std::move(fd);
    return 0;
}

// One step of the walk: the directory or link `name` in the directory where
// the walk stands. A directory is checked and passed into; a link is checked
// and its target put in front of the rest.
DWORD walk_name(const path_name& name, bool create, uid_t caller, path_walk* walk,
                walked_directories* above)
{
    const bool may_make = name.start >= walk->own_start && name.end > walk->base_end;
    owned_fd fd;
    const DWORD code = open_or_make(top(*above), name.text, WALK_FLAGS, may_make, create, &fd);
    if (code != 0) {
        return code;
    }
    struct stat status {};
    if (!fd.is_open() || fstat(fd.get(), &status) != 0) {
        return lookup_error_code(errno);
    }
    if (S_ISLNK(status.st_mode)) {
        struct stat directory {};
        if (fstat(top(*above), &directory) != 0) {
            return lookup_error_code(errno);
        }
        return is_trusted_link(status, directory, caller)
                   ? follow_link(fd.get(), status, walk, above)
                   : ERROR_ACCESS_DENIED;
    }
    if (!S_ISDIR(status.st_mode)) {
        return ERROR_PATH_NOT_FOUND;
    }
    if (!is_trusted_ancestor(status, caller)) {
        return ERROR_ACCESS_DENIED;
    }
    if (may_make) {
        above->may_hold_made_entry[above->depth - 1] = true;
    }
    return push_directory(above, std::move(fd));
}

// Walks the store's path from "/" and opens the store (see open_store).
DWORD walk_to_store(const store_location& location, bool create, uid_t caller,
                    store_directory* store)
{
    path_walk walk;
    walk.next = WALK_END - location.length;
    walk.own_start = walk.next;
    walk.base_end = walk.next + location.base_length;
    std::memcpy(walk.text + walk.next, location.path, location.length);

    walked_directories* above = &store->above;
    DWORD code = open_root(caller, above);
    path_name name{};
    while (code == 0 && next_name(&walk, &name, &code)) {
        if (name.last) {
            // The store's own name, always below the home directory.
            above->may_hold_made_entry[above->depth - 1] = true;
            return open_store_in(top(*above), name.text, create, caller, &store->fd);
        }
        if (is_name(name, ".")) {
            continue;
        }
        if (is_name(name, "..")) {
            // The parent of the directory actually reached, which the walk
            // has checked already; "/" is its own parent.
            pop_to(above, above->depth > 1 ? above->depth - 1 : 1);
            continue;
        }
        code = walk_name(name, create, caller, &walk, above);
    }
    return code != 0 ? code : ERROR_PATH_NOT_FOUND;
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

void owned_fd::close_descriptor(int descriptor)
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

bool is_trusted_link(const struct stat& status, const struct stat& directory, uid_t caller)
{
    if (!S_ISLNK(status.st_mode) || (status.st_uid != caller && status.st_uid != ROOT)) {
        return false;
    }
    return (directory.st_mode & GROUP_OTHER_WRITE) == 0 || status.st_nlink == 1;
}

DWORD open_store(bool create, store_directory* store)
{
    store_location location{};
    const DWORD code = find_store_location(&location);
    if (code != 0) {
        return code;
    }
    const uid_t caller = geteuid();
    store->owner = caller;
    return walk_to_store(location, create, caller, store);
}

DWORD sync_store_directories(const store_directory& store)
{
    if (fsync(store.fd.get()) != 0) {
        return write_error_code(errno);
    }
    const walked_directories& above = store.above;
    for (size_t level = above.depth; level-- > 0;) {
        if (!above.may_hold_made_entry[level]) {
            continue;
        }
        // The walk's descriptors are O_PATH ones, which cannot be flushed:
        // the same directory is opened again for reading, through the
        // descriptor, not by name.
        const owned_fd fd(openat(above.fd[level].get(), ".", DIRECTORY_FLAGS));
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
