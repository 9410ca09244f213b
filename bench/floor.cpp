// The floor of the whole-process benchmark: a statically linked program that
// starts, prints one line and ends. No run of any tool can start faster on
// this machine, so every figure is set beside this one.
#include <unistd.h>

int main()
{
    constexpr char LINE[] = "floor\n";
    return write(STDOUT_FILENO, LINE, sizeof LINE - 1) == sizeof LINE - 1 ? 0 : 1;
}
