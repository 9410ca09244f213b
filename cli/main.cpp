#include "cli/cli.h"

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
