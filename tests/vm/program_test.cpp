// The program run with each of its results, host calls and chunk runs on the
// host fiber with each of their codes, the host's interrupt (also from another
// thread), the end of failed, cancelled and awaited fibers, and destructors
// called through the boundary.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "compiler/compile.h"
#include "loaded_source_options.h"
#include "core/class.h"
#include "core/error.h"
#include "core/hashmap.h"
#include "core/log.h"
#include "core/modules.h"
#include "vm/hooks.h"
#include "run_test_support.h"
#include "vm/ready_queue.h"

namespace pelkor {
namespace {

using test::AddConst;
using test::CaptureOutput;
using test::CaptureStderr;
using test::CaptureStdout;
using test::FiberWithFrame;
using test::Function;
using test::Hi;
using test::Lo;
using test::Retained;

constexpr uint8_t ILLEGAL = 0xFF;  // beyond the opcode table: raises IllegalInstruction

// A top-level chunk holding a function constant named name with the given
// code, then running top.
Chunk* Program(const char* name, const std::vector<uint8_t>& body,
               std::vector<uint8_t> top = {OP_RETURN_NONE}) {
    // The top-level code never binds the function added below, so a run can find Main only by its
    // name hash among the chunk's constants. That lets a test give the top level and Main their
    // own bytes, with a plain return as the default top level.
    Chunk* chunk = test::MakeChunk(top);
    AddConst(chunk, Function(name, 0, body));
    return chunk;
}

// Service hooks and VM options are set back before the base fixture's teardown, so that a test
// which changes them (the verbose one below, for instance) leaves nothing for the next.
struct ProgramTest : test::VmFixture {
    void TearDown() override {
        InstallServiceHooks({});
        SetVmOptions(DEFAULT_OPTIONS);
        test::VmFixture::TearDown();
    }
};

// Programs are started by this constant instead of by a string, so if the hash function changed
// without it, every run here that expects a Main would end in RUN_NO_MAIN.
TEST_F(ProgramTest, MainHashIsTheHashOfItsName) { EXPECT_EQ(HashName("Main"), MAIN_NAME_HASH); }

TEST_F(ProgramTest, ExitCodeIsMainsResult) {
    // The exit line looked for below is checked with the verbose option on; TearDown takes the
    // option away again.
    SetVmOptions(DEFAULT_OPTIONS | OPT_VERBOSE);
    int r = 0;
    std::string log = CaptureStderr([&] {
        r = RunProgram(Program("Main", {OP_ONE, OP_RETURN}), MAIN_NAME_HASH);
    });
    EXPECT_EQ(r, 1);
    EXPECT_NE(log.find("No more work to do. Exit VM."), std::string::npos) << log;
    EXPECT_EQ(FiberOf(vm->mainFiber)->status, FIBER_STATUS_FINISHED);
    EXPECT_EQ(FiberOf(vm->topLevelFiber)->status, FIBER_STATUS_FINISHED);
    // Nothing may stay installed as the running fiber once the run is over.
    EXPECT_EQ(g_rt.currentFiber, nullptr);
}

TEST_F(ProgramTest, MainThatReturnsNoIntegerGivesZeroAndOneThatFailsFailsTheRun) {
    // A nil result counts as exit code 0, not as a failure.
    EXPECT_EQ(RunProgram(Program("Main", {OP_NIL, OP_RETURN}), MAIN_NAME_HASH), 0);
    std::string out;
    int r = -99;
    out = CaptureOutput([&] {
        // The 1 is already on the operand stack when the illegal byte raises, yet it must not
        // become the exit code: the failure wins.
        r = RunProgram(Program("Main", {OP_ONE, ILLEGAL}), MAIN_NAME_HASH);
    });
    EXPECT_EQ(r, RUN_MAIN_FAILED);
    EXPECT_NE(out.find("Unhandled exception (code 16)"), std::string::npos) << out;
}

TEST_F(ProgramTest, NoChunkAndLinkFailures) {
    // Both entry points refuse a null chunk with the same code.
    EXPECT_EQ(RunProgram(nullptr, MAIN_NAME_HASH), RUN_BAD_CHUNK);
    EXPECT_EQ(RunTopLevel(nullptr), RUN_BAD_CHUNK);
}

TEST_F(ProgramTest, WithoutMainNothingRuns) {
    // The top level would fail if it ran.
    Chunk* chunk = Program("NotMain", {OP_ONE, OP_RETURN}, {ILLEGAL});
    EXPECT_EQ(RunProgram(chunk, MAIN_NAME_HASH), RUN_NO_MAIN);
    // No top-level fiber exists either, so the search for Main comes before anything is started.
    EXPECT_EQ(vm->topLevelFiber, VALUE_NONE);
    EXPECT_EQ(vm->mainFiber, VALUE_NONE);
}

TEST_F(ProgramTest, AFailingTopLevelIsReportedAndMainNotStarted) {
    int r = 0;
    std::string out = CaptureOutput([&] {
        r = RunProgram(Program("Main", {OP_ONE, OP_RETURN}, {OP_NOP, ILLEGAL}), MAIN_NAME_HASH);
    });
    EXPECT_EQ(r, RUN_TOP_LEVEL_FAILED);
    EXPECT_NE(out.find("Unhandled exception (code 16)"), std::string::npos) << out;
    // Main's fiber is made only after the top level has succeeded; here it was never created.
    EXPECT_EQ(vm->mainFiber, VALUE_NONE);
}

TEST_F(ProgramTest, ATopLevelThatYieldsOrWaitsIsAFailure) {
    // NIL; YIELD; RETURN_NONE: the rest would never run.
    int r = 0;
    std::string log = CaptureStderr([&] {
        r = RunProgram(Program("Main", {OP_ONE, OP_RETURN}, {OP_NIL, OP_YIELD, OP_RETURN_NONE}),
                       MAIN_NAME_HASH);
    });
    EXPECT_EQ(r, RUN_TOP_LEVEL_FAILED);
    EXPECT_NE(log.find("top level yielded or waited"), std::string::npos) << log;
    EXPECT_EQ(vm->mainFiber, VALUE_NONE);
    // The fiber stopped half way, at its YIELD, but its frame and operands are dropped at once
    // instead of being kept for a resume that will not come.
    Fiber* top = FiberOf(vm->topLevelFiber);
    EXPECT_EQ(top->depth, 0);
    EXPECT_EQ(top->stackTop, 0u);
}

// --- host calls ---

struct HostCallTest : ProgramTest {
    Fiber* Host() { return FiberOf(vm->scheduler->hostFiber); }
    // What an outermost host call must leave behind, whatever its result code. One host fiber
    // serves call after call, so a leftover frame, operand, try entry (tryIndex is -1 when there
    // is none), exception or resume value would leak into the next call. The last check holds
    // because these tests have no fiber running when they call; a nested call cannot be checked
    // this way while the outer one is still active.
    void ExpectHostClean() {
        Fiber* h = Host();
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->depth, 0);
        EXPECT_EQ(h->stackTop, 0u);
        EXPECT_EQ(h->tryIndex, -1);
        EXPECT_FALSE(h->flags & FIBER_EXCEPTION);
        EXPECT_EQ(h->resumeValue, VALUE_NONE);
        EXPECT_EQ(g_rt.currentFiber, nullptr);
    }
};

TEST_F(HostCallTest, ResultCodes) {
    Value one = Function("one", 0, {OP_ONE, OP_RETURN});
    Value result = VALUE_NONE, error = VALUE_NONE;
    EXPECT_EQ(CallOnHostFiber(one, nullptr, 0, &result, &error, nullptr, nullptr, nullptr),
              HOST_CALL_OK);
    EXPECT_EQ(ValueToInt(result), 1);
    EXPECT_EQ(error, VALUE_NONE);
    ExpectHostClean();
    EXPECT_NE(Host()->id, 0u);
    EXPECT_EQ(GetHashMapValue(GetFiberTable(), Host()->id), VALUE_NONE) << "not in the fiber table";

    // Two ways to get the argument list refused: 17 entries in a real array, and below it a count
    // of 2 with no array at all.
    Value args[17] = {};
    for (Value& a : args) a = MakeInt(1);
    EXPECT_EQ(CallOnHostFiber(one, args, 17, &result, nullptr, nullptr, nullptr, nullptr),
              HOST_CALL_BAD_ARGUMENTS);
    EXPECT_EQ(CallOnHostFiber(one, nullptr, 2, &result, nullptr, nullptr, nullptr, nullptr),
              HOST_CALL_BAD_ARGUMENTS);
    // A value that is not a function and the empty value give the same code.
    EXPECT_EQ(CallOnHostFiber(MakeInt(3), nullptr, 0, &result, nullptr, nullptr, nullptr, nullptr),
              HOST_CALL_NOT_CALLABLE);
    EXPECT_EQ(CallOnHostFiber(VALUE_NONE, nullptr, 0, &result, nullptr, nullptr, nullptr, nullptr),
              HOST_CALL_NOT_CALLABLE);

    // On a raise the exception goes to the error output and is the caller's to release, while the
    // result is set to VALUE_NONE.
    Value raises = Function("raises", 0, {OP_NOP, ILLEGAL});
    EXPECT_EQ(CallOnHostFiber(raises, nullptr, 0, &result, &error, nullptr, nullptr, nullptr),
              HOST_CALL_RAISED);
    EXPECT_EQ(result, VALUE_NONE);
    EXPECT_EQ(test::CodeOf(error), ERR_ILLEGAL_INSTRUCTION);
    EXPECT_FALSE(test::ErrorTextOf(error).empty());
    ReleaseValue(error);
    ExpectHostClean();

    // A host call cannot be resumed later, so a callee that yields counts as having no result and
    // its frame is unwound.
    Value yields = Function("yields", 0, {OP_NIL, OP_YIELD, OP_RETURN_NIL});
    EXPECT_EQ(CallOnHostFiber(yields, nullptr, 0, &result, &error, nullptr, nullptr, nullptr),
              HOST_CALL_NO_RESULT);
    ExpectHostClean();
    // The yield must not stick to the shared fiber: its status is back to RUNNING, ready for the
    // next call.
    EXPECT_EQ(Host()->status, FIBER_STATUS_RUNNING);
    ReleaseValue(one);
    ReleaseValue(raises);
    ReleaseValue(yields);
}

TEST_F(HostCallTest, ArgumentsPolicyAndLimitsOfTheCall) {
    // The function returns its local slot 1. Arguments fill the slots from 0, so with "a" and "b"
    // it gives back "b", which is args[1] itself.
    Value second = Function("second", 2, {OP_RETURN_L, 1});
    Value args[2] = {NewString("a"), NewString("b")};
    Value result = VALUE_NONE;
    FiberPolicy policy = {0, PERM_UNSAFE, 0};
    FiberLimits limits = {64, 16, 0, 5};
    EXPECT_EQ(CallOnHostFiber(second, args, 2, &result, nullptr, &policy, nullptr, &limits),
              HOST_CALL_OK);
    EXPECT_EQ(result, args[1]);
    EXPECT_EQ(AsCell(args[0])->refCount, 1) << "the arguments stay the caller's";
    // One reference is the caller's and one is the result's. Releasing the result and then both
    // arguments brings each string to zero.
    EXPECT_EQ(AsCell(args[1])->refCount, 2);
    // The call's policy and limits are undone afterwards.
    EXPECT_EQ(Host()->policy.permissions, g_rt.defaultPolicy.permissions);
    EXPECT_EQ(Host()->quantum, 0);
    ReleaseValue(result);
    ReleaseValues(args, 2);
    ReleaseValue(second);
}

// Builtin handlers are plain function pointers and can capture nothing, so the callee and the
// nested call's code pass through globals. The 99 stays in place until the builtin has run.
Value g_nestedCallee = VALUE_NONE;
int g_nestedCode = 99;
// Makes a second host call while the first is still on the host fiber, and hands the reference it
// receives on as its own result.
Value CallBackIntoTheHost(Value*, int) {
    Value r = VALUE_NONE;
    g_nestedCode =
        CallOnHostFiber(g_nestedCallee, nullptr, 0, &r, nullptr, nullptr, nullptr, nullptr);
    return r;
}

TEST_F(HostCallTest, NestedCallsShareTheHostFiber) {
    g_nestedCallee = Function("inner", 0, {OP_ONE, OP_RETURN});
    Value outer = NewBuiltinFunction(reinterpret_cast<void*>(&CallBackIntoTheHost), 0, 0);
    Value result = VALUE_NONE;
    // The inner function's 1 travels through the nested call's result, the builtin's return value
    // and the outer call's result. The nested call must remove only its own frame and operands, or
    // the outer one could not finish.
    EXPECT_EQ(CallOnHostFiber(outer, nullptr, 0, &result, nullptr, nullptr, nullptr, nullptr),
              HOST_CALL_OK);
    EXPECT_EQ(g_nestedCode, HOST_CALL_OK);
    EXPECT_EQ(ValueToInt(result), 1);
    ExpectHostClean();
    ReleaseValue(outer);
    ReleaseValue(g_nestedCallee);
    g_nestedCallee = VALUE_NONE;
}

// Uses no fixture, so no VM is started. The integer passed is not callable either, which shows
// that the missing VM is noticed first; r starts at 5 to show that the result is cleared even when
// the call is refused.
TEST(HostCallWithoutVmTest, NoVm) {
    Value r = MakeInt(5);
    EXPECT_EQ(CallOnHostFiber(MakeInt(1), nullptr, 0, &r, nullptr, nullptr, nullptr, nullptr),
              HOST_CALL_NO_VM);
    EXPECT_EQ(r, VALUE_NONE);
}

TEST_F(HostCallTest, ChunkRunCodes) {
    Scope* scope = NewChildScope(g_rootScope);
    Chunk* done = test::MakeChunk({OP_NOP, OP_RETURN_NONE});
    EXPECT_EQ(RunChunkInContext(done, scope, nullptr, nullptr, nullptr), CHUNK_RUN_OK);
    ExpectHostClean();
    Chunk* raises = test::MakeChunk({OP_NOP, ILLEGAL});
    int code = 0;
    std::string out =
        CaptureOutput([&] { code = RunChunkInContext(raises, scope, nullptr, nullptr, nullptr); });
    EXPECT_EQ(code, CHUNK_RUN_RAISED);
    EXPECT_FALSE(out.empty()) << "the exception is printed";
    ExpectHostClean();
    Chunk* yields = test::MakeChunk({OP_NIL, OP_YIELD, OP_RETURN_NONE});
    // A chunk that yields is stopped for good, and like a finished one it must leave the host
    // fiber clean.
    EXPECT_EQ(RunChunkInContext(yields, scope, nullptr, nullptr, nullptr), CHUNK_RUN_STOPPED);
    ExpectHostClean();
    EXPECT_EQ(RunChunkInContext(nullptr, scope, nullptr, nullptr, nullptr), CHUNK_RUN_REJECTED);
    EXPECT_EQ(RunChunkInContext(done, nullptr, nullptr, nullptr, nullptr), CHUNK_RUN_REJECTED);
    // Running a chunk does not take it over, whichever code comes back: chunks and scope are still
    // the test's to free. The first chunk was even passed a second time above, after its run.
    FreeChunk(done);
    FreeChunk(raises);
    FreeChunk(yields);
    ReleaseScope(scope);
}

// --- interrupts and failed fibers ---

struct FiberEndTest : ProgramTest {
    // One reference to each function and fiber of a test, released in TearDown, so that a failed
    // assertion does not leak them.
    std::vector<Value> owned;
    Value Keep(Value v) {
        owned.push_back(v);
        return v;
    }
    // The order matters. The queue is emptied first, then the await links of all kept fibers are
    // cut, and only then is anything released. The links are bare pointers between fibers, so
    // cutting them one by one during the release could leave a fiber pointing at one already
    // freed. Releasing backwards lets a fiber go before the function it runs, which was kept
    // earlier.
    void TearDown() override {
        DrainReadyQueue();
        // Functions are in the list too; FiberOf gives null for them and they are skipped.
        for (Value v : owned)
            if (Fiber* f = FiberOf(v)) f->awaitingFiber = f->awaitedFiber = nullptr;
        for (auto it = owned.rbegin(); it != owned.rend(); ++it) ReleaseValue(*it);
        ProgramTest::TearDown();
    }
};

// L: INC_LOCAL 0; LOOP L
const std::vector<uint8_t> kSpin = {OP_INC_LOCAL, 0, OP_LOOP, 5, 0};

TEST_F(FiberEndTest, InterruptBeforeASliceEndsTheFiberSilently) {
    // This code has no end of its own. INC_LOCAL takes bytes 0 and 1 and LOOP bytes 2 to 4, so the
    // position after LOOP is 5, and jumping back by its operand 5 lands on byte 0 again.
    Value fn = Keep(Function("spin", 0, kSpin));
    Value fiber = Keep(FiberWithFrame(fn, {MakeInt(0)}));
    Fiber* f = FiberOf(fiber);
    RequestInterrupt(f);
    // The slice is given a reference of its own, as it would get from the ready queue; the kept
    // one holds the fiber alive for the checks below.
    std::string out = CaptureOutput([&] { RunFiberSlice(Retained(fiber), GetMonotonicMs()); });
    EXPECT_EQ(out, "");
    EXPECT_EQ(f->status, FIBER_STATUS_FINISHED);
    EXPECT_EQ(f->depth, 0);
    // An interrupt asked for on the fiber itself leaves no exception to report, and both interrupt
    // flags are cleared with it.
    EXPECT_FALSE(f->flags & (FIBER_EXCEPTION | FIBER_INTERRUPT_REQUESTED | FIBER_INTERRUPTED));
}

PelkorContext* g_interruptedContext = nullptr;
// Stands in for the host's answer: exactly one context counts as interrupted, and it is recognised
// by address alone.
int ContextInterrupted(PelkorContext* c) { return c == g_interruptedContext; }

TEST_F(FiberEndTest, ContextInterruptRaisesOncePerFiber) {
    Value fn = Keep(Function("spin", 0, kSpin));
    Value fiber = Keep(FiberWithFrame(fn, {MakeInt(0)}));
    Fiber* f = FiberOf(fiber);
    // Any distinct address will do, since the hook only compares the pointer and does not look
    // behind it.
    g_interruptedContext = reinterpret_cast<PelkorContext*>(&owned);
    g_hostHooks.isContextInterrupted = ContextInterrupted;
    CheckInterrupt(f);
    EXPECT_EQ(test::PendingCode(f), -1) << "not its context";
    // Until here the fiber belonged to another context or none, so the hook answered 0 and nothing
    // was raised.
    f->context = g_interruptedContext;
    CheckInterrupt(f);
    EXPECT_EQ(test::PendingCode(f), ERR_INTERRUPTED);
    EXPECT_EQ(test::ErrorTextOf(f->exception), "Execution interrupted by the host application");
    EXPECT_TRUE(f->flags & FIBER_INTERRUPTED);
    // The value itself is compared afterwards, not just its code, because a second raise with the
    // same code would otherwise go unnoticed.
    Value first = f->exception;
    CheckInterrupt(f);
    EXPECT_EQ(f->exception, first) << "FIBER_INTERRUPTED blocks a second one";
}

TEST_F(FiberEndTest, InterruptFromAnotherThreadStopsALoop) {
    Value fn = Keep(Function("spin", 0, kSpin));
    Value fiber = Keep(FiberWithFrame(fn, {MakeInt(0)}));
    Fiber* f = FiberOf(fiber);
    // With the largest quantum the slice practically cannot run out by itself, so what ends the
    // loop is the request from the other thread.
    f->quantum = INT32_MAX;
    std::thread host([f] {
        // The delay lets the loop get going first, so that the request has to be noticed in the
        // middle of a slice and not at its start.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        RequestInterrupt(f);
    });
    RunFiberSlice(Retained(fiber), GetMonotonicMs());
    // The thread uses the bare fiber pointer, so it must be over before TearDown releases the
    // fiber.
    host.join();
    EXPECT_EQ(f->status, FIBER_STATUS_FINISHED);
}

TEST_F(FiberEndTest, AwaitedFibersHandTheirExceptionOver) {
    for (bool cancelled : {false, true}) {
        Value failFn = Keep(Function("fails", 0, {OP_NOP, ILLEGAL}));
        Value failing = Keep(FiberWithFrame(failFn));
        Value waitFn = Keep(Function("waiter", 0, {OP_AWAIT, OP_RETURN}));
        // The failing fiber is placed on the waiter's operand stack, where AWAIT expects its
        // operand, with a reference of its own.
        Value waiter = Keep(FiberWithFrame(waitFn, {}, {Retained(failing)}));
        // The waiter's first slice awaits the failing fiber, which is then queued.
        EnqueueFiber(waiter);
        // Runs exactly one slice instead of the whole queue, to stop at the point where the waiter
        // waits and the failing fiber has not run yet.
        RunFiberSlice(PopReadyFiber(), GetMonotonicMs());
        ASSERT_EQ(FiberOf(waiter)->status, FIBER_STATUS_WAIT_FIBER);
        if (cancelled) {
            // Raised before the fiber's first instruction, so the waiter must receive
            // ERR_CANCELLED and not the illegal instruction that the code would have reached.
            EXPECT_EQ(RaiseOnFiber(failing, ERR_CANCELLED), 1);
        }
        std::string out = CaptureOutput([] { RunToCompletion(); });
        Fiber* f = FiberOf(failing);
        Fiber* w = FiberOf(waiter);
        EXPECT_EQ(f->status, FIBER_STATUS_FINISHED);
        // The exception has moved to the waiter, so the fiber that failed ends with no flag of it
        // left.
        EXPECT_FALSE(f->flags & (FIBER_EXCEPTION | FIBER_INTERRUPTED));
        EXPECT_EQ(w->status, FIBER_STATUS_FINISHED);
        // The waiter got the exception and, not catching it, reports it.
        char expected[64];
        std::snprintf(expected, sizeof expected, "Unhandled exception (code %d)",
                      cancelled ? int(ERR_CANCELLED) : int(ERR_ILLEGAL_INSTRUCTION));
        EXPECT_NE(out.find(expected), std::string::npos) << out;
        // Searches again from one character past the first report; a second hit would mean that
        // the failing fiber had printed the exception as well.
        EXPECT_EQ(out.find("Unhandled exception", out.find(expected) + 1), std::string::npos)
            << "reported once, by the waiter";
    }
}

TEST_F(FiberEndTest, UnawaitedFailuresAreReportedAndOtherFibersGoOn) {
    Value failFn = Keep(Function("fails", 0, {OP_NOP, ILLEGAL}));
    Value failing = Keep(FiberWithFrame(failFn));
    Value okFn = Keep(Function("ok", 0, {OP_ONE, OP_RETURN}));
    Value ok = Keep(FiberWithFrame(okFn));
    // The failing fiber is queued first, so the other one finishes only if the scheduler carries
    // on after a failure.
    EnqueueFiber(failing);
    EnqueueFiber(ok);
    std::string out = CaptureOutput([] { RunToCompletion(); });
    EXPECT_NE(out.find("Unhandled exception (code 16)"), std::string::npos) << out;
    EXPECT_EQ(FiberOf(failing)->status, FIBER_STATUS_FINISHED);
    // Nobody awaited this fiber, so its result is still stored in it.
    EXPECT_EQ(ValueToInt(FiberOf(ok)->resumeValue), 1);
}

// --- destructors through the boundary ---

int g_destructorRuns = 0;
Value CountingDestructor(Value*, int) {
    g_destructorRuns++;
    return VALUE_NONE;
}
// Counts before it raises, so the run is seen even though the call fails.
Value RaisingDestructor(Value*, int) {
    g_destructorRuns++;
    RaiseError(ERR_IO);
    return VALUE_NONE;
}

struct DestructorTest : test::RunningFiberFixture {
    // The destructor is an ordinary method found by the hash of its name. It is defined before the
    // layout is resolved, and instances are made only from the resolved class. The caller releases
    // the class.
    Value ClassWithDestructor(BuiltinHandler h) {
        Value cls = NewClass();
        Value d = NewBuiltinFunction(reinterpret_cast<void*>(h), 0, 0);
        DefineClassMember(cls, HashName("Destructor"), MEMBER_METHOD, d, NewString("Destructor"));
        ResolveClassLayout(cls);
        return cls;
    }
};

TEST_F(DestructorTest, RunsAndKeepsThePendingState) {
    Value cls = ClassWithDestructor(CountingDestructor);
    g_destructorRuns = 0;
    // The new instance has a single reference, so this release ends it and the destructor runs
    // inside the call.
    ReleaseValue(NewInstance(cls));
    EXPECT_EQ(g_destructorRuns, 1);
    // An exception pending on the fiber survives the destructor's call.
    SetFiberError(rf, ERR_IO);
    Value pending = rf->exception;
    ReleaseValue(NewInstance(cls));
    EXPECT_EQ(g_destructorRuns, 2);
    EXPECT_EQ(rf->exception, pending);
    EXPECT_TRUE(rf->flags & FIBER_EXCEPTION);
    ClearPending();
    ReleaseValue(cls);
}

TEST_F(DestructorTest, ARaisingDestructorIsSwallowed) {
    Value cls = ClassWithDestructor(RaisingDestructor);
    g_destructorRuns = 0;
    std::string out;
    // The two streams are captured separately: the report of a swallowed exception must go to
    // standard error and leave the program's own output untouched.
    std::string log =
        CaptureStderr([&] { out = CaptureStdout([&] { ReleaseValue(NewInstance(cls)); }); });
    EXPECT_EQ(g_destructorRuns, 1);
    EXPECT_NE(log.find("[boundary] 'Destructor' callback raised (swallowed)"), std::string::npos)
        << log;
    EXPECT_EQ(out, "");
    EXPECT_NE(log.find("Exception (code "), std::string::npos) << "the exception is reported";
    EXPECT_FALSE(rf->flags & FIBER_EXCEPTION);
    // The frame and operands of the failed callback are gone too, so the interrupted code could go
    // on where it was.
    EXPECT_EQ(rf->depth, 0);
    EXPECT_EQ(g_rt.stack.top, 0u);
    ReleaseValue(cls);
}

TEST_F(DestructorTest, CallValueCatchingReportsWithoutAGuard) {
    Value raises = Function("raises", 0, {OP_NOP, ILLEGAL});
    int raised = 0;
    Value r = VALUE_NONE;
    std::string log = CaptureStderr([&] {
        // With no name given, the message leaves out the quoted part that the destructor's message
        // above has.
        CaptureStdout([&] { r = CallValueCatching(raises, nullptr, 0, nullptr, &raised); });
    });
    EXPECT_EQ(raised, 1);
    // A swallowed exception yields nil, a usable value, rather than VALUE_NONE.
    EXPECT_TRUE(IsNil(r));
    EXPECT_NE(log.find("[boundary] callback raised exception (swallowed)"), std::string::npos)
        << log;
    EXPECT_FALSE(rf->flags & FIBER_EXCEPTION);
    Value one = Function("one", 0, {OP_ONE, OP_RETURN});
    r = CallValueCatching(one, nullptr, 0, "one", &raised);
    // The flag still held 1 from the call before, so a successful call must reset it and not
    // merely leave it alone.
    EXPECT_EQ(raised, 0);
    EXPECT_EQ(ValueToInt(r), 1);
    ReleaseValue(one);
    ReleaseValue(raises);
}

}  // namespace
}  // namespace pelkor

namespace pelkor {
namespace {

// Whole programs compiled from source: Main's exit code is what they compute.
struct CompiledProgramTest : test::VmFixture {
    int Run(const char* source, std::string* out = nullptr) {
        // Programs the engine must handle although the analyser would refuse them.
        Chunk* chunk =
            test::CompileUnchecked(source, "t.pk", COMPILE_MODULE, &DEFAULT_ANALYSIS_OPTIONS);
        EXPECT_NE(chunk, nullptr) << source;
        // EXPECT_NE records the failure but carries on, so the null chunk has to be turned away
        // here before it is run.
        if (!chunk) return -1000;
        int r = 0;
        std::string printed = test::CaptureOutput([&] { r = RunProgram(chunk, MAIN_NAME_HASH); });
        if (out) *out = printed;
        return r;
    }
};

// A builtin that runs the chunk again from inside its own run, one host frame
// deeper each time, until the host fiber's frames are used up.
Chunk* g_againChunk = nullptr;
Scope* g_againScope = nullptr;
std::vector<int> g_againCodes;
// The code is stored after the nested run has returned, so the vector fills from the innermost run
// outwards. Returning nil whatever the code was keeps a failed run from failing the one around it.
Value RunAgain(Value*, int) {
    g_againCodes.push_back(
        RunChunkInContext(g_againChunk, g_againScope, nullptr, nullptr, nullptr));
    return NilValue();
}

TEST_F(CompiledProgramTest, ChunkRunWithEveryHostFrameInUseRaisesStackError) {
    g_againScope = NewChildScope(g_rootScope);
    DefineInScope(g_rootScope, HashName("Again"),
                  NewBuiltinFunction(reinterpret_cast<void*>(&RunAgain), 0, 0));
    // Again exists only in the root scope at run time, hence the unchecked compile. The call sits
    // in a global's initialiser, so running the chunk is enough to start the next level.
    g_againChunk = test::CompileUnchecked("global r = Again();", "again.pk", COMPILE_MODULE);
    ASSERT_NE(g_againChunk, nullptr);
    g_againCodes.clear();
    int code = 0;
    std::string out = test::CaptureOutput(
        [&] { code = RunChunkInContext(g_againChunk, g_againScope, nullptr, nullptr, nullptr); });
    EXPECT_EQ(code, CHUNK_RUN_OK);
    // Each chunk run holds one host frame. With 4 frames, the run below and three nested ones
    // would take them all; the fourth call of Again finds none and raises. That makes four stored
    // codes, the first one RAISED and three OK, while the outermost run's code is in the variable
    // and not in the vector.
    ASSERT_EQ(g_againCodes.size(), size_t(g_rt.newFiberLimits.maxFrames));
    EXPECT_EQ(g_againCodes.front(), CHUNK_RUN_RAISED) << "the innermost run found no frame";
    for (size_t i = 1; i < g_againCodes.size(); i++) EXPECT_EQ(g_againCodes[i], CHUNK_RUN_OK);
    // The innermost failure is printed where it happens, although every run around it succeeds.
    EXPECT_NE(out.find("Exception (code 12)"), std::string::npos) << out;
    Fiber* h = FiberOf(vm->scheduler->hostFiber);
    EXPECT_EQ(h->depth, 0);
    EXPECT_EQ(g_rt.currentFiber, nullptr);
    FreeChunk(g_againChunk);
    ReleaseScope(g_againScope);
}

TEST_F(CompiledProgramTest, ResultCodesOfWholePrograms) {
    // Where a wrong rule would still give a number, the sources are built to give a different one.
    // The loop closures return 0 and 1, so 0 * 10 + 1 + 100 is 101; one i shared by both would
    // give 2 twice and 122. The closure that stores 5 in x leaves the outer x at 1, so the result
    // is 51; a shared x would give 55.
    const struct {
        const char* source;
        int result;
        const char* printed;  // a text standard output must hold, or NULL for none at all
    } cases[] = {
        {"fn Main() { return 3; }", 3, nullptr},
        {"fn Main() { return 3.9; }", 3, nullptr},
        {"fn Main() { return \"seven\"; }", 0, nullptr},
        {"fn Main() { }", 0, nullptr},
        {"fn NotMain() { return 3; }", RUN_NO_MAIN, nullptr},
        {"global g = 1 / 0;\nfn Main() { return 3; }", RUN_TOP_LEVEL_FAILED,
         "Unhandled exception (code 1)"},
        // Main ending by an uncaught exception fails the run as the top level does.
        {"fn Main() { let z = 0; return 4 / z; }", RUN_MAIN_FAILED, "Unhandled exception (code 1)"},
        // Closures: each made closure keeps its own captured values.
        {"fn Make(v) { return fn() => v; }\n"
         "fn Main() { let a = Make(3); let b = Make(4); return a() * 10 + b(); }",
         34, nullptr},
        {"fn Main() { let a = nil; let b = nil;\n"
         "  for (let i = 0; i < 2; i += 1) { if (i == 0) { a = fn() => i; } else { b = fn() => i; "
         "} }\n"
         "  return a() * 10 + b() + 100; }",
         101, nullptr},
        // A closure's store goes to its own binding only.
        {"fn Main() { let x = 1; let f = fn() { x = 5; return x; }; let r = f(); return r * 10 + "
         "x; }",
         51, nullptr},
        // Await: only the final result comes back, however often it yields.
        {"async fn Work(n) { yield 1; yield 2; return n + 10; }\n"
         "fn Main() { let f = Work(5); let r = await f; return r; }",
         15, nullptr},
        // A finished fiber gives its result once, then nil.
        {"async fn Work(n) { return n; }\n"
         "fn Main() { let f = Work(6); let a = await f; let b = await f;\n"
         "  if (b == nil) { return a; } return 0; }",
         6, nullptr},
        // An awaited fiber's exception goes to the awaiting one.
        {"async fn Bad() { let z = 0; return 1 / z; }\n"
         "fn Main() { try { await Bad(); } catch (e) { return 7; } return 1; }",
         7, nullptr},
        {"fn Main() { await 5; return 1; }", RUN_MAIN_FAILED, "Unhandled exception (code 3)"},
        {"fn Main() { let x = await nil; if (x == nil) { return 5; } return 1; }", 5, nullptr},
        // An async call nobody awaits never runs.
        {"global ran = 0;\nasync fn Never() { ran = 1; }\n"
         "fn Main() { let f = Never(); return ran + 2; }",
         2, nullptr},
        // Argument checks of typed parameters at run time.
        {"fn Twice(n: int) { return n * 2; }\nfn Main() { return Twice(4); }", 8, nullptr},
        {"fn Twice(n: int) { return n * 2; }\nfn Main() { return Twice(\"4\"); }", RUN_MAIN_FAILED,
         "Unhandled exception (code 3)"},
        {"fn Twice(n: int) { return n; }\nfn Main() { if (Twice(nil) == nil) { return 9; } return "
         "1; }",
         9, nullptr},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(Run(c.source, &out), c.result) << c.source << "\n" << out;
        if (c.printed) {
            EXPECT_NE(out.find(c.printed), std::string::npos) << c.source << "\n" << out;
        } else {
            // A case without expected text must print nothing at all, so a stray report fails it
            // even when the exit code is right.
            EXPECT_EQ(out, "") << c.source;
        }
        // Each program gets a VM of its own, because globals and fibers of one case would
        // otherwise still be there in the next. The restart also follows the last case, which
        // leaves the fixture with a running VM to tear down.
        test::StopVm(vm);
        VmConfig config = test::QuietConfig();
        // ASSERT ends the whole test here, since the remaining cases could not run without a VM.
        ASSERT_EQ(test::StartVm(&vm, &config), 0);
    }
}

}  // namespace
}  // namespace pelkor
