// Timers and events: due order and slot order, repeats that skip missed
// periods, the stale earliest time, the full table, what a timer's fiber
// inherits from the code that set it, event reservation, and the ends of
// event waits (values in event order, shared waits, timeouts).
#include <cmath>
#include <vector>

#include "core/error.h"
#include "core/modules.h"
#include "core/object.h"
#include "core/string.h"
#include "run_test_support.h"
#include "vm/events.h"
#include "vm/ready_queue.h"
#include "vm/signals.h"
#include "vm/timers.h"

namespace pelkor {
namespace {

using test::Function;

struct TimerEventTest : test::RunningFiberFixture {
    std::vector<Value> owned;
    Value Keep(Value v) {
        owned.push_back(v);
        return v;
    }
    Value Callback() { return Keep(Function("cb", 0, {OP_RETURN_NONE})); }
    // The entries of the fibers in the ready queue, head first.
    std::vector<Value> QueuedEntries() {
        std::vector<Value> entries;
        const ReadyQueue& q = vm->scheduler->ready;
        for (int32_t i = 0; i < q.count; i++)
            entries.push_back(FiberOf(q.ring[(q.head + uint32_t(i)) & (q.capacity - 1)])->entry);
        return entries;
    }
    void TearDown() override {
        DrainReadyQueue();
        for (int i = 0; i < MAX_TIMERS; i++) FreeTimerSlot(i);
        for (auto it = owned.rbegin(); it != owned.rend(); ++it) ReleaseValue(*it);
        test::RunningFiberFixture::TearDown();
    }
};

TEST_F(TimerEventTest, DueTimersFireInSlotOrderAsDetachedFibersOfTheirSetter) {
    Value a = Callback(), b = Callback(), c = Callback();
    const double now = GetMonotonicMs();
    // The setter runs with a module removed and its own context and limits.
    rf->policy = {uint64_t(1) << MOD_NET, 0, 0};
    auto* context = reinterpret_cast<PelkorContext*>(&owned);
    rf->context = context;
    rf->limits = {512, 16, 0, 77};
    EXPECT_EQ(AddTimer(a, now - 5, 0), 1);
    EXPECT_EQ(AddTimer(b, now - 50, 0), 2);
    EXPECT_EQ(AddTimer(c, now + 100000, 0), 3);
    FreeTimerSlot(FindTimer(1));
    EXPECT_EQ(AddTimer(c, now - 1, 0), 4);  // takes slot 0
    EXPECT_EQ(FindTimer(4), 0);
    g_rt.currentFiber = nullptr;  // timers fire between slices
    FireDueTimers();
    g_rt.currentFiber = rf;
    EXPECT_EQ(QueuedEntries(), (std::vector<Value>{c, b}));
    const Fiber* f = FiberOf(vm->scheduler->ready.ring[vm->scheduler->ready.head]);
    EXPECT_TRUE(f->flags & FIBER_DETACHED);
    EXPECT_EQ(f->policy.moduleMask, uint64_t(1) << MOD_NET);
    EXPECT_EQ(f->policy.permissions, 0u);
    EXPECT_EQ(f->context, context);
    EXPECT_EQ(f->quantum, 77);
    EXPECT_EQ(f->stackCapacity, 512u);
    // One-shot timers are gone; the far one stays.
    EXPECT_EQ(vm->activeTimers, 1);
    EXPECT_EQ(FindTimer(2), -1);
    EXPECT_EQ(FindTimer(3), 2);
}

TEST_F(TimerEventTest, ARepeatingTimerThatFellBehindSkipsTheMissedPeriods) {
    Value cb = Callback();
    const double now = GetMonotonicMs();
    // Due 350 ms ago with a 100 ms period: fires once, next at now + 100.
    ASSERT_EQ(AddTimer(cb, now - 350, 100), 1);
    g_rt.currentFiber = nullptr;
    FireDueTimers();
    EXPECT_EQ(vm->scheduler->ready.count, 1);
    const TimerSlot& t = vm->scheduler->timers[0];
    EXPECT_GE(t.due, now + 100);
    EXPECT_LT(t.due, GetMonotonicMs() + 101);
    EXPECT_TRUE(std::isinf(vm->scheduler->nextDueMs));
    // Not due again yet: a second pass fires nothing.
    FireDueTimers();
    EXPECT_EQ(vm->scheduler->ready.count, 1);
    g_rt.currentFiber = rf;
    // A period that was only just missed keeps its rhythm: due + interval.
    vm->scheduler->timers[0].due = GetMonotonicMs() - 10;
    const double before = vm->scheduler->timers[0].due;
    DrainReadyQueue();
    g_rt.currentFiber = nullptr;
    FireDueTimers();
    g_rt.currentFiber = rf;
    EXPECT_EQ(vm->scheduler->timers[0].due, before + 100);
}

TEST_F(TimerEventTest, ARepeatingTimerQueuesNoSecondFiberBeforeTheFirstHasRun) {
    Value cb = Callback();
    ASSERT_EQ(AddTimer(cb, GetMonotonicMs() - 1, 100), 1);
    TimerSlot& t = vm->scheduler->timers[0];
    g_rt.currentFiber = nullptr;
    FireDueTimers();
    EXPECT_EQ(vm->scheduler->ready.count, 1);
    // Due again while its first fiber still waits to run: the period is
    // skipped, though the timer moves on.
    t.due = GetMonotonicMs() - 1;
    const double was = t.due;
    FireDueTimers();
    EXPECT_EQ(vm->scheduler->ready.count, 1);
    EXPECT_GE(t.due, was + 100);
    // Once that fiber has started, the next period queues another.
    if (vm->scheduler->ready.count > 0)
        FiberOf(vm->scheduler->ready.ring[vm->scheduler->ready.head])->status =
            FIBER_STATUS_RUNNING;
    t.due = GetMonotonicMs() - 1;
    FireDueTimers();
    EXPECT_EQ(vm->scheduler->ready.count, 2);
    g_rt.currentFiber = rf;
}

TEST_F(TimerEventTest, TheEarliestDueTimeStaysStaleOrMovesEarlier) {
    Value cb = Callback();
    SchedulerTables* st = vm->scheduler;
    const double now = GetMonotonicMs();
    AddTimer(cb, now + 500, 0);
    EXPECT_TRUE(std::isinf(st->nextDueMs)) << "a stale time stays stale";
    st->nextDueMs = now + 500;
    AddTimer(cb, now + 900, 0);
    EXPECT_EQ(st->nextDueMs, now + 500);
    AddTimer(cb, now + 100, 0);
    EXPECT_EQ(st->nextDueMs, now + 100);
}

TEST_F(TimerEventTest, ASignalHandlersFiberGetsWhatItsSetterCouldDo) {
    Value handler = Keep(Function("onSignal", 1, {OP_RETURN_NONE}));
    rf->policy = {uint64_t(1) << MOD_FILE, PERM_FFI, 0};
    rf->limits = {256, 12, 0, 5};
    ASSERT_TRUE(SetSignalHandler(SIGUSR2, handler));
    g_rt.currentFiber = nullptr;  // signals are delivered between slices
    OnSignal(SIGUSR2);
    OnSignal(SIGUSR2);  // twice before a pass: one fiber
    DeliverPendingSignals();
    g_rt.currentFiber = rf;
    ASSERT_EQ(vm->scheduler->ready.count, 1);
    const Fiber* f = FiberOf(vm->scheduler->ready.ring[vm->scheduler->ready.head]);
    EXPECT_EQ(f->policy.moduleMask, uint64_t(1) << MOD_FILE);
    EXPECT_EQ(f->policy.permissions, uint32_t(PERM_FFI));
    EXPECT_EQ(f->quantum, 5);
    EXPECT_EQ(f->stackCapacity, 256u);
    EXPECT_TRUE(f->flags & FIBER_DETACHED);
    ASSERT_EQ(f->depth, 1);
    EXPECT_EQ(ValueToInt(f->frames[0].slots[0]), SIGUSR2);
    EXPECT_TRUE(SetSignalHandler(SIGUSR2, NilValue()));
    EXPECT_EQ(vm->signalHandlers[SIGUSR2], VALUE_NONE);
    EXPECT_FALSE(SetSignalHandler(32, handler));
}

TEST_F(TimerEventTest, The65thTimerRaisesRuntimeError) {
    Value cb = Callback();
    for (int i = 0; i < MAX_TIMERS; i++) ASSERT_GT(AddTimer(cb, 1e12, 0), 0);
    EXPECT_EQ(AddTimer(cb, 1e12, 0), -1);
    EXPECT_EQ(test::PendingCode(rf), ERR_RUNTIME);
    ClearPending();
    EXPECT_EQ(vm->activeTimers, MAX_TIMERS);
}

TEST_F(TimerEventTest, FreeEventsAreFoundLowestFirst) {
    for (int i = 0; i < 63; i++) ReserveEvent(i);
    EXPECT_EQ(FindFreeEvent(), 63);
    ReserveEvent(63);
    EXPECT_EQ(FindFreeEvent(), NO_FREE_EVENT);
    ReserveEvent(64);  // ignored
    FreeEventSlot(7);
    EXPECT_EQ(FindFreeEvent(), 7);
    EXPECT_FALSE(IsEventReserved(7));
    EXPECT_TRUE(IsEventReserved(8));
    vm->reservedEvents = 0;
}

// A fiber waiting for the events (all of them when all is set), with a deadline.
Value Waiter(std::vector<Value>& owned, uint64_t events, bool all, double wakeMs = 0) {
    Value fn = Function("waits", 0, {OP_RETURN_NONE});
    owned.push_back(fn);
    Value fiber = test::FiberWithFrame(fn);
    owned.push_back(fiber);
    Fiber* f = FiberOf(fiber);
    f->awaitedEvents = events;
    if (all) f->flags |= FIBER_WAIT_ALL;
    f->wakeMs = wakeMs;
    AddEventWaitMask(events);
    return fiber;
}

// What CheckEventWait pushed for the fiber (owned), or VALUE_NONE.
Value Ended(Value fiber) {
    Fiber* f = FiberOf(fiber);
    const OperandStackMirror saved = g_rt.stack;
    InstallOperandStack(f);
    const bool waits = CheckEventWait(f, GetMonotonicMs());
    Value pushed = VALUE_NONE;
    if (!waits && g_rt.stack.top > 0) pushed = PopOperand();
    f->stackTop = g_rt.stack.top;
    g_rt.stack = saved;
    return pushed;
}

TEST_F(TimerEventTest, WaitingForAllGivesTheValuesInEventOrderAndFreesThem) {
    ReserveEvent(2);
    ReserveEvent(5);
    Value w = Waiter(owned, (1u << 5) | (1u << 2), true);
    EXPECT_EQ(Ended(w), VALUE_NONE) << "nothing signalled yet";
    Value a = Keep(NewStringLazyHash("a", 1)), b = Keep(NewStringLazyHash("b", 1));
    SignalEvent(5, a);
    EXPECT_FALSE(FiberOf(w)->flags & FIBER_QUEUED);
    SignalEvent(2, b);
    EXPECT_TRUE(FiberOf(w)->flags & FIBER_QUEUED) << "queued once its whole wait is signalled";
    Value got = Ended(w);
    ASSERT_TRUE(IsArray(got));
    ASSERT_EQ(AsCell(got)->aux, 2u);
    EXPECT_EQ(static_cast<Value*>(AsCell(got)->payloadB.p)[0], b);
    EXPECT_EQ(static_cast<Value*>(AsCell(got)->payloadB.p)[1], a);
    ReleaseValue(got);
    EXPECT_FALSE(IsEventReserved(2));
    EXPECT_FALSE(IsEventReserved(5));
    EXPECT_EQ(vm->signalledEvents, 0u);
    EXPECT_EQ(FiberOf(w)->awaitedEvents, 0u);
}

TEST_F(TimerEventTest, TwoFibersOnOneEventBothGetItsValueAndTheLastFreesIt) {
    ReserveEvent(3);
    Value first = Waiter(owned, 1u << 3, false);
    Value second = Waiter(owned, 1u << 3, false);
    SignalEvent(3, MakeInt(9));
    Value v = Ended(first);
    EXPECT_EQ(ValueToInt(v), 9);
    EXPECT_TRUE(IsEventReserved(3)) << "the second fiber still waits";
    EXPECT_TRUE(vm->signalledEvents & (1u << 3));
    EXPECT_EQ(ValueToInt(Ended(second)), 9);
    EXPECT_FALSE(IsEventReserved(3));
}

TEST_F(TimerEventTest, ATimedOutWaitResumesWithNilAndFreesTheEvent) {
    ReserveEvent(4);
    Value w = Waiter(owned, 1u << 4, false, GetMonotonicMs() + 50);
    EXPECT_EQ(Ended(w), VALUE_NONE);
    const double start = GetMonotonicMs();
    FiberOf(w)->wakeMs = start - 1;
    EXPECT_TRUE(IsNil(Ended(w)));
    EXPECT_EQ(FiberOf(w)->wakeMs, 0);
    EXPECT_FALSE(IsEventReserved(4));
    // With another waiter the timed-out wait leaves the event alone.
    ReserveEvent(4);
    Value late = Waiter(owned, 1u << 4, false, GetMonotonicMs() - 1);
    Waiter(owned, 1u << 4, false);
    EXPECT_TRUE(IsNil(Ended(late)));
    EXPECT_TRUE(IsEventReserved(4));
    vm->reservedEvents = 0;
}

}  // namespace
}  // namespace pelkor
