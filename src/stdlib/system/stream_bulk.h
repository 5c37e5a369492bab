// The Stream members that move bulk data: reading to the end, copying one
// Stream into another and sending a file.
#pragma once

#include "core/value.h"

namespace pelkor {

Value StreamReadAll(Value* args, int count);
Value StreamCopy(Value* args, int count);
Value StreamSendFile(Value* args, int count);

}  // namespace pelkor
