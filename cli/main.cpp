#include "cli/cli.h"

#ifdef __linux__
#include <sys/prctl.h>
#include <sys/resource.h>
#endif

namespace {

// A command holds the secret, or the key that opens it, in this process's
// memory. Neither may land in a core file, which outlives the run and is
// often readable by others (a crash collector, a copied bug report):
// without a core limit, and non-dumpable, the kernel writes none, hands
// none to a core_pattern pipe, and lets no other process of the account
// read this one's memory or attach to it. Lowering both is always allowed,
// so neither call can fail here.
void keep_secrets_out_of_core_dumps()
{
#ifdef __linux__
    const rlimit no_core{0, 0};
    static_cast<void>(setrlimit(RLIMIT_CORE, &no_core));
    static_cast<void>(prctl(PR_SET_DUMPABLE, 0, 0, 0, 0));
#endif
}

}  // namespace

int main(int argc, char** argv)
{
    const option_scan scan = scan_options(argc, argv);
    input_text = scan.text;
    if (scan.mode == MODE_NONE || input_text == nullptr) {
        print_usage();
        return EXIT_USAGE;
    }
    keep_secrets_out_of_core_dumps();
    prepare_standard_output();
    if (scan.mode == MODE_DECRYPT) {
        decrypt_command();
    } else {
        encrypt_command();
    }
    return finish_standard_output(EXIT_COMMAND_RAN);
}
