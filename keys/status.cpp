// `vurodoze-keys status`: where the store is and which rule chose it, its
// keys, and, for a refused store, the first entry refused, the rule it
// broke, what was found there and the command that fixes it. The walk and
// the rules are the service's own (protect/store_walk.h), asked for the
// reason that vurodoze's own runs do not spend time on.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "keys/keys.h"

namespace {

const char* source_text(location_source source)
{
    // Names the rule that chose the store location, for the "Chosen by" line.
    switch (source) {
        case location_source::data_home:
            return "XDG_DATA_HOME ($XDG_DATA_HOME/vurodoze)";
        case location_source::home:
            return "HOME ($HOME/.local/share/vurodoze; XDG_DATA_HOME is not set or not absolute)";
        case location_source::passwd:
            return "the passwd entry's home directory (neither XDG_DATA_HOME nor HOME is set)";
    }
    // Reached only for a value outside the enumeration.
    return "";
}

std::string account_name(uid_t uid)
{
    // With no passwd entry the number is shown instead, e.g. "uid 1234"; group_name does the same
    // with "gid".
    const passwd* entry = getpwuid(uid);
    return entry != nullptr ? entry->pw_name : "uid " + std::to_string(uid);
}

std::string group_name(gid_t gid)
{
    const group* entry = getgrgid(gid);
    return entry != nullptr ? entry->gr_name : "gid " + std::to_string(gid);
}

// "owner ann (1000), group ann (1000), mode 0775 (directory)".
std::string found_text(const refusal_record& why, uid_t overflow)
{
    // The type is printed as a word, so the octal mode keeps only the permission, setuid, setgid
    // and sticky bits: st_mode 040775 prints as "0775 (directory)".
    const char* type = S_ISDIR(why.mode)   ? "directory"
                       : S_ISLNK(why.mode) ? "symbolic link"
                       : S_ISREG(why.mode) ? "file"
                                           : "special file";
    char mode[16];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(why.mode & 07777));
    std::string owner = account_name(why.owner);
    // An owner equal to the overflow uid is noted as unmapped in this user namespace.
    if (why.owner == overflow) {
        owner.append(", an owner this user namespace does not map");
    }
    std::string text("owner ");
    text.append(owner).append(" (").append(std::to_string(why.owner)).append("), group ");
    text.append(group_name(why.group)).append(" (").append(std::to_string(why.group));
    text.append("), mode ").append(mode).append(" (").append(type).append(")");
    return text;
}

// Prints the refusal as labelled lines on standard output, then one diagnostic through report;
// always answers EXIT_FAILED.
int report_refusal(const refusal_record& why, DWORD code)
{
    const std::string rule = rule_text(why);
    // An empty path counts as none: the "Refused" line is left out and report gets null.
    const char* path = why.path[0] != '\0' ? why.path : nullptr;
    std::printf("State:     refused (vurodoze answers error code %lu)\n",
                static_cast<unsigned long>(code));
    if (path != nullptr) {
        std::printf("Refused:   %s\n", path);
    }
    std::printf("Rule:      %s\n", rule.c_str());
    // "Found" only when the owner, group and mode of the entry were recorded.
    if (why.has_status) {
        std::printf("Found:     %s\n", found_text(why, read_overflow_uid()).c_str());
    }
    const std::string fix = fix_command(why);
    if (!fix.empty()) {
        std::printf("Fix:       %s\n", fix.c_str());
    }
    report(path, refusal_line(why).c_str());
    return EXIT_FAILED;
}

// One entry per key id: `current` and its <id>.key entry merge into one entry when they hold the
// same id.
struct listed_key {
    std::string id;
    timespec modified{};
    bool current = false;
    bool id_name = false;       // a <id>.key entry
    bool name_on_disk = false;  // current and <id>.key are the same file
    bool copy_on_disk = false;  // <id>.key holds the same key in another file
};

listed_key* find_listed(std::vector<listed_key>* keys, const std::string& id)
{
    // Linear search, which keeps each id listed once.
    for (auto& key : *keys) {
        if (key.id == id) {
            return &key;
        }
    }
    return nullptr;
}

std::string modification_text(const timespec& modified)
{
    tm utc{};
    char text[64];
    // Times are shown in UTC; "?" when a time cannot be converted or formatted.
    if (gmtime_r(&modified.tv_sec, &utc) == nullptr ||
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc) == 0) {
        return "?";
    }
    return text;
}

// Checks one key file by the service's rule for key files, and fills the
// record as the walk would for a refused entry.
void explain_key(const store_location& location, const char* name, const struct stat& status,
                 refusal_record* why)
{
    trust_facts facts{};
    // Judged as for the effective uid, with the namespace's overflow uid, by the same check the
    // service applies to key files.
    facts.caller = geteuid();
    facts.overflow_uid = read_overflow_uid();
    why->reason = check_private_file(status, facts);
    const store_file_path path = path_in_store(location, name);
    // The path is cut to fit why->path and is always terminated.
    const size_t length = std::min(std::strlen(path.text), sizeof why->path - 1);
    std::memcpy(why->path, path.text, length);
    why->path[length] = '\0';
    why->has_status = true;
    why->owner = status.st_uid;
    why->group = status.st_gid;
    why->mode = status.st_mode;
}

// Lists the keys of an open store; answers false when a key file is
// refused or damaged, each reported.
bool list_keys(const store_directory& store, const store_location& location,
               std::vector<listed_key>* keys)
{
    const int store_fd = store.fd.get();
    const store_listing listing = list_store(store_fd, location);
    if (!listing) {
        return false;
    }
    DIR* const directory = listing.get();
    // Names are gathered and sorted first, so the listing follows name order rather than directory
    // order.
    std::vector<std::string> names;
    while (const dirent* entry = readdir(directory)) {
        names.emplace_back(entry->d_name);
    }
    std::sort(names.begin(), names.end());
    bool fine = true;
    struct stat current_status {};
    // `current` is stat'd once, so each id-named file can be matched with it by device and inode.
    const bool has_current =
        fstatat(store_fd, CURRENT_KEY_NAME, &current_status, AT_SYMLINK_NOFOLLOW) == 0;
    for (const std::string& name : names) {
        uint8_t id[KEY_ID_SIZE];
        const bool is_current = name == CURRENT_KEY_NAME;
        // Only `current` and names that parse as key file names are looked at; all other entries
        // are skipped.
        if (!is_current && !parse_key_file_name(name.c_str(), id)) {
            continue;
        }
        struct stat status {};
        if (fstatat(store_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;  // gone meanwhile
        }
        refusal_record why;
        explain_key(location, name.c_str(), status, &why);
        // A refused key file is reported and skipped; the walk goes on so that every problem is
        // reported in one run.
        if (why.reason != refusal::none) {
            report(why.path, refusal_line(why).c_str());
            fine = false;
            continue;
        }
        // As it is on disk: a locked store's wrapped keys are listed
        // whether or not their store key is loaded.
        raw_key_file file;
        key_file_facts facts{};
        const DWORD code =
            read_store_key_bytes(store, name.c_str(), is_current ? nullptr : id, &file, &facts);
        // A file that went away between the stat and the read is skipped without a report.
        if (facts.absent) {
            continue;
        }
        const store_file_path path = path_in_store(location, name.c_str());
        if (code != 0) {
            report(path.text, code_text(code));
            fine = false;
            continue;
        }
        uint8_t key_id_bytes[KEY_ID_SIZE];
        // The id comes from the file's bytes, not its name, which is how `current` finds the entry
        // of its own id name.
        std::memcpy(key_id_bytes, file.bytes.bytes + KEY_FILE_ID_OFFSET, KEY_ID_SIZE);
        const std::string key_id = id_text(key_id_bytes).text;
        listed_key* listed = find_listed(keys, key_id);
        if (listed == nullptr) {
            // A new entry starts with this file's time; when an id name is found for it, that
            // file's time takes over.
            keys->push_back({key_id, status.st_mtim, false, false, false, false});
            listed = &keys->back();
        }
        if (is_current) {
            listed->current = true;
        } else {
            listed->id_name = true;
            listed->modified = status.st_mtim;
            // Same device and inode: `current` and the id name are two links to one file.
            if (has_current && status.st_dev == current_status.st_dev &&
                status.st_ino == current_status.st_ino) {
                listed->name_on_disk = true;
            }
        }
    }
    for (auto& key : *keys) {
        // Settled only after all names are seen: both names present, yet in different files.
        key.copy_on_disk = key.current && key.id_name && !key.name_on_disk;
    }
    return fine;
}

void print_keys(const std::vector<listed_key>& keys)
{
    std::printf(
        "Keys:      %zu (times are the files' modification times: key files hold no "
        "date)\n",
        keys.size());
    for (const auto& key : keys) {
        std::string notes;
        // Notes go only on the current key, in one of three cases: one file under both names, a
        // separate copy under its id name, or no id name found.
        if (key.current) {
            notes = key.name_on_disk   ? "current, name on disk"
                    : key.copy_on_disk ? "current, its id name holds a copy of it"
                                       : "current, name not yet known to be on disk (the next "
                                         "vurodoze -e or vurodoze-keys rotate makes it)";
        }
        std::printf("  %s  modified %s%s%s\n", key.id.c_str(),
                    modification_text(key.modified).c_str(), notes.empty() ? "" : "  ",
                    notes.c_str());
    }
}

}  // namespace

int status_command()
{
    store_location location{};
    refusal_record why;
    DWORD code = find_store_location(&location, &why);
    // With no location at all, the store is "none" and the refusal explains why.
    if (code != 0) {
        std::printf("Store:     none\n");
        return report_refusal(why, code);
    }
    std::printf("Store:     %s\n", location.path);
    std::printf("Chosen by: %s\n", source_text(location.source));
    store_directory store;
    code = walk_to_store(location, false, &store, &why);
    // A store that is missing is not an error here: it is reported as not made yet, and the
    // command succeeds.
    if (code == NTE_BAD_KEY_STATE && why.reason == refusal::missing) {
        std::printf("State:     not made yet (the first vurodoze -e makes it)\n");
        return std::fflush(stdout) == 0 ? EXIT_DONE : EXIT_FAILED;
    }
    if (code != 0) {
        return report_refusal(why, code);
    }
    struct stat current {};
    // `current` is checked before listing because, unlike another key file, a refused `current`
    // refuses the whole store.
    if (fstatat(store.fd.get(), CURRENT_KEY_NAME, &current, AT_SYMLINK_NOFOLLOW) == 0) {
        explain_key(location, CURRENT_KEY_NAME, current, &why);
        if (why.reason != refusal::none) {
            // A `current` in that state refuses the whole store.
            return report_refusal(why, ERROR_ACCESS_DENIED);
        }
    }
    std::vector<listed_key> keys;
    const bool fine = list_keys(store, location, &keys);
    // The store is still called in use when some key files are refused or damaged; those were
    // reported one by one while listing.
    std::printf("State:     %s\n", fine ? "in use" : "in use, with files it cannot use");
    print_lock_status(store);
    print_keys(keys);
    if (std::fflush(stdout) != 0) {
        return EXIT_FAILED;
    }
    // The full status is printed either way, but the exit code fails when any key file was refused
    // or damaged.
    return fine ? EXIT_DONE : EXIT_FAILED;
}
