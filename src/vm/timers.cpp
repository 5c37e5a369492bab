// The timer table: adding, finding and freeing timer slots, and firing the
// due ones as new detached fibers (repeating timers skip the periods they
// missed, and those due before their last fiber ran, instead of catching up).
#include "vm/timers.h"

#include <cmath>

#include "core/error.h"
#include "core/slab.h"
#include "core/sysmem.h"
#include "vm/fiber.h"
#include "vm/ready_queue.h"

namespace pelkor {

namespace {

void ClearSlot(SchedulerTables* st, TimerSlot& t) {
    Value callback = t.callback;
    t = TimerSlot{};
    Vm* vm = g_rt.currentVm;
    if (vm && vm->activeTimers > 0) vm->activeTimers--;
    st->nextDueMs = INFINITY;
    ReleaseValue(callback);
}

// A detached fiber for the timer's callback, with what its setter could do;
// its id, or 0 when none was made.
uint32_t StartTimerFiber(const TimerSlot& t) {
    // Made while no fiber runs: sized by the setter's limits, not the VM's.
    const FiberLimits vmLimits = g_rt.newFiberLimits;
    g_rt.newFiberLimits = t.limits;
    Value v = NewFiber(t.callback);
    g_rt.newFiberLimits = vmLimits;
    Fiber* f = FiberOf(v);
    if (!f) {
        ReleaseValue(v);
        return 0;
    }
    f->policy = t.policy;
    f->context = t.context;
    f->limits = t.limits;
    f->quantum = t.limits.quantum;
    f->flags |= FIBER_DETACHED;
    EnqueueFiber(v);
    const uint32_t id = f->id;
    ReleaseValue(v);
    return id;
}

// A fiber with this id still exists and has not run yet.
bool NotStartedYet(uint32_t id) {
    if (id == 0) return false;
    Value v = GetFiberById(id);
    const Fiber* f = FiberOf(v);
    const bool waiting = f && f->status == FIBER_STATUS_NEW;
    ReleaseValue(v);
    return waiting;
}

}  // namespace

int64_t AddTimer(Value callback, double dueMs, double intervalMs) {
    Vm* vm = g_rt.currentVm;
    SchedulerTables* st = g_rt.currentScheduler;
    if (!vm || !st) return -1;
    for (TimerSlot& t : st->timers) {
        if (t.active) continue;
        const Fiber* setter = g_rt.currentFiber;
        RetainValue(callback);
        t.active = 1;
        t.id = ++st->lastTimerId;
        t.due = dueMs;
        t.interval = intervalMs;
        t.callback = callback;
        t.policy = setter ? setter->policy : g_rt.defaultPolicy;
        t.context = setter ? setter->context : nullptr;
        t.limits = setter ? setter->limits : g_rt.newFiberLimits;
        vm->activeTimers++;
        // A stale earliest time stays stale: the next wait recomputes it.
        if (!std::isinf(st->nextDueMs) && dueMs < st->nextDueMs) st->nextDueMs = dueMs;
        return int64_t(t.id);
    }
    ThrowError(ERR_RUNTIME, "More than 64 timers are active at once");
    return -1;
}

int FindTimer(uint32_t id) {
    SchedulerTables* st = g_rt.currentScheduler;
    if (!st) return -1;
    for (int i = 0; i < MAX_TIMERS; i++)
        if (st->timers[i].active && st->timers[i].id == id) return i;
    return -1;
}

void FreeTimerSlot(int index) {
    SchedulerTables* st = g_rt.currentScheduler;
    if (!st || index < 0 || index >= MAX_TIMERS || !st->timers[index].active) return;
    ClearSlot(st, st->timers[index]);
}

void FireDueTimers() {
    Vm* vm = g_rt.currentVm;
    SchedulerTables* st = g_rt.currentScheduler;
    if (!vm || !st || vm->activeTimers == 0) return;
    const double now = GetMonotonicMs();
    if (!std::isinf(st->nextDueMs) && now < st->nextDueMs) return;
    for (TimerSlot& t : st->timers) {
        if (!t.active || t.due > now) continue;
        if (t.interval > 0) {
            if (!NotStartedYet(t.lastFiberId)) t.lastFiberId = StartTimerFiber(t);
            t.due += t.interval;
            if (t.due < now) t.due = now + t.interval;
            st->nextDueMs = INFINITY;
        } else {
            StartTimerFiber(t);
            if (t.active) ClearSlot(st, t);
        }
    }
}

}  // namespace pelkor
