#include <cstdio>
#include <cstring>

#include "cli/cli.h"
#include "cli/version.h"

char* input_text = nullptr;

option_scan scan_options(int argc, char** argv)
{
    option_scan scan{MODE_NONE, nullptr};
    for (int i = 1; i < argc; ++i) {
        char* const argument = argv[i];
        if (std::strcmp(argument, "-d") == 0) {
            scan.mode = MODE_DECRYPT;
        } else if (std::strcmp(argument, "-e") == 0) {
            scan.mode = MODE_ENCRYPT;
        } else if (std::strcmp(argument, "-h") == 0 || std::strcmp(argument, "--help") == 0) {
            break;
        } else {
            scan.text = argument;
        }
    }
    return scan;
}

void print_usage()
{
    // Eleven separate writes, in order: scripts that capture the text see
    // exactly these bytes.
    std::fputs(VURODOZE_BANNER, stderr);
    std::fputs("Usage: vurodoze [options]\n", stderr);
    std::fputs("\n", stderr);
    std::fputs("Options:\n", stderr);
    std::fputs("  -h, --help\n", stderr);
    std::fputs("      Print this message\n", stderr);
    std::fputs("  -e <text>\n", stderr);
    std::fputs("      Encrypt data, data must be converted to base64 format first\n", stderr);
    std::fputs("  -d <text>\n", stderr);
    std::fputs("      Decrypt data (base64 encoded)\n", stderr);
    std::fputs("\n", stderr);
}
