#include "cli/cli.h"

#if defined(__linux__) && !defined(VURODOZE_EARLY_ENTRY)
#include <sys/prctl.h>
#include <sys/resource.h>
#endif

namespace {

// The secret, or the key that opens it, must not land in a core file, which
// outlives the run and is often readable by others; non-dumpable, the
// process also keeps other processes of the account out of its memory.
// Where vurodoze_entry (cli/linux_entry.cpp) did this before the C library
// started, there is nothing left to do.
void keep_secrets_out_of_core_dumps()
{
#if defined(__linux__) && !defined(VURODOZE_EARLY_ENTRY)
    const rlimit no_core{0, 0};
    static_cast<void>(setrlimit(RLIMIT_CORE, &no_core));
    static_cast<void>(prctl(PR_SET_DUMPABLE, 0, 0, 0, 0));
#endif
}

}  // namespace

int main(int argc, char** argv)
{
    keep_secrets_out_of_core_dumps();
    const option_scan scan = scan_options(argc, argv);
    const bool command_runs = scan.mode != MODE_NONE && scan.text != nullptr;
    // The text a command takes is wiped once decoded; every other at once.
    wipe_texts(argc, argv, command_runs ? scan.text : nullptr);
    if (!command_runs) {
        print_usage();
        return EXIT_USAGE;
    }
    input_text = scan.text;
    prepare_standard_output();
    if (scan.mode == MODE_DECRYPT) {
        decrypt_command();
    } else {
        encrypt_command();
    }
    return finish_standard_output(EXIT_COMMAND_RAN);
}
