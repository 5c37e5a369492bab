// String.Format and String.FormatArray: a template filled through the
// placeholder language {N[,W][:spec]}, with the engine both share.
#pragma once

#include <cstdint>

#include "core/value.h"

namespace pelkor {

// Where the placeholder index N finds its value: argument N + 1 of the call
// (argument 0 is the template), or element N of a script array.
struct FormatArguments {
    const Value* args;  // the call's arguments, or NULL
    int count;          // the call's argument count
    Value array;        // the array, or VALUE_NONE
};

// The filled template (read up to its first NUL) as an owned String, or nil
// for a malformed template, a missing argument, a refused value or an output
// past 268,435,455 bytes.  Raises nothing of its own.
Value FormatValues(const char* format, const FormatArguments& source);

Value StringFormat(Value* args, int count);
Value StringFormatArray(Value* args, int count);

}  // namespace pelkor
