// The recorder, preloaded into the tool: holds the run before each call that
// changes a file system, so that the test picks the interleaving. Names are
// resolved with fstatat after the release, which is safe because runs are
// let go one at a time. Without VURODOZE_RECORDER_FD calls pass through;
// VURODOZE_RECORDER_NO_TMPFILE makes O_TMPFILE fail with EOPNOTSUPP.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/crash/recording.h"

namespace {

// The socket to the test, parsed from the environment by start_recorder; it stays -1 when the
// variable is unset or empty, and then recording() is false and every wrapper calls straight
// through.
int control_fd = -1;
// Read only in the call step of open_recorded, and only for O_TMPFILE opens; set when the
// no-tmpfile variable is present, whatever its value.
bool without_tmpfile = false;
// Set while the recorder itself runs, so that its own calls pass through.
thread_local bool inside = false;

// Finds the next definition of name after this library in the lookup order, so a wrapper reaches
// the C library's function rather than itself; each wrapper keeps the result in a function-local
// static, looked up once on first use.
template <typename Function>
Function next_function(const char* name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// False while inside is set, so that a wrapped entry point reached from within a recorded call
// passes through instead of holding the run a second time.
bool recording()
{
    return control_fd >= 0 && !inside;
}

// Loops because a stream send may take only part of the message; EINTR is retried, and
// MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE, so the run ends with status
// 125 rather than a signal.
void send_all(const std::string& message)
{
    size_t done = 0;
    while (done < message.size()) {
        const ssize_t sent =
            send(control_fd, message.data() + done, message.size() - done, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            _exit(125);  // the test that holds the run is gone
        }
        done += static_cast<size_t>(sent);
    }
}

// The mode is kept beside the device and inode numbers so that a record tells a directory from a
// regular file; device and inode are widened to 64 bits.
inode_id inode_of(const struct stat& status)
{
    return {static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino),
            static_cast<uint32_t>(status.st_mode)};
}

// An empty path adds AT_EMPTY_PATH so that it names dirfd itself; follow false stats a symlink
// rather than its target. Any fstatat failure, such as a missing name, gives a default inode_id
// whose inode 0 means none.
inode_id inode_at(int dirfd, const char* path, bool follow)
{
    struct stat status {};
    int flags = follow ? 0 : AT_SYMLINK_NOFOLLOW;
    if (path[0] == '\0') {
        flags |= AT_EMPTY_PATH;
    }
    return fstatat(dirfd, path, &status, flags) == 0 ? inode_of(status) : inode_id{};
}

// Same as inode_at for an open descriptor; a bad descriptor gives the default inode_id.
inode_id inode_of_fd(int fd)
{
    struct stat status {};
    return fstat(fd, &status) == 0 ? inode_of(status) : inode_id{};
}

// The directory that holds the last component of path, and that component.
inode_id directory_of(int dirfd, const char* path, std::string* name)
{
    std::string whole = path;
    // Trailing slashes go first, so "a/b/" yields name "b" in "a"; the size check keeps a lone "/"
    // whole, which then gives an empty name under "/".
    while (whole.size() > 1 && whole.back() == '/') {
        whole.pop_back();
    }
    // Example: "x/y" gives name "y" and the stat of "x" relative to dirfd; "y" alone gives name
    // "y" in dirfd's "."; "/y" has its slash at 0, so the directory is "/" rather than an empty
    // path.
    const size_t slash = whole.rfind('/');
    if (slash == std::string::npos) {
        *name = whole;
        return inode_at(dirfd, ".", true);
    }
    *name = whole.substr(slash + 1);
    // The parent is looked up following symlinks, as path resolution of the call itself would.
    return inode_at(dirfd, slash == 0 ? "/" : whole.substr(0, slash).c_str(), true);
}

// Builds text such as "openat(3, b/n)" for the record; AT_FDCWD is left out, so a call relative to
// the working directory reads "open(p)", and a null path prints as nothing.
std::string describe(const char* call, int dirfd, const char* path)
{
    std::string text = call;
    text += '(';
    if (dirfd != AT_FDCWD) {
        text += std::to_string(dirfd) + ", ";
    }
    return text + (path != nullptr ? path : "") + ')';
}

// Holds the run until the test releases it. Everything the recorder looks
// up for an operation is looked up after this.
void hold(const recorded_op& op)
{
    // The request goes out before the call so the test sees which operation the run is about to
    // make; the run then blocks until the test writes RELEASE.
    send_all(record_wire::encode(record_phase::request, op));
    char answer = 0;
    for (;;) {
        // EINTR retries the read; a closed socket, an error or any byte other than RELEASE ends
        // the run with status 125, so the call is never made without a release.
        const ssize_t got = recv(control_fd, &answer, 1, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got != 1 || answer != RELEASE) {
            _exit(125);
        }
        return;
    }
}

void report(recorded_op* op, long result, int error_number)
{
    // Clamps to the 32-bit field: any negative result is stored as -1 with its errno, and a larger
    // positive one, such as a write count above INT32_MAX, as INT32_MAX; error is 0 on success.
    op->result = static_cast<int32_t>(result < 0 ? -1 : (result > INT32_MAX ? INT32_MAX : result));
    op->error = result < 0 ? error_number : 0;
    send_all(record_wire::encode(record_phase::result, *op));
}

// Runs one recorded call: hold, look up what `before` needs, call, look up
// what `after` needs, report. errno is left as the call alone would leave it:
// the caller's value, unless the call set it.
template <typename Before, typename Call, typename After>
long recorded_call(recorded_op op, Before before, Call call, After after)
{
    // Saved first because hold and the lookups in before call send, recv and fstatat, which may
    // change errno; restoring it just before the call means a call that succeeds without touching
    // errno leaves the caller's value, as the probe checks.
    const int caller_errno = errno;
    // Set before hold so that everything up to report passes through; being thread_local, it
    // leaves calls on other threads still recorded.
    inside = true;
    hold(op);
    before(&op);
    errno = caller_errno;
    const long result = call();
    // Taken straight after the call, before after and report can overwrite it; it is sent as the
    // error and restored on return.
    const int error_number = errno;
    // after runs only on success, since a failed call made no descriptor or object whose inode
    // could be read.
    if (result >= 0) {
        after(&op, result);
    }
    report(&op, result, error_number);
    // Cleared only after report, so the result frame is sent before the run can reach another
    // wrapped call.
    inside = false;
    errno = error_number;
    return result;
}

// The after step for calls whose record is complete before the call: sync, link, rename and
// unlink.
void nothing_after(recorded_op* /*op*/, long /*result*/) {}

bool is_tmpfile(int flags)
{
    // O_TMPFILE includes the O_DIRECTORY bit, so all its bits must be set; testing one bit would
    // also match a plain O_DIRECTORY open.
    return (flags & O_TMPFILE) == O_TMPFILE;
}

int open_recorded(int dirfd, const char* path, int flags, mode_t mode, const char* call_name,
                  int (*next)(int, const char*, int, ...))
{
    const bool unnamed = is_tmpfile(flags);
    // Only opens that can change the tree are held: O_TMPFILE, O_CREAT or O_TRUNC. Example:
    // O_WRONLY alone passes through, while O_WRONLY|O_CREAT is recorded.
    if (!recording() || (!unnamed && (flags & (O_CREAT | O_TRUNC)) == 0)) {
        return next(dirfd, path, flags, mode);
    }
    recorded_op op;
    op.kind = unnamed ? op_kind::open_unnamed : op_kind::open_file;
    op.call = describe(call_name, dirfd, path);
    // Filled by the before step and read by the after step, which is why both lambdas capture by
    // reference; it decides OP_CREATED and OP_TRUNCATED.
    bool existed = false;
    return static_cast<int>(recorded_call(
        op,
        [&](recorded_op* o) {
            if (unnamed) {
                // For O_TMPFILE the path names the directory, so it is stat'ed itself and no name
                // is recorded.
                o->directory = inode_at(dirfd, path, true);
            } else {
                o->directory = directory_of(dirfd, path, &o->name);
                // Stat'ed before the call, following a symlink unless O_NOFOLLOW is set, as the
                // open itself would; a nonzero inode means the name was already there.
                existed = inode_at(dirfd, path, (flags & O_NOFOLLOW) == 0).inode != 0;
            }
        },
        [&]() -> long {
            // The simulated lack of O_TMPFILE fails after the hold, so the record still shows the
            // attempt, with result -1 and EOPNOTSUPP.
            if (unnamed && without_tmpfile) {
                errno = EOPNOTSUPP;
                return -1;
            }
            return next(dirfd, path, flags, mode);
        },
        [&](recorded_op* o, long fd) {
            o->object = inode_of_fd(static_cast<int>(fd));
            // Example: O_CREAT|O_TRUNC on a missing name gives OP_CREATED alone, and on an
            // existing file OP_TRUNCATED alone, even when that file was already empty.
            if (!unnamed && !existed) {
                o->flags |= OP_CREATED;
            }
            if ((flags & O_TRUNC) != 0 && existed) {
                o->flags |= OP_TRUNCATED;
            }
        }));
}

// The mode argument of an open, there only with O_CREAT or O_TMPFILE. The
// analyzer cannot see that the caller started the list.
mode_t mode_argument(int flags, va_list& arguments)
{
    // The list is read only when O_CREAT or O_TMPFILE means the caller passed a mode; otherwise
    // va_arg would take an argument that was never given.
    if ((flags & O_CREAT) == 0 && !is_tmpfile(flags)) {
        return 0;
    }
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
    return static_cast<mode_t>(va_arg(arguments, int));
}

using openat_function = int (*)(int, const char*, int, ...);

// mkdir and mkdirat both reach the C library's mkdirat; mkdir passes AT_FDCWD.
int make_directory_recorded(int dirfd, const char* path, mode_t mode, const char* call_name)
{
    static const auto next = next_function<int (*)(int, const char*, mode_t)>("mkdirat");
    if (!recording()) {
        return next(dirfd, path, mode);
    }
    recorded_op op;
    op.kind = op_kind::make_directory;
    op.call = describe(call_name, dirfd, path);
    // Name and parent are read before the call; the new directory's inode exists only once the
    // call succeeds, so it is read afterwards by path, without following.
    return static_cast<int>(recorded_call(
        op, [&](recorded_op* o) { o->directory = directory_of(dirfd, path, &o->name); },
        [&]() -> long { return next(dirfd, path, mode); },
        [&](recorded_op* o, long /*result*/) { o->object = inode_at(dirfd, path, false); }));
}

// write and pwrite both land here; positioned picks the real function, and offset is used only
// when positioned is true.
ssize_t write_recorded(int fd, const void* buffer, size_t size, off_t offset, bool positioned,
                       const char* call_name)
{
    static const auto next_write = next_function<ssize_t (*)(int, const void*, size_t)>("write");
    static const auto next_pwrite =
        next_function<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    // Built once so that the pass-through and recorded paths make the same call.
    const auto call = [&]() -> long {
        return positioned ? next_pwrite(fd, buffer, size, offset) : next_write(fd, buffer, size);
    };
    // Only writes to regular files change what a crash can leave; the
    // test sees standard output through its own pipe.
    struct stat status {};
    // fstat runs only while recording; a descriptor fstat cannot read also passes through, leaving
    // the real write to report its own error.
    if (!recording() || fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        return call();
    }
    recorded_op op;
    op.kind = op_kind::write;
    op.call = std::string(call_name) + '(' + std::to_string(fd) + ')';
    return recorded_call(
        op,
        [&](recorded_op* o) {
            // The offset is where the bytes will land, read after the hold: pwrite's own offset;
            // with O_APPEND the current size, since the write goes to the end; otherwise the
            // descriptor's position. Example: lseek to 5 then write "+" records offset 5.
            o->object = inode_of_fd(fd);
            if (positioned) {
                o->offset = static_cast<uint64_t>(offset);
            } else if ((fcntl(fd, F_GETFL) & O_APPEND) != 0) {
                struct stat now {};
                o->offset = fstat(fd, &now) == 0 ? static_cast<uint64_t>(now.st_size) : 0;
            } else {
                const off_t position = lseek(fd, 0, SEEK_CUR);
                // A failed lseek gives -1, which is recorded as offset 0, the same as position 0.
                o->offset = position > 0 ? static_cast<uint64_t>(position) : 0;
            }
        },
        call,
        [&](recorded_op* o, long written) {
            // Only the bytes actually written are kept: a write that takes 3 of 10 bytes records
            // 3.
            o->bytes.assign(static_cast<const char*>(buffer), static_cast<size_t>(written));
        });
}

// Unlike writes, every sync made while recording is held, whatever the descriptor refers to;
// OP_DATA_ONLY tells fdatasync from fsync in the record.
int sync_recorded(int fd, bool data_only)
{
    static const auto next_fsync = next_function<int (*)(int)>("fsync");
    static const auto next_fdatasync = next_function<int (*)(int)>("fdatasync");
    const auto call = [&]() -> long { return data_only ? next_fdatasync(fd) : next_fsync(fd); };
    if (!recording()) {
        return static_cast<int>(call());
    }
    recorded_op op;
    op.kind = op_kind::sync;
    op.flags = data_only ? OP_DATA_ONLY : 0;
    op.call = std::string(data_only ? "fdatasync(" : "fsync(") + std::to_string(fd) + ')';
    return static_cast<int>(recorded_call(
        op, [&](recorded_op* o) { o->object = inode_of_fd(fd); }, call, nothing_after));
}

int link_recorded(int old_dirfd, const char* old_path, int new_dirfd, const char* new_path,
                  int flags, const char* call_name)
{
    static const auto next =
        next_function<int (*)(int, const char*, int, const char*, int)>("linkat");
    if (!recording()) {
        return next(old_dirfd, old_path, new_dirfd, new_path, flags);
    }
    recorded_op op;
    op.kind = op_kind::link;
    // Both sides join in one text, such as "linkat(3, b) -> (4, k)"; the second describe has an
    // empty call name.
    op.call = describe(call_name, old_dirfd, old_path) + " -> " + describe("", new_dirfd, new_path);
    return static_cast<int>(recorded_call(
        op,
        [&](recorded_op* o) {
            // AT_EMPTY_PATH with "" links the descriptor itself; a
            // /proc/self/fd/N path with AT_SYMLINK_FOLLOW leads to the same.
            o->object = (flags & AT_EMPTY_PATH) != 0 && old_path[0] == '\0'
                            ? inode_of_fd(old_dirfd)
                            : inode_at(old_dirfd, old_path, (flags & AT_SYMLINK_FOLLOW) != 0);
            // With AT_EMPTY_PATH and "" the name is empty, and looking up "." under a descriptor
            // that is not a directory finds no directory.
            o->directory = directory_of(old_dirfd, old_path, &o->name);
            o->directory2 = directory_of(new_dirfd, new_path, &o->name2);
        },
        [&]() -> long { return next(old_dirfd, old_path, new_dirfd, new_path, flags); },
        nothing_after));
}

int rename_recorded(int old_dirfd, const char* old_path, int new_dirfd, const char* new_path,
                    unsigned int flags, const char* call_name)
{
    // rename, renameat and renameat2 all reach renameat2; the first two pass flags 0, and the
    // flags go into the record unchanged.
    static const auto next =
        next_function<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
    if (!recording()) {
        return next(old_dirfd, old_path, new_dirfd, new_path, flags);
    }
    recorded_op op;
    op.kind = op_kind::rename;
    op.flags = flags;
    op.call = describe(call_name, old_dirfd, old_path) + " -> " + describe("", new_dirfd, new_path);
    return static_cast<int>(recorded_call(
        op,
        [&](recorded_op* o) {
            o->directory = directory_of(old_dirfd, old_path, &o->name);
            // Both are stat'ed without following, as rename moves a symlink itself; replaced has
            // inode 0 when new_path did not exist.
            o->object = inode_at(old_dirfd, old_path, false);
            o->directory2 = directory_of(new_dirfd, new_path, &o->name2);
            o->replaced = inode_at(new_dirfd, new_path, false);
        },
        [&]() -> long { return next(old_dirfd, old_path, new_dirfd, new_path, flags); },
        nothing_after));
}

// unlink, unlinkat and rmdir share this path; the flags, such as AT_REMOVEDIR for rmdir, only
// reach the real unlinkat and the call text.
int unlink_recorded(int dirfd, const char* path, int flags, const char* call_name)
{
    static const auto next = next_function<int (*)(int, const char*, int)>("unlinkat");
    if (!recording()) {
        return next(dirfd, path, flags);
    }
    recorded_op op;
    op.kind = op_kind::unlink;
    op.call = describe(call_name, dirfd, path);
    return static_cast<int>(recorded_call(
        op,
        [&](recorded_op* o) {
            o->directory = directory_of(dirfd, path, &o->name);
            // Read before the call, the last moment its inode can be found by name; not following
            // keeps a symlink as the object removed.
            o->object = inode_at(dirfd, path, false);
        },
        [&]() -> long { return next(dirfd, path, flags); }, nothing_after));
}

// Runs when the library is loaded, before the tool's main, so control_fd is set before its first
// wrapped call.
__attribute__((constructor)) void start_recorder()
{
    const char* fd_text = std::getenv(RECORDER_FD_VARIABLE);
    if (fd_text == nullptr || *fd_text == '\0') {
        return;
    }
    control_fd = static_cast<int>(std::strtol(fd_text, nullptr, 10));
    without_tmpfile = std::getenv(RECORDER_NO_TMPFILE_VARIABLE) != nullptr;
    // FD_CLOEXEC keeps the socket from passing across an exec made by the run.
    fcntl(control_fd, F_SETFD, FD_CLOEXEC);
    // Sent without a hold and with kind left at started, telling the test that the recorder is
    // live in the run.
    recorded_op hello;
    hello.call = "started";
    send_all(record_wire::encode(record_phase::hello, hello));
}

}  // namespace

// The C library's entry points. Each is declared under a name of its own
// with the C library's symbol as its assembler name, so that the C
// library's own declarations, with their parameter names and exception
// specifications, stay apart from these definitions.
extern "C" {
int entry_mkdir(const char* path, mode_t mode) __asm__("mkdir");
int entry_mkdirat(int dirfd, const char* path, mode_t mode) __asm__("mkdirat");
int entry_open(const char* path, int flags, ...) __asm__("open");
int entry_openat(int dirfd, const char* path, int flags, ...) __asm__("openat");
// What _FORTIFY_SOURCE builds call for an open without a mode argument.
int entry_open_2(const char* path, int flags) __asm__("__open_2");
int entry_openat_2(int dirfd, const char* path, int flags) __asm__("__openat_2");
int entry_creat(const char* path, mode_t mode) __asm__("creat");
ssize_t entry_write(int fd, const void* buffer, size_t size) __asm__("write");
ssize_t entry_pwrite(int fd, const void* buffer, size_t size, off_t offset) __asm__("pwrite");
// With a 64-bit off_t each *64 form is the same call as its plain one (a
// build with _FILE_OFFSET_BITS=64 calls these names).
static_assert(sizeof(off_t) == 8);
// The alias names the assembler name "open", the symbol the definition really gets, so both names
// reach one definition.
int entry_open64(const char* path, int flags, ...) __asm__("open64") __attribute__((alias("open")));
int entry_openat64(int dirfd, const char* path, int flags, ...) __asm__("openat64")
    __attribute__((alias("openat")));
int entry_open64_2(const char* path, int flags) __asm__("__open64_2")
    __attribute__((alias("__open_2")));
int entry_openat64_2(int dirfd, const char* path, int flags) __asm__("__openat64_2")
    __attribute__((alias("__openat_2")));
int entry_creat64(const char* path, mode_t mode) __asm__("creat64") __attribute__((alias("creat")));
ssize_t entry_pwrite64(int fd, const void* buffer, size_t size, off_t offset) __asm__("pwrite64")
    __attribute__((alias("pwrite")));
int entry_fsync(int fd) __asm__("fsync");
int entry_fdatasync(int fd) __asm__("fdatasync");
int entry_link(const char* old_path, const char* new_path) __asm__("link");
int entry_linkat(int old_dirfd, const char* old_path, int new_dirfd, const char* new_path,
                 int flags) __asm__("linkat");
int entry_rename(const char* old_path, const char* new_path) __asm__("rename");
int entry_renameat(int old_dirfd, const char* old_path, int new_dirfd,
                   const char* new_path) __asm__("renameat");
int entry_renameat2(int old_dirfd, const char* old_path, int new_dirfd, const char* new_path,
                    unsigned int flags) __asm__("renameat2");
int entry_unlink(const char* path) __asm__("unlink");
int entry_unlinkat(int dirfd, const char* path, int flags) __asm__("unlinkat");
int entry_rmdir(const char* path) __asm__("rmdir");
}

int entry_mkdir(const char* path, mode_t mode)
{
    return make_directory_recorded(AT_FDCWD, path, mode, "mkdir");
}

int entry_mkdirat(int dirfd, const char* path, mode_t mode)
{
    return make_directory_recorded(dirfd, path, mode, "mkdirat");
}

// The mode is taken out before va_end and passed on as a plain argument to the shared open path.
int entry_openat(int dirfd, const char* path, int flags, ...)
{
    static const auto next = next_function<openat_function>("openat");
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    return open_recorded(dirfd, path, flags, mode, "openat", next);
}

int entry_open(const char* path, int flags, ...)
{
    // open goes to the real openat with AT_FDCWD, so one real function serves both, while the
    // record still says "open".
    static const auto next = next_function<openat_function>("openat");
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    return open_recorded(AT_FDCWD, path, flags, mode, "open", next);
}

// Goes through entry_open, whose mode_argument reads no mode unless O_CREAT or O_TMPFILE is set.
int entry_open_2(const char* path, int flags)
{
    return entry_open(path, flags);
}

int entry_openat_2(int dirfd, const char* path, int flags)
{
    return entry_openat(dirfd, path, flags);
}

// creat is recorded as an open with O_CREAT|O_WRONLY|O_TRUNC, under the call name "open".
int entry_creat(const char* path, mode_t mode)
{
    return entry_open(path, O_CREAT | O_WRONLY | O_TRUNC, mode);
}

// Offset 0 is ignored here, since positioned is false.
ssize_t entry_write(int fd, const void* buffer, size_t size)
{
    return write_recorded(fd, buffer, size, 0, false, "write");
}

ssize_t entry_pwrite(int fd, const void* buffer, size_t size, off_t offset)
{
    return write_recorded(fd, buffer, size, offset, true, "pwrite");
}

int entry_fsync(int fd)
{
    return sync_recorded(fd, false);
}

int entry_fdatasync(int fd)
{
    return sync_recorded(fd, true);
}

// flags 0, so a symlink old path is linked itself, not followed.
int entry_link(const char* old_path, const char* new_path)
{
    return link_recorded(AT_FDCWD, old_path, AT_FDCWD, new_path, 0, "link");
}

int entry_linkat(int old_dirfd, const char* old_path, int new_dirfd, const char* new_path,
                 int flags)
{
    return link_recorded(old_dirfd, old_path, new_dirfd, new_path, flags, "linkat");
}

int entry_rename(const char* old_path, const char* new_path)
{
    return rename_recorded(AT_FDCWD, old_path, AT_FDCWD, new_path, 0, "rename");
}

int entry_renameat(int old_dirfd, const char* old_path, int new_dirfd, const char* new_path)
{
    return rename_recorded(old_dirfd, old_path, new_dirfd, new_path, 0, "renameat");
}

int entry_renameat2(int old_dirfd, const char* old_path, int new_dirfd, const char* new_path,
                    unsigned int flags)
{
    return rename_recorded(old_dirfd, old_path, new_dirfd, new_path, flags, "renameat2");
}

int entry_unlink(const char* path)
{
    return unlink_recorded(AT_FDCWD, path, 0, "unlink");
}

int entry_unlinkat(int dirfd, const char* path, int flags)
{
    return unlink_recorded(dirfd, path, flags, "unlinkat");
}

// rmdir is recorded with kind unlink; only the call text "rmdir(...)" tells it apart.
int entry_rmdir(const char* path)
{
    return unlink_recorded(AT_FDCWD, path, AT_REMOVEDIR, "rmdir");
}
