/*
 * Sorts each argument into one of the option words or text. The scan that picks the command, the
 * wiping of argument texts and the usage message are built on that. scan_options and wipe_texts
 * share kind_of, so both treat the same arguments as text.
 */
#include <cstdio>
#include <cstring>

#include "cli/cli.h"
#include "cli/version.h"

// main sets this to the one text that the command decodes; it is null until then.
char* input_text = nullptr;

namespace {

enum argument_kind { DECRYPT_WORD, ENCRYPT_WORD, HELP_WORD, TEXT };

argument_kind kind_of(const char* argument)
{
    if (std::strcmp(argument, "-d") == 0) {
        return DECRYPT_WORD;
    }
    if (std::strcmp(argument, "-e") == 0) {
        return ENCRYPT_WORD;
    }
    if (std::strcmp(argument, "-h") == 0 || std::strcmp(argument, "--help") == 0) {
        return HELP_WORD;
    }
    return TEXT;
}

}  // namespace

option_scan scan_options(int argc, char** argv)
{
    option_scan scan{MODE_NONE, nullptr};
    for (int i = 1; i < argc; ++i) {
        const argument_kind kind = kind_of(argv[i]);
        if (kind == HELP_WORD) {
            break;
        }
        if (kind == DECRYPT_WORD) {
            scan.mode = MODE_DECRYPT;
        } else if (kind == ENCRYPT_WORD) {
            scan.mode = MODE_ENCRYPT;
        } else {
            scan.text = argv[i];
        }
    }
    return scan;
}

void wipe_texts(int argc, char** argv, const char* kept)
{
    for (int i = 1; i < argc; ++i) {
        // The match is by pointer, not by content, so another argument with the same characters is
        // still wiped. Option words are left alone, and a null kept wipes every text.
        if (argv[i] != kept && kind_of(argv[i]) == TEXT) {
            wipe_memory(argv[i], std::strlen(argv[i]));
        }
    }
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
