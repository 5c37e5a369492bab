// Calls of native plug-in functions, and the plug-in function record as the
// interpreter reads it, behind the payloadB of an FFIFunction cell.  The
// system library's plug-in layer makes and frees these records and owns the
// FfiValue conversions (hooks.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/function.h"
#include "core/value.h"
#include "ffi_object.h"

namespace pelkor {

// Size of one FfiValue record of the plug-in interface; the interpreter
// allocates them without reading their fields.
constexpr size_t FFI_VALUE_SIZE = 32;
constexpr uint8_t FFI_VARIADIC = 255;
// Most arguments a plug-in function declares (a variadic one takes more).
constexpr int FFI_MAX_DECLARED_ARGUMENTS = MAX_CALL_ARGUMENTS;

// Called as function(result record, argument records, count); returns nothing.
using FfiFunctionAddress = void (*)(FfiValue* result, FfiValue* args, int count);

struct FfiFunctionRecord {
    void* library;        // handle of the plug-in library; the first field
    char* name;           // the function's name (owned by the record), may be NULL
    uint8_t argCount;     // declared arguments, FFI_VARIADIC: any number, unchecked
    uint32_t returnMask;  // TypeMask of the result; 0 and 0xFFFFFFFF: unchecked
    uint32_t argMasks[FFI_MAX_DECLARED_ARGUMENTS];  // one per declared argument
    FfiFunctionAddress function;
};

inline FfiFunctionRecord* GetFfiFunctionRecord(Value v) {
    return CellIs(v, TYPE_FFI_FUNCTION) ? static_cast<FfiFunctionRecord*>(AsCell(v)->payloadB.p)
                                        : nullptr;
}

// Calls a plug-in function under an FFI guard: true when it returned, false
// when a raising script callback jumped back to the guard (its exception
// pending on the fiber).
bool CallUnderGuard(FfiFunctionAddress function, FfiValue* result, FfiValue* args, int count);

// Pops the n arguments of the plug-in function f, converts them, calls the
// plug-in under an FFI guard and pushes the converted result (nil after a
// failure or a raising callback).  Nothing is pushed when the argument check
// raised.
void CallFfiFunction(Value f, uint32_t n);

}  // namespace pelkor
