// Shared helpers for the data protection service tests: a throwaway home
// per test, and the two service calls wrapped over byte vectors.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "protect/dpapi.h"
#include "tests/support/store_layout.h"
#include "tests/support/test_files.h"

using bytes = std::vector<uint8_t>;

// The outcome of one service call. `data` holds the returned bytes on
// success; `out_cleared` tells whether a failed call left the output blob
// empty and null.
struct call_result {
    bool ok;
    DWORD error;
    bytes data;
    bool out_non_null;
    bool out_cleared;
};

call_result protect_bytes(const bytes& plaintext);
call_result unprotect_bytes(const bytes& blob);

bytes text_bytes(const std::string& text);
void write_file(const std::string& path, const std::string& contents, mode_t mode);
// Entry names of a directory, sorted, without "." and ".."; a missing
// directory fails the test.
std::vector<std::string> list_directory(const std::string& path);
mode_t mode_of(const std::string& path);
uid_t owner_of(const std::string& path);
// The blob's key id as the lower-case hex its key file name uses.
std::string key_id_hex(const bytes& blob);

// Runs each test with HOME at a fresh "<root>/home" (0700) under /tmp and
// XDG_DATA_HOME unset, and removes everything afterwards. The environment
// of the process is restored too.
class ProtectTest : public ::testing::Test {
public:
    void SetUp() override;
    void TearDown() override;

    // The test's own temporary directory.
    const std::string& root() const
    {
        return root_path;
    }
    // HOME during the test: root() + "/home".
    const std::string& home() const
    {
        return home_path;
    }
    // Where the service keeps this test's keys.
    const std::string& store() const
    {
        return store_path;
    }
    std::string current_key() const
    {
        return store_path + "/current";
    }

private:
    std::string root_path;
    std::string home_path;
    std::string store_path;
    // The process environment from before the test, put back afterwards.
    std::string saved_home;
    std::string saved_data_home;
    bool had_home = false;
    bool had_data_home = false;
};

// Runs body in a forked child and answers its exit status (or -1 when it
// did not exit normally). The child leaves with _exit so that nothing of
// the test framework runs twice.
int run_in_child(int (*body)(void*), void* context);
