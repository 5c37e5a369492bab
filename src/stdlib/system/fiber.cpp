// The Fiber module: creating, starting, resuming, cancelling and inspecting
// fibers, their quantum, sleeping, and the 64-message mailbox of each fiber.
// The members only change fiber fields; the engine's scheduler does the rest.
#include <cmath>
#include <cstdlib>

#include "core/error.h"
#include "core/modules.h"
#include "core/slab.h"
#include "core/sysmem.h"
#include "vm/fiber.h"
#include "vm/reactor.h"
#include "vm/ready_queue.h"
#include "vm/scheduler.h"

namespace pelkor {

namespace {

// Each member gets its arguments as an array and acts on the running fiber, on a fiber argument,
// or on both. To give up control, a member sets the caller's status and raises FIBER_YIELD; Resume
// and Sleep then return VALUE_NONE and leave the result to the resume value, while Run returns the
// new id directly. Run and Resume queue the target before they raise the flag, so a failed enqueue
// can still be undone and reported. A mailbox is a ring that belongs to the receiving fiber and
// holds one reference for each waiting message.
constexpr int32_t MAX_QUANTUM = 100000;

// Takes over v without retaining it. The old value is released only after the field holds the new
// one, so the fiber never points at a released value.
void SetResume(Fiber* f, Value v) {
    Value old = f->resumeValue;
    f->resumeValue = v;
    ReleaseValue(old);
}

Value FiberNew(Value* args, int) { return NewFiber(args[0]); }

Value FiberRun(Value* args, int) {
    Value v = NewFiber(args[0]);
    Fiber* f = FiberOf(v);
    // When no fiber could be made, v is whatever NewFiber returned instead, and it goes back
    // unchanged.
    if (!f) return v;
    Fiber* self = g_rt.currentFiber;
    // Copied now because f must not be read once v is released below.
    const uint32_t id = f->id;
    if (self) {
        self->awaitedFiber = nullptr;
        self->status = FIBER_STATUS_SUSPENDED;
    }
    f->flags |= FIBER_DETACHED;
    const bool queued = EnqueueFiber(v) != 0;
    ReleaseValue(v);
    if (!queued) {
        // The caller was marked suspended before the enqueue, so a failure has to make it running
        // again. The yield flag is not set yet and needs no undoing.
        if (self) self->status = FIBER_STATUS_RUNNING;
        RaiseError(ERR_OUT_OF_FIBERS);
        return NilValue();
    }
    if (self) self->flags |= FIBER_YIELD;
    return MakeInt(int64_t(id));
}

Value FiberResume(Value* args, int count) {
    Fiber* target = FiberOf(args[0]);
    if (!target || target->status == FIBER_STATUS_FINISHED) return NilValue();
    // A second argument that is not a boolean ends the call here, before a field of either fiber
    // has changed.
    if (count > 1 && args[1] != VALUE_TRUE && args[1] != VALUE_FALSE) return NilValue();
    Fiber* self = g_rt.currentFiber;
    if (target == self) {
        // It would wait for its own result for ever.
        ThrowError(ERR_INVALID_STATE, "A fiber cannot resume itself");
        return NilValue();
    }
    const bool detached = count > 1 && args[1] == VALUE_TRUE;
    // A detached resume only makes the caller step aside, with nil as its result. Otherwise the
    // two are linked both ways: awaitedFiber on the caller, awaitingFiber on the target.
    if (self && detached) {
        self->awaitedFiber = nullptr;
        SetResume(self, NilValue());
        self->status = FIBER_STATUS_SUSPENDED;
    } else if (self) {
        self->awaitedFiber = target;
        self->status = FIBER_STATUS_WAIT_FIBER;
        SetResume(self, VALUE_NONE);
        target->awaitingFiber = self;
    }
    if (detached) {
        target->flags |= FIBER_DETACHED;
    } else {
        target->flags &= uint8_t(~FIBER_DETACHED);
    }
    target->flags &= uint8_t(~FIBER_AWAITED);
    if (!EnqueueFiber(args[0])) {
        if (self) {
            self->awaitedFiber = nullptr;
            SetResume(self, VALUE_NONE);
            self->status = FIBER_STATUS_RUNNING;
            // Cleared only when it names the caller: a detached resume never set it, and the link
            // of another waiting fiber must stay.
            if (target->awaitingFiber == self) target->awaitingFiber = nullptr;
        }
        RaiseError(ERR_OUT_OF_FIBERS);
        return NilValue();
    }
    // Outside a fiber there is nobody to suspend, so the target is just queued.
    if (!self) return NilValue();
    self->flags |= FIBER_YIELD;
    return VALUE_NONE;
}

Value FiberStatusOf(Value* args, int) {
    const Fiber* f = FiberOf(args[0]);
    return f ? MakeInt(f->status) : NilValue();
}

// False also for a value that is no fiber, so false alone does not prove that something is still
// running.
Value FiberIsDone(Value* args, int) {
    const Fiber* f = FiberOf(args[0]);
    return MakeBool(f && f->status == FIBER_STATUS_FINISHED);
}

Value FiberSleep(Value* args, int) {
    Fiber* self = g_rt.currentFiber;
    if (!self) return NilValue();
    double ms = ValueToFloat(args[0]);
    // The negated test turns NaN into 0 as well as negative times. A sleep of 0 still yields, with
    // a wake time of now.
    if (!(ms > 0)) ms = 0;
    self->wakeMs = GetMonotonicMs() + ms;
    SetResume(self, NilValue());
    self->status = FIBER_STATUS_SUSPENDED;
    self->flags |= FIBER_YIELD;
    return VALUE_NONE;
}

Value FiberCancel(Value* args, int) {
    return MakeBool(FiberOf(args[0]) && RaiseOnFiber(args[0], ERR_CANCELLED) != 0);
}

Value FiberCancelIo(Value* args, int) {
    const Fiber* f = FiberOf(args[0]);
    // A fiber awaiting an asynchronous member's own fiber waits for that I/O.
    if (f && f->status == FIBER_STATUS_WAIT_FIBER && f->awaitedFiber &&
        f->awaitedFiber->standsForIo)
        f = f->awaitedFiber;
    // After the step above f may be the awaited fiber, and then its id, not that of the argument,
    // selects the I/O to cancel.
    if (!f || f->status != FIBER_STATUS_WAIT_IO) return VALUE_FALSE;
    return MakeBool(CancelFiberIo(int32_t(f->id)) > 0);
}

Value FiberId(Value*, int) {
    const Fiber* self = g_rt.currentFiber;
    return MakeInt(self ? int64_t(self->id) : 0);
}

Value FiberFromId(Value* args, int) {
    const int64_t id = ValueToInt(args[0]);
    // Checked before the cast to 32 bits, which would otherwise turn 4294967297 into id 1.
    if (id < 0 || id > int64_t(UINT32_MAX)) return NilValue();
    return GetFiberById(uint32_t(id));
}

Value FiberSetQuantum(Value* args, int) {
    Fiber* f = FiberOf(args[0]);
    if (!f) return VALUE_FALSE;
    int64_t q = ValueToInt(args[1]);
    // Clamps instead of failing: -5 becomes 0 and 250000 becomes 100000. Both quantum fields must
    // get the same number.
    if (q < 0) q = 0;
    if (q > MAX_QUANTUM) q = MAX_QUANTUM;
    f->quantum = int32_t(q);
    f->limits.quantum = int32_t(q);
    return VALUE_TRUE;
}

Value FiberGetQuantum(Value* args, int) {
    const Fiber* f = FiberOf(args[0]);
    return f ? MakeInt(f->quantum) : NilValue();
}

// A fiber whose mailbox can be read: live, not finished.
Fiber* MailboxOf(Value v) {
    Fiber* f = FiberOf(v);
    return f && f->status != FIBER_STATUS_FINISHED ? f : nullptr;
}

Value FiberSendMessage(Value* args, int) {
    Fiber* f = MailboxOf(args[0]);
    // A full mailbox refuses the message at once; the sender is never made to wait.
    if (!f || f->mailboxCount >= MAX_MAILBOX) return VALUE_FALSE;
    // The ring is allocated on the first message, so fibers that get none pay nothing for it.
    if (!f->mailbox) {
        f->mailbox = static_cast<Value*>(std::calloc(MAX_MAILBOX, sizeof(Value)));
        if (!f->mailbox) {
            RaiseError(ERR_OUT_OF_MEMORY);
            return VALUE_FALSE;
        }
    }
    RetainValue(args[1]);
    // The free slot follows the last message and wraps round: with 64 slots, head 62 and count 3,
    // it is (62 + 3) % 64 = 1.
    f->mailbox[(f->mailboxHead + f->mailboxCount) % MAX_MAILBOX] = args[1];
    f->mailboxCount++;
    const int32_t s = f->status;
    // Wakes a fiber that is new, suspended or yielding, and clearing wakeMs cuts a sleep short.
    // One that is running or waiting for I/O, a fiber or events keeps its state and finds the
    // message later.
    if (f->awaitedEvents == 0 &&
        (s == FIBER_STATUS_NEW || s == FIBER_STATUS_SUSPENDED || s == FIBER_STATUS_YIELD)) {
        f->wakeMs = 0;
        f->status = FIBER_STATUS_SUSPENDED;
        EnqueueFiber(args[0]);
    }
    return VALUE_TRUE;
}

Value FiberGetMessage(Value* args, int) {
    Fiber* f = MailboxOf(args[0]);
    if (!f || f->mailboxCount == 0) return NilValue();
    // The reference taken by SendMessage passes to the caller, so there is neither a retain nor a
    // release here. A nil message looks like an empty mailbox; HasMessage tells them apart.
    Value v = f->mailbox[f->mailboxHead];
    f->mailbox[f->mailboxHead] = VALUE_NONE;
    f->mailboxHead = uint16_t((f->mailboxHead + 1) % MAX_MAILBOX);
    f->mailboxCount--;
    return v;
}

Value FiberHasMessage(Value* args, int) {
    const Fiber* f = MailboxOf(args[0]);
    return MakeBool(f && f->mailboxCount > 0);
}

Value FiberMessageCount(Value* args, int) {
    const Fiber* f = MailboxOf(args[0]);
    return MakeInt(f ? f->mailboxCount : 0);
}

constexpr uint32_t FB = TYPE_FIBER, FN = TYPE_FUNCTION, IN = TYPE_INT, BO = TYPE_BOOL,
                   NI = TYPE_NIL, ANY = TYPE_ANY;
constexpr BuiltinSignature SigNew = {FB, {FN, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigRun = {IN, {FN, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigResume = {ANY, {FB | NI, ANY, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigIntOfFiber = {IN, {FB, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigBoolOfFiber = {BO, {FB, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigSleep = {NI, {IN, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigId = {IN, {0, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigFromId = {FB, {IN, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigSetQuantum = {BO, {FB, IN, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigSend = {BO, {FB, ANY, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigGet = {ANY, {FB, 0, 0, 0, 0, 0}, 0};

// The two numbers are the required and the optional arguments: Resume has 1 and 1, which is why it
// tests count before it reads args[1].
constexpr BuiltinMemberRow kFiberRows[] = {
    {"New", BuiltinFn(FiberNew, 1, 0, SigNew)},
    {"Run", BuiltinFn(FiberRun, 1, 0, SigRun)},
    {"Resume", BuiltinFn(FiberResume, 1, 1, SigResume)},
    {"Status", BuiltinFn(FiberStatusOf, 1, 0, SigIntOfFiber)},
    {"IsDone", BuiltinFn(FiberIsDone, 1, 0, SigBoolOfFiber)},
    {"Sleep", BuiltinFn(FiberSleep, 1, 0, SigSleep)},
    {"Cancel", BuiltinFn(FiberCancel, 1, 0, SigBoolOfFiber)},
    {"CancelIo", BuiltinFn(FiberCancelIo, 1, 0, SigBoolOfFiber)},
    {"Id", BuiltinFn(FiberId, 0, 0, SigId)},
    {"FromId", BuiltinFn(FiberFromId, 1, 0, SigFromId)},
    {"SetQuantum", BuiltinFn(FiberSetQuantum, 2, 0, SigSetQuantum)},
    {"GetQuantum", BuiltinFn(FiberGetQuantum, 1, 0, SigIntOfFiber)},
    {"SendMessage", BuiltinFn(FiberSendMessage, 2, 0, SigSend)},
    {"GetMessage", BuiltinFn(FiberGetMessage, 1, 0, SigGet)},
    {"HasMessage", BuiltinFn(FiberHasMessage, 1, 0, SigBoolOfFiber)},
    {"MessageCount", BuiltinFn(FiberMessageCount, 1, 0, SigIntOfFiber)},
    {"Status.New", BuiltinIntConstant(FIBER_STATUS_NEW)},
    {"Status.Running", BuiltinIntConstant(FIBER_STATUS_RUNNING)},
    {"Status.Suspended", BuiltinIntConstant(FIBER_STATUS_SUSPENDED)},
    {"Status.Finished", BuiltinIntConstant(FIBER_STATUS_FINISHED)},
    {"Status.WaitIO", BuiltinIntConstant(FIBER_STATUS_WAIT_IO)},
    {"Status.Yield", BuiltinIntConstant(FIBER_STATUS_YIELD)},
    {"Status.WaitFiber", BuiltinIntConstant(FIBER_STATUS_WAIT_FIBER)},
};
constexpr auto kFiberTable = MakeBuiltinMemberTable(kFiberRows);

}  // namespace

// A const at namespace scope is local to its source file by default; extern makes it visible to
// the linker.
extern const BuiltinModule kFiberModule = MakeBuiltinModule(MOD_FIBER, kFiberTable);

}  // namespace pelkor
