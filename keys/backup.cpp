#include "keys/keys.h"
int backup_command(const char*)
{
    return EXIT_FAILED;
}
