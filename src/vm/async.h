// Async calls and AWAIT: an async function started as a fiber of its own, and
// the awaiting of one fiber by another.
#pragma once

#include <cstdint>

#include "core/value.h"

namespace pelkor {

struct Fiber;

// AWAIT of v (taken over) on the running fiber f: true when the result is on
// the operand stack and f goes on; false when f must take the flag path (it
// waits, with FIBER_YIELD set, or an exception was raised).
bool AwaitValue(Fiber* f, Value v);

// Starts an async function as a fiber of its own: pops the n arguments into
// its first frame (after the receiver, when one is given and fn is neither
// static nor called through a class) and pushes the fiber (owned).  Takes over
// the caller's references to receiver and fn.
void SpawnAsyncCall(Value receiver, Value fn, uint32_t n);

}  // namespace pelkor
