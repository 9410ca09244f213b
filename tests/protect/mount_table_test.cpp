// Finding a mount's line in the mount table by its id, and who made a FUSE
// mount: lines as the kernel writes them, escapes, shadowing mount points
// and lines that try to look like another mount's.
#include <gtest/gtest.h>

#include <string>

#include "protect/mount_table.h"

namespace {

constexpr uid_t CALLER = 1000;
constexpr uid_t NEIGHBOUR = 1001;

// Root's mounts, then the same place mounted over twice: the neighbour's
// FUSE mount shadowed by the caller's, as mount points may repeat.
const std::string TABLE =
    "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
    "28 1 259:1 / / rw,relatime shared:1 - ext4 /dev/vda1 rw\n"
    "40 28 0:40 / /tmp/x rw,nosuid,nodev,relatime shared:20 - fuse lying rw,user_id=1001,"
    "group_id=1001,allow_other\n"
    "41 40 0:41 / /tmp/x rw,nosuid,nodev,relatime shared:21 - fuse.sshfs host:/srv "
    "rw,user_id=1000,group_id=1000\n"
    "42 28 0:42 / /media/usb rw,relatime - fuseblk /dev/sdb1 rw,user_id=0,group_id=0,"
    "default_permissions,allow_other,blksize=4096\n"
    // A mount point and a source with a space, a tab, a newline and a
    // backslash, escaped as the kernel does; and a " - " inside them.
    "43 28 0:43 / /tmp/a\\040-\\040b\\011c\\012d\\134e rw,relatime master:3 - fuse.rclone "
    "rem\\040-\\040x rw,user_id=1000,group_id=1000\n"
    // The neighbour names its file system so that the line seems to end
    // with user_id=1000; the kernel escapes the spaces it would need.
    "44 28 0:44 / /tmp/y rw - fuse.x\\040-\\040fuse\\040a\\040rw,user_id=1000 lie "
    "rw,user_id=1001,group_id=1001\n"
    "45 28 0:45 / /mnt/vm rw,relatime - virtiofs share rw\n"
    // Lines that lack fields, and one whose id is a prefix of another's.
    "46 28 0:46 / /tmp/z rw shared:4\n"
    "47 28 0:47 / /tmp/w rw - fuse\n"
    "4 28 0:4 / /tmp/v rw - fuse v rw,user_id=1000\n"
    "48 28 0:48 / /tmp/u rw - fuse u rw,user_id=1000,user_id=0\n"
    "49 28 0:49 / /tmp/t rw - fuse t rw,user_id=-0\n"
    "50 28 0:50 / /tmp/s rw - fuse s rw,user_id=4294967296\n"
    "51 28 0:51 / /tmp/r rw - fuse r rw,group_id=0\n"
    "52 28 0:52 / /tmp/q rw - fuse.a\\054user_id=1000 q rw,user_id=1001\n";

}  // namespace

TEST(MountTable, LinesAreFoundByIdAndTellWhoMadeTheMount)
{
    struct row {
        const char* name;
        uint64_t id;
        const char* type;
        const char* super_options;
        bool found;
        fuse_origin origin;
    };
    const row rows[] = {
        {"the neighbour's fuse mount, shadowed by the caller's", 40, "fuse",
         "rw,user_id=1001,group_id=1001,allow_other", true, fuse_origin::another_account},
        {"the caller's sshfs over it", 41, "fuse.sshfs", "rw,user_id=1000,group_id=1000", true,
         fuse_origin::root_or_caller},
        {"root's fuseblk", 42, "fuseblk",
         "rw,user_id=0,group_id=0,default_permissions,allow_other,blksize=4096", true,
         fuse_origin::root_or_caller},
        {"escaped mount point and source", 43, "fuse.rclone", "rw,user_id=1000,group_id=1000", true,
         fuse_origin::root_or_caller},
        {"a subtype made to look like the rest of a line", 44,
         "fuse.x\\040-\\040fuse\\040a\\040rw,user_id=1000", "rw,user_id=1001,group_id=1001", true,
         fuse_origin::another_account},
        {"a comma escaped in the subtype", 52, "fuse.a\\054user_id=1000", "rw,user_id=1001", true,
         fuse_origin::another_account},
        {"virtiofs, which only root mounts", 45, "virtiofs", "rw", true,
         fuse_origin::root_or_caller},
        {"an id that is a prefix of others", 4, "fuse", "rw,user_id=1000", true,
         fuse_origin::root_or_caller},
        {"not a fuse mount", 28, "ext4", "rw", true, fuse_origin::unknown},
        {"no separator", 46, "", "", false, fuse_origin::unknown},
        {"no source and no options", 47, "fuse", "", false, fuse_origin::unknown},
        {"user_id= twice", 48, "fuse", "rw,user_id=1000,user_id=0", true, fuse_origin::unknown},
        {"a signed user_id=", 49, "fuse", "rw,user_id=-0", true, fuse_origin::unknown},
        {"a user_id= beyond 32 bits", 50, "fuse", "rw,user_id=4294967296", true,
         fuse_origin::unknown},
        {"no user_id=", 51, "fuse", "rw,group_id=0", true, fuse_origin::unknown},
        {"an id that is missing", 53, "", "", false, fuse_origin::unknown},
        {"an id beyond every line's", uint64_t{1} << 40, "", "", false, fuse_origin::unknown},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const mount_line line = find_mount_line(TABLE, r.id);
        EXPECT_EQ(line.found, r.found);
        if (r.found) {
            EXPECT_EQ(line.type, r.type);
            EXPECT_EQ(line.super_options, r.super_options);
        }
        EXPECT_EQ(origin_of(line, CALLER), r.origin);
    }
}

TEST(MountTable, OnlyRootAndTheCallerAreTrusted)
{
    const mount_line line{true, "fuse", "rw,user_id=1001,group_id=1001"};
    EXPECT_EQ(origin_of(line, NEIGHBOUR), fuse_origin::root_or_caller);
    EXPECT_EQ(origin_of(line, CALLER), fuse_origin::another_account);
    EXPECT_EQ(origin_of(line, 0), fuse_origin::another_account);
    const mount_line roots{true, "fuse", "rw,user_id=0,group_id=0"};
    EXPECT_EQ(origin_of(roots, CALLER), fuse_origin::root_or_caller);
    // The table's last line without its newline, and an empty table.
    EXPECT_TRUE(find_mount_line("7 1 0:7 / /m rw - fuse m rw,user_id=7", 7).found);
    EXPECT_FALSE(find_mount_line("", 7).found);
}
