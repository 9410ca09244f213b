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

// What reading a key file learned about the file besides the key.
struct opened_key_file {
    bool absent = false;  // no file by that name (answered as NTE_BAD_KEY_STATE too)
    // The file read, still open, and its status: the flush mark is checked
    // against it and linked from it.
    owned_fd fd;
    struct stat status {};
    int version = 0;  // key_file_version's answer, once it was read
};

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
                          struct stat* status, int* version)
{
    if (fstat(fd, status) != 0) {
        return error_code(failed_call::read, errno);
    }
    if (!is_private_file(*status, owner)) {
        return ERROR_ACCESS_DENIED;
    }
    if (status->st_size != static_cast<off_t>(KEY_FILE_SIZE) &&
        status->st_size != static_cast<off_t>(WRAPPED_KEY_FILE_SIZE)) {
        return NTE_BAD_KEY_STATE;
    }
    file->size = static_cast<size_t>(status->st_size);
    const transfer_result read = read_fully(fd, file->bytes.bytes, file->size);
    if (read.error_number != 0 || read.done != file->size) {
        return error_code(failed_call::read,
                          read.error_number != 0 ? read.error_number : KEY_FILE_SHORT);
    }
    *version = key_file_version(file->bytes.bytes, file->size);
    if (*version == 0 ||
        (expected_id != nullptr &&
         std::memcmp(file->bytes.bytes + KEY_FILE_ID_OFFSET, expected_id, KEY_ID_SIZE) != 0)) {
        return NTE_BAD_KEY_STATE;
    }
    return 0;
}

DWORD read_open_key_file(int fd, uid_t owner, const uint8_t* expected_id, const store_key* held,
                         master_key* key, struct stat* status, int* version)
{
    raw_key_file file;
    const DWORD code = read_open_key_bytes(fd, owner, expected_id, &file, status, version);
    if (code != 0) {
        return code;
    }
    if (*version == 1) {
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
// missing file apart from a refused or broken one, and keeps the file read
// open.
DWORD read_key_file(const store_directory& store, const char* name, const uint8_t* expected_id,
                    master_key* key, opened_key_file* facts, const store_key* held = nullptr)
{
    facts->absent = false;
    facts->fd = owned_fd(openat(store.fd.get(), name, KEY_OPEN_FLAGS));
    if (!facts->fd.is_open()) {
        return open_failure_code(store, name, errno, &facts->absent);
    }
    return read_open_key_file(facts->fd.get(), store.owner, expected_id, held, key, &facts->status,
                              &facts->version);
}

// Gives the open file fd the name `name` in the store, through /proc: the
// file itself, whatever names it has by now (linkat's AT_EMPTY_PATH would
// need CAP_DAC_READ_SEARCH). Answers 0 or the errno value: ENOENT where
// /proc is missing (or the file has no name left), EEXIST when the name is
// taken, which is never replaced.
int link_open_file(int fd, int store_fd, const char* name)
{
    char proc_path[32];
    std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
    const int linked = linkat(AT_FDCWD, proc_path, store_fd, name, AT_SYMLINK_FOLLOW);
    const int error_number = errno;
    return linked == 0 ? 0 : error_number;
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

// A new name's link: made, taken already (the new file is dropped), or a
// failure. error_number is 0 for a link made.
DWORD link_outcome(int error_number, bool* name_taken)
{
    if (error_number == 0) {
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
    const temporary_name made = make_temporary_name();
    const char* const temporary = made.text;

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
    const int error_number = linked == 0 ? 0 : errno;
    unlinkat(store_fd, temporary, 0);
    return link_outcome(error_number, name_taken);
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
        error_number = link_open_file(fd.get(), store_fd, name);
    }
    if (error_number == ENOENT) {
        // No /proc: name the key the portable way instead.
        return publish_named_temporary(store_fd, name, bytes, size, name_taken);
    }
    return link_outcome(error_number, name_taken);
}

// Whether the store is locked, and then the store-key id its protectors
// file names. A marker that is not the owner's private file refuses the
// store, as a key file would; one that cannot be read is a broken store.
DWORD read_lock_marker(const store_directory& store, bool* locked, uint8_t (&id)[STORE_KEY_ID_SIZE])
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
// its own first, that one is used instead. Either way `current` is read
// back into key and facts, as a key found there would be. In a locked store
// the key is made wrapped, and only while the store key is loaded: a locked
// store never gains a plain key.
DWORD create_current_key(const store_directory& store, master_key* key, opened_key_file* facts)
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
    {
        master_key made;
        make_master_key(&made);
        bool name_taken = false;
        if (locked) {
            wrapped_key_file_bytes file;
            encode_wrapped_key_file(made, wrapping, &file);
            code = publish_new_file(store.fd.get(), CURRENT_KEY_NAME, file.bytes, sizeof file.bytes,
                                    &name_taken);
        } else {
            key_file_bytes file;
            encode_key_file(made, &file);
            code = publish_new_file(store.fd.get(), CURRENT_KEY_NAME, file.bytes, sizeof file.bytes,
                                    &name_taken);
        }
    }
    return code != 0 ? code
                     : read_key_file(store, CURRENT_KEY_NAME, nullptr, key, facts,
                                     locked ? &wrapping : nullptr);
}

// What the store holds under the id name of the key read from `current`
// (the flush mark, key_store.h).
enum class id_name_state : uint8_t {
    same_file,   // that very file: the mark, the flush was done
    same_bytes,  // another file holding the same key (a copy, a restore)
    missing,     // nothing: the mark is still to be made
    other,       // anything else, which is left alone
};

id_name_state find_id_name(const store_directory& store, const master_key& key,
                           const struct stat& key_status)
{
    char name[KEY_FILE_NAME_SIZE];
    key_file_name(key.id, name);
    struct stat status {};
    if (fstatat(store.fd.get(), name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? id_name_state::missing : id_name_state::other;
    }
    if (status.st_dev == key_status.st_dev && status.st_ino == key_status.st_ino) {
        return id_name_state::same_file;
    }
    master_key named;
    opened_key_file facts;
    if (read_key_file(store, name, key.id, &named, &facts) != 0) {
        return id_name_state::other;
    }
    return sodium_memcmp(named.key, key.key, MASTER_KEY_SIZE) == 0 ? id_name_state::same_bytes
                                                                   : id_name_state::other;
}

// Links the key file read from `current` (open at key_fd) under its id
// name, once the store is flushed. Only a mark: when it cannot be made (no
// /proc, a read-only or full store), the next protect flushes again, and an
// existing name is never touched.
void mark_flushed(const store_directory& store, const master_key& key, int key_fd,
                  id_name_state state)
{
    if (state != id_name_state::missing) {
        return;
    }
    char name[KEY_FILE_NAME_SIZE];
    key_file_name(key.id, name);
    static_cast<void>(link_open_file(key_fd, store.fd.get(), name));
}

// After the flush, the key read must still have a name: one that lost its
// last (`current` removed while this run went on, before its id name was
// made) is gone with the next crash, and so is every blob made under it.
DWORD still_named(int key_fd)
{
    struct stat status {};
    if (fstat(key_fd, &status) != 0) {
        return error_code(failed_call::read, errno);
    }
    return status.st_nlink > 0 ? 0 : NTE_BAD_KEY_STATE;
}

}  // namespace

temporary_name make_temporary_name()
{
    uint8_t random[TEMPORARY_RANDOM_SIZE];
    randombytes_buf(random, sizeof random);
    temporary_name name{".tmp-"};
    sodium_bin2hex(name.text + 5, 2 * TEMPORARY_RANDOM_SIZE + 1, random, sizeof random);
    return name;
}

DWORD load_current_key(const store_directory& store, master_key* key)
{
    opened_key_file current;
    DWORD code = read_key_file(store, CURRENT_KEY_NAME, nullptr, key, &current);
    if (code != 0 && current.absent) {
        code = create_current_key(store, key, &current);
    }
    if (code != 0) {
        return code;
    }
    // Not only by the process that made the key: a blob is reported only
    // once the name of its key is on disk, and a key found here may have been
    // linked a moment ago by a run that has not flushed it yet, or that died
    // or failed before it could. The mark (key_store.h) shows that a flush
    // came after the link; flushing costs more than the rest of a run, so it
    // is done only until then.
    const id_name_state state = find_id_name(store, *key, current.status);
    if (state == id_name_state::same_file) {
        return 0;
    }
    code = sync_store_directories(store);
    if (code == 0) {
        mark_flushed(store, *key, current.fd.get(), state);
    }
    return code == 0 ? still_named(current.fd.get()) : code;
}

DWORD find_key(const store_directory& store, const uint8_t (&id)[KEY_ID_SIZE], master_key* key)
{
    opened_key_file current{};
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
    opened_key_file named{};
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
    opened_key_file facts;
    const DWORD code = read_key_file(store, name, expected_id, key, &facts);
    *absent = facts.absent;
    return code;
}

DWORD read_store_key_with(const store_directory& store, const char* name,
                          const uint8_t* expected_id, const store_key* held, master_key* key,
                          key_file_facts* facts)
{
    opened_key_file opened;
    const DWORD code = read_key_file(store, name, expected_id, key, &opened, held);
    *facts = key_file_facts{opened.absent, opened.fd.is_open() ? opened.status.st_nlink : 0,
                            opened.version};
    return code;
}

DWORD read_store_key_bytes(const store_directory& store, const char* name,
                           const uint8_t* expected_id, raw_key_file* file, key_file_facts* facts)
{
    *facts = key_file_facts{};
    const owned_fd fd(openat(store.fd.get(), name, KEY_OPEN_FLAGS));
    if (!fd.is_open()) {
        return open_failure_code(store, name, errno, &facts->absent);
    }
    struct stat status {};
    DWORD code =
        read_open_key_bytes(fd.get(), store.owner, expected_id, file, &status, &facts->version);
    facts->links = status.st_nlink;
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
