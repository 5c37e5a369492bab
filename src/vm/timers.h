// The timer table: 64 slots of one-shot and repeating timers whose callbacks
// run as new detached fibers once due.  The scheduler fires them on every pass
// and sleeps until the nearest one.
#pragma once

#include <cstdint>

#include "core/value.h"

namespace pelkor {

// A new timer due at dueMs (monotonic), repeating every intervalMs (0: once);
// its id, or -1 after raising RuntimeError when all 64 slots are active.  The
// callback (a function) is retained; its fibers get the running fiber's policy,
// context and limits.
int64_t AddTimer(Value callback, double dueMs, double intervalMs);
// Slot of the active timer with the id, or -1.
int FindTimer(uint32_t id);
// Releases the callback and frees the slot (nothing when it is not active).
void FreeTimerSlot(int index);
// Starts every due timer's callback as a new detached fiber.
void FireDueTimers();

}  // namespace pelkor
