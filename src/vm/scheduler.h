// The scheduler: which fiber runs next on the VM thread, the wait without
// busy looping when none can run, one slice of a fiber, the run-until-done
// loop and the host's pump, the work tests, the ending of a context's work,
// and errors raised inside another fiber.
#pragma once

#include <cstdint>

#include "core/value.h"

namespace pelkor {

struct Fiber;
struct PelkorContext;
struct Scope;

// The longest single wait, in whole milliseconds.
constexpr int32_t MAX_WAIT_MS = 2147483647;
// The poll interval while only reserved events or deadline-free waits remain.
constexpr int32_t IDLE_POLL_MS = 4;

// The next fiber to run (with the queue's reference), waiting as long as
// needed; NULL once no work remains.
Value WaitForRunnableFiber();
// True when every queued fiber is still blocked; *ms gets the whole
// milliseconds to the nearest fiber deadline, 0 when none has one.
bool AllQueuedFibersBlocked(int32_t* ms);
// Runs one slice of the fiber and consumes the given reference (kept for the
// wait when the fiber ends the slice in WaitIO).  No fiber is current after it.
void RunFiberSlice(Value fiber, double nowMs);
// Runs slices until no work remains, then logs that the VM has nothing left.
void RunToCompletion();
// One turn of the scheduler's services, then up to n slices (n 0: as many as
// fibers were queued), only of the context's fibers when one is given; never
// waits.  The number of slices run.
int PumpScheduler(PelkorContext* context, int n);
// Fibers queued, timers active, events reserved or I/O pending.
bool HasPendingWork();
// A live fiber of the context, or an active timer whose callback lives in
// the scope's chain.
bool ContextHasWork(PelkorContext* context, Scope* scope);
// The value is a function whose scope chain contains scope.
bool IsFunctionInScope(Value function, Scope* scope);
// Ends the context's fibers and removes its timers, signal handlers and file
// watches; how many things were ended.
int CancelContextWork(PelkorContext* context, Scope* scope);
// Raises the error code inside another fiber (or the running one); 0 when it
// is finished or was interrupted already.
int RaiseOnFiber(Value fiber, int code);
// Makes a new exception for code the fiber's pending one, without queueing it.
void SetFiberError(Fiber* fiber, int code);

}  // namespace pelkor
