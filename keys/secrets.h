// What vurodoze-keys asks of its user: the login password, checked through
// PAM under the program's own service, and recovery codes, shown once and
// typed back. Secrets are read from the terminal with echo off, or as
// lines of standard input; a recovery code goes to the terminal or to a
// new private file, never to standard output or standard error.
#pragma once

#include <cstddef>

#include "protect/recovery_code.h"

// The PAM service under which passwords are checked (/etc/pam.d/vurodoze-keys).
inline constexpr const char* PAM_SERVICE_NAME = "vurodoze-keys";

inline constexpr size_t SECRET_LINE_MAX = 1024;

// One line of secret text, without its newline. Wiped when it goes.
struct secret_line {
    char text[SECRET_LINE_MAX + 1]{};
    size_t size = 0;

    secret_line() = default;
    secret_line(const secret_line&) = delete;
    secret_line& operator=(const secret_line&) = delete;
    ~secret_line();
};

// Reads one line: from standard input when from_stdin, else from the
// terminal (/dev/tty) after prompt, with echo off. False, with a diagnostic,
// on end of input without a line, an over-long line, or no terminal.
bool read_secret(const char* prompt, bool from_stdin, secret_line* line);
// The same without a diagnostic, for the modes the PAM module runs.
bool read_secret_quietly(secret_line* line);

// Whether PAM, under PAM_SERVICE_NAME, accepts the password of the account
// running the program (authentication and account management).
bool login_password_accepted(const secret_line& password);

// Hands a fresh recovery code to the user: into a new 0600 file when file
// is not null, else on the terminal, where it must be typed back. False,
// with a diagnostic, when neither worked; nothing has been changed then.
bool deliver_recovery_code(const recovery_code& code, const char* file);
