// The scheduler: the wait for a runnable fiber (sleeping until the nearest
// timer or deadline, blocking in the I/O poll, or polling every 4 ms while only
// reserved events or deadline-free waits remain), one slice of a fiber, the
// run-until-done loop, the host's pump, the work tests, the ending of a
// context's work and errors raised inside another fiber.
#include "vm/scheduler.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "core/error.h"
#include "core/exception.h"
#include "core/function.h"
#include "core/hashmap.h"
#include "core/log.h"
#include "core/scope.h"
#include "core/slab.h"
#include "core/sysmem.h"
#include "vm/call.h"
#include "vm/fiber.h"
#include "vm/hooks.h"
#include "vm/interp.h"
#include "vm/program.h"
#include "vm/ready_queue.h"
#include "vm/signals.h"
#include "vm/stack.h"

namespace pelkor {

namespace {

// A blocking poll without a reactor still gives the other services a turn this often.
constexpr int32_t BLOCKING_POLL_PIECE_MS = 50;

inline uint32_t PendingIoCount() {
    return g_ioHooks.pendingIoCount ? g_ioHooks.pendingIoCount() : 0;
}

void PlainSleep(double ms) {
    if (!(ms > 0)) return;
    timespec left;
    left.tv_sec = time_t(ms / 1000.0);
    left.tv_nsec = long((ms - double(left.tv_sec) * 1000.0) * 1e6);
    if (left.tv_nsec >= 1000000000L) left.tv_nsec = 999999999L;
    // A signal cuts the sleep short: go on with the time that is left.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void SleepFor(double ms) {
    if (g_ioHooks.sleepMs) {
        g_ioHooks.sleepMs(ms);
    } else {
        PlainSleep(ms);
    }
}

void PumpIo(int ms) {
    if (g_ioHooks.pumpIo) {
        g_ioHooks.pumpIo(ms);
    } else if (ms != 0) {
        SleepFor(ms < 0 ? BLOCKING_POLL_PIECE_MS : ms);
    }
}

// The wait primitive: the poll while I/O is outstanding, else a sleep.
void WaitMs(int32_t ms) {
    if (PendingIoCount() != 0) {
        PumpIo(ms);
    } else {
        SleepFor(ms);
    }
}

// Signals, file watches, a poll that does not wait, due timers.
void ServiceTurn() {
    if (g_ioHooks.deliverPendingSignals) g_ioHooks.deliverPendingSignals();
    if (g_ioHooks.pollFileWatches) g_ioHooks.pollFileWatches();
    PumpIo(0);
    if (g_ioHooks.fireDueTimers) g_ioHooks.fireDueTimers();
}

// The earliest due time of the active timers; recomputed when stale.
double NextDueMs(SchedulerTables* st) {
    if (std::isinf(st->nextDueMs) && st->nextDueMs > 0) {
        double earliest = INFINITY;
        for (const TimerSlot& t : st->timers)
            if (t.active && t.due < earliest) earliest = t.due;
        st->nextDueMs = earliest;
    }
    return st->nextDueMs;
}

// Whole milliseconds, rounded up and capped.
inline int32_t CeilMs(double remaining) {
    if (remaining >= double(MAX_WAIT_MS)) return MAX_WAIT_MS;
    return int32_t(std::ceil(remaining));
}

// A deadline still ahead: folds its milliseconds into *least; false when due.
bool DeadlineAhead(double wakeMs, double now, int32_t* least) {
    const double remaining = wakeMs - now;
    if (remaining <= 0) return false;
    if (remaining < double(MAX_WAIT_MS)) {
        const int32_t r = CeilMs(remaining);
        if (r < *least) *least = r;
        if (r <= 0) return false;
    }
    return true;
}

// What the running-fiber pointers were before a slice, put back after it, so
// that nothing made between slices inherits the policy or context of the
// fiber that ran last.
struct SliceOuter {
    Fiber* fiber;
    Value fiberValue;
    OperandStackMirror stack;
    Scope* scope;
};

SliceOuter SaveOuter() {
    Vm* vm = g_rt.currentVm;
    return {g_rt.currentFiber, vm ? vm->runningFiberValue : VALUE_NONE, g_rt.stack,
            g_rt.currentScope};
}

void RestoreOuter(const SliceOuter& o) {
    g_rt.currentFiber = o.fiber;
    if (Vm* vm = g_rt.currentVm) vm->runningFiberValue = o.fiberValue;
    g_rt.stack = o.fiber ? o.stack : OperandStackMirror{nullptr, 0, 0};
    g_rt.currentScope = o.fiber ? o.scope : g_rootScope;
}

// The exception for code, made with f as the current fiber so that its stack
// trace is f's; NULL when it could not be made.
Value MakeExceptionOn(Fiber* f, int code) {
    Fiber* running = g_rt.currentFiber;
    g_rt.currentFiber = f;
    Value e = NewException(code, ErrorMessage(code));
    g_rt.currentFiber = running;
    return IsInstance(e) ? e : (ReleaseValue(e), VALUE_NONE);
}

void StorePendingException(Fiber* f, Value e) {
    Value old = f->exception;
    f->exception = e;
    f->flags |= FIBER_EXCEPTION | FIBER_INTERRUPTED;
    ReleaseValue(old);
}

void UnlinkAwaited(Fiber* f) {
    if (Fiber* awaited = f->awaitedFiber) {
        if (awaited->awaitingFiber == f) awaited->awaitingFiber = nullptr;
        f->awaitedFiber = nullptr;
    }
}

void UnlinkBoth(Fiber* f) {
    UnlinkAwaited(f);
    if (Fiber* awaiting = f->awaitingFiber) {
        if (awaiting->awaitedFiber == f) awaiting->awaitedFiber = nullptr;
        f->awaitingFiber = nullptr;
    }
}

// Frees the fiber's I/O operations; the reference kept for a WaitIO wait goes
// with them.  The caller still holds a reference of its own.
void DropFiberIo(Value v, Fiber* f, bool wasWaitingIo) {
    const int freed = g_ioHooks.freeFiberIo ? g_ioHooks.freeFiberIo(f) : 0;
    if (wasWaitingIo && freed > 0) ReleaseValue(v);
}

// Whether anything outside the queued fibers could still end one of their
// waits: a timer, a reserved event, outstanding I/O, or a script handler that
// a signal would start.
bool SomethingCanWake(const Vm* vm) {
    // A reserved event is not among them: only a running fiber, a timer's
    // callback, an I/O completion or a signal handler could signal it.
    if (vm->activeTimers > 0 || PendingIoCount() != 0) return true;
    for (Value handler : vm->signalHandlers) {
        if (handler != VALUE_NONE) return true;
    }
    return false;
}

// Every queued fiber waits for something that can no longer happen: they are
// named in one warning and dropped from the queue, so the run ends.
void EndBlockedWaits(const ReadyQueue& q) {
    constexpr int32_t NAMED = 32;
    char ids[NAMED * 12 + 8] = "";
    size_t used = 0;
    for (int32_t i = 0; i < q.count && i < NAMED; i++) {
        const Fiber* f = FiberOf(q.ring[(q.head + uint32_t(i)) & (q.capacity - 1)]);
        int n =
            std::snprintf(ids + used, sizeof ids - used, "%s%u", i > 0 ? ", " : "", f ? f->id : 0u);
        if (n > 0) used += size_t(n);
    }
    if (q.count > NAMED) std::snprintf(ids + used, sizeof ids - used, ", ...");
    LogWarning("Every fiber waits and nothing can wake one (fibers %s); ending the run\n", ids);
    DrainReadyQueue();
}

}  // namespace

bool AllQueuedFibersBlocked(int32_t* ms) {
    *ms = 0;
    SchedulerTables* st = g_rt.currentScheduler;
    Vm* vm = g_rt.currentVm;
    if (!st || !vm || !st->ready.ring) return false;
    const ReadyQueue& q = st->ready;
    const double now = GetMonotonicMs();
    int32_t least = MAX_WAIT_MS;
    int32_t blocked = 0;
    for (int32_t i = 0; i < q.count; i++) {
        Fiber* f = FiberOf(q.ring[(q.head + uint32_t(i)) & (q.capacity - 1)]);
        if (!f) continue;
        if (f->awaitedEvents != 0) {
            if ((f->awaitedEvents & vm->signalledEvents) == f->awaitedEvents) return false;
            if (f->wakeMs > 0 && !DeadlineAhead(f->wakeMs, now, &least)) return false;
            blocked++;
        } else if (f->wakeMs > 0) {
            if (!DeadlineAhead(f->wakeMs, now, &least)) return false;
            blocked++;
        } else if (f->status == FIBER_STATUS_WAIT_FIBER && f->resumeValue == VALUE_NONE &&
                   f->awaitedFiber && f->awaitedFiber->status != FIBER_STATUS_FINISHED) {
            blocked++;
        }
    }
    *ms = least == MAX_WAIT_MS ? 0 : least;
    return q.count > 0 && blocked == q.count;
}

Value WaitForRunnableFiber() {
    for (;;) {
        ServiceTurn();
        Vm* vm = g_rt.currentVm;
        SchedulerTables* st = g_rt.currentScheduler;
        if (!vm || !st || !st->ready.ring) return VALUE_NONE;
        if (st->ready.count == 0) {
            if (vm->activeTimers > 0) {
                const double due = NextDueMs(st);
                if (std::isfinite(due) && due > 0) {
                    const double remaining = due - GetMonotonicMs();
                    if (remaining <= 0) continue;
                    const int32_t ms = CeilMs(remaining);
                    if (ms > 0) WaitMs(ms);
                    continue;
                }
            }
            // No fiber is left to signal a reserved event, so none keeps the
            // run going.
            if (PendingIoCount() == 0) return VALUE_NONE;
            PumpIo(-1);
            continue;
        }
        int32_t fiberMs = 0;
        if (AllQueuedFibersBlocked(&fiberMs)) {
            if (fiberMs == 0 && !SomethingCanWake(vm)) {
                EndBlockedWaits(st->ready);
                return VALUE_NONE;
            }
            int32_t timerMs = MAX_WAIT_MS;
            if (vm->activeTimers > 0) {
                const double due = NextDueMs(st);
                if (std::isfinite(due) && due > 0) {
                    const double remaining = due - GetMonotonicMs();
                    timerMs = remaining <= 0 ? 0 : CeilMs(remaining);
                }
            }
            int32_t ms = fiberMs < timerMs ? fiberMs : timerMs;
            if (vm->reservedEvents != 0 && PendingIoCount() == 0 && ms >= 5) ms = IDLE_POLL_MS;
            if (ms <= 0) ms = IDLE_POLL_MS;
            WaitMs(ms);
            continue;
        }
        Value v = PopReadyFiber();
        if (v != VALUE_NONE) return v;
    }
}

void RunFiberSlice(Value v, double nowMs) {
    Fiber* f = FiberOf(v);
    Vm* vm = g_rt.currentVm;
    if (!f || !vm) {
        ReleaseValue(v);
        return;
    }
    // A fiber cannot run a slice inside its own; a finished one has none left.
    if (f == g_rt.currentFiber || f->status == FIBER_STATUS_FINISHED) {
        if (f->status != FIBER_STATUS_FINISHED) EnqueueFiber(v);
        ReleaseValue(v);
        return;
    }
    const SliceOuter outer = SaveOuter();
    if (!f->stack || f->framesAllocated < f->frameCapacity) {
        // Its stack and frames come now; without memory for them it fails
        // with OutOfMemory, raised on it.
        g_rt.currentFiber = f;
        g_rt.stack = {nullptr, 0, 0};
        if (!PrepareFiberToRun(f)) {
            vm->runningFiberValue = v;
            FinishFailedFiber(f);
            f->status = FIBER_STATUS_FINISHED;
            RestoreOuter(outer);
            ReleaseValue(v);
            return;
        }
    }
    InstallOperandStack(f);
    const bool eventWait = g_ioHooks.checkEventWait && g_ioHooks.checkEventWait(f, nowMs);
    if (eventWait || (f->wakeMs > 0 && nowMs < f->wakeMs)) {
        EnqueueFiber(v);
        RestoreOuter(outer);
        ReleaseValue(v);
        return;
    }
    g_rt.currentFiber = f;
    vm->runningFiberValue = v;
    // An await that is over leaves no link behind.
    if (f->status == FIBER_STATUS_WAIT_FIBER && (f->resumeValue != VALUE_NONE || !f->awaitedFiber ||
                                                 f->awaitedFiber->status == FIBER_STATUS_FINISHED))
        UnlinkAwaited(f);
    if (Value resume = f->resumeValue) {
        f->resumeValue = VALUE_NONE;
        PushOperandOwned(resume);
    }
    f->wakeMs = 0;
    f->status = FIBER_STATUS_RUNNING;
    f->flags &= uint8_t(~FIBER_YIELD);
    if (f->depth == 0) {
        const FunctionRecord* record = GetFunctionRecord(f->entry);
        if (!record || !record->chunk) {
            // Nothing to run: the fiber ends here.
            f->status = FIBER_STATUS_FINISHED;
            UnwindCurrentFiber();
            RestoreOuter(outer);
            ReleaseValue(v);
            return;
        }
        f->depth = 1;
        f->frames[0].chunk = record->chunk;
        f->frames[0].constructs = 0;  // the entry runs without a callee of the frame
        f->frames[0].globals = FrameScope(record);
    }
    if (CallFrame* top = TopFrame(f); top && top->globals) g_rt.currentScope = top->globals;
    CheckInterrupt(f);
    Execute(RUN_UNTIL_STOP);
    if (f->flags & FIBER_EXCEPTION) FinishFailedFiber(f);
    f->stackTop = g_rt.stack.top;
    switch (f->status) {
        case FIBER_STATUS_FINISHED: {
            if (g_rt.stack.top > 0) {
                Value result = PopOperand();
                if (v == vm->mainFiber) {
                    vm->exitCode = int32_t(ValueToInt(result));
                    ReleaseValue(result);
                } else if (!(f->flags & FIBER_DETACHED)) {
                    Value old = f->resumeValue;
                    f->resumeValue = result;
                    ReleaseValue(old);
                } else {
                    ReleaseValue(result);
                }
            }
            while (g_rt.stack.top > 0) DropOperand();
            f->stackTop = 0;
            RestoreOuter(outer);
            ReleaseFinishedFiberStorage(f);
            ReleaseValue(v);
            return;
        }
        case FIBER_STATUS_WAIT_IO:
            // The reference stays with the wait; the completion releases it.
            RestoreOuter(outer);
            return;
        case FIBER_STATUS_YIELD:
            if (f->flags & FIBER_AWAITED) EnqueueFiber(v);
            break;
        default:
            EnqueueFiber(v);
            break;
    }
    RestoreOuter(outer);
    ReleaseValue(v);
}

void RunToCompletion() {
    for (;;) {
        const double now = GetMonotonicMs();
        Value v = WaitForRunnableFiber();
        if (v != VALUE_NONE) RunFiberSlice(v, now);
        if (HasReadyFibers()) continue;
        Vm* vm = g_rt.currentVm;
        if (!vm || (vm->activeTimers == 0 && PendingIoCount() == 0)) {
            LogInfo("No more work to do. Exit VM.\n");
            return;
        }
    }
}

int PumpScheduler(PelkorContext* context, int n) {
    if (!g_rootScope || !g_rt.currentScheduler) return 0;
    ServiceTurn();
    const int32_t k = g_rt.currentScheduler->ready.count;
    if (k <= 0) return 0;
    int ran = 0;
    if (context) {
        // At most one turn of the ring, ending once n slices have run: the
        // fibers looked at go to the tail in the order they came out, so the
        // context's next fiber is the next to run and other contexts' fibers
        // keep their order.
        for (int32_t i = 0; i < k && (n <= 0 || ran < n); i++) {
            Value v = PopReadyFiber();
            if (v == VALUE_NONE) break;
            Fiber* f = FiberOf(v);
            if (f->context == context) {
                RunFiberSlice(v, GetMonotonicMs());
                ran++;
            } else {
                EnqueueFiber(v);
                ReleaseValue(v);
            }
        }
        return ran;
    }
    while (ran < k && (n <= 0 || ran < n)) {
        Value v = PopReadyFiber();
        if (v == VALUE_NONE) break;
        RunFiberSlice(v, GetMonotonicMs());
        ran++;
    }
    return ran;
}

bool HasPendingWork() {
    Vm* vm = g_rt.currentVm;
    if (!vm) return false;
    return HasReadyFibers() || vm->activeTimers > 0 || vm->reservedEvents != 0 ||
           PendingIoCount() != 0;
}

bool IsFunctionInScope(Value function, Scope* scope) {
    const FunctionRecord* record = GetFunctionRecord(function);
    return record && IsScopeInChain(record->scope, scope);
}

// A timer belongs to a context when its code set it, or when its callback is a
// function of the context's scope (a builtin callback belongs to no scope).
static bool TimerOfContext(const TimerSlot& t, PelkorContext* context, Scope* scope) {
    return t.active && ((context && t.context == context) || IsFunctionInScope(t.callback, scope));
}

bool ContextHasWork(PelkorContext* context, Scope* scope) {
    HashMap* table = GetFiberTable();
    HashMapIterator it;
    BeginHashMapIteration(&it, table);
    while (table && AdvanceHashMapIterator(&it)) {
        Fiber* f = FiberOf(it.value);
        if (f && f->context == context && f->status != FIBER_STATUS_FINISHED) return true;
    }
    SchedulerTables* st = g_rt.currentScheduler;
    if (!st) return false;
    for (const TimerSlot& t : st->timers)
        if (TimerOfContext(t, context, scope)) return true;
    return false;
}

int CancelContextWork(PelkorContext* context, Scope* scope) {
    int ended = 0;
    HashMap* table = GetFiberTable();
    for (bool again = table != nullptr; again;) {
        again = false;
        HashMapIterator it;
        BeginHashMapIteration(&it, table);
        while (AdvanceHashMapIterator(&it)) {
            Value v = it.value;
            Fiber* f = FiberOf(v);
            if (!f || f->context != context || f->status == FIBER_STATUS_FINISHED) continue;
            if (f == g_rt.currentFiber) continue;  // running code is not ended under itself
            const bool wasWaitingIo = f->status == FIBER_STATUS_WAIT_IO;
            f->status = FIBER_STATUS_FINISHED;
            f->awaitedEvents = 0;
            UnlinkBoth(f);
            // Held across the release of the wait's reference.
            RetainValue(v);
            DropFiberIo(v, f, wasWaitingIo);
            ReleaseValue(v);
            ended++;
            // Releases may have changed the table: walk it again from the start.
            again = true;
            break;
        }
    }
    Vm* vm = g_rt.currentVm;
    SchedulerTables* st = g_rt.currentScheduler;
    if (st && vm) {
        for (TimerSlot& t : st->timers) {
            if (!TimerOfContext(t, context, scope)) continue;
            Value callback = t.callback;
            t = TimerSlot{};
            if (vm->activeTimers > 0) vm->activeTimers--;
            st->nextDueMs = INFINITY;
            ReleaseValue(callback);
            ended++;
        }
    }
    if (vm) {
        // A handler belongs to the context whose code set it, whatever scope
        // its function comes from, as a timer does.
        for (int n = 1; n < MAX_SIGNALS; n++) {
            Value& handler = vm->signalHandlers[n];
            if (handler == VALUE_NONE) continue;
            const bool setHere = context && SignalHandlerContext(n) == context;
            if (!setHere && !IsFunctionInScope(handler, scope)) continue;
            SetSignalHandler(n, VALUE_NONE);  // its owner record goes with it
            ended++;
        }
    }
    if (g_ioHooks.closeContextWatches) ended += g_ioHooks.closeContextWatches(context, scope);
    return ended;
}

int RaiseOnFiber(Value v, int code) {
    Fiber* f = FiberOf(v);
    if (!f || f->status == FIBER_STATUS_FINISHED || (f->flags & FIBER_INTERRUPTED)) return 0;
    const bool wasWaitingIo = f->status == FIBER_STATUS_WAIT_IO;
    if (f->depth > 0) {
        if (Value e = MakeExceptionOn(f, code)) StorePendingException(f, e);
        // The running fiber unwinds at its next flag test.
        if (f == g_rt.currentFiber) return 1;
        f->wakeMs = 0;
        f->awaitedEvents = 0;
        UnlinkAwaited(f);
        f->status = FIBER_STATUS_SUSPENDED;
        EnqueueFiber(v);
        DropFiberIo(v, f, wasWaitingIo);
        return 1;
    }
    f->status = FIBER_STATUS_FINISHED;
    f->awaitedEvents = 0;
    UnlinkBoth(f);
    DropFiberIo(v, f, wasWaitingIo);
    // A fiber that never ran may be queued: it has nothing left to run, and
    // a pump that finds no work would never drop it.
    DropQueuedFiber(v);
    return 1;
}

void SetFiberError(Fiber* f, int code) {
    if (!f) return;
    if (Value e = MakeExceptionOn(f, code)) StorePendingException(f, e);
}

}  // namespace pelkor
