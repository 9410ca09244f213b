#include "keys/keys.h"
int status_command()
{
    return EXIT_FAILED;
}
