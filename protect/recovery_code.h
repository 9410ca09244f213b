// A recovery code, as the user writes it down and types it back:
//   XXXXX-XXXXX-XXXXX-XXXXX-XXXXX-XXXXX
// 30 symbols of RFC 4648's base32 alphabet (A-Z, 2-7) in six groups of
// five. The first 29 are random (145 bits); the last is a check symbol:
// the first byte of BLAKE2b-256 over the 29, modulo 32, which catches all
// but one in 32 mistyped codes before any protector is tried. Read back,
// case, spaces and hyphens do not matter.
#pragma once

#include <cstddef>

inline constexpr size_t RECOVERY_RANDOM_SYMBOLS = 29;
inline constexpr size_t RECOVERY_SYMBOLS = RECOVERY_RANDOM_SYMBOLS + 1;
inline constexpr size_t RECOVERY_GROUP_SIZE = 5;
// Six groups, five hyphens, NUL.
inline constexpr size_t RECOVERY_CODE_TEXT_SIZE = RECOVERY_SYMBOLS + RECOVERY_SYMBOLS / 5;
static_assert(RECOVERY_SYMBOLS % RECOVERY_GROUP_SIZE == 0 && RECOVERY_CODE_TEXT_SIZE == 36);

// The code's symbols, check symbol last. Wiped when it goes.
struct recovery_code {
    char symbols[RECOVERY_SYMBOLS + 1]{};

    recovery_code() = default;
    recovery_code(const recovery_code&) = delete;
    recovery_code& operator=(const recovery_code&) = delete;
    ~recovery_code();
};

void make_recovery_code(recovery_code* code);

// The grouped form, NUL-terminated.
void format_recovery_code(const recovery_code& code, char (&text)[RECOVERY_CODE_TEXT_SIZE]);

// Reads a code typed back; false when it has the wrong number of symbols,
// one outside the alphabet, or a wrong check symbol.
bool parse_recovery_code(const char* text, size_t size, recovery_code* code);
