#include "cli/commands.h"
#include "cli/input_text.h"
#include "cli/option_scan.h"
#include "cli/standard_output.h"
#include "cli/usage.h"

int main(int argc, char** argv)
{
    const option_scan scan = scan_options(argc, argv);
    input_text = scan.text;
    if (scan.mode == MODE_NONE || input_text == nullptr) {
        print_usage();
        return EXIT_USAGE;
    }
    prepare_standard_output();
    if (scan.mode == MODE_DECRYPT) {
        decrypt_command();
    } else {
        encrypt_command();
    }
    return finish_standard_output(EXIT_COMMAND_RAN);
}
