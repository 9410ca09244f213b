// `vurodoze-keys rotate`: a new key becomes `current`, and every key before
// it stays under its id name, so blobs made before keep opening.
//
// The order makes every crash state safe:
//  1. the old `current` gets its id name, linked from the file itself, and
//     the store is flushed, so the old key is on disk under a name that no
//     rotation touches;
//  2. the new key is written to an unnamed file, flushed and linked under
//     its own id name, and under a temporary name beside it;
//  3. the store is flushed, and only then is the temporary name renamed over
//     `current`, which thus goes from one key with two names to another;
//  4. the store is flushed again.
// A crash before 3 leaves the old `current` and an unused new key; after 3
// both keys are on disk under their ids. No key file is ever overwritten or
// deleted: the rename drops only a name that the old key also has.
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "keys/keys.h"

namespace {

// Links the file open at fd under `name` in the store. Through /proc the
// link is made from the file itself, so it can never name a key that
// replaced it meanwhile; without /proc, from the name `current`, checked
// against the file afterwards.
int link_open_file(int fd, const struct stat& status, int store_fd, const char* name)
{
    char proc_path[32];
    std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
    if (linkat(AT_FDCWD, proc_path, store_fd, name, AT_SYMLINK_FOLLOW) == 0) {
        return 0;
    }
    if (errno != ENOENT) {
        return errno;
    }
    if (linkat(store_fd, CURRENT_KEY_NAME, store_fd, name, 0) != 0) {
        return errno;
    }
    return is_same_file(store_fd, name, status) ? 0 : EEXIST;
}

enum class kept { none, kept, failed };

// Step 1: makes sure the key that `current` names is on disk under its id
// name too (the same file, or a copy with the same bytes, flushed here), the
// store flushed. Answers none when the store has no `current`.
kept keep_current_by_id(const store_directory& store, const store_location& location)
{
    const int store_fd = store.fd.get();
    const store_file_path current_path = path_in_store(location, CURRENT_KEY_NAME);
    const owned_fd fd(openat(store_fd, CURRENT_KEY_NAME,
                             O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.is_open() && errno == ENOENT) {
        return kept::none;
    }
    master_key key;
    bool absent = false;
    const DWORD code = read_store_key(store, CURRENT_KEY_NAME, nullptr, &key, &absent);
    struct stat status {};
    if (code != 0 || !fd.is_open() || fstat(fd.get(), &status) != 0 ||
        !is_same_file(store_fd, CURRENT_KEY_NAME, status)) {
        report(current_path.text, code != 0 ? code_text(code) : "changed while it was read");
        return kept::failed;
    }
    char name[KEY_FILE_NAME_SIZE];
    key_file_name(key.id, name);
    const store_file_path id_path = path_in_store(location, name);
    if (!is_same_file(store_fd, name, status)) {
        const int error_number = link_open_file(fd.get(), status, store_fd, name);
        if (error_number == EEXIST) {
            // Another file by that name: it keeps the key only if it holds it.
            master_key named;
            const DWORD named_code = read_store_key(store, name, key.id, &named, &absent);
            if (named_code != 0 || sodium_memcmp(named.key, key.key, MASTER_KEY_SIZE) != 0) {
                report(id_path.text,
                       "holds another key under the id of current; nothing was changed");
                return kept::failed;
            }
            // A copy (cp, a restore by hand) is only as durable as whoever
            // wrote it made it; the rename below drops current's own file.
            const owned_fd copy(openat(store_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            if (!copy.is_open() || fsync(copy.get()) != 0) {
                report_errno(id_path.text, "cannot flush the copy of current", errno);
                return kept::failed;
            }
        } else if (error_number != 0) {
            report_errno(id_path.text, "cannot give current its id name", error_number);
            return kept::failed;
        }
    }
    const DWORD flushed = sync_store_directories(store);
    if (flushed != 0) {
        report(location.path, code_text(flushed));
        return kept::failed;
    }
    return kept::kept;
}

// Step 2: the new key, under its id name; wrapped under the store key of a
// locked store.
bool publish_new_key(const store_directory& store, const store_location& location,
                     const store_key* wrapping, master_key* key, char (&name)[KEY_FILE_NAME_SIZE])
{
    make_master_key(key);
    key_file_name(key->id, name);
    bool name_taken = false;
    DWORD code = 0;
    if (wrapping != nullptr) {
        wrapped_key_file_bytes file;
        encode_wrapped_key_file(*key, *wrapping, &file);
        code = publish_store_file(store.fd.get(), name, file.bytes, sizeof file.bytes, &name_taken);
    } else {
        key_file_bytes file;
        encode_key_file(*key, &file);
        code = publish_store_file(store.fd.get(), name, file.bytes, sizeof file.bytes, &name_taken);
    }
    if (code != 0 || name_taken) {
        const store_file_path id_path = path_in_store(location, name);
        report(id_path.text, name_taken ? "exists already" : code_text(code));
        return false;
    }
    return true;
}

enum class placed { done, current_appeared, failed };

// Step 3: the new key as `current`. With no `current` before, the link
// fails rather than replace one that a vurodoze -e made meanwhile, whose
// key may have no other name yet.
placed make_current(const store_directory& store, const store_location& location, const char* name,
                    bool replace_current)
{
    const int store_fd = store.fd.get();
    const temporary_name temporary = make_temporary_name();
    if (replace_current && linkat(store_fd, name, store_fd, temporary.text, 0) != 0) {
        const store_file_path id_path = path_in_store(location, name);
        report_errno(id_path.text, "cannot link the new key", errno);
        return placed::failed;
    }
    DWORD code = sync_store_directories(store);
    int error_number = 0;
    if (code == 0) {
        const int result = replace_current
                               ? renameat(store_fd, temporary.text, store_fd, CURRENT_KEY_NAME)
                               : linkat(store_fd, name, store_fd, CURRENT_KEY_NAME, 0);
        error_number = result == 0 ? 0 : errno;
    }
    if (replace_current && (code != 0 || error_number != 0)) {
        unlinkat(store_fd, temporary.text, 0);
    }
    if (code == 0 && error_number == 0) {
        code = sync_store_directories(store);
    }
    if (code != 0) {
        report(location.path, code_text(code));
        return placed::failed;
    }
    if (error_number == EEXIST && !replace_current) {
        return placed::current_appeared;
    }
    if (error_number != 0) {
        const store_file_path current_path = path_in_store(location, CURRENT_KEY_NAME);
        report_errno(current_path.text, "cannot make the new key current", error_number);
        return placed::failed;
    }
    return placed::done;
}

}  // namespace

bool rotate_store(const store_directory& store, const store_location& location,
                  const store_key* wrapping, master_key* key)
{
    kept old = keep_current_by_id(store, location);
    if (old == kept::failed) {
        return false;
    }
    char name[KEY_FILE_NAME_SIZE];
    if (!publish_new_key(store, location, wrapping, key, name)) {
        return false;
    }
    placed result = make_current(store, location, name, old == kept::kept);
    if (result == placed::current_appeared) {
        // A vurodoze -e made the first key meanwhile: the new key replaces
        // that one, once it too is kept under its id name.
        old = keep_current_by_id(store, location);
        result = old == kept::kept ? make_current(store, location, name, true) : placed::failed;
    }
    return result == placed::done;
}

int rotate_command()
{
    store_directory store;
    store_location location{};
    if (!open_store_reporting(true, &store, &location) || !lock_store(store, location)) {
        return EXIT_FAILED;
    }
    // A locked store gets a wrapped key, so its store key must be loaded.
    store_key wrapping;
    bool locked = false;
    if (!loaded_store_key_if_locked(store, location, &locked, &wrapping)) {
        return EXIT_FAILED;
    }
    master_key key;
    if (!rotate_store(store, location, locked ? &wrapping : nullptr, &key)) {
        return EXIT_FAILED;
    }
    const key_id_text id = id_text(key.id);
    std::printf("%s\n", id.text);
    char reminder[160];
    std::snprintf(reminder, sizeof reminder,
                  "backups made before now do not hold the new key %s: make a new one", id.text);
    report(location.path, reminder);
    return std::fflush(stdout) == 0 && std::ferror(stdout) == 0 ? EXIT_DONE : EXIT_FAILED;
}
