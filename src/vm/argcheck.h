// Run-time checks of call arguments against the callee's declared counts and
// parameter type masks, and the text form of a type mask used in messages.
#pragma once

#include <cstdint>

#include "core/value.h"

namespace pelkor {

// Checks n arguments for callable (a script, builtin or plug-in function; any
// other callable is not checked).  On failure every argument is released and
// set empty and InvalidArguments is raised on the running fiber: the caller
// tests FIBER_EXCEPTION.
void CheckArgs(Value callable, Value* args, int32_t n);

// Type checks of a builtin member's n arguments args[0..n) (with method
// syntax the receiver is args[0]): argument i is checked against sig's
// argument mask i, for the first six only.  aux is the member's aux word (low
// byte required, next byte optional; a variadic member is not checked).
// Counts are checked by the caller.  Same failure contract as CheckArgs.
void CheckBuiltinArgTypes(uint32_t aux, const BuiltinSignature* sig, Value* args, int32_t n);

// The name of a type mask, borrowed: a static text or one of four rotating
// buffers, so at most four composed names are valid at once.  VM thread only.
const char* TypeMaskName(int32_t mask);

}  // namespace pelkor
