// Helpers shared by the files of the engine and not part of its interface.
#pragma once

#include <cstdint>

#include "core/value.h"
#include "vm/frame.h"
#include "vm/index.h"

namespace pelkor {

struct Fiber;

// Points the lower subsystems' seams at the engine (raiser, log location,
// fiber finaliser, current scope, fiber ids, debug-information switch).
void InstallEngineSeams();

// Releases a frame's slots below slotsInUse and its callee, leaving it empty.
void ReleaseFrameValues(CallFrame* frame);

// Test seam: when k is 1..4, the k-th of the four tables InitVmEx makes
// (ring, ready queue, fiber table, globals) is treated as not obtained.  Each
// InitVmEx reads it and sets it back to 0.
extern int g_initTableFailure;

// FN_CAPTURE: a closure copy of fn (owned) whose own scope, a child of the
// current scope, binds count captured slots (entries of u16 name constant and
// u8 slot); VALUE_NONE after raising.
Value MakeClosure(Value fn, const uint8_t* entries, uint32_t count, const Value* constants,
                  const Value* slots);
// AWAIT of v (taken over) on the running fiber f: true when the result is on
// the operand stack and f goes on; false when f must take the flag path (it
// waits, with FIBER_YIELD set, or an exception was raised).
bool AwaitValue(Fiber* f, Value v);

// Starts an async function as a fiber of its own: pops the n arguments into
// its first frame (after the receiver, when one is given and fn is neither
// static nor called through a class) and pushes the fiber (owned).  Takes over
// the caller's references to receiver and fn.
void SpawnAsyncCall(Value receiver, Value fn, uint32_t n);

// Points the engine hooks and the destructor seams at the argument checks,
// async calls, interrupt check and native-to-script boundary.  Also done when
// the library is loaded; calling it again is harmless.
void InstallRunHooks();

}  // namespace pelkor
