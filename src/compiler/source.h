// The source loader and the shared UTF-8 well-formedness test.
#pragma once

#include <cstdint>

namespace pelkor {

// Newly allocated NUL-terminated text (freed by the caller) or null after a
// message on standard error.  *scriptMode becomes 1 when a first "#!" line was
// removed, else 0; it is left alone on failure.
char* LoadSourceFile(const char* path, int32_t* scriptMode);

// 1 when the range is well-formed UTF-8 (no overlong forms, surrogates or
// values above U+10FFFF), else 0.  NUL bytes are ordinary characters.
int IsValidUtf8(const char* bytes, uint64_t length);
// The offset of the first byte that starts no well-formed sequence; length
// when there is none.
uint64_t FirstInvalidUtf8(const char* bytes, uint64_t length);

}  // namespace pelkor
