// UTF-8 helpers: encoding one code point, the lenient decoder of the
// character-indexed string builtins (with offset and count walks over it), and
// the strict RFC 3629 decoder of the lexer and the code-point builtins.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pelkor {

// Writes 1 to 4 bytes and a NUL into out (at least 5 bytes); the byte count, or
// 0 (only the NUL written) for surrogates and values above U+10FFFF.
int EncodeUtf8(uint32_t codePoint, char* out);

// 1 with the code point and its byte count when a valid sequence starts at pos
// (0 <= pos < length), else 0.
int DecodeUtf8At(const char* text, int64_t length, int64_t pos, uint32_t* codePoint,
                 int* byteCount);

// Byte offset of code point n (from 0); the length when n is the number of code
// points; -1 for negative n, n beyond the end, or invalid UTF-8 on the way.
int64_t FindUtf8Offset(const char* text, int64_t length, int64_t n);

// Number of code points; -1 when the text is not valid UTF-8.
int64_t CountUtf8Chars(const char* text, int64_t length);

// RFC 3629 decoding of the sequence at p with `available` bytes: 1 with the code
// point and byte count, 0 for anything invalid, truncated, NULL or empty.
int DecodeUtf8Strict(const uint8_t* p, size_t available, uint32_t* codePoint, int* byteCount);

}  // namespace pelkor
