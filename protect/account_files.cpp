#include "protect/account_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "protect/system_calls.h"

const account_file_paths* account_files = &SYSTEM_ACCOUNT_FILES;

namespace {

// Larger account files than this are not read: far beyond any real one.
constexpr size_t ACCOUNT_FILE_MAX = size_t{64} << 20;

constexpr size_t PASSWD_FIELDS = 7;
constexpr size_t GROUP_FIELDS = 4;
constexpr size_t FIELDS_MAX = PASSWD_FIELDS;

// A whole file in memory, NUL-terminated, freed when it goes.
struct file_text {
    char* text = nullptr;
    size_t size = 0;

    file_text() = default;
    file_text(const file_text&) = delete;
    file_text& operator=(const file_text&) = delete;
    ~file_text()
    {
        std::free(text);
    }
};

// Answers 0 or an errno value.
int read_whole_file(const char* path, file_text* file)
{
    const owned_fd fd(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    struct stat status {};
    if (!fd.is_open() || fstat(fd.get(), &status) != 0) {
        return errno;
    }
    if (!S_ISREG(status.st_mode) || static_cast<size_t>(status.st_size) > ACCOUNT_FILE_MAX) {
        return EFBIG;
    }
    const auto size = static_cast<size_t>(status.st_size);
    file->text = static_cast<char*>(std::malloc(size + 1));
    if (file->text == nullptr) {
        return ENOMEM;
    }
    const transfer_result read = read_fully(fd.get(), reinterpret_cast<uint8_t*>(file->text), size);
    if (read.error_number != 0) {
        return read.error_number;
    }
    // A file that shrank since the fstat is taken as far as it went.
    file->size = read.done;
    file->text[file->size] = '\0';
    return 0;
}

// One line of an account file split at its colons; fields point into the
// line, which is cut into NUL-terminated pieces.
struct account_line {
    char* field[FIELDS_MAX]{};
    size_t count = 0;
};

// Takes the next line off *cursor (up to, not including, the newline) and
// splits it. False at the end of the text.
bool next_line(char** cursor, char* end, account_line* line)
{
    if (*cursor >= end) {
        return false;
    }
    char* start = *cursor;
    char* newline = static_cast<char*>(std::memchr(start, '\n', static_cast<size_t>(end - start)));
    char* stop = newline != nullptr ? newline : end;
    *stop = '\0';
    *cursor = stop + 1;
    *line = account_line{};
    line->field[line->count++] = start;
    for (char* c = start; c < stop && line->count < FIELDS_MAX; ++c) {
        if (*c == ':') {
            *c = '\0';
            line->field[line->count++] = c + 1;
        }
    }
    return true;
}

bool is_nis_line(const account_line& line)
{
    return line.field[0][0] == '+' || line.field[0][0] == '-';
}

// A decimal id as the files write it; false for anything else.
bool parse_id(const char* text, unsigned long* id)
{
    if (*text < '0' || *text > '9') {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    *id = std::strtoul(text, &end, 10);
    return *end == '\0' && errno == 0 && *id <= UINT32_MAX;
}

bool is_id(const char* text, unsigned long id)
{
    unsigned long parsed = 0;
    return parse_id(text, &parsed) && parsed == id;
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// Whether the sources after "passwd:" or "group:" are all ones whose
// entries can be read from the files: `files` and `compat` are the files,
// `systemd` is accepted (account_files.h). Actions in brackets are passed
// over.
bool sources_are_files(const char* sources)
{
    const char* c = sources;
    for (;;) {
        while (is_blank(*c)) {
            ++c;
        }
        if (*c == '\0' || *c == '#') {
            return true;
        }
        if (*c == '[') {
            const char* close = std::strchr(c, ']');
            if (close == nullptr) {
                return false;
            }
            c = close + 1;
            continue;
        }
        const char* start = c;
        while (*c != '\0' && !is_blank(*c) && *c != '#' && *c != '[') {
            ++c;
        }
        const auto length = static_cast<size_t>(c - start);
        const bool known = (length == 5 && std::strncmp(start, "files", 5) == 0) ||
                           (length == 6 && std::strncmp(start, "compat", 6) == 0) ||
                           (length == 7 && std::strncmp(start, "systemd", 7) == 0);
        if (!known) {
            return false;
        }
    }
}

// Whether nsswitch.conf leaves passwd and group to the files. A missing
// nsswitch.conf, or a database it does not name, means the C library's
// default, which is the files.
bool accounts_come_from_files(const char* path)
{
    file_text file;
    const int error_number = read_whole_file(path, &file);
    if (error_number == ENOENT) {
        return true;
    }
    if (error_number != 0) {
        return false;
    }
    char* cursor = file.text;
    char* end = file.text + file.size;
    while (cursor < end) {
        char* line = cursor;
        char* newline =
            static_cast<char*>(std::memchr(line, '\n', static_cast<size_t>(end - line)));
        char* stop = newline != nullptr ? newline : end;
        *stop = '\0';
        cursor = stop + 1;
        while (is_blank(*line)) {
            ++line;
        }
        char* colon = std::strchr(line, ':');
        if (colon == nullptr) {
            continue;
        }
        *colon = '\0';
        char* name_end = colon;
        while (name_end > line && is_blank(name_end[-1])) {
            *--name_end = '\0';
        }
        const bool accounts = std::strcmp(line, "passwd") == 0 || std::strcmp(line, "group") == 0;
        if (accounts && !sources_are_files(colon + 1)) {
            return false;
        }
    }
    return true;
}

}  // namespace

int read_passwd_home(const account_file_paths& files, uid_t uid, char* home, size_t size)
{
    file_text file;
    const int error_number = read_whole_file(files.passwd, &file);
    if (error_number != 0) {
        return error_number;
    }
    char* cursor = file.text;
    account_line line;
    while (next_line(&cursor, file.text + file.size, &line)) {
        if (line.count < PASSWD_FIELDS || !is_id(line.field[2], uid)) {
            continue;
        }
        // The first entry for the id, as a look-up by id finds it.
        const char* directory = line.field[5];
        if (directory[0] != '/') {
            return ENOENT;
        }
        const size_t length = std::strlen(directory);
        if (length >= size) {
            return ENAMETOOLONG;
        }
        std::memcpy(home, directory, length + 1);
        return 0;
    }
    return ENOENT;
}

bool group_is_accounts_alone(const account_file_paths& files, gid_t gid, uid_t uid)
{
    if (!accounts_come_from_files(files.nsswitch)) {
        return false;
    }
    file_text passwd;
    if (read_whole_file(files.passwd, &passwd) != 0) {
        return false;
    }
    // The account's name, for the group's member list, and whether gid is
    // its primary group and no other account's.
    const char* name = nullptr;
    char* cursor = passwd.text;
    account_line line;
    while (next_line(&cursor, passwd.text + passwd.size, &line)) {
        if (is_nis_line(line)) {
            return false;
        }
        if (line.count < PASSWD_FIELDS) {
            continue;
        }
        const bool is_account = is_id(line.field[2], uid);
        if (is_account && name == nullptr) {
            if (!is_id(line.field[3], gid)) {
                return false;
            }
            name = line.field[0];
        } else if (!is_account && is_id(line.field[3], gid)) {
            return false;
        }
    }
    if (name == nullptr) {
        return false;
    }
    file_text group;
    if (read_whole_file(files.group, &group) != 0) {
        return false;
    }
    bool found = false;
    cursor = group.text;
    while (next_line(&cursor, group.text + group.size, &line)) {
        if (is_nis_line(line)) {
            return false;
        }
        if (line.count < GROUP_FIELDS || !is_id(line.field[2], gid)) {
            continue;
        }
        found = true;
        // The members, comma-separated: none, or the account alone.
        for (char* member = line.field[3]; *member != '\0';) {
            char* comma = std::strchr(member, ',');
            const size_t length =
                comma != nullptr ? static_cast<size_t>(comma - member) : std::strlen(member);
            const bool is_name =
                length == std::strlen(name) && std::strncmp(member, name, length) == 0;
            if (length > 0 && !is_name) {
                return false;
            }
            member += comma != nullptr ? length + 1 : length;
        }
    }
    return found;
}
