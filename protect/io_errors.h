// Maps errno values to the service's error codes.
#pragma once

#include "protect/dpapi.h"

// For failures while creating directories or writing a key: a full disk or
// quota, a missing permission, memory, or any other write fault.
DWORD write_error_code(int error_number);

// For failures while reading: memory, or any other read fault.
DWORD read_error_code(int error_number);
