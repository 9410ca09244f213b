// Who may own, and who may write, the directories and files of a store.
#pragma once

#include <sys/stat.h>

// A directory above the store: owned by the caller or by root, and not
// writable by group or others, so that nobody else can swap the store out
// from under it. A root-owned directory with the sticky bit, such as /tmp,
// passes although it is world-writable: there nobody can rename or remove
// entries they do not own, and homes under /tmp are common in tests and
// sandboxes.
bool is_trusted_ancestor(const struct stat& status, uid_t caller);

// The store directory itself: a directory owned by the caller with no
// access at all for group or others.
bool is_private_directory(const struct stat& status, uid_t caller);

// A key file: a regular file owned by the caller with no access at all for
// group or others.
bool is_private_file(const struct stat& status, uid_t caller);
