// The strict whole-text parsers behind the Convert members: integers with an
// optional base prefix, integers in a radix, floats, bools and single UTF-8
// characters.  Each gives false for text it does not accept, never raising.
#pragma once

#include <cstdint>

namespace pelkor {

// Texts are NUL-terminated; parsing stops at the first zero byte.
bool ParseIntText(const char* text, int64_t* out);
bool ParseUIntText(const char* text, int64_t* out);
bool ParseRadixText(const char* text, int radix, int64_t* out);
bool ParseFloatText(const char* text, double* out);
bool ParseBoolText(const char* text, bool* out);
bool ParseCharText(const char* text, uint32_t* out);

}  // namespace pelkor
