/*
 * Routes standard output through a static buffer owned here, so that whatever a command prints can
 * be zeroed once the stream is closed. Flush and close failures become an exit status.
 * prepare_standard_output must run before the first write to stdout, because setvbuf may only be
 * called before any I/O on the stream.
 */
#include "cli/cli.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>  // SecureZeroMemory
#else
#include <string.h>  // explicit_bzero
#endif

namespace {
// Large enough that a command's three lines usually leave in one write.
char output_buffer[16384];
}  // namespace

void prepare_standard_output()
{
    std::setvbuf(stdout, output_buffer, _IOFBF, sizeof output_buffer);
#ifdef SIGPIPE
    std::signal(SIGPIPE, SIG_IGN);
#endif
}

int finish_standard_output(int status)
{
    errno = 0;
    bool failed = std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
    // errno is captured before fclose can overwrite it, and the flush's error is reported in
    // preference to the close's.
    const int flush_error = errno;
    if (std::fclose(stdout) != 0 && !failed) {
        failed = true;
    }
    const int close_error = errno;
    wipe_memory(output_buffer, sizeof output_buffer);
    if (!failed) {
        return status;
    }
    const int error = flush_error != 0 ? flush_error : close_error;
    if (error != 0) {
        std::fprintf(stderr, "vurodoze: write error: %s\n", std::strerror(error));
    } else {
        std::fputs("vurodoze: write error\n", stderr);
    }
    return EXIT_OUTPUT_FAILED;
}

void wipe_memory(void* memory, size_t size)
{
#ifdef _WIN32
    SecureZeroMemory(memory, size);
#else
    explicit_bzero(memory, size);
#endif
}
