// Error codes, their fixed messages and the raising entry points: an error
// becomes an Exception instance (exception.cpp) pending on the current fiber.
#include "core/error.h"

#include <cstdio>

#include "core/class.h"
#include "core/exception.h"
#include "core/hash.h"
#include "core/log.h"
#include "core/print.h"
#include "core/slab.h"

namespace pelkor {

ThrowHook g_throwHook = nullptr;

namespace {
// Set while the exception of a raise is being made: an error raised meanwhile
// (memory ran out on the way) is not raised again, which would recurse, but
// marks the one being made as failed.
bool g_building = false;
bool g_buildFailed = false;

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
    if (g_building) {
        g_buildFailed = true;
        return;
    }
    Value e = code == ERR_OUT_OF_MEMORY ? PreparedOutOfMemoryException() : VALUE_NONE;
    if (e != VALUE_NONE) {
        // The prepared exception still gets the trace of where memory ran
        // out: the allocator's reserve is there for it.  Without one it
        // keeps nil.
        g_building = true;
        g_buildFailed = false;
        Value trace = BuildStackTrace();
        g_building = false;
        if (!g_buildFailed && trace != VALUE_NONE && !IsTagged(trace)) {
            SetInstanceField(e, HashName("StackTrace"), trace);
        } else {
            ReleaseValue(trace);
        }
    } else {
        g_building = true;
        g_buildFailed = false;
        e = NewException(code, message);
        g_building = false;
        if (g_buildFailed || !IsInstance(e)) {
            // Memory ran out while the exception was being made.
            if (Value prepared = PreparedOutOfMemoryException()) {
                ReleaseValue(e);
                e = prepared;
            }
        }
    }
    g_fiberView.setPending(e);
}

void RaiseErrorWithType(int code, const char* text, Value offending) {
    char message[192];
    std::snprintf(message, sizeof message, "%s (got %s)", text ? text : "",
                  offending ? GetTypeName(offending) : "null");
    ThrowError(code, message);
}

void RaiseStringTooLong(uint64_t length) {
    char message[128];
    std::snprintf(message, sizeof message,
                  "String of %llu bytes exceeds the limit of %u bytes (256 MiB)",
                  static_cast<unsigned long long>(length), unsigned(MAX_STRING_SIZE));
    ThrowError(ERR_RUNTIME, message);
}

void RaiseIndexError(int64_t index, int64_t length) {
    char message[96];
    std::snprintf(message, sizeof message, "Index %lld out of bounds (length %lld)",
                  static_cast<long long>(index), static_cast<long long>(length));
    ThrowError(ERR_OUT_OF_BOUNDS, message);
}

}  // namespace pelkor
