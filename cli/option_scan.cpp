/*
 * Walks the arguments once; a later "-d" or "-e" overrides the mode and a later non-option word
 * replaces the text.
 */
#include "cli/option_scan.h"

#include <cstring>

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
            // The earlier findings are kept, so "-e x -h" still yields a scan that main runs.
            break;
        } else {
            scan.text = argument;
        }
    }
    return scan;
}
