// The interpreter core on hand-built chunks: preemption by the quantum at loop
// back-edges, the flag path, a fiber ended by an exception, nested calls from
// native code, the entry stack check and the debug instructions.  The
// scenarios run through the threaded dispatch and again through the switch
// form of the same dispatch body.
#include <string>
#include <vector>

#include "core/error.h"
#include "core/exception.h"
#include "core/hash.h"
#include "core/object.h"
#include "core/string.h"
#include "vm/bridge.h"
#include "vm/hooks.h"
#include "vm/ready_queue.h"
#include "vm_test_support.h"

namespace pelkor {
// The definition comes from vm/interp.cpp, included at the end of this file under this name. It is
// declared here because the test parameters take its address before that point.
void ExecuteSwitched(int32_t mode);

namespace {

using test::AddConst;
using test::CaptureStdout;
using test::Hi;
using test::Lo;
using test::MakeChunk;
using test::RunSlice;

using ExecuteFn = void (*)(int32_t);

// Meant for a fiber that has an exception pending, since the member is read straight from
// f->exception.
int64_t ExceptionCode(const Fiber* f) {
    return ValueToInt(GetMember(f->exception, HashName("Code")));
}
std::string ExceptionText(const Fiber* f) {
    Value e = GetMember(f->exception, HashName("Error"));
    return IsString(e) ? StringBytes(AsCell(e)) : "";
}

// Each test body runs once per parameter, so everything it changes in g_rt, the hooks or static
// variables must be put back or reset before the next run.
struct InterpTest : test::VmFixture, ::testing::WithParamInterface<ExecuteFn> {
    ExecuteFn execute() const { return GetParam(); }

    // A fiber whose entry runs chunk, with its bottom frame built and slot 0
    // holding the integer start.
    Value CountingFiber(Chunk* chunk, int32_t quantum, int64_t start = 0) {
        // The local function reference is dropped as soon as the fiber exists, so from then on the
        // fiber alone has to keep the function and its chunk alive.
        Value fn = NewFunction("count", 0, chunk);
        Value fiber = NewFiber(fn);
        ReleaseValue(fn);
        Fiber* f = FiberOf(fiber);
        f->quantum = quantum;
        // The bottom frame is filled in by hand instead of by a call, so a test can choose the
        // value slot 0 starts from. Depth, chunk and slotsInUse have to agree: slotsInUse is 1
        // because only slot 0 holds a value.
        f->depth = 1;
        f->frames[0].chunk = chunk;
        f->frames[0].globals = g_rootScope;
        f->frames[0].slots[0] = MakeInt(start);
        f->frames[0].slotsInUse = 1;
        return fiber;
    }

    // Installs a bare fiber as the running one, as the host boundary does.
    Fiber* RunOnHostLikeFiber() {
        host = NewBareFiber(16, 64);
        Fiber* f = FiberOf(host);
        // PushOperand and PopOperand work on g_rt.stack, so the fiber's operand stack has to be
        // installed before a test pushes anything.
        InstallOperandStack(f);
        g_rt.currentFiber = f;
        return f;
    }
    // Order matters. Frames and operands that a raising test left behind are unwound while the
    // host is still the current fiber. Then g_rt lets go of the fiber and its stack, and only
    // after that is the host released, so g_rt never points into a freed fiber.
    void TearDown() override {
        if (host) {
            UnwindTo(0, 0, -1);
            g_rt.currentFiber = nullptr;
            g_rt.stack = {nullptr, 0, 0};
            ReleaseValue(host);
        }
        // The debugger test finishes with its hooks active. Without this reset, the LINE
        // instructions of later tests would call its recorder.
        SetDebugHooksActive(0);
        InstallServiceHooks({});
        test::VmFixture::TearDown();
    }
    Value host = VALUE_NONE;
};

// INC_LOCAL 0; LOOP back to 0.
Chunk* CountingLoop() { return MakeChunk({OP_INC_LOCAL, 0, OP_LOOP, 5, 0}); }

// With a quantum of 1 the first back-edge uses up the slice, so each turn adds exactly one to the
// local. Requeuing at the tail makes the fibers alternate: a reaches 1, b reaches 1, a reaches 2,
// and so on.
TEST_P(InterpTest, QuantumOfOneAlternatesTwoFibersAtEveryBackEdge) {
    Value a = CountingFiber(CountingLoop(), 1);
    Value b = CountingFiber(CountingLoop(), 1);
    ASSERT_EQ(EnqueueFiber(a), 1);
    ASSERT_EQ(EnqueueFiber(b), 1);
    std::vector<std::pair<uint32_t, int64_t>> turns;
    for (int i = 0; i < 6; i++) {
        Value f = PopReadyFiber();
        ASSERT_TRUE(IsFiber(f));
        RunSlice(f, execute());
        Fiber* r = FiberOf(f);
        EXPECT_EQ(r->status, FIBER_STATUS_RUNNING);
        EXPECT_EQ(r->frames[0].ip, 0u);  // resumes at the loop head
        turns.push_back({r->id, SmallIntValue(r->frames[0].slots[0])});
        EXPECT_EQ(EnqueueFiber(f), 1);
        // EnqueueFiber has just put the fiber back in the queue, so this drops only the reference
        // that came with PopReadyFiber.
        ReleaseValue(f);
    }
    const uint32_t ia = FiberOf(a)->id, ib = FiberOf(b)->id;
    const std::vector<std::pair<uint32_t, int64_t>> expected = {{ia, 1}, {ib, 1}, {ia, 2},
                                                                {ib, 2}, {ia, 3}, {ib, 3}};
    EXPECT_EQ(turns, expected);
    ReleaseValue(a);
    ReleaseValue(b);
}

TEST_P(InterpTest, DefaultQuantumEndsTheSliceAtTheTenThousandthBackEdge) {
    // A quantum of 0 selects the default. The increment comes before the back-edge, so the slice
    // that ends at back-edge 10000 leaves exactly 10000 in the slot, and the second slice starts
    // with a full budget and ends at 20000.
    Value a = CountingFiber(CountingLoop(), 0);
    RunSlice(a, execute());
    EXPECT_EQ(SmallIntValue(FiberOf(a)->frames[0].slots[0]), 10000);
    EXPECT_EQ(FiberOf(a)->frames[0].ip, 0u);
    RunSlice(a, execute());
    EXPECT_EQ(SmallIntValue(FiberOf(a)->frames[0].slots[0]), 20000);
    ReleaseValue(a);
}

TEST_P(InterpTest, StraightLineCodeIsNeverPreempted) {
    // Twenty increments, then the back-edge: one slice of quantum 1 runs all of them.
    std::vector<uint8_t> code;
    for (int i = 0; i < 20; i++) code.insert(code.end(), {OP_INC_LOCAL, 0, OP_NOP});
    // The jump distance is counted from the end of LOOP. The body is 20 times 3 bytes, so the
    // operand is 60 + 3 = 63, which leads back to offset 0 and still fits in the low byte.
    code.insert(code.end(), {OP_LOOP, uint8_t(code.size() + 3), 0});
    Chunk* chunk = MakeChunk(code);
    Value a = CountingFiber(chunk, 1);
    RunSlice(a, execute());
    // A quantum that counted instructions instead of back-edges would have stopped well short of
    // 20.
    EXPECT_EQ(SmallIntValue(FiberOf(a)->frames[0].slots[0]), 20);
    ReleaseValue(a);
}

TEST_P(InterpTest, ABackwardLeaveOfATryBodyIsASafePoint) {
    // A damaged chunk whose try record sends TRY_END back to a finally body
    // that leads to the same TRY_END: a loop with no back-edge of its own.
    const std::vector<uint8_t> code = {
        OP_TRY_BEGIN,     0, 0, 1, 6, 0,  // no catch, catch slot 1, finally at 6
        OP_FINALLY_BEGIN,                 // 6
        OP_INC_LOCAL,     0,              // 7
        OP_TRY_END,                       // 9: back to 6
    };
    Value a = CountingFiber(MakeChunk(code), 1);
    // TRY_END has to charge the quantum when it jumps backwards, just as LOOP does. Otherwise this
    // call would never return.
    RunSlice(a, execute());
    EXPECT_EQ(SmallIntValue(FiberOf(a)->frames[0].slots[0]), 1);
    EXPECT_EQ(FiberOf(a)->frames[0].ip, 6u);  // resumes where the jump lands
    RunSlice(a, execute());
    EXPECT_EQ(SmallIntValue(FiberOf(a)->frames[0].slots[0]), 2);
    ReleaseValue(a);
}

TEST_P(InterpTest, InterruptRequestEndsTheLoopAtItsBackEdge) {
    Value a = CountingFiber(CountingLoop(), 100);
    Fiber* f = FiberOf(a);
    // The quantum of 100 is far from used up after one pass, so a count of 1 shows that the flag
    // ended the loop. The request is consumed and turned into FIBER_INTERRUPTED plus a pending
    // exception.
    f->flags |= FIBER_INTERRUPT_REQUESTED;
    RunSlice(a, execute());
    EXPECT_EQ(SmallIntValue(f->frames[0].slots[0]), 1);
    EXPECT_TRUE(f->flags & FIBER_EXCEPTION);
    EXPECT_TRUE(f->flags & FIBER_INTERRUPTED);
    EXPECT_FALSE(f->flags & FIBER_INTERRUPT_REQUESTED);
    EXPECT_EQ(ExceptionCode(f), ERR_INTERRUPTED);
    EXPECT_EQ(f->depth, 1);  // no try record: the frames stay for the caller
    EXPECT_EQ(f->frames[0].ip, 0u);
    ReleaseValue(a);
}

TEST_P(InterpTest, YieldFlagLeavesAtTheNextSafePoint) {
    Value a = CountingFiber(CountingLoop(), 100);
    Fiber* f = FiberOf(a);
    InstallOperandStack(f);
    g_rt.currentFiber = f;
    f->flags |= FIBER_YIELD;
    // The dispatch function is called directly, without RunSlice, so the checks below see only
    // what it does itself: it stops at the back-edge but changes neither the yield flag nor the
    // status.
    execute()(RUN_UNTIL_STOP);
    EXPECT_EQ(SmallIntValue(f->frames[0].slots[0]), 1);
    EXPECT_TRUE(f->flags & FIBER_YIELD);  // left for the scheduler to clear
    EXPECT_EQ(f->status, FIBER_STATUS_NEW);
    EXPECT_EQ(f->frames[0].ip, 0u);
    ReleaseValue(a);
}

TEST_P(InterpTest, FiberEndedByAnExceptionReportsIt) {
    // The chunk starts without code because the constant indexes must be known before they can be
    // written into the operands.
    Chunk* chunk = MakeChunk({});
    uint16_t name = AddConst(chunk, NewString("boom"));
    uint16_t file = AddConst(chunk, NewString("main.pk"));
    test::SetCode(chunk, {OP_LINE, 7, 0, OP_FUNCNAME, Lo(name), Hi(name), OP_FILENAME, Lo(file),
                          Hi(file), 0xFF, OP_RETURN_NIL});
    Value fn = NewFunction("boom", 0, chunk);
    Value fiber = NewFiber(fn);
    ReleaseValue(fn);
    Fiber* f = FiberOf(fiber);
    RunSlice(fiber, execute());
    ASSERT_TRUE(f->flags & FIBER_EXCEPTION);
    EXPECT_EQ(f->status, FIBER_STATUS_RUNNING);
    EXPECT_EQ(f->depth, 1);
    // LINE, FUNCNAME and FILENAME take 3 bytes each, so the bad opcode sits at 9 and ip is already
    // past it at 10. The trace below prints the same 10.
    EXPECT_EQ(f->frames[0].ip, 10u);
    EXPECT_EQ(ExceptionCode(f), ERR_ILLEGAL_INSTRUCTION);
    // What the scheduler does with a fiber no one awaits.
    std::string out = test::CaptureStderr([] { ReportUnhandledException(); });
    EXPECT_EQ(out,
              "Unhandled exception (code 16): Illegal instruction execution\n"
              "Stack trace (depth: 1):\n"
              "  at boom (main.pk) [ip=10, line=7]\n");
    // Reporting also ends the fiber: its frames are popped and the bottom frame lets go of its
    // callee.
    EXPECT_EQ(f->status, FIBER_STATUS_FINISHED);
    EXPECT_EQ(f->depth, 0);
    EXPECT_EQ(f->frames[0].callee, VALUE_NONE);
    g_rt.currentFiber = nullptr;
    ReleaseValue(fiber);
}

TEST_P(InterpTest, BottomFrameReturningFinishesTheFiber) {
    Value fn = NewFunction("one", 0, MakeChunk({OP_ONE, OP_RETURN}));
    Value fiber = NewFiber(fn);
    ReleaseValue(fn);
    Fiber* f = FiberOf(fiber);
    RunSlice(fiber, execute());
    EXPECT_EQ(f->status, FIBER_STATUS_FINISHED);
    EXPECT_TRUE(f->flags & FIBER_YIELD);
    EXPECT_EQ(f->depth, 0);
    EXPECT_EQ(f->entry, VALUE_NONE);
    ASSERT_EQ(f->stackTop, 1u);  // the result, left for the scheduler
    EXPECT_EQ(PopOperand(), MakeInt(1));
    // PopOperand lowered the height in g_rt.stack only. Saving it back keeps the fiber from still
    // counting the popped result when it is released.
    SaveOperandStack(f);
    g_rt.currentFiber = nullptr;
    ReleaseValue(fiber);
}

TEST_P(InterpTest, EntryStackCheckRaisesBeforeTheFirstInstruction) {
    // The second argument is the operand depth the chunk asks for: 65, one more than the host
    // fiber's 64 slots.
    Chunk* chunk = MakeChunk({OP_INC_LOCAL, 0, OP_RETURN_NIL}, 65);
    Value fn = NewFunction("deep", 0, chunk);
    Fiber* f = RunOnHostLikeFiber();  // 64 operand slots
    f->depth = 1;
    f->frames[0].chunk = chunk;
    f->frames[0].slots[0] = MakeInt(5);
    f->frames[0].slotsInUse = 1;
    execute()(RUN_UNTIL_STOP);
    EXPECT_TRUE(f->flags & FIBER_EXCEPTION);
    EXPECT_EQ(ExceptionCode(f), ERR_STACK);
    // Still 5, so INC_LOCAL did not run before the check raised.
    EXPECT_EQ(f->frames[0].slots[0], MakeInt(5));
    EXPECT_EQ(f->depth, 1);
    ReleaseValue(fn);
}

TEST_P(InterpTest, LineCallsTheDebuggerOnlyWhileItsHooksAreActive) {
    // These are static because the hooks are plain function pointers, which a capturing lambda
    // cannot become. They are cleared below because the test runs once for each dispatch form.
    static std::vector<std::pair<int, uint32_t>> stops;
    static std::vector<uint16_t> breakpoints;
    stops.clear();
    breakpoints.clear();
    g_debugHooks.checkLineStop = [](CallFrame* fr) { stops.push_back({fr->line, fr->ip}); };
    g_debugHooks.stopAtBreakpointStatement = [](CallFrame* fr, uint16_t c) {
        breakpoints.push_back(c);
        stops.push_back({-1, fr->ip});
    };
    Chunk* chunk =
        MakeChunk({OP_LINE, 3, 0, OP_LINE, 4, 1, OP_BREAKPOINT, 0x01, 0x02, OP_RETURN_NIL});
    Value fn = NewFunction("lines", 0, chunk);
    Fiber* f = RunOnHostLikeFiber();
    for (int active : {0, 1}) {
        SetDebugHooksActive(active);
        PushOperand(fn);
        EXPECT_EQ(CallWithStackArgs(0), NilValue());
        EXPECT_FALSE(f->flags & FIBER_EXCEPTION);
    }
    // Each hook sees ip after the operands: 3, 6 and 9. The first run, with hooks inactive,
    // records only the breakpoint. The second adds both lines, where the operand bytes 4, 1 read
    // low byte first give 4 + 256 = 260.
    const std::vector<std::pair<int, uint32_t>> expected = {{-1, 9}, {3, 3}, {260, 6}, {-1, 9}};
    EXPECT_EQ(stops, expected);
    EXPECT_EQ(breakpoints, (std::vector<uint16_t>{0x0201, 0x0201}));
    ReleaseValue(fn);
}

TEST_P(InterpTest, MarkersNameTheFrameAndPrintUnderTheSecondVerboseLevel) {
    Chunk* chunk = MakeChunk({});
    uint16_t name = AddConst(chunk, NewString("Main"));
    uint16_t file = AddConst(chunk, NewString("app.pk"));
    uint16_t notText = AddConst(chunk, MakeInt(3));
    // The third marker names an integer constant, so it must print nothing and leave the source
    // name alone. LOOP jumps back 12 bytes to offset 0, and the quantum of 1 stops there, so each
    // marker runs once and the frame is still in place for the checks.
    test::SetCode(chunk, {OP_FUNCNAME, Lo(name), Hi(name), OP_FILENAME, Lo(file), Hi(file),
                          OP_FILENAME, Lo(notText), Hi(notText), OP_LOOP, 12, 0});
    Value a = CountingFiber(chunk, 1);
    SetVmOptions(vm->options | OPT_VERBOSE2);
    std::string out = CaptureStdout([&] { RunSlice(a, execute()); });
    SetVmOptions(vm->options & ~OPT_VERBOSE2);
    EXPECT_EQ(out, "[Debug] Entering function: Main\n[Debug] Current file: app.pk\n");
    EXPECT_STREQ(FiberOf(a)->frames[0].name, "Main");
    EXPECT_STREQ(chunk->sourceName, "app.pk");
    ReleaseValue(a);
}

INSTANTIATE_TEST_SUITE_P(Dispatch, InterpTest, ::testing::Values(&Execute, &ExecuteSwitched),
                         [](const auto& info) {
                             return std::string(info.param == &Execute ? "Threaded" : "Switch");
                         });

// --- calls from native code (through the library's Execute) ---

using BridgeTest = InterpTest;

TEST_P(BridgeTest, NestedCallFromNativeCodeReturnsItsValue) {
    // inc(x): x + 1
    Value inc = NewFunction("inc", 1, MakeChunk({OP_INC_LOCAL, 0, OP_RETURN_L, 0}));
    Fiber* f = RunOnHostLikeFiber();
    // Arguments go on first and the callee last, on top. The call consumes them all, which is why
    // the height is 0 afterwards.
    PushOperand(MakeInt(41));
    PushOperand(inc);
    Value r = CallWithStackArgs(1);
    EXPECT_EQ(r, MakeInt(42));
    EXPECT_EQ(g_rt.stack.top, 0u);
    EXPECT_EQ(f->depth, 0);
    Value args[] = {MakeInt(9)};
    EXPECT_EQ(CallFunctionFromNative(inc, args, 1), MakeInt(10));
    EXPECT_EQ(f->quantum, 0);  // restored after the call without preemption
    ReleaseValue(inc);
}

TEST_P(BridgeTest, ExpectedHeightIsRestoredWhateverTheCalleeLeft) {
    struct Case {
        const char* name;
        std::vector<uint8_t> code;
        Value result;
    } cases[] = {
        {"one extra value", {OP_ONE, OP_NIL, OP_RETURN}, NilValue()},
        {"two extra values", {OP_NIL, OP_ONE, OP_ONE, OP_RETURN}, MakeInt(1)},
        {"nothing", {OP_RETURN_NONE}, NilValue()},
    };
    Fiber* f = RunOnHostLikeFiber();
    // A marker below the call: trimming the stack too far would remove it, and trimming too little
    // would leave something above it.
    Value keep = NewString("kept below the call");
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        Value fn = NewFunction("f", 0, MakeChunk(t.code));
        PushOperand(keep);
        PushOperand(fn);
        Value r = CallWithStackArgs(0);
        EXPECT_EQ(r, t.result);
        // VALUE_NONE is what a raising call returns, so a callee that leaves no result has to come
        // back as nil instead.
        EXPECT_NE(r, VALUE_NONE);
        EXPECT_EQ(g_rt.stack.top, 1u);
        EXPECT_EQ(PeekOperand(), keep);
        EXPECT_EQ(f->depth, 0);
        DropOperand();
        ReleaseValue(fn);
    }
    ReleaseValue(keep);
}

TEST_P(BridgeTest, RaisingCalleeLeavesFramesAndExceptionForTheCaller) {
    Value bad = NewFunction("bad", 0, MakeChunk({OP_NOP, 0xFF}));
    Fiber* f = RunOnHostLikeFiber();
    PushOperand(bad);
    EXPECT_EQ(CallWithStackArgs(0), VALUE_NONE);
    EXPECT_TRUE(f->flags & FIBER_EXCEPTION);
    EXPECT_EQ(f->depth, 1);
    EXPECT_EQ(ExceptionCode(f), ERR_ILLEGAL_INSTRUCTION);
    // The failed call leaves its frame at depth 1, and removing it is the native caller's job.
    UnwindTo(0, 0, -1);
    EXPECT_EQ(f->depth, 0);
    ReleaseValue(bad);
}

TEST_P(BridgeTest, CallingANonCallableRaisesRuntimeErrorNamingItsType) {
    Fiber* f = RunOnHostLikeFiber();
    PushOperand(MakeInt(1));
    PushOperand(MakeInt(5));
    EXPECT_EQ(CallWithStackArgs(1), VALUE_NONE);
    ASSERT_TRUE(f->flags & FIBER_EXCEPTION);
    EXPECT_EQ(ExceptionCode(f), ERR_RUNTIME);
    EXPECT_EQ(ExceptionText(f), "Call to non-callable value (got int)");
    // The argument and the rejected callee are both consumed even though no frame was ever pushed.
    EXPECT_EQ(g_rt.stack.top, 0u);
}

TEST_P(BridgeTest, BuiltinCalleeRunsAtOnce) {
    static int calls;
    calls = 0;
    auto twice = [](Value* args, int n) -> Value {
        calls++;
        return n == 1 && IsSmallInt(args[0]) ? MakeInt(2 * SmallIntValue(args[0])) : NilValue();
    };
    // The unary plus turns the captureless lambda into a function pointer, which the cast needs.
    // The call counter is static for the same reason: the lambda may not capture.
    Value builtin = NewBuiltinFunction(reinterpret_cast<void*>(+twice), 1, 0);
    Fiber* f = RunOnHostLikeFiber();
    PushOperand(MakeInt(21));
    PushOperand(builtin);
    EXPECT_EQ(CallWithStackArgs(1), MakeInt(42));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(f->depth, 0);
    EXPECT_EQ(g_rt.stack.top, 0u);
    ReleaseValue(builtin);
}

// One parameter is enough, since these tests never use execute(): the bridge functions always
// enter the library's own Execute.
INSTANTIATE_TEST_SUITE_P(Library, BridgeTest, ::testing::Values(&Execute));

}  // namespace
}  // namespace pelkor

// The same dispatch body, built as a plain switch.
#define PELKOR_SWITCH_DISPATCH 1
// Both macros must be set before the include. The new name keeps this second copy of the dispatch
// body from clashing with the library's Execute at link time.
#define PELKOR_EXECUTE_NAME ExecuteSwitched
#include "vm/interp.cpp"
