// What the service needs to know about accounts, read from /etc/passwd and
// /etc/group themselves. vurodoze is a static executable, and a static C
// library that looks accounts up through NSS loads the modules that
// nsswitch.conf names (Debian's `systemd` among them) and may crash in
// them: nothing here goes through NSS.
//
// The files' lines, as passwd(5) and group(5) give them:
//   /etc/passwd  name:password:uid:gid:gecos:home:shell
//   /etc/group   name:password:gid:member,member,...
// Lines starting with '+' or '-' pull entries in from NIS (the `compat`
// source); what they add cannot be read here.
#pragma once

#include <sys/types.h>

#include <cstddef>

struct account_file_paths {
    const char* passwd;
    const char* group;
    const char* nsswitch;
};

inline constexpr account_file_paths SYSTEM_ACCOUNT_FILES = {"/etc/passwd", "/etc/group",
                                                            "/etc/nsswitch.conf"};

// The files the service reads: the system's. Tests point it at files of
// their own.
extern const account_file_paths* account_files;

// Copies the home directory of uid's first entry in files.passwd to home
// (size bytes with the NUL). Answers 0 or an errno value: ENOENT when there
// is no entry, or its home is not absolute; ENAMETOOLONG when it does not
// fit; else why the file could not be read.
int read_passwd_home(const account_file_paths& files, uid_t uid, char* home, size_t size);

// Whether group gid has one member, the account uid: as its primary group
// in files.passwd, with no other account there having it as primary group
// and no member in files.group but uid's own name. False whenever that
// cannot be proven: nsswitch.conf names a source other than `files`,
// `compat` or `systemd` for passwd or group, a file cannot be read, a line
// pulls entries from NIS, or the group has no entry. `systemd` is taken as
// it is on Debian by default: its entries are root, nobody, dynamic service
// users and records an administrator adds, who could as well add them to
// /etc/group.
bool group_is_accounts_alone(const account_file_paths& files, gid_t gid, uid_t uid);
