// Inlining of small leaf callees: before machine code is made for a function,
// its direct calls of methods and functions whose bodies are a few
// straight-line or forward-branching operations with no calls of their own
// are replaced by a copy of the callee's IR, so the loop that makes them pays
// for no call, no entry checks and no exception test per turn.
#pragma once

#include <cstdint>

#include "core/value.h"

namespace pelkor {

// Callee IR bytes above which a call is left as it is.
constexpr uint32_t MAX_INLINE_IR_BYTES = 192;

// A copy of the caller's IR with its inlinable calls replaced, allocated with
// malloc (the caller frees it), and its length in *outLength; null when no
// call was replaced or the copy could not be made.  receiverClasses (one
// entry per parameter, VALUE_NONE at first) receives the class a replaced
// call on a parameter required of it, which the compiled code must require
// as the call did.  Resolving the callees may compile them; the code
// generator's state is kept as it was.
uint8_t* InlineLeafCalls(Value caller, const uint8_t* ir, uint32_t length, uint32_t* outLength,
                         Value* receiverClasses);

}  // namespace pelkor
