// The operand stack: push, pop, peek and drop with their ownership words,
// underflow and overflow raising StackError, and the stack dump.
#include <cstdio>
#include <string>

#include "core/error.h"
#include "core/hash.h"
#include "core/object.h"
#include "core/string.h"
#include "vm_test_support.h"

namespace pelkor {
namespace {

// Runs the operand stack functions against a real fiber whose stack holds 64 values, and checks
// the three things they must agree on: the height, the references held and the error raised. SetUp
// makes the fiber, installs its stack in g_rt and makes it current, so an error raised by an
// operation lands in f, where TakeError reads and clears it. Tests count references by hand, and
// whatever they leave on the stack is released by the unwind in TearDown.
struct StackTest : test::VmFixture {
    Value host = VALUE_NONE;
    Fiber* f = nullptr;
    void SetUp() override {
        // The base fixture goes first because the fiber needs a started VM.
        test::VmFixture::SetUp();
        host = NewBareFiber(8, 64);
        f = FiberOf(host);
        InstallOperandStack(f);
        g_rt.currentFiber = f;
    }
    void TearDown() override {
        // The unwind needs the stack still installed and the fiber still current, so both are
        // cleared only afterwards; the fiber itself goes before the base fixture stops the VM.
        UnwindTo(0, 0, -1);
        g_rt.currentFiber = nullptr;
        g_rt.stack = {nullptr, 0, 0};
        ReleaseValue(host);
        test::VmFixture::TearDown();
    }
    // The code of the pending exception, -1 when none; clears it.
    int64_t TakeError() {
        if (!(f->flags & FIBER_EXCEPTION)) return -1;
        // The code is copied out as an integer before the exception that holds it is released.
        int64_t code = ValueToInt(GetMember(f->exception, HashName("Code")));
        ReleaseValue(f->exception);
        f->exception = VALUE_NONE;
        f->flags &= uint8_t(~FIBER_EXCEPTION);
        return code;
    }
};

TEST_F(StackTest, OwnershipWordsOfEachOperation) {
    // Count of s through the test: 1 when made, 2 after the retaining push, still 2 after the
    // owned push, 2 after the pop (one on the stack, one in popped), and 1 after the drop.
    Value s = NewString("a heap string value");
    PushOperand(s);  // retains
    EXPECT_EQ(AsCell(s)->refCount, 2);
    PushOperandOwned(s);  // takes our reference
    EXPECT_EQ(AsCell(s)->refCount, 2);
    EXPECT_EQ(PeekOperand(), s);
    EXPECT_EQ(PeekOperandAt(0), PeekOperand());
    EXPECT_EQ(PeekOperandAt(1), s);
    Value popped = PopOperand();  // hands a reference over
    EXPECT_EQ(popped, s);
    EXPECT_EQ(AsCell(s)->refCount, 2);
    EXPECT_EQ(g_rt.stack.items[1], VALUE_NONE);
    DropOperand();  // releases the stack's
    EXPECT_EQ(AsCell(s)->refCount, 1);
    EXPECT_EQ(g_rt.stack.top, 0u);
    EXPECT_EQ(TakeError(), -1);
    ReleaseValue(popped);
}

TEST_F(StackTest, UnderflowRaisesStackErrorAndGivesNil) {
    struct {
        const char* name;
        Value (*op)();
    } cases[] = {
        {"pop", [] { return PopOperand(); }},
        {"peek", [] { return PeekOperand(); }},
        {"peek at 0", [] { return PeekOperandAt(0); }},
        {"drop",
         [] {
             // A drop gives no value, so nil is returned to let the loop check all the cases
             // alike.
             DropOperand();
             return NilValue();
         }},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        EXPECT_EQ(t.op(), NilValue());
        EXPECT_EQ(TakeError(), ERR_STACK);
        EXPECT_EQ(g_rt.stack.top, 0u);
    }
    // With one value on the stack depth 0 is valid and depth 1 is the first one past the bottom.
    PushOperand(MakeInt(1));
    EXPECT_EQ(PeekOperandAt(1), NilValue());
    EXPECT_EQ(TakeError(), ERR_STACK);
    EXPECT_EQ(g_rt.stack.top, 1u);
}

TEST_F(StackTest, OverflowRaisesAndPushesNothing) {
    for (uint32_t i = 0; i < 64; i++) PushOperand(MakeInt(i));
    EXPECT_EQ(TakeError(), -1);
    Value s = NewString("no room for this one");
    // The second reference is the one PushOperandOwned will consume; the first keeps s alive so
    // its count can still be read.
    RetainValue(s);
    PushOperand(s);
    EXPECT_EQ(TakeError(), ERR_STACK);
    EXPECT_EQ(AsCell(s)->refCount, 2);  // no reference taken
    PushOperandOwned(s);                // the reference handed over is dropped
    EXPECT_EQ(TakeError(), ERR_STACK);
    EXPECT_EQ(AsCell(s)->refCount, 1);
    EXPECT_EQ(g_rt.stack.top, 64u);
    EXPECT_EQ(PeekOperand(), MakeInt(63));
    ReleaseValue(s);
}

TEST_F(StackTest, DumpListsTheValuesFromTheTopDown) {
    PushOperand(MakeInt(7));
    Value s = NewString("hi");
    PushOperandOwned(s);
    char expected[128];
    std::snprintf(expected, sizeof expected, " %p  [1] Value=hi\n %p  [0] Value=7\n",
                  reinterpret_cast<void*>(s), reinterpret_cast<void*>(MakeInt(7)));
    EXPECT_EQ(test::CaptureStdout([] { DumpOperandStack(); }), expected);
}

// Before the unwind s has three references (the test's, the stack's, the slot's) and p has two;
// one of each must remain.
TEST_F(StackTest, UnwindToReleasesOperandsFramesAndTryRecords) {
    Value s = NewString("slot value that the unwind releases");
    Value p = NewString("pending value that the unwind releases");
    RetainValue(p);  // the try record's
    PushOperand(MakeInt(1));
    PushOperand(s);
    f->depth = 2;
    f->frames[1].slots[0] = s;
    f->frames[1].slotsInUse = 1;
    RetainValue(s);
    f->tryIndex = 0;
    f->tryRecords[0].pendingValue = p;
    UnwindTo(1, 1, -1);
    EXPECT_EQ(g_rt.stack.top, 1u);
    EXPECT_EQ(f->stackTop, 1u);
    EXPECT_EQ(f->depth, 1);
    EXPECT_EQ(f->frames[1].slotsInUse, 0);
    EXPECT_EQ(f->frames[1].slots[0], VALUE_NONE);
    EXPECT_EQ(f->tryIndex, -1);
    EXPECT_EQ(AsCell(s)->refCount, 1);
    EXPECT_EQ(AsCell(p)->refCount, 1);
    ReleaseValue(s);
    ReleaseValue(p);
}

}  // namespace
}  // namespace pelkor
