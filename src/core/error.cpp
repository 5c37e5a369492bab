// Error codes and their fixed messages.  Raising onto the current fiber lives
// with the Exception class (exception.cpp).
#include "core/error.h"

#include "core/log.h"

namespace pelkor {

ThrowHook g_throwHook = nullptr;

namespace {
constexpr const char* kMessages[28] = {
    "Null-pointer access",
    "Division by zero",
    "Modulo by zero",
    "Invalid argument(s) - type or length mismatch",
    "Index out of bounds",
    "I/O-error",
    "Runtime-error",
    "Invalid state",
    "Out of memory",
    "Forbidden/Invalid memory-access",
    "Array/Object: maximum items exceeded",
    "Guard-check",
    "Stack full or empty",
    "Low-level I/O-error (descriptor error)",
    "Unsafe memory access is not enabled. Use --unsafe to allow.",
    "Nesting-level too deep",
    "Illegal instruction execution",
    "Out-of-chunk memory execution",
    "VM has run out of fibers",
    "Invalid assignment of const-object",
    "Checksum mismatch",
    "Attempt to call non-static method on class",
    "Type mismatch: value incompatible with typed array element type",
    "Assertion failed",
    "Instance field not declared - declare it with var/let in the class body",
    "Module disabled by the host application",
    "Fiber cancelled",
    "Execution interrupted by the host application",
};
}  // namespace

const char* ErrorMessage(int code) {
    return code >= 0 && code <= 27 ? kMessages[code] : "Unknown error";
}

void RaiseError(int code) { ThrowError(code, ErrorMessage(code)); }

}  // namespace pelkor
