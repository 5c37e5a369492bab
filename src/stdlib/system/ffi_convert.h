// The value converters of the plug-in interface: script Values to FfiValue
// records and back, with the ownership rules of ffi_object.h, the depth
// limit, the key-string cache of one conversion and the table of Block
// arguments pinned while a native call's result is converted.  VM thread only.
#pragma once

#include <cstdint>

#include "core/value.h"
#include "ffi_object.h"
#include "vm/ffi_call.h"

namespace pelkor {

constexpr int FFI_MAX_NESTING = 256;
constexpr uint32_t FFI_MAX_ITEMS = 10000000;
constexpr int FFI_MAX_PINS = 16;

// Fills out from a Value; borrow 1 makes strings and keys point into the Values.
void ConvertValueToFfi(Value value, FfiValue* out, int borrow);
// An owned Value; consumes what ffi owns and leaves it FFI_NIL.
Value ConvertFfiToValue(FfiValue* ffi);
// Frees what ffi owns.
void FreeFfiValue(FfiValue* ffi);
bool IsUniformObjectArray(const FfiValue* elements, uint32_t count);
void PinFfiBlockArgs(const Value* args, uint32_t count);
void ClearFfiPins();

// A Pointer Value (owned) of an address and a length.
Value NewPointerValue(void* address, uint32_t length);
// A plug-in function record of the library with a copy of the name, every
// check off (any count, any types); null when memory runs out.
FfiFunctionRecord* NewFfiFunctionRecord(void* library, const char* name);
// An FFIFunction Value (owned) that takes over the record.
Value NewFfiFunctionValue(FfiFunctionRecord* record);
// Frees the record behind an FFIFunction cell.
void FinalizeFfiFunction(Cell* c);

}  // namespace pelkor
