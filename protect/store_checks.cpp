/*
 * Three checks on a stat result against the caller's uid, reading no files: an ancestor may be
 * owned by the caller or root, while a store directory or key file must be owned by the caller.
 */
#include "protect/store_checks.h"

namespace {
constexpr mode_t GROUP_OTHER_ACCESS = S_IRWXG | S_IRWXO;
constexpr mode_t GROUP_OTHER_WRITE = S_IWGRP | S_IWOTH;
constexpr uid_t ROOT = 0;
}  // namespace

bool is_trusted_ancestor(const struct stat& status, uid_t caller)
{
    if (!S_ISDIR(status.st_mode)) {
        return false;
    }
    if (status.st_uid != caller && status.st_uid != ROOT) {
        return false;
    }
    if ((status.st_mode & GROUP_OTHER_WRITE) == 0) {
        return true;
    }
    // Reached only with group or other write set: allowed just for a root-owned sticky directory.
    return status.st_uid == ROOT && (status.st_mode & S_ISVTX) != 0;
}

bool is_private_directory(const struct stat& status, uid_t caller)
{
    return S_ISDIR(status.st_mode) && status.st_uid == caller &&
           (status.st_mode & GROUP_OTHER_ACCESS) == 0;
}

bool is_private_file(const struct stat& status, uid_t caller)
{
    return S_ISREG(status.st_mode) && status.st_uid == caller &&
           (status.st_mode & GROUP_OTHER_ACCESS) == 0;
}
