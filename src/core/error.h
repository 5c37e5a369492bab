// Runtime error codes and the raising entry points every subsystem calls.
#pragma once

#include <cstdint>

#include "core/value.h"

namespace pelkor {

enum ErrorCode : int {
    ERR_NULL_PTR = 0,
    ERR_DIV_BY_ZERO = 1,
    ERR_MOD_BY_ZERO = 2,
    ERR_INVALID_ARGUMENTS = 3,
    ERR_OUT_OF_BOUNDS = 4,
    ERR_IO = 5,
    ERR_RUNTIME = 6,
    ERR_INVALID_STATE = 7,
    ERR_OUT_OF_MEMORY = 8,
    ERR_INVALID_MEMORY_ACCESS = 9,
    ERR_SIZE_LIMIT = 10,
    ERR_GUARD_CHECK = 11,
    ERR_STACK = 12,
    ERR_DESCRIPTOR = 13,
    ERR_UNSAFE_OPERATION = 14,
    ERR_NESTING = 15,
    ERR_ILLEGAL_INSTRUCTION = 16,
    ERR_EXEC_OUT_OF_MEMORY = 17,
    ERR_OUT_OF_FIBERS = 18,
    ERR_CONST_ASSIGN = 19,
    ERR_CHECKSUM = 20,
    ERR_CLASS_NON_STATIC_CALL = 21,
    ERR_TYPE_MISMATCH = 22,
    ERR_ASSERTION_FAILED = 23,
    ERR_FIELD_UNDECLARED = 24,
    ERR_MODULE_DENIED = 25,
    ERR_CANCELLED = 26,
    ERR_INTERRUPTED = 27,
};

// Fixed message of a code; "Unknown error" above 27.
const char* ErrorMessage(int code);

// Raise on the current fiber as a pending Exception; without one, only an error
// line is logged.
void RaiseError(int code);
void ThrowError(int code, const char* message);
// "%s (got %s)" with the offending value's type name, cut to 191 bytes.
void RaiseErrorWithType(int code, const char* text, Value offending);
// Code 4 with "Index %lld out of bounds (length %lld)".
void RaiseIndexError(int64_t index, int64_t length);
// Code 6 naming the string size limit and the length that passed it.
void RaiseStringTooLong(uint64_t length);

// When set, raised errors go here instead (tests record them with it).
using ThrowHook = void (*)(int code, const char* message);
extern ThrowHook g_throwHook;

}  // namespace pelkor
