#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "keys/keys.h"

void report(const char* path, const char* cause)
{
    if (path != nullptr) {
        std::fprintf(stderr, "%s: %s: %s\n", PROGRAM_NAME, path, cause);
    } else {
        std::fprintf(stderr, "%s: %s\n", PROGRAM_NAME, cause);
    }
}

void report_errno(const char* path, const char* cause, int error_number)
{
    char line[512];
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
            return "failed";
    }
}

bool open_store_reporting(bool create, store_directory* store, store_location* location)
{
    DWORD code = find_store_location(location);
    if (code != 0) {
        report(nullptr, "no key store: no home directory to be found (set HOME or XDG_DATA_HOME)");
        return false;
    }
    code = open_store(create, store);
    if (code == 0) {
        return true;
    }
    report(location->path,
           code == NTE_BAD_KEY_STATE && !create ? "no key store here" : code_text(code));
    return false;
}

bool lock_store(const store_directory& store, const store_location& location)
{
    // The lock goes with the descriptor, which the store keeps open.
    while (flock(store.fd.get(), LOCK_EX) != 0) {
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
    if (std::strlen(name) != KEY_FILE_NAME_SIZE - 1 ||
        std::strcmp(name + HEX_DIGITS, ".key") != 0) {
        return false;
    }
    for (size_t i = 0; i < HEX_DIGITS; ++i) {
        const char c = name[i];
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
    sodium_bin2hex(text.text, sizeof text.text, id, KEY_ID_SIZE);
    return text;
}

store_file_path path_in_store(const store_location& location, const char* name)
{
    store_file_path path{};
    std::snprintf(path.text, sizeof path.text, "%s/%s", location.path, name);
    return path;
}

bool is_same_file(int store_fd, const char* name, const struct stat& status)
{
    struct stat other {};
    return fstatat(store_fd, name, &other, AT_SYMLINK_NOFOLLOW) == 0 &&
           other.st_dev == status.st_dev && other.st_ino == status.st_ino;
}
