// Function values and closures (FN, FN_CAPTURE: captured values per
// iteration, shared references, empty slots), async calls made as fibers of
// their own, and the value YIELD hands to a resumer.
#include "core/class.h"
#include "core/error.h"
#include "core/function.h"
#include "vm/async.h"
#include "vm/ready_queue.h"
#include "vm/stack.h"
#include "run_test_support.h"

namespace pelkor {
namespace {

using test::AddConst;
using test::Function;
using test::Hi;
using test::Lo;
using test::Retained;

struct ClosureTest : test::VmFixture {
    // One slice of the fiber as the scheduler runs it; the fiber stays ours.
    void Slice(Value fiber) { RunFiberSlice(Retained(fiber), GetMonotonicMs()); }
    // The result is borrowed: the refCount of 4 checked below, after two such lookups of "s",
    // counts no reference for them, so callers must not release it.
    Value Binding(Value closure, const char* name) {
        return FindInScope(GetFunctionRecord(closure)->scope, HashName(name));
    }
};

TEST_F(ClosureTest, FnRebindsTheConstantToTheRunningScope) {
    Value inner = Function("inner", 0, {OP_RETURN_NIL});
    Chunk* chunk = test::MakeChunk({});
    const uint16_t c = AddConst(chunk, inner);
    // The operand is the constant's 16-bit index, low byte first. Nothing else runs before
    // OP_RETURN, so the returned value can only be what OP_FN pushed.
    test::SetCode(chunk, {OP_FN, Lo(c), Hi(c), OP_RETURN});
    Value outer = NewFunction("outer", 0, chunk);
    Scope* scope = NewChildScope(g_rootScope);
    // A child scope rather than the root, and a null scope on inner, so that the match checked
    // after the run can only come from OP_FN copying the running frame's scope.
    GetFunctionRecord(outer)->scope = scope;
    GetFunctionRecord(inner)->scope = nullptr;
    Value fiber = test::FiberWithFrame(outer);
    Slice(fiber);
    Fiber* f = FiberOf(fiber);
    ASSERT_EQ(f->status, FIBER_STATUS_FINISHED);
    EXPECT_EQ(f->resumeValue, inner) << "the constant itself is pushed";
    EXPECT_EQ(GetFunctionRecord(inner)->scope, scope);
    ReleaseValue(fiber);
    ReleaseValue(outer);
    ReleaseScope(scope);
}

TEST_F(ClosureTest, FnAndCaptureRefuseOtherConstants) {
    for (uint8_t op : {uint8_t(OP_FN), uint8_t(OP_FN_CAPTURE)}) {
        Chunk* chunk = test::MakeChunk({});
        const uint16_t c = AddConst(chunk, MakeInt(5));
        if (op == OP_FN) {
            test::SetCode(chunk, {op, Lo(c), Hi(c), OP_RETURN});
        } else {
            // OP_FN_CAPTURE has one byte more than OP_FN, the number of captures. With 0 no
            // capture entries follow, so the next byte is already OP_RETURN.
            test::SetCode(chunk, {op, Lo(c), Hi(c), 0, OP_RETURN});
        }
        Value fn = NewFunction("bad", 0, chunk);
        Value fiber = test::FiberWithFrame(fn);
        test::RunSlice(fiber);
        EXPECT_EQ(test::PendingCode(FiberOf(fiber)), ERR_RUNTIME) << int(op);
        // UnwindTo takes no fiber and works on the current one, so the failed fiber is put there
        // for the call. It is taken out again before its release, or g_rt would keep a pointer to
        // a fiber that may be gone.
        g_rt.currentFiber = FiberOf(fiber);
        UnwindTo(0, 0, -1);
        g_rt.currentFiber = nullptr;
        ReleaseValue(fiber);
        ReleaseValue(fn);
    }
}

// L: INC_LOCAL 0; FN_CAPTURE inner {x: slot 0, s: slot 1, e: slot 5}; LOOP L
Chunk* CaptureLoopChunk(Value inner) {
    Chunk* chunk = test::MakeChunk({}, 16);
    const uint16_t c = AddConst(chunk, inner);
    const uint16_t x = AddConst(chunk, NewString("x"));
    const uint16_t s = AddConst(chunk, NewString("s"));
    const uint16_t e = AddConst(chunk, NewString("e"));
    // Each capture takes three bytes: the name's constant index, low byte first, then the slot.
    // The code is 2 + 4 + 3 * 3 + 3 = 18 bytes long, and LOOP jumps back by its operand from the
    // byte after itself, so 18 lands on INC_LOCAL at offset 0. A capture added or removed changes
    // that distance by 3. The loop has no exit and pops nothing: only the quantum stops it, with
    // one more closure on the stack per turn.
    test::SetCode(chunk, {OP_INC_LOCAL, 0, OP_FN_CAPTURE, Lo(c), Hi(c), 3, Lo(x), Hi(x), 0, Lo(s),
                          Hi(s), 1, Lo(e), Hi(e), 5, OP_LOOP, 18, 0});
    return chunk;
}

TEST_F(ClosureTest, EachIterationCapturesItsOwnValues) {
    Value inner = Function("inner", 0, {OP_RETURN_NIL});
    Value outer = NewFunction("outer", 0, CaptureLoopChunk(inner));
    Value text = NewString("shared text");
    // The frame takes over the references it is given, hence the extra one for text. Slot 5,
    // captured as e, is never given a value.
    Value fiber = test::FiberWithFrame(outer, {MakeInt(0), Retained(text)});
    Fiber* f = FiberOf(fiber);
    f->quantum = 2;  // two turns of the loop per slice
    Slice(fiber);
    ASSERT_EQ(f->status, FIBER_STATUS_RUNNING);
    ASSERT_EQ(f->stackTop, 2u);
    Value first = f->stack[0];
    Value second = f->stack[1];
    // INC_LOCAL runs before the capture, so the first closure sees 1 and not the starting 0.
    EXPECT_EQ(ValueToInt(Binding(first, "x")), 1);
    EXPECT_EQ(ValueToInt(Binding(second, "x")), 2);
    // The same reference, not a copy; an empty slot is bound as nil.
    EXPECT_EQ(Binding(first, "s"), text);
    EXPECT_EQ(Binding(second, "s"), text);
    EXPECT_EQ(AsCell(text)->refCount, 4) << "ours, the slot's, one per closure";
    EXPECT_TRUE(IsNil(Binding(first, "e")));
    // Unlike OP_FN, a capture leaves the constant alone and makes a new function value. It shares
    // the constant's chunk but owns a scope for its bindings, whose parent is the scope outer runs
    // in.
    for (Value closure : {first, second}) {
        const FunctionRecord* r = GetFunctionRecord(closure);
        EXPECT_NE(closure, inner);
        EXPECT_TRUE(r->flags & FN_CLOSURE_COPY);
        EXPECT_TRUE(r->flags & FN_OWNS_SCOPE);
        EXPECT_EQ(r->chunk, GetFunctionRecord(inner)->chunk);
        EXPECT_EQ(r->closureSource, inner);
        EXPECT_TRUE(r->scope->shared);
        EXPECT_EQ(r->scope->parent, g_rootScope);
    }
    EXPECT_NE(GetFunctionRecord(first)->scope, GetFunctionRecord(second)->scope);
    // Later stores into the slot are not seen by the closures made before.
    Slice(fiber);
    EXPECT_EQ(test::SlotInt(fiber, 0), 4);
    EXPECT_EQ(ValueToInt(Binding(first, "x")), 1);
    EXPECT_EQ(ValueToInt(Binding(second, "x")), 2);
    EXPECT_EQ(ValueToInt(Binding(f->stack[3], "x")), 4);
    // The fiber is still inside its endless loop, with four closures on its operand stack.
    // Unwinding works through g_rt, so both the fiber and its stack are installed first, and both
    // are cleared before the release so that g_rt points at neither.
    g_rt.currentFiber = f;
    InstallOperandStack(f);
    UnwindTo(0, 0, -1);
    g_rt.currentFiber = nullptr;
    g_rt.stack = {nullptr, 0, 0};
    ReleaseValue(fiber);
    FlushFreeLists();  // freed cells let go of their contents when reused or flushed
    // After four turns text had six references: ours, the slot's and one per closure. Only ours
    // may be left.
    EXPECT_EQ(AsCell(text)->refCount, 1) << "the closures' scopes let go of their bindings";
    ReleaseValue(text);
    ReleaseValue(outer);
    ReleaseValue(inner);
}

struct AsyncCallTest : test::RunningFiberFixture {
    // The arguments' references move to the operand stack and the receiver's to the spawn, so
    // callers retain what they want to keep. The new fiber is left on the operand stack for the
    // caller to pop and release.
    void Spawn(Value receiver, Value fn, std::vector<Value> args) {
        for (Value a : args) PushOperandOwned(a);
        RetainValue(fn);  // the spawn takes over the caller's reference
        SpawnAsyncCall(receiver, fn, uint32_t(args.size()));
    }
};

TEST_F(AsyncCallTest, FirstFrameReadyAndNothingQueued) {
    Value fn = Function("work", 3, {OP_RETURN_L, 1});
    FunctionRecord* r = GetFunctionRecord(fn);
    r->flags |= FN_ASYNC;
    r->paramTypes[2] = PARAM_OPTIONAL;  // filled with nil when not given
    // The summary is derived from the parameter types, so it is refreshed after each change to
    // them.
    UpdateParamSummary(r);
    Value a = NewString("a");
    Value b = NewString("b");
    Spawn(VALUE_NONE, fn, {a, b});
    ASSERT_EQ(g_rt.stack.top, 1u);
    Value fiber = PopOperand();
    Fiber* nf = FiberOf(fiber);
    ASSERT_NE(nf, nullptr);
    EXPECT_EQ(nf->status, FIBER_STATUS_NEW);
    EXPECT_FALSE(nf->flags & FIBER_QUEUED);
    EXPECT_FALSE(HasReadyFibers());
    ASSERT_EQ(nf->depth, 1);
    const CallFrame& frame = nf->frames[0];
    EXPECT_EQ(frame.slots[0], a);
    EXPECT_EQ(frame.slots[1], b);
    EXPECT_TRUE(IsNil(frame.slots[2]));
    EXPECT_EQ(frame.slotsInUse, 3);
    EXPECT_EQ(frame.callee, fn);
    EXPECT_EQ(frame.chunk, r->chunk);
    EXPECT_EQ(frame.globals, g_rootScope);
    EXPECT_EQ(AsCell(fn)->refCount, 3) << "ours, the fiber's entry, the frame's callee";
    // Nothing runs it: the scheduler finds no work.
    SaveOperandStack(rf);
    g_rt.currentFiber = nullptr;
    RunToCompletion();
    EXPECT_EQ(nf->status, FIBER_STATUS_NEW);
    // Something that runs it gets the async function's result.
    RunFiberSlice(Retained(fiber), GetMonotonicMs());
    EXPECT_EQ(nf->status, FIBER_STATUS_FINISHED);
    // OP_RETURN_L 1 returns slot 1, the second argument.
    EXPECT_EQ(nf->resumeValue, b);
    // Undoes the save made before the scheduler ran, so that rf is the running fiber again.
    g_rt.currentFiber = rf;
    InstallOperandStack(rf);
    ReleaseValue(fiber);
    ReleaseValue(fn);
}

TEST_F(AsyncCallTest, MethodLayoutAndStaticOrClassReceivers) {
    Value fn = Function("method", 1, {OP_RETURN_L, 0});
    GetFunctionRecord(fn)->flags |= FN_ASYNC;
    Value self = NewString("self");
    Spawn(Retained(self), fn, {MakeInt(7)});
    Value fiber = PopOperand();
    const CallFrame& m = FiberOf(fiber)->frames[0];
    EXPECT_EQ(m.slots[0], self);
    EXPECT_EQ(ValueToInt(m.slots[1]), 7);
    // A call with a receiver lays out this, the arguments, then the function itself: 1 + 1 + 1 = 3
    // slots. Without this the function's slot goes too, which leaves just the argument below.
    EXPECT_EQ(m.slots[2], fn);
    EXPECT_EQ(m.slotsInUse, 3);
    ReleaseValue(fiber);

    // Through a class, or for a static method, there is no this.
    Value cls = NewClass();
    Spawn(Retained(cls), fn, {MakeInt(8)});
    fiber = PopOperand();
    EXPECT_EQ(ValueToInt(FiberOf(fiber)->frames[0].slots[0]), 8);
    EXPECT_EQ(FiberOf(fiber)->frames[0].slotsInUse, 1);
    ReleaseValue(fiber);
    GetFunctionRecord(fn)->flags |= FN_STATIC;
    Spawn(Retained(self), fn, {MakeInt(9)});
    fiber = PopOperand();
    EXPECT_EQ(ValueToInt(FiberOf(fiber)->frames[0].slots[0]), 9);
    ReleaseValue(fiber);
    // The spawn consumes the receiver's reference even when the frame has no this to hold it.
    EXPECT_EQ(AsCell(self)->refCount, 1);
    EXPECT_EQ(AsCell(cls)->refCount, 1);
    ReleaseValue(cls);
    ReleaseValue(self);
    ReleaseValue(fn);
}

TEST_F(AsyncCallTest, ArgumentErrorsGoToTheCallerAndTheFiberIsStillPushed) {
    Value fn = Function("typed", 1, {OP_RETURN_NIL});
    FunctionRecord* r = GetFunctionRecord(fn);
    r->flags |= FN_ASYNC;
    r->paramTypes[0] = TYPE_INT;
    UpdateParamSummary(r);
    Spawn(VALUE_NONE, fn, {NewString("not an int")});
    EXPECT_EQ(test::PendingCode(rf), ERR_INVALID_ARGUMENTS);
    // The caller finds one value on the stack whether or not the arguments were accepted, so the
    // fiber must be popped on the error path too.
    ASSERT_EQ(g_rt.stack.top, 1u);
    Value fiber = PopOperand();
    EXPECT_TRUE(IsFiber(fiber));
    EXPECT_EQ(FiberOf(fiber)->frames[0].slots[0], VALUE_NONE) << "the argument was released";
    ClearPending();
    // Too many arguments for the declared parameters.
    Spawn(VALUE_NONE, fn, {MakeInt(1), MakeInt(2)});
    EXPECT_EQ(test::PendingCode(rf), ERR_INVALID_ARGUMENTS);
    ReleaseValue(PopOperand());
    ReleaseValue(fiber);
    ReleaseValue(fn);
}

TEST_F(ClosureTest, YieldHandsItsValueToAResumerOnly) {
    // ONE; YIELD; NIL; RETURN
    Value fn = Function("gen", 0, {OP_ONE, OP_YIELD, OP_NIL, OP_RETURN});
    Value waiterFn = Function("waiter", 0, {OP_RETURN_NIL});
    Value fiber = test::FiberWithFrame(fn);
    Value waiter = test::FiberWithFrame(waiterFn);
    Fiber* f = FiberOf(fiber);
    Fiber* w = FiberOf(waiter);
    f->awaitingFiber = w;  // as a resume records it
    w->awaitedFiber = f;
    Slice(fiber);
    // One slice ends at OP_YIELD, so the NIL and RETURN after it are not reached.
    EXPECT_EQ(f->status, FIBER_STATUS_YIELD);
    EXPECT_EQ(ValueToInt(w->resumeValue), 1);
    EXPECT_FALSE(f->flags & FIBER_QUEUED) << "a yielded fiber waits for its resume";
    // Awaited, the yields keep it queued and hand nothing over.
    ReleaseValue(w->resumeValue);
    // Emptied so that the 1 from the first yield cannot be taken for a value handed over by the
    // second.
    w->resumeValue = VALUE_NONE;
    Value again = test::FiberWithFrame(fn);
    Fiber* g = FiberOf(again);
    g->awaitingFiber = w;
    // This flag is what sets the second run apart: the function and the waiter are the same.
    g->flags |= FIBER_AWAITED;
    Slice(again);
    EXPECT_EQ(g->status, FIBER_STATUS_YIELD);
    EXPECT_EQ(w->resumeValue, VALUE_NONE);
    EXPECT_TRUE(g->flags & FIBER_QUEUED);
    g->awaitingFiber = nullptr;
    ReleaseValue(fiber);
    ReleaseValue(again);
    ReleaseValue(waiter);
    ReleaseValue(fn);
    ReleaseValue(waiterFn);
}

}  // namespace
}  // namespace pelkor
