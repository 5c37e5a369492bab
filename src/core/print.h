// Text forms of values: short type names for messages, the text form used by
// concatenation and conversions, the display form printed to standard output
// (with the debug dump), number formatting and the text of a TypeMask.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/value.h"

namespace pelkor {

struct HashMap;

// Constant type name ("int", "bool", ... "<unknown>").
const char* GetTypeName(Value v);
// The value's text: the buffer, a constant, or a string's own bytes (borrowed).
const char* ValueToText(Value v, char* buffer, size_t size);
// ValueToText into one shared 64-byte scratch buffer, valid until the next call.
const char* ValueToCString(Value v);
// An integral double within +-9e18 as a plain integer, anything else with "%g";
// returns the length written.
int FormatNumber(char* buffer, size_t size, double d);
// Decimal text with a NUL; the buffer holds at least 21 bytes.  Returns the length.
int FormatInt(int64_t n, char* buffer);

// Display forms on buffered standard output (no line break, no flush); nesting
// is cut at MAX_PRINT_DEPTH with "...".
void PrintValue(Value v);
void PrintArray(Value v);
void PrintObjectEntries(const HashMap* map);
// One "DBG-VAL: " line.
void DebugDumpValue(Value v);
// "int|float", "[string]|fiber", "any", "fn", "none" ...; never past size.
void FormatTypeMask(uint32_t mask, char* buffer, size_t size);

// What the display form needs from records owned outside the core; filled by
// the module loader and the engine.  A NULL entry prints "?" or -1.
struct PrintHooks {
    const char* (*moduleName)(Value module);
    int (*fiberId)(Value fiber);
};
extern PrintHooks g_printHooks;

}  // namespace pelkor
