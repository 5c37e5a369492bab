// The 64 events of the Vm: reserving, signalling, resetting and freeing them,
// and the event waits of fibers (one event, or all of a set, with an optional
// deadline).  A wait that completes or times out frees its events unless
// another fiber still waits on them.
#pragma once

#include <cstdint>

#include "core/value.h"

namespace pelkor {

struct Fiber;

// Returned by FindFreeEvent when all 64 events are reserved.
constexpr int NO_FREE_EVENT = 255;

int FindFreeEvent();
void ReserveEvent(int n);
void FreeEventSlot(int n);
void ResetEventSlot(int n);
bool IsEventReserved(int n);
// Stores the value (retained) and queues every fiber whose whole wait is now
// signalled.  Indexes outside 0..63 are ignored.
void SignalEvent(int n, Value value);
void AddEventWaitMask(uint64_t bits);
// True while the fiber must keep waiting; when its wait ends, pushes what the
// waiting call gives (the value, the array of values, or nil on a timeout)
// onto the installed operand stack.
bool CheckEventWait(Fiber* fiber, double nowMs);

}  // namespace pelkor
