// The locked store: `lock`, `unlock`, `forget`, `recover`, `remove-lock`,
// and the two modes the PAM module runs. Formats are protect/key_file.h's
// and protect/protectors.h's; the keyring's rules protect/keyring.h's.
//
// `lock`, in an order that leaves every blob openable at every crash point:
//  1. the password, checked through PAM, the store key loaded into the
//     keyring, and a recovery code handed to the user, before anything is
//     written to the store;
//  2. the protectors file published (flushed, linked, the store flushed):
//     from here on the store is locked, and a run that makes a first key
//     makes it wrapped;
//  3. a fresh master key, wrapped, made `current` by rotation's steps, so
//     that copies of the store taken before cannot open blobs made after;
//  4. every plain key wrapped into a new file under a temporary name,
//     flushed, and renamed over its own name, so a plain file goes only
//     once its wrapped twin is on disk; the store flushed, and scanned
//     again until a scan finds no plain key, since a vurodoze -e may run
//     alongside.
// `remove-lock` runs step 4 the other way, and drops the protectors file
// last. A protectors file is replaced by writing a new one under a
// temporary name, flushed, renamed over it, and the store flushed.
#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "keys/keys.h"
#include "keys/secrets.h"
#include "protect/keyring.h"
#include "protect/protectors.h"
#include "protect/store_walk.h"

namespace {

// Exit statuses of the PAM module's modes (locked-interface.md).
constexpr int PAM_MODE_DONE = 0;
constexpr int PAM_MODE_FAILED = 1;
constexpr int PAM_MODE_NOT_LOCKED = 10;
constexpr int PAM_MODE_WRONG_PASSWORD = 11;

// Writes bytes to a new flushed file under a temporary name and renames it
// over `name`: `name` holds its old bytes or the new ones, whole.
bool replace_store_file(const store_directory& store, const store_location& location,
                        const char* name, const uint8_t* bytes, size_t size)
{
    const int store_fd = store.fd.get();
    const temporary_name temporary = make_temporary_name();
    bool taken = false;
    const DWORD code = publish_store_file(store_fd, temporary.text, bytes, size, &taken);
    const store_file_path path = path_in_store(location, name);
    if (code != 0 || taken) {
        report(path.text, taken ? "a temporary name was taken" : code_text(code));
        return false;
    }
    if (renameat(store_fd, temporary.text, store_fd, name) != 0) {
        report_errno(path.text, "cannot replace", errno);
        unlinkat(store_fd, temporary.text, 0);
        return false;
    }
    return true;
}

bool flush_store(const store_directory& store, const store_location& location)
{
    const DWORD code = sync_store_directories(store);
    if (code != 0) {
        report(location.path, code_text(code));
    }
    return code == 0;
}

// The key file bytes of key in the given version.
std::vector<uint8_t> key_file_of(const master_key& key, const store_key& wrapping, int version)
{
    if (version == 2) {
        wrapped_key_file_bytes file;
        encode_wrapped_key_file(key, wrapping, &file);
        return {file.bytes, file.bytes + sizeof file.bytes};
    }
    key_file_bytes file;
    encode_key_file(key, &file);
    std::vector<uint8_t> bytes(file.bytes, file.bytes + sizeof file.bytes);
    return bytes;
}

// Names in the store that are key files by their id.
bool list_key_names(const store_directory& store, const store_location& location,
                    std::vector<std::string>* names)
{
    const store_listing listing = list_store(store.fd.get(), location);
    if (!listing) {
        return false;
    }
    DIR* const directory = listing.get();
    names->clear();
    while (const dirent* entry = readdir(directory)) {
        uint8_t id[KEY_ID_SIZE];
        if (parse_key_file_name(entry->d_name, id)) {
            names->emplace_back(entry->d_name);
        }
    }
    return true;
}

enum class converted { unchanged, changed, failed };

// Rewrites the key file `name` in version `version` when it is in the
// other one.
converted convert_key_file(const store_directory& store, const store_location& location,
                           const char* name, const uint8_t* expected_id, const store_key& wrapping,
                           int version, master_key* key)
{
    key_file_facts facts{};
    const DWORD code = read_store_key_with(store, name, expected_id, &wrapping, key, &facts);
    if (code != 0) {
        if (facts.absent) {
            return converted::unchanged;
        }
        const store_file_path path = path_in_store(location, name);
        report(path.text, code_text(code));
        return converted::failed;
    }
    if (facts.version == version) {
        return converted::unchanged;
    }
    const std::vector<uint8_t> bytes = key_file_of(*key, wrapping, version);
    return replace_store_file(store, location, name, bytes.data(), bytes.size())
               ? converted::changed
               : converted::failed;
}

// Brings `current` to the version too, as a second name of its id file, so
// that it keeps the two links that tell runs its name is on disk.
converted convert_current(const store_directory& store, const store_location& location,
                          const store_key& wrapping, int version)
{
    master_key key;
    key_file_facts facts{};
    const DWORD code =
        read_store_key_with(store, CURRENT_KEY_NAME, nullptr, &wrapping, &key, &facts);
    if (code != 0 || facts.version == version) {
        if (code != 0 && !facts.absent) {
            const store_file_path path = path_in_store(location, CURRENT_KEY_NAME);
            report(path.text, code_text(code));
            return converted::failed;
        }
        return converted::unchanged;
    }
    char name[KEY_FILE_NAME_SIZE];
    key_file_name(key.id, name);
    master_key named;
    key_file_facts named_facts{};
    const DWORD named_code =
        read_store_key_with(store, name, key.id, &wrapping, &named, &named_facts);
    const bool named_ready = named_code == 0 && named_facts.version == version &&
                             sodium_memcmp(named.key, key.key, MASTER_KEY_SIZE) == 0;
    if (!named_ready) {
        if (named_code != 0 && !named_facts.absent) {
            const store_file_path path = path_in_store(location, name);
            report(path.text, code_text(named_code));
            return converted::failed;
        }
        const std::vector<uint8_t> bytes = key_file_of(key, wrapping, version);
        if (!replace_store_file(store, location, name, bytes.data(), bytes.size())) {
            return converted::failed;
        }
    }
    const int store_fd = store.fd.get();
    const temporary_name temporary = make_temporary_name();
    if (!flush_store(store, location) || linkat(store_fd, name, store_fd, temporary.text, 0) != 0) {
        return converted::failed;
    }
    if (renameat(store_fd, temporary.text, store_fd, CURRENT_KEY_NAME) != 0) {
        const store_file_path path = path_in_store(location, CURRENT_KEY_NAME);
        report_errno(path.text, "cannot replace", errno);
        unlinkat(store_fd, temporary.text, 0);
        return converted::failed;
    }
    return converted::changed;
}

// Step 4 of lock (version 2), or of remove-lock (version 1): scans until a
// scan changes nothing.
bool convert_every_key(const store_directory& store, const store_location& location,
                       const store_key& wrapping, int version)
{
    for (;;) {
        bool changed = false;
        std::vector<std::string> names;
        if (!list_key_names(store, location, &names)) {
            return false;
        }
        for (const std::string& name : names) {
            uint8_t id[KEY_ID_SIZE];
            static_cast<void>(parse_key_file_name(name.c_str(), id));
            master_key key;
            const converted result =
                convert_key_file(store, location, name.c_str(), id, wrapping, version, &key);
            if (result == converted::failed) {
                return false;
            }
            changed = changed || result == converted::changed;
        }
        const converted current = convert_current(store, location, wrapping, version);
        if (current == converted::failed || !flush_store(store, location)) {
            return false;
        }
        if (!changed && current == converted::unchanged) {
            return true;
        }
    }
}

enum class read_outcome { read, absent, failed };

// The store's protectors file, whole.
read_outcome read_protectors(const store_directory& store, protectors_file* file)
{
    const owned_fd fd(openat(store.fd.get(), PROTECTORS_FILE_NAME,
                             O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.is_open()) {
        return errno == ENOENT ? read_outcome::absent : read_outcome::failed;
    }
    struct stat status {};
    if (fstat(fd.get(), &status) != 0 ||
        check_private_file(status, trust_facts{.caller = store.owner}) != refusal::none) {
        return read_outcome::failed;
    }
    uint8_t bytes[PROTECTORS_FILE_MAX_SIZE + 1];
    const transfer_result read = read_fully(fd.get(), bytes, sizeof bytes);
    if (read.error_number != 0 || !decode_protectors(bytes, read.done, file)) {
        return read_outcome::failed;
    }
    return read_outcome::read;
}

// Opens the store and reads its protectors file; reports and answers false
// when the store is not locked or the file is unreadable. With exclusive,
// the store's lock is taken before the read: a command that writes the
// protectors file back must not write what it read before another lock,
// recover or remove-lock changed it, or the file could name a store key
// that no longer wraps the keys.
bool open_locked_store(store_directory* store, store_location* location, protectors_file* file,
                       bool exclusive = false)
{
    if (!open_store_reporting(false, store, location) ||
        (exclusive && !lock_store(*store, *location))) {
        return false;
    }
    const read_outcome outcome = read_protectors(*store, file);
    if (outcome != read_outcome::read) {
        const store_file_path path = path_in_store(*location, PROTECTORS_FILE_NAME);
        report(outcome == read_outcome::absent ? location->path : path.text,
               outcome == read_outcome::absent ? "the store is not locked"
                                               : "damaged or not the account's private file");
    }
    return outcome == read_outcome::read;
}

bool load_reporting(const store_key& key)
{
    const int error_number = load_store_key(key);
    if (error_number != 0) {
        report_errno(nullptr, "cannot load the store key into the keyring", error_number);
    }
    return error_number == 0;
}

// The protectors file of a fresh store key: the password and the recovery
// code. The code is handed to the user by the caller.
bool make_protectors(const store_key& key, const secret_line& password, const recovery_code& code,
                     protectors_file* file)
{
    std::memcpy(file->store_key_id, key.id, STORE_KEY_ID_SIZE);
    protector_record by_password;
    if (!wrap_under_password(*file, key, password.text, password.size, PASSWORD_OPSLIMIT,
                             PASSWORD_MEMLIMIT, &by_password)) {
        report(nullptr, "out of memory for the password's key derivation");
        return false;
    }
    set_protector(file, std::move(by_password));
    protector_record by_code;
    wrap_under_recovery_code(*file, key, code.symbols, RECOVERY_RANDOM_SYMBOLS, &by_code);
    set_protector(file, std::move(by_code));
    return true;
}

// The login password, asked and checked through PAM; an empty one is
// refused before PAM is asked.
bool read_login_password(const lock_options& options, secret_line* password)
{
    if (!read_secret("Login password: ", options.password_stdin, password)) {
        return false;
    }
    if (password->size == 0) {
        report(nullptr, "an empty password cannot lock the store");
        return false;
    }
    if (!login_password_accepted(*password)) {
        report(nullptr, "the login password was not accepted");
        return false;
    }
    return true;
}

// Steps 3 and 4, also to finish a lock that a crash cut short.
bool finish_lock(const store_directory& store, const store_location& location, const store_key& key,
                 bool fresh_key)
{
    if (fresh_key) {
        master_key current;
        if (!rotate_store(store, location, &key, &current)) {
            return false;
        }
    }
    return convert_every_key(store, location, key, 2);
}

int done_with(const char* message)
{
    std::printf("%s\n", message);
    return std::fflush(stdout) == 0 && std::ferror(stdout) == 0 ? EXIT_DONE : EXIT_FAILED;
}

}  // namespace

bool loaded_store_key_if_locked(const store_directory& store, const store_location& location,
                                bool* locked, store_key* key)
{
    const DWORD code = store_lock_marker(store, locked, key->id);
    if (code != 0) {
        const store_file_path path = path_in_store(location, PROTECTORS_FILE_NAME);
        report(path.text, code_text(code));
        return false;
    }
    if (*locked && find_loaded_store_key(key) != 0) {
        report(location.path,
               "the store is locked and its key is not loaded: run vurodoze-keys unlock first");
        return false;
    }
    return true;
}

int lock_command(const lock_options& options)
{
    store_directory store;
    store_location location{};
    if (!open_store_reporting(true, &store, &location) || !lock_store(store, location)) {
        return EXIT_FAILED;
    }
    store_key key;
    bool locked = false;
    const DWORD marker = store_lock_marker(store, &locked, key.id);
    if (marker != 0) {
        const store_file_path path = path_in_store(location, PROTECTORS_FILE_NAME);
        report(path.text, code_text(marker));
        return EXIT_FAILED;
    }
    if (locked) {
        // Locked already, perhaps by a lock that a crash cut short: with the
        // key loaded, what is left of it is finished.
        if (find_loaded_store_key(&key) != 0) {
            report(location.path,
                   "the store is locked already; run vurodoze-keys unlock to load its key");
            return EXIT_FAILED;
        }
        key_file_facts facts{};
        master_key current;
        const DWORD code =
            read_store_key_with(store, CURRENT_KEY_NAME, nullptr, &key, &current, &facts);
        if (!finish_lock(store, location, key, code != 0 || facts.version != 2)) {
            return EXIT_FAILED;
        }
        return done_with("the store was locked already; every key in it is wrapped");
    }
    secret_line password;
    if (!read_login_password(options, &password)) {
        return EXIT_FAILED;
    }
    make_store_key(&key);
    recovery_code code;
    make_recovery_code(&code);
    protectors_file file;
    // The keyring first: a kernel without persistent keyrings refuses
    // before the user has written a code down for nothing.
    if (!make_protectors(key, password, code, &file) || !load_reporting(key)) {
        return EXIT_FAILED;
    }
    if (!deliver_recovery_code(code, options.recovery_code_file)) {
        static_cast<void>(forget_store_key(key.id));
        return EXIT_FAILED;
    }
    const std::vector<uint8_t> bytes = encode_protectors(file);
    bool taken = false;
    const DWORD published = publish_store_file(store.fd.get(), PROTECTORS_FILE_NAME, bytes.data(),
                                               bytes.size(), &taken);
    if (published != 0 || taken) {
        const store_file_path path = path_in_store(location, PROTECTORS_FILE_NAME);
        report(path.text, taken ? "exists already" : code_text(published));
        return EXIT_FAILED;
    }
    if (!flush_store(store, location) || !finish_lock(store, location, key, true)) {
        return EXIT_FAILED;
    }
    return done_with(
        "locked: a new key is current, every key is wrapped, and the store key is "
        "loaded for this account");
}

int unlock_command(const lock_options& options)
{
    store_directory store;
    store_location location{};
    protectors_file file;
    if (!open_locked_store(&store, &location, &file)) {
        return EXIT_FAILED;
    }
    const protector_record* record = find_protector(file, PROTECTOR_PASSWORD);
    secret_line password;
    if (record == nullptr || !read_secret("Login password: ", options.password_stdin, &password)) {
        if (record == nullptr) {
            report(location.path, "the store's lock has no password: run vurodoze-keys recover");
        }
        return EXIT_FAILED;
    }
    store_key key;
    if (!open_with_password(file, *record, password.text, password.size, &key)) {
        report(location.path,
               "the password does not open the store's lock; if it was changed outside PAM, "
               "run vurodoze-keys recover");
        return EXIT_FAILED;
    }
    return load_reporting(key) ? done_with("the store key is loaded") : EXIT_FAILED;
}

int forget_command()
{
    store_directory store;
    store_location location{};
    protectors_file file;
    if (!open_locked_store(&store, &location, &file)) {
        return EXIT_FAILED;
    }
    const int error_number = forget_store_key(file.store_key_id);
    if (error_number == ENOKEY) {
        return done_with("the store key was not loaded");
    }
    if (error_number != 0) {
        report_errno(nullptr, "cannot drop the store key from the keyring", error_number);
        return EXIT_FAILED;
    }
    return done_with("the store key is no longer loaded");
}

int recover_command(const lock_options& options)
{
    store_directory store;
    store_location location{};
    protectors_file file;
    if (!open_locked_store(&store, &location, &file, true)) {
        return EXIT_FAILED;
    }
    const protector_record* record = find_protector(file, PROTECTOR_RECOVERY_CODE);
    secret_line typed;
    if (record == nullptr || !read_secret("Recovery code: ", options.password_stdin, &typed)) {
        if (record == nullptr) {
            report(location.path, "the store's lock has no recovery code");
        }
        return EXIT_FAILED;
    }
    recovery_code old_code;
    store_key key;
    if (!parse_recovery_code(typed.text, typed.size, &old_code) ||
        !open_with_recovery_code(file, *record, old_code.symbols, RECOVERY_RANDOM_SYMBOLS, &key)) {
        report(nullptr, "that is not this store's recovery code");
        return EXIT_FAILED;
    }
    secret_line password;
    if (!read_login_password(options, &password)) {
        return EXIT_FAILED;
    }
    // Every other kind of protector is kept as it is; the two renewed.
    recovery_code code;
    make_recovery_code(&code);
    if (!make_protectors(key, password, code, &file) ||
        !deliver_recovery_code(code, options.recovery_code_file)) {
        return EXIT_FAILED;
    }
    const std::vector<uint8_t> bytes = encode_protectors(file);
    if (!replace_store_file(store, location, PROTECTORS_FILE_NAME, bytes.data(), bytes.size()) ||
        !flush_store(store, location) || !load_reporting(key)) {
        return EXIT_FAILED;
    }
    return done_with(
        "the lock now opens with the login password and the new recovery code; "
        "the old code no longer works; the store key is loaded");
}

int remove_lock_command()
{
    store_directory store;
    store_location location{};
    protectors_file file;
    if (!open_locked_store(&store, &location, &file, true)) {
        return EXIT_FAILED;
    }
    store_key key;
    std::memcpy(key.id, file.store_key_id, STORE_KEY_ID_SIZE);
    if (find_loaded_store_key(&key) != 0) {
        report(location.path, "the store key is not loaded: run vurodoze-keys unlock first");
        return EXIT_FAILED;
    }
    if (!convert_every_key(store, location, key, 1)) {
        return EXIT_FAILED;
    }
    if (unlinkat(store.fd.get(), PROTECTORS_FILE_NAME, 0) != 0) {
        const store_file_path path = path_in_store(location, PROTECTORS_FILE_NAME);
        report_errno(path.text, "cannot remove", errno);
        return EXIT_FAILED;
    }
    if (!flush_store(store, location)) {
        return EXIT_FAILED;
    }
    static_cast<void>(forget_store_key(key.id));
    return done_with("the store is a plain store again: its key files are not wrapped");
}

int pam_unlock_command()
{
    secret_line password;
    const bool read = read_secret_quietly(&password);
    store_directory store;
    if (open_store(false, &store) != 0) {
        // No store, or one refused: nothing that a login could unlock.
        bool exists = true;
        store_location location{};
        exists = find_store_location(&location) == 0 && access(location.path, F_OK) == 0;
        return exists ? PAM_MODE_FAILED : PAM_MODE_NOT_LOCKED;
    }
    protectors_file file;
    const read_outcome outcome = read_protectors(store, &file);
    if (outcome != read_outcome::read) {
        return outcome == read_outcome::absent ? PAM_MODE_NOT_LOCKED : PAM_MODE_FAILED;
    }
    const protector_record* record = find_protector(file, PROTECTOR_PASSWORD);
    store_key key;
    if (!read || record == nullptr ||
        !open_with_password(file, *record, password.text, password.size, &key)) {
        return PAM_MODE_WRONG_PASSWORD;
    }
    return load_store_key(key) == 0 ? PAM_MODE_DONE : PAM_MODE_FAILED;
}

int pam_password_command()
{
    secret_line old_password;
    secret_line new_password;
    if (!read_secret_quietly(&old_password) || !read_secret_quietly(&new_password) ||
        new_password.size == 0) {
        return PAM_MODE_FAILED;
    }
    store_directory store;
    store_location location{};
    if (open_store(false, &store) != 0) {
        return find_store_location(&location) == 0 && access(location.path, F_OK) == 0
                   ? PAM_MODE_FAILED
                   : PAM_MODE_NOT_LOCKED;
    }
    static_cast<void>(find_store_location(&location));
    // Held from the read to the replacement, so that no recover in between
    // is undone.
    if (!lock_store(store, location)) {
        return PAM_MODE_FAILED;
    }
    protectors_file file;
    const read_outcome outcome = read_protectors(store, &file);
    if (outcome != read_outcome::read) {
        return outcome == read_outcome::absent ? PAM_MODE_NOT_LOCKED : PAM_MODE_FAILED;
    }
    const protector_record* record = find_protector(file, PROTECTOR_PASSWORD);
    store_key key;
    bool opened = old_password.size != 0 && record != nullptr &&
                  open_with_password(file, *record, old_password.text, old_password.size, &key);
    if (!opened) {
        // The key loaded at login serves as well as the old password.
        std::memcpy(key.id, file.store_key_id, STORE_KEY_ID_SIZE);
        opened = find_loaded_store_key(&key) == 0;
    }
    if (!opened) {
        return PAM_MODE_WRONG_PASSWORD;
    }
    protector_record by_password;
    if (!wrap_under_password(file, key, new_password.text, new_password.size, PASSWORD_OPSLIMIT,
                             PASSWORD_MEMLIMIT, &by_password)) {
        return PAM_MODE_FAILED;
    }
    set_protector(&file, std::move(by_password));
    const std::vector<uint8_t> bytes = encode_protectors(file);
    if (!replace_store_file(store, location, PROTECTORS_FILE_NAME, bytes.data(), bytes.size()) ||
        !flush_store(store, location)) {
        return PAM_MODE_FAILED;
    }
    return PAM_MODE_DONE;
}

void print_lock_status(const store_directory& store)
{
    store_key key;
    bool locked = false;
    if (store_lock_marker(store, &locked, key.id) != 0) {
        std::printf(
            "Locked:    yes, but its protectors file is damaged or not the account's own\n");
        return;
    }
    if (!locked) {
        std::printf("Locked:    no (key files are plain; vurodoze-keys lock wraps them)\n");
        return;
    }
    static_assert(STORE_KEY_ID_SIZE == KEY_ID_SIZE);
    const key_id_text id = id_text(key.id);
    std::printf("Locked:    yes, store key %s, %s\n", id.text,
                find_loaded_store_key(&key) == 0
                    ? "loaded"
                    : "not loaded (vurodoze-keys unlock, or a login with the password)");
}
