// The account files read without NSS: a home from /etc/passwd, and whether
// a group is one account's alone, as tables of fixture files.
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>

#include "protect/account_files.h"
#include "tests/support/files.h"

namespace {

// Fixture files in a scratch directory; nsswitch.conf absent when not given.
struct fixture_files {
    // Each fixture has its own scratch directory, so every case starts from fresh files.
    scratch_dir dir{"account-files"};
    std::string passwd = dir.path() + "/passwd";
    std::string group = dir.path() + "/group";
    std::string nsswitch = dir.path() + "/nsswitch.conf";

    // The nsswitch path is returned even when no text is given, so the code under test sees an
    // absent file. The returned pointers come from this object's strings and stay valid only while
    // it lives.
    account_file_paths write(const std::string& passwd_text, const std::string& group_text,
                             const std::optional<std::string>& nsswitch_text) const
    {
        write_file(passwd, passwd_text, 0644);
        write_file(group, group_text, 0644);
        if (nsswitch_text) {
            write_file(nsswitch, *nsswitch_text, 0644);
        }
        return {passwd.c_str(), group.c_str(), nsswitch.c_str()};
    }
};

// ann has uid 1000 and primary gid 1000, the account and group that every case asks about.
const std::string ANN = "ann:x:1000:1000:Ann:/home/ann:/bin/bash\n";
const std::string BOB = "bob:x:1001:1001::/home/bob:/bin/sh\n";
const std::string DEBIAN_NSS =
    "passwd:         files systemd\ngroup:          files systemd\n"
    "netgroup:       nis\n";

}  // namespace

TEST(AccountFiles, GroupIsTheAccountsAlone)
{
    struct group_case {
        const char* name;
        std::string passwd;
        std::string group;
        std::optional<std::string> nsswitch;
        bool expected;  // for ann (1000) and group 1000
    };
    // The cases that expect true all have ann in passwd with primary group 1000, a single line for
    // group 1000 listing at most ann, no other account with 1000 as primary, no NIS "+" lines, and
    // files as the first source for both passwd and group. Breaking any one of these gives false.
    const group_case cases[] = {
        {"private group, no members", BOB + ANN, "ann:x:1000:\nbob:x:1001:\n", DEBIAN_NSS, true},
        {"private group listing the account itself", ANN, "ann:x:1000:ann\n", DEBIAN_NSS, true},
        {"no nsswitch.conf: the files", ANN, "ann:x:1000:\n", std::nullopt, true},
        {"compat, and an action in brackets", ANN, "ann:x:1000:\n",
         "passwd: compat\ngroup:files [NOTFOUND=return] systemd # local\n", true},
        {"a second member", ANN + BOB, "ann:x:1000:bob\n", DEBIAN_NSS, false},
        {"the account and a second member", ANN + BOB, "ann:x:1000:ann,bob\n", DEBIAN_NSS, false},
        {"another account's primary group too", ANN + "bob:x:1001:1000::/home/bob:/bin/sh\n",
         "ann:x:1000:\n", DEBIAN_NSS, false},
        {"not the account's primary group", "ann:x:1000:100::/home/ann:/bin/sh\n",
         "users:x:100:\nann:x:1000:\n", DEBIAN_NSS, false},
        {"a second line for the group with a member", ANN, "ann:x:1000:\nalso:x:1000:bob\n",
         DEBIAN_NSS, false},
        {"no entry for the group", ANN, "users:x:100:\n", DEBIAN_NSS, false},
        {"no entry for the account", BOB, "ann:x:1000:\n", DEBIAN_NSS, false},
        {"NIS lines in passwd", ANN + "+::::::\n", "ann:x:1000:\n", DEBIAN_NSS, false},
        {"NIS lines in group", ANN, "ann:x:1000:\n+:::\n", DEBIAN_NSS, false},
        {"group from LDAP as well", ANN, "ann:x:1000:\n", "passwd: files\ngroup: files ldap\n",
         false},
        {"passwd from SSSD first", ANN, "ann:x:1000:\n", "passwd: sss files\ngroup: files\n",
         false},
        {"a member name that only starts like the account's", ANN, "ann:x:1000:anne\n", DEBIAN_NSS,
         false},
    };
    for (const group_case& c : cases) {
        // A new fixture per case keeps an earlier case's nsswitch.conf from carrying over into a
        // case that gives none.
        const fixture_files files;
        const account_file_paths paths = files.write(c.passwd, c.group, c.nsswitch);
        EXPECT_EQ(group_is_accounts_alone(paths, 1000, 1000), c.expected) << c.name;
    }

    // Files that cannot be read prove nothing.
    const fixture_files files;
    // Not const, so that each path can be pointed elsewhere below.
    account_file_paths paths = files.write(ANN, "ann:x:1000:\n", DEBIAN_NSS);
    ASSERT_TRUE(group_is_accounts_alone(paths, 1000, 1000));
    const std::string missing = files.dir.path() + "/missing";
    // passwd and group are swapped in turn for a missing path and then restored, so only one file
    // is unreadable at a time.
    for (const char** path : {&paths.passwd, &paths.group}) {
        const char* saved = *path;
        *path = missing.c_str();
        EXPECT_FALSE(group_is_accounts_alone(paths, 1000, 1000)) << saved;
        *path = saved;
    }
    // An unreadable nsswitch.conf gives false, while an absent one counts as files.
    paths.nsswitch = files.dir.path().c_str();  // a directory, not a file
    EXPECT_FALSE(group_is_accounts_alone(paths, 1000, 1000));
}

TEST(AccountFiles, PasswdHome)
{
    struct home_case {
        const char* name;
        std::string passwd;
        int expected;
        std::string home;
    };
    // expected is 0 or an errno value, and the home is compared only on 0. The long case writes a
    // 41-character home; with its terminating null that is 42 bytes, more than the 32-byte buffer,
    // so it gives ENAMETOOLONG. "01000x" does not match 1000 as written, so it gives ENOENT.
    const home_case cases[] = {
        {"the account's entry", BOB + ANN, 0, "/home/ann"},
        {"the first of two entries for the id", ANN + "ann2:x:1000:1000::/srv/ann:/bin/sh\n", 0,
         "/home/ann"},
        {"no entry", BOB, ENOENT, ""},
        {"a relative home", "ann:x:1000:1000::home/ann:/bin/sh\n", ENOENT, ""},
        {"an empty home", "ann:x:1000:1000:::/bin/sh\n", ENOENT, ""},
        {"a short line", "ann:x:1000\n", ENOENT, ""},
        {"no newline at the end", "ann:x:1000:1000::/home/ann:/bin/sh", 0, "/home/ann"},
        {"an id written another way", "ann:x:01000x:1000::/home/ann:/bin/sh\n", ENOENT, ""},
        {"a home too long for the buffer", "ann:x:1000:1000::/" + std::string(40, 'h') + ":\n",
         ENAMETOOLONG, ""},
    };
    for (const home_case& c : cases) {
        const fixture_files files;
        const account_file_paths paths = files.write(c.passwd, "", std::nullopt);
        // Filled with text beforehand, so a success that left the buffer untouched would fail the
        // comparison.
        char home[32] = "unchanged";
        EXPECT_EQ(read_passwd_home(paths, 1000, home, sizeof home), c.expected) << c.name;
        if (c.expected == 0) {
            EXPECT_EQ(std::string(home), c.home) << c.name;
        }
    }
    const std::string missing = "/nonexistent/passwd";
    char home[32];
    // A passwd file that does not exist gives ENOENT, the same answer as a file with no entry for
    // the id.
    EXPECT_EQ(read_passwd_home({missing.c_str(), "", ""}, 1000, home, sizeof home), ENOENT);
}
