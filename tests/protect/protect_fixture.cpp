/*
 * Wraps the service's two calls for the tests and keeps each test's environment apart.
 * protect_bytes and unprotect_bytes copy their input, hand the service an output blob preset to
 * non-null garbage, and let finish turn the answer into a call_result, freeing any returned buffer
 * with LocalFree. SetUp saves HOME and XDG_DATA_HOME, makes a fresh directory under /tmp with a
 * 0700 home, points HOME at it and unsets XDG_DATA_HOME; TearDown removes that tree and restores
 * both variables. The other helpers wrap file system calls in gtest checks, and run_in_child runs
 * a function in a forked process.
 */
#include "protect_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

call_result finish(BOOL answer, DATA_BLOB* out)
{
    // The fourth field records whether the service left any pointer in out, read before anything
    // else touches it.
    call_result result{answer != 0, 0, {}, out->pbData != nullptr, false};
    if (answer != 0) {
        // The bytes are copied before the buffer is released, and the free must return null.
        result.data.assign(out->pbData, out->pbData + out->cbData);
        EXPECT_EQ(LocalFree(out->pbData), nullptr);
    } else {
        result.error = GetLastError();
        // True only when both pointer and size were reset from the garbage preset.
        result.out_cleared = out->pbData == nullptr && out->cbData == 0;
    }
    return result;
}

// The output blob starts out holding garbage, as a caller's may.
DATA_BLOB garbage_blob()
{
    // Static, so the pointer handed out stays valid after return; a non-null pointer and non-zero
    // size let finish see whether a failing call cleared the blob.
    static BYTE garbage = 0;
    return DATA_BLOB{7, &garbage};
}

}  // namespace

call_result protect_bytes(const bytes& plaintext)
{
    // DATA_BLOB takes a non-const pointer, so the caller's bytes are copied first.
    bytes copy = plaintext;
    DATA_BLOB in{static_cast<DWORD>(copy.size()), copy.data()};
    DATA_BLOB out = garbage_blob();
    const BOOL answer = CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out);
    return finish(answer, &out);
}

call_result unprotect_bytes(const bytes& blob)
{
    bytes copy = blob;
    DATA_BLOB in{static_cast<DWORD>(copy.size()), copy.data()};
    DATA_BLOB out = garbage_blob();
    const BOOL answer = CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out);
    return finish(answer, &out);
}

bytes text_bytes(const std::string& text)
{
    return {text.begin(), text.end()};
}

void write_file(const std::string& path, const std::string& contents, mode_t mode)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
    ASSERT_EQ(write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
    // open's mode is reduced by the umask; fchmod afterwards sets the mode exactly.
    ASSERT_EQ(fchmod(fd, mode), 0);
    close(fd);
}

std::vector<std::string> list_directory(const std::string& path)
{
    EXPECT_TRUE(path_exists(path)) << "cannot list " << path << ": it is not there";
    return list_entries(path);
}

mode_t mode_of(const std::string& path)
{
    struct stat status {};
    EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
    // Keeps permission, setuid, setgid and sticky bits and drops the file type; lstat describes a
    // link itself, not its target.
    return status.st_mode & 07777;
}

uid_t owner_of(const std::string& path)
{
    struct stat status {};
    EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
    return status.st_uid;
}

std::string key_id_hex(const bytes& blob)
{
    return key_id_hex_of(blob.data(), blob.size());
}

void ProtectTest::SetUp()
{
    if (const char* value = std::getenv("HOME")) {
        had_home = true;
        saved_home = value;
    }
    if (const char* value = std::getenv("XDG_DATA_HOME")) {
        had_data_home = true;
        saved_data_home = value;
    }
    // mkdtemp rewrites the XXXXXX in place, so pattern names the created directory afterwards.
    char pattern[] = "/tmp/vurodoze-protect-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr) << std::strerror(errno);
    root_path = pattern;
    home_path = root_path + "/home";
    store_path = home_path + "/.local/share/vurodoze";
    ASSERT_EQ(mkdir(home_path.c_str(), 0700), 0);
    setenv("HOME", home_path.c_str(), 1);
    unsetenv("XDG_DATA_HOME");
}

void ProtectTest::TearDown()
{
    if (!root_path.empty()) {
        remove_tree(root_path);
        root_path.clear();
    }
    if (had_home) {
        setenv("HOME", saved_home.c_str(), 1);
    } else {
        unsetenv("HOME");
    }
    if (had_data_home) {
        setenv("XDG_DATA_HOME", saved_data_home.c_str(), 1);
    } else {
        unsetenv("XDG_DATA_HOME");
    }
}

int run_in_child(int (*body)(void*), void* context)
{
    // Flushing before fork keeps pending stdio output from being written twice, once by each
    // process.
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        // _exit skips atexit handlers and stdio flushing in the child.
        _exit(body(context));
    }
    if (child < 0) {
        return -1;
    }
    int status = 0;
    // A failed wait or a child ended by a signal gives -1, as a failed fork does; otherwise the
    // child's exit code is returned.
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}
