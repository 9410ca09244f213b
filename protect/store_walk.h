// The walk to the key store and the trust rules it applies, for the
// service's own files, its tests and vurodoze-keys, which explains a
// refused store with the same walk and the same rules. Programs that only
// use the store need store_dir.h alone.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "protect/dpapi.h"
#include "protect/error_codes.h"
#include "protect/store_dir.h"

inline constexpr size_t STORE_PATH_MAX = 4096;

// How many symbolic links the walk follows, as many as the kernel does.
inline constexpr int STORE_LINKS_MAX = 40;

// Which rule chose the store's place.
enum class location_source : uint8_t {
    data_home,  // $XDG_DATA_HOME/vurodoze
    home,       // $HOME/.local/share/vurodoze
    passwd,     // the home directory of the account's /etc/passwd entry
};

struct store_location {
    // The store directory: absolute, without repeated or trailing slashes.
    char path[STORE_PATH_MAX];
    size_t length;
    // Length of the prefix of path that must exist already, the account's
    // home directory; below it missing directories may be created. It is 1
    // ("/") for a store under XDG_DATA_HOME, which may itself be created.
    size_t base_length;
    location_source source;
};

// Why the walk refused a store, or gave up on it: the first rule that
// failed. Each rule's predicate below says which of these it answers.
enum class refusal : uint8_t {
    none,
    // A directory or link on the way is neither the caller's nor root's.
    not_owned,
    // Its owner is the overflow id: an account this user namespace does not
    // map, whose files any account may own for all the walk can tell.
    unmapped_owner,
    // A directory on the way that its group may write, and the group is not
    // the caller's alone.
    writable_by_group,
    // A directory on the way that others may write, not one of root's with
    // the sticky bit.
    writable_by_others,
    // Root's, writable by others, but without the sticky bit.
    not_sticky,
    // A link of another account's.
    link_not_owned,
    // A link with a second name, in a directory others may write.
    link_second_name,
    // The store directory is not the caller's, or is open to others.
    store_not_private,
    // A key file is not the caller's regular file, or is open to others.
    key_not_private,
    // The entry is on a file system whose owners cannot be believed.
    mount_not_trusted,
    // Something other than a directory (or link) on the way, or in the
    // store's place.
    not_a_directory,
    // Deeper than STORE_DEPTH_MAX directories.
    too_deep,
    // More than STORE_LINKS_MAX links followed.
    too_many_links,
    // The store's path, one of its names, or a link's target is too long
    // for the walk, or a target is empty.
    path_too_long,
    // A directory on the way, above the home directory, is missing.
    missing,
    // No XDG_DATA_HOME, no HOME, and no passwd entry with an absolute home.
    no_home,
    // A system call failed: refusal_record::call and error_number say which.
    system_error,
};

// What an explained walk found at the entry it refused.
struct refusal_record {
    refusal reason = refusal::none;
    // The entry as the walk reached it: the names walked from "/", with
    // each link's target in place of the link, ".." applied. Empty when the
    // refusal concerns no entry (no_home).
    char path[STORE_PATH_MAX]{};
    // The owner, group and mode found, when the entry could be looked at.
    bool has_status = false;
    uid_t owner = 0;
    gid_t group = 0;
    mode_t mode = 0;
    // For system_error: the call that failed and its errno value.
    failed_call call = failed_call::look_up;
    int error_number = 0;
};

// The overflow id the kernel shows for owners a user namespace does not
// map, unless /proc/sys/kernel/overflowuid says otherwise.
inline constexpr uid_t DEFAULT_OVERFLOW_UID = 65534;

// What the trust rules need to know besides an entry's struct stat. Plain
// values, found by the walk, so that the rules are a table of cases.
struct trust_facts {
    uid_t caller = 0;
    // The directory's group has one member, the caller (account_files.h).
    // Looked up only for a directory of the caller's that its group may
    // write; false until then.
    bool group_is_callers_alone = false;
    // The file system the entry is on reports owners that can be believed.
    // The walk looks where st_dev changes; until a file system is known to
    // lie about owners (FUSE mounted by another account), true.
    bool mount_owners_trusted = true;
    // Which owner means "not mapped here": only the reason for a refusal
    // depends on it, never whether there is one.
    uid_t overflow_uid = DEFAULT_OVERFLOW_UID;
};

// A directory on the way to the store: owned by the caller or by root, and
// not writable by group or others, so that nobody else can swap the store
// out from under it. A root-owned directory with the sticky bit, such as
// /tmp, passes although it is world-writable: there nobody can rename or
// remove entries they do not own. A directory of the caller's that only its
// group may write passes when that group is the caller's alone (a
// user-private group): nobody else is in it.
refusal check_ancestor(const struct stat& status, const trust_facts& facts);

// A symbolic link on the way to the store, in `directory`, a directory that
// passed: owned by the caller or by root. Only such a link is followed: any
// other account's link could be pointed anywhere at any moment. In a
// directory others may write (a sticky one, such as /tmp) it must also have
// no other name: there any account may give a link of root's or the
// caller's a second name (where fs.protected_hardlinks is 0), and so choose
// where the walk goes.
refusal check_link(const struct stat& status, const struct stat& directory,
                   const trust_facts& facts);

// The store directory itself: a directory owned by the caller with no
// access at all for group or others.
refusal check_private_directory(const struct stat& status, const trust_facts& facts);

// A key file: a regular file owned by the caller with no access at all for
// group or others.
refusal check_private_file(const struct stat& status, const trust_facts& facts);

// Fills location from, in this order: $XDG_DATA_HOME/vurodoze when
// XDG_DATA_HOME is absolute, $HOME/.local/share/vurodoze when HOME is
// absolute, else the home directory of the effective user's entry in
// /etc/passwd. Answers 0, ERROR_PATH_NOT_FOUND when no home is to be found
// or the path is too long, or ERROR_NOT_ENOUGH_MEMORY. With a record, a
// failure says why there.
DWORD find_store_location(store_location* location, refusal_record* why = nullptr);

// Opens the store at location for the effective user as open_store does
// (store_dir.h). With a record, a failure says there which entry was
// refused and why, and a success leaves it empty (reason none); without
// one (the service's runs) nothing is spent on it.
DWORD walk_to_store(const store_location& location, bool create, store_directory* store,
                    refusal_record* why = nullptr);

// The kernel's overflow id (/proc/sys/kernel/overflowuid), or
// DEFAULT_OVERFLOW_UID when that cannot be read.
uid_t read_overflow_uid();
