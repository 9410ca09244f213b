/*
 * Makes, prints and reads back recovery codes. make_recovery_code draws 29 symbols and appends
 * check_symbol's result; parse_recovery_code recomputes that symbol over what was typed and
 * compares.
 */
#include "protect/recovery_code.h"

#include <sodium.h>

#include <cstdint>
#include <cstring>

namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

char check_symbol(const char* symbols)
{
    uint8_t hash[crypto_generichash_BYTES];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const uint8_t*>(symbols),
                       RECOVERY_RANDOM_SYMBOLS, nullptr, 0);
    // 32 divides 256, so each symbol comes from exactly eight values of hash[0].
    return ALPHABET[hash[0] % 32];
}

}  // namespace

recovery_code::~recovery_code()
{
    sodium_memzero(symbols, sizeof symbols);
}

void make_recovery_code(recovery_code* code)
{
    for (size_t i = 0; i < RECOVERY_RANDOM_SYMBOLS; ++i) {
        // randombytes_uniform avoids modulo bias, so each symbol carries 5 bits.
        code->symbols[i] = ALPHABET[randombytes_uniform(32)];
    }
    code->symbols[RECOVERY_RANDOM_SYMBOLS] = check_symbol(code->symbols);
    code->symbols[RECOVERY_SYMBOLS] = '\0';
}

void format_recovery_code(const recovery_code& code, char (&text)[RECOVERY_CODE_TEXT_SIZE])
{
    size_t at = 0;
    for (size_t i = 0; i < RECOVERY_SYMBOLS; ++i) {
        // Before symbols 5, 10, 15, 20 and 25: 30 symbols, five hyphens and a NUL fill 36 bytes.
        if (i != 0 && i % RECOVERY_GROUP_SIZE == 0) {
            text[at++] = '-';
        }
        text[at++] = code.symbols[i];
    }
    text[at] = '\0';
}

bool parse_recovery_code(const char* text, size_t size, recovery_code* code)
{
    recovery_code read;
    size_t count = 0;
    for (size_t i = 0; i < size; ++i) {
        char c = text[i];
        if (c == '-' || c == ' ' || c == '\t') {
            continue;
        }
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
        // strchr matches the terminator when c is '\0', hence the extra test; the count test
        // refuses a 31st symbol before it is stored.
        if (std::strchr(ALPHABET, c) == nullptr || c == '\0' || count == RECOVERY_SYMBOLS) {
            return false;
        }
        read.symbols[count++] = c;
    }
    if (count != RECOVERY_SYMBOLS ||
        check_symbol(read.symbols) != read.symbols[RECOVERY_RANDOM_SYMBOLS]) {
        return false;
    }
    std::memcpy(code->symbols, read.symbols, sizeof read.symbols);
    return true;
}
