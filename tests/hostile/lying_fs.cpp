// A FUSE file system that claims whatever owners it likes, as any account may
// mount one where the administrator allows it. It answers a store as the walk
// to the store checks it:
//
//   /                   root's directory, 0755
//   /vurodoze           the named account's directory, 0700
//   /vurodoze/current   the named account's key file, 0600, two links: the
//                       bytes of the key file given on the command line
//
// and any "<id>.key" in the store as the same file, so that the key looks
// flushed under its id too. Nothing can be written.
//
//   lying_fs <uid> <key file> <mount point> [FUSE options...]
//
// Run as the neighbour with the neighbour's own key, it is the attack; run by
// the victim, or by root, it is a store the victim may use.
#define FUSE_USE_VERSION 31

#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

uid_t claimed_owner = 0;
char key_bytes[4096];
size_t key_size = 0;

constexpr ino_t ROOT_INODE = 1;
constexpr ino_t STORE_INODE = 2;
constexpr ino_t KEY_INODE = 3;

enum class entry { none, root, store, key };

entry entry_at(std::string_view path)
{
    constexpr std::string_view STORE = "/vurodoze";
    constexpr std::string_view KEY_SUFFIX = ".key";
    if (path == "/") {
        return entry::root;
    }
    if (path == STORE) {
        return entry::store;
    }
    if (path.substr(0, STORE.size() + 1) != "/vurodoze/") {
        return entry::none;
    }
    const std::string_view name = path.substr(STORE.size() + 1);
    const bool id_name = name.size() > KEY_SUFFIX.size() &&
                         name.substr(name.size() - KEY_SUFFIX.size()) == KEY_SUFFIX &&
                         name.find('/') == std::string_view::npos;
    return name == "current" || id_name ? entry::key : entry::none;
}

int get_attributes(const char* path, struct stat* status, fuse_file_info* /*file*/)
{
    std::memset(status, 0, sizeof *status);
    switch (entry_at(path)) {
        case entry::root:
            status->st_ino = ROOT_INODE;
            status->st_mode = S_IFDIR | 0755;
            status->st_nlink = 3;
            return 0;
        case entry::store:
            status->st_ino = STORE_INODE;
            status->st_mode = S_IFDIR | 0700;
            status->st_nlink = 2;
            status->st_uid = claimed_owner;
            status->st_gid = claimed_owner;
            return 0;
        case entry::key:
            status->st_ino = KEY_INODE;
            status->st_mode = S_IFREG | 0600;
            status->st_nlink = 2;
            status->st_uid = claimed_owner;
            status->st_gid = claimed_owner;
            status->st_size = static_cast<off_t>(key_size);
            return 0;
        case entry::none:
            break;
    }
    return -ENOENT;
}

int read_directory(const char* path, void* buffer, fuse_fill_dir_t fill, off_t /*offset*/,
                   fuse_file_info* /*file*/, fuse_readdir_flags /*flags*/)
{
    const entry at = entry_at(path);
    if (at != entry::root && at != entry::store) {
        return -ENOTDIR;
    }
    fill(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buffer, at == entry::root ? "vurodoze" : "current", nullptr, 0,
         static_cast<fuse_fill_dir_flags>(0));
    return 0;
}

int open_file(const char* path, fuse_file_info* file)
{
    if (entry_at(path) != entry::key) {
        return -ENOENT;
    }
    return (file->flags & O_ACCMODE) == O_RDONLY ? 0 : -EROFS;
}

int read_file(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info* /*file*/)
{
    if (entry_at(path) != entry::key || offset < 0) {
        return -ENOENT;
    }
    const auto from = static_cast<size_t>(offset);
    if (from >= key_size) {
        return 0;
    }
    const size_t count = size < key_size - from ? size : key_size - from;
    std::memcpy(buffer, key_bytes + from, count);
    return static_cast<int>(count);
}

void* start(fuse_conn_info* /*connection*/, fuse_config* config)
{
    // The inode numbers above, so that every name of the key file is seen to
    // be one file.
    config->use_ino = 1;
    return nullptr;
}

bool load_key(const char* path)
{
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        return false;
    }
    key_size = std::fread(key_bytes, 1, sizeof key_bytes, file);
    const bool whole = std::feof(file) != 0 && key_size > 0;
    std::fclose(file);
    return whole;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s <uid> <key file> <mount point> [FUSE options...]\n",
                     argv[0]);
        return 2;
    }
    char* end = nullptr;
    claimed_owner = static_cast<uid_t>(std::strtoul(argv[1], &end, 10));
    if (*argv[1] == '\0' || *end != '\0' || !load_key(argv[2])) {
        std::fprintf(stderr, "%s: bad uid or unreadable key file\n", argv[0]);
        return 2;
    }
    fuse_operations operations{};
    operations.init = start;
    operations.getattr = get_attributes;
    operations.readdir = read_directory;
    operations.open = open_file;
    operations.read = read_file;
    // fuse_main takes the program's name, then the mount point and options.
    argv[2] = argv[0];
    return fuse_main(argc - 2, argv + 2, &operations, nullptr);
}
