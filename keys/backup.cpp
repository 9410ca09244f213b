// `vurodoze-keys backup FILE`: the store in use as a private tar archive
// (archive_layout.h), written to a new 0600 file beside FILE and renamed
// over it, so that FILE is replaced whole or not at all.
//
// Consistent while vurodoze -e runs: a run only ever adds `current` where
// there is none, and names under which a key is known; a rotation gives the
// old key its id name before `current` changes. So `current` is read
// first, then the names: every key that was current before the backup
// began is in one or the other.
//
// Key files are copied as they are, wrapped or not, so a locked store's
// backup needs no key; its protectors file goes with them, read last, since
// it is published before any key is wrapped. The store's lock keeps lock,
// recover and remove-lock out meanwhile.
#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "keys/archive_layout.h"
#include "keys/keys.h"
#include "protect/protectors.h"
#include "protect/store_walk.h"

namespace {

// A key file as it is on disk; key is filled only where the file could be
// opened (a plain one, or a wrapped one whose store key is loaded), to tell
// two versions of one key apart from two keys.
struct stored_key {
    uint8_t id[KEY_ID_SIZE]{};
    raw_key_file file;
    int version = 0;
    master_key key;
    bool key_known = false;
    timespec modified{};
};

struct store_snapshot {
    std::vector<std::unique_ptr<stored_key>> keys;  // by id
    const stored_key* current = nullptr;
    std::vector<uint8_t> protectors;  // empty when the store is not locked
    timespec protectors_modified{};
    timespec store_modified{};
};

// Reads the key file `name` as it is into *key; *absent when it is not
// there.
DWORD read_stored_key(const store_directory& store, const char* name, const uint8_t* expected_id,
                      stored_key* key, bool* absent)
{
    key_file_facts facts{};
    const DWORD code = read_store_key_bytes(store, name, expected_id, &key->file, &facts);
    *absent = facts.absent;
    if (code != 0) {
        return code;
    }
    key->version = facts.version;
    std::memcpy(key->id, key->file.bytes.bytes + KEY_FILE_ID_OFFSET, KEY_ID_SIZE);
    key_file_facts opened{};
    key->key_known =
        read_store_key_with(store, name, expected_id, nullptr, &key->key, &opened) == 0 &&
        opened.version == key->version;
    return 0;
}

bool same_bytes(const stored_key& a, const stored_key& b)
{
    return a.file.size == b.file.size &&
           std::memcmp(a.file.bytes.bytes, b.file.bytes.bytes, a.file.size) == 0;
}

timespec modification_time(int store_fd, const char* name)
{
    struct stat status {};
    return fstatat(store_fd, name, &status, AT_SYMLINK_NOFOLLOW) == 0 ? status.st_mtim : timespec{};
}

// Adds key to the snapshot unless it holds it already; the same id with
// other bytes is an error.
// Two files of one id are the same key when their bytes are, or when both
// open to the same key (a plain key and its wrapped twin, while lock runs):
// the wrapped one is kept.
const stored_key* add_key(store_snapshot* snapshot, std::unique_ptr<stored_key> key)
{
    for (auto& held : snapshot->keys) {
        if (std::memcmp(held->id, key->id, KEY_ID_SIZE) == 0) {
            if (same_bytes(*held, *key)) {
                return held.get();
            }
            if (!held->key_known || !key->key_known ||
                sodium_memcmp(held->key.key, key->key.key, MASTER_KEY_SIZE) != 0) {
                return nullptr;
            }
            if (key->version > held->version) {
                held = std::move(key);
            }
            return held.get();
        }
    }
    snapshot->keys.push_back(std::move(key));
    return snapshot->keys.back().get();
}

// The protectors file as it is, checked as far as no key is needed.
bool read_protectors_file(const store_directory& store, const store_location& location,
                          store_snapshot* snapshot)
{
    const store_file_path path = path_in_store(location, PROTECTORS_FILE_NAME);
    const owned_fd fd(openat(store.fd.get(), PROTECTORS_FILE_NAME,
                             O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.is_open()) {
        if (errno == ENOENT) {
            return true;
        }
        report_errno(path.text, "cannot open", errno);
        return false;
    }
    struct stat status {};
    uint8_t bytes[PROTECTORS_FILE_MAX_SIZE + 1];
    transfer_result read{};
    if (fstat(fd.get(), &status) == 0 &&
        check_private_file(status, trust_facts{.caller = store.owner}) == refusal::none) {
        read = read_fully(fd.get(), bytes, sizeof bytes);
    }
    protectors_file file;
    if (read.done == 0 || read.error_number != 0 || !decode_protectors(bytes, read.done, &file)) {
        report(path.text, "damaged, or not the account's private file");
        return false;
    }
    snapshot->protectors.assign(bytes, bytes + read.done);
    snapshot->protectors_modified = status.st_mtim;
    return true;
}

bool read_snapshot(const store_directory& store, const store_location& location,
                   store_snapshot* snapshot)
{
    const int store_fd = store.fd.get();
    auto current = std::make_unique<stored_key>();
    bool current_absent = false;
    DWORD code = read_stored_key(store, CURRENT_KEY_NAME, nullptr, current.get(), &current_absent);
    if (code != 0 && !current_absent) {
        const store_file_path path = path_in_store(location, CURRENT_KEY_NAME);
        report(path.text, code_text(code));
        return false;
    }
    if (code == 0) {
        current->modified = modification_time(store_fd, CURRENT_KEY_NAME);
    }

    const store_listing listing = list_store(store_fd, location);
    if (!listing) {
        return false;
    }
    DIR* const directory = listing.get();
    bool complete = true;
    while (const dirent* entry = readdir(directory)) {
        uint8_t id[KEY_ID_SIZE];
        if (!parse_key_file_name(entry->d_name, id)) {
            // `current`, the directory's own entries, and names that no
            // reader of the store looks at.
            continue;
        }
        auto named = std::make_unique<stored_key>();
        bool absent = false;
        code = read_stored_key(store, entry->d_name, id, named.get(), &absent);
        const store_file_path path = path_in_store(location, entry->d_name);
        if (code != 0) {
            report(path.text, code_text(code));
            complete = false;
            continue;
        }
        named->modified = modification_time(store_fd, entry->d_name);
        if (add_key(snapshot, std::move(named)) == nullptr) {
            report(path.text, "another key file holds the same id with other bytes");
            complete = false;
        }
    }
    if (!complete) {
        return false;
    }
    if (!current_absent) {
        snapshot->current = add_key(snapshot, std::move(current));
        if (snapshot->current == nullptr) {
            const store_file_path path = path_in_store(location, CURRENT_KEY_NAME);
            report(path.text, "holds other bytes than the key file of its id");
            return false;
        }
    }
    if (snapshot->keys.empty()) {
        report(location.path, "the store holds no key");
        return false;
    }
    std::sort(snapshot->keys.begin(), snapshot->keys.end(), [](const auto& a, const auto& b) {
        return std::memcmp(a->id, b->id, KEY_ID_SIZE) < 0;
    });
    if (!read_protectors_file(store, location, snapshot)) {
        return false;
    }
    snapshot->store_modified = modification_time(store_fd, ".");
    return true;
}

std::string archive_path(const char* name)
{
    return std::string(ARCHIVE_FOLDER) + "/" + name;
}

bool write_entry(archive* writer, const std::string& path, mode_t type, mode_t permissions,
                 const timespec& modified, const char* hardlink, const uint8_t* data, size_t size)
{
    std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(),
                                                                   archive_entry_free);
    if (!entry) {
        return false;
    }
    archive_entry_set_pathname(entry.get(), path.c_str());
    archive_entry_set_filetype(entry.get(), type);
    archive_entry_set_perm(entry.get(), permissions);
    archive_entry_set_uid(entry.get(), geteuid());
    archive_entry_set_gid(entry.get(), getegid());
    archive_entry_set_mtime(entry.get(), modified.tv_sec, modified.tv_nsec);
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(size));
    if (hardlink != nullptr) {
        archive_entry_set_hardlink(entry.get(), hardlink);
    }
    if (archive_write_header(writer, entry.get()) != ARCHIVE_OK) {
        return false;
    }
    return size == 0 || archive_write_data(writer, data, size) == static_cast<la_ssize_t>(size);
}

// Writes the archive to fd; answers an empty text or what went wrong.
std::string write_archive(int fd, const store_snapshot& snapshot)
{
    std::unique_ptr<archive, int (*)(archive*)> writer(archive_write_new(), archive_write_free);
    if (!writer || archive_write_set_format_pax_restricted(writer.get()) != ARCHIVE_OK ||
        archive_write_open_fd(writer.get(), fd) != ARCHIVE_OK) {
        return writer ? archive_error_string(writer.get()) : "out of memory";
    }
    bool written = write_entry(writer.get(), std::string(ARCHIVE_FOLDER) + "/", AE_IFDIR, 0700,
                               snapshot.store_modified, nullptr, nullptr, 0);
    for (const auto& held : snapshot.keys) {
        if (!written) {
            break;
        }
        char name[KEY_FILE_NAME_SIZE];
        key_file_name(held->id, name);
        written = write_entry(writer.get(), archive_path(name), AE_IFREG, 0600, held->modified,
                              nullptr, held->file.bytes.bytes, held->file.size);
    }
    if (written && !snapshot.protectors.empty()) {
        written = write_entry(writer.get(), archive_path(PROTECTORS_FILE_NAME), AE_IFREG, 0600,
                              snapshot.protectors_modified, nullptr, snapshot.protectors.data(),
                              snapshot.protectors.size());
    }
    if (written && snapshot.current != nullptr) {
        char name[KEY_FILE_NAME_SIZE];
        key_file_name(snapshot.current->id, name);
        written = write_entry(writer.get(), archive_path(CURRENT_KEY_NAME), AE_IFREG, 0600,
                              snapshot.current->modified, archive_path(name).c_str(), nullptr, 0);
    }
    if (!written || archive_write_close(writer.get()) != ARCHIVE_OK) {
        const char* error = archive_error_string(writer.get());
        return error != nullptr ? error : "write failed";
    }
    return {};
}

// True when the directory open at fd is the store or lies inside it.
bool is_in_store(int fd, const store_directory& store)
{
    struct stat store_status {};
    if (fstat(store.fd.get(), &store_status) != 0) {
        return true;
    }
    owned_fd at(openat(fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (int depth = 0; at.is_open() && depth < static_cast<int>(STORE_DEPTH_MAX); ++depth) {
        struct stat status {};
        if (fstat(at.get(), &status) != 0) {
            return true;
        }
        if (status.st_dev == store_status.st_dev && status.st_ino == store_status.st_ino) {
            return true;
        }
        owned_fd parent(openat(at.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat parent_status {};
        if (!parent.is_open() || fstat(parent.get(), &parent_status) != 0) {
            return true;
        }
        if (parent_status.st_dev == status.st_dev && parent_status.st_ino == status.st_ino) {
            return false;  // "/"
        }
        at = std::move(parent);
    }
    return true;
}

// FILE split into its folder and its last name.
struct target_path {
    std::string folder;
    std::string name;
};

bool split_target(const char* target, target_path* path)
{
    std::string text(target);
    while (text.size() > 1 && text.back() == '/') {
        return false;  // names a directory
    }
    const size_t slash = text.rfind('/');
    path->folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : text.substr(0, slash));
    path->name = slash == std::string::npos ? text : text.substr(slash + 1);
    return !path->name.empty() && path->name != "." && path->name != "..";
}

int backup_to_file(const char* target, const store_directory& store, const store_snapshot& snapshot)
{
    target_path path;
    if (!split_target(target, &path)) {
        report(target, "not a file name");
        return EXIT_FAILED;
    }
    const owned_fd folder(open(path.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.is_open()) {
        report_errno(path.folder.c_str(), "cannot open the folder", errno);
        return EXIT_FAILED;
    }
    if (is_in_store(folder.get(), store)) {
        report(target, "inside the key store: a backup goes elsewhere");
        return EXIT_FAILED;
    }
    struct stat existing {};
    if (fstatat(folder.get(), path.name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(existing.st_mode)) {
            report(target, "a symbolic link: a backup is never written through one");
            return EXIT_FAILED;
        }
        if (!S_ISREG(existing.st_mode)) {
            report(target, "exists and is not a regular file");
            return EXIT_FAILED;
        }
        if (existing.st_uid != geteuid()) {
            report(target, "exists and belongs to another account");
            return EXIT_FAILED;
        }
    } else if (errno != ENOENT) {
        report_errno(target, "cannot look at", errno);
        return EXIT_FAILED;
    }

    uint8_t random[8];
    randombytes_buf(random, sizeof random);
    char hex[2 * sizeof random + 1];
    sodium_bin2hex(hex, sizeof hex, random, sizeof random);
    std::string temporary(".");
    temporary.append(path.name, 0, 200).append(".tmp-").append(hex);
    const owned_fd fd(openat(folder.get(), temporary.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.is_open()) {
        report_errno(path.folder.c_str(), "cannot write in this folder", errno);
        return EXIT_FAILED;
    }
    std::string error;
    if (fchmod(fd.get(), 0600) != 0) {
        error = std::strerror(errno);
    }
    if (error.empty()) {
        error = write_archive(fd.get(), snapshot);
    }
    if (error.empty() && fsync(fd.get()) != 0) {
        error = std::strerror(errno);
    }
    if (error.empty() &&
        renameat(folder.get(), temporary.c_str(), folder.get(), path.name.c_str()) != 0) {
        error = std::strerror(errno);
    }
    if (!error.empty()) {
        unlinkat(folder.get(), temporary.c_str(), 0);
        error.insert(0, "cannot write the backup: ");
        report(target, error.c_str());
        return EXIT_FAILED;
    }
    if (fsync(folder.get()) != 0) {
        report_errno(path.folder.c_str(), "cannot flush the folder", errno);
        return EXIT_FAILED;
    }
    std::printf("%zu key%s backed up to %s\n", snapshot.keys.size(),
                snapshot.keys.size() == 1 ? "" : "s", target);
    return std::fflush(stdout) == 0 ? EXIT_DONE : EXIT_FAILED;
}

}  // namespace

int backup_command(const char* target)
{
    const bool to_standard_output = std::strcmp(target, "-") == 0;
    if (to_standard_output && isatty(STDOUT_FILENO) != 0) {
        report("-", "standard output is a terminal: redirect it to a file or a pipe");
        return EXIT_FAILED;
    }
    store_directory store;
    store_location location{};
    if (!open_store_reporting(false, &store, &location) || !lock_store(store, location)) {
        return EXIT_FAILED;
    }
    store_snapshot snapshot;
    if (!read_snapshot(store, location, &snapshot)) {
        return EXIT_FAILED;
    }
    if (!to_standard_output) {
        return backup_to_file(target, store, snapshot);
    }
    const std::string error = write_archive(STDOUT_FILENO, snapshot);
    if (!error.empty()) {
        report("-", ("cannot write the backup: " + error).c_str());
        return EXIT_FAILED;
    }
    return EXIT_DONE;
}
