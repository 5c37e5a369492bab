// Calls from builtin members back into script code: the three call paths
// (a builtin's handler, a function's native code, the interpreter through the
// operand stack) with their stop rule, for the per-element members of Array,
// Buffer and Memory.  The ProcessCallback and ProcessEvent bridge is in
// process_bridge.h.
#pragma once

#include <cstdint>

#include "core/value.h"

namespace pelkor {

// The paths a member offers for its callbacks; the one taken depends on the
// kind of callable.
enum CallbackPath : uint8_t {
    CALL_BUILTIN = 0x1,  // a builtin whose counts admit the argument number: its handler
    CALL_NATIVE = 0x2,   // a script function with machine code: CallFunctionFromNative
    CALL_STACK = 0x4,    // anything else: pushed on the operand stack, run by the interpreter
};
constexpr uint8_t CALL_ANY_PATH = CALL_BUILTIN | CALL_NATIVE | CALL_STACK;

struct Callback {
    Value fn;      // borrowed
    int argc;      // arguments of every call
    uint8_t path;  // one CallbackPath
    // Set by the first call that stopped the member (an exception, or a
    // callback that yielded or waited); members that go on calling test it.
    mutable uint8_t stopped;
};

// Chooses the path for calls of fn with argc arguments among the allowed ones.
Callback PrepareCallback(Value fn, int argc, uint8_t allowed);

// Calls the callback with its argc arguments (borrowed).  true with the owned
// result in *result (nil when the call gave none); false when the member must
// stop: an exception is pending or the callback yielded (nothing in *result).
// A builtin callback's arguments are checked against its counts and
// signature first, as the engine checks them.
bool RunCallback(const Callback& cb, const Value* args, Value* result);

}  // namespace pelkor
