// Async calls and AWAIT: the start of an async function as a fiber of its
// own, with its first frame ready, and the awaiting of one fiber by another.
#include "core/class.h"
#include "core/error.h"
#include "core/function.h"
#include "core/scope.h"
#include "core/slab.h"
#include "vm/argcheck.h"
#include "vm/async.h"
#include "vm/call.h"
#include "vm/fiber.h"
#include "vm/ready_queue.h"
#include "vm/stack.h"

namespace pelkor {

namespace {}  // namespace

// Pops the n arguments into the new fiber's first frame and pushes the fiber
// (owned) for the caller; the caller's reference to fn is taken over.  The
// fiber is not queued: it first runs when something awaits or resumes it.
void SpawnAsyncCall(Value receiver, Value fn, uint32_t n) {
    const FunctionRecord* record = GetFunctionRecord(fn);
    if (!record) {
        DropOperands(n);
        ReleaseValue(receiver);
        ReleaseValue(fn);
        RaiseError(ERR_RUNTIME);
        PushOperandOwned(NilValue());
        return;
    }
    if (receiver != VALUE_NONE && ((record->flags & FN_STATIC) || IsClass(receiver))) {
        ReleaseValue(receiver);
        receiver = VALUE_NONE;
    }
    const uint32_t first = receiver != VALUE_NONE ? 1 : 0;
    const uint32_t params = n > record->arity ? n : record->arity;
    Value fiber = NewFiber(fn);
    Fiber* nf = FiberOf(fiber);
    // this, the parameters and, in a method frame, the method itself must fit.
    if (!nf || params + 2 * first > uint32_t(MAX_FRAME_SLOTS) || g_rt.stack.top < n) {
        DropOperands(n);
        ReleaseValue(receiver);
        ReleaseValue(fn);
        if (nf) RaiseError(ERR_INVALID_ARGUMENTS);
        PushOperandOwned(fiber);
        return;
    }
    CallFrame* frame = &nf->frames[0];
    nf->depth = 1;
    frame->chunk = record->chunk;
    frame->ip = 0;
    frame->name = nullptr;
    frame->line = 0;
    RetainValue(fn);
    frame->callee = fn;
    frame->constructs = ConstructsOf(record);
    frame->globals = FrameScope(record);
    frame->homeClass = VALUE_NONE;
    if (first) {
        frame->homeClass = record->ownerClass;
        frame->slots[0] = receiver;
    }
    PopOperands(frame->slots + first, n);
    for (uint32_t i = n; i < record->arity; i++) frame->slots[first + i] = NilValue();
    if (first) {
        // The method layout: this, the parameters, then the method.
        // (Surplus arguments, refused below, must not be overwritten by it.)
        const uint32_t methodSlot = params + 1;
        frame->slots[methodSlot] = fn;
        frame->slotsInUse = uint8_t(methodSlot + 1);
    } else {
        frame->slotsInUse = uint8_t(params);
        ReleaseValue(fn);
    }
    // Errors go to the caller; the fiber is handed over all the same.
    CheckArgs(fn, frame->slots + first, int32_t(n));
    PushOperandOwned(fiber);
}

bool AwaitValue(Fiber* f, Value v) {
    if (IsNil(v)) {
        // An asynchronous builtin has put the fiber into its wait already, and
        // its completion will be the value AWAIT leaves.  Without any wait
        // nothing would deliver one: the fiber resumes with nil.
        if (f->status == FIBER_STATUS_RUNNING && f->wakeMs == 0 && f->awaitedEvents == 0 &&
            f->resumeValue == VALUE_NONE)
            f->resumeValue = NilValue();
        f->flags |= FIBER_YIELD;
        return false;
    }
    Fiber* awaited = FiberOf(v);
    if (!awaited) {
        ReleaseValue(v);
        RaiseError(ERR_INVALID_ARGUMENTS);
        return false;
    }
    if (awaited->status == FIBER_STATUS_FINISHED) {
        if (awaited->standsForIo) f->ioStatus = awaited->ioStatus;
        Value result = awaited->resumeValue;
        awaited->resumeValue = VALUE_NONE;
        PushOperandOwned(result ? result : NilValue());
        ReleaseValue(v);
        return !(f->flags & FIBER_EXCEPTION);
    }
    if (awaited == f) {
        // It would wait for itself for ever.
        ReleaseValue(v);
        ThrowError(ERR_INVALID_STATE, "A fiber cannot await itself");
        return false;
    }
    // The awaiting fiber waits in the queue as well (it goes back in when this
    // slice ends): without room for it, it would drop out of the queue and
    // never see the result.  Both must fit, or the await fails here.
    const bool queueAwaited =
        !(awaited->flags & FIBER_QUEUED) &&
        !(awaited->status == FIBER_STATUS_WAIT_IO && awaited->resumeValue == VALUE_NONE);
    if (!ReadyQueueHasRoom(queueAwaited ? 2 : 1, awaited)) {
        ReleaseValue(v);
        RaiseError(ERR_OUT_OF_FIBERS);
        return false;
    }
    const bool wasAwaited = (awaited->flags & FIBER_AWAITED) != 0;
    f->awaitedFiber = awaited;
    Value old = f->resumeValue;
    f->resumeValue = VALUE_NONE;
    ReleaseValue(old);
    f->status = FIBER_STATUS_WAIT_FIBER;
    awaited->awaitingFiber = f;
    awaited->flags |= FIBER_AWAITED;
    if (!EnqueueFiber(v)) {
        f->awaitedFiber = nullptr;
        f->status = FIBER_STATUS_RUNNING;
        awaited->awaitingFiber = nullptr;
        // The bit stays when an earlier AWAIT set it.
        if (!wasAwaited) awaited->flags &= uint8_t(~FIBER_AWAITED);
        ReleaseValue(v);
        RaiseError(ERR_OUT_OF_FIBERS);
        return false;
    }
    ReleaseValue(v);
    f->flags |= FIBER_YIELD;
    return false;
}

}  // namespace pelkor
