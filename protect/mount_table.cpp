#include "protect/mount_table.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* MOUNT_TABLE = "/proc/self/mountinfo";
// Room for a few hundred mounts at the first read; grown as needed.
constexpr size_t MOUNT_TABLE_FIRST_SIZE = size_t{64} << 10;
// Beyond this the table is not read at all: the mount counts as unknown.
constexpr size_t MOUNT_TABLE_SIZE_MAX = size_t{64} << 20;
// The fields before the optional ones: id, parent, device, root, mount
// point, mount options.
constexpr int FIXED_FIELDS = 6;
constexpr uid_t ROOT = 0;
// What fstatfs answers as f_type for every FUSE file system (fuse, fuseblk
// and their subtypes, virtiofs).
constexpr decltype(statfs::f_type) FUSE_SUPER_MAGIC = 0x65735546;

// Takes the next space-separated field off the front of line.
std::string_view next_field(std::string_view* line)
{
    const size_t end = line->find(' ');
    const std::string_view field = line->substr(0, end);
    line->remove_prefix(end == std::string_view::npos ? line->size() : end + 1);
    return field;
}

// A plain decimal number, no sign, no spaces, no overflow.
bool parse_decimal(std::string_view text, uint64_t limit, uint64_t* value)
{
    if (text.empty()) {
        return false;
    }
    uint64_t number = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        const auto digit = static_cast<uint64_t>(c - '0');
        if (number > (limit - digit) / 10) {
            return false;
        }
        number = number * 10 + digit;
    }
    *value = number;
    return true;
}

// The fields after the mount id of one line, when it has them all.
mount_line read_line_fields(std::string_view rest)
{
    for (int field = 1; field < FIXED_FIELDS; ++field) {
        if (next_field(&rest).empty()) {
            return {};
        }
    }
    while (!rest.empty() && next_field(&rest) != "-") {
    }
    mount_line line;
    line.type = next_field(&rest);
    const std::string_view source = next_field(&rest);
    line.super_options = next_field(&rest);
    line.found = !line.type.empty() && !source.empty() && !line.super_options.empty();
    return line;
}

bool is_fuse_type(std::string_view type)
{
    return type == "fuse" || type == "fuseblk" || type.substr(0, 5) == "fuse.";
}

// The whole mount table, in one malloc'd buffer that the caller frees; null
// when it cannot be read.
char* read_mount_table(size_t* size)
{
    const int fd = open(MOUNT_TABLE, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    size_t capacity = MOUNT_TABLE_FIRST_SIZE;
    size_t length = 0;
    char* text = static_cast<char*>(std::malloc(capacity));
    while (text != nullptr) {
        if (length == capacity) {
            char* grown = capacity < MOUNT_TABLE_SIZE_MAX
                              ? static_cast<char*>(std::realloc(text, capacity * 2))
                              : nullptr;
            if (grown == nullptr) {
                std::free(text);
                text = nullptr;
                break;
            }
            text = grown;
            capacity *= 2;
        }
        const ssize_t got = read(fd, text + length, capacity - length);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            std::free(text);
            text = nullptr;
            break;
        }
        if (got == 0) {
            break;
        }
        length += static_cast<size_t>(got);
    }
    close(fd);
    *size = length;
    return text;
}

}  // namespace

mount_line find_mount_line(std::string_view mountinfo, uint64_t mount_id)
{
    while (!mountinfo.empty()) {
        const size_t end = mountinfo.find('\n');
        std::string_view line = mountinfo.substr(0, end);
        mountinfo.remove_prefix(end == std::string_view::npos ? mountinfo.size() : end + 1);
        uint64_t id = 0;
        if (parse_decimal(next_field(&line), UINT64_MAX, &id) && id == mount_id) {
            return read_line_fields(line);
        }
    }
    return {};
}

bool fuse_mount_owner(std::string_view super_options, uid_t* owner)
{
    constexpr std::string_view USER_ID = "user_id=";
    bool seen = false;
    uint64_t uid = 0;
    while (!super_options.empty()) {
        const size_t end = super_options.find(',');
        const std::string_view option = super_options.substr(0, end);
        super_options.remove_prefix(end == std::string_view::npos ? super_options.size() : end + 1);
        if (option.substr(0, USER_ID.size()) != USER_ID) {
            continue;
        }
        if (seen || !parse_decimal(option.substr(USER_ID.size()), UINT32_MAX, &uid)) {
            return false;
        }
        seen = true;
    }
    if (seen) {
        *owner = static_cast<uid_t>(uid);
    }
    return seen;
}

fuse_origin origin_of(const mount_line& line, uid_t caller)
{
    if (!line.found) {
        return fuse_origin::unknown;
    }
    if (line.type == "virtiofs") {
        return fuse_origin::root_or_caller;
    }
    uid_t owner = 0;
    if (!is_fuse_type(line.type) || !fuse_mount_owner(line.super_options, &owner)) {
        return fuse_origin::unknown;
    }
    return owner == ROOT || owner == caller ? fuse_origin::root_or_caller
                                            : fuse_origin::another_account;
}

fuse_origin fuse_mount_origin(int fd, uid_t caller)
{
    struct statx facts {};
    if (statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &facts) != 0 ||
        (facts.stx_mask & STATX_MNT_ID) == 0) {
        return fuse_origin::unknown;
    }
    size_t size = 0;
    char* table = read_mount_table(&size);
    if (table == nullptr) {
        return fuse_origin::unknown;
    }
    const fuse_origin origin =
        origin_of(find_mount_line(std::string_view(table, size), facts.stx_mnt_id), caller);
    std::free(table);
    return origin;
}

bool mount_owners_trusted(int fd, uid_t caller)
{
    struct statfs facts {};
    if (fstatfs(fd, &facts) != 0) {
        return false;
    }
    return facts.f_type != FUSE_SUPER_MAGIC ||
           fuse_mount_origin(fd, caller) == fuse_origin::root_or_caller;
}
