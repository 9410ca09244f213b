/*
 * Provides helpers for the hostile tests: scratch directories, throwaway accounts, HOME switching,
 * stat facts, key file checks, base64 round trips, parsing of the command's output lines, and
 * private mounts. Scratch directories and accounts are recorded in function-local lists, and each
 * list gets its atexit cleanup handler on its first entry. make_account runs useradd with retries,
 * then reads the uid and gid back with getpwnam. mount_private unshares a mount namespace once per
 * process, so later mounts, and children started afterwards, stay inside it.
 */
#include "tests/hostile/hostile_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <pwd.h>
#include <sched.h>
#include <sodium.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "codec/base64.h"
#include "tests/hostile/child_run.h"

namespace {

// The first 53 bytes are followed by their 32-byte BLAKE2b sum (crypto_generichash_BYTES), so 53 +
// 32 = 85.
constexpr size_t KEY_SIZE_ON_DISK = 85;
constexpr size_t KEY_CHECKED_PART = 53;
// Spawned directly rather than through a shell; quiet, answers success.
bool run_quietly(const std::vector<std::string>& argv)
{
    child_setup setup;
    setup.home = "/";
    return run_program(argv, setup).status == 0;
}

// Built on first call, before the atexit handler that walks it is registered, so the list is
// destroyed only after that handler has run.
std::vector<std::string>& scratch_dirs()
{
    static std::vector<std::string> dirs;
    return dirs;
}

std::vector<std::string>& account_names()
{
    static std::vector<std::string> names;
    return names;
}

void remove_scratch_dirs()
{
    for (const std::string& dir : scratch_dirs()) {
        remove_tree(dir);
    }
}

void remove_accounts()
{
    for (const std::string& name : account_names()) {
        // userdel waits for the lock of /etc/passwd like useradd; see there.
        for (int attempt = 0; attempt < 20 && !run_quietly({"userdel", name}); ++attempt) {
            usleep(200000);
        }
    }
}

}  // namespace

std::string make_scratch_dir()
{
    // mkdtemp writes the chosen name over XXXXXX in place and creates the directory 0700, hence
    // the chmod afterwards.
    char pattern[] = "/tmp/vurodoze-hostile-XXXXXX";
    if (mkdtemp(pattern) == nullptr || chmod(pattern, 0755) != 0) {
        throw std::runtime_error("cannot make a scratch directory");
    }
    // The list never shrinks, so the handler is registered exactly once.
    if (scratch_dirs().empty()) {
        std::atexit(remove_scratch_dirs);
    }
    scratch_dirs().emplace_back(pattern);
    return pattern;
}

std::string why_no_accounts()
{
    if (geteuid() != 0) {
        return "needs root to create throwaway accounts";
    }
    if (access("/usr/sbin/useradd", X_OK) != 0 || access("/usr/sbin/userdel", X_OK) != 0) {
        return "useradd/userdel not installed (Debian package passwd)";
    }
    if (!run_quietly({"setpriv", "--version"})) {
        return "setpriv not installed (Debian package util-linux)";
    }
    return "";
}

throwaway_account make_account(const std::string& tag, const std::string& home)
{
    // The pid keeps names from concurrent test processes apart; tag keeps accounts within one
    // process apart.
    throwaway_account account{"vzh" + tag + std::to_string(getpid()), 0, 0};
    // Other tests may be adding accounts at the same moment: useradd then
    // fails on the lock of /etc/passwd, so try again a few times.
    bool made = false;
    for (int attempt = 0; attempt < 20 && !made; ++attempt) {
        made = run_quietly(
            {"useradd", "-M", "-N", "-d", home, "-s", "/usr/sbin/nologin", account.name});
        if (!made) {
            usleep(200000);
        }
    }
    // getpwnam is asked only after useradd succeeded; a null entry covers both ways of failing.
    const passwd* entry = made ? getpwnam(account.name.c_str()) : nullptr;
    if (entry == nullptr) {
        throw std::runtime_error("useradd " + account.name + " failed");
    }
    if (account_names().empty()) {
        std::atexit(remove_accounts);
    }
    account_names().push_back(account.name);
    account.uid = entry->pw_uid;
    account.gid = entry->pw_gid;
    return account;
}

std::string use_home_in_process(const std::string& home)
{
    const char* previous = std::getenv("HOME");
    // An unset HOME is saved as "", so restore_home later sets HOME to the empty string rather
    // than unsetting it.
    std::string saved = previous != nullptr ? previous : "";
    setenv("HOME", home.c_str(), 1);
    unsetenv("XDG_DATA_HOME");
    return saved;
}

void restore_home(const std::string& previous)
{
    setenv("HOME", previous.c_str(), 1);
}

void make_directory(const std::string& path, mode_t mode, uid_t owner, gid_t group)
{
    // mkdir's mode is reduced by the umask, so chmod sets the exact mode before ownership is
    // handed over.
    if (mkdir(path.c_str(), mode) != 0 || chmod(path.c_str(), mode) != 0 ||
        chown(path.c_str(), owner, group) != 0) {
        throw std::runtime_error("cannot make " + path);
    }
}

file_facts facts_of(const std::string& path)
{
    struct stat status {};
    file_facts facts;
    // lstat reports a symbolic link itself; on failure every field keeps its zero default.
    if (lstat(path.c_str(), &status) != 0) {
        return facts;
    }
    facts.exists = true;
    facts.mode = status.st_mode;
    facts.owner = status.st_uid;
    facts.inode = status.st_ino;
    // For example, 2 s and 5 ns give 2000000005.
    facts.modified_ns =
        static_cast<int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
    facts.size = static_cast<int64_t>(status.st_size);
    return facts;
}

std::string key_file_problem(const std::string& path)
{
    const file_facts facts = facts_of(path);
    if (!facts.exists) {
        return "missing";
    }
    // Masking with 07777 keeps the setuid, setgid and sticky bits, so only plain 0600 passes.
    if (!S_ISREG(facts.mode) || (facts.mode & 07777) != 0600) {
        return "not a regular 0600 file";
    }
    const std::string content = read_file(path);
    if (content.size() != KEY_SIZE_ON_DISK) {
        return "size " + std::to_string(content.size()) + " instead of 85";
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(content.data());
    // The size check above guarantees the 5 bytes compared here exist.
    if (content.compare(0, 5, std::string("VZKY\x01", 5)) != 0) {
        return "wrong magic or version";
    }
    if (sodium_init() < 0) {
        return "libsodium did not start";
    }
    uint8_t sum[crypto_generichash_BYTES];
    // The sum of bytes 0 to 52 must equal the 32 bytes stored at 53 to 84.
    crypto_generichash(sum, sizeof sum, bytes, KEY_CHECKED_PART, nullptr, 0);
    if (std::memcmp(sum, bytes + KEY_CHECKED_PART, sizeof sum) != 0) {
        return "checksum does not match";
    }
    return "";
}

std::string key_file_id(const std::string& path)
{
    const std::string content = read_file(path);
    return key_id_hex_of(reinterpret_cast<const uint8_t*>(content.data()), content.size());
}

std::string blob_key_id(const byte_string& blob)
{
    return key_id_hex_of(blob.data(), blob.size());
}

std::string to_base64(const byte_string& bytes)
{
    const auto size = static_cast<int32_t>(bytes.size());
    int32_t count = base64_encoded_length(size, BASE64_NO_CRLF);
    // Sized for the worst case, then cut down to the count the encoder reports.
    std::string text(static_cast<size_t>(count), '\0');
    const uint8_t none = 0;
    // An empty vector may give a null data(), so a local byte supplies a valid pointer instead.
    if (!base64_encode(bytes.empty() ? &none : bytes.data(), size, text.data(), &count)) {
        throw std::runtime_error("encode failed");
    }
    text.resize(static_cast<size_t>(count));
    return text;
}

byte_string from_base64(const std::string& text)
{
    // Decoded base64 is never longer than its text; the extra byte keeps data() valid when the
    // text is empty.
    byte_string bytes(text.size() + 1);
    auto count = static_cast<int32_t>(text.size());
    if (!base64_decode(text.data(), count, bytes.data(), &count)) {
        throw std::runtime_error("decode failed");
    }
    bytes.resize(static_cast<size_t>(count));
    return bytes;
}

success_lines parse_success(const std::string& out)
{
    success_lines lines;
    const size_t first = out.find('\n');
    const size_t second = first == std::string::npos ? first : out.find('\n', first + 1);
    // Exactly three lines, each ending in a newline, e.g. "Encrypt succeeded.\nReturned data
    // length: 5\nData: aGVsbG8=\n"; empty output stops at the npos check before back() is reached.
    if (second == std::string::npos || out.back() != '\n' ||
        out.find('\n', second + 1) != out.size() - 1) {
        return lines;
    }
    const std::string status = out.substr(0, first);
    const std::string length = out.substr(first + 1, second - first - 1);
    // The -2 drops the final newline from the third line.
    const std::string data = out.substr(second + 1, out.size() - second - 2);
    const std::string length_prefix = "Returned data length: ";
    if (status != "Encrypt succeeded." && status != "Decrypt succeeded.") {
        return lines;
    }
    if (length.compare(0, length_prefix.size(), length_prefix) != 0 ||
        data.compare(0, 6, "Data: ") != 0) {
        return lines;
    }
    // The first 7 characters, "Encrypt" or "Decrypt".
    lines.verb = status.substr(0, 7);
    lines.length =
        static_cast<uint32_t>(std::strtoul(length.c_str() + length_prefix.size(), nullptr, 10));
    lines.data = data.substr(6);
    lines.ok = true;
    return lines;
}

std::string failure_line(const char* verb, DWORD code)
{
    // For example, ("Encrypt", 5) gives "Encrypt failed, error code 5.\n".
    return std::string(verb) + " failed, error code " + std::to_string(code) + ".\n";
}

std::string mount_private(const char* source, const std::string& target, const char* type,
                          unsigned long flags, const char* options)
{
    if (geteuid() != 0) {
        return "needs root to mount";
    }
    // Unshared only once per process; making / recursively private afterwards keeps later mounts
    // from propagating back into the parent namespace.
    static bool unshared = false;
    if (!unshared) {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return std::string("no mount namespace here: ") + std::strerror(errno);
        }
        unshared = true;
    }
    if (mount(source, target.c_str(), type, flags, options) != 0) {
        return std::string("mount failed: ") + std::strerror(errno);
    }
    return "";
}

void unmount(const std::string& target)
{
    // A lazy detach; its result is ignored.
    umount2(target.c_str(), MNT_DETACH);
}
