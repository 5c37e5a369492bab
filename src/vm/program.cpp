// The program run (the top level on a fiber of its own, then Main as a fiber
// under the scheduler), the host fiber that carries the host's calls and chunk
// runs, the boundary of calls from native code into script, the host's
// interrupt request, and the end of a fiber that failed.
#include "vm/program.h"

#include <climits>

#include "bytecode/chunk.h"
#include "bytecode/fuse.h"
#include "bytecode/validate.h"
#include "core/class.h"
#include "core/error.h"
#include "core/exception.h"
#include "core/function.h"
#include "core/log.h"
#include "core/scope.h"
#include "core/slab.h"
#include "vm/argcheck.h"
#include "vm/async.h"
#include "vm/bridge.h"
#include "vm/call.h"
#include "vm/fiber.h"
#include "vm/hooks.h"
#include "vm/interp.h"
#include "vm/ready_queue.h"
#include "vm/scheduler.h"
#include "vm/stack.h"

namespace pelkor {

namespace {

constexpr uint8_t PENDING_BITS = FIBER_EXCEPTION | FIBER_YIELD;

// The flags word is also written by a host thread (the interrupt request).
inline uint8_t LoadFlags(const Fiber* f) { return __atomic_load_n(&f->flags, __ATOMIC_ACQUIRE); }
inline void ClearFlagsAtomic(Fiber* f, uint8_t bits) {
    __atomic_fetch_and(&f->flags, uint8_t(~bits), __ATOMIC_ACQ_REL);
}

// The Vm owns one program chunk; a new one replaces (and frees) the old.
void AdoptProgramChunk(Vm* vm, Chunk* chunk) {
    if (vm->programChunk == chunk) return;
    Chunk* old = vm->programChunk;
    vm->programChunk = chunk;
    FreeChunk(old);
}

void ClearRunningFiber() {
    g_rt.currentFiber = nullptr;
    if (g_rt.currentVm) g_rt.currentVm->runningFiberValue = VALUE_NONE;
    g_rt.stack = {nullptr, 0, 0};
    g_rt.currentScope = g_rootScope;
}

// Runs fn with f as the running fiber (its stack installed), then puts the
// running fiber back.
template <typename Fn>
void WithFiberCurrent(Fiber* f, Fn fn) {
    if (g_rt.currentFiber == f) {
        fn();
        return;
    }
    Fiber* running = g_rt.currentFiber;
    const OperandStackMirror stack = g_rt.stack;
    Scope* scope = g_rt.currentScope;
    if (running) SaveOperandStack(running);
    g_rt.currentFiber = f;
    InstallOperandStack(f);
    fn();
    SaveOperandStack(f);
    g_rt.currentFiber = running;
    g_rt.stack = stack;
    g_rt.currentScope = scope;
}

void UnlinkAwaited(Fiber* f) {
    if (Fiber* awaited = f->awaitedFiber) {
        if (awaited->awaitingFiber == f) awaited->awaitingFiber = nullptr;
        f->awaitedFiber = nullptr;
    }
}

// The awaiting fiber w takes over f's exception and unwinds to its own try
// records when it runs; f ends.
void HandOverException(Fiber* f, Fiber* w) {
    Value old = w->exception;
    w->exception = f->exception;
    f->exception = VALUE_NONE;
    w->flags |= FIBER_EXCEPTION;
    ReleaseValue(old);
    f->flags &= uint8_t(~FIBER_EXCEPTION);
    f->awaitingFiber = nullptr;
    if (w->awaitedFiber == f) w->awaitedFiber = nullptr;
    WithFiberCurrent(f, [] { UnwindCurrentFiber(); });
    f->status = FIBER_STATUS_FINISHED;
}

// Pushes n arguments and the callee; false after raising StackError when they
// do not fit.
bool PushCallOperands(Value callee, const Value* args, int n) {
    if (n < 0 || uint64_t(g_rt.stack.top) + uint64_t(n) + 1 > g_rt.stack.capacity) {
        RaiseError(ERR_STACK);
        return false;
    }
    // Room was tested once for all of them.
    OperandStackMirror& s = g_rt.stack;
    Value* const at = s.items + s.top;
    for (int i = 0; i < n; i++) {
        at[i] = args[i];
        RetainValue(args[i]);
    }
    at[n] = callee;
    RetainValue(callee);
    s.top += uint32_t(n) + 1;
    return true;
}

// The fuse pass on a tree about to run, unless it is off.  A debugger shows
// and steps the code as it was compiled, so with one on nothing is fused.
void FuseForRun(Chunk* chunk) {
    if ((CurrentOptions() & (OPT_NO_FUSE | OPT_DEBUG)) || DebugHooksActive) return;
    FuseChunkTree(chunk);
}

}  // namespace

// --- the destructor seams ---

int TakePendingState(Value* exception, uint32_t* flagBits) {
    *exception = VALUE_NONE;
    *flagBits = 0;
    Fiber* f = g_rt.currentFiber;
    if (!f) return 0;
    const uint8_t bits = LoadFlags(f) & PENDING_BITS;
    if (!bits) return 0;
    if (bits & FIBER_EXCEPTION) {
        *exception = f->exception;
        f->exception = VALUE_NONE;
    }
    ClearFlagsAtomic(f, bits);
    *flagBits = bits;
    return 1;
}

void RestorePendingState(Value exception, uint32_t flagBits) {
    Fiber* f = g_rt.currentFiber;
    if (!f) {
        ReleaseValue(exception);
        return;
    }
    Value now = f->exception;
    f->exception = VALUE_NONE;
    ClearFlagsAtomic(f, FIBER_EXCEPTION);
    ReleaseValue(now);
    if (flagBits & FIBER_EXCEPTION) {
        f->exception = exception;
    } else {
        ReleaseValue(exception);
    }
    __atomic_fetch_or(&f->flags, uint8_t(flagBits & PENDING_BITS), __ATOMIC_ACQ_REL);
}

// --- the program run ---

int RunProgram(Chunk* chunk, uint64_t entryHash) {
    Vm* vm = g_rt.currentVm;
    if (!chunk || !vm) return RUN_BAD_CHUNK;
    AdoptProgramChunk(vm, chunk);
    Value entry = FindFunctionByHash(chunk, entryHash);
    if (entry == VALUE_NONE) return RUN_NO_MAIN;
    const int r = RunTopLevel(chunk);
    if (r != 0) return r;
    vm->exitCode = 0;
    Value old = vm->mainFiber;
    vm->mainFiber = NewFiber(entry);
    ReleaseValue(old);
    EnqueueFiber(vm->mainFiber);
    RunToCompletion();
    return vm->exitCode;
}

int RunTopLevel(Chunk* chunk) {
    Vm* vm = g_rt.currentVm;
    if (!chunk || !vm) return RUN_BAD_CHUNK;
    AdoptProgramChunk(vm, chunk);
    if (!LinkChunk(chunk)) return RUN_BAD_CHUNK;
    FuseForRun(chunk);
    Value fiber = NewBareFiber(uint16_t(g_rt.maxFrames), g_rt.stackSlots);
    Fiber* f = FiberOf(fiber);
    if (!f) {
        ReleaseValue(fiber);
        return RUN_TOP_LEVEL_FAILED;
    }
    f->depth = 1;
    f->frames[0].chunk = chunk;
    f->frames[0].constructs = 0;
    f->frames[0].globals = g_rootScope;
    Value old = vm->topLevelFiber;
    vm->topLevelFiber = fiber;
    ReleaseValue(old);

    g_rt.currentFiber = f;
    vm->runningFiberValue = fiber;
    g_rt.currentScope = g_rootScope;
    InstallOperandStack(f);
    if (g_moduleHooks.registerBundledDeps) g_moduleHooks.registerBundledDeps();
    do {
        if (CallFrame* top = TopFrame(f); top && top->globals) g_rt.currentScope = top->globals;
        CheckInterrupt(f);
        Execute(RUN_UNTIL_STOP);
    } while (f->depth > 0 && f->status == FIBER_STATUS_RUNNING &&
             !(LoadFlags(f) & (FIBER_EXCEPTION | FIBER_YIELD)));

    int result = 0;
    if (LoadFlags(f) & FIBER_EXCEPTION) {
        ReportUnhandledException();
        result = RUN_TOP_LEVEL_FAILED;
    } else if (f->depth > 0) {
        // Nothing would ever resume it: the rest of the top level would be lost.
        LogError("The top level yielded or waited and cannot be resumed.\n");
        UnlinkAwaited(f);
        UnwindCurrentFiber();
        f->status = FIBER_STATUS_FINISHED;
        result = RUN_TOP_LEVEL_FAILED;
    } else if (g_jitHooks.compileChunkTree) {
        g_jitHooks.compileChunkTree(chunk);
    }
    SaveOperandStack(f);
    ClearRunningFiber();
    return result;
}

// --- interrupts ---

void CheckInterrupt(Fiber* f) {
    if (!f) return;
    const uint8_t flags = LoadFlags(f);
    if (flags & FIBER_INTERRUPTED) return;
    if (!(flags & FIBER_INTERRUPT_REQUESTED) && !InterruptStands(f)) return;
    ClearFlagsAtomic(f, FIBER_INTERRUPT_REQUESTED);
    SetFiberError(f, ERR_INTERRUPTED);
}

bool InterruptStands(const Fiber* f) {
    return f && f->context && g_hostHooks.isContextInterrupted &&
           g_hostHooks.isContextInterrupted(f->context);
}

void RequestInterrupt(Fiber* f) {
    if (!f) f = __atomic_load_n(&g_rt.currentFiber, __ATOMIC_ACQUIRE);
    if (f) __atomic_fetch_or(&f->flags, uint8_t(FIBER_INTERRUPT_REQUESTED), __ATOMIC_ACQ_REL);
}

// --- the native-to-script boundary ---

Value CallValueCatching(Value callee, const Value* args, int n, const char* name, int* raised) {
    if (raised) *raised = 0;
    Fiber* f = g_rt.currentFiber;
    if (!f) return NilValue();
    const int32_t depth = f->depth;
    const uint32_t top = g_rt.stack.top;
    const int32_t tryIndex = f->tryIndex;
    Value r = PushCallOperands(callee, args, n) ? CallWithStackArgs(uint32_t(n)) : VALUE_NONE;
    if (!(LoadFlags(f) & FIBER_EXCEPTION)) return r;
    ReleaseValue(r);
    if (raised) *raised = 1;
    // Under a plug-in guard the exception and the frames stay for the
    // dispatcher, which jumps back to the guard.
    if (!(g_rt.currentScheduler && g_rt.currentScheduler->ffiGuard))
        ReportSwallowedException(depth, top, tryIndex, name);
    return NilValue();
}

Value CallValueSwallowing(Value callee, Value* args, int n, const char* name) {
    Fiber* f = g_rt.currentFiber;
    if (!f) return NilValue();
    const int32_t depth = f->depth;
    const uint32_t top = g_rt.stack.top;
    const int32_t tryIndex = f->tryIndex;
    const int32_t status = f->status;
    const uint8_t yielding = LoadFlags(f) & FIBER_YIELD;
    Value r = PushCallOperands(callee, args, n) ? CallWithStackArgs(uint32_t(n)) : VALUE_NONE;
    if (LoadFlags(f) & FIBER_EXCEPTION) {
        ReleaseValue(r);
        ReportSwallowedException(depth, top, tryIndex, name);
        return NilValue();
    }
    if (r == VALUE_NONE && f->depth > depth) {
        // The call yielded or waited: nothing native can resume it, so its
        // frames go and the fiber is as it was before the call.
        UnwindTo(depth, top, tryIndex);
        UnlinkAwaited(f);
        f->status = status;
        if (!yielding) ClearFlagsAtomic(f, FIBER_YIELD);
    }
    return r;
}

void ReportSwallowedException(int32_t depth, uint32_t top, int32_t tryIndex, const char* name) {
    if (name) {
        LogWarning("[boundary] '%s' callback raised (swallowed)\n", name);
    } else {
        LogWarning("[boundary] callback raised exception (swallowed)\n");
    }
    Fiber* f = g_rt.currentFiber;
    if (f && (LoadFlags(f) & FIBER_EXCEPTION) && f->exception) {
        Value e = f->exception;
        ReportException(e);
        f->exception = VALUE_NONE;
        ReleaseValue(e);
    }
    UnwindTo(depth, top, tryIndex);
    if (f) ClearFlagsAtomic(f, FIBER_EXCEPTION);
}

// --- the host fiber ---

namespace {

// What outermost calls last set the idle host fiber up for: its policy,
// context, limits and quantum stay in place between such calls, so the next
// call of the same context finds them ready.  A nested call, or a script
// that changed the quantum, makes the next outermost call set them again.
struct IdleHostSetup {
    const Fiber* fiber;  // the host fiber it holds for; NULL: it holds for none
    const FiberPolicy* policy;
    const FiberLimits* limits;
    int32_t quantum;
};
IdleHostSetup g_idleSetup = {};

// The host fiber takes on the policy, context and limits of a call.  The
// context it ran for before stops naming it first, and only then are its
// flags cleared: an interrupt of that context that still found the fiber has
// set its bit by then, so no bit of it survives into another context's call.
void SetUpHostFiber(Fiber* h, const FiberPolicy* policy, PelkorContext* context,
                    const FiberLimits* limits) {
    if (h->context != context && h->context && g_hostHooks.contextFiber)
        g_hostHooks.contextFiber(h->context, nullptr);
    // Flags already clear are left alone, so a bit set from now on stays.
    // Else an exchange, not a store: a bit set just before it is read back,
    // so the context's flag that the host hook reads next is seen too.
    if (LoadFlags(h) != 0) __atomic_exchange_n(&h->flags, uint8_t(0), __ATOMIC_SEQ_CST);
    h->status = FIBER_STATUS_RUNNING;
    h->policy = policy ? *policy : g_rt.defaultPolicy;
    h->context = context;
    FiberLimits l = limits ? *limits : g_rt.newFiberLimits;
    if (l.maxFrames == 0 || l.maxFrames > g_rt.newFiberLimits.maxFrames)
        l.maxFrames = g_rt.newFiberLimits.maxFrames;
    if (l.stackSlots == 0 || l.stackSlots > h->stackCapacity) l.stackSlots = h->stackCapacity;
    h->limits = l;
    h->quantum = l.quantum;
}

}  // namespace

// Entering and leaving stay out of line: inlined into the host call they
// save a few instructions, yet a call by name then took some ten nanoseconds
// longer.
[[gnu::noinline]] Fiber* EnterHostFiber(HostCallSave* save, const FiberPolicy* policy,
                                        PelkorContext* context, const FiberLimits* limits) {
    Vm* vm = g_rt.currentVm;
    SchedulerTables* st = g_rt.currentScheduler;
    if (!vm || !st || !save) return nullptr;
    Fiber* h = FiberOf(st->hostFiber);
    if (!h) {
        const FiberLimits& base = g_rt.newFiberLimits;
        Value v = NewBareFiber(base.maxFrames, base.stackSlots);
        h = FiberOf(v);
        if (!h) {
            ReleaseValue(v);
            return nullptr;
        }
        h->id = g_rt.nextFiberId++;
        h->cell->payloadA.u = h->id;
        st->hostFiber = v;
        g_idleSetup = {};
    }
    save->fiber = g_rt.currentFiber;
    save->fiberValue = vm->runningFiberValue;
    save->scope = g_rt.currentScope;
    save->stack = g_rt.stack;
    save->flags = LoadFlags(h);
    save->status = uint8_t(h->status);
    save->depth = 0;
    save->top = 0;
    save->tryIndex = -1;
    // An outermost call of a context: its records stay the same from call to
    // call, so they may stay on the fiber.
    save->keepSetUp = !g_rt.currentFiber && h->depth == 0 && context && policy && limits;
    if (save->keepSetUp) {
        h->tryIndex = -1;
        g_rt.stack = {h->stack, 0, h->stackCapacity};
        if (g_idleSetup.fiber == h && h->context == context && g_idleSetup.policy == policy &&
            g_idleSetup.limits == limits) {
            if (LoadFlags(h) != 0) __atomic_exchange_n(&h->flags, uint8_t(0), __ATOMIC_SEQ_CST);
            h->status = FIBER_STATUS_RUNNING;
        } else {
            SetUpHostFiber(h, policy, context, limits);
            g_idleSetup = {h, policy, limits, h->quantum};
        }
    } else {
        save->policy = h->policy;
        save->context = h->context;
        save->limits = h->limits;
        save->quantum = h->quantum;
        if (g_rt.currentFiber == h) {
            save->depth = h->depth;
            save->top = g_rt.stack.top;
            save->tryIndex = h->tryIndex;
        } else {
            if (g_rt.currentFiber) SaveOperandStack(g_rt.currentFiber);
            h->depth = 0;
            h->tryIndex = -1;
            g_rt.stack = {h->stack, 0, h->stackCapacity};
        }
        g_idleSetup.fiber = nullptr;
        SetUpHostFiber(h, policy, context, limits);
    }
    // Publishes the fiber for the context (again: an interrupt that stands is
    // turned into the fiber's bit now that its flags are clear).
    if (context && g_hostHooks.contextFiber) g_hostHooks.contextFiber(context, h);
    g_rt.currentFiber = h;
    vm->runningFiberValue = st->hostFiber;
    g_rt.currentScope = g_rootScope;
    // A nested call never loses the operands its caller has on the stack.
    const uint32_t slots = h->limits.stackSlots;
    g_rt.stack.capacity = slots > g_rt.stack.top ? slots : g_rt.stack.top;
    return h;
}

[[gnu::noinline]] void LeaveHostFiber(HostCallSave* save) {
    SchedulerTables* st = g_rt.currentScheduler;
    Fiber* h = st ? FiberOf(st->hostFiber) : nullptr;
    if (!h || !save) return;
    g_rt.currentFiber = h;
    // A call that returned normally left nothing above where it started.
    if (h->depth != save->depth || g_rt.stack.top != save->top || h->tryIndex != save->tryIndex)
        UnwindTo(save->depth, save->top, save->tryIndex);
    h->awaitedEvents = 0;
    if (h->awaitedFiber) UnlinkAwaited(h);
    // A wait the call was left in ends with it.  No reference was taken for
    // it (only a scheduled slice keeps one), so none is given back.
    if (h->status == FIBER_STATUS_WAIT_IO && g_ioHooks.freeFiberIo) g_ioHooks.freeFiberIo(h);
    if (Value resume = h->resumeValue) {
        h->resumeValue = VALUE_NONE;
        ReleaseValue(resume);
    }
    SaveOperandStack(h);
    __atomic_store_n(&h->flags, save->flags, __ATOMIC_RELEASE);
    h->status = save->status;
    if (save->keepSetUp) {
        // The set-up stays for the next call, and the context keeps naming
        // the idle fiber: an interrupt meanwhile only sets the fiber's bit,
        // which the next call clears and derives anew from the context.
        if (h->quantum != g_idleSetup.quantum || h->limits.quantum != g_idleSetup.quantum)
            g_idleSetup.fiber = nullptr;
    } else {
        h->policy = save->policy;
        if (h->context != save->context) {
            if (h->context && g_hostHooks.contextFiber)
                g_hostHooks.contextFiber(h->context, nullptr);
            h->context = save->context;
            if (save->context && g_hostHooks.contextFiber)
                g_hostHooks.contextFiber(save->context, h);
        }
        h->limits = save->limits;
        h->quantum = save->quantum;
    }
    g_rt.currentFiber = save->fiber;
    if (g_rt.currentVm) g_rt.currentVm->runningFiberValue = save->fiberValue;
    g_rt.currentScope = save->scope;
    g_rt.stack = save->stack;
}

void ForgetHostFiberContext(PelkorContext* context) {
    SchedulerTables* st = g_rt.currentScheduler;
    Fiber* h = st ? FiberOf(st->hostFiber) : nullptr;
    if (!h || !context || h->context != context) return;
    h->context = nullptr;
    g_idleSetup.fiber = nullptr;
}

int CallOnHostFiber(Value callee, const Value* args, int argc, Value* result, Value* error,
                    const FiberPolicy* policy, PelkorContext* context, const FiberLimits* limits) {
    if (result) *result = VALUE_NONE;
    if (error) *error = VALUE_NONE;
    if (g_rt.vmInitialised != 1 || !g_rootScope) return HOST_CALL_NO_VM;
    if (argc < 0 || argc > MAX_CALL_ARGUMENTS || (!args && argc > 0))
        return HOST_CALL_BAD_ARGUMENTS;
    if (!IsCallable(callee)) return HOST_CALL_NOT_CALLABLE;
    return CallCheckedOnHostFiber(callee, args, argc, result, error, policy, context, limits);
}

int CallCheckedOnHostFiber(Value callee, const Value* args, int argc, Value* result, Value* error,
                           const FiberPolicy* policy, PelkorContext* context,
                           const FiberLimits* limits) {
    if (result) *result = VALUE_NONE;
    if (error) *error = VALUE_NONE;
    HostCallSave save;
    Fiber* h = EnterHostFiber(&save, policy, context, limits);
    if (!h) return HOST_CALL_NO_VM;
    Value r = VALUE_NONE;
    const FunctionRecord* record = GetFunctionRecord(callee);
    // An interrupt that came before the call stops it before it runs.  With a
    // context, entering has just turned its standing interrupt into the bit.
    if ((LoadFlags(h) & FIBER_INTERRUPT_REQUESTED) || !context || !g_hostHooks.contextFiber)
        CheckInterrupt(h);
    if (LoadFlags(h) & FIBER_EXCEPTION) {
        // Nothing runs: the interrupt is the call's error.
    } else if (record && record->nativeEntry && !record->forward && !(record->flags & FN_ASYNC) &&
               MatchNativeSignature(record, args, argc)) {
        // The entry may read the slot after the last argument (this, empty here).
        Value inPlace[MAX_CALL_ARGUMENTS + 1] = {};
        for (int i = 0; i < argc; i++) inPlace[i] = args[i];
        JitNativeEntryCount++;
        r = reinterpret_cast<NativeEntry>(record->nativeEntry)(inPlace, argc);
    } else {
        const int32_t quantum = h->quantum;
        h->quantum = INT32_MAX;
        if (!CallArgsForHost(callee, args, uint32_t(argc), &r) &&
            PushCallOperands(callee, args, argc))
            r = CallWithStackArgsForHost(uint32_t(argc));
        h->quantum = quantum;
    }
    int code;
    if (LoadFlags(h) & FIBER_EXCEPTION) {
        Value e = h->exception;
        h->exception = VALUE_NONE;
        ClearFlagsAtomic(h, FIBER_EXCEPTION);
        if (error) {
            *error = e;
        } else {
            ReleaseValue(e);
        }
        ReleaseValue(r);
        code = HOST_CALL_RAISED;
    } else if (r == VALUE_NONE) {
        code = HOST_CALL_NO_RESULT;
    } else {
        if (result) {
            *result = r;
        } else {
            ReleaseValue(r);
        }
        code = HOST_CALL_OK;
    }
    LeaveHostFiber(&save);
    return code;
}

int RunChunkInContext(Chunk* chunk, Scope* scope, const FiberPolicy* policy, PelkorContext* context,
                      const FiberLimits* limits) {
    if (!chunk || !scope || g_rt.vmInitialised != 1 || !LinkChunk(chunk)) return CHUNK_RUN_REJECTED;
    FuseForRun(chunk);
    HostCallSave save;
    Fiber* h = EnterHostFiber(&save, policy, context, limits);
    if (!h) return CHUNK_RUN_REJECTED;
    if (h->depth < int32_t(h->frameCapacity)) {
        PushChunkFrame(h, chunk, scope);
        // An interrupt that came before the load stops it before it runs.
        CheckInterrupt(h);
        if (!(LoadFlags(h) & FIBER_EXCEPTION))
            Execute(chunk->length ? int32_t(chunk->length) : int32_t(RUN_NESTED));
        while (h->depth > save.depth && h->status == FIBER_STATUS_RUNNING &&
               !(LoadFlags(h) & (FIBER_EXCEPTION | FIBER_YIELD))) {
            if (CallFrame* top = TopFrame(h); top && top->globals) g_rt.currentScope = top->globals;
            CheckInterrupt(h);
            Execute(RUN_UNTIL_STOP);
        }
    } else {
        RaiseError(ERR_STACK);
    }
    int code;
    if (LoadFlags(h) & FIBER_EXCEPTION) {
        Value e = h->exception;
        h->exception = VALUE_NONE;
        ClearFlagsAtomic(h, FIBER_EXCEPTION);
        ReportException(e);
        ReleaseValue(e);
        code = CHUNK_RUN_RAISED;
    } else {
        code = h->depth > save.depth ? CHUNK_RUN_STOPPED : CHUNK_RUN_OK;
    }
    LeaveHostFiber(&save);
    return code;
}

// --- failed fibers ---

void FinishFailedFiber(Fiber* f) {
    if (!f) return;
    Fiber* w = f->awaitingFiber;
    const bool handOver = w && f->exception != VALUE_NONE && w->status == FIBER_STATUS_WAIT_FIBER;
    if (LoadFlags(f) & FIBER_INTERRUPTED) {
        // Interrupted or cancelled: nothing is printed.
        if (handOver) {
            HandOverException(f, w);
        } else {
            Value e = f->exception;
            f->exception = VALUE_NONE;
            ClearFlagsAtomic(f, FIBER_EXCEPTION);
            ReleaseValue(e);
            WithFiberCurrent(f, [] { UnwindCurrentFiber(); });
            f->status = FIBER_STATUS_FINISHED;
        }
        ClearFlagsAtomic(f, FIBER_INTERRUPTED);
        return;
    }
    if (handOver) {
        HandOverException(f, w);
        return;
    }
    WithFiberCurrent(f, [] { ReportUnhandledException(); });
    // A program whose Main ends this way has failed, whatever else still runs.
    if (Vm* vm = g_rt.currentVm; vm && vm->mainFiber && FiberOf(vm->mainFiber) == f)
        vm->exitCode = RUN_MAIN_FAILED;
}

}  // namespace pelkor
