// The conversion intrinsics (TO_STRING, TO_INT, TO_FLOAT, TO_CHAR and the
// fixed-width forms).  The argument is borrowed, the result owned.
#pragma once

#include "core/value.h"

namespace pelkor {

Value ConvertToString(Value v);
// VALUE_NONE after raising InvalidArguments.
Value ConvertToInt(Value v);
Value ConvertToFloat(Value v);
Value ConvertToChar(Value v);
// The fixed-width forms in opcode order TO_I8, TO_U8, TO_I16, TO_U16, TO_I32, TO_U32.
Value ConvertToWidth(Value v, int form);

}  // namespace pelkor
