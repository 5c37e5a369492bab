// Fibers and the ready queue: creation and inheritance, ids, the fiber table,
// queueing with its reference rules and full-queue warning, the pop rules by
// status, and what the finaliser releases.
#include <string>

#include "core/error.h"
#include "core/exception.h"
#include "core/hash.h"
#include "core/hashmap.h"
#include "core/object.h"
#include "core/string.h"
#include "vm/ready_queue.h"
#include "vm_test_support.h"

namespace pelkor {
namespace {

using test::CaptureStderr;
using test::MakeChunk;

// The fixture builds on a VM and owns one function, fn, as the entry of the fibers under test.
// Tests call the fiber and queue functions directly and then read fiber fields, flags and exact
// reference counts, so an extra retain or release in the runtime shows up as a wrong number. A
// test that restarts the VM has to replace fn too, because TearDown releases whatever fn holds.
struct FiberTest : test::VmFixture {
    Value fn = VALUE_NONE;
    void SetUp() override {
        test::VmFixture::SetUp();
        fn = NewFunction("entry", 0, MakeChunk({OP_RETURN_NIL}));
    }
    // fn is a cell of the running VM, so its reference is dropped before the base fixture takes
    // the VM down.
    void TearDown() override {
        ReleaseValue(fn);
        test::VmFixture::TearDown();
    }
    // Reads the count straight from the cell header without changing it. The value must be a cell,
    // not a small int or nil.
    int32_t Refs(Value v) const { return AsCell(v)->refCount; }
};

TEST_F(FiberTest, NewFiberTakesTheVmDefaultsWithoutARunningFiber) {
    // Ids come from a counter in the runtime state, so the test compares against its current value
    // and not against a fixed number.
    const uint32_t next = g_rt.nextFiberId;
    Value a = NewFiber(fn);
    Value b = NewFiber(fn);
    Fiber* fa = FiberOf(a);
    ASSERT_NE(fa, nullptr);
    EXPECT_EQ(fa->id, next);
    EXPECT_EQ(FiberOf(b)->id, next + 1);
    EXPECT_EQ(g_rt.nextFiberId, next + 2);
    EXPECT_EQ(fa->status, FIBER_STATUS_NEW);
    EXPECT_EQ(fa->tryIndex, -1);
    EXPECT_EQ(fa->depth, 0);
    EXPECT_EQ(fa->entry, fn);
    EXPECT_EQ(fa->frameCapacity, 64);
    EXPECT_EQ(fa->stackCapacity, 4096u);
    EXPECT_EQ(fa->quantum, 0);
    EXPECT_EQ(fa->policy.permissions, uint32_t(PERM_LOCAL_IMPORT));
    EXPECT_EQ(fa->context, nullptr);
    EXPECT_EQ(Refs(fn), 3);  // ours and each fiber's entry
    ReleaseValue(a);
    ReleaseValue(b);
}

TEST_F(FiberTest, NewFiberInheritsFromTheRunningFiber) {
    Value parent = NewBareFiber(16, 128);
    Fiber* p = FiberOf(parent);
    // Mask, permissions and limits differ from the defaults tested above, so a child that ignored
    // its parent would fail here.
    p->policy = {0xF0, PERM_FFI, 0};
    // The parent itself was built with 16 and 128, so the child's stack capacity of 256, frame
    // capacity of 12 and quantum of 7 must come from these limits.
    p->limits = {256, 12, 0, 7};
    // An invented address: the test compares the pointer and does not read through it.
    p->context = reinterpret_cast<PelkorContext*>(0x1000);
    g_rt.currentFiber = p;
    Value child = NewFiber(fn);
    g_rt.currentFiber = nullptr;
    Fiber* c = FiberOf(child);
    EXPECT_EQ(c->policy.moduleMask, 0xF0u);
    EXPECT_EQ(c->policy.permissions, uint32_t(PERM_FFI));
    EXPECT_EQ(c->context, p->context);
    EXPECT_EQ(c->frameCapacity, 12);
    EXPECT_EQ(c->stackCapacity, 256u);
    EXPECT_EQ(c->quantum, 7);
    EXPECT_EQ(c->limits.quantum, 7);
    ReleaseValue(child);
    ReleaseValue(parent);
}

TEST_F(FiberTest, NewFiberOfANonFunctionRaisesInvalidArguments) {
    // The error is recorded on the running fiber, so one has to be installed before the bad call.
    // The call itself returns nil.
    Value host = NewBareFiber(8, 64);
    g_rt.currentFiber = FiberOf(host);
    EXPECT_EQ(NewFiber(MakeInt(3)), NilValue());
    EXPECT_TRUE(FiberOf(host)->flags & FIBER_EXCEPTION);
    EXPECT_EQ(ValueToInt(GetMember(FiberOf(host)->exception, HashName("Code"))),
              ERR_INVALID_ARGUMENTS);
    g_rt.currentFiber = nullptr;
    ReleaseValue(host);
}

TEST_F(FiberTest, FiberTableFindsFibersWithoutHoldingThem) {
    Value a = NewFiber(fn);
    Fiber* f = FiberOf(a);
    // The table lists the fiber while the count stays 1. A counted entry would keep every finished
    // fiber alive.
    EXPECT_EQ(Refs(a), 1);
    EXPECT_EQ(GetHashMapValue(GetFiberTable(), f->id), a);
    // A lookup by id hands out its own reference, 1 to 2, which the caller must release.
    Value found = GetFiberById(f->id);
    EXPECT_EQ(found, a);
    EXPECT_EQ(Refs(a), 2);
    ReleaseValue(found);
    // The cell is still alive through a, but a finished fiber is no longer found by id and gives
    // nil, as an unknown id does.
    f->status = FIBER_STATUS_FINISHED;
    EXPECT_EQ(GetFiberById(f->id), NilValue());
    EXPECT_EQ(GetFiberById(999999), NilValue());
    // The running fiber finds itself, whether in the table or not.
    Value host = NewBareFiber(8, 64);
    // Setting the id by hand bypasses the table, so the match has to come from the running fiber.
    FiberOf(host)->id = 4242;
    g_rt.currentFiber = FiberOf(host);
    Value self = GetFiberById(4242);
    EXPECT_EQ(self, host);
    ReleaseValue(self);
    g_rt.currentFiber = nullptr;
    ReleaseValue(host);
    // f points into the cell that the next two calls free, so the id is copied first.
    const uint32_t id = f->id;
    ReleaseValue(a);
    FlushFreeLists();  // the finaliser runs when the ring lets go of the cell
    EXPECT_EQ(GetHashMapValue(GetFiberTable(), id), VALUE_NONE);
}

TEST_F(FiberTest, QueueingTwiceLeavesOneEntryAndOneReference) {
    Value a = NewFiber(fn);
    EXPECT_EQ(EnqueueFiber(a), 1);
    // The second call reports success but adds nothing: the count is 2, one for a and one for the
    // queue.
    EXPECT_EQ(EnqueueFiber(a), 1);
    EXPECT_EQ(vm->scheduler->ready.count, 1);
    EXPECT_EQ(Refs(a), 2);
    EXPECT_TRUE(FiberOf(a)->flags & FIBER_QUEUED);
    // Popping passes the queue's reference to the caller and clears the flag, which is why popped
    // and a are released separately.
    Value popped = PopReadyFiber();
    EXPECT_EQ(popped, a);
    EXPECT_FALSE(FiberOf(a)->flags & FIBER_QUEUED);
    EXPECT_EQ(PopReadyFiber(), VALUE_NONE);
    EXPECT_FALSE(HasReadyFibers());
    ReleaseValue(popped);
    ReleaseValue(a);
}

TEST_F(FiberTest, WaitIoFiberIsQueuedOnlyWithAResumeValue) {
    Value a = NewFiber(fn);
    FiberOf(a)->status = FIBER_STATUS_WAIT_IO;
    // The result is 1 although nothing was queued, so 1 does not prove that the fiber is in the
    // queue.
    EXPECT_EQ(EnqueueFiber(a), 1);
    EXPECT_FALSE(HasReadyFibers());
    FiberOf(a)->resumeValue = MakeInt(1);
    EXPECT_EQ(EnqueueFiber(a), 1);
    EXPECT_TRUE(HasReadyFibers());
    Value popped = PopReadyFiber();
    EXPECT_EQ(popped, a);
    ReleaseValue(popped);
    ReleaseValue(a);
}

TEST_F(FiberTest, FullQueueWarnsAndRefuses) {
    // The queue size is set at VM start, so the VM is restarted with room for two. fn belongs to
    // the old VM and is released before the stop, then made anew.
    ReleaseValue(fn);
    test::StopVm(vm);
    VmConfig c = test::QuietConfig();
    c.maxFibers = 2;
    ASSERT_EQ(test::StartVm(&vm, &c), 0);
    fn = NewFunction("entry", 0, MakeChunk({OP_RETURN_NIL}));
    Value fibers[3] = {NewFiber(fn), NewFiber(fn), NewFiber(fn)};
    EXPECT_EQ(EnqueueFiber(fibers[0]), 1);
    EXPECT_EQ(EnqueueFiber(fibers[1]), 1);
    std::string err = CaptureStderr([&] { EXPECT_EQ(EnqueueFiber(fibers[2]), 0); });
    const std::string line = "Ready queue full (2 fibers); fiber " +
                             std::to_string(FiberOf(fibers[2])->id) + " not queued\n";
    EXPECT_NE(err.find(line), std::string::npos) << err;
    // A refused fiber keeps its single reference and no queued flag, so it can be offered again
    // once there is room, as happens below.
    EXPECT_EQ(Refs(fibers[2]), 1);
    EXPECT_FALSE(FiberOf(fibers[2])->flags & FIBER_QUEUED);
    // The ring wraps: pop one, queue the third.
    Value first = PopReadyFiber();
    EXPECT_EQ(first, fibers[0]);
    EXPECT_EQ(EnqueueFiber(fibers[2]), 1);
    Value second = PopReadyFiber(), third = PopReadyFiber();
    EXPECT_EQ(second, fibers[1]);
    EXPECT_EQ(third, fibers[2]);
    // The popped values carry the queue's references; the next loop drops those from creation.
    for (Value v : {first, second, third}) ReleaseValue(v);
    for (Value v : fibers) ReleaseValue(v);
}

TEST_F(FiberTest, PopDropsFinishedFibersAndRotatesBlockedWaiters) {
    Value finished = NewFiber(fn), waiting = NewFiber(fn), awaited = NewFiber(fn),
          runnable = NewFiber(fn);
    FiberOf(finished)->status = FIBER_STATUS_FINISHED;
    Fiber* w = FiberOf(waiting);
    w->status = FIBER_STATUS_WAIT_FIBER;
    // The wait is linked in both directions, and waking the waiter has to clear both ends.
    w->awaitedFiber = FiberOf(awaited);
    FiberOf(awaited)->awaitingFiber = w;
    FiberOf(awaited)->status = FIBER_STATUS_RUNNING;
    // Pop meets the three in this order: finished loses its queue reference (back to 1), waiting
    // moves to the tail and keeps its own (2), and runnable is returned, leaving one entry.
    for (Value v : {finished, waiting, runnable}) EnqueueFiber(v);
    // The finished one is dropped, the waiter goes to the tail.
    Value popped = PopReadyFiber();
    EXPECT_EQ(popped, runnable);
    ReleaseValue(popped);
    EXPECT_EQ(Refs(finished), 1);
    EXPECT_EQ(vm->scheduler->ready.count, 1);
    EXPECT_EQ(Refs(waiting), 2);
    // Once the awaited fiber finished, the waiter runs with nil.
    FiberOf(awaited)->status = FIBER_STATUS_FINISHED;
    popped = PopReadyFiber();
    EXPECT_EQ(popped, waiting);
    EXPECT_EQ(w->resumeValue, NilValue());
    EXPECT_EQ(w->awaitedFiber, nullptr);
    EXPECT_EQ(FiberOf(awaited)->awaitingFiber, nullptr);
    ReleaseValue(popped);
    for (Value v : {finished, waiting, awaited, runnable}) ReleaseValue(v);
}

TEST_F(FiberTest, AFiberGetsItsStackAndFramesWhenItFirstRuns) {
    Value a = NewFiber(fn);
    Fiber* f = FiberOf(a);
    EXPECT_EQ(f->stack, nullptr);
    // Until its first run a fiber has one frame and no operand stack, so fibers that are created
    // but not started stay small.
    EXPECT_EQ(f->framesAllocated, 1);
    Value held = NewString("held by the first frame");
    f->depth = 1;
    // The slot takes over the only reference to held. The move to the full frame array must carry
    // it along without releasing it.
    f->frames[0].slots[0] = held;
    f->frames[0].slotsInUse = 1;
    ASSERT_TRUE(PrepareFiberToRun(f));
    EXPECT_NE(f->stack, nullptr);
    EXPECT_EQ(f->framesAllocated, f->frameCapacity);
    EXPECT_EQ(f->frames[0].slots[0], held);
    EXPECT_EQ(f->frames[1].slotsInUse, 0);
    // A second call on a prepared fiber succeeds as well, so callers need not check first.
    EXPECT_TRUE(PrepareFiberToRun(f));
    ReleaseValue(a);
    FlushFreeLists();
}

TEST_F(FiberTest, FinaliserReleasesWhatTheFiberHolds) {
    Value a = NewFiber(fn), b = NewFiber(fn);
    Fiber* fa = FiberOf(a);
    Fiber* fb = FiberOf(b);
    fa->awaitedFiber = fb;
    fb->awaitingFiber = fa;
    Value s1 = NewString("left on the operand stack");
    Value s2 = NewString("held by a frame slot");
    Value s3 = NewString("pending in a try record");
    // The operand stack is null until this call, so it must come before the writes to stack below.
    ASSERT_TRUE(PrepareFiberToRun(fa));
    fa->stack[0] = s1;
    fa->stack[1] = MakeInt(2);
    fa->stackTop = 2;
    fa->depth = 1;
    fa->frames[0].slots[0] = s2;
    fa->frames[0].slotsInUse = 1;
    fa->tryIndex = 0;
    fa->tryRecords[0].pendingValue = s3;
    // An extra reference keeps the strings alive past the finaliser: each goes from 2 to 1 if it
    // was released exactly once.
    for (Value s : {s1, s2, s3}) RetainValue(s);
    const uint32_t id = fa->id;
    ReleaseValue(a);
    // The capture wraps the flush and not the release, because the finaliser runs when the cell
    // leaves the free list. The two items reported are s1 and the int 2.
    std::string err = CaptureStderr([] { FlushFreeLists(); });
    EXPECT_NE(err.find("Fiber stck not empty! Found 2 items on fiber " + std::to_string(id) +
                       "'s stack.\n"),
              std::string::npos)
        << err;
    for (Value s : {s1, s2, s3}) {
        EXPECT_EQ(Refs(s), 1);
        ReleaseValue(s);
    }
    // Without this reset b would keep a pointer to the freed fiber.
    EXPECT_EQ(fb->awaitingFiber, nullptr);
    ReleaseValue(b);
}

TEST_F(FiberTest, FinalisingTheRunningFiberForgetsIt) {
    Value a = NewBareFiber(8, 64);
    Fiber* f = FiberOf(a);
    g_rt.currentFiber = f;
    InstallOperandStack(f);
    // Stored without a retain, so the release below drops the last reference although the VM still
    // names the fiber as running.
    vm->runningFiberValue = a;
    PushOperand(MakeInt(1));
    ReleaseValue(a);
    // An operand is still on the stack, so the finaliser's message about it is captured and
    // ignored.
    CaptureStderr([] { FlushFreeLists(); });
    EXPECT_EQ(g_rt.currentFiber, nullptr);
    EXPECT_EQ(vm->runningFiberValue, VALUE_NONE);
    EXPECT_EQ(g_rt.stack.items, nullptr);
}

}  // namespace
}  // namespace pelkor
