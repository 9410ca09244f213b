// A protect answers only once the name of its key is on disk. This program
// puts its own fsync in front of the C library's, so that flushing a
// directory can be made to fail on demand; everything else passes through.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>

#include "protect_fixture.h"

namespace {

bool fail_directory_flushes = false;

}  // namespace

extern "C" int fsync(int fd)
{
    using fsync_call = int (*)(int);
    static const auto real_fsync = reinterpret_cast<fsync_call>(dlsym(RTLD_NEXT, "fsync"));
    struct stat status {};
    if (fail_directory_flushes && fstat(fd, &status) == 0 && S_ISDIR(status.st_mode)) {
        errno = EIO;
        return -1;
    }
    return real_fsync(fd);
}

TEST_F(ProtectTest, NoProtectAnswersBeforeItsKeyIsFlushed)
{
    // The run that links the first key fails to flush its name: it must not
    // report success, and the key it linked stays as it is.
    fail_directory_flushes = true;
    call_result blob = protect_bytes(bytes_of("first"));
    EXPECT_FALSE(blob.ok);
    EXPECT_EQ(blob.error, ERROR_WRITE_FAULT);
    EXPECT_TRUE(blob.out_cleared);
    ASSERT_EQ(list_entries(store()), std::vector<std::string>{"current"});
    const std::string key = read_file(current_key());

    // A later run finds that `current` and must flush it too before it
    // hands out a blob bound to it, just as a run that found a key linked
    // a moment ago by another process would.
    blob = protect_bytes(bytes_of("second"));
    EXPECT_FALSE(blob.ok);
    EXPECT_EQ(blob.error, ERROR_WRITE_FAULT);

    fail_directory_flushes = false;
    blob = protect_bytes(bytes_of("third"));
    ASSERT_TRUE(blob.ok) << blob.error;
    EXPECT_EQ(read_file(current_key()), key) << "the linked key was replaced";

    // Once flushed, the key is linked under its id name as well, and that
    // second link spares later runs the flush: they no longer depend on it.
    ASSERT_EQ(list_entries(store()), one_key_store(store()));
    struct stat current_status {};
    struct stat id_status {};
    ASSERT_EQ(stat(current_key().c_str(), &current_status), 0);
    ASSERT_EQ(stat((store() + "/" + key_id_hex_of(blob.data) + ".key").c_str(), &id_status), 0);
    EXPECT_EQ(current_status.st_ino, id_status.st_ino);
    fail_directory_flushes = true;
    EXPECT_TRUE(protect_bytes(bytes_of("fourth")).ok);

    // Opening needs no flush and is not held up by one that fails.
    const call_result opened = unprotect_bytes(blob.data);
    fail_directory_flushes = false;
    ASSERT_TRUE(opened.ok) << opened.error;
    EXPECT_EQ(opened.data, bytes_of("third"));
}

TEST_F(ProtectTest, CopyOfTheKeyUnderItsIdNameIsOnDiskOnlyOnceFlushed)
{
    // A cp or a restore left the id name as another file with the same
    // bytes: no link marks the flush, so every protect flushes again.
    const call_result blob = protect_bytes(bytes_of("first"));
    ASSERT_TRUE(blob.ok);
    const std::string id_name = store() + "/" + key_id_hex_of(blob.data) + ".key";
    const std::string key = read_file(current_key());
    ASSERT_EQ(unlink(id_name.c_str()), 0);
    write_file(id_name, key, 0600);

    for (int run = 0; run < 2; ++run) {
        fail_directory_flushes = true;
        const call_result refused = protect_bytes(bytes_of("unflushed"));
        fail_directory_flushes = false;
        EXPECT_FALSE(refused.ok) << "run " << run;
        EXPECT_EQ(refused.error, ERROR_WRITE_FAULT);
        EXPECT_TRUE(protect_bytes(bytes_of("flushed")).ok) << "run " << run;
    }
    EXPECT_EQ(read_file(id_name), key);
}
