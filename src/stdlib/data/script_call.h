// Calls from builtin members into script callables through the engine, shared
// by the members that take callbacks.
#pragma once

#include <cstdint>

#include "core/value.h"

namespace pelkor {

// Calls callee(args...) with CallWithStackArgs: the arguments (borrowed) are
// pushed in order, then the callee.  The owned result, nil when the call left
// none, or NULL when it raised or yielded (or the operand stack had no room).
Value CallScriptValue(Value callee, const Value* args, uint32_t n);

}  // namespace pelkor
