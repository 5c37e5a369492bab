// Fibers: the Fiber record behind a fiber Cell, its statuses and flags, its
// creation from a function value and the fiber table (id -> Cell, no
// references).  The ready queue (ready_queue.h) and the scheduler that runs
// fibers in slices are separate concerns.
#pragma once

#include <cstdint>

#include "core/slab.h"
#include "core/value.h"
#include "vm/frame.h"
#include "vm/vm.h"

namespace pelkor {

struct HashMap;
struct PelkorContext;

constexpr int MAX_MAILBOX = 64;

enum FiberStatus : int32_t {
    FIBER_STATUS_NEW = 0,         // created, never run
    FIBER_STATUS_RUNNING = 1,     // running or runnable (preempted fibers stay Running)
    FIBER_STATUS_SUSPENDED = 2,   // gave up the VM; runnable when queued
    FIBER_STATUS_FINISHED = 3,    // returned or failed; dropped when met in the queue
    FIBER_STATUS_WAIT_IO = 4,     // waits for a completion, which queues it
    FIBER_STATUS_YIELD = 5,       // executed YIELD
    FIBER_STATUS_WAIT_FIBER = 6,  // waits for awaitedFiber to yield or finish
};

enum FiberFlags : uint8_t {
    FIBER_EXCEPTION = 0x1,             // exception holds a pending exception
    FIBER_YIELD = 0x2,                 // give up the slice at the next safe point
    FIBER_DETACHED = 0x4,              // result dropped when it finishes
    FIBER_QUEUED = 0x8,                // in the ready queue (never twice)
    FIBER_AWAITED = 0x10,              // awaited through AWAIT: yields keep it queued
    FIBER_WAIT_ALL = 0x20,             // event wait receives all awaited values
    FIBER_INTERRUPTED = 0x40,          // an interrupt or cancel was raised; no second one
    FIBER_INTERRUPT_REQUESTED = 0x80,  // the host asked to interrupt the running fiber
};
// The interpreter leaves its loop at a safe point when any of these is set.
constexpr uint8_t FIBER_STOP_MASK = FIBER_EXCEPTION | FIBER_YIELD | FIBER_INTERRUPT_REQUESTED;

struct Fiber {
    uint32_t id;            // from nextFiberId; 0 for the top-level fiber
    int32_t quantum;        // safe-point units per slice; 0 means DEFAULT_QUANTUM
    CallFrame* frames;      // framesAllocated frames, zeroed when allocated
    int32_t depth;          // frames in use; the top frame is frames[depth - 1]
    Value* mailbox;         // MAX_MAILBOX messages, made by the first message
    uint16_t mailboxHead;   // oldest message
    uint16_t mailboxCount;  // messages held
    Value entry;            // the function the fiber runs (owned)
    TryRecord tryRecords[MAX_TRY_RECORDS];
    int32_t tryIndex;          // innermost try record, -1 for none
    Value exception;           // pending exception while FIBER_EXCEPTION is set (owned)
    uint8_t flags;             // FiberFlags
    uint8_t ioStatus;          // IoStatus of the last I/O completion
    uint16_t frameCapacity;    // the frame limit of this fiber
    uint16_t framesAllocated;  // frames in the array: 1 until the fiber first runs
    int32_t status;            // FiberStatus
    double wakeMs;             // sleep or event-wait deadline (monotonic ms); 0 for none
    uint64_t awaitedEvents;    // events waited for; 0 for none
    Fiber* awaitedFiber;       // the fiber this one waits for
    Fiber* awaitingFiber;      // the fiber waiting for this one
    Value resumeValue;         // pushed when the fiber next runs; once finished, its result (owned)
    Value* stack;              // operand stack storage; NULL until the fiber first runs
    uint32_t stackCapacity;
    uint32_t stackTop;  // operand height saved between slices
    FiberPolicy policy;
    PelkorContext* context;  // embedding context, NULL for none
    FiberLimits limits;      // handed to the fibers this one creates
    Cell* cell;              // the fiber's own Cell (borrowed)
    // Set on a fiber that stands for one asynchronous operation (NewIoFiber):
    // it never runs, and its completion finishes it with the operation's value.
    bool standsForIo;
    uint32_t requesterId;  // with standsForIo: the fiber that started the operation
};

// GetFiberRecord's test in place: every host call looks up its fiber twice.
inline Fiber* FiberOf(Value v) {
    return IsFiber(v) ? static_cast<Fiber*>(AsCell(v)->payloadB.p) : nullptr;
}
inline Value FiberValue(const Fiber* f) { return f ? FromCell(f->cell) : VALUE_NONE; }
inline CallFrame* TopFrame(Fiber* f) { return f->depth > 0 ? &f->frames[f->depth - 1] : nullptr; }

// A fiber Cell (owned) running fn, or nil after raising InvalidArguments.  It
// holds one frame and no operand stack until it first runs (see
// PrepareFiberToRun), so that fibers waiting to start cost little.
Value NewFiber(Value fn);
// Gives a fiber made by NewFiber its operand stack and its whole frame array
// (the first frame kept); true at once when it has them.  False after raising
// OutOfMemory on the current fiber.
bool PrepareFiberToRun(Fiber* f);
// Frees the operand stack and all frames but one of a fiber that has finished
// and whose stack is not installed, so that finished fibers whose results are
// still held cost little.  Nothing is freed while frames are in use.
void ReleaseFinishedFiberStorage(Fiber* f);
// A fiber Cell (owned) with a zeroed record, frames and stack of the given sizes,
// tryIndex -1, status Running, the default policy and new-fiber limits, not
// registered and without id: the top-level and host fibers build on it.  nil after raising when
// memory runs out.
Value NewBareFiber(uint16_t frames, uint32_t stackSlots);

// A fiber Cell (owned) standing for one asynchronous operation that the
// running fiber starts: registered, in WaitIO, with the running fiber's
// policy; one more reference is taken for the wait, which its completion
// releases.  Awaiting it gives the completion's value and IoStatus.  nil after
// raising when memory runs out.
Value NewIoFiber();

void RegisterFiber(Value fiber);
void UnregisterFiber(Value fiber);
HashMap* GetFiberTable();
// The fiber with that id, one reference added; nil when unknown or Finished.
Value GetFiberById(uint32_t id);

// Releases a frame's slots below slotsInUse and its callee, leaving it empty.
// Inline: every return runs it.
[[gnu::always_inline]] inline void ReleaseFrameValues(CallFrame* frame) {
    const uint32_t used = frame->slotsInUse;
    Value* const held = frame->slots;
    frame->slotsInUse = 0;
    if (used != 0) {  // most frames hold a slot or two: the first without the loop
        const Value first = held[0];
        held[0] = VALUE_NONE;
        ReleaseValue(first);
        for (uint32_t i = 1; i < used; i++) {
            const Value v = held[i];
            held[i] = VALUE_NONE;
            ReleaseValue(v);
        }
    }
    const Value callee = frame->callee;
    frame->callee = VALUE_NONE;
    ReleaseValue(callee);
}

// Cell-kind hook the allocator calls.
void FinalizeFiber(Cell* c);
// Whether an exception is pending on the running fiber (false without one).
inline bool CurrentFiberHasException() {
    return g_rt.currentFiber && (g_rt.currentFiber->flags & FIBER_EXCEPTION);
}

}  // namespace pelkor
