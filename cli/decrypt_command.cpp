/*
 * Pairs the "Decrypt" verb with CryptUnprotectData and hands both to the shared run_command flow.
 */
#include "cli/commands.h"
#include "cli/run_command.h"

namespace {

BOOL unprotect(DATA_BLOB* data_in, DATA_BLOB* data_out)
{
    return CryptUnprotectData(data_in, nullptr, nullptr, nullptr, nullptr, 0, data_out);
}

}  // namespace

void decrypt_command()
{
    run_command({"Decrypt", unprotect});
}
