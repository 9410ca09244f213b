/*
 * Pairs the "Encrypt" verb with CryptProtectData and hands both to the shared run_command flow.
 */
#include "cli/commands.h"
#include "cli/run_command.h"

namespace {

BOOL protect(DATA_BLOB* data_in, DATA_BLOB* data_out)
{
    return CryptProtectData(data_in, nullptr, nullptr, nullptr, nullptr, 0, data_out);
}

}  // namespace

void encrypt_command()
{
    run_command({"Encrypt", protect});
}
