// Conversions of literal token texts into numbers and code points, used by the
// lexer and by every later stage that reads a literal node.
#pragma once

#include <cstdint>

namespace pelkor {

// 1 and the value, or 0 when the text is not a 64-bit integer literal.
int ParseIntLiteral(const char* text, int64_t* valueOut);
// Decimal conversion independent of the process locale; sets errno as strtod.
double ParseFloatLiteral(const char* text);
// Code point of a TOK_CHAR text (its UTF-8 bytes; empty for code point 0).
uint32_t DecodeCharLiteral(const char* text);

}  // namespace pelkor
