// String.JsonPretty: re-indents JSON text by its brackets, commas and colons
// without parsing or validating it.
#pragma once

#include <cstdint>

#include "core/value.h"

namespace pelkor {

// The re-laid text as an owned String; nil when the output passes
// 268,435,455 bytes or the text is longer than MAX_STRING_SIZE.
Value ReindentJson(const char* text, uint64_t length);

Value StringJsonPretty(Value* args, int count);

}  // namespace pelkor
