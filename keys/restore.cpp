#include "keys/keys.h"
int restore_command(const char*)
{
    return EXIT_FAILED;
}
