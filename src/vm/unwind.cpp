// The unwinder: takes the exception pending on a fiber to the innermost try
// record that may handle it, abandoning records whose finally bodies were
// running, popping the frames above the handler and routing the exception
// into its catch body, or into its finally body when the catch body itself
// failed or the fiber was interrupted.
#include "bytecode/chunk.h"
#include "core/scope.h"
#include "core/slab.h"
#include "vm/fiber.h"
#include "vm/interp.h"
#include "vm/program.h"
#include "vm/slowpath.h"
#include "vm/stack.h"
#include "vm/unwind.h"

namespace pelkor {

namespace {

// The exception replaces whatever the record's finally body was completing.
void AbandonRecord(Fiber* f, TryRecord& r) {
    Value pending = r.pendingValue;
    r.pendingValue = VALUE_NONE;
    if (r.frameDepth == f->depth && r.frameDepth > 0) {
        Value* slot = &f->frames[r.frameDepth - 1].slots[r.catchSlot];
        Value caught = *slot;
        *slot = NilValue();
        ReleaseValue(caught);
    }
    f->tryIndex--;
    ReleaseValue(pending);
}

}  // namespace

bool UnwindToHandler(Fiber* f, int entryDepth, int mode) {
    for (;;) {
        if (f->tryIndex < 0) return false;
        TryRecord& r = f->tryRecords[f->tryIndex];
        // A nested run may not unwind into frames that were there before it began.
        if (mode != RUN_UNTIL_STOP && r.frameDepth < entryDepth) return false;
        // A record whose frame is gone can handle nothing.
        if (r.state != TRY_IN_FINALLY && r.frameDepth >= 1 && r.frameDepth <= f->depth) break;
        AbandonRecord(f, r);
    }
    TryRecord& r = f->tryRecords[f->tryIndex];
    OperandStackMirror& s = g_rt.stack;
    while (s.top > r.operandTop) DropOperand();
    for (int32_t i = f->depth - 1; i >= r.frameDepth; i--) ReleaseFrameValues(&f->frames[i]);
    f->depth = r.frameDepth;
    CallFrame* frame = TopFrame(f);
    // Locals made inside the try body go.
    for (uint32_t i = r.slotsInUse; i < frame->slotsInUse; i++) {
        Value old = frame->slots[i];
        frame->slots[i] = NilValue();
        ReleaseValue(old);
    }
    g_rt.currentScope = frame->globals ? frame->globals : g_rootScope;
    Value exception = f->exception;
    f->exception = VALUE_NONE;
    f->flags &= uint8_t(~FIBER_EXCEPTION);
    if (r.state == TRY_IN_CATCH || (f->flags & FIBER_INTERRUPTED)) {
        // Catch bodies never see interrupts and cancellations; a failed catch
        // body runs the finally body, which then rethrows.
        r.state = TRY_IN_FINALLY;
        r.completion = COMPLETE_RETHROW;
        r.levels = 0;
        Value old = r.pendingValue;
        r.pendingValue = exception ? exception : NilValue();
        ReleaseValue(old);
        frame->ip = r.finallyOffset;
        // While the host's interrupt stands, the finally body ends at its
        // first safe point: no loop there outlasts the interrupt.
        if ((f->flags & FIBER_INTERRUPTED) && InterruptStands(f))
            __atomic_fetch_or(&f->flags, uint8_t(FIBER_INTERRUPT_REQUESTED), __ATOMIC_ACQ_REL);
        return true;
    }
    r.state = TRY_IN_CATCH;
    PushOperandOwned(exception ? exception : NilValue());
    frame->ip = r.catchOffset;
    return true;
}

}  // namespace pelkor
