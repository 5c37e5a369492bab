// Calls and returns on hand-built chunks: optional parameters on every call
// path, the constructor's result rule, recursion up to the frame limit and
// the error beyond it, tail calls in constant frame depth, native entries
// (never past a forwarding target), builtin and host calls with the module
// check, and plug-in calls through the system library's hooks.  Everything
// runs through the threaded dispatch and the switch form of the same body.
#include <csetjmp>
#include <string>
#include <vector>

#include "core/class.h"
#include "core/modules.h"
#include "dispatch_test_support.h"
#include "vm/bridge.h"
#include "vm/builtin_call.h"
#include "vm/ffi_call.h"
#include "vm/hooks.h"

namespace pelkor {
// The definition comes from the include of the interpreter source at the end. It is declared
// outside the unnamed namespace so that the declaration and that definition name the same
// function.
void ExecuteSwitched(int32_t mode);

namespace {

using test::Asm;
using test::Describe;
using test::Operand;

// The test parameter is the execute function, so each test body runs once for every dispatch form.
// Call and Outcome hand that function on to the shared fixture.
struct CallsTest : test::DispatchFixture, ::testing::WithParamInterface<test::ExecuteFn> {
    // One reference for each kept value, given back in TearDown while the base fixture is still
    // set up.
    std::vector<Value> owned;
    void TearDown() override {
        for (Value v : owned) ReleaseValue(v);
        InstallServiceHooks({});
        test::DispatchFixture::TearDown();
    }
    // Takes over the caller's reference without adding one, so a test must not release a kept
    // value itself unless it retained it first.
    Value Keep(Value v) {
        owned.push_back(v);
        return v;
    }
    // Runs fn and gives its result as text: a kind letter and the value, such as i:5, s:text or
    // b:1, with n alone for nil and E: with the error code when the call raised. The argument
    // values are handed over to the call.
    std::string Outcome(Value fn, std::vector<Value> args) {
        return DispatchFixture::Outcome(fn, std::move(args), GetParam());
    }
    // A function constant of chunk (the pool takes its own reference).
    static uint16_t FnConst(Chunk* chunk, Value fn) {
        RetainValue(fn);
        return test::AddConst(chunk, fn);
    }
    // A caller running code, built after its constants are added by make.
    template <typename Make>
    Value Caller(int arity, Make make) {
        Chunk* chunk = nullptr;
        // The function starts with no code, because the instructions hold constant indexes that
        // exist only once make has filled the pool. SetCode puts the finished bytes in last.
        Value fn = Keep(test::Function("caller", arity, {}, 32, &chunk));
        Asm m;
        make(chunk, m);
        test::SetCode(chunk, m.bytes());
        return fn;
    }
    // Makes the parameters from index from onwards optional, overwriting their types; with arity 3
    // and from 1 these are the second and third. The summary is derived from paramTypes, so it has
    // to be updated after the change.
    static void Optional(Value fn, int from) {
        FunctionRecord* r = GetFunctionRecord(fn);
        for (int i = from; i < r->arity; i++) r->paramTypes[i] = PARAM_OPTIONAL;
        UpdateParamSummary(r);
    }
};

// "<slot a>|<slot b is nil>|<slot c is nil>" of a frame.
void DescribeSlots(Asm& m, int a, int b, int c) {
    // Slots holding 5, nil and nil give 5truetrue. A missing argument whose slot kept an old value
    // would show as false.
    m.op(OP_GET_LOCAL).u8(a);
    for (int s : {b, c}) m.op(OP_GET_LOCAL).u8(s).op(OP_NIL).op(OP_EQUAL);
    m.op(OP_CONCAT_N).u8(3).op(OP_RETURN);
}

TEST_P(CallsTest, OptionalParametersAreNilOnEveryCallPath) {
    // opt(a, b?, c?) and its method form m(b?, c?) with this in slot 0.
    Asm body;
    // The same slots suit both functions: for opt they are a, b and c, while in the method this
    // takes slot 0 and its two parameters take slots 1 and 2.
    DescribeSlots(body, 0, 1, 2);
    Value opt = Keep(test::Function("opt", 3, body.bytes()));
    Optional(opt, 1);
    Asm methodBody;
    DescribeSlots(methodBody, 0, 1, 2);
    Value method = Keep(test::Function("m", 2, methodBody.bytes()));
    GetFunctionRecord(method)->flags |= FN_METHOD;
    Optional(method, 0);
    // Its own body returns nil, so a call that failed to follow the forwarding target would give n
    // instead of the expected text.
    Value forwarder = Keep(test::Function("old", 3, {OP_NIL, OP_RETURN}));
    GetFunctionRecord(forwarder)->forward = opt;
    // The forward field holds a reference of its own, besides the one kept for TearDown.
    RetainValue(opt);
    // Flagged as a method but called as a plain value, with no receiver. The 5 then lands in slot
    // 0, which is why its optional parameters start at 1.
    Value asMethod = Keep(test::Function("asMethod", 3, body.bytes()));
    GetFunctionRecord(asMethod)->flags |= FN_METHOD;
    Optional(asMethod, 1);
    // This reference is the one the root scope holds; the kept one is released separately.
    RetainValue(opt);
    DefineInScope(g_rootScope, HashName("opt"), opt);
    // The receiver 5 fills slot 0, so a call with no arguments describes the same slots as opt(5).
    Value bound = Keep(NewBoundMethod(MakeInt(5), method));

    // Every caller passes only the first value by its own route, and all of them must give the
    // same text.
    struct Path {
        const char* name;
        Value caller;
    } paths[] = {
        {"CALL",
         Caller(0,
                [&](Chunk* k, Asm& m) {
                    m.op(OP_IMM8).i8(5).op(OP_CONSTANT).u16(FnConst(k, opt)).op(OP_CALL).u8(1);
                    m.op(OP_RETURN);
                })},
        {"CALL_TYPED",
         Caller(
             0,
             [&](Chunk* k, Asm& m) {
                 m.op(OP_IMM8).i8(5).op(OP_CONSTANT).u16(FnConst(k, opt)).op(OP_CALL_TYPED).u8(1);
                 m.op(OP_RETURN);
             })},
        {"CALL_GLOBAL", Caller(0,
                               [&](Chunk* k, Asm& m) {
                                   // This opcode carries the constant index of the name, so only
                                   // the arguments are pushed and the function is found through
                                   // the root scope.
                                   m.op(OP_IMM8)
                                       .i8(5)
                                       .op(OP_CALL_GLOBAL)
                                       .u16(test::AddConst(k, NewString("opt")))
                                       .u8(1);
                                   m.op(OP_RETURN);
                               })},
        {"CallValue after forwarding",
         Caller(
             0,
             [&](Chunk* k, Asm& m) {
                 m.op(OP_IMM8).i8(5).op(OP_CONSTANT).u16(FnConst(k, forwarder)).op(OP_CALL).u8(1);
                 m.op(OP_RETURN);
             })},
        {"CallValue of a method function",
         Caller(0,
                [&](Chunk* k, Asm& m) {
                    m.op(OP_IMM8).i8(5).op(OP_CONSTANT).u16(FnConst(k, asMethod)).op(OP_CALL).u8(1);
                    m.op(OP_RETURN);
                })},
        {"bound method",
         Caller(0,
                [&](Chunk* k, Asm& m) {
                    m.op(OP_CONSTANT).u16(FnConst(k, bound)).op(OP_CALL).u8(0).op(OP_RETURN);
                })},
        {"TAIL_CALL",
         Caller(0,
                [&](Chunk* k, Asm& m) {
                    m.op(OP_IMM8).i8(5).op(OP_CONSTANT).u16(FnConst(k, opt)).op(OP_TAIL_CALL).u8(1);
                    // No RETURN is needed here: a tail call gives the callee's result to whoever
                    // called this function.
                    m.op(OP_NOP);
                })},
        {"TAIL_CALL of a bound method",
         Caller(0,
                [&](Chunk* k, Asm& m) {
                    m.op(OP_CONSTANT).u16(FnConst(k, bound)).op(OP_TAIL_CALL).u8(0).op(OP_NOP);
                })},
    };
    for (const Path& p : paths) {
        SCOPED_TRACE(p.name);
        EXPECT_EQ(Outcome(p.caller, {}), "s:5truetrue");
        // No call path may leave a frame behind.
        EXPECT_EQ(rf->depth, 0);
    }

    // The running function calling itself with fewer arguments: the slots of
    // the missing ones held strings before.
    for (uint8_t op : {OP_CALL_SELF, OP_TAIL_SELF}) {
        SCOPED_TRACE(OpcodeName(op));
        Asm m;
        // The jump is taken when the comparison fails. On the first entry slot 0 is 0, so control
        // goes to again and calls with 7; on the second entry 7 differs from 0 and the slots are
        // described.
        m.op(OP_CMP_JUMP_LC).u8(0).u8(CMP_NE).i8(0).fwd("again");
        DescribeSlots(m, 0, 1, 2);
        m.label("again").op(OP_IMM8).i8(7).op(op).u8(1);
        // Only the ordinary self call comes back here with a result to return; the tail form has
        // reused the frame.
        if (op == OP_CALL_SELF) m.op(OP_RETURN);
        Value self = Keep(test::Function("self", 3, m.bytes()));
        Optional(self, 1);
        // Slots 1 and 2 start out holding strings, so a self call that did not set them to nil
        // would give false for both.
        EXPECT_EQ(Outcome(self, {MakeInt(0), NewString("b"), NewString("c")}), "s:7truetrue");
    }
}

// A callee opening with FILENAME, FUNCNAME and LINE, entered by each plain
// push: the opening's effects hold on every entry, and it runs as
// instructions (printing, stopping at the line) when verbose tracing or a
// debugger asks for it.
TEST_P(CallsTest, AnOpeningRunsAsInstructionsUnderTracingOrADebugger) {
    // callee(n): returns 1 when n is 0, else callee(0) through CALL_SELF.
    Chunk* k = nullptr;
    // Created without code, as the opening instructions need the indexes of the two constants
    // added next.
    Value callee = Keep(test::Function("callee", 1, {}, 16, &k));
    const uint16_t file = test::AddConst(k, NewString("lib.pk"));
    const uint16_t name = test::AddConst(k, NewString("callee"));
    Asm body;
    body.op(OP_FILENAME).u16(file).op(OP_FUNCNAME).u16(name).op(OP_LINE).u16(7);
    // With 5 the comparison fails and control goes to again, which calls callee(0); that second
    // entry falls through and returns 1, the result of the whole call.
    body.op(OP_CMP_JUMP_LC).u8(0).u8(CMP_EQ).i8(0).fwd("again");
    body.op(OP_IMM8).i8(1).op(OP_RETURN);
    body.label("again").op(OP_IMM8).i8(0).op(OP_CALL_SELF).u8(1).op(OP_RETURN);
    test::SetCode(k, body.bytes());
    RetainValue(callee);
    DefineInScope(g_rootScope, HashName("callee"), callee);

    struct Path {
        const char* name;
        Value caller;
    } paths[] = {
        {"CALL", Caller(0,
                        [&](Chunk* c, Asm& m) {
                            m.op(OP_IMM8).i8(5).op(OP_CONSTANT).u16(FnConst(c, callee));
                            m.op(OP_CALL).u8(1).op(OP_RETURN);
                        })},
        {"CALL_TYPED", Caller(0,
                              [&](Chunk* c, Asm& m) {
                                  m.op(OP_IMM8).i8(5).op(OP_CONSTANT).u16(FnConst(c, callee));
                                  m.op(OP_CALL_TYPED).u8(1).op(OP_RETURN);
                              })},
        {"CALL_GLOBAL", Caller(0,
                               [&](Chunk* c, Asm& m) {
                                   m.op(OP_IMM8).i8(5).op(OP_CALL_GLOBAL);
                                   m.u16(test::AddConst(c, NewString("callee"))).u8(1);
                                   m.op(OP_RETURN);
                               })},
    };
    const test::LineStopRecorder recorder;
    // Each path enters the callee twice: from the caller, then from itself.
    const std::string traced =
        "[Debug] Current file: lib.pk\n[Debug] Entering function: callee\n"
        "[Debug] Current file: lib.pk\n[Debug] Entering function: callee\n";
    // The expected output and stops hold two entries per run, one for the call and one for
    // CALL_SELF. The plain mode expects neither output nor a stop, yet the opening must still take
    // effect there.
    const test::OpeningMode modes[] = {
        {"plain", 0, 0, "", {}},
        {"verbose tracing", OPT_VERBOSE2, 0, traced, {}},
        {"debugger", 0, 1, "", {"callee:7", "callee:7"}},
    };
    // Read once before the loop, so every mode starts from the same options and not from those of
    // the mode before it.
    const OptionBits before = vm->options;
    for (const test::OpeningMode& mode : modes) {
        for (const Path& p : paths) {
            SCOPED_TRACE(std::string(mode.name) + " / " + p.name);
            // Cleared before each run. Otherwise the name set by an earlier run would hide an
            // entry that skipped the effect of FILENAME.
            k->sourceName = nullptr;
            std::string outcome;
            // The helper returns the printed text, so the call's result comes back through the
            // captured outcome.
            const std::string printed =
                test::RunInOpeningMode(mode, before, [&] { outcome = Outcome(p.caller, {}); });
            EXPECT_EQ(outcome, "i:1");
            EXPECT_EQ(printed, mode.printed);
            EXPECT_EQ(test::LineStopRecorder::Stops(), mode.stops);
            ASSERT_NE(k->sourceName, nullptr);
            EXPECT_STREQ(k->sourceName, "lib.pk");
            EXPECT_EQ(rf->depth, 0);
        }
    }
}

TEST_P(CallsTest, CountChecksRefuseTooFewAndTooManyArguments) {
    Value two = Keep(test::Function("two", 2, {OP_GET_LOCAL1, OP_RETURN}));
    Optional(two, 1);
    // With one required and one optional parameter the valid counts are 1 and 2; 0 and 3 lie just
    // outside on either side.
    for (int n : {0, 3}) {
        SCOPED_TRACE(n);
        Value caller = Caller(0, [&](Chunk* k, Asm& m) {
            for (int i = 0; i < n; i++) m.op(OP_ONE);
            m.op(OP_CONSTANT).u16(FnConst(k, two)).op(OP_CALL).u8(n).op(OP_RETURN);
        });
        const std::string log = test::CaptureStderr([&] {
            // The message texts are looked for in the log, so verbose output is turned on for this
            // run only and turned off again inside the capture.
            SetVmOptions(vm->options | OPT_VERBOSE);
            EXPECT_EQ(Outcome(caller, {}), "E:3");
            SetVmOptions(vm->options & ~OPT_VERBOSE);
        });
        EXPECT_NE(log.find(n == 0 ? "Function expects at least 1 arguments, got 0"
                                  : "Function expects at most 2 arguments, got 3"),
                  std::string::npos)
            << log;
    }
    // Calling nothing callable: an unbound name, an integer.
    Value unbound = Caller(0, [&](Chunk* k, Asm& m) {
        m.op(OP_CALL_GLOBAL).u16(test::AddConst(k, NewString("nowhere"))).u8(0).op(OP_RETURN);
    });
    // Call, unlike Outcome, leaves the error pending, so its code and text can be read. The test
    // must then clean up by hand.
    Call(unbound, {}, GetParam());
    EXPECT_EQ(PendingCode(), ERR_RUNTIME);
    EXPECT_EQ(PendingText(), "Call to non-callable value (got nil)");
    // The exception, the frames and the operands left by the failed call all go before the next
    // call, which would otherwise start on top of them.
    ClearPending();
    UnwindTo(0, 0, -1);
    while (g_rt.stack.top > 0) DropOperand();
    Value number =
        Caller(0, [&](Chunk*, Asm& m) { m.op(OP_IMM8).i8(1).op(OP_CALL).u8(0).op(OP_RETURN); });
    Call(number, {}, GetParam());
    EXPECT_EQ(PendingText(), "Call to non-callable value (got int)");
}

TEST_P(CallsTest, ConstructorsYieldTheirInstanceWhateverTheyReturn) {
    Value cls = Keep(NewClass());
    // The three bodies cover three return instructions. The last one stores 5 in slot 1, next to
    // this in slot 0, and returns it from there.
    struct Case {
        const char* name;
        std::vector<uint8_t> body;
    } cases[] = {
        {"RETURN", {OP_IMM8, 5, OP_RETURN}},
        {"RETURN_NIL", {OP_RETURN_NIL}},
        {"RETURN_L", {OP_IMM8, 5, OP_SET_LOCAL1, OP_RETURN_L, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Constructor and Plain share the same code and differ only in FN_CONSTRUCTOR, so a
        // difference in their results comes from that flag.
        Value ctor = Keep(test::Function("Constructor", 0, c.body));
        GetFunctionRecord(ctor)->flags |= FN_METHOD | FN_CONSTRUCTOR;
        Value plain = Keep(test::Function("Plain", 0, c.body));
        GetFunctionRecord(plain)->flags |= FN_METHOD;
        Value instance = Keep(NewInstance(cls));
        Value bound = NewBoundMethod(instance, ctor);
        Value made = Call(bound, {}, GetParam());
        // The bound method is released before the result is looked at, so the result has to carry
        // a reference of its own.
        ReleaseValue(bound);
        EXPECT_EQ(made, instance);
        // Gives back the reference returned by the call; the instance itself stays alive through
        // the kept one.
        ReleaseValue(made);
        bound = NewBoundMethod(instance, plain);
        Value other = Call(bound, {}, GetParam());
        ReleaseValue(bound);
        // Without the constructor flag the body decides the result: nil for RETURN_NIL and 5 for
        // the other two.
        EXPECT_EQ(Describe(other), c.body[0] == OP_RETURN_NIL ? "n" : "i:5");
        ReleaseValue(other);
    }
}

struct RecursionCase {
    const char* name;
    uint8_t op;
};

TEST_P(CallsTest, RecursionRunsUpToTheFrameLimitAndRaisesBeyondIt) {
    // The argument values below are chosen for a capacity of 64 frames; with another capacity they
    // would no longer lie on the limit.
    ASSERT_EQ(rf->frameCapacity, 64);
    for (uint8_t op : {OP_CALL_SELF, OP_CALL, OP_CALL_GLOBAL}) {
        SCOPED_TRACE(OpcodeName(op));
        // depth(n): n == 0 ? 0 : depth(n - 1) + 1
        Chunk* chunk = nullptr;
        Value depth = Keep(test::Function("depth", 1, {}, 8, &chunk));
        Asm m;
        // When n is 0 the comparison holds, and slot 0, which is then 0 itself, is returned as the
        // base value.
        m.op(OP_CMP_JUMP_LC).u8(0).u8(CMP_EQ).i8(0).fwd("recurse").op(OP_GET_LOCAL0).op(OP_RETURN);
        m.label("recurse").op(OP_ARITH_L_IMM8).u8(0).u8(BINOP_SUB).i8(1);
        if (op == OP_CALL_SELF) m.op(OP_CALL_SELF).u8(1);
        // The function is a constant in its own pool here, so it is pushed before the call, while
        // CALL_SELF needs no callee operand.
        if (op == OP_CALL) m.op(OP_CONSTANT).u16(FnConst(chunk, depth)).op(OP_CALL).u8(1);
        if (op == OP_CALL_GLOBAL)
            m.op(OP_CALL_GLOBAL).u16(test::AddConst(chunk, NewString("depth"))).u8(1);
        // The addition still has to run after the inner call returns, so each level keeps its own
        // frame and the depth grows with n.
        m.op(OP_ARITH_IMM8).u8(BINOP_ADD).i8(1).op(OP_RETURN);
        test::SetCode(chunk, m.bytes());
        RetainValue(depth);
        DefineInScope(g_rootScope, HashName("depth"), depth);
        // The outermost call is frame 1: 63 more fit.
        EXPECT_EQ(Outcome(depth, {MakeInt(63)}), "i:63");
        // With n = 64 the calls from 64 down to 0 would need 65 frames, one more than fit.
        EXPECT_EQ(Call(depth, {MakeInt(64)}, GetParam()), VALUE_NONE);
        EXPECT_EQ(PendingCode(), ERR_STACK);
        EXPECT_EQ(rf->depth, 64);  // raised in the caller, the frames left for unwinding
        // The failed run leaves 64 frames and their operands, which must be gone before the
        // guarded caller runs on the same fiber.
        ClearPending();
        UnwindTo(0, 0, -1);
        while (g_rt.stack.top > 0) DropOperand();
        // A try in a caller catches it.
        Value guarded = Caller(1, [&](Chunk* k, Asm& g) {
            // The operands are the address of the catch block, the slot that receives the
            // exception, here 1, and the address of the finally block.
            g.op(OP_TRY_BEGIN).abs("catch").u8(1).abs("finally");
            g.op(OP_GET_LOCAL0).op(OP_CONSTANT).u16(FnConst(k, depth)).op(OP_CALL).u8(1);
            // Slot 0 carries the outcome on both ways: the call's result when nothing is raised,
            // or -1 when the catch block overwrites it. The code after finally returns that slot.
            g.op(OP_SET_LOCAL0).op(OP_TRY_END);
            g.label("catch")
                .op(OP_CATCH_BEGIN)
                .op(OP_IMM8)
                .i8(-1)
                .op(OP_SET_LOCAL0)
                .op(OP_CATCH_END);
            g.label("finally")
                .op(OP_FINALLY_BEGIN)
                .op(OP_FINALLY_END)
                .op(OP_GET_LOCAL0)
                .op(OP_RETURN);
        });
        GetFunctionRecord(guarded)->arity = 2;  // slot 1 receives the exception
        // 200 needs far more than 64 frames, so the catch block gives -1.
        EXPECT_EQ(Outcome(guarded, {MakeInt(200), NilValue()}), "i:-1");
        // The guarded caller and the 51 calls from 50 down to 0 take 52 frames, so nothing is
        // raised. It also shows that the fiber can be used again after a caught overflow.
        EXPECT_EQ(Outcome(guarded, {MakeInt(50), NilValue()}), "i:50");
    }
}

TEST_P(CallsTest, TailCallsRunInConstantFrameDepth) {
    // count(n, acc): n == 0 ? acc : count(n - 1, acc + 1), by TAIL_SELF.
    Asm self;
    self.op(OP_CMP_JUMP_LC).u8(0).u8(CMP_EQ).i8(0).fwd("again").op(OP_GET_LOCAL1).op(OP_RETURN);
    // Both new arguments are computed on the operand stack from the old slots, and only then does
    // TAIL_SELF replace the slots. Each step therefore sees a matching n and acc.
    self.label("again").op(OP_ARITH_L_IMM8).u8(0).u8(BINOP_SUB).i8(1);
    self.op(OP_ARITH_L_IMM8).u8(1).u8(BINOP_ADD).i8(1).op(OP_TAIL_SELF).u8(2);
    Value count = Keep(test::Function("count", 2, self.bytes()));
    // The count is far above the 64 frames of the fiber, so the run can finish only if each step
    // reuses the frame.
    EXPECT_EQ(Outcome(count, {MakeInt(100000), MakeInt(0)}), "i:100000");

    // even(n) / odd(n) calling each other by TAIL_CALL through globals.
    for (const char* name : {"even", "odd"}) {
        const bool even = name[0] == 'e';
        Chunk* chunk = nullptr;
        Value fn = Keep(test::Function(name, 1, {}, 8, &chunk));
        Asm m;
        m.op(OP_CMP_JUMP_LC).u8(0).u8(CMP_EQ).i8(0).fwd("again");
        // At 0 the function that happens to be running answers: even gives true and odd gives
        // false.
        m.op(even ? OP_TRUE : OP_FALSE).op(OP_RETURN);
        m.label("again").op(OP_ARITH_L_IMM8).u8(0).u8(BINOP_SUB).i8(1);
        // The other function is found by name at run time, so even can be built before odd is
        // defined.
        m.op(OP_GET_GLOBAL).u16(test::AddConst(chunk, NewString(even ? "odd" : "even")));
        m.op(OP_TAIL_CALL).u8(1).op(OP_NOP);
        test::SetCode(chunk, m.bytes());
        RetainValue(fn);
        DefineInScope(g_rootScope, HashName(name), fn);
    }
    Value even = LookupInScope(g_rootScope, HashName("even"));
    // After 10001 switches the run ends in odd(0), which is false; with 10000 it ends in even(0),
    // which is true.
    EXPECT_EQ(Outcome(even, {MakeInt(10001)}), "b:0");
    EXPECT_EQ(Outcome(even, {MakeInt(10000)}), "b:1");

    // A method calling itself through a bound method passed along: the
    // callee's frame takes the caller's place.
    Asm bm;
    // Slot 0 is this, slot 1 the bound method passed along and slot 2 the counter. At zero the
    // receiver is returned.
    bm.op(OP_CMP_JUMP_LC).u8(2).u8(CMP_EQ).i8(0).fwd("again").op(OP_GET_LOCAL0).op(OP_RETURN);
    // Pushes the two arguments, the bound method and the counter less one, and then the bound
    // method once more as the callee.
    bm.label("again").op(OP_GET_LOCAL1).op(OP_ARITH_L_IMM8).u8(2).u8(BINOP_SUB).i8(1);
    bm.op(OP_GET_LOCAL1).op(OP_TAIL_CALL).u8(2).op(OP_NOP);
    Value method = Keep(test::Function("down", 2, bm.bytes()));
    GetFunctionRecord(method)->flags |= FN_METHOD;
    Value receiver = NewString("receiver");
    Value bound = Keep(NewBoundMethod(receiver, method));
    // The bound method holds its own reference to the receiver, so the local one can go.
    ReleaseValue(receiver);
    // The bound method is also passed as an argument, and the call takes over its arguments; this
    // reference is for that use, as the kept one is released in TearDown.
    RetainValue(bound);
    // Getting the receiver back after 5000 tail calls shows that slot 0 is filled with this each
    // time the frame is reused.
    EXPECT_EQ(Outcome(bound, {bound, MakeInt(5000)}), "s:receiver");
    // -1 means that no try block is active.
    EXPECT_EQ(rf->tryIndex, -1);
}

TEST_P(CallsTest, TailCallOfABuiltinReturnsItsResultFromTheCaller) {
    static auto twice = [](Value* args, int n) -> Value {
        return n == 1 ? MakeInt(2 * ValueToInt(args[0])) : VALUE_NONE;
    };
    Value builtin = Keep(NewBuiltinFunction(reinterpret_cast<void*>(+twice), 1, 0));
    // This builtin takes no arguments and returns VALUE_NONE, meaning no result at all.
    Value quiet = Keep(NewBuiltinFunction(
        reinterpret_cast<void*>(+[](Value*, int) -> Value { return VALUE_NONE; }), 0, 0));
    Value tail = Caller(1, [&](Chunk* k, Asm& m) {
        m.op(OP_GET_LOCAL0)
            .op(OP_CONSTANT)
            .u16(FnConst(k, builtin))
            .op(OP_TAIL_CALL)
            .u8(1)
            .op(OP_NOP);
    });
    Value outer = Caller(0, [&](Chunk* k, Asm& m) {
        m.op(OP_IMM8).i8(21).op(OP_CONSTANT).u16(FnConst(k, tail)).op(OP_CALL).u8(1);
        // Adding 0 leaves the value as it is, but it needs the result on outer's operand stack. It
        // shows that the tail call returned from tail into outer, with 2 * 21 = 42.
        m.op(OP_ARITH_IMM8).u8(BINOP_ADD).i8(0).op(OP_RETURN);
    });
    EXPECT_EQ(Outcome(outer, {}), "i:42");
    // A builtin that returns nothing still leaves a result to return: nil.
    Value silent = Caller(0, [&](Chunk* k, Asm& m) {
        m.op(OP_CONSTANT).u16(FnConst(k, quiet)).op(OP_TAIL_CALL).u8(0).op(OP_NOP);
    });
    EXPECT_EQ(Outcome(silent, {}), "n");
}

TEST_P(CallsTest, AReturnUnderANestedRunLeavesItWithTheResult) {
    // apply(f, x) is a builtin that calls f(x) from native code and adds 1.
    static auto apply = [](Value* args, int n) -> Value {
        if (n != 2) return VALUE_NONE;
        // The argument goes first and the function last, because CallWithStackArgs takes the
        // callee from the top of the stack.
        PushOperand(args[1]);
        PushOperand(args[0]);
        Value r = CallWithStackArgs(1);
        // VALUE_NONE is not a result, so it is passed on before anything tries to read it as an
        // integer.
        if (r == VALUE_NONE) return VALUE_NONE;
        Value sum = MakeInt(ValueToInt(r) + 1);
        ReleaseValue(r);
        return sum;
    };
    Value builtin = Keep(NewBuiltinFunction(reinterpret_cast<void*>(+apply), 2, 0));
    Value twice =
        Keep(test::Function("twice", 1, {OP_GET_LOCAL0, OP_ARITH_IMM8, BINOP_MUL, 2, OP_RETURN}));
    Value caller = Caller(0, [&](Chunk* k, Asm& m) {
        m.op(OP_CONSTANT).u16(FnConst(k, twice)).op(OP_IMM8).i8(20);
        m.op(OP_CONSTANT).u16(FnConst(k, builtin)).op(OP_CALL).u8(2).op(OP_RETURN);
    });
    // twice(20) gives 40 and apply adds 1. The return inside the nested run must go back to the
    // native code and not on into the caller's bytecode.
    EXPECT_EQ(Outcome(caller, {}), "i:41");
    // The nested run must leave neither a frame nor an operand behind on the fiber it shares with
    // the outer run.
    EXPECT_EQ(rf->depth, 0);
    EXPECT_EQ(g_rt.stack.top, 0u);
}

// Answers native only for exactly one small integer. An entry with anything else would show as a
// question mark in the outcome.
Value NativeCall(Value* args, int n) {
    return NewString(n == 1 && IsSmallInt(args[0]) ? "native" : "?");
}

TEST_P(CallsTest, NativeEntryOnlyForExactSignaturesAndNeverPastAForwardingTarget) {
    // The chunk says "interpreted"; the native entry "native".
    Chunk* chunk = nullptr;
    Value fn = Keep(test::Function("jitted", 1, {}, 4, &chunk));
    // The code refers to constant 0, so the string added next must be the first in the pool.
    test::SetCode(chunk, {OP_CONSTANT, 0, 0, OP_RETURN});
    test::AddConst(chunk, NewString("interpreted"));
    FunctionRecord* r = GetFunctionRecord(fn);
    r->paramTypes[0] = TYPE_INT;
    // The type was changed by hand, so the summary derived from the parameter types is brought up
    // to date.
    UpdateParamSummary(r);
    r->nativeEntry = reinterpret_cast<void*>(&NativeCall);
    RetainValue(fn);
    DefineInScope(g_rootScope, HashName("jitted"), fn);
    Value viaCall = Caller(1, [&](Chunk* k, Asm& m) {
        m.op(OP_GET_LOCAL0).op(OP_CONSTANT).u16(FnConst(k, fn)).op(OP_CALL).u8(1).op(OP_RETURN);
    });
    Value viaGlobal = Caller(1, [&](Chunk* k, Asm& m) {
        m.op(OP_GET_LOCAL0).op(OP_CALL_GLOBAL).u16(test::AddConst(k, NewString("jitted"))).u8(1);
        m.op(OP_RETURN);
    });
    Value viaTail = Caller(1, [&](Chunk* k, Asm& m) {
        m.op(OP_GET_LOCAL0).op(OP_CONSTANT).u16(FnConst(k, fn)).op(OP_TAIL_CALL).u8(1).op(OP_NOP);
    });
    // From here on chunk points at the code of the replacement; that of jitted is already
    // complete.
    Value patched = Keep(test::Function("patched", 1, {}, 4, &chunk));
    test::SetCode(chunk, {OP_CONSTANT, 0, 0, OP_RETURN});
    test::AddConst(chunk, NewString("patched"));
    // The same checks run for a call by value, a call by name and a tail call, as each has to
    // decide on its own whether to enter machine code.
    for (Value caller : {viaCall, viaGlobal, viaTail}) {
        // The round before left the forwarding target set, which would keep this round's first
        // call away from the native entry.
        r->forward = VALUE_NONE;
        const uint64_t entries = JitNativeEntryCount;
        EXPECT_EQ(Outcome(caller, {MakeInt(5)}), "s:native");
        EXPECT_EQ(JitNativeEntryCount, entries + 1);
        // A boxed integer is no exact match for an int parameter.
        EXPECT_EQ(Outcome(caller, {MakeInt(int64_t(1) << 61)}), "s:interpreted");
        // Nil does not fit the int parameter either. The call is not refused; it runs the bytecode
        // instead.
        EXPECT_EQ(Outcome(caller, {NilValue()}), "s:interpreted");
        // A patched function runs its replacement, not its old machine code.
        r->forward = patched;
        EXPECT_EQ(Outcome(caller, {MakeInt(5)}), "s:patched");
        // Only the first of the four calls may have counted, which rules out the native entry for
        // the boxed integer, nil and the patched function.
        EXPECT_EQ(JitNativeEntryCount, entries + 1);
    }
    // The replacement was stored without a reference of its own, so the field is emptied before
    // the function is released in TearDown.
    r->forward = VALUE_NONE;
    r->nativeEntry = nullptr;
}

// --- builtin modules and host functions ---

int g_builtinCalls = 0;
// Counts its calls, so a test can tell a refusal before the handler from a handler that ran. With
// no arguments the sum is 0.
Value BuiltinSum(Value* args, int n) {
    g_builtinCalls++;
    int64_t s = 0;
    for (int i = 0; i < n; i++) s += ValueToInt(args[i]);
    return MakeInt(s);
}
// VALUE_NONE stands for giving no result; the call paths have to turn it into nil for the script.
Value BuiltinNothing(Value*, int) {
    g_builtinCalls++;
    return VALUE_NONE;
}
// Returns a value although an error is pending, so the call path has to deal with both at once.
Value BuiltinRaises(Value*, int) {
    g_builtinCalls++;
    RaiseError(ERR_IO);
    return MakeInt(99);
}
constexpr BuiltinSignature kIntArgs = {
    TYPE_INT, {TYPE_INT, TYPE_INT, TYPE_INT, TYPE_INT, TYPE_INT, TYPE_INT}, 0};
constexpr BuiltinSignature kAnyArgs = {0xFFFFFFFFu, {0, 0, 0, 0, 0, 0}, 0};
// The position in this table is the member number used in the bytecode, so the order matters to
// the tests: 0 is Sum, 1 is Nothing, 2 is Raises and 3 is Zero. The two numbers are the required
// and the optional arguments, so Sum takes one to five.
const BuiltinMember kTestMembers[] = {
    BuiltinFn(BuiltinSum, 1, 4, kIntArgs),      // Sum(a, b?, c?, d?, e?)
    BuiltinFn(BuiltinNothing, 0, 1, kAnyArgs),  // Nothing(x?)
    BuiltinFn(BuiltinRaises, 0, 0, kAnyArgs),   // Raises()
    BuiltinFn(BuiltinSum, 0, 0, kAnyArgs),      // Zero()
};
const char* const kTestMemberNames[] = {"Sum", "Nothing", "Raises", "Zero"};
const BuiltinModule kTestArray = {"Array", kTestMembers, kTestMemberNames, 4};
// Fills every other place in the test table, so that no entry is left as an unset pointer.
const BuiltinModule kEmpty = {"Empty", nullptr, nullptr, 0};

// Puts a table with one filled module in place of the builtin modules for the length of a test, so
// the bytecode can name members whose behaviour is known here.
struct BuiltinCallsTest : CallsTest {
    const BuiltinModule* table[BUILTIN_MODULE_COUNT];
    const BuiltinModule* const* savedTable = nullptr;
    uint32_t savedCount = 0;
    void SetUp() override {
        CallsTest::SetUp();
        for (auto& m : table) m = &kEmpty;
        table[MOD_ARRAY] = &kTestArray;
        // The real table and its count are saved before both are replaced, as they have to go back
        // together.
        savedTable = g_builtinModules;
        savedCount = g_builtinModuleCount;
        g_builtinModules = table;
        g_builtinModuleCount = BUILTIN_MODULE_COUNT;
        g_builtinCalls = 0;
    }
    void TearDown() override {
        // The test table is a member of this fixture, so the global must stop pointing at it
        // before the fixture goes away.
        g_builtinModules = savedTable;
        g_builtinModuleCount = savedCount;
        CallsTest::TearDown();
    }
    // Runs raw bytecode as a function. The arity also sets how many slots the code may use, and
    // each of them starts as nil.
    std::string RunCode(const std::vector<uint8_t>& code, int arity = 0) {
        Value fn = Keep(test::Function("b", arity, code));
        return Outcome(fn, std::vector<Value>(size_t(arity), NilValue()));
    }
};

TEST_P(BuiltinCallsTest, BuiltinCallsCheckTheirArgumentsAndLeaveTheirResult) {
    const uint8_t A = MOD_ARRAY;
    // The opcode gives the argument count and its two operands are the module and the member: 1 +
    // 2 = 3.
    EXPECT_EQ(RunCode({OP_ONE, OP_IMM8, 2, OP_CALL2_BUILTIN, A, 0, OP_RETURN}), "i:3");
    // Five arguments are the most that Sum accepts.
    EXPECT_EQ(RunCode({OP_ONE, OP_ONE, OP_ONE, OP_ONE, OP_ONE, OP_CALL5_BUILTIN, A, 0, OP_RETURN}),
              "i:5");
    EXPECT_EQ(RunCode({OP_CALL0_BUILTIN, A, 3, OP_RETURN}), "i:0");
    // The member pushed as a value and called like any callable.
    EXPECT_EQ(RunCode({OP_ONE, OP_IMM8, 2, OP_PUSH_BUILTIN, A, 0, OP_CALL, 2, OP_RETURN}), "i:3");
    // One handler run for each of the four calls above.
    EXPECT_EQ(g_builtinCalls, 4);
    // Counts and types are checked before the handler runs.
    EXPECT_EQ(RunCode({OP_CALL0_BUILTIN, A, 0, OP_RETURN}), "E:3");
    EXPECT_EQ(RunCode({OP_NIL, OP_CALL1_BUILTIN, A, 2, OP_RETURN}), "E:3");
    EXPECT_EQ(RunCode({OP_ONE, OP_TRUE, OP_CALL2_BUILTIN, A, 0, OP_RETURN}), "E:3");
    EXPECT_EQ(g_builtinCalls, 4);
    // A builtin that returns nothing leaves nil, one result like any call.
    EXPECT_EQ(RunCode({OP_IMM8, 7, OP_ONE, OP_CALL1_BUILTIN, A, 1, OP_RETURN}), "n");
    // One that raises and returns a value: the value is dropped by the unwinder.
    Asm m;
    // The 1 is pushed before the try begins and must survive the unwinding, which drops only what
    // was pushed later, such as the 99 from the handler.
    m.op(OP_IMM8).i8(1).op(OP_TRY_BEGIN).abs("catch").u8(1).abs("finally");
    m.op(OP_CALL0_BUILTIN).u8(A).u8(2).op(OP_SET_LOCAL0).op(OP_TRY_END);
    m.label("catch").op(OP_CATCH_BEGIN).op(OP_IMM8).i8(-1).op(OP_SET_LOCAL0).op(OP_CATCH_END);
    m.label("finally").op(OP_FINALLY_BEGIN).op(OP_FINALLY_END);
    // The POP takes that 1. Slot 0 then gives the -1 set by the catch block, and an empty stack
    // afterwards shows that nothing else was left.
    m.op(OP_POP).op(OP_GET_LOCAL0).op(OP_RETURN);
    // Two slots are needed, slot 0 for the outcome and slot 1 for the exception.
    EXPECT_EQ(RunCode(m.bytes(), 2), "i:-1");
    EXPECT_EQ(g_rt.stack.top, 0u);
}

TEST_P(BuiltinCallsTest, ADisabledModuleIsRefusedBeforeItsArgumentsAreLookedAt) {
    const uint8_t A = MOD_ARRAY;
    // A set bit in the mask disables the module with that number.
    rf->policy.moduleMask = uint64_t(1) << MOD_ARRAY;
    EXPECT_EQ(RunCode({OP_PUSH_BUILTIN, A, 0, OP_RETURN}), "E:25");
    EXPECT_EQ(RunCode({OP_CALL0_BUILTIN, A, 3, OP_RETURN}), "E:25");
    // These arguments would fail the type check with error 3, so error 25 shows that the module is
    // checked first.
    EXPECT_EQ(RunCode({OP_TRUE, OP_NIL, OP_CALL2_BUILTIN, A, 0, OP_RETURN}), "E:25");
    EXPECT_EQ(g_builtinCalls, 0);
    // Other modules stay usable.
    rf->policy.moduleMask = uint64_t(1) << MOD_MATH;
    EXPECT_EQ(RunCode({OP_ONE, OP_CALL1_BUILTIN, A, 0, OP_RETURN}), "i:1");
}

TEST_P(BuiltinCallsTest, CheckedCallPassesTheReceiverFirst) {
    const Value sum = BuiltinMemberValue(MOD_ARRAY, 0);
    // The receiver is not pushed but passed separately. The handler sees it in front of the two
    // operands, and 10 + 1 + 2 gives 13.
    PushOperandOwned(MakeInt(1));
    PushOperandOwned(MakeInt(2));
    CallBuiltinChecked(sum, MakeInt(10), 2);
    // The single result has taken the place of both arguments.
    ASSERT_EQ(g_rt.stack.top, 1u);
    EXPECT_EQ(PopOperand(), MakeInt(13));
    // The arguments are checked, not the receiver; a failed check releases it.
    Value receiver = NewString("receiver");
    // The call uses up one reference to the receiver; this second one keeps the string alive so
    // that its count can be read afterwards.
    RetainValue(receiver);
    PushOperandOwned(NewString("not an int"));
    CallBuiltinChecked(sum, receiver, 1);
    EXPECT_EQ(PendingCode(), ERR_INVALID_ARGUMENTS);
    // A refused call drops its arguments and pushes no result.
    EXPECT_EQ(g_rt.stack.top, 0u);
    EXPECT_EQ(AsCell(receiver)->refCount, 1);
    ReleaseValue(receiver);
}

// The bytecode holds the address of this record as a number, so it has to live as long as any code
// that calls it.
BuiltinMember g_hostSum = BuiltinFn(BuiltinSum, 1, 1, kIntArgs);

TEST_P(BuiltinCallsTest, HostCallsGoThroughTheLinkedAddress) {
    // The operand is the full 64-bit address, in place of the module and member numbers of a
    // builtin call.
    const uint64_t h = reinterpret_cast<uint64_t>(&g_hostSum);
    EXPECT_EQ(
        RunCode(Asm().op(OP_ONE).op(OP_IMM8).i8(4).op(OP_CALL2_HOST).u64(h).op(OP_RETURN).bytes()),
        "i:5");
    // CALL0 makes no count check.
    EXPECT_EQ(RunCode(Asm().op(OP_CALL0_HOST).u64(h).op(OP_RETURN).bytes()), "i:0");
    EXPECT_EQ(
        RunCode(
            Asm().op(OP_ONE).op(OP_ONE).op(OP_ONE).op(OP_CALL3_HOST).u64(h).op(OP_RETURN).bytes()),
        "E:3");
    EXPECT_EQ(
        RunCode(Asm().op(OP_ONE).op(OP_PUSH_HOST).u64(h).op(OP_CALL).u8(1).op(OP_RETURN).bytes()),
        "i:1");
    // Host functions are not part of any builtin module.
    rf->policy.moduleMask = ~uint64_t(0);
    EXPECT_EQ(RunCode(Asm().op(OP_ONE).op(OP_CALL1_HOST).u64(h).op(OP_RETURN).bytes()), "i:1");
    // Four of the five calls reached the handler; the one with three arguments was refused before
    // it.
    EXPECT_EQ(g_builtinCalls, 4);
}

BuiltinMember g_hostNothing = BuiltinFn(BuiltinNothing, 0, 1, kAnyArgs);

TEST_P(BuiltinCallsTest, EveryCallPathLeavesNilForAHandlerThatGivesNothing) {
    const uint8_t A = MOD_ARRAY;
    const uint64_t h = reinterpret_cast<uint64_t>(&g_hostNothing);
    // Each call leaves exactly one result: a POP after it takes the nil and
    // the 7 below stays to be returned.
    const std::vector<std::vector<uint8_t>> calls = {
        {OP_CALL0_BUILTIN, A, 1},
        {OP_ONE, OP_CALL1_BUILTIN, A, 1},
        {OP_ONE, OP_PUSH_BUILTIN, A, 1, OP_CALL, 1},
        Asm().op(OP_CALL0_HOST).u64(h).bytes(),
        Asm().op(OP_ONE).op(OP_CALL1_HOST).u64(h).bytes(),
        Asm().op(OP_ONE).op(OP_PUSH_HOST).u64(h).op(OP_CALL).u8(1).bytes(),
    };
    for (const auto& call : calls) {
        std::vector<uint8_t> kept = {OP_IMM8, 7};
        kept.insert(kept.end(), call.begin(), call.end());
        // Copied before the RETURN is added, so both programs share the same start and differ only
        // in the POP.
        std::vector<uint8_t> popped = kept;
        kept.push_back(OP_RETURN);
        popped.push_back(OP_POP);
        popped.push_back(OP_RETURN);
        // The last byte of the call sequence is printed on failure, to help find the entry that
        // failed.
        EXPECT_EQ(RunCode(kept), "n") << int(call.back());
        EXPECT_EQ(RunCode(popped), "i:7") << int(call.back());
    }
    // The checked call with a receiver.
    PushOperandOwned(MakeInt(1));
    CallBuiltinChecked(BuiltinMemberValue(MOD_ARRAY, 1), VALUE_NONE, 1);
    // One operand remains: the argument is gone and nil stands in its place.
    ASSERT_EQ(g_rt.stack.top, 1u);
    EXPECT_EQ(PopOperand(), NilValue());
}

// --- plug-in calls ---

// The plug-in layer's records, reduced to one Value each.
struct FakeFfi {
    Value v;
    uint8_t unused[24];
};
// The conversion hooks write through a cast of FfiValue, and the caller steps through its argument
// array by the real size. A record of another size would put the second argument in the wrong
// place.
static_assert(sizeof(FakeFfi) == FFI_VALUE_SIZE);
inline FakeFfi* Fake(FfiValue* p) { return reinterpret_cast<FakeFfi*>(p); }

// Each hook and plug-in function adds a line here, so a test can check the order of the steps and
// not only the result.
std::vector<std::string> g_ffiLog;
void* g_currentLibrary = nullptr;

void InstallFakeFfi() {
    g_ffiLog.clear();
    g_currentLibrary = nullptr;
    FfiHooks& h = g_ffiHooks;
    h.convertValueToFfi = [](Value v, FfiValue* out, int depth) {
        g_ffiLog.push_back("convert " + Describe(v) + " " + std::to_string(depth));
        // The converted record holds its own reference, which freeFfiValue gives back.
        RetainValue(v);
        Fake(out)->v = v;
    };
    h.convertFfiToValue = [](FfiValue* r) {
        g_ffiLog.push_back("result");
        // The value is moved out and the record emptied, so freeing the record later cannot
        // release it again. An empty record becomes nil.
        Value v = Fake(r)->v;
        Fake(r)->v = VALUE_NONE;
        return v ? v : NilValue();
    };
    h.freeFfiValue = [](FfiValue* p) {
        g_ffiLog.push_back("free " + Describe(Fake(p)->v));
        ReleaseValue(Fake(p)->v);
        Fake(p)->v = VALUE_NONE;
    };
    // Returns the library that was current before, so that the caller can put it back through
    // setFfiLibrary after the call.
    h.swapFfiLibrary = [](void* library) {
        g_ffiLog.push_back("swap");
        void* previous = g_currentLibrary;
        g_currentLibrary = library;
        return previous;
    };
    h.setFfiLibrary = [](void* library) {
        g_ffiLog.push_back("restore");
        g_currentLibrary = library;
    };
    h.pinFfiBlockArgs = [](const Value*, uint32_t n) {
        g_ffiLog.push_back("pin " + std::to_string(n));
    };
    h.clearFfiPins = [] { g_ffiLog.push_back("unpin"); };
}

// Gives back its first argument. The extra reference is needed because the argument record and the
// result record each hold the value. The log names the library only if it was swapped in before
// the call.
void PluginEcho(FfiValue* result, FfiValue* args, int count) {
    g_ffiLog.push_back("call " + std::to_string(count) + " in " +
                       (g_currentLibrary == reinterpret_cast<void*>(0x1234) ? "its library" : "?"));
    Value v = count > 0 ? Fake(args)->v : VALUE_NONE;
    RetainValue(v);
    Fake(result)->v = v;
}

// A script callback that raised: the dispatcher jumps back to the guard.
void PluginCallbackRaises(FfiValue*, FfiValue*, int) {
    // The jump leaves this function for the guard set by the call path, so the last log line must
    // not appear in the expected list.
    g_ffiLog.push_back("call");
    RaiseError(ERR_IO);
    JumpToFfiGuard();
    g_ffiLog.push_back("not reached");
}

TEST_P(CallsTest, PluginCallsConvertGuardAndCheckTheirResult) {
    InstallFakeFfi();
    char echoName[] = "echo";
    // Declares one argument and an int result, while the function returns whatever it is given. A
    // string argument therefore produces a result of the wrong kind.
    FfiFunctionRecord echo = {
        reinterpret_cast<void*>(0x1234), echoName, 1, TYPE_INT, {}, PluginEcho};
    FfiFunctionRecord raises = {
        reinterpret_cast<void*>(0x1234), nullptr, FFI_VARIADIC, 0, {}, PluginCallbackRaises};
    // Builds the callable cell by hand from its type and a pointer to the record.
    auto ffiCell = [&](FfiFunctionRecord* record) {
        Cell* c = AllocCell();
        c->type = TYPE_FFI_FUNCTION;
        c->payloadB.p = record;
        return Keep(FromCell(c));
    };
    const Value echoFn = ffiCell(&echo), raisesFn = ffiCell(&raises);
    RetainValue(echoFn);
    EXPECT_EQ(Outcome(echoFn, {MakeInt(5)}), "i:5");
    // The library is current only during the call itself. The arguments are freed last, after the
    // result has been converted, since a result may share a value with them, as the echo does.
    const std::vector<std::string> expected = {"convert i:5 1", "swap",    "call 1 in its library",
                                               "restore",       "pin 1",   "result",
                                               "unpin",         "free i:5"};
    EXPECT_EQ(g_ffiLog, expected);
    EXPECT_EQ(g_currentLibrary, nullptr);

    // A result of the wrong kind: nil and TypeMismatch naming both kinds.
    Value caller = Caller(1, [&](Chunk* k, Asm& m) {
        m.op(OP_GET_LOCAL0).op(OP_CONSTANT).u16(FnConst(k, echoFn)).op(OP_CALL).u8(1).op(OP_RETURN);
    });
    // The string passes as an argument and comes back unchanged, which contradicts the declared
    // int.
    EXPECT_EQ(Call(caller, {NewString("text")}, GetParam()), VALUE_NONE);
    EXPECT_EQ(PendingCode(), ERR_TYPE_MISMATCH);
    EXPECT_EQ(PendingText(),
              "FFI 'echo': signature declares return type int, plugin returned string");
    EXPECT_EQ(g_rt.stack.top, 1u);  // the nil, for the unwinder to drop
    ClearPending();
    UnwindTo(0, 0, -1);
    while (g_rt.stack.top > 0) DropOperand();
    // Declared counts are checked (255 is variadic).
    EXPECT_EQ(Outcome(caller, {MakeInt(1)}), "i:1");
    Value two = Caller(0, [&](Chunk* k, Asm& m) {
        m.op(OP_ONE)
            .op(OP_ONE)
            .op(OP_CONSTANT)
            .u16(FnConst(k, echoFn))
            .op(OP_CALL)
            .u8(2)
            .op(OP_RETURN);
    });
    EXPECT_EQ(Outcome(two, {}), "E:3");

    // A raising callback: back at the guard, nil pushed, the exception kept.
    g_ffiLog.clear();
    // Slot 0 takes the outcome and slot 1 the exception. Three arguments are allowed because the
    // record is variadic.
    Value guarded = Caller(2, [&](Chunk* k, Asm& m) {
        m.op(OP_TRY_BEGIN).abs("catch").u8(1).abs("finally");
        m.op(OP_ONE)
            .op(OP_ONE)
            .op(OP_ONE)
            .op(OP_CONSTANT)
            .u16(FnConst(k, raisesFn))
            .op(OP_CALL)
            .u8(3);
        m.op(OP_SET_LOCAL0).op(OP_TRY_END);
        m.label("catch").op(OP_CATCH_BEGIN).op(OP_IMM8).i8(-5).op(OP_SET_LOCAL0).op(OP_CATCH_END);
        m.label("finally").op(OP_FINALLY_BEGIN).op(OP_FINALLY_END).op(OP_GET_LOCAL0).op(OP_RETURN);
    });
    EXPECT_EQ(Outcome(guarded, {NilValue(), NilValue()}), "i:-5");
    // After the jump no result is converted and nothing is pinned, but the library is still
    // restored and all three converted arguments are freed.
    const std::vector<std::string> unwound = {"convert i:1 1", "convert i:1 1", "convert i:1 1",
                                              "swap",          "call",          "restore",
                                              "free i:1",      "free i:1",      "free i:1"};
    EXPECT_EQ(g_ffiLog, unwound);
    // The guard must not outlive the call, because its jump buffer belongs to a frame that is
    // gone.
    EXPECT_EQ(g_rt.currentScheduler->ffiGuard, nullptr);
    EXPECT_EQ(g_currentLibrary, nullptr);
}

// The suffix shows in the test name which dispatch form failed. GoogleTest allows only letters,
// digits and underscores in it, so the function address itself would not do.
const auto kDispatchName = [](const auto& info) {
    return std::string(info.param == &Execute ? "Threaded" : "Switch");
};
INSTANTIATE_TEST_SUITE_P(Dispatch, CallsTest, ::testing::Values(&Execute, &ExecuteSwitched),
                         kDispatchName);
// GoogleTest treats the derived fixture as a suite of its own, so it needs its own instantiation
// for its tests to run.
INSTANTIATE_TEST_SUITE_P(Dispatch, BuiltinCallsTest, ::testing::Values(&Execute, &ExecuteSwitched),
                         kDispatchName);

}  // namespace
}  // namespace pelkor

// The same dispatch body, built as a plain switch.
#define PELKOR_SWITCH_DISPATCH 1
// The second copy of the body needs a different name to be linked next to Execute. It has to match
// the declaration near the top of the file.
#define PELKOR_EXECUTE_NAME ExecuteSwitched
#include "vm/interp.cpp"
