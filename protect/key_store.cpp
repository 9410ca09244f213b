#include "protect/key_store.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "protect/error_codes.h"
#include "protect/keyring.h"
#include "protect/protectors.h"
#include "protect/store_walk.h"
#include "protect/system_calls.h"

namespace {

// O_NONBLOCK keeps a FIFO planted in a key's place from hanging the open;
// fstat then refuses it.
constexpr int KEY_OPEN_FLAGS = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

constexpr mode_t PRIVATE_FILE_MODE = 0600;
constexpr size_t TEMPORARY_RANDOM_SIZE = 8;

bool is_private_file(const struct stat& status, uid_t owner)
{
    return check_private_file(status, trust_facts{.caller = owner}) == refusal::none;
}

// Why the key file `name` did not open: ours but unreadable is a broken key;
// someone else's is refused (error_codes.h).
DWORD open_failure_code(const store_directory& store, const char* name, int error_number,
                        bool* absent)
{
    *absent = error_number == ENOENT;
    struct stat status {};
    if (error_number == EACCES &&
        fstatat(store.fd.get(), name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        is_private_file(status, store.owner)) {
        error_number = KEY_OWNED_UNREADABLE;
    }
    return error_code(failed_call::open_key, error_number);
}

// Reads the key file open at fd into *file, checked as far as it can be
// without a store key: a private file of the owner, the size and the version
// of one of the two versions, and the expected id when there is one.
DWORD read_open_key_bytes(int fd, uid_t owner, const uint8_t* expected_id, raw_key_file* file,
                          key_file_facts* facts)
{
    struct stat status {};
    if (fstat(fd, &status) != 0) {
        return error_code(failed_call::read, errno);
    }
    facts->links = status.st_nlink;
    if (!is_private_file(status, owner)) {
        return ERROR_ACCESS_DENIED;
    }
    if (status.st_size != static_cast<off_t>(KEY_FILE_SIZE) &&
        status.st_size != static_cast<off_t>(WRAPPED_KEY_FILE_SIZE)) {
        return NTE_BAD_KEY_STATE;
    }
    file->size = static_cast<size_t>(status.st_size);
    const transfer_result read = read_fully(fd, file->bytes.bytes, file->size);
    if (read.error_number != 0 || read.done != file->size) {
        return error_code(failed_call::read,
                          read.error_number != 0 ? read.error_number : KEY_FILE_SHORT);
    }
    facts->version = key_file_version(file->bytes.bytes, file->size);
    if (facts->version == 0 ||
        (expected_id != nullptr &&
         std::memcmp(file->bytes.bytes + KEY_FILE_ID_OFFSET, expected_id, KEY_ID_SIZE) != 0)) {
        return NTE_BAD_KEY_STATE;
    }
    return 0;
}

DWORD read_open_key_file(int fd, uid_t owner, const uint8_t* expected_id, const store_key* held,
                         master_key* key, key_file_facts* facts)
{
    raw_key_file file;
    const DWORD code = read_open_key_bytes(fd, owner, expected_id, &file, facts);
    if (code != 0) {
        return code;
    }
    if (facts->version == 1) {
        key_file_bytes plain;
        std::memcpy(plain.bytes, file.bytes.bytes, KEY_FILE_SIZE);
        return decode_key_file(plain, key) ? 0 : NTE_BAD_KEY_STATE;
    }
    // A wrapped key opens only with its store key: the caller's, or the
    // one loaded into the keyring. Not loaded is the state Windows answers
    // for a master key it cannot use.
    if (held != nullptr) {
        return decode_wrapped_key_file(file.bytes.bytes, *held, key) ? 0 : NTE_BAD_KEY_STATE;
    }
    store_key loaded;
    std::memcpy(loaded.id, wrapped_key_file_store_key_id(file.bytes.bytes), STORE_KEY_ID_SIZE);
    if (find_loaded_store_key(&loaded) != 0) {
        return NTE_BAD_KEY_STATE;
    }
    return decode_wrapped_key_file(file.bytes.bytes, loaded, key) ? 0 : NTE_BAD_KEY_STATE;
}

// Reads and checks the key file `name` in the store directory. A symbolic
// link, a non-regular file, or a file not owned by the store's owner or
// open to group or others answers ERROR_ACCESS_DENIED and is not read; a
// wrong size or a failed check answers NTE_BAD_KEY_STATE. When
// expected_id is not null the key inside must carry that id. facts tells a
// missing file apart from a refused or broken one, and gives the link
// count of the file read.
DWORD read_key_file(const store_directory& store, const char* name, const uint8_t* expected_id,
                    master_key* key, key_file_facts* facts, const store_key* held = nullptr)
{
    *facts = key_file_facts{};
    const owned_fd fd(openat(store.fd.get(), name, KEY_OPEN_FLAGS));
    if (!fd.is_open()) {
        return open_failure_code(store, name, errno, &facts->absent);
    }
    return read_open_key_file(fd.get(), store.owner, expected_id, held, key, facts);
}

DWORD write_and_flush(int fd, const uint8_t* bytes, size_t size)
{
    // The umask may have taken bits from the mode asked of open.
    if (fchmod(fd, PRIVATE_FILE_MODE) != 0) {
        return error_code(failed_call::write, errno);
    }
    const transfer_result written = write_fully(fd, bytes, size);
    if (written.error_number != 0 || written.done != size) {
        // A write that takes no byte and names no error is a fault all the
        // same.
        return error_code(failed_call::write,
                          written.error_number != 0 ? written.error_number : EIO);
    }
    return fsync(fd) == 0 ? 0 : error_code(failed_call::write, errno);
}

DWORD link_outcome(int linked, int error_number, bool* name_taken)
{
    if (linked == 0) {
        return 0;
    }
    if (error_number == EEXIST) {
        *name_taken = true;
        return 0;
    }
    return error_code(failed_call::write, error_number);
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
    char temporary[5 + 2 * TEMPORARY_RANDOM_SIZE + 1] = ".tmp-";
    sodium_bin2hex(temporary + 5, 2 * TEMPORARY_RANDOM_SIZE + 1, random, sizeof random);

    DWORD code = 0;
    {
        const owned_fd fd(openat(store_fd, temporary,
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                 PRIVATE_FILE_MODE));
        if (!fd.is_open()) {
            return error_code(failed_call::write, errno);
        }
        code = write_and_flush(fd.get(), bytes, size);
    }
    if (code != 0) {
        unlinkat(store_fd, temporary, 0);
        return code;
    }
    const int linked = linkat(store_fd, temporary, store_fd, name, 0);
    const int error_number = errno;
    unlinkat(store_fd, temporary, 0);
    return link_outcome(linked, error_number, name_taken);
}

// Writes bytes to a new 0600 file in the store directory, flushes it, and
// only then links it under `name`. An existing name is never replaced:
// *name_taken is set instead and the new bytes are dropped. The caller
// flushes the directory afterwards. Uses an unnamed O_TMPFILE file where
// the kernel, the file system and /proc allow, else a ".tmp-" file made
// with O_EXCL and unlinked after the link. Neither can be mistaken for a
// key, since keys are only ever looked up by their own names.
DWORD publish_new_file(int store_fd, const char* name, const uint8_t* bytes, size_t size,
                       bool* name_taken)
{
    *name_taken = false;
    int linked = 0;
    int error_number = 0;
    {
        // The unnamed file goes with its last descriptor if it is not linked.
        const owned_fd fd(
            openat(store_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, PRIVATE_FILE_MODE));
        if (!fd.is_open()) {
            if (!tmpfile_unsupported(errno)) {
                return error_code(failed_call::write, errno);
            }
            return publish_named_temporary(store_fd, name, bytes, size, name_taken);
        }
        const DWORD code = write_and_flush(fd.get(), bytes, size);
        if (code != 0) {
            return code;
        }
        char proc_path[32];
        std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd.get());
        linked = linkat(AT_FDCWD, proc_path, store_fd, name, AT_SYMLINK_FOLLOW);
        error_number = errno;
    }
    if (linked != 0 && error_number == ENOENT) {
        // No /proc: name the key the portable way instead.
        return publish_named_temporary(store_fd, name, bytes, size, name_taken);
    }
    return link_outcome(linked, error_number, name_taken);
}

// Whether the store is locked, and then the store-key id its protectors
// file names. A marker that is not the owner's private file refuses the
// store, as a key file would; one that cannot be read is a broken store.
DWORD read_lock_marker(const store_directory& store, bool* locked,
                       uint8_t (&id)[STORE_KEY_ID_SIZE])
{
    *locked = false;
    const owned_fd fd(openat(store.fd.get(), PROTECTORS_FILE_NAME, KEY_OPEN_FLAGS));
    if (!fd.is_open()) {
        return errno == ENOENT ? 0 : error_code(failed_call::open_key, errno);
    }
    *locked = true;
    struct stat status {};
    if (fstat(fd.get(), &status) != 0) {
        return error_code(failed_call::read, errno);
    }
    if (!is_private_file(status, store.owner)) {
        return ERROR_ACCESS_DENIED;
    }
    uint8_t header[PROTECTORS_HEADER_SIZE];
    const transfer_result read = read_fully(fd.get(), header, sizeof header);
    if (read.error_number != 0) {
        return error_code(failed_call::read, read.error_number);
    }
    return protectors_store_key_id(header, read.done, id) ? 0 : NTE_BAD_KEY_STATE;
}

// Makes the first key and links it as `current`; when another process links
// its own first, answers that one instead. In a locked store the key is
// made wrapped, and only while the store key is loaded: a locked store
// never gains a plain key.
DWORD create_current_key(const store_directory& store, master_key* key)
{
    store_key wrapping;
    bool locked = false;
    DWORD code = read_lock_marker(store, &locked, wrapping.id);
    if (code != 0) {
        return code;
    }
    if (locked && find_loaded_store_key(&wrapping) != 0) {
        return NTE_BAD_KEY_STATE;
    }
    make_master_key(key);
    bool name_taken = false;
    if (locked) {
        wrapped_key_file_bytes file;
        encode_wrapped_key_file(*key, wrapping, &file);
        code = publish_new_file(store.fd.get(), CURRENT_KEY_NAME, file.bytes, sizeof file.bytes,
                                &name_taken);
    } else {
        key_file_bytes file;
        encode_key_file(*key, &file);
        code = publish_new_file(store.fd.get(), CURRENT_KEY_NAME, file.bytes, sizeof file.bytes,
                                &name_taken);
    }
    if (code == 0 && name_taken) {
        key_file_facts facts{};
        code = read_key_file(store, CURRENT_KEY_NAME, nullptr, key, &facts);
    }
    return code;
}

// Links `current` under its id name too, once its name is on disk. Only a
// mark: when it cannot be made (a read-only or full store), the next protect
// flushes again, and an existing name is never touched.
void mark_flushed(const store_directory& store, const master_key& key)
{
    char name[KEY_FILE_NAME_SIZE];
    key_file_name(key.id, name);
    static_cast<void>(linkat(store.fd.get(), CURRENT_KEY_NAME, store.fd.get(), name, 0));
}

}  // namespace

DWORD load_current_key(const store_directory& store, master_key* key)
{
    key_file_facts facts{};
    DWORD code = read_key_file(store, CURRENT_KEY_NAME, nullptr, key, &facts);
    if (code != 0 && facts.absent) {
        code = create_current_key(store, key);
    }
    // Not only by the process that made the key: a blob is reported only
    // once the name of its key is on disk, and a key found here may have been
    // linked a moment ago by a run that has not flushed it yet, or that died
    // or failed before it could. The run that flushes links the key under
    // its id name too, so a second link shows that a flush came after the
    // first; flushing costs more than the rest of a run, so it is done only
    // until then. A key made just now has one link.
    const bool known_flushed = !facts.absent && facts.links >= 2;
    if (code == 0 && !known_flushed) {
        code = sync_store_directories(store);
        if (code == 0) {
            mark_flushed(store, *key);
        }
    }
    return code;
}

DWORD find_key(const store_directory& store, const uint8_t (&id)[KEY_ID_SIZE], master_key* key)
{
    key_file_facts current{};
    const DWORD current_code = read_key_file(store, CURRENT_KEY_NAME, nullptr, key, &current);
    if (current_code == 0 && std::memcmp(key->id, id, KEY_ID_SIZE) == 0) {
        return 0;
    }
    if (current_code == ERROR_ACCESS_DENIED) {
        // A `current` open to others, foreign or not a plain file means the
        // store is not the account's alone: refused as a whole, as protect
        // refuses it, until the owner repairs it.
        return current_code;
    }
    char name[KEY_FILE_NAME_SIZE];
    key_file_name(id, name);
    key_file_facts named{};
    const DWORD named_code = read_key_file(store, name, id, key, &named);
    if (named_code == 0 || !named.absent) {
        return named_code;
    }
    // The blob's key is nowhere: a broken `current` says more about why than
    // a plain "not found" would.
    return current_code != 0 && !current.absent ? current_code : NTE_BAD_KEY_STATE;
}

DWORD read_store_key(const store_directory& store, const char* name, const uint8_t* expected_id,
                     master_key* key, bool* absent)
{
    key_file_facts facts{};
    const DWORD code = read_key_file(store, name, expected_id, key, &facts);
    *absent = facts.absent;
    return code;
}

DWORD read_store_key_with(const store_directory& store, const char* name,
                          const uint8_t* expected_id, const store_key* held, master_key* key,
                          key_file_facts* facts)
{
    return read_key_file(store, name, expected_id, key, facts, held);
}

DWORD read_store_key_bytes(const store_directory& store, const char* name,
                           const uint8_t* expected_id, raw_key_file* file, key_file_facts* facts)
{
    *facts = key_file_facts{};
    const owned_fd fd(openat(store.fd.get(), name, KEY_OPEN_FLAGS));
    if (!fd.is_open()) {
        return open_failure_code(store, name, errno, &facts->absent);
    }
    DWORD code = read_open_key_bytes(fd.get(), store.owner, expected_id, file, facts);
    if (code == 0 && facts->version == 1) {
        // The checksum, at least, can be checked without any key.
        master_key key;
        key_file_bytes plain;
        std::memcpy(plain.bytes, file->bytes.bytes, KEY_FILE_SIZE);
        code = decode_key_file(plain, &key) ? 0 : NTE_BAD_KEY_STATE;
    }
    return code;
}

DWORD store_lock_marker(const store_directory& store, bool* locked,
                        uint8_t (&id)[STORE_KEY_ID_SIZE])
{
    return read_lock_marker(store, locked, id);
}

DWORD publish_store_file(int store_fd, const char* name, const uint8_t* bytes, size_t size,
                         bool* name_taken)
{
    return publish_new_file(store_fd, name, bytes, size, name_taken);
}
