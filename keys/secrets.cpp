/*
 * Reads secret lines from standard input or the terminal, checks a login password through PAM, and
 * hands a new recovery code to the user. Every line is read by read_line_from; read_from_terminal
 * wraps it, turning echo off before the read and restoring it afterwards. login_password_accepted
 * passes the password to PAM as the conversation's data pointer, and answer_with_password copies
 * it into each prompt's answer. deliver_recovery_code formats the code once, sends it to a new
 * file or to the terminal, and wipes its text on both paths; secret_line wipes its own buffer when
 * destroyed.
 */
#include "keys/secrets.h"

#include <fcntl.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <sodium.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "keys/keys.h"
#include "protect/system_calls.h"

namespace {

// Wrong type-backs allowed before show_code_on_terminal gives up.
constexpr int TYPE_BACK_TRIES = 3;

// Reads bytes up to a newline one at a time, so that nothing past the line
// is taken from a stream that another line follows on.
bool read_line_from(int fd, secret_line* line)
{
    line->size = 0;
    // Records whether any byte arrived, so a bare "\n" counts as a line while end of input with
    // nothing read does not.
    bool any = false;
    for (;;) {
        char c = 0;
        const ssize_t got = read(fd, &c, 1);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // End of input or a read error: a last line without a newline still counts, e.g. "abc"
        // then end of input answers true with size 3.
        if (got <= 0) {
            return any;
        }
        any = true;
        if (c == '\n') {
            return true;
        }
        // The line is refused rather than cut: with 1024 bytes stored and a 1025th that is not a
        // newline, false, and the rest of that line stays unread.
        if (line->size == SECRET_LINE_MAX) {
            return false;
        }
        line->text[line->size++] = c;
        // Keeps text terminated after every byte (text has room for SECRET_LINE_MAX plus the
        // terminator), since PAM takes it as a C string.
        line->text[line->size] = '\0';
    }
}

void write_text(int fd, const char* text)
{
    // The write's result is dropped: prompts and notes are best effort.
    static_cast<void>(write_fully(fd, reinterpret_cast<const uint8_t*>(text), std::strlen(text)));
}

bool read_from_terminal(int tty, const char* prompt, bool echo, secret_line* line)
{
    termios saved{};
    // When the fd is not a terminal, tcgetattr fails and echo is left as it is.
    const bool is_terminal = tcgetattr(tty, &saved) == 0;
    if (is_terminal && !echo) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // TCSAFLUSH also drops input typed before the prompt appeared.
        static_cast<void>(tcsetattr(tty, TCSAFLUSH, &quiet));
    }
    write_text(tty, prompt);
    const bool read = read_line_from(tty, line);
    if (is_terminal && !echo) {
        // Echo back on even when the read failed; the newline stands in for the Enter that was not
        // echoed.
        static_cast<void>(tcsetattr(tty, TCSAFLUSH, &saved));
        write_text(tty, "\n");
    }
    return read;
}

// PAM asks for the password through this: every prompt gets it, and
// messages are dropped (the diagnostic says what failed).
int answer_with_password(int count, const pam_message** messages, pam_response** responses,
                         void* password)
{
    if (count <= 0) {
        return PAM_CONV_ERR;
    }
    // calloc zeroes the array, so messages that are not prompts get a null resp and a zero
    // retcode.
    auto* answers =
        static_cast<pam_response*>(std::calloc(static_cast<size_t>(count), sizeof(pam_response)));
    if (answers == nullptr) {
        return PAM_BUF_ERR;
    }
    for (int i = 0; i < count; ++i) {
        const int style = messages[i]->msg_style;
        if (style == PAM_PROMPT_ECHO_OFF || style == PAM_PROMPT_ECHO_ON) {
            // Each prompt gets its own copy, since PAM frees every response it is handed.
            answers[i].resp = strdup(static_cast<const char*>(password));
            if (answers[i].resp == nullptr) {
                // On a failed copy, the earlier copies and the array are freed, so no half-filled
                // answer is returned.
                for (int j = 0; j < i; ++j) {
                    std::free(answers[j].resp);
                }
                std::free(answers);
                return PAM_BUF_ERR;
            }
        }
    }
    *responses = answers;
    return PAM_SUCCESS;
}

bool write_code_file(const char* file, const char (&text)[RECOVERY_CODE_TEXT_SIZE])
{
    const owned_fd fd(
        open(file, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
    if (!fd.is_open()) {
        report_errno(file, "cannot make the recovery code file (it must be new)", errno);
        return false;
    }
    char line[RECOVERY_CODE_TEXT_SIZE + 1];
    // The last byte of text, where its terminator sits, becomes a newline, so the file holds
    // exactly RECOVERY_CODE_TEXT_SIZE bytes.
    std::memcpy(line, text, RECOVERY_CODE_TEXT_SIZE - 1);
    line[RECOVERY_CODE_TEXT_SIZE - 1] = '\n';
    const size_t size = RECOVERY_CODE_TEXT_SIZE;
    const bool written =
        fchmod(fd.get(), 0600) == 0 &&
        write_fully(fd.get(), reinterpret_cast<uint8_t*>(line), size).done == size &&
        fsync(fd.get()) == 0;
    sodium_memzero(line, sizeof line);
    if (!written) {
        report_errno(file, "cannot write the recovery code", errno);
        // Removed on failure, so that a rerun with the same path can create it again.
        unlink(file);
    }
    return written;
}

bool show_code_on_terminal(const recovery_code& code, const char (&text)[RECOVERY_CODE_TEXT_SIZE])
{
    // The code goes to /dev/tty only, never to standard output or standard error.
    const owned_fd tty(open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!tty.is_open()) {
        report(nullptr, "no terminal to show the recovery code on: give --recovery-code-file FILE");
        return false;
    }
    write_text(tty.get(), "Recovery code (write it down; it is shown only this once):\n  ");
    write_text(tty.get(), text);
    write_text(tty.get(), "\n");
    for (int attempt = 0; attempt < TYPE_BACK_TRIES; ++attempt) {
        secret_line typed;
        if (!read_from_terminal(tty.get(), "Type the recovery code back: ", true, &typed)) {
            break;
        }
        recovery_code back;
        // The typed text is parsed and compared symbol by symbol, in constant time.
        if (parse_recovery_code(typed.text, typed.size, &back) &&
            sodium_memcmp(back.symbols, code.symbols, RECOVERY_SYMBOLS) == 0) {
            // Off the screen again.
            write_text(tty.get(), "\033[H\033[2J");
            return true;
        }
        write_text(tty.get(), "That is not the code shown.\n");
    }
    report(nullptr, "the recovery code was not typed back; nothing was changed");
    return false;
}

}  // namespace

secret_line::~secret_line()
{
    // The whole buffer is wiped, not just the first size bytes.
    sodium_memzero(text, sizeof text);
}

bool read_secret(const char* prompt, bool from_stdin, secret_line* line)
{
    if (from_stdin) {
        if (!read_line_from(STDIN_FILENO, line)) {
            report(nullptr, "no line on standard input, or one too long");
            return false;
        }
        return true;
    }
    // Asks on /dev/tty, so the prompt still reaches the user when standard input is redirected.
    const owned_fd tty(open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!tty.is_open()) {
        report(nullptr, "no terminal to ask on: give --password-stdin");
        return false;
    }
    if (!read_from_terminal(tty.get(), prompt, false, line)) {
        report(nullptr, "no answer on the terminal, or one too long");
        return false;
    }
    return true;
}

bool read_secret_quietly(secret_line* line)
{
    // The same reader as read_secret, without its diagnostics.
    return read_line_from(STDIN_FILENO, line);
}

bool login_password_accepted(const secret_line& password)
{
    // The account of the effective uid is the one whose password is checked.
    const passwd* account = getpwuid(geteuid());
    if (account == nullptr) {
        report(nullptr, "this account has no passwd entry to check its password against");
        return false;
    }
    // The const_cast only fits pam_conv's data field; answer_with_password only reads the text.
    const pam_conv conversation{answer_with_password,
                                const_cast<char*>(static_cast<const char*>(password.text))};
    pam_handle_t* handle = nullptr;
    int result = pam_start(PAM_SERVICE_NAME, account->pw_name, &conversation, &handle);
    if (result == PAM_SUCCESS) {
        result = pam_authenticate(handle, PAM_SILENT);
    }
    if (result == PAM_SUCCESS) {
        // Account management runs only after authentication passed, so a right password on an
        // account PAM rejects still answers false.
        result = pam_acct_mgmt(handle, PAM_SILENT);
    }
    // pam_end gets the last status; the handle stays null when pam_start failed before making one.
    if (handle != nullptr) {
        pam_end(handle, result);
    }
    return result == PAM_SUCCESS;
}

bool deliver_recovery_code(const recovery_code& code, const char* file)
{
    char text[RECOVERY_CODE_TEXT_SIZE];
    format_recovery_code(code, text);
    const bool delivered =
        file != nullptr ? write_code_file(file, text) : show_code_on_terminal(code, text);
    // Wiped whether or not the delivery worked.
    sodium_memzero(text, sizeof text);
    return delivered;
}
