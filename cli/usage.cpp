#include "cli/usage.h"

#include <cstdio>

#include "cli/version.h"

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
