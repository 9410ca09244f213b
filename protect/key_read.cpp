/*
 * Opens and reads one version 1 key file from the store directory, turning each failure into the
 * code read_key_file documents. read_key_file opens the file with flags that refuse symbolic links
 * and never block. read_open_key_file then checks owner and mode on the open descriptor, requires
 * exactly 85 bytes, decodes them and compares the expected id. open_failure_code tells a missing
 * file, which sets absent, from a refused or unreadable one.
 */
#include "protect/key_read.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "protect/io_errors.h"
#include "protect/store_checks.h"

namespace {

// O_NONBLOCK keeps a FIFO planted in a key's place from hanging the open;
// fstat then refuses it.
constexpr int KEY_OPEN_FLAGS = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

DWORD open_failure_code(const store_directory& store, const char* name, int error_number,
                        bool* absent)
{
    switch (error_number) {
        case ENOENT:
            *absent = true;
            return NTE_BAD_KEY_STATE;
        case ELOOP:
            return ERROR_ACCESS_DENIED;
        // The open failed, so the file can only be judged by name. fstatat does not follow a link
        // at that name.
        case EACCES: {
            // Ours but unreadable is a broken key; someone else's is refused.
            struct stat status {};
            if (fstatat(store.fd, name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                is_private_file(status, store.owner)) {
                return NTE_BAD_KEY_STATE;
            }
            return ERROR_ACCESS_DENIED;
        }
        default:
            return read_error_code(error_number);
    }
}

// A read that returns 0 before size bytes means the file ended early. That is answered as a broken
// key, not as an I/O fault.
DWORD read_exactly(int fd, uint8_t* buffer, size_t size)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t got = read(fd, buffer + done, size - done);
        if (got < 0) {
            // A read cut off by a signal is retried. Any other error is mapped through
            // read_error_code.
            if (errno == EINTR) {
                continue;
            }
            return read_error_code(errno);
        }
        if (got == 0) {
            return NTE_BAD_KEY_STATE;
        }
        done += static_cast<size_t>(got);
    }
    return 0;
}

DWORD read_open_key_file(int fd, uid_t owner, const uint8_t* expected_id, master_key* key,
                         nlink_t* links)
{
    struct stat status {};
    // fstat on the descriptor checks the very file that will be read, not whatever the name points
    // to later.
    if (fstat(fd, &status) != 0) {
        return read_error_code(errno);
    }
    *links = status.st_nlink;
    if (!is_private_file(status, owner)) {
        return ERROR_ACCESS_DENIED;
    }
    // Exactly 85 bytes are required. The fixed-size read below then ends only on a file that
    // shrank meanwhile.
    if (status.st_size != static_cast<off_t>(KEY_FILE_SIZE)) {
        return NTE_BAD_KEY_STATE;
    }
    uint8_t file[KEY_FILE_SIZE];
    DWORD code = read_exactly(fd, file, KEY_FILE_SIZE);
    if (code == 0 && !decode_key_file(file, key)) {
        code = NTE_BAD_KEY_STATE;
    }
    // The raw bytes hold the key in the clear, so they are wiped on every path.
    sodium_memzero(file, sizeof file);
    // A key that decoded but carries another id is given to wipe_master_key and answered as a
    // broken key.
    if (code == 0 && expected_id != nullptr &&
        std::memcmp(key->id, expected_id, KEY_ID_SIZE) != 0) {
        wipe_master_key(key);
        code = NTE_BAD_KEY_STATE;
    }
    return code;
}

}  // namespace

DWORD read_key_file(const store_directory& store, const char* name, const uint8_t* expected_id,
                    master_key* key, key_file_facts* facts)
{
    *facts = key_file_facts{false, 0};
    const int fd = openat(store.fd, name, KEY_OPEN_FLAGS);
    if (fd < 0) {
        return open_failure_code(store, name, errno, &facts->absent);
    }
    const DWORD code = read_open_key_file(fd, store.owner, expected_id, key, &facts->links);
    // The descriptor is closed on every path after the open, whether the read succeeded or not.
    close(fd);
    return code;
}
