/*
 * Turns the outcome of finding and walking to a key store into messages on standard error, and
 * holds small helpers that work on an open store. open_store_reporting runs find_store_location
 * and then walk_to_store, and on any failure prints one line built by refusal_line: the rule that
 * was broken, from rule_words, plus a chmod command from fix_command when one applies. Once the
 * store is open, its descriptor is what lock_store locks, list_store lists and is_same_file looks
 * names up in. Key file names and key ids convert both ways through parse_key_file_name and
 * id_text, both in lowercase hex.
 */
#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "keys/keys.h"

namespace {

// Each refusal maps to the rule it breaks, worded for the user; a value outside the enum falls
// through to the empty string at the end.
const char* rule_words(refusal reason)
{
    switch (reason) {
        case refusal::none:
            return "none";
        case refusal::not_owned:
            return "a directory on the way to the store must be yours or root's";
        case refusal::unmapped_owner:
            return "its owner is not mapped in this user namespace (the kernel shows the "
                   "overflow id), so nobody can tell whose it is";
        case refusal::writable_by_group:
            return "a directory on the way must not be writable by a group that has other "
                   "members";
        case refusal::writable_by_others:
            return "a directory on the way must not be writable by others";
        case refusal::not_sticky:
            return "a directory of root's that others may write must have the sticky bit";
        case refusal::link_not_owned:
            return "a symbolic link on the way must be yours or root's";
        case refusal::link_second_name:
            return "a symbolic link in a directory others may write must have no second name";
        case refusal::store_not_private:
            return "the store must be your directory, with no access for group or others (0700)";
        case refusal::key_not_private:
            return "a key file must be your regular file, with no access for group or others "
                   "(0600)";
        case refusal::mount_not_trusted:
            return "it is on a file system whose owners cannot be believed (mounted by another "
                   "account)";
        case refusal::not_a_directory:
            return "a directory must be here, and is not";
        case refusal::too_deep:
            return "the store lies deeper than the walk goes";
        case refusal::too_many_links:
            return "more symbolic links on the way than the walk follows";
        case refusal::path_too_long:
            return "a path, a name or a link's target too long (or an empty target)";
        case refusal::missing:
            return "a directory on the way, the home directory or above it, is missing";
        case refusal::no_home:
            return "no home directory to be found: set HOME or XDG_DATA_HOME";
        case refusal::system_error:
            return "a system call failed";
    }
    return "";
}

// The path as a shell word: as it is when it holds nothing a shell reads
// specially, else in single quotes, so that a command can be pasted.
std::string shell_word(const char* path)
{
    // An empty path starts as not plain, so it comes out as a pair of quotes rather than as
    // nothing.
    bool plain = *path != '\0';
    for (const char* c = path; *c != '\0'; ++c) {
        plain = plain && (std::isalnum(static_cast<unsigned char>(*c)) != 0 ||
                          std::strchr("/._+-,:@%", *c) != nullptr);
    }
    if (plain) {
        return path;
    }
    std::string text("'");
    for (const char* c = path; *c != '\0'; ++c) {
        // Inside single quotes only the quote itself is special, so each one closes the quotes,
        // adds an escaped quote and reopens them: it's becomes 'it'\''s'.
        if (*c == '\'') {
            text.append("'\\''");
        } else {
            text.push_back(*c);
        }
    }
    return text.append("'");
}

}  // namespace

std::string fix_command(const refusal_record& why)
{
    const std::string path = shell_word(why.path);
    // The owner counts only when the record carries a status, and the private-mode fixes below are
    // offered only when the effective user owns the path.
    const bool own = why.has_status && why.owner == geteuid();
    switch (why.reason) {
        case refusal::writable_by_others:
            return "chmod o-w " + path;
        case refusal::writable_by_group:
            return "chmod g-w " + path;
        case refusal::not_sticky:
            // Either remedy satisfies the rule: drop write access for others, or, as root, set the
            // sticky bit.
            return "chmod o-w " + path + "  (or, as root, chmod +t " + path + ")";
        case refusal::store_not_private:
            return own ? "chmod 700 " + path : std::string();
        case refusal::key_not_private:
            // A key file that is not a regular file gets no command, since chmod would not make it
            // one.
            return own && S_ISREG(why.mode) ? "chmod 600 " + path : std::string();
        default:
            return {};
    }
}

std::string rule_text(const refusal_record& why)
{
    std::string rule(rule_words(why.reason));
    // Only a failed system call carries an errno worth showing, and its text is appended after the
    // rule.
    if (why.reason == refusal::system_error) {
        rule.append(": ").append(std::strerror(why.error_number));
    }
    return rule;
}

std::string refusal_line(const refusal_record& why)
{
    std::string line = rule_text(why);
    const std::string fix = fix_command(why);
    // The result reads as the rule, then "; fix: " and the command, e.g. "...must not be writable
    // by others; fix: chmod o-w /srv".
    if (!fix.empty()) {
        line.append("; fix: ").append(fix);
    }
    return line;
}

void report(const char* path, const char* cause)
{
    // A null path leaves the path field out, giving PROGRAM_NAME, a colon and the cause.
    if (path != nullptr) {
        std::fprintf(stderr, "%s: %s: %s\n", PROGRAM_NAME, path, cause);
    } else {
        std::fprintf(stderr, "%s: %s\n", PROGRAM_NAME, cause);
    }
}

void report_errno(const char* path, const char* cause, int error_number)
{
    char line[512];
    // snprintf cuts a cause and error text longer than the 512-byte buffer instead of writing past
    // it.
    std::snprintf(line, sizeof line, "%s: %s", cause, std::strerror(error_number));
    report(path, line);
}

const char* code_text(DWORD code)
{
    switch (code) {
        case ERROR_PATH_NOT_FOUND:
            return "no home directory to be found, or a path that cannot be walked";
        case ERROR_ACCESS_DENIED:
            return "refused: the store, a key file or a directory or link on the way to it is "
                   "not trusted (vurodoze-keys status says which and why)";
        case NTE_BAD_KEY_STATE:
            return "missing or damaged key file";
        case ERROR_NOT_ENOUGH_MEMORY:
            return "out of memory";
        case ERROR_DISK_FULL:
            return "disk full or over quota";
        case ERROR_WRITE_FAULT:
            return "write failed";
        case ERROR_READ_FAULT:
            return "read failed";
        default:
            // Any code not listed above reads as plain "failed".
            return "failed";
    }
}

bool open_store_reporting(bool create, store_directory* store, store_location* location)
{
    refusal_record why;
    DWORD code = find_store_location(location, &why);
    if (code == 0) {
        code = walk_to_store(*location, create, store, &why);
    }
    if (code == 0) {
        return true;
    }
    // A missing store is not a broken rule when none was to be created, so it is reported plainly
    // against the store's own path instead of as a refusal.
    if (code == NTE_BAD_KEY_STATE && why.reason == refusal::missing && !create) {
        report(location->path, "no key store here");
    } else {
        // why.path is empty when the refusal names no file, and the line then carries no path.
        report(why.path[0] != '\0' ? why.path : nullptr, refusal_line(why).c_str());
    }
    return false;
}

store_listing list_store(int store_fd, const store_location& location)
{
    // A fresh descriptor for the same directory goes to fdopendir, which owns it from then on, so
    // closing the listing never closes store_fd.
    const int list_fd = openat(store_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* const directory = list_fd >= 0 ? fdopendir(list_fd) : nullptr;
    // The error is reported here, and the listing comes back holding a null stream, which the
    // caller must check.
    if (directory == nullptr) {
        report_errno(location.path, "cannot list the store", errno);
        if (list_fd >= 0) {
            close(list_fd);
        }
    }
    return {directory, closedir};
}

bool lock_store(const store_directory& store, const store_location& location)
{
    // The lock goes with the descriptor, which the store keeps open.
    while (flock(store.fd.get(), LOCK_EX) != 0) {
        // Only EINTR retries the blocking exclusive lock; any other error ends the attempt with a
        // report.
        if (errno != EINTR) {
            report_errno(location.path, "cannot lock the store", errno);
            return false;
        }
    }
    return true;
}

bool parse_key_file_name(const char* name, uint8_t (&id)[KEY_ID_SIZE])
{
    constexpr size_t HEX_DIGITS = 2 * KEY_ID_SIZE;
    // A valid name is exactly two hex digits per id byte followed by ".key".
    if (std::strlen(name) != KEY_FILE_NAME_SIZE - 1 ||
        std::strcmp(name + HEX_DIGITS, ".key") != 0) {
        return false;
    }
    for (size_t i = 0; i < HEX_DIGITS; ++i) {
        const char c = name[i];
        // Only lowercase digits pass, though sodium_hex2bin would also take uppercase, so each id
        // has exactly one file name: the one id_text produces.
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    size_t decoded = 0;
    return sodium_hex2bin(id, KEY_ID_SIZE, name, HEX_DIGITS, nullptr, &decoded, nullptr) == 0 &&
           decoded == KEY_ID_SIZE;
}

key_id_text id_text(const uint8_t (&id)[KEY_ID_SIZE])
{
    key_id_text text{};
    // sodium_bin2hex writes lowercase hex and a terminating NUL, the form parse_key_file_name
    // accepts.
    sodium_bin2hex(text.text, sizeof text.text, id, KEY_ID_SIZE);
    return text;
}

store_file_path path_in_store(const store_location& location, const char* name)
{
    store_file_path path{};
    // The store's path and the name are joined by a slash; snprintf cuts the text at the buffer's
    // size.
    std::snprintf(path.text, sizeof path.text, "%s/%s", location.path, name);
    return path;
}

bool is_same_file(int store_fd, const char* name, const struct stat& status)
{
    struct stat other {};
    // AT_SYMLINK_NOFOLLOW makes a link under this name compare as itself, not as its target. A
    // match needs both device and inode, and a name that cannot be stat'ed never matches.
    return fstatat(store_fd, name, &other, AT_SYMLINK_NOFOLLOW) == 0 &&
           other.st_dev == status.st_dev && other.st_ino == status.st_ino;
}
