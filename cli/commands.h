#pragma once

// The two commands. Each reads input_text, which must be non-null, and
// prints its outcome on standard output.
void encrypt_command();
void decrypt_command();
