// One of each call the recorder stands in front of, in every form the
// store's walk uses (*at calls on O_PATH and O_DIRECTORY descriptors, links
// of O_TMPFILE files), so that a form the recorder misses shows as a replay
// that differs from the real tree (CrashRecorder). Usage: probe ROOT
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace {

bool ok = true;

void check(bool done, const char* what)
{
    if (!done) {
        std::perror(what);
        ok = false;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fputs("usage: recorder_probe ROOT\n", stderr);
        return 2;
    }
    const std::string root_path = argv[1];
    const int root = open(argv[1], O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    check(root >= 0, "open root");
    // A call that succeeds leaves errno as it was, under the recorder too.
    errno = ENOTTY;
    check(mkdirat(root, "a", 0700) == 0 && errno == ENOTTY, "mkdirat a");
    const int a = openat(root, "a", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    check(a >= 0, "openat a");
    check(mkdirat(a, "b", 0700) == 0, "mkdirat b");

    const int unnamed = openat(a, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    check(unnamed >= 0, "O_TMPFILE");
    check(write(unnamed, "unnamed", 7) == 7, "write");
    check(fsync(unnamed) == 0, "fsync file");
    // Linking a descriptor by itself needs CAP_DAC_READ_SEARCH.
    if (geteuid() == 0) {
        check(linkat(unnamed, "", a, "k", AT_EMPTY_PATH) == 0, "linkat AT_EMPTY_PATH");
    }
    const std::string proc = "/proc/self/fd/" + std::to_string(unnamed);
    check(linkat(AT_FDCWD, proc.c_str(), a, "k2", AT_SYMLINK_FOLLOW) == 0, "linkat /proc");
    close(unnamed);

    const int named = openat(a, "b/n", O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    check(named >= 0, "openat b/n");
    check(pwrite(named, "named", 5, 0) == 5, "pwrite");
    check(lseek(named, 5, SEEK_SET) == 5 && write(named, "+", 1) == 1, "write at 5");
    check(fdatasync(named) == 0, "fdatasync");
    close(named);
    check(renameat(a, "b/n", root, "m") == 0, "renameat");
    check(unlinkat(a, "k2", 0) == 0, "unlinkat");
    const int a_listing = openat(a, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    check(a_listing >= 0 && fsync(a_listing) == 0, "fsync directory");
    close(a_listing);

    const std::string c = root_path + "/c";
    const std::string p = root_path + "/p";
    check(mkdir(c.c_str(), 0700) == 0, "mkdir");
    check(rename(c.c_str(), (c + "2").c_str()) == 0, "rename");
    check(rmdir((c + "2").c_str()) == 0, "rmdir");
    int plain = open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    check(plain >= 0 && write(plain, "long text", 9) == 9, "open p");
    close(plain);
    plain = open(p.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    check(plain >= 0 && write(plain, "x", 1) == 1, "open p again");
    close(plain);
    check(link(p.c_str(), (root_path + "/a/p").c_str()) == 0, "link");
    check(unlink(p.c_str()) == 0, "unlink");

    close(a);
    close(root);
    std::puts(ok ? "done" : "failed");
    return ok ? 0 : 1;
}
