// The ready queue: the ring of fibers ready to run, holding one reference per
// queued fiber.
#pragma once

#include "core/value.h"

namespace pelkor {

struct Fiber;

// 1 when queued or nothing to queue, 0 when the queue is full (warning logged).
int EnqueueFiber(Value fiber);
// The next runnable fiber with the queue's reference, or NULL.
Value PopReadyFiber();
bool HasReadyFibers();
// Whether n more fibers fit; when not, the queue-full warning names the fiber given.
bool ReadyQueueHasRoom(uint32_t n, const Fiber* named);
// Takes a queued fiber out of the queue with the queue's reference (the
// others keep their order); nothing when it is not queued.
void DropQueuedFiber(Value fiber);
// Teardown: every entry loses FIBER_QUEUED and its reference; the queue is empty.
void DrainReadyQueue();

}  // namespace pelkor
