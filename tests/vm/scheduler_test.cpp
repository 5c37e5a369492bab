// The scheduler: fibers taking turns through YIELD and through the quantum,
// AWAIT of finished and unfinished fibers, the run loop's end, the pump, the
// fresh state between slices, errors raised inside other fibers and the end
// of a context's work.
#include <cmath>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/log.h"
#include "vm/hooks.h"
#include "run_test_support.h"
#include "vm/ready_queue.h"

namespace pelkor {
namespace {

using test::AddConst;
using test::CaptureStderr;
using test::CaptureStdout;
using test::FiberWithFrame;
using test::Function;
using test::Hi;
using test::Lo;
using test::Retained;

struct SchedulerTest : test::VmFixture {
    std::vector<Value> owned;
    Value Keep(Value v) {
        owned.push_back(v);
        return v;
    }
    // A fiber (kept by the test) running the code, slot 0 holding 0.
    Value Counter(const std::vector<uint8_t>& code, int32_t quantum = 0) {
        Value fn = Keep(Function("counter", 0, code));
        Value fiber = Keep(FiberWithFrame(fn, {MakeInt(0)}));
        FiberOf(fiber)->quantum = quantum;
        return fiber;
    }
    // The ids of the fibers that ran, slice by slice.
    std::vector<uint32_t> RunSlices(int slices) {
        std::vector<uint32_t> order;
        for (int i = 0; i < slices; i++) {
            const double now = GetMonotonicMs();
            Value v = WaitForRunnableFiber();
            if (v == VALUE_NONE) break;
            order.push_back(FiberOf(v)->id);
            RunFiberSlice(v, now);
            // Nothing made between slices may inherit from the fiber that ran.
            EXPECT_EQ(g_rt.currentFiber, nullptr);
            EXPECT_EQ(vm->runningFiberValue, VALUE_NONE);
        }
        return order;
    }
    void TearDown() override {
        DrainReadyQueue();
        for (Value v : owned) {
            if (Fiber* f = FiberOf(v)) {
                f->awaitingFiber = f->awaitedFiber = nullptr;
            }
        }
        for (auto it = owned.rbegin(); it != owned.rend(); ++it) ReleaseValue(*it);
        g_ioHooks.checkEventWait = nullptr;
        SetVmOptions(DEFAULT_OPTIONS);
        test::VmFixture::TearDown();
    }
};

// L: INC_LOCAL 0; NIL; YIELD; LOOP L
const std::vector<uint8_t> kYieldLoop = {OP_INC_LOCAL, 0, OP_NIL, OP_YIELD, OP_LOOP, 7, 0};
// L: INC_LOCAL 0; LOOP L
const std::vector<uint8_t> kSpin = {OP_INC_LOCAL, 0, OP_LOOP, 5, 0};

TEST_F(SchedulerTest, AwaitedFibersTakeTurnsThroughYield) {
    Value a = Counter(kYieldLoop);
    Value b = Counter(kYieldLoop);
    // Awaited fibers stay queued across their yields.
    FiberOf(a)->flags |= FIBER_AWAITED;
    FiberOf(b)->flags |= FIBER_AWAITED;
    EnqueueFiber(a);
    EnqueueFiber(b);
    const uint32_t ia = FiberOf(a)->id, ib = FiberOf(b)->id;
    EXPECT_EQ(RunSlices(6), (std::vector<uint32_t>{ia, ib, ia, ib, ia, ib}));
    EXPECT_EQ(test::SlotInt(a, 0), 3);
    EXPECT_EQ(test::SlotInt(b, 0), 3);
    EXPECT_EQ(FiberOf(a)->status, FIBER_STATUS_YIELD);
}

TEST_F(SchedulerTest, UnawaitedYieldWaitsForAResume) {
    Value a = Counter(kYieldLoop);
    EnqueueFiber(a);
    EXPECT_EQ(RunSlices(3).size(), 1u);
    EXPECT_EQ(test::SlotInt(a, 0), 1);
    EXPECT_FALSE(HasPendingWork());
}

TEST_F(SchedulerTest, TheQuantumPreemptsAndRotates) {
    Value a = Counter(kSpin, 1);
    Value b = Counter(kSpin, 3);
    EnqueueFiber(a);
    EnqueueFiber(b);
    const uint32_t ia = FiberOf(a)->id, ib = FiberOf(b)->id;
    EXPECT_EQ(RunSlices(4), (std::vector<uint32_t>{ia, ib, ia, ib}));
    // One back-edge per unit of quantum, and each slice resumes at the loop head.
    EXPECT_EQ(test::SlotInt(a, 0), 2);
    EXPECT_EQ(test::SlotInt(b, 0), 6);
    EXPECT_EQ(FiberOf(a)->status, FIBER_STATUS_RUNNING);
}

TEST_F(SchedulerTest, AwaitOfAnUnfinishedFiberGetsOnlyItsFinalResult) {
    // The awaited fiber yields 1 twice, then returns a function value.
    Value result = Keep(Function("result", 0, {OP_RETURN_NIL}));
    Chunk* chunk = test::MakeChunk({});
    const uint16_t c = AddConst(chunk, Retained(result));
    test::SetCode(chunk, {OP_ONE, OP_YIELD, OP_ONE, OP_YIELD, OP_FN, Lo(c), Hi(c), OP_RETURN});
    Value awaitedFn = Keep(NewFunction("awaited", 0, chunk));
    Value awaited = Keep(FiberWithFrame(awaitedFn));
    Value mainFn = Keep(Function("waiter", 0, {OP_AWAIT, OP_RETURN}));
    Value waiter = Keep(FiberWithFrame(mainFn, {}, {Retained(awaited)}));
    EnqueueFiber(waiter);
    SetVmOptions(DEFAULT_OPTIONS | OPT_VERBOSE);
    std::string log = CaptureStderr([] { RunToCompletion(); });
    EXPECT_NE(log.find("No more work to do. Exit VM."), std::string::npos) << log;
    Fiber* w = FiberOf(waiter);
    Fiber* f = FiberOf(awaited);
    EXPECT_EQ(f->status, FIBER_STATUS_FINISHED);
    EXPECT_EQ(w->status, FIBER_STATUS_FINISHED);
    EXPECT_EQ(w->resumeValue, result) << "a finished fiber's result stays with it";
    EXPECT_EQ(w->awaitedFiber, nullptr);
    EXPECT_EQ(f->stackTop, 0u);
}

TEST_F(SchedulerTest, AwaitOfAFinishedFiberReturnsAtOnceThenNil) {
    Value doneFn = Keep(Function("done", 0, {OP_ONE, OP_RETURN}));
    Value done = Keep(FiberWithFrame(doneFn));
    RunFiberSlice(Retained(done), GetMonotonicMs());
    ASSERT_EQ(FiberOf(done)->status, FIBER_STATUS_FINISHED);
    ASSERT_EQ(ValueToInt(FiberOf(done)->resumeValue), 1);
    Value waitFn = Keep(Function("waiter", 0, {OP_AWAIT, OP_RETURN}));
    for (int64_t expected : {1, -1}) {
        Value waiter = Keep(FiberWithFrame(waitFn, {}, {Retained(done)}));
        // One slice, no yield.
        RunFiberSlice(Retained(waiter), GetMonotonicMs());
        Fiber* w = FiberOf(waiter);
        EXPECT_EQ(w->status, FIBER_STATUS_FINISHED);
        if (expected == 1) {
            EXPECT_EQ(ValueToInt(w->resumeValue), 1);
        } else {
            EXPECT_TRUE(IsNil(w->resumeValue)) << "awaiting it again gives nil";
        }
    }
    EXPECT_FALSE(HasReadyFibers());
}

TEST_F(SchedulerTest, AwaitRefusesOtherValuesAndItself) {
    Value waitFn = Keep(Function("waiter", 0, {OP_AWAIT, OP_RETURN}));
    Value bad = Keep(FiberWithFrame(waitFn, {}, {NewString("not a fiber")}));
    test::RunSlice(bad);
    EXPECT_EQ(test::PendingCode(FiberOf(bad)), ERR_INVALID_ARGUMENTS);
    Value self = Keep(FiberWithFrame(waitFn));
    Fiber* s = FiberOf(self);
    s->stack[0] = Retained(self);
    s->stackTop = 1;
    test::RunSlice(self);
    EXPECT_EQ(test::PendingCode(s), ERR_INVALID_STATE);
    EXPECT_FALSE(HasReadyFibers());
    for (Value v : {bad, self}) {
        g_rt.currentFiber = FiberOf(v);
        InstallOperandStack(FiberOf(v));
        UnwindTo(0, 0, -1);
    }
    g_rt.currentFiber = nullptr;
    g_rt.stack = {nullptr, 0, 0};
}

TEST_F(SchedulerTest, AwaitWithAFullQueueUndoesTheWait) {
    // Fill the queue, then await a fiber that is not in it.
    for (uint32_t i = 0; i < vm->scheduler->ready.capacity; i++) EnqueueFiber(Counter(kSpin));
    Value awaitedFn = Keep(Function("awaited", 0, {OP_RETURN_NIL}));
    Value awaited = Keep(FiberWithFrame(awaitedFn));
    Value waitFn = Keep(Function("waiter", 0, {OP_AWAIT, OP_RETURN}));
    Value waiter = Keep(FiberWithFrame(waitFn, {}, {Retained(awaited)}));
    std::string log = CaptureStderr([&] { test::RunSlice(waiter); });
    Fiber* w = FiberOf(waiter);
    Fiber* f = FiberOf(awaited);
    char expected[96];
    std::snprintf(expected, sizeof expected, "Ready queue full (%d fibers); fiber %u not queued",
                  int(g_rt.maxFibers), f->id);
    EXPECT_NE(log.find(expected), std::string::npos) << log;
    EXPECT_EQ(test::PendingCode(w), ERR_OUT_OF_FIBERS);
    EXPECT_EQ(w->awaitedFiber, nullptr);
    EXPECT_EQ(f->awaitingFiber, nullptr);
    EXPECT_FALSE(f->flags & FIBER_AWAITED);
    g_rt.currentFiber = w;
    UnwindTo(0, 0, -1);
    g_rt.currentFiber = nullptr;
    g_rt.stack = {nullptr, 0, 0};
}

TEST_F(SchedulerTest, FibersMadeAfterASliceInheritNothingFromIt) {
    Value a = Counter(kYieldLoop);
    FiberOf(a)->policy.permissions = PERM_UNSAFE | PERM_FFI;
    FiberOf(a)->flags |= FIBER_AWAITED;
    EnqueueFiber(a);
    RunSlices(1);
    Value fn = Keep(Function("later", 0, {OP_RETURN_NIL}));
    Value later = Keep(NewFiber(fn));
    EXPECT_EQ(FiberOf(later)->policy.permissions, g_rt.defaultPolicy.permissions);
    EXPECT_EQ(FiberOf(later)->context, nullptr);
}

TEST_F(SchedulerTest, PumpRunsBoundedSlicesAndKeepsOtherContextsInOrder) {
    std::vector<Value> fibers;
    for (int i = 0; i < 3; i++) fibers.push_back(Counter(kSpin, 1));
    for (Value f : fibers) EnqueueFiber(f);
    EXPECT_EQ(PumpScheduler(nullptr, 1), 1);
    EXPECT_EQ(test::SlotInt(fibers[0], 0), 1);
    EXPECT_EQ(test::SlotInt(fibers[1], 0), 0);
    // n 0: as many slices as fibers were queued.
    EXPECT_EQ(PumpScheduler(nullptr, 0), 3);
    EXPECT_EQ(test::SlotInt(fibers[0], 0), 2);
    EXPECT_EQ(test::SlotInt(fibers[1], 0), 1);
    EXPECT_EQ(test::SlotInt(fibers[2], 0), 1);

    // With a context only its fibers run, and the pump ends with that slice:
    // the fiber looked at before it went to the tail, so the ring keeps its
    // cyclic order and the fiber that ran is the last of it.
    DrainReadyQueue();
    auto* context = reinterpret_cast<PelkorContext*>(&fibers);
    Value mine = Counter(kSpin, 1);
    FiberOf(mine)->context = context;
    EnqueueFiber(fibers[0]);
    EnqueueFiber(mine);
    EnqueueFiber(fibers[1]);
    EnqueueFiber(fibers[2]);
    EXPECT_EQ(PumpScheduler(context, 1), 1);
    EXPECT_EQ(test::SlotInt(mine, 0), 1);
    EXPECT_EQ(test::SlotInt(fibers[0], 0), 2);
    std::vector<uint32_t> order;
    const ReadyQueue& q = vm->scheduler->ready;
    for (int32_t i = 0; i < q.count; i++)
        order.push_back(FiberOf(q.ring[(q.head + uint32_t(i)) & (q.capacity - 1)])->id);
    EXPECT_EQ(order, (std::vector<uint32_t>{FiberOf(fibers[1])->id, FiberOf(fibers[2])->id,
                                            FiberOf(fibers[0])->id, FiberOf(mine)->id}));
    EXPECT_TRUE(ContextHasWork(context, nullptr));
}

// One-slice pumps of a context take its fibers in turn: a pump ends after its
// slice instead of turning the rest of the ring.
TEST_F(SchedulerTest, OneSlicePumpsLetEveryFiberOfTheContextRun) {
    auto* context = reinterpret_cast<PelkorContext*>(&owned);
    auto* other = reinterpret_cast<PelkorContext*>(this);
    Value first = Counter(kSpin, 1), second = Counter(kSpin, 1), foreign = Counter(kSpin, 1);
    FiberOf(first)->context = FiberOf(second)->context = context;
    FiberOf(foreign)->context = other;
    EnqueueFiber(first);
    EnqueueFiber(foreign);
    EnqueueFiber(second);
    for (int i = 0; i < 6; i++) EXPECT_EQ(PumpScheduler(context, 1), 1);
    EXPECT_EQ(test::SlotInt(first, 0), 3);
    EXPECT_EQ(test::SlotInt(second, 0), 3);
    EXPECT_EQ(test::SlotInt(foreign, 0), 0);
    EXPECT_EQ(PumpScheduler(other, 1), 1);
    EXPECT_EQ(test::SlotInt(foreign, 0), 1);
}

TEST_F(SchedulerTest, RaiseOnFiberOnceAndTheCancelledFiberEndsSilently) {
    Value a = Counter(kYieldLoop);
    RunFiberSlice(Retained(a), GetMonotonicMs());  // yielded, not queued
    Fiber* f = FiberOf(a);
    ASSERT_EQ(f->status, FIBER_STATUS_YIELD);
    EXPECT_EQ(RaiseOnFiber(a, ERR_CANCELLED), 1);
    EXPECT_EQ(test::PendingCode(f), ERR_CANCELLED);
    EXPECT_TRUE(f->flags & FIBER_INTERRUPTED);
    EXPECT_EQ(f->status, FIBER_STATUS_SUSPENDED);
    EXPECT_TRUE(f->flags & FIBER_QUEUED);
    EXPECT_EQ(RaiseOnFiber(a, ERR_CANCELLED), 0) << "no second one";
    std::string out = CaptureStdout([&] { RunSlices(2); });
    EXPECT_EQ(out, "");
    EXPECT_EQ(f->status, FIBER_STATUS_FINISHED);
    EXPECT_FALSE(f->flags & (FIBER_EXCEPTION | FIBER_INTERRUPTED));
    EXPECT_EQ(RaiseOnFiber(a, ERR_CANCELLED), 0);
    // A fiber that never ran just ends.
    Value fresh = Keep(NewFiber(Keep(Function("fresh", 0, {OP_RETURN_NIL}))));
    EXPECT_EQ(RaiseOnFiber(fresh, ERR_CANCELLED), 1);
    EXPECT_EQ(FiberOf(fresh)->status, FIBER_STATUS_FINISHED);
}

TEST_F(SchedulerTest, CancelContextWorkEndsItsFibersAndTimers) {
    auto* context = reinterpret_cast<PelkorContext*>(&owned);
    Scope* scope = NewChildScope(g_rootScope);
    Value mine = Counter(kSpin, 1);
    Value other = Counter(kSpin, 1);
    FiberOf(mine)->context = context;
    EnqueueFiber(mine);
    EnqueueFiber(other);
    Value callback = Function("tick", 0, {OP_RETURN_NIL});
    GetFunctionRecord(callback)->scope = scope;
    TimerSlot& t = vm->scheduler->timers[3];
    t = {7, GetMonotonicMs() + 100000, 0, callback, 1};
    vm->activeTimers = 1;
    EXPECT_TRUE(ContextHasWork(context, scope));
    EXPECT_EQ(CancelContextWork(context, scope), 2);
    EXPECT_EQ(FiberOf(mine)->status, FIBER_STATUS_FINISHED);
    EXPECT_NE(FiberOf(other)->status, FIBER_STATUS_FINISHED);
    EXPECT_EQ(vm->activeTimers, 0);
    EXPECT_FALSE(t.active);
    EXPECT_FALSE(ContextHasWork(context, scope));
    // The finished fiber is dropped when met in the queue.
    EXPECT_EQ(RunSlices(1), (std::vector<uint32_t>{FiberOf(other)->id}));
    ReleaseScope(scope);
}

int FreeOneOperation(Fiber*) { return 1; }

TEST_F(SchedulerTest, CancellingAnIoWaitReleasesTheWaitsReference) {
    g_ioHooks.freeFiberIo = FreeOneOperation;
    auto* context = reinterpret_cast<PelkorContext*>(&owned);
    Value waiting = Counter(kSpin, 1);
    Fiber* f = FiberOf(waiting);
    f->context = context;
    f->status = FIBER_STATUS_WAIT_IO;
    RetainValue(waiting);  // the reference an I/O wait keeps
    const int32_t before = AsCell(waiting)->refCount;
    EXPECT_EQ(CancelContextWork(context, nullptr), 1);
    EXPECT_EQ(f->status, FIBER_STATUS_FINISHED);
    EXPECT_EQ(AsCell(waiting)->refCount, before - 1);
    g_ioHooks.freeFiberIo = nullptr;
}

TEST_F(SchedulerTest, BlockedFibersAreRotatedWithoutRunning) {
    Value a = Counter(kSpin, 1);
    Fiber* f = FiberOf(a);
    f->wakeMs = GetMonotonicMs() + 60000;
    EnqueueFiber(a);
    int32_t ms = 0;
    EXPECT_TRUE(AllQueuedFibersBlocked(&ms));
    EXPECT_GT(ms, 59000);
    EXPECT_LE(ms, 60000);
    RunFiberSlice(PopReadyFiber(), GetMonotonicMs());
    EXPECT_EQ(test::SlotInt(a, 0), 0);
    EXPECT_TRUE(f->flags & FIBER_QUEUED);
    f->wakeMs = GetMonotonicMs() - 1;
    EXPECT_FALSE(AllQueuedFibersBlocked(&ms));
    EXPECT_EQ(RunSlices(1).size(), 1u);
    EXPECT_EQ(test::SlotInt(a, 0), 1);
    EXPECT_EQ(f->wakeMs, 0);
}

TEST_F(SchedulerTest, AwaitOfNilGivesUpTheSliceAndLeavesAValue) {
    // ONE; NIL; AWAIT; RETURN: resumes with nil on top of the 1.
    Value fn = Keep(Function("awaitsNil", 0, {OP_ONE, OP_NIL, OP_AWAIT, OP_RETURN}));
    Value fiber = Keep(FiberWithFrame(fn));
    Fiber* f = FiberOf(fiber);
    RunFiberSlice(Retained(fiber), GetMonotonicMs());
    EXPECT_EQ(f->status, FIBER_STATUS_RUNNING);
    EXPECT_TRUE(f->flags & FIBER_QUEUED);
    EXPECT_EQ(f->stackTop, 1u);
    EXPECT_EQ(RunSlices(1).size(), 1u);
    EXPECT_EQ(f->status, FIBER_STATUS_FINISHED);
    EXPECT_TRUE(IsNil(f->resumeValue));
    // A fiber that a builtin put into an I/O wait gets its value from the completion.
    Value waiting = Keep(FiberWithFrame(fn));
    Fiber* w = FiberOf(waiting);
    InstallOperandStack(w);
    g_rt.currentFiber = w;
    w->status = FIBER_STATUS_WAIT_IO;
    w->frames[0].ip = 2;  // at the AWAIT, nil pushed
    PushOperandOwned(NilValue());
    Execute(RUN_UNTIL_STOP);
    EXPECT_TRUE(w->flags & FIBER_YIELD);
    EXPECT_EQ(w->resumeValue, VALUE_NONE);
    EXPECT_EQ(w->frames[0].ip, 3u);
    UnwindTo(0, 0, -1);
    g_rt.currentFiber = nullptr;
    g_rt.stack = {nullptr, 0, 0};
}

// The waits, seen through the sleep hook: each recorded wait ends the work
// after a few turns so that the loop returns.
std::vector<double> g_waits;
size_t g_waitsBeforeDone = 1;
uint32_t g_pendingIo = 0;
void RecordWait(double ms) {
    g_waits.push_back(ms);
    if (g_waits.size() < g_waitsBeforeDone) return;
    Vm* vm = g_rt.currentVm;
    vm->reservedEvents = 0;
    vm->activeTimers = 0;
    for (TimerSlot& t : vm->scheduler->timers) t.active = 0;
    g_pendingIo = 0;
    DrainReadyQueue();
}
uint32_t PendingIo() { return g_pendingIo; }

struct WaitTest : SchedulerTest {
    void SetUp() override {
        SchedulerTest::SetUp();
        g_waits.clear();
        g_pendingIo = 0;
        g_ioHooks.sleepMs = RecordWait;
        g_ioHooks.pendingIoCount = PendingIo;
    }
    void TearDown() override {
        g_ioHooks.sleepMs = nullptr;
        g_ioHooks.pendingIoCount = nullptr;
        SchedulerTest::TearDown();
    }
};

// No fiber is left that could signal it: the run ends without a wait.
TEST_F(WaitTest, OnlyAReservedEventEndsTheRun) {
    vm->reservedEvents = 1;
    g_waitsBeforeDone = 3;
    RunToCompletion();
    EXPECT_TRUE(g_waits.empty());
}

TEST_F(WaitTest, ADistantTimerIsOneLongSleep) {
    TimerSlot& t = vm->scheduler->timers[0];
    t = {1, GetMonotonicMs() + 10000, 0, VALUE_NONE, 1};
    vm->activeTimers = 1;
    vm->scheduler->nextDueMs = INFINITY;  // stale: recomputed from the slots
    g_waitsBeforeDone = 1;
    RunToCompletion();
    ASSERT_EQ(g_waits.size(), 1u);
    EXPECT_GT(g_waits[0], 9900);
    EXPECT_LE(g_waits[0], 10000);
}

TEST_F(WaitTest, OutstandingIoWithoutAReactorWaits50Ms) {
    g_pendingIo = 1;
    g_waitsBeforeDone = 1;
    RunToCompletion();
    EXPECT_EQ(g_waits, (std::vector<double>{50}));
}

TEST_F(WaitTest, BlockedQueuesWaitForTheNearestDeadlineOr4Ms) {
    // A fiber sleeping 300 ms: one wait of about that long.
    Value sleeper = Counter(kSpin, 1);
    FiberOf(sleeper)->wakeMs = GetMonotonicMs() + 300;
    EnqueueFiber(sleeper);
    g_waitsBeforeDone = 1;
    RunToCompletion();
    ASSERT_EQ(g_waits.size(), 1u);
    EXPECT_GT(g_waits[0], 250);
    EXPECT_LE(g_waits[0], 300);
    // With a reserved event the same queue is polled every 4 ms.
    g_waits.clear();
    FiberOf(sleeper)->wakeMs = GetMonotonicMs() + 300;
    EnqueueFiber(sleeper);
    vm->reservedEvents = 1;
    RunToCompletion();
    EXPECT_EQ(g_waits, (std::vector<double>{4}));
    // A fiber awaiting one that never runs has no deadline: 4 ms while
    // something (here a signal's script handler) could still end the wait.
    g_waits.clear();
    Value awaited = Counter(kSpin, 1);
    Value waiter = Counter(kSpin, 1);
    FiberOf(waiter)->status = FIBER_STATUS_WAIT_FIBER;
    FiberOf(waiter)->awaitedFiber = FiberOf(awaited);
    FiberOf(awaited)->awaitingFiber = FiberOf(waiter);
    EnqueueFiber(waiter);
    vm->signalHandlers[10] = Retained(Keep(Function("handler", 1, {OP_RETURN_NIL})));
    RunToCompletion();
    EXPECT_EQ(g_waits, (std::vector<double>{4}));
    EXPECT_EQ(test::SlotInt(waiter, 0), 0);
    ReleaseValue(vm->signalHandlers[10]);
    vm->signalHandlers[10] = VALUE_NONE;
}

// Fibers that wait for each other, or for a fiber that never runs, with
// nothing left that could end a wait: the run ends at once with one warning
// naming them, instead of polling for ever.
TEST_F(WaitTest, WaitsNothingCanEndEndTheRun) {
    Value a = Counter(kSpin, 1), b = Counter(kSpin, 1), c = Counter(kSpin, 1);
    Value idle = Counter(kSpin, 1);
    FiberOf(a)->status = FiberOf(b)->status = FiberOf(c)->status = FIBER_STATUS_WAIT_FIBER;
    FiberOf(a)->awaitedFiber = FiberOf(b);
    FiberOf(b)->awaitedFiber = FiberOf(a);
    FiberOf(a)->awaitingFiber = FiberOf(b);
    FiberOf(b)->awaitingFiber = FiberOf(a);
    FiberOf(c)->awaitedFiber = FiberOf(idle);
    FiberOf(idle)->awaitingFiber = FiberOf(c);
    EnqueueFiber(a);
    EnqueueFiber(b);
    EnqueueFiber(c);
    std::string log = CaptureStderr([&] { RunToCompletion(); });
    EXPECT_TRUE(g_waits.empty());
    EXPECT_FALSE(HasReadyFibers());
    char expected[128];
    std::snprintf(expected, sizeof expected,
                  "Every fiber waits and nothing can wake one (fibers %u, %u, %u); ending the run",
                  FiberOf(a)->id, FiberOf(b)->id, FiberOf(c)->id);
    EXPECT_NE(log.find(expected), std::string::npos) << log;
    EXPECT_EQ(log.find("Every fiber waits", log.find(expected) + 1), std::string::npos) << log;
    EXPECT_EQ(test::SlotInt(a, 0), 0);
    EXPECT_EQ(test::SlotInt(c, 0), 0);
}

}  // namespace
}  // namespace pelkor
