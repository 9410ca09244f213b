// Who made a mount, read from the mount table, /proc/self/mountinfo. The walk
// to the store asks it only for FUSE file systems: there the owners and modes
// that the walk checks are whatever the mounting process chooses to report,
// so they mean something only when root or the caller made the mount.
//
// One line of mountinfo per mount, fields separated by single spaces:
//
//   36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - fuse.sshfs host:/ rw,user_id=1000,group_id=1000
//   (1)(2) (3)  (4)   (5)     (6)      (7)    (8)   (9)    (10)    (11)
//
// (1) the mount id, (2) the parent's, (3) the device, (4) the root of the
// mount within its file system, (5) the mount point, (6) the mount's options,
// (7) none or more optional fields ended by (8) a lone "-", (9) the file
// system type ("fuse", "fuseblk", or "fuse.<subtype>"), (10) the source and
// (11) the file system's own options, where FUSE writes the account that
// mounted it as user_id=. Space, tab, newline and backslash inside a field are
// written as octal escapes (\040), so a space always ends a field. A mount is
// looked up by its id alone: mount points are escaped, may repeat, and may be
// shadowed by later mounts.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string_view>

// The fields of one mount's line that say what made it, as the file writes
// them (still escaped); found is false when no line has the id, or when
// that line lacks a field.
struct mount_line {
    bool found = false;
    std::string_view type;
    std::string_view super_options;
};

// The line of `mount_id` in the text of a mountinfo file.
mount_line find_mount_line(std::string_view mountinfo, uint64_t mount_id);

// The account a FUSE mount's user_id= names in its file system options.
// False when there is none, more than one, or it is no plain decimal uid:
// such a mount's origin is not known.
bool fuse_mount_owner(std::string_view super_options, uid_t* owner);

// Who made a FUSE mount, as far as the walk cares.
enum class fuse_origin {
    root_or_caller,  // its owners may be believed
    another_account,
    unknown,  // no mount id from the kernel, /proc unreadable, no line or no user_id=
};

// The origin that a mount's line shows. virtiofs, which only root can mount,
// writes no user_id= and is root's.
fuse_origin origin_of(const mount_line& line, uid_t caller);

// The origin of the FUSE mount that the descriptor fd (O_PATH will do) lies
// on: its line in /proc/self/mountinfo, found by the mount id that statx
// gives.
fuse_origin fuse_mount_origin(int fd, uid_t caller);

// Whether the owners and modes that the file system under fd (O_PATH will
// do) reports may be believed; the walk asks where it enters another mount.
// Any file system but FUSE (fstatfs tells) is believed without a look at
// /proc; a FUSE mount only when its origin is root_or_caller.
bool mount_owners_trusted(int fd, uid_t caller);
