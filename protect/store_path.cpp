/*
 * Builds the absolute path of the calling account's store directory into a store_location, trying
 * XDG_DATA_HOME, then HOME, then the passwd entry of the effective user. Every part goes through
 * append_path, which keeps the path free of repeated and trailing slashes, and base_length records
 * how much of it must already exist.
 */
#include "protect/store_path.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

constexpr const char* STORE_NAME = "/vurodoze";
constexpr const char* HOME_DATA_DIR = "/.local/share";
constexpr size_t PASSWD_BUFFER_LIMIT = size_t{1} << 20;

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
        // Keeps one byte for the terminator; on failure length is not updated, though bytes may
        // already be written.
        if (length + 1 >= STORE_PATH_MAX) {
            return false;
        }
        location->path[length++] = *c;
    }
    // length > 1 keeps a bare "/" as it is; "/home/a/" becomes "/home/a", so "/.local/share" then
    // follows with a single slash.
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
    // Set between the home and the data directory, so only the home itself must already exist.
    location->base_length = location->length;
    if (!append_path(location, HOME_DATA_DIR) || !append_path(location, STORE_NAME)) {
        return ERROR_PATH_NOT_FOUND;
    }
    return 0;
}

DWORD append_passwd_home_store(store_location* location)
{
    // sysconf answers -1 when it has no suggestion, hence the 1024 fallback.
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
        // Doubles the buffer on ERANGE; once size reaches PASSWD_BUFFER_LIMIT, ERANGE falls
        // through to ERROR_PATH_NOT_FOUND.
        if (result == ERANGE && size < PASSWD_BUFFER_LIMIT) {
            std::free(buffer);
            size *= 2;
            continue;
        }
        // Also covers a missing entry (found null) and a relative pw_dir.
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

}  // namespace

DWORD find_store_location(store_location* location)
{
    location->length = 0;
    location->base_length = 0;
    location->path[0] = '\0';

    const char* data_home = std::getenv("XDG_DATA_HOME");
    if (is_absolute(data_home)) {
        // Only "/" must exist: the XDG_DATA_HOME directory itself may be created.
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
