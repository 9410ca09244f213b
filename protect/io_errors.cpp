/*
 * Turns an errno value from a failed write or read into the DWORD code that callers return. Any
 * value not listed becomes a generic write or read fault.
 */
#include "protect/io_errors.h"

#include <cerrno>

DWORD write_error_code(int error_number)
{
    switch (error_number) {
        case ENOSPC:
        case EDQUOT:
        case EFBIG:
            return ERROR_DISK_FULL;
        case EACCES:
        case EPERM:
            return ERROR_ACCESS_DENIED;
        case ENOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        default:
            return ERROR_WRITE_FAULT;
    }
}

DWORD read_error_code(int error_number)
{
    return error_number == ENOMEM ? ERROR_NOT_ENOUGH_MEMORY : ERROR_READ_FAULT;
}
