// The typed binary Stream members: fixed-width integers and IEEE 754 numbers
// in either byte order, and unsigned LEB128 variable-length integers.
#pragma once

#include "core/value.h"

namespace pelkor {

Value StreamReadU8(Value* args, int count);
Value StreamReadU16(Value* args, int count);
Value StreamReadU32(Value* args, int count);
Value StreamReadU64(Value* args, int count);
Value StreamReadI8(Value* args, int count);
Value StreamReadI16(Value* args, int count);
Value StreamReadI32(Value* args, int count);
Value StreamReadI64(Value* args, int count);
Value StreamReadF32(Value* args, int count);
Value StreamReadF64(Value* args, int count);
Value StreamWriteU8(Value* args, int count);
Value StreamWriteU16(Value* args, int count);
Value StreamWriteU32(Value* args, int count);
Value StreamWriteU64(Value* args, int count);
Value StreamWriteF32(Value* args, int count);
Value StreamWriteF64(Value* args, int count);
Value StreamReadVarint(Value* args, int count);
Value StreamWriteVarint(Value* args, int count);

}  // namespace pelkor
