// The String members that read UTF-8 code points, map case beyond ASCII,
// measure edit distance and compare in natural order, and the module's
// process-callback bridge members.
#pragma once

#include "core/value.h"

namespace pelkor {

// The cells Levenshtein may fill (shorter length times longer length).
constexpr uint64_t MAX_LEVENSHTEIN_CELLS = 100000000;

Value StringUtf8Length(Value* args, int count);
Value StringUtf8ByteIndexOf(Value* args, int count);
Value StringUtf8GetCharAt(Value* args, int count);
Value StringUtf8Substr(Value* args, int count);
Value StringUtf8Concat(Value* args, int count);
Value StringToAscii(Value* args, int count);
Value StringUtf8CpAt(Value* args, int count);
Value StringUtf8CpNext(Value* args, int count);
Value StringLevenshtein(Value* args, int count);
Value StringNaturalCompare(Value* args, int count);
Value StringProcessCallback(Value* args, int count);
Value StringProcessEvent(Value* args, int count);
Value StringUtf8ToLower(Value* args, int count);
Value StringUtf8ToUpper(Value* args, int count);

}  // namespace pelkor
