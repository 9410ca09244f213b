#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/cli.h"
#include "codec/base64.h"
#include "protect/dpapi.h"

namespace {

// The one platform call in which the two commands differ.
using platform_call = BOOL (*)(DATA_BLOB* data_in, DATA_BLOB* data_out);

// The commands are twins: a verb for their lines and a platform call.
struct command_form {
    const char* verb;
    platform_call call;
};

// A byte or character array owned by the command, wiped before release
// since it may hold the secret or its Base64 text.
struct command_buffer {
    void* memory;
    size_t size;
};

command_buffer allocate_buffer(size_t size)
{
    // A real, non-null buffer even for zero bytes: the decoder takes a null
    // destination as a request to measure.
    return {std::malloc(size == 0 ? 1 : size), size};
}

void release_buffer(command_buffer buffer)
{
    if (buffer.memory != nullptr) {
        wipe_memory(buffer.memory, buffer.size);
        std::free(buffer.memory);
    }
}

void print_failure(const command_form& form, uint32_t code)
{
    std::printf("%s failed, error code %u.\n", form.verb, static_cast<unsigned>(code));
}

// The room for the Base64 text of `size` bytes, or 0 with `failure` set when
// the length rule refuses the size.
int32_t text_room_for(DWORD size, uint32_t* failure)
{
    if (size > static_cast<DWORD>(BASE64_MAX_SOURCE_LENGTH)) {
        *failure = static_cast<uint32_t>(E_FAIL);
        return 0;
    }
    return base64_encoded_length(static_cast<int32_t>(size), 0);
}

// The platform's result may be the secret, and Windows' LocalFree releases
// it as it is.
void release_result(const DATA_BLOB& result)
{
    if (result.pbData != nullptr) {
        wipe_memory(result.pbData, result.cbData);
    }
    LocalFree(result.pbData);
}

// Prints the result of a successful call. The text buffer is sized and
// allocated before the first line, so a failure here is reported by the
// failure line alone and never after a "succeeded".
void print_result(const command_form& form, const DATA_BLOB& result)
{
    uint32_t failure = 0;
    const int32_t room = text_room_for(result.cbData, &failure);
    if (failure != 0) {
        print_failure(form, failure);
        return;
    }
    const command_buffer text = allocate_buffer(static_cast<size_t>(room));
    if (text.memory == nullptr) {
        print_failure(form, ERROR_NOT_ENOUGH_MEMORY);
        return;
    }

    int32_t count = room;
    // Cannot answer false: the room includes line breaks the encoder never writes.
    base64_encode(result.pbData, static_cast<int32_t>(result.cbData),
                  static_cast<char*>(text.memory), &count);

    std::printf("%s succeeded.\n", form.verb);
    std::printf("Returned data length: %u\n", static_cast<unsigned>(result.cbData));
    std::fputs("Data: ", stdout);
    std::fwrite(text.memory, 1, static_cast<size_t>(count), stdout);
    std::fputc('\n', stdout);
    release_buffer(text);
}

// The flow both commands share: decode input_text, hand the bytes to the
// form's call, print the outcome.
void run_command(const command_form& form)
{
    const size_t text_length = std::strlen(input_text);
    if (text_length > static_cast<size_t>(INT32_MAX)) {
        print_failure(form, static_cast<uint32_t>(E_FAIL));
        return;
    }
    const command_buffer decoded = allocate_buffer(text_length);
    if (decoded.memory == nullptr) {
        print_failure(form, ERROR_NOT_ENOUGH_MEMORY);
        return;
    }

    int32_t count = static_cast<int32_t>(text_length);
    const bool decoded_ok =
        base64_decode(input_text, count, static_cast<uint8_t*>(decoded.memory), &count);
    // The text may be the secret itself: keep it in the process's argument
    // area (and so in /proc/PID/cmdline) no longer than it takes to decode.
    wipe_memory(input_text, text_length);
    if (!decoded_ok) {
        std::fputs("Invalid base64 string.\n", stdout);
        release_buffer(decoded);
        return;
    }

    DATA_BLOB data_in{static_cast<DWORD>(count), static_cast<BYTE*>(decoded.memory)};
    DATA_BLOB data_out{0, nullptr};
    if (form.call(&data_in, &data_out) == 0) {
        print_failure(form, static_cast<uint32_t>(GetLastError()));
        release_buffer(decoded);
        return;
    }
    release_buffer(decoded);
    print_result(form, data_out);
    release_result(data_out);
}

BOOL protect(DATA_BLOB* data_in, DATA_BLOB* data_out)
{
    return CryptProtectData(data_in, nullptr, nullptr, nullptr, nullptr, 0, data_out);
}

BOOL unprotect(DATA_BLOB* data_in, DATA_BLOB* data_out)
{
    return CryptUnprotectData(data_in, nullptr, nullptr, nullptr, nullptr, 0, data_out);
}

}  // namespace

void encrypt_command()
{
    run_command({"Encrypt", protect});
}

void decrypt_command()
{
    run_command({"Decrypt", unprotect});
}
