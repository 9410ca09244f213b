#include "protect/store_dir.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "protect/account_files.h"
#include "protect/error_codes.h"
#include "protect/store_walk.h"

namespace {

constexpr const char* STORE_NAME = "/vurodoze";
constexpr const char* HOME_DATA_DIR = "/.local/share";

constexpr mode_t PRIVATE_DIRECTORY_MODE = 0700;
constexpr int DIRECTORY_FLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
// How the walk opens each name: the entry itself, even a symbolic link,
// which O_PATH opens without following and without needing any permission
// on it; only the directory it sits in must be searchable.
constexpr int WALK_FLAGS = O_PATH | O_NOFOLLOW | O_CLOEXEC;

constexpr mode_t GROUP_OTHER_ACCESS = S_IRWXG | S_IRWXO;
constexpr uid_t ROOT = 0;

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

// The home of the effective user's /etc/passwd entry. Answers 0 or the
// errno value of read_passwd_home.
int append_passwd_home_store(store_location* location)
{
    char home[STORE_PATH_MAX];
    const int error_number = read_passwd_home(*account_files, geteuid(), home, sizeof home);
    if (error_number != 0) {
        return error_number;
    }
    return append_home_store(location, home) == 0 ? 0 : ENAMETOOLONG;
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
    bool create = false;
    trust_facts facts;
    // The last group asked about in the account files, and the answer: a
    // home and the directories in it often share one.
    bool group_asked = false;
    gid_t group = 0;
    bool group_is_callers_alone = false;
    // Only when a refusal is to be explained: the record, whose path holds
    // the directory the walk stands in, and the length of that path at each
    // level of walked_directories.
    refusal_record* why = nullptr;
    size_t path_end[STORE_DEPTH_MAX];
};

constexpr size_t WALK_END = sizeof path_walk::text;

// One name of the path, copied out with its terminating NUL.
struct path_name {
    char text[NAME_MAX + 1];
    size_t start;  // offset in path_walk::text of its first byte
    size_t end;    // offset just after it
    bool last;     // nothing but slashes follows: the store's own name
};

// Copies text to the end of the record's path, as far as it fits.
void append_text(refusal_record* why, const char* text)
{
    const size_t length = strnlen(why->path, STORE_PATH_MAX - 1);
    const size_t size = std::min(std::strlen(text), STORE_PATH_MAX - 1 - length);
    std::memcpy(why->path + length, text, size);
    why->path[length + size] = '\0';
}

// Puts `name` after the directory the record's path holds.
void append_name(refusal_record* why, const char* name)
{
    const size_t length = strnlen(why->path, STORE_PATH_MAX - 1);
    const bool slash_before = length > 0 ? why->path[length - 1] == '/' : name[0] == '/';
    if (!slash_before) {
        append_text(why, "/");
    }
    append_text(why, name);
}

// The refusal of `name` in the directory where the walk stands, when it is
// to be explained; answers code either way. status, when known, is the
// entry's.
DWORD refuse(path_walk* walk, DWORD code, refusal reason, const char* name,
             const struct stat* status)
{
    refusal_record* why = walk->why;
    if (why == nullptr) {
        return code;
    }
    why->reason = reason;
    if (name != nullptr) {
        append_name(why, name);
    }
    if (status != nullptr) {
        why->has_status = true;
        why->owner = status->st_uid;
        why->group = status->st_gid;
        why->mode = status->st_mode;
    }
    return code;
}

// A failed system call on `name`: its code from the one table, and the
// call and errno value in the record when it is explained.
DWORD fail(path_walk* walk, failed_call call, int error_number, const char* name)
{
    if (walk->why != nullptr) {
        walk->why->call = call;
        walk->why->error_number = error_number;
    }
    return refuse(walk, error_code(call, error_number), refusal::system_error, name, nullptr);
}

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
    if (end == at || end - at > NAME_MAX) {
        *code = refuse(walk, ERROR_PATH_NOT_FOUND, refusal::path_too_long, nullptr, nullptr);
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

// Passes into the directory `name`, which the walk has opened and checked.
DWORD push_directory(path_walk* walk, walked_directories* above, owned_fd fd, const char* name)
{
    if (above->depth == STORE_DEPTH_MAX) {
        return refuse(walk, ERROR_PATH_NOT_FOUND, refusal::too_deep, name, nullptr);
    }
    above->fd[above->depth] = std::move(fd);
    above->may_hold_made_entry[above->depth] = false;
    if (walk->why != nullptr) {
        append_name(walk->why, name);
        walk->path_end[above->depth] = strnlen(walk->why->path, STORE_PATH_MAX - 1);
    }
    ++above->depth;
    return 0;
}

// Back to the first `depth` directories, closing the rest.
void pop_to(path_walk* walk, walked_directories* above, size_t depth)
{
    while (above->depth > depth) {
        --above->depth;
        above->fd[above->depth] = owned_fd();
    }
    if (walk->why != nullptr) {
        walk->why->path[walk->path_end[depth - 1]] = '\0';
    }
}

// The ancestor rule as the walk applies it. The account files are read only
// for a directory of the caller's that its group may write, the one case
// where the group's members decide.
refusal check_walked_ancestor(const struct stat& status, path_walk* walk)
{
    const refusal reason = check_ancestor(status, walk->facts);
    if (reason != refusal::writable_by_group || status.st_uid != walk->facts.caller) {
        return reason;
    }
    if (!walk->group_asked || walk->group != status.st_gid) {
        walk->group_asked = true;
        walk->group = status.st_gid;
        walk->group_is_callers_alone =
            group_is_accounts_alone(*account_files, status.st_gid, walk->facts.caller);
    }
    trust_facts facts = walk->facts;
    facts.group_is_callers_alone = walk->group_is_callers_alone;
    return check_ancestor(status, facts);
}

DWORD open_root(path_walk* walk, walked_directories* above)
{
    owned_fd fd(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat status {};
    if (!fd.is_open() || fstat(fd.get(), &status) != 0) {
        return fail(walk, failed_call::look_up, errno, "/");
    }
    const refusal reason = check_walked_ancestor(status, walk);
    if (reason != refusal::none) {
        return refuse(walk, ERROR_ACCESS_DENIED, reason, "/", &status);
    }
    if (walk->why != nullptr) {
        walk->why->path[0] = '\0';
    }
    return push_directory(walk, above, std::move(fd), "/");
}

// Makes one missing directory in the checked directory `parent`. Another
// run may make it first: what is there is then walked and checked like
// anything else found on the way.
DWORD make_directory(path_walk* walk, int parent, const char* name)
{
    if (mkdirat(parent, name, PRIVATE_DIRECTORY_MODE) != 0) {
        return errno == EEXIST ? 0 : fail(walk, failed_call::write, errno, name);
    }
    // The umask may have taken bits from the mode asked of mkdirat; without
    // the owner's, nothing could be made inside. The mode is set by name
    // because the directory may not be readable for an fchmod of an open
    // descriptor: in a checked parent nobody but the caller and root can
    // have renamed or replaced the entry just made (a sticky parent keeps
    // others from renaming entries that are not theirs).
    if (fchmodat(parent, name, PRIVATE_DIRECTORY_MODE, 0) != 0) {
        return fail(walk, failed_call::write, errno, name);
    }
    return 0;
}

// Puts the target of the link open at link_fd in front of the rest of the
// path, like the kernel does: an absolute target is walked from "/", a
// relative one from the directory the link sits in, where the walk stands.
DWORD follow_link(int link_fd, const char* name, const struct stat& status, path_walk* walk,
                  walked_directories* above)
{
    if (++walk->links_followed > STORE_LINKS_MAX) {
        return refuse(walk, ERROR_PATH_NOT_FOUND, refusal::too_many_links, name, &status);
    }
    char target[STORE_PATH_MAX];
    const ssize_t length = readlinkat(link_fd, "", target, sizeof target);
    if (length < 0) {
        return fail(walk, failed_call::look_up, errno, name);
    }
    const auto size = static_cast<size_t>(length);
    // An empty target names nothing; one that fills the buffer may have been
    // cut short, or grown since the fstat. The target and a slash go right
    // before the rest, over the link's own name and perhaps names before
    // it: the store's own path now begins after the link at the earliest.
    if (size == 0 || size >= sizeof target || static_cast<off_t>(size) != status.st_size ||
        size + 1 > walk->next) {
        return refuse(walk, ERROR_PATH_NOT_FOUND, refusal::path_too_long, name, &status);
    }
    walk->own_start = std::max(walk->own_start, walk->next);
    walk->next -= size + 1;
    std::memcpy(walk->text + walk->next, target, size);
    walk->text[walk->next + size] = '/';
    if (target[0] == '/') {
        pop_to(walk, above, 1);
    }
    return 0;
}

// Opens `name` in the checked directory `parent` with flags. When it is
// missing, it is made (make_directory) and opened again, if it may be made
// there and create allows; else the answer says why not. Any other failure
// leaves fd closed and errno set.
DWORD open_or_make(path_walk* walk, int parent, const char* name, int flags, bool may_make,
                   owned_fd* fd)
{
    *fd = owned_fd(openat(parent, name, flags));
    if (fd->is_open() || errno != ENOENT) {
        return 0;
    }
    if (!may_make) {
        return refuse(walk, ERROR_PATH_NOT_FOUND, refusal::missing, name, nullptr);
    }
    if (!walk->create) {
        return refuse(walk, NTE_BAD_KEY_STATE, refusal::missing, name, nullptr);
    }
    const DWORD code = make_directory(walk, parent, name);
    if (code == 0) {
        *fd = owned_fd(openat(parent, name, flags));
    }
    return code;
}

// Opens the store directory itself in the checked directory `parent`, making
// it with create. It must be a private directory, never a link.
DWORD open_store_in(path_walk* walk, int parent, const char* name, owned_fd* store)
{
    owned_fd fd;
    const DWORD code = open_or_make(walk, parent, name, DIRECTORY_FLAGS | O_NOFOLLOW, true, &fd);
    if (code != 0) {
        return code;
    }
    struct stat status {};
    if (!fd.is_open()) {
        const int error_number = errno;
        if (walk->why != nullptr && (error_number == ELOOP || error_number == ENOTDIR) &&
            fstatat(parent, name, &status, AT_SYMLINK_NOFOLLOW) == 0) {
            return refuse(walk, error_code(failed_call::open_store, error_number),
                          refusal::not_a_directory, name, &status);
        }
        return fail(walk, failed_call::open_store, error_number, name);
    }
    if (fstat(fd.get(), &status) != 0) {
        return fail(walk, failed_call::read, errno, name);
    }
    const refusal reason = check_private_directory(status, walk->facts);
    if (reason != refusal::none) {
        return refuse(walk, ERROR_ACCESS_DENIED, reason, name, &status);
    }
    *store = std::move(fd);
    return 0;
}

// One step of the walk: the directory or link `name` in the directory where
// the walk stands. A directory is checked and passed into; a link is checked
// and its target put in front of the rest.
DWORD walk_name(const path_name& name, path_walk* walk, walked_directories* above)
{
    const bool may_make = name.start >= walk->own_start && name.end > walk->base_end;
    owned_fd fd;
    const DWORD code = open_or_make(walk, top(*above), name.text, WALK_FLAGS, may_make, &fd);
    if (code != 0) {
        return code;
    }
    struct stat status {};
    if (!fd.is_open() || fstat(fd.get(), &status) != 0) {
        return fail(walk, failed_call::look_up, errno, name.text);
    }
    if (S_ISLNK(status.st_mode)) {
        struct stat directory {};
        if (fstat(top(*above), &directory) != 0) {
            return fail(walk, failed_call::look_up, errno, name.text);
        }
        const refusal reason = check_link(status, directory, walk->facts);
        return reason == refusal::none
                   ? follow_link(fd.get(), name.text, status, walk, above)
                   : refuse(walk, ERROR_ACCESS_DENIED, reason, name.text, &status);
    }
    if (!S_ISDIR(status.st_mode)) {
        return refuse(walk, ERROR_PATH_NOT_FOUND, refusal::not_a_directory, name.text, &status);
    }
    const refusal reason = check_walked_ancestor(status, walk);
    if (reason != refusal::none) {
        return refuse(walk, ERROR_ACCESS_DENIED, reason, name.text, &status);
    }
    if (may_make) {
        above->may_hold_made_entry[above->depth - 1] = true;
    }
    return push_directory(walk, above, std::move(fd), name.text);
}

bool is_owner_allowed(uid_t owner, uid_t caller)
{
    return owner == caller || owner == ROOT;
}

// The owner rule's refusal: an owner this user namespace does not map is
// named as such.
refusal owner_refusal(uid_t owner, const trust_facts& facts, refusal otherwise)
{
    return owner == facts.overflow_uid ? refusal::unmapped_owner : otherwise;
}

}  // namespace

DWORD find_store_location(store_location* location, refusal_record* why)
{
    location->length = 0;
    location->base_length = 0;
    location->path[0] = '\0';

    DWORD code = 0;
    const char* data_home = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    if (is_absolute(data_home)) {
        location->source = location_source::data_home;
        location->base_length = 1;
        code = append_path(location, data_home) && append_path(location, STORE_NAME)
                   ? 0
                   : ERROR_PATH_NOT_FOUND;
    } else if (is_absolute(home)) {
        location->source = location_source::home;
        code = append_home_store(location, home);
    } else {
        location->source = location_source::passwd;
        const int error_number = append_passwd_home_store(location);
        code = error_number == 0 ? 0 : error_code(failed_call::find_home, error_number);
        if (error_number != 0 && why != nullptr) {
            why->reason = error_number == ENOENT         ? refusal::no_home
                          : error_number == ENAMETOOLONG ? refusal::path_too_long
                                                         : refusal::system_error;
            why->call = failed_call::find_home;
            why->error_number = error_number;
            return code;
        }
    }
    if (code != 0 && why != nullptr) {
        // A path was found but is too long, or none was.
        why->reason = location->length > 0 ? refusal::path_too_long : refusal::no_home;
    }
    return code;
}

refusal check_ancestor(const struct stat& status, const trust_facts& facts)
{
    if (!facts.mount_owners_trusted) {
        return refusal::mount_not_trusted;
    }
    if (!S_ISDIR(status.st_mode)) {
        return refusal::not_a_directory;
    }
    if (!is_owner_allowed(status.st_uid, facts.caller)) {
        return owner_refusal(status.st_uid, facts, refusal::not_owned);
    }
    const bool sticky_roots = status.st_uid == ROOT && (status.st_mode & S_ISVTX) != 0;
    if ((status.st_mode & S_IWOTH) != 0 && !sticky_roots) {
        return status.st_uid == ROOT ? refusal::not_sticky : refusal::writable_by_others;
    }
    if ((status.st_mode & S_IWGRP) != 0 && !sticky_roots &&
        !(status.st_uid == facts.caller && facts.group_is_callers_alone)) {
        return refusal::writable_by_group;
    }
    return refusal::none;
}

refusal check_link(const struct stat& status, const struct stat& directory,
                   const trust_facts& facts)
{
    if (!facts.mount_owners_trusted) {
        return refusal::mount_not_trusted;
    }
    if (!S_ISLNK(status.st_mode)) {
        return refusal::not_a_directory;
    }
    if (!is_owner_allowed(status.st_uid, facts.caller)) {
        return owner_refusal(status.st_uid, facts, refusal::link_not_owned);
    }
    const bool others_may_write = (directory.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    return others_may_write && status.st_nlink != 1 ? refusal::link_second_name : refusal::none;
}

refusal check_private_directory(const struct stat& status, const trust_facts& facts)
{
    if (!facts.mount_owners_trusted) {
        return refusal::mount_not_trusted;
    }
    if (!S_ISDIR(status.st_mode)) {
        return refusal::not_a_directory;
    }
    if (status.st_uid != facts.caller) {
        return owner_refusal(status.st_uid, facts, refusal::store_not_private);
    }
    return (status.st_mode & GROUP_OTHER_ACCESS) == 0 ? refusal::none : refusal::store_not_private;
}

refusal check_private_file(const struct stat& status, const trust_facts& facts)
{
    if (!facts.mount_owners_trusted) {
        return refusal::mount_not_trusted;
    }
    if (!S_ISREG(status.st_mode) || (status.st_mode & GROUP_OTHER_ACCESS) != 0) {
        return refusal::key_not_private;
    }
    return status.st_uid == facts.caller
               ? refusal::none
               : owner_refusal(status.st_uid, facts, refusal::key_not_private);
}

uid_t read_overflow_uid()
{
    uid_t uid = DEFAULT_OVERFLOW_UID;
    const owned_fd fd(open("/proc/sys/kernel/overflowuid", O_RDONLY | O_CLOEXEC));
    char text[16] = {};
    if (fd.is_open() && read(fd.get(), text, sizeof text - 1) > 0) {
        char* end = nullptr;
        const unsigned long value = std::strtoul(text, &end, 10);
        if (end != text && value <= UINT32_MAX) {
            uid = static_cast<uid_t>(value);
        }
    }
    return uid;
}

DWORD walk_to_store(const store_location& location, bool create, store_directory* store,
                    refusal_record* why)
{
    path_walk walk;
    walk.next = WALK_END - location.length;
    walk.own_start = walk.next;
    walk.base_end = walk.next + location.base_length;
    std::memcpy(walk.text + walk.next, location.path, location.length);
    walk.create = create;
    walk.facts.caller = geteuid();
    store->owner = walk.facts.caller;
    if (why != nullptr) {
        *why = refusal_record{};
        walk.why = why;
        walk.facts.overflow_uid = read_overflow_uid();
    }

    walked_directories* above = &store->above;
    DWORD code = open_root(&walk, above);
    path_name name{};
    while (code == 0 && next_name(&walk, &name, &code)) {
        if (name.last) {
            // The store's own name, always below the home directory.
            above->may_hold_made_entry[above->depth - 1] = true;
            const DWORD store_code = open_store_in(&walk, top(*above), name.text, &store->fd);
            if (store_code == 0 && why != nullptr) {
                *why = refusal_record{};
            }
            return store_code;
        }
        if (is_name(name, ".")) {
            continue;
        }
        if (is_name(name, "..")) {
            // The parent of the directory actually reached, which the walk
            // has checked already; "/" is its own parent.
            pop_to(&walk, above, above->depth > 1 ? above->depth - 1 : 1);
            continue;
        }
        code = walk_name(name, &walk, above);
    }
    return code != 0 ? code : ERROR_PATH_NOT_FOUND;
}

DWORD open_store(bool create, store_directory* store)
{
    store_location location{};
    const DWORD code = find_store_location(&location);
    if (code != 0) {
        return code;
    }
    return walk_to_store(location, create, store);
}

DWORD sync_store_directories(const store_directory& store)
{
    if (fsync(store.fd.get()) != 0) {
        return error_code(failed_call::write, errno);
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
            return error_code(failed_call::write, errno);
        }
        if (fsync(fd.get()) != 0) {
            return error_code(failed_call::write, errno);
        }
    }
    return 0;
}
