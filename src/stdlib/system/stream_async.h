// The Stream members that wait for a descriptor or move bytes through the
// I/O reactor while other fibers run, and the status they leave behind.
#pragma once

#include "core/value.h"

namespace pelkor {

Value StreamWaitReadable(Value* args, int count);
Value StreamReadAsync(Value* args, int count);
Value StreamReadLineAsync(Value* args, int count);
Value StreamWriteAsync(Value* args, int count);
Value StreamLastError(Value* args, int count);

}  // namespace pelkor
