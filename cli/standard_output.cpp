#include "cli/standard_output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

int finish_standard_output(int status)
{
    errno = 0;
    bool failed = std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
    const int flush_error = errno;
    if (std::fclose(stdout) != 0 && !failed) {
        failed = true;
    }
    if (!failed) {
        return status;
    }
    const int error = flush_error != 0 ? flush_error : errno;
    if (error != 0) {
        std::fprintf(stderr, "vurodoze: write error: %s\n", std::strerror(error));
    } else {
        std::fputs("vurodoze: write error\n", stderr);
    }
    return EXIT_OUTPUT_FAILED;
}
