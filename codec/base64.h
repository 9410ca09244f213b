// Base64 (RFC 4648 section 4 alphabet) for the command line: a length rule
// for sizing text buffers, a one-line padded encoder and a lenient decoder.
// The caller owns every buffer; nothing here allocates.
#pragma once

#include <cstdint>

// Flags of the length rule.
inline constexpr uint32_t BASE64_NO_PAD = 1;   // count no room for "=" padding
inline constexpr uint32_t BASE64_NO_CRLF = 2;  // count no room for line breaks

// The largest source length whose fourfold still fits in int32_t.
inline constexpr int32_t BASE64_MAX_SOURCE_LENGTH = 0x1FFFFFFF;

#ifndef E_FAIL
inline constexpr int32_t E_FAIL = static_cast<int32_t>(0x80004005U);
#endif

// Thrown by base64_encoded_length (and so by base64_encode) when the source
// length exceeds BASE64_MAX_SOURCE_LENGTH. `status` is E_FAIL.
struct base64_length_error {
    int32_t status;
};

// Room in characters that encoding src_len bytes takes under `flags`. Without
// BASE64_NO_CRLF it counts a two-character line break after every 76
// characters plus one more, so even an empty source gets room for one.
int32_t base64_encoded_length(int32_t src_len, uint32_t flags);

// Writes the encoding of src as one padded line, no terminator. *dest_len is
// the room on entry and the number of characters written on success. Answers
// false, writing nothing and leaving *dest_len alone, for a null pointer, a
// negative src_len, or when the room is below
// base64_encoded_length(src_len, BASE64_NO_CRLF).
bool base64_encode(const uint8_t* src, int32_t src_len, char* dest, int32_t* dest_len);

// Decodes src leniently: bytes outside the alphabet ("=" and white space
// included) are skipped, and a NUL where a group would begin ends the text.
// *dest_len is the room on entry and the decoded length on return, even when
// the answer is false because dest is null (a measuring call) or too small.
// A destination as long as the source always suffices. A null src or
// dest_len, or a negative src_len, answers false and touches nothing.
bool base64_decode(const char* src, int32_t src_len, uint8_t* dest, int32_t* dest_len);
