// The bridge from native code into script: CallWithStackArgs and its
// variants, the direct native-entry path with its signature match, the
// callback helpers of the Process* builtins, the escape out of a plug-in call,
// and the frame-push helpers of the call paths.
#include "vm/bridge.h"

#include <climits>
#include <csetjmp>

#include "core/class.h"
#include "core/error.h"
#include "core/function.h"
#include "core/modules.h"
#include "core/object.h"
#include "core/scope.h"
#include "core/slab.h"
#include "core/string.h"
#include "vm/call.h"
#include "vm/hooks.h"
#include "vm/interp.h"
#include "vm/program.h"
#include "vm/stack.h"
#include "vm/vm.h"

namespace pelkor {

namespace {

constexpr uint32_t TYPE_INT_ARRAY = TYPE_ARRAY | TYPE_INT;
constexpr uint32_t TYPE_FLOAT_ARRAY = TYPE_ARRAY | TYPE_FLOAT;

// Pushes the n arguments and the callee; false (nothing left pushed) when the
// stack had no room.
bool PushCall(const Value* args, uint32_t n, Value callee) {
    const uint32_t before = g_rt.stack.top;
    if (uint64_t(before) + n + 1 > g_rt.stack.capacity) {
        RaiseStackError();
        return false;
    }
    for (uint32_t i = 0; i < n; i++) PushOperand(args[i]);
    PushOperand(callee);
    return true;
}

inline void CompileBeforeCall(Value callee) {
    if (IsFunction(callee) && g_jitHooks.compileFunction) g_jitHooks.compileFunction(callee);
}

inline void SignalEventValue(int index, Value r) {
    if (g_ioHooks.signalEvent) g_ioHooks.signalEvent(index, r ? r : NilValue());
}

// Calls continuation (a, b) without preemption and drops its result.
void CallContinuation(Value continuation, Value a, Value b) {
    const Value args[2] = {a, b};
    if (!PushCall(args, 2, continuation)) return;
    ReleaseValue(CallWithoutPreemption(2));
}

// What a call from native code may change in the fiber when its callee
// yields or waits: put back as it was before the call.
struct WaitState {
    int32_t tryIndex;
    int32_t status;
    uint8_t yielding;
    double wakeMs;
    uint64_t awaitedEvents;
    Value resumeValue;
};

// The callee yielded or waited inside a call from native code, which cannot
// be resumed there: its frames and operands go, the wait it began is
// forgotten and the fiber runs on as before the call.
void AbandonWait(Fiber* f, int32_t depth, uint32_t height, const WaitState& before) {
    UnwindTo(depth, height, before.tryIndex);
    // An operation the callee armed for its own wait goes too: left armed, its
    // completion would later resume the fiber in the middle of other work.
    if (f->status == FIBER_STATUS_WAIT_IO && before.status != FIBER_STATUS_WAIT_IO &&
        g_ioHooks.freeFiberIo)
        g_ioHooks.freeFiberIo(f);
    if (Fiber* awaited = f->awaitedFiber) {
        if (awaited->awaitingFiber == f) awaited->awaitingFiber = nullptr;
        f->awaitedFiber = nullptr;
    }
    if (f->resumeValue != before.resumeValue) {
        Value left = f->resumeValue;
        f->resumeValue = before.resumeValue;
        ReleaseValue(left);
    }
    f->status = before.status;
    f->wakeMs = before.wakeMs;
    f->awaitedEvents = before.awaitedEvents;
    if (!before.yielding) f->flags &= uint8_t(~FIBER_YIELD);
}

}  // namespace

namespace {

// Whether the fiber gave up its turn without waiting for anything (it
// started a fiber and lets it go first): it could go on at once.
inline bool TurnGivenUp(const Fiber* f) {
    return (f->flags & FIBER_YIELD) && !(f->flags & FIBER_EXCEPTION) &&
           f->status == FIBER_STATUS_SUSPENDED && !f->awaitedFiber && f->wakeMs == 0 &&
           f->awaitedEvents == 0 && f->resumeValue == VALUE_NONE;
}

// The rest of a call whose first frame is pushed: runs it to its end and
// gives back its result, the operand height put back to expected.  forHost:
// a host call, whose caller has just looked for a pending interrupt (so the
// first slice need not look again).  No scheduler runs while it is in
// progress, so a turn given up without waiting goes on at once; the fiber it
// started runs on the next pumps.
[[gnu::always_inline]] inline Value FinishCall(Fiber* f, int32_t d0, uint32_t expected,
                                               const WaitState& before, bool forHost) {
    bool checked = forHost;
    for (;;) {
        while (f->depth > d0 && !(f->flags & (FIBER_EXCEPTION | FIBER_YIELD))) {
            if (!checked) CheckInterrupt(f);
            checked = false;
            Execute(RUN_NESTED);
        }
        if (!forHost || f->depth <= d0 || !TurnGivenUp(f)) break;
        f->flags &= uint8_t(~FIBER_YIELD);
        f->status = FIBER_STATUS_RUNNING;
    }
    if (f->flags & FIBER_EXCEPTION) return VALUE_NONE;
    if (f->flags & FIBER_YIELD) {
        if (f->depth > d0 || f->status != before.status) AbandonWait(f, d0, expected, before);
        return VALUE_NONE;
    }
    // The callee may have left more than its result, or nothing at all: the
    // height before the pushes is restored either way.
    if (g_rt.stack.top <= expected) return NilValue();
    Value result = PopOperand();
    while (g_rt.stack.top > expected) DropOperand();
    return result;
}

inline WaitState WaitStateOf(const Fiber* f) {
    return {f->tryIndex, f->status,        uint8_t(f->flags & FIBER_YIELD),
            f->wakeMs,   f->awaitedEvents, f->resumeValue};
}

Value CallPushed(uint32_t n, bool forHost) {
    Fiber* f = g_rt.currentFiber;
    if (!f) {
        RaiseError(ERR_RUNTIME);
        return VALUE_NONE;
    }
    const int32_t d0 = f->depth;
    const uint32_t t0 = g_rt.stack.top;
    const WaitState before = WaitStateOf(f);
    // A plain script function gets its frame the way the call instruction
    // pushes it; every other callee goes through the general routine.
    const Value callee = t0 > n ? g_rt.stack.items[t0 - 1] : VALUE_NONE;
    const FunctionRecord* r = InlineCallee(callee);
    if (r && !r->nativeEntry && ArgumentCountFits(r, n) && FrameFits(f, r->chunk, t0 - 1 - n)) {
        g_rt.stack.items[--g_rt.stack.top] = VALUE_NONE;  // the reference moves into the frame
        CallFrame* pushed = PushFrameFromStack(f, callee, r, n);
        // The opening's file, name and line are set here, as the call
        // instruction sets them, instead of being run.
        EnterPrologue(pushed);
        if (r->flags & FN_TYPED_PARAMS) CheckArgs(callee, pushed->slots, int32_t(n));
    } else {
        CallValue(n);
    }
    return FinishCall(f, d0, n >= t0 ? 0 : t0 - n - 1, before, forHost);
}

}  // namespace

Value CallWithStackArgs(uint32_t n) { return CallPushed(n, false); }

Value CallWithStackArgsForHost(uint32_t n) { return CallPushed(n, true); }

bool CallArgsForHost(Value callee, const Value* args, uint32_t n, Value* result) {
    Fiber* f = g_rt.currentFiber;
    const FunctionRecord* r = InlineCallee(callee);
    if (!f || !r || r->nativeEntry || !ArgumentCountFits(r, n)) return false;
    const uint32_t t0 = g_rt.stack.top;
    // Both tests of the pushing route: the room for the pushes and the frame's.
    if (uint64_t(t0) + n + 1 > g_rt.stack.capacity || !FrameFits(f, r->chunk, t0)) return false;
    const int32_t d0 = f->depth;
    const WaitState before = WaitStateOf(f);
    // The frame takes its own references to the callee and the arguments,
    // which stay the host's.
    RetainValue(callee);
    CallFrame* pushed = PushFrameFromStack(f, callee, r, 0);
    for (uint32_t i = 0; i < n; i++) {
        RetainValue(args[i]);
        pushed->slots[i] = args[i];
    }
    EnterPrologue(pushed);
    if (r->flags & FN_TYPED_PARAMS) CheckArgs(callee, pushed->slots, int32_t(n));
    *result = FinishCall(f, d0, t0, before, true);
    return true;
}

Value CallWithoutPreemption(uint32_t n) {
    Fiber* f = g_rt.currentFiber;
    if (!f) return CallWithStackArgs(n);
    const int32_t saved = f->quantum;
    f->quantum = INT32_MAX;
    Value r = CallWithStackArgs(n);
    f->quantum = saved;
    return r;
}

bool MatchNativeSignature(const void* functionRecord, const Value* args, int argc) {
    const auto* record = static_cast<const FunctionRecord*>(functionRecord);
    if (!record || argc != int(record->arity)) return false;
    for (int i = 0; i < argc; i++) {
        const Value a = args[i];
        const uint32_t kind = a == VALUE_NONE ? TYPE_NIL : KindOf(a);
        const uint32_t mask = record->paramTypes[i] & ~uint32_t(PARAM_OPTIONAL);
        if (kind != mask) return false;
        if ((mask == TYPE_CHAR || mask == TYPE_INT || mask == TYPE_BOOL) && !IsTagged(a))
            return false;
        if ((mask & 0xFFFF) == TYPE_INT_ARRAY && !(AsCell(a)->flags & CELL_INT_ARRAY)) return false;
        if ((mask & 0xFFFF) == TYPE_FLOAT_ARRAY && !(AsCell(a)->flags & CELL_FLOAT_ARRAY))
            return false;
        if (record->paramClasses && record->paramClasses[i]) {
            if (!IsInstance(a)) return false;
            if (ClassById(InstanceClassId(AsCell(a))) != AsCell(record->paramClasses[i]))
                return false;
        }
    }
    return true;
}

Value CallFunctionFromNative(Value fn, Value* args, int argc) {
    const FunctionRecord* record = GetFunctionRecord(fn);
    // A forwarded function must not run its old machine code.
    if (record && record->nativeEntry && !record->forward && argc >= 0 &&
        argc <= MAX_CALL_ARGUMENTS && MatchNativeSignature(record, args, argc)) {
        // The entry may read the slot after the last argument (this, empty here).
        Value inPlace[MAX_CALL_ARGUMENTS + 1] = {};
        for (int i = 0; i < argc; i++) inPlace[i] = args[i];
        JitNativeEntryCount++;
        Value r = reinterpret_cast<NativeEntry>(record->nativeEntry)(inPlace, argc);
        return r ? r : NilValue();
    }
    if (argc < 0 || !PushCall(args, uint32_t(argc), fn)) return NilValue();
    Value r = CallWithoutPreemption(uint32_t(argc));
    return r ? r : NilValue();
}

Value InvokeCallbackWithInts(Value callee, Value subject, const int64_t* ints, int count) {
    if (count < 0 || count > MAX_CALLBACK_INTS) {
        RaiseError(ERR_INVALID_ARGUMENTS);
        return VALUE_NONE;
    }
    Value args[MAX_CALLBACK_INTS + 1];
    args[0] = subject;
    for (int i = 0; i < count; i++) args[i + 1] = MakeInt(ints[i]);
    Value r = VALUE_NONE;
    const FunctionRecord* record = GetFunctionRecord(callee);
    if (record && record->nativeEntry && record->arity == count + 1) {
        r = CallFunctionFromNative(callee, args, count + 1);
        if (CurrentFiberHasException()) {
            ReleaseValue(r);
            r = VALUE_NONE;
        }
    } else if (PushCall(args, uint32_t(count + 1), callee)) {
        r = CallWithoutPreemption(uint32_t(count + 1));
    }
    ReleaseValues(args + 1, count);
    return r;
}

void InvokeCallbackThen(Value callee, Value subject, const int64_t* ints, int count, Value given,
                        Value continuation) {
    CompileBeforeCall(callee);
    Value r = InvokeCallbackWithInts(callee, subject, ints, count);
    if (r == VALUE_NONE) return;
    CallContinuation(continuation, given, r);
    ReleaseValue(r);
}

void InvokeCallbackToEvent(Value callee, Value subject, const int64_t* ints, int count,
                           int eventIndex) {
    CompileBeforeCall(callee);
    Value r = InvokeCallbackWithInts(callee, subject, ints, count);
    SignalEventValue(eventIndex, r);
    ReleaseValue(r);
}

Value InvokeNativeCallback(Value callee, uint64_t first, const uint64_t* words, int count) {
    if (count < 0 || count > MAX_NATIVE_CALLBACK_WORDS) {
        RaiseError(ERR_INVALID_ARGUMENTS);
        return VALUE_NONE;
    }
    Value args[MAX_NATIVE_CALLBACK_WORDS + 1];
    args[0] = MakeInt(int64_t(first));
    for (int i = 0; i < count; i++) args[i + 1] = MakeInt(int64_t(words[i]));
    Value r = VALUE_NONE;
    if (PushCall(args, uint32_t(count + 1), callee)) r = CallWithoutPreemption(uint32_t(count + 1));
    ReleaseValues(args, count + 1);
    return r;
}

void InvokeNativeCallbackThen(Value callee, uint64_t first, const uint64_t* words, int count,
                              Value continuation) {
    CompileBeforeCall(callee);
    Value r = InvokeNativeCallback(callee, first, words, count);
    if (r == VALUE_NONE) return;
    Value box = MakeInt(int64_t(first));
    CallContinuation(continuation, box, r);
    ReleaseValue(r);
    ReleaseValue(box);
}

void InvokeNativeCallbackToEvent(Value callee, uint64_t first, const uint64_t* words, int count,
                                 int eventIndex) {
    CompileBeforeCall(callee);
    Value r = InvokeNativeCallback(callee, first, words, count);
    SignalEventValue(eventIndex, r);
    ReleaseValue(r);
}

std::jmp_buf* SetFfiGuard(std::jmp_buf* buffer) {
    SchedulerTables* st = g_rt.currentScheduler;
    if (!st) return nullptr;
    std::jmp_buf* previous = st->ffiGuard;
    st->ffiGuard = buffer;
    return previous;
}

void RestoreFfiGuard(std::jmp_buf* previous) {
    if (g_rt.currentScheduler) g_rt.currentScheduler->ffiGuard = previous;
}

void JumpToFfiGuard() {
    SchedulerTables* st = g_rt.currentScheduler;
    if (st && st->ffiGuard) std::longjmp(*st->ffiGuard, 1);
}

void PushCallFrame(Value fn, uint32_t n, uint8_t keepReference, uint8_t checkTypes) {
    Fiber* f = g_rt.currentFiber;
    const FunctionRecord* record = GetFunctionRecord(fn);
    if (!f || !record) return;
    CallFrame* frame = &f->frames[f->depth++];
    frame->chunk = record->chunk;
    frame->ip = 0;
    frame->name = nullptr;
    frame->line = 0;
    frame->homeClass = VALUE_NONE;
    if (!keepReference) RetainValue(fn);
    frame->callee = fn;
    frame->constructs = ConstructsOf(record);
    frame->globals = FrameScope(record);
    g_rt.currentScope = frame->globals;
    // Every slot holding a value lies below slotsInUse, surplus arguments included.
    frame->slotsInUse = uint8_t(n > record->arity ? n : record->arity);
    PopOperands(frame->slots, n);
    for (uint32_t i = n; i < record->arity; i++) frame->slots[i] = NilValue();
    if (checkTypes && (record->flags & FN_TYPED_PARAMS)) CheckArgs(fn, frame->slots, int32_t(n));
}

Value CallNativeEntry(const void* functionRecord, uint32_t n, Value self) {
    const auto* record = static_cast<const FunctionRecord*>(functionRecord);
    Value args[MAX_CALL_ARGUMENTS + 1];
    if (n > uint32_t(MAX_CALL_ARGUMENTS)) n = MAX_CALL_ARGUMENTS;
    PopOperands(args, n);
    args[n] = self;
    JitNativeEntryCount++;
    Value r = reinterpret_cast<NativeEntry>(record->nativeEntry)(args, int(n));
    ReleaseValues(args, int(n));
    return r;
}

uint64_t MemberNameHash(Value name) {
    if (name == VALUE_NONE) return 0;
    if (IsTagged(name)) return ComputeKeyHash(name);
    Cell* c = AsCell(name);
    if (c->flags & CELL_HASH_STALE) return ComputeStringHash(c);
    return c->payloadA.u;
}

}  // namespace pelkor
