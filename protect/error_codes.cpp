#include "protect/error_codes.h"

#include <cerrno>

namespace {

// Matches any errno value not listed before it for the same call.
constexpr int ANY_OTHER = 0;

struct error_row {
    failed_call call;
    int error_number;
    DWORD code;
};

// Read top down: the first row of the call with the errno value, else the
// call's ANY_OTHER row.
//
// ELOOP and ENOTDIR: the walk opens each name with O_NOFOLLOW and follows
// links itself, so for a look-up they can only mean a path that leads to no
// store (3). The store and key files are opened with O_NOFOLLOW as well,
// and there ELOOP means a link sits in their place and ENOTDIR (store) that
// something other than a directory does: what is there is not the account's
// private store or key, and is refused (5), never followed or used.
constexpr error_row ERROR_TABLE[] = {
    {failed_call::find_home, ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
    {failed_call::find_home, ANY_OTHER, ERROR_PATH_NOT_FOUND},

    {failed_call::look_up, EACCES, ERROR_ACCESS_DENIED},
    {failed_call::look_up, ENOTDIR, ERROR_PATH_NOT_FOUND},
    {failed_call::look_up, ENAMETOOLONG, ERROR_PATH_NOT_FOUND},
    {failed_call::look_up, ELOOP, ERROR_PATH_NOT_FOUND},
    {failed_call::look_up, ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
    {failed_call::look_up, ANY_OTHER, ERROR_READ_FAULT},

    {failed_call::open_store, ELOOP, ERROR_ACCESS_DENIED},
    {failed_call::open_store, ENOTDIR, ERROR_ACCESS_DENIED},
    {failed_call::open_store, EACCES, ERROR_ACCESS_DENIED},
    {failed_call::open_store, ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
    {failed_call::open_store, ANY_OTHER, ERROR_READ_FAULT},

    // ENOENT: no key by that name, which the caller tells apart from a
    // broken one where it matters.
    {failed_call::open_key, ENOENT, NTE_BAD_KEY_STATE},
    {failed_call::open_key, ELOOP, ERROR_ACCESS_DENIED},
    {failed_call::open_key, EACCES, ERROR_ACCESS_DENIED},
    {failed_call::open_key, KEY_OWNED_UNREADABLE, NTE_BAD_KEY_STATE},
    {failed_call::open_key, ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
    {failed_call::open_key, ANY_OTHER, ERROR_READ_FAULT},

    {failed_call::read, KEY_FILE_SHORT, NTE_BAD_KEY_STATE},
    {failed_call::read, ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
    {failed_call::read, ANY_OTHER, ERROR_READ_FAULT},

    {failed_call::write, ENOSPC, ERROR_DISK_FULL},
    {failed_call::write, EDQUOT, ERROR_DISK_FULL},
    {failed_call::write, EFBIG, ERROR_DISK_FULL},
    {failed_call::write, EACCES, ERROR_ACCESS_DENIED},
    {failed_call::write, EPERM, ERROR_ACCESS_DENIED},
    {failed_call::write, ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
    {failed_call::write, ANY_OTHER, ERROR_WRITE_FAULT},
};

}  // namespace

DWORD error_code(failed_call call, int error_number)
{
    for (const error_row& row : ERROR_TABLE) {
        if (row.call == call &&
            (row.error_number == error_number || row.error_number == ANY_OTHER)) {
            return row.code;
        }
    }
    // Every call has its ANY_OTHER row; a call without one is a mistake in
    // the table, and the most general code is the safe answer.
    return ERROR_READ_FAULT;
}
