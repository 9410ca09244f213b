// The data protection service tests run each test in a temporary home of
// its own, HOME pointing at it and XDG_DATA_HOME unset, and call the
// service in-process.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "protect/account_files.h"
#include "protect/dpapi.h"
#include "tests/support/bytes.h"
#include "tests/support/files.h"
#include "tests/support/formats.h"
#include "tests/support/service.h"

class ProtectTest : public ::testing::Test {
protected:
    const std::string& root() const
    {
        return home_.root();
    }
    const std::string& home() const
    {
        return home_.home();
    }
    const std::string& store() const
    {
        return home_.store();
    }
    std::string current_key() const
    {
        return home_.current_key();
    }

private:
    temporary_home home_{"protect"};
};

// Account files of the test's own, which the service reads while the object
// lives: the caller's entry with the given home and its primary group, and
// when the group is shared, a second account with the same primary group.
// nsswitch.conf leaves accounts to the files.
class test_account_files {
public:
    test_account_files(bool group_shared, const std::string& home)
        : passwd_(dir_.path() + "/passwd"),
          group_(dir_.path() + "/group"),
          nsswitch_(dir_.path() + "/nsswitch.conf")
    {
        const std::string uid = std::to_string(geteuid());
        const std::string gid = std::to_string(getegid());
        std::string passwd = "me:x:" + uid + ":" + gid + "::" + home + ":/bin/sh\n";
        if (group_shared) {
            passwd += "other:x:" + std::to_string(geteuid() + 1) + ":" + gid + "::/:/bin/sh\n";
        }
        write_file(passwd_, passwd, 0644);
        write_file(group_, "me:x:" + gid + ":\n", 0644);
        write_file(nsswitch_, "passwd: files\ngroup: files\n", 0644);
        account_files = &paths_;
    }
    ~test_account_files()
    {
        account_files = saved_;
    }
    test_account_files(const test_account_files&) = delete;
    test_account_files& operator=(const test_account_files&) = delete;
    test_account_files(test_account_files&&) = delete;
    test_account_files& operator=(test_account_files&&) = delete;

private:
    scratch_dir dir_{"accounts"};
    std::string passwd_;
    std::string group_;
    std::string nsswitch_;
    account_file_paths paths_{passwd_.c_str(), group_.c_str(), nsswitch_.c_str()};
    const account_file_paths* saved_ = account_files;
};
