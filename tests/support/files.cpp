/*
 * Makes and removes scratch directories and homes, swaps HOME in this process, reads and writes
 * files without following a final symbolic link, and inspects a key store from outside.
 * check_store sorts each entry from list_entries into temporary, protectors, key or stray. For key
 * names it runs key_file_problem, which checks type, mode, size, magic, version and checksum, and
 * then key_file_id matches the id inside against the file name.
 */
#include "tests/support/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "protect/protectors.h"
#include "tests/support/bytes.h"
#include "tests/support/formats.h"

namespace {

std::optional<std::string> environment_value(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

void put_back(const char* name, const std::optional<std::string>& value)
{
    if (value) {
        setenv(name, value->c_str(), 1);
    } else {
        unsetenv(name);
    }
}

}  // namespace

scratch_dir::scratch_dir(const std::string& tag, mode_t mode, scratch_place place)
{
    // The memory place is used only when /dev/shm is writable and lstat shows a real directory;
    // otherwise, and for tmp, the directory goes under /tmp.
    const bool memory = place == scratch_place::memory && access("/dev/shm", W_OK) == 0 &&
                        facts_of("/dev/shm").exists && S_ISDIR(facts_of("/dev/shm").mode);
    std::string pattern =
        std::string(memory ? "/dev/shm" : "/tmp") + "/vurodoze-" + tag + "-XXXXXX";
    // mkdtemp replaces the X's in pattern in place and creates the directory 0700, so chmod then
    // sets the requested mode whatever the umask.
    if (mkdtemp(pattern.data()) == nullptr || chmod(pattern.c_str(), mode) != 0) {
        throw std::runtime_error("cannot make a scratch directory: " +
                                 std::string(std::strerror(errno)));
    }
    path_ = pattern;
}

scratch_dir::~scratch_dir()
{
    remove_tree(path_);
}

home_layout make_home(const std::string& parent, const std::optional<account>& owner,
                      bool data_dirs)
{
    // Only the paths of data and store are fixed here; the store directory itself is never
    // created, and without data_dirs only home exists.
    home_layout layout{parent + "/home", parent + "/home/.local/share",
                       parent + "/home/.local/share/vurodoze"};
    make_directory(layout.home, 0700, owner);
    if (data_dirs) {
        make_directory(layout.home + "/.local", 0700, owner);
        make_directory(layout.data, 0700, owner);
    }
    return layout;
}

// Both values are saved before HOME changes; an unset variable is kept as nullopt, so the
// destructor unsets it rather than setting it empty.
home_in_process::home_in_process(const std::string& home)
    : saved_home_(environment_value("HOME")), saved_data_home_(environment_value("XDG_DATA_HOME"))
{
    setenv("HOME", home.c_str(), 1);
    unsetenv("XDG_DATA_HOME");
}

home_in_process::~home_in_process()
{
    put_back("HOME", saved_home_);
    put_back("XDG_DATA_HOME", saved_data_home_);
}

void make_directory(const std::string& path, mode_t mode, const std::optional<account>& owner)
{
    // mkdir's mode is masked by the umask, so chmod sets it exactly; chown runs only when an owner
    // is given, and errno comes from whichever call failed first.
    if (mkdir(path.c_str(), mode) != 0 || chmod(path.c_str(), mode) != 0 ||
        (owner && chown(path.c_str(), owner->uid, owner->gid) != 0)) {
        throw std::runtime_error("cannot make " + path + ": " + std::strerror(errno));
    }
}

void remove_tree(const std::string& path)
{
    // Open every directory up first, then remove depth first.
    nftw(
        path.c_str(),
        [](const char* entry, const struct stat* status, int kind, FTW* /*where*/) {
            // A directory without full owner permissions could not be listed or emptied, so this
            // first walk gives it rwx for the owner before the second walk removes anything; every
            // callback returns 0, so one failing entry does not stop a walk.
            if (kind == FTW_D && (status->st_mode & S_IRWXU) != S_IRWXU) {
                chmod(entry, S_IRWXU);
            }
            return 0;
        },
        16, FTW_PHYS | FTW_MOUNT);
    nftw(
        path.c_str(),
        [](const char* entry, const struct stat* /*status*/, int kind, FTW* /*where*/) {
            // With FTW_DEPTH a directory is reported as FTW_DP only after its contents, so it is
            // already empty when rmdir runs.
            if (kind == FTW_DP) {
                rmdir(entry);
            } else {
                unlink(entry);
            }
            return 0;
        },
        16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

bool path_exists(const std::string& path)
{
    struct stat status {};
    return lstat(path.c_str(), &status) == 0;
}

std::string read_file(const std::string& path)
{
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
    }
    std::string contents;
    char chunk[4096];
    ssize_t got = 0;
    while ((got = read(fd, chunk, sizeof chunk)) > 0) {
        contents.append(chunk, static_cast<size_t>(got));
    }
    close(fd);
    return contents;
}

void write_file(const std::string& path, const std::string& contents, mode_t mode)
{
    // open's mode applies only to a new file and is masked by the umask, so fchmod sets it
    // afterwards; a short write counts as a failure.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    const bool written =
        fd >= 0 &&
        write(fd, contents.data(), contents.size()) == static_cast<ssize_t>(contents.size()) &&
        fchmod(fd, mode) == 0;
    // close may change errno, so the failing call's value is kept for the message.
    const int saved_errno = errno;
    if (fd >= 0) {
        close(fd);
    }
    if (!written) {
        throw std::runtime_error("cannot write " + path + ": " + std::strerror(saved_errno));
    }
}

std::vector<std::string> list_entries(const std::string& path)
{
    std::vector<std::string> names;
    DIR* directory = opendir(path.c_str());
    if (directory == nullptr) {
        return names;
    }
    while (const dirent* entry = readdir(directory)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    closedir(directory);
    // readdir order is unspecified, and sorting gives a fixed order to compare against.
    std::sort(names.begin(), names.end());
    return names;
}

file_facts facts_of(const std::string& path)
{
    struct stat status {};
    file_facts facts;
    if (lstat(path.c_str(), &status) != 0) {
        return facts;
    }
    facts.exists = true;
    facts.mode = status.st_mode;
    facts.permissions = status.st_mode & 07777;
    facts.owner = status.st_uid;
    facts.inode = status.st_ino;
    // Seconds and nanoseconds become one count, for example 2 s and 5 ns give 2000000005.
    facts.modified_ns =
        static_cast<int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
    facts.size = static_cast<int64_t>(status.st_size);
    return facts;
}

std::string key_file_problem(const std::string& path)
{
    const file_facts facts = facts_of(path);
    if (!facts.exists) {
        return "missing";
    }
    if (!S_ISREG(facts.mode) || facts.permissions != 0600) {
        return "not a regular 0600 file";
    }
    const std::string content = read_file(path);
    // The wrapped size is tested first, so a file of that size is judged by its magic and version
    // prefix alone and never reaches the plain size or checksum checks.
    if (content.size() == WRAPPED_KEY_FILE_SIZE) {
        // A locked store's key: its form only, since its tag is checked by
        // the blobs that open under it.
        const std::string wrapped_magic_and_version =
            std::string(std::begin(KEY_FILE_MAGIC), std::end(KEY_FILE_MAGIC)) +
            static_cast<char>(WRAPPED_KEY_FILE_VERSION);
        return content.compare(0, KEY_FILE_ID_OFFSET, wrapped_magic_and_version) == 0
                   ? ""
                   : "wrong magic or version";
    }
    if (content.size() != KEY_FILE_SIZE) {
        return "size " + std::to_string(content.size()) + " instead of " +
               std::to_string(KEY_FILE_SIZE);
    }
    // The bytes before KEY_FILE_ID_OFFSET hold the magic and version, and both must match exactly.
    if (content.compare(0, KEY_FILE_ID_OFFSET, key_file_magic_and_version()) != 0) {
        return "wrong magic or version";
    }
    if (sodium_init() < 0) {
        return "libsodium did not start";
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(content.data());
    static_assert(KEY_FILE_CHECKSUM_SIZE == crypto_generichash_BYTES);
    uint8_t sum[KEY_FILE_CHECKSUM_SIZE];
    // An unkeyed hash of everything before the checksum field, compared with the bytes stored in
    // that field.
    crypto_generichash(sum, sizeof sum, bytes, KEY_FILE_CHECKSUM_OFFSET, nullptr, 0);
    if (std::memcmp(sum, bytes + KEY_FILE_CHECKSUM_OFFSET, sizeof sum) != 0) {
        return "checksum does not match";
    }
    return "";
}

std::string key_file_id(const std::string& path)
{
    return key_id_hex_of(bytes_of(read_file(path)));
}

store_check check_store(const std::string& store)
{
    const std::string id_suffix = ".key";
    const size_t id_digits = 2 * KEY_ID_SIZE;
    store_check check;
    for (const std::string& name : list_entries(store)) {
        const std::string path = std::string(store).append("/").append(name);
        if (name.rfind(".tmp-", 0) == 0) {
            ++check.temporary_files;
            continue;
        }
        // True only for exactly 2*KEY_ID_SIZE characters followed by ".key", where the first
        // non-hex character sits right at the suffix, so every character before it is a lower-case
        // hex digit.
        const bool id_name = name.size() == id_digits + id_suffix.size() &&
                             name.compare(id_digits, id_suffix.size(), id_suffix) == 0 &&
                             name.find_first_not_of("0123456789abcdef") == id_digits;
        if (name == PROTECTORS_FILE_NAME) {
            check.protectors = path;
            continue;
        }
        std::string problem;
        if (name == "current" || id_name) {
            problem = key_file_problem(path);
        } else {
            problem = "is not a name the store uses";
        }
        // A well-formed key under an id name must also carry that id, so a key copied under
        // another key's name is reported with the id it holds.
        if (problem.empty() && id_name && key_file_id(path) != name.substr(0, id_digits)) {
            problem = "holds the key " + key_file_id(path);
        }
        if (problem.empty() && name == "current") {
            check.current = read_file(path);
        }
        if (!problem.empty()) {
            check.problems.push_back(
                std::string("store entry ").append(name).append(": ").append(problem));
        }
    }
    return check;
}

std::vector<std::string> one_key_store(const std::string& store)
{
    // read_file throws when current is missing; a current too short to hold an id gives an empty
    // list instead.
    const std::string id = key_id_hex_of(bytes_of(read_file(store + "/current")));
    if (id.empty()) {
        return {};
    }
    std::vector<std::string> entries{"current", id + ".key"};
    // The list is sorted so that it compares directly with what list_entries returns.
    std::sort(entries.begin(), entries.end());
    return entries;
}
