// vurodoze-keys: the Linux service's key store, for its user. Linked
// dynamically, unlike vurodoze: it may look accounts up through NSS, which a
// static C library cannot do safely.
#include <sys/prctl.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>

#include "cli/version.h"
#include "keys/keys.h"

namespace {

// The help text printed by --help and -h; the exit codes it lists are EXIT_DONE, EXIT_FAILED and
// EXIT_USAGE_ERROR as main returns them.
constexpr const char* USAGE =
    "Usage: vurodoze-keys COMMAND\n"
    "The key store of vurodoze on Linux: where it is, why it is refused, and\n"
    "its backups, restores and rotations.\n"
    "\n"
    "Commands:\n"
    "  status         where the store is, which rule chose it, its keys, and\n"
    "                 why a refused store is refused and how to fix it\n"
    "  rotate         make a new current key; every older key stays\n"
    "  backup FILE    write a private tar archive of the store to FILE\n"
    "                 (\"-\": standard output, never a terminal)\n"
    "  restore FILE   add every key of such an archive to the store\n"
    "                 (\"-\": standard input)\n"
    "  lock [--password-stdin] [--recovery-code-file FILE]\n"
    "                 wrap every key under a store key that opens with the\n"
    "                 login password or a recovery code, with a fresh key\n"
    "                 current; the code goes to the terminal, or to FILE\n"
    "  unlock [--password-stdin]\n"
    "                 load the store key into the keyring\n"
    "  forget         drop the store key from the keyring\n"
    "  recover [--password-stdin] [--recovery-code-file FILE]\n"
    "                 the recovery code, then the login password: the lock\n"
    "                 opens with that password again, and a new code\n"
    "  remove-lock    make the store a plain one again\n"
    "  --help         show this text\n"
    "  --version      show the version\n"
    "\n"
    "With --password-stdin each secret is one line of standard input.\n"
    "pam-unlock and pam-password are run by the PAM module, not by people.\n"
    "\n"
    "Exit status: 0 success, 1 failure (a refused store included), 2 usage error.\n"
    "See vurodoze-keys(1).\n";

// Reports a command-line mistake on standard error, naming the program twice so the hint reads as
// a command to type, and gives the usage-error exit status.
int usage_error(const char* what)
{
    std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", PROGRAM_NAME, what, PROGRAM_NAME);
    return EXIT_USAGE_ERROR;
}

bool is(const char* argument, const char* word)
{
    return std::strcmp(argument, word) == 0;
}

// The commands hold keys in memory: no core file, and no other process of
// the account reading this one's memory.
void keep_keys_out_of_core_dumps()
{
    const rlimit no_core{0, 0};
    // Both results are ignored: if either call fails, the command still runs, just without that
    // protection.
    static_cast<void>(setrlimit(RLIMIT_CORE, &no_core));
    static_cast<void>(prctl(PR_SET_DUMPABLE, 0, 0, 0, 0));
}

}  // namespace

int main(int argc, char** argv)
{
    // Runs before any argument is parsed, so the limits already hold when a command later loads
    // keys.
    keep_keys_out_of_core_dumps();
    if (argc < 2) {
        return usage_error("no command given");
    }
    const char* command = argv[1];
    // Words after the command: "backup out.tar" gives argc 3, so one operand.
    const int operands = argc - 2;
    if (is(command, "--help") || is(command, "-h")) {
        std::fputs(USAGE, stdout);
        // A failed flush, such as a closed or full standard output, turns a help run into a
        // failure rather than a silent success.
        return std::fflush(stdout) == 0 ? EXIT_DONE : EXIT_FAILED;
    }
    if (is(command, "--version")) {
        std::printf("%s %s\n", PROGRAM_NAME, VURODOZE_VERSION);
        return std::fflush(stdout) == 0 ? EXIT_DONE : EXIT_FAILED;
    }
    const bool takes_file = is(command, "backup") || is(command, "restore");
    const bool takes_nothing = is(command, "status") || is(command, "rotate") ||
                               is(command, "forget") || is(command, "remove-lock") ||
                               is(command, "pam-unlock") || is(command, "pam-password");
    const bool takes_secrets =
        is(command, "lock") || is(command, "unlock") || is(command, "recover");
    if (!takes_file && !takes_nothing && !takes_secrets) {
        char what[128];
        // The %.64s cap keeps "unknown command '…'" within the 128-byte buffer, however long the
        // argument is.
        std::snprintf(what, sizeof what, "unknown command '%.64s'", command);
        return usage_error(what);
    }
    // Commands in this group reject any trailing word, options included.
    if (takes_nothing && operands != 0) {
        return usage_error("this command takes no operand");
    }
    // Exactly one FILE, so argv[2] exists for backup and restore below.
    if (takes_file && operands != 1) {
        return usage_error("this command takes one FILE (\"-\" for the standard stream)");
    }
    if (takes_secrets) {
        lock_options options;
        // Only lock and recover issue a recovery code, so unlock accepts --password-stdin alone
        // and rejects --recovery-code-file.
        const bool issues_code = !is(command, "unlock");
        // Options may come in any order and may repeat; a repeated --recovery-code-file keeps the
        // last FILE.
        for (int i = 2; i < argc; ++i) {
            if (is(argv[i], "--password-stdin")) {
                options.password_stdin = true;
            } else if (issues_code && is(argv[i], "--recovery-code-file") && i + 1 < argc) {
                options.recovery_code_file = argv[++i];
            } else {
                return usage_error("unknown option or missing FILE");
            }
        }
        if (is(command, "lock")) {
            return lock_command(options);
        }
        // Only unlock and recover remain here, since lock returned above.
        return is(command, "unlock") ? unlock_command(options) : recover_command(options);
    }
    if (is(command, "status")) {
        return status_command();
    }
    if (is(command, "rotate")) {
        return rotate_command();
    }
    if (is(command, "forget")) {
        return forget_command();
    }
    if (is(command, "remove-lock")) {
        return remove_lock_command();
    }
    if (is(command, "pam-unlock")) {
        return pam_unlock_command();
    }
    if (is(command, "pam-password")) {
        return pam_password_command();
    }
    if (is(command, "backup")) {
        // argv[2] is the FILE operand checked above; "-" is passed through unchanged for the
        // command to treat as the standard stream.
        return backup_command(argv[2]);
    }
    // Only restore can reach this line, since every other accepted command returned earlier.
    return restore_command(argv[2]);
}
