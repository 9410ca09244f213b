// `vurodoze-keys restore FILE`: every key of a backup archive
// (archive_layout.h) into the store in use. The whole archive is read and
// checked before anything is written, so an archive holding anything but
// the store's own files, or a key that is damaged, misnamed or at odds with
// one in the store, changes nothing. Keys go in as new files, never over an
// existing name; `current` is set only where the store has none.
//
// Locked stores: an archive's protectors file goes only into an empty store
// (which it then locks, published before any key), or into a store locked
// under the same store key, where it is not needed. Into a locked store
// every key goes wrapped: a plain key of the archive is wrapped on the way
// in, which needs the store key loaded; a wrapped key under the store's
// own store key goes in as it is. A plain key and its wrapped twin of the
// same id are one key. Into a plain store, wrapped keys go in plain, which
// needs their store key loaded.
#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "keys/archive_layout.h"
#include "keys/keys.h"
#include "protect/keyring.h"
#include "protect/protectors.h"

namespace {

// A name of the archive's folder, as an entry or a hard link names it.
struct archive_name {
    bool is_folder = false;      // "vurodoze" itself
    bool is_current = false;     // "vurodoze/current"
    bool is_key = false;         // "vurodoze/<id>.key"
    bool is_protectors = false;  // "vurodoze/protectors"
    uint8_t id[KEY_ID_SIZE]{};
};

// Reads a path of the archive. Answers the reason it is refused, or null.
// "." names and repeated slashes are dropped, as tar drops them.
const char* parse_archive_path(const char* path, archive_name* name)
{
    if (path == nullptr || path[0] == '\0') {
        return "an entry without a name";
    }
    if (path[0] == '/') {
        return "an absolute path";
    }
    std::vector<std::string> parts;
    std::string part;
    for (const char* c = path;; ++c) {
        if (*c == '/' || *c == '\0') {
            if (part == "..") {
                return "a path with ..";
            }
            if (!part.empty() && part != ".") {
                parts.push_back(part);
            }
            part.clear();
            if (*c == '\0') {
                break;
            }
        } else {
            part.push_back(*c);
        }
    }
    if (parts.empty() || parts.size() > 2 || parts[0] != ARCHIVE_FOLDER) {
        return "a path outside the archive's vurodoze/ folder";
    }
    if (parts.size() == 1) {
        name->is_folder = true;
    } else if (parts[1] == CURRENT_KEY_NAME) {
        name->is_current = true;
    } else if (parts[1] == PROTECTORS_FILE_NAME) {
        name->is_protectors = true;
    } else if (parse_key_file_name(parts[1].c_str(), name->id)) {
        name->is_key = true;
    } else {
        return "a file that is not a key of the store";
    }
    return nullptr;
}

// One regular entry of the archive: a key under its id name, or `current`.
struct key_entry {
    archive_name name;
    std::unique_ptr<raw_key_file> file = std::make_unique<raw_key_file>();
    int version = 0;
    // Filled where the file opens: a plain key, or a wrapped one whose store
    // key is loaded.
    std::unique_ptr<master_key> key = std::make_unique<master_key>();
    bool key_known = false;
    uint8_t id[KEY_ID_SIZE]{};
};

// One hard link between `current` and a key name, in either direction.
struct link_entry {
    archive_name name;
    archive_name target;
};

// What restore puts in the store: each key once, by id.
struct restored_key {
    const key_entry* entry = nullptr;
    bool already_there = false;  // the store holds the same key under its id name
};

struct archive_contents {
    std::vector<key_entry> keys;
    std::vector<link_entry> links;
    std::vector<uint8_t> protectors;  // empty when the archive has none
    protectors_file protectors_read;
    // Resolved from the above.
    std::vector<restored_key> distinct;
    const key_entry* current = nullptr;
};

// Reads one regular entry of exactly `size` bytes into bytes, and no more.
const char* read_entry_bytes(archive* reader, uint8_t* bytes, size_t size)
{
    size_t done = 0;
    while (done < size) {
        const la_ssize_t got = archive_read_data(reader, bytes + done, size - done);
        if (got <= 0) {
            return "a truncated or corrupt archive";
        }
        done += static_cast<size_t>(got);
    }
    uint8_t extra = 0;
    if (archive_read_data(reader, &extra, 1) != 0) {
        return "a truncated or corrupt archive";
    }
    return nullptr;
}

// Reads a key file entry, plain (85 bytes) or wrapped (109). A plain one is
// checked whole here; a wrapped one's tag once its store key is known.
const char* read_key_entry(archive* reader, archive_entry* entry, key_entry* read)
{
    const la_int64_t size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : -1;
    if (size != static_cast<la_int64_t>(KEY_FILE_SIZE) &&
        size != static_cast<la_int64_t>(WRAPPED_KEY_FILE_SIZE)) {
        return size > static_cast<la_int64_t>(WRAPPED_KEY_FILE_SIZE)
                   ? "an oversized entry, larger than a key file"
                   : "an entry of no key file's size";
    }
    read->file->size = static_cast<size_t>(size);
    if (const char* refused = read_entry_bytes(reader, read->file->bytes.bytes, read->file->size)) {
        return refused;
    }
    read->version = key_file_version(read->file->bytes.bytes, read->file->size);
    std::memcpy(read->id, read->file->bytes.bytes + KEY_FILE_ID_OFFSET, KEY_ID_SIZE);
    if (read->version == 1) {
        key_file_bytes plain;
        std::memcpy(plain.bytes, read->file->bytes.bytes, KEY_FILE_SIZE);
        read->key_known = decode_key_file(plain, read->key.get());
        return read->key_known ? nullptr : "a damaged key file (magic, version or checksum)";
    }
    return read->version == 2 ? nullptr : "a damaged key file (magic or version)";
}

const char* read_protectors_entry(archive* reader, archive_entry* entry, archive_contents* contents)
{
    const la_int64_t size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : -1;
    if (size <= 0 || size > static_cast<la_int64_t>(PROTECTORS_FILE_MAX_SIZE)) {
        return "a protectors file of no possible size";
    }
    contents->protectors.resize(static_cast<size_t>(size));
    if (const char* refused =
            read_entry_bytes(reader, contents->protectors.data(), contents->protectors.size())) {
        return refused;
    }
    return decode_protectors(contents->protectors.data(), contents->protectors.size(),
                             &contents->protectors_read)
               ? nullptr
               : "a damaged protectors file";
}

// Takes in one entry; answers why it is refused, or null.
const char* take_entry(archive* reader, archive_entry* entry, archive_contents* contents,
                       std::vector<std::string>* seen)
{
    const char* path = archive_entry_pathname(entry);
    archive_name name;
    if (const char* refused = parse_archive_path(path, &name)) {
        return refused;
    }
    for (const auto& earlier : *seen) {
        if (earlier == path) {
            return "an entry that comes twice";
        }
    }
    seen->emplace_back(path);
    const mode_t type = archive_entry_filetype(entry);
    if (const char* hardlink = archive_entry_hardlink(entry)) {
        archive_name target;
        if (parse_archive_path(hardlink, &target) != nullptr ||
            !((name.is_current && target.is_key) || (name.is_key && target.is_current)) ||
            archive_entry_size(entry) != 0) {
            return "a hard link other than current to a key of the archive";
        }
        contents->links.push_back({name, target});
        return nullptr;
    }
    if (type == AE_IFLNK) {
        return "a symbolic link";
    }
    if (type == AE_IFCHR || type == AE_IFBLK || type == AE_IFIFO || type == AE_IFSOCK) {
        return "a device or other special file";
    }
    if (name.is_folder) {
        return type == AE_IFDIR ? nullptr : "the vurodoze/ folder as something else";
    }
    if (type != AE_IFREG) {
        return "an entry that is not a regular file";
    }
    if (name.is_protectors) {
        return read_protectors_entry(reader, entry, contents);
    }
    key_entry read{name};
    if (const char* refused = read_key_entry(reader, entry, &read)) {
        return refused;
    }
    if (name.is_key && std::memcmp(read.id, name.id, KEY_ID_SIZE) != 0) {
        return "a key file whose name is not its key's id";
    }
    contents->keys.push_back(std::move(read));
    return nullptr;
}

const key_entry* find_entry(const archive_contents& contents, const archive_name& name)
{
    for (const auto& entry : contents.keys) {
        if (entry.name.is_current == name.is_current && entry.name.is_key == name.is_key &&
            (!name.is_key || std::memcmp(entry.name.id, name.id, KEY_ID_SIZE) == 0)) {
            return &entry;
        }
    }
    return nullptr;
}

bool same_bytes(const key_entry& a, const key_entry& b)
{
    return a.file->size == b.file->size &&
           std::memcmp(a.file->bytes.bytes, b.file->bytes.bytes, a.file->size) == 0;
}

// Adds a key to the distinct keys. The same id is the same key when the
// bytes are the same, or when both open to the same key (a plain key and
// its wrapped twin): the wrapped one is kept. Otherwise it is refused.
const char* add_distinct(archive_contents* contents, const key_entry* entry)
{
    for (auto& held : contents->distinct) {
        if (std::memcmp(held.entry->id, entry->id, KEY_ID_SIZE) == 0) {
            if (same_bytes(*held.entry, *entry)) {
                return nullptr;
            }
            if (!held.entry->key_known || !entry->key_known) {
                return "two files of one id, one wrapped under a store key that is not loaded";
            }
            if (sodium_memcmp(held.entry->key->key, entry->key->key, MASTER_KEY_SIZE) != 0) {
                return "two keys with the same id and other bytes";
            }
            if (entry->version > held.entry->version) {
                held.entry = entry;
            }
            return nullptr;
        }
    }
    contents->distinct.push_back({entry});
    return nullptr;
}

// Resolves the hard links once every entry is in, and gathers each key
// once. A link must name a regular entry of the archive, and a key name
// linked to `current` must be current's id.
const char* resolve(archive_contents* contents)
{
    for (const auto& entry : contents->keys) {
        if (entry.name.is_current) {
            contents->current = &entry;
        }
        if (const char* refused = add_distinct(contents, &entry)) {
            return refused;
        }
    }
    for (const auto& link : contents->links) {
        const key_entry* target = find_entry(*contents, link.target);
        if (target == nullptr) {
            return "a hard link other than current to a key of the archive";
        }
        if (link.name.is_current) {
            if (contents->current != nullptr) {
                return "an entry that comes twice";
            }
            contents->current = target;
        } else if (std::memcmp(target->id, link.name.id, KEY_ID_SIZE) != 0) {
            return "a key file whose name is not its key's id";
        }
    }
    return contents->distinct.empty() ? "no key at all" : nullptr;
}

// Opens the archive's wrapped keys whose store key is loaded, checking
// their tags.
const char* open_wrapped_entries(archive_contents* contents)
{
    for (auto& entry : contents->keys) {
        if (entry.version != 2) {
            continue;
        }
        store_key loaded;
        std::memcpy(loaded.id, wrapped_key_file_store_key_id(entry.file->bytes.bytes),
                    STORE_KEY_ID_SIZE);
        if (find_loaded_store_key(&loaded) != 0) {
            continue;
        }
        if (!decode_wrapped_key_file(entry.file->bytes.bytes, loaded, entry.key.get())) {
            return "a damaged wrapped key file (its tag does not match)";
        }
        entry.key_known = true;
    }
    return nullptr;
}

// Reads the whole archive at fd into contents; answers why it is refused,
// or an empty text.
std::string read_archive(int fd, archive_contents* contents)
{
    std::unique_ptr<archive, int (*)(archive*)> reader(archive_read_new(), archive_read_free);
    if (!reader) {
        return "out of memory";
    }
    // tar in its forms, plain or compressed as tar itself compresses. The
    // filters that would run an outside program are not offered.
    archive_read_support_format_tar(reader.get());
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_filter_bzip2(reader.get());
    archive_read_support_filter_xz(reader.get());
    archive_read_support_filter_zstd(reader.get());
    if (archive_read_open_fd(reader.get(), fd, 10240) != ARCHIVE_OK) {
        return std::string("not an archive that restore reads: ") +
               archive_error_string(reader.get());
    }
    std::vector<std::string> seen;
    for (size_t count = 0;; ++count) {
        archive_entry* entry = nullptr;
        const int result = archive_read_next_header(reader.get(), &entry);
        if (result == ARCHIVE_EOF) {
            break;
        }
        if (result != ARCHIVE_OK) {
            const char* error = archive_error_string(reader.get());
            return std::string("a truncated or corrupt archive") +
                   (error != nullptr ? std::string(": ") + error : std::string());
        }
        if (count == ARCHIVE_ENTRIES_MAX) {
            return "more entries than any store holds";
        }
        if (const char* refused = take_entry(reader.get(), entry, contents, &seen)) {
            const char* path = archive_entry_pathname(entry);
            return std::string(refused) + " (" + (path != nullptr ? path : "") + ")";
        }
    }
    const char* refused = open_wrapped_entries(contents);
    if (refused == nullptr) {
        refused = resolve(contents);
    }
    return refused != nullptr ? refused : "";
}

// As root, the store in use may be another account's: HOME or
// XDG_DATA_HOME pointing into its home, as sudo leaves them. Files made
// there would be root's, and the account's own runs would refuse its store
// (code 5) with no way to repair it alone. The nearest existing directory
// on the store's path tells whose it is.
bool refuse_other_accounts_store(const store_location& location, const char* source)
{
    if (geteuid() != 0) {
        return false;
    }
    std::string path(location.path, location.length);
    struct stat status {};
    while (stat(path.c_str(), &status) != 0 && path.size() > 1) {
        const size_t slash = path.rfind('/');
        path.resize(slash == 0 ? 1 : slash);
    }
    if (status.st_uid == 0) {
        return false;
    }
    const passwd* entry = getpwuid(status.st_uid);
    std::string user;
    if (entry != nullptr) {
        user = entry->pw_name;
    } else {
        user.append("#").append(std::to_string(status.st_uid));
    }
    std::string cause("belongs to ");
    cause.append(user)
        .append(
            ": restoring it as root would leave files that account cannot use; "
            "run instead: runuser -u ")
        .append(user)
        .append(" -- vurodoze-keys restore ")
        .append(source);
    report(location.path, cause.c_str());
    return true;
}

// Compares the archive with the store: a key already there under its id
// name with the same bytes is left alone; one with other bytes, or a
// damaged or refused file by that name, refuses the whole restore.
bool check_against_store(const store_directory& store, const store_location& location,
                         archive_contents* contents, bool* store_has_current)
{
    bool fine = true;
    for (auto& restored : contents->distinct) {
        char name[KEY_FILE_NAME_SIZE];
        key_file_name(restored.entry->id, name);
        master_key existing;
        bool absent = false;
        const DWORD code = read_store_key(store, name, restored.entry->id, &existing, &absent);
        if (absent) {
            continue;
        }
        const store_file_path path = path_in_store(location, name);
        if (code != 0) {
            report(path.text, code_text(code));
            fine = false;
        } else if (!restored.entry->key_known ||
                   sodium_memcmp(existing.key, restored.entry->key->key, MASTER_KEY_SIZE) != 0) {
            report(path.text, "holds another key under the same id as the archive's");
            fine = false;
        } else {
            restored.already_there = true;
        }
    }
    master_key current;
    bool absent = false;
    const DWORD code = read_store_key(store, CURRENT_KEY_NAME, nullptr, &current, &absent);
    *store_has_current = !absent;
    const store_file_path path = path_in_store(location, CURRENT_KEY_NAME);
    if (code == ERROR_ACCESS_DENIED) {
        report(path.text, code_text(code));
        return false;
    }
    if (code == 0) {
        for (const auto& restored : contents->distinct) {
            if (std::memcmp(restored.entry->id, current.id, KEY_ID_SIZE) == 0 &&
                (!restored.entry->key_known ||
                 sodium_memcmp(restored.entry->key->key, current.key, MASTER_KEY_SIZE) != 0)) {
                report(path.text, "holds another key under the same id as the archive's");
                fine = false;
            }
        }
    }
    return fine;
}

// The bytes a restored key goes in as: wrapped under the store's store key
// in a locked store (as they are when wrapped under it already), plain in a
// plain one.
void bytes_to_write(const key_entry& entry, const store_key* wrapping,
                    wrapped_key_file_bytes* bytes, size_t* size)
{
    const bool as_it_is =
        wrapping != nullptr
            ? entry.version == 2 &&
                  std::memcmp(wrapped_key_file_store_key_id(entry.file->bytes.bytes), wrapping->id,
                              STORE_KEY_ID_SIZE) == 0
            : entry.version == 1;
    if (as_it_is) {
        std::memcpy(bytes->bytes, entry.file->bytes.bytes, entry.file->size);
        *size = entry.file->size;
    } else if (wrapping != nullptr) {
        encode_wrapped_key_file(*entry.key, *wrapping, bytes);
        *size = WRAPPED_KEY_FILE_SIZE;
    } else {
        key_file_bytes plain;
        encode_key_file(*entry.key, &plain);
        std::memcpy(bytes->bytes, plain.bytes, KEY_FILE_SIZE);
        *size = KEY_FILE_SIZE;
    }
}

// Whether every key can go in as the store needs it: a key that must be
// rewritten must have been opened.
bool keys_can_go_in(const archive_contents& contents, const store_key* wrapping,
                    bool wrapping_loaded, const char* source)
{
    for (const auto& restored : contents.distinct) {
        const key_entry& entry = *restored.entry;
        const bool kept_as_it_is =
            wrapping != nullptr
                ? entry.version == 2 &&
                      std::memcmp(wrapped_key_file_store_key_id(entry.file->bytes.bytes),
                                  wrapping->id, STORE_KEY_ID_SIZE) == 0
                : entry.version == 1;
        if (!kept_as_it_is && wrapping != nullptr && !wrapping_loaded) {
            report(source,
                   "refused, nothing restored: a plain key goes into a locked store wrapped, "
                   "which needs the store key loaded");
            return false;
        }
        if (!kept_as_it_is && !entry.key_known) {
            const key_id_text id = id_text(entry.id);
            const std::string cause = std::string("refused, nothing restored: the key ") + id.text +
                                      " is wrapped under a store key that is not loaded "
                                      "(vurodoze-keys unlock in the store it came from)";
            report(source, cause.c_str());
            return false;
        }
    }
    return true;
}

bool write_keys(const store_directory& store, const store_location& location,
                const archive_contents& contents, const store_key* wrapping)
{
    for (const auto& restored : contents.distinct) {
        if (restored.already_there) {
            continue;
        }
        char name[KEY_FILE_NAME_SIZE];
        key_file_name(restored.entry->id, name);
        const store_file_path path = path_in_store(location, name);
        wrapped_key_file_bytes file;
        size_t size = 0;
        bytes_to_write(*restored.entry, wrapping, &file, &size);
        bool name_taken = false;
        const DWORD code = publish_store_file(store.fd.get(), name, file.bytes, size, &name_taken);
        if (code != 0 || name_taken) {
            // Taken meanwhile only by a vurodoze -e marking its current key,
            // which the check found to hold the same bytes.
            report(path.text,
                   name_taken ? "appeared while restoring; left as it is" : code_text(code));
            if (code != 0) {
                return false;
            }
        }
    }
    const DWORD code = sync_store_directories(store);
    if (code != 0) {
        report(location.path, code_text(code));
        return false;
    }
    return true;
}

bool is_locked(const store_directory& store)
{
    bool locked = false;
    uint8_t id[STORE_KEY_ID_SIZE];
    return store_lock_marker(store, &locked, id) == 0 && locked;
}

// Whether the store holds nothing at all yet.
bool store_is_empty(const store_directory& store)
{
    const int list_fd = openat(store.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* directory = list_fd >= 0 ? fdopendir(list_fd) : nullptr;
    if (directory == nullptr) {
        if (list_fd >= 0) {
            close(list_fd);
        }
        return false;
    }
    const std::unique_ptr<DIR, int (*)(DIR*)> closer(directory, closedir);
    while (const dirent* entry = readdir(directory)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            return false;
        }
    }
    return true;
}

// What the archive's protectors file means here. *locks: the store is empty
// and the archive's protectors file will lock it, under *wrapping's id.
// Refused when the archive has one and the store holds anything but a lock
// under the same store key. Without one, *wrapping gets the store's own
// store-key id when it is locked.
bool lock_for_restore(const store_directory& store, const store_location& location,
                      const archive_contents& contents, const char* source, store_key* wrapping,
                      bool* locks)
{
    bool locked = false;
    const DWORD code = store_lock_marker(store, &locked, wrapping->id);
    if (code != 0) {
        const store_file_path path = path_in_store(location, PROTECTORS_FILE_NAME);
        report(path.text, code_text(code));
        return false;
    }
    *locks = false;
    if (contents.protectors.empty()) {
        return true;
    }
    const uint8_t* archive_id = contents.protectors_read.store_key_id;
    if (locked && std::memcmp(wrapping->id, archive_id, STORE_KEY_ID_SIZE) == 0) {
        return true;
    }
    if (locked || !store_is_empty(store)) {
        report(source,
               "refused, nothing restored: the archive's protectors file goes only into an "
               "empty store, or one locked under the same store key");
        return false;
    }
    std::memcpy(wrapping->id, archive_id, STORE_KEY_ID_SIZE);
    *locks = true;
    return true;
}

// The archive's protectors file, published and flushed before any key.
bool publish_archive_protectors(const store_directory& store, const store_location& location,
                                const archive_contents& contents)
{
    bool taken = false;
    DWORD code = publish_store_file(store.fd.get(), PROTECTORS_FILE_NAME,
                                    contents.protectors.data(), contents.protectors.size(), &taken);
    if (code == 0 && !taken) {
        code = sync_store_directories(store);
    }
    if (code != 0 || taken) {
        const store_file_path path = path_in_store(location, PROTECTORS_FILE_NAME);
        report(path.text, taken ? "appeared while restoring" : code_text(code));
        return false;
    }
    return true;
}

}  // namespace

int restore_command(const char* source)
{
    const bool from_standard_input = std::strcmp(source, "-") == 0;
    const owned_fd opened(from_standard_input ? -1 : open(source, O_RDONLY | O_CLOEXEC));
    if (!from_standard_input && !opened.is_open()) {
        report_errno(source, "cannot open", errno);
        return EXIT_FAILED;
    }
    archive_contents contents;
    const std::string refused =
        read_archive(from_standard_input ? STDIN_FILENO : opened.get(), &contents);
    if (!refused.empty()) {
        report(source, ("refused, nothing restored: " + refused).c_str());
        return EXIT_FAILED;
    }

    store_location location{};
    if (find_store_location(&location) == 0 && refuse_other_accounts_store(location, source)) {
        return EXIT_FAILED;
    }
    store_directory store;
    if (!open_store_reporting(true, &store, &location) || !lock_store(store, location)) {
        return EXIT_FAILED;
    }
    store_key wrapping;
    bool locks = false;
    if (!lock_for_restore(store, location, contents, source, &wrapping, &locks)) {
        return EXIT_FAILED;
    }
    const bool locked = locks || is_locked(store);
    const bool loaded = locked && find_loaded_store_key(&wrapping) == 0;
    if (locked && !loaded && !locks) {
        report(location.path,
               "the store is locked and its key is not loaded: run vurodoze-keys unlock first");
        return EXIT_FAILED;
    }
    bool store_has_current = false;
    if (!keys_can_go_in(contents, locked ? &wrapping : nullptr, loaded, source) ||
        !check_against_store(store, location, &contents, &store_has_current)) {
        report(source, "nothing restored");
        return EXIT_FAILED;
    }
    if (locks && !publish_archive_protectors(store, location, contents)) {
        return EXIT_FAILED;
    }
    if (!write_keys(store, location, contents, locked ? &wrapping : nullptr)) {
        return EXIT_FAILED;
    }
    for (const auto& restored : contents.distinct) {
        const key_id_text id = id_text(restored.entry->id);
        std::printf("%s %s\n", restored.already_there ? "already there" : "restored", id.text);
    }
    if (contents.current != nullptr && !store_has_current) {
        char name[KEY_FILE_NAME_SIZE];
        key_file_name(contents.current->id, name);
        const int store_fd = store.fd.get();
        if (linkat(store_fd, name, store_fd, CURRENT_KEY_NAME, 0) != 0 && errno != EEXIST) {
            const store_file_path path = path_in_store(location, CURRENT_KEY_NAME);
            report_errno(path.text, "cannot set current", errno);
            return EXIT_FAILED;
        }
        if (fsync(store_fd) != 0) {
            report_errno(location.path, "cannot flush the store", errno);
            return EXIT_FAILED;
        }
    }
    master_key current;
    bool absent = false;
    if (read_store_key(store, CURRENT_KEY_NAME, nullptr, &current, &absent) == 0) {
        const key_id_text id = id_text(current.id);
        std::printf("current %s\n", id.text);
    }
    return std::fflush(stdout) == 0 ? EXIT_DONE : EXIT_FAILED;
}
