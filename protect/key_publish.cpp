/*
 * Puts a new file into the store directory so that its name appears only after its bytes are
 * written and synced, and never in place of an existing name. publish_new_file first tries an
 * unnamed O_TMPFILE file and links it in through /proc. When that path is unavailable, it falls
 * back to publish_named_temporary, which makes a randomly named ".tmp-" file, hard-links it and
 * then unlinks it. Both paths share write_and_flush and link_result, and an EEXIST is reported
 * through name_taken rather than as an error.
 */
#include "protect/key_publish.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "protect/io_errors.h"

namespace {

constexpr mode_t PRIVATE_FILE_MODE = 0600;
// Eight random bytes give the 16 hex digits of a temporary name.
constexpr size_t TEMPORARY_RANDOM_SIZE = 8;

DWORD write_and_flush(int fd, const uint8_t* bytes, size_t size)
{
    // The umask may have taken bits from the mode asked of open.
    if (fchmod(fd, PRIVATE_FILE_MODE) != 0) {
        return write_error_code(errno);
    }
    size_t done = 0;
    while (done < size) {
        const ssize_t put = write(fd, bytes + done, size - done);
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            return write_error_code(errno);
        }
        done += static_cast<size_t>(put);
    }
    // fsync comes before any link. A crash then cannot leave the final name pointing at unwritten
    // bytes.
    return fsync(fd) == 0 ? 0 : write_error_code(errno);
}

DWORD link_result(int link_result, int error_number, bool* name_taken)
{
    if (link_result == 0) {
        return 0;
    }
    // A taken name counts as success with *name_taken set. The caller decides what to do with the
    // file already there.
    if (error_number == EEXIST) {
        *name_taken = true;
        return 0;
    }
    return write_error_code(error_number);
}

bool tmpfile_unsupported(int error_number)
{
    // EISDIR: kernels without O_TMPFILE see a plain O_DIRECTORY open.
    return error_number == EOPNOTSUPP || error_number == EISDIR || error_number == EINVAL;
}

DWORD publish_named_temporary(int store_fd, const char* name, const uint8_t* bytes, size_t size,
                              bool* name_taken)
{
    uint8_t random[TEMPORARY_RANDOM_SIZE];
    randombytes_buf(random, sizeof random);
    // 22 bytes: the 5-character ".tmp-" prefix, 16 hex digits, and the NUL that sodium_bin2hex
    // writes.
    char temporary[5 + 2 * TEMPORARY_RANDOM_SIZE + 1] = ".tmp-";
    sodium_bin2hex(temporary + 5, 2 * TEMPORARY_RANDOM_SIZE + 1, random, sizeof random);

    // O_EXCL makes the open fail rather than reuse a name that already exists. O_NOFOLLOW refuses
    // a symbolic link at that name.
    const int fd = openat(store_fd, temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          PRIVATE_FILE_MODE);
    if (fd < 0) {
        return write_error_code(errno);
    }
    const DWORD code = write_and_flush(fd, bytes, size);
    close(fd);
    if (code != 0) {
        unlinkat(store_fd, temporary, 0);
        return code;
    }
    // linkat fails with EEXIST when the name exists, where a rename would replace it. errno is
    // saved at once, because the unlinkat below may overwrite it.
    const int linked = linkat(store_fd, temporary, store_fd, name, 0);
    const int error_number = errno;
    // The temporary name is removed whatever the link's outcome. After a successful link the bytes
    // stay reachable under `name`.
    unlinkat(store_fd, temporary, 0);
    return link_result(linked, error_number, name_taken);
}

}  // namespace

DWORD publish_new_file(int store_fd, const char* name, const uint8_t* bytes, size_t size,
                       bool* name_taken)
{
    *name_taken = false;
    // Makes a file in the store directory with no name at all. Nothing is visible to others until
    // the linkat below.
    const int fd = openat(store_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, PRIVATE_FILE_MODE);
    if (fd < 0) {
        if (!tmpfile_unsupported(errno)) {
            return write_error_code(errno);
        }
        return publish_named_temporary(store_fd, name, bytes, size, name_taken);
    }
    const DWORD code = write_and_flush(fd, bytes, size);
    if (code != 0) {
        close(fd);  // the unnamed file goes with its last descriptor
        return code;
    }
    char proc_path[32];
    // 32 bytes hold "/proc/self/fd/" (14 characters) plus any int and the NUL.
    std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
    // AT_SYMLINK_FOLLOW resolves the /proc entry to the open file itself, instead of linking the
    // entry.
    const int linked = linkat(AT_FDCWD, proc_path, store_fd, name, AT_SYMLINK_FOLLOW);
    const int error_number = errno;
    close(fd);
    // This fallback writes and flushes the bytes a second time, into a named temporary.
    if (linked != 0 && error_number == ENOENT) {
        // No /proc: name the key the portable way instead.
        return publish_named_temporary(store_fd, name, bytes, size, name_taken);
    }
    return link_result(linked, error_number, name_taken);
}
