// Error codes, their fixed messages and the raising entry points: an error
// becomes an Exception instance (exception.cpp) pending on the current fiber.
#include "core/error.h"

#include <cstdio>

#include "core/exception.h"
#include "core/log.h"
#include "core/print.h"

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

void ThrowError(int code, const char* message) {
    if (g_throwHook) {
        g_throwHook(code, message);
        return;
    }
    if (!HaveCurrentFiber() || !g_fiberView.setPending) {
        LogError("No current fiber to raise exception on - exception (code %d): %s\n", code,
                 message ? message : "");
        return;
    }
    g_fiberView.setPending(NewException(code, message));
}

void RaiseErrorWithType(int code, const char* text, Value offending) {
    char message[192];
    std::snprintf(message, sizeof message, "%s (got %s)", text ? text : "",
                  offending ? GetTypeName(offending) : "null");
    ThrowError(code, message);
}

void RaiseIndexError(int64_t index, int64_t length) {
    char message[96];
    std::snprintf(message, sizeof message, "Index %lld out of bounds (length %lld)",
                  static_cast<long long>(index), static_cast<long long>(length));
    ThrowError(ERR_OUT_OF_BOUNDS, message);
}

}  // namespace pelkor
