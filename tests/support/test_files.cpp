/*
 * Small file-system helpers for tests, built on POSIX calls: making a unique directory under /tmp,
 * deleting a tree, checking a path without following links, reading a whole file, and listing a
 * directory. The entries of a directory come back sorted, so tests can compare them with a fixed
 * list.
 */
#include "tests/support/test_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

std::string make_temp_dir(const std::string& prefix)
{
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    // mkdtemp overwrites the XXXXXX in place, so pattern ends up as the name of the directory that
    // was made.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed: " + std::string(std::strerror(errno)));
    }
    return pattern;
}

void remove_tree(const std::string& path)
{
    // Open every directory up first, then remove depth first.
    nftw(
        path.c_str(),
        [](const char* entry, const struct stat* status, int kind, FTW* /*where*/) {
            // The first pass gives the owner full rights on each directory, because a directory
            // lacking them could not be entered or emptied by the second pass.
            if (kind == FTW_D && (status->st_mode & S_IRWXU) != S_IRWXU) {
                chmod(entry, S_IRWXU);
            }
            return 0;
        },
        16, FTW_PHYS | FTW_MOUNT);
    nftw(
        path.c_str(),
        [](const char* entry, const struct stat* /*status*/, int kind, FTW* /*where*/) {
            // FTW_DEPTH reports a directory only after its contents, so it is already empty when
            // rmdir runs.
            if (kind == FTW_DP) {
                rmdir(entry);
            } else {
                unlink(entry);
            }
            return 0;
        },
        16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

bool path_exists(const std::string& path)
{
    struct stat status {};
    return lstat(path.c_str(), &status) == 0;
}

std::string read_file(const std::string& path)
{
    // O_NOFOLLOW makes the open fail when the last component of the path is a symbolic link.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
    }
    std::string contents;
    char chunk[4096];
    ssize_t got = 0;
    while ((got = read(fd, chunk, sizeof chunk)) > 0) {
        contents.append(chunk, static_cast<size_t>(got));
    }
    close(fd);
    return contents;
}

std::vector<std::string> list_entries(const std::string& path)
{
    std::vector<std::string> names;
    DIR* directory = opendir(path.c_str());
    if (directory == nullptr) {
        return names;
    }
    while (const dirent* entry = readdir(directory)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    closedir(directory);
    // Sorted by byte value, so the order does not depend on how readdir happens to return entries.
    std::sort(names.begin(), names.end());
    return names;
}
