// Exceptions on hand-built chunks: an exception thrown three calls deep and
// caught outside, finally bodies on every way out of a try, rethrow, a throw
// inside a catch body, exception subclasses with their names and text, the
// class-chain limit of THROW, the unhandled-exception report, the try-record
// limit, interrupts that skip catch bodies, and GUARD.
#include <string>

#include "object_test_support.h"

namespace pelkor {
namespace {

using test::AddField;
using test::AddMethod;
using test::Asm;
using test::Field;
using test::MakeClass;
using test::TextOf;

// Runs hand-assembled chunks whose catch and finally bodies leave marks in the fields of a holder
// object, which the tests read once the fiber has stopped. A test builds its code with Asm, hands
// it to Start, with the holder as `this` where the code needs one, and calls Run; the outcome is
// then in the fiber's status, flags, exception and try index. Tests that run several cases call
// TearDownFiber after each, so that no frame or pending exception reaches the next one.
struct ExceptionsTest : test::ObjectVmTest {
    Value holderClass = VALUE_NONE;
    Value holder = VALUE_NONE;

    void SetUp() override {
        ObjectVmTest::SetUp();
        holderClass = MakeClass("Holder");
        // log has to be the first field: FinallyBodiesRunOnReturnBreakAndContinue resets it as
        // instance slot 0.
        AddField(holderClass, "log", MakeInt(0));
        for (const char* name : {"code", "caught", "first", "name", "text"})
            AddField(holderClass, name, NilValue());
        // Made after all fields are added, so that it starts with log 0 and the other fields nil.
        holder = NewInstance(holderClass);
    }
    void TearDown() override {
        // The fixture owns this instance and gives it up while the VM of the base class still
        // stands.
        ReleaseValue(holder);
        ObjectVmTest::TearDown();
    }
    // Pushes a new Exception (or subclass) instance with a code and a message.
    static Asm& NewError(Asm& a, Value cls, int8_t code, const char* message) {
        // Operand order is code, message, then the class on top; the 2 is the number of
        // constructor arguments, as in `new Exception(7, "deep")`. The new instance stays on the
        // stack for the THROW that callers append.
        a.imm(code).op(OP_CONSTANT).u16(a.name(message)).push(cls).op(OP_NEW).u8(2);
        return a;
    }
    // The marks of the finally bodies as one number. Where a body multiplies by ten before adding
    // its digit, the digits also give the order in which the bodies ran.
    int64_t Log() const { return ValueToInt(Field(holder, "log")); }
};

// Each call level leaves operands behind when the throw happens: one in a, one in b and two in c.
// Unwinding has to drop them along with the three frames.
TEST_F(ExceptionsTest, ThrownThreeCallsDeepIsCaughtOutsideWithTheStackHeightRestored) {
    Value exc = ExceptionClassValue();
    // Deriving from Holder gives `this` the code field that the catch body writes, while a, b and
    // c can be invoked on the same object.
    Value deep = MakeClass("Deep", "Holder");
    Asm c;
    c.op(OP_NIL).op(OP_NIL);
    NewError(c, exc, 7, "deep").op(OP_THROW);
    AddMethod(deep, "c", 0, c.done());
    Asm b;
    b.op(OP_NIL).invoke(OP_THIS_INVOKE, "c", 0).op(OP_RETURN);
    AddMethod(deep, "b", 0, b.done());
    Asm a;
    a.op(OP_ONE).invoke(OP_THIS_INVOKE, "b", 0).op(OP_RETURN);
    AddMethod(deep, "a", 0, a.done());

    // The values 1 and 2 go below the try. The 5 in tryBegin is the local slot that receives the
    // exception, which is why the catch body reads Code from local 5.
    Asm m;
    m.op(OP_ONE).op(OP_IMM8).u8(2).tryBegin("catch", 5, "finally");
    m.invoke(OP_THIS_INVOKE, "a", 0).op(OP_POP).op(OP_TRY_END);
    m.label("catch").op(OP_CATCH_BEGIN).op(OP_GET_LOCAL_PROP).u8(5).u16(m.name("Code"));
    m.withName(OP_SET_THIS_PROP, "code").op(OP_CATCH_END);
    m.label("finally").op(OP_FINALLY_BEGIN).op(OP_FINALLY_END);
    // The two values pushed before the try must be exactly what is left.
    m.op(OP_POP).op(OP_RETURN);
    Value self = NewInstance(deep);
    Start(m.done(), self);
    Run();
    EXPECT_EQ(f->status, FIBER_STATUS_FINISHED);
    EXPECT_FALSE(f->flags & FIBER_EXCEPTION);
    // The last POP must remove the 2 and RETURN must hand back the 1. An operand left over from
    // the unwound calls would shift this and change the result or the height.
    EXPECT_EQ(f->stackTop, 1u);
    EXPECT_EQ(Result(), MakeInt(1));
    EXPECT_EQ(Field(self, "code"), MakeInt(7));
    EXPECT_EQ(f->tryIndex, -1);
    ReleaseValue(self);
}

// return, break and continue out of two nested tries: both finally bodies
// run, inner first, then control reaches the statement's own target.
TEST_F(ExceptionsTest, FinallyBodiesRunOnReturnBreakAndContinue) {
    // Kind 0 is return, 1 break and 2 continue. The result tells where control ended up: 5 is the
    // value returned from inside the tries, 8 and 9 come from the code at the two labels.
    struct Case {
        uint8_t kind;
        int64_t result;
    } cases[] = {{0, 5}, {1, 8}, {2, 9}};
    for (const Case& k : cases) {
        SCOPED_TRACE(int(k.kind));
        Asm m;
        m.label("head").tryBegin("c1", 1, "f1").tryBegin("c2", 2, "f2");
        // A return value is pushed before the tries are left, so it has to survive both finally
        // bodies.
        if (k.kind == 0) m.imm(5);
        // Operands are the kind, the number of tries to leave and a target. A return has no target
        // and carries 0 there.
        m.op(OP_TRY_LEAVE).u8(k.kind).u8(2);
        if (k.kind == 0) {
            m.u16(0);
        } else {
            m.to(k.kind == 1 ? "break" : "continue");
        }
        m.op(OP_TRY_END);
        m.label("c2").op(OP_CATCH_BEGIN).op(OP_CATCH_END);
        m.label("f2").op(OP_FINALLY_BEGIN).thisMul("log", 10).thisAdd("log", 1).op(OP_FINALLY_END);
        m.op(OP_TRY_END);
        m.label("c1").op(OP_CATCH_BEGIN).op(OP_CATCH_END);
        m.label("f1").op(OP_FINALLY_BEGIN).thisMul("log", 10).thisAdd("log", 2).op(OP_FINALLY_END);
        // Must be skipped on all three ways out; if it ran, log would be 62 instead of 12.
        m.thisAdd("log", 50);
        m.op(OP_LOOP).u16(uint16_t(m.bytes.size() + 3 - m.labels["head"]));
        m.label("break").imm(8).op(OP_RETURN);
        m.label("continue").imm(9).op(OP_RETURN);
        // The holder is shared by the three cases, so the digits of the previous case have to be
        // cleared.
        SetInstanceSlot(holder, 0, MakeInt(0));
        Start(m.done(), holder);
        Run();
        EXPECT_EQ(f->status, FIBER_STATUS_FINISHED);
        EXPECT_EQ(Result(), MakeInt(k.result));
        // The inner body makes 0 * 10 + 1 = 1, the outer one 1 * 10 + 2 = 12. The opposite order
        // would give 21, and a body run twice would add a digit.
        EXPECT_EQ(Log(), 12);
        EXPECT_EQ(f->tryIndex, -1);
        TearDownFiber();
    }
}

// The exception thrown by the inner catch body must not come back to that same catch. It replaces
// the first one, passes through the inner finally body and reaches the outer catch.
TEST_F(ExceptionsTest, ThrowInsideCatchRunsTheFinallyBodyThenPropagates) {
    Value exc = ExceptionClassValue();
    Asm m;
    m.tryBegin("oc", 1, "of").tryBegin("ic", 2, "if");
    NewError(m, exc, 1, "first").op(OP_THROW).op(OP_TRY_END);
    m.label("ic").op(OP_CATCH_BEGIN);
    NewError(m, exc, 2, "second").op(OP_THROW).op(OP_CATCH_END);
    m.label("if").op(OP_FINALLY_BEGIN).thisAdd("log", 1).op(OP_FINALLY_END);
    m.thisAdd("log", 50).op(OP_TRY_END);
    // CATCH_BEGIN takes the exception off the stack into its slot; the DUP leaves a second
    // reference for reading Code.
    m.label("oc").op(OP_DUP).op(OP_CATCH_BEGIN).withName(OP_GET_PROPERTY, "Code");
    m.withName(OP_SET_THIS_PROP, "code").op(OP_CATCH_END);
    m.label("of").op(OP_FINALLY_BEGIN).thisAdd("log", 10).op(OP_FINALLY_END).op(OP_RETURN_NIL);
    Start(m.done(), holder);
    Run();
    EXPECT_EQ(f->status, FIBER_STATUS_FINISHED);
    EXPECT_EQ(Field(holder, "code"), MakeInt(2));
    // 1 from the inner and 10 from the outer finally body. The 50 between them would show that
    // execution went on after the inner try although an exception was on its way out.
    EXPECT_EQ(Log(), 11);
}

// Both catch bodies store what they received, so the two fields can be compared afterwards.
TEST_F(ExceptionsTest, RethrowPassesTheSameExceptionOutward) {
    Value exc = ExceptionClassValue();
    Asm m;
    m.tryBegin("oc", 1, "of").tryBegin("ic", 2, "if");
    NewError(m, exc, 4, "orig").op(OP_THROW).op(OP_TRY_END);
    // What the compiler generates for a try without catch: throw it again.
    m.label("ic").op(OP_DUP).op(OP_DUP).op(OP_CATCH_BEGIN).withName(OP_SET_THIS_PROP, "first");
    // Uses up the last of three references: CATCH_BEGIN took one and storing `first` took another,
    // hence the two DUPs.
    m.op(OP_THROW).op(OP_CATCH_END);
    m.label("if").op(OP_FINALLY_BEGIN).thisAdd("log", 1).op(OP_FINALLY_END).op(OP_TRY_END);
    m.label("oc").op(OP_DUP).op(OP_CATCH_BEGIN).withName(OP_SET_THIS_PROP, "caught");
    m.op(OP_CATCH_END);
    m.label("of").op(OP_FINALLY_BEGIN).op(OP_FINALLY_END).op(OP_RETURN_NIL);
    Start(m.done(), holder);
    Run();
    EXPECT_EQ(f->status, FIBER_STATUS_FINISHED);
    Value caught = Field(holder, "caught");
    ASSERT_TRUE(IsInstance(caught));
    // Compares the values themselves, so a new exception with an equal code and message would not
    // pass.
    EXPECT_EQ(caught, Field(holder, "first"));
    EXPECT_EQ(test::CodeOf(caught), 4);
    EXPECT_EQ(Log(), 1);
}

TEST_F(ExceptionsTest, SubclassInstancesKnowTheirNameAndText) {
    Value mine = MakeClass("MyError", "Exception");
    Asm m;
    m.tryBegin("c", 1, "f");
    NewError(m, mine, 3, "bad").op(OP_THROW).op(OP_TRY_END);
    // Two references remain after CATCH_BEGIN and the second DUP, one as the receiver of Name and
    // one for ToString, so the body ends with no operand left over.
    m.label("c").op(OP_DUP).op(OP_CATCH_BEGIN).op(OP_DUP).invokeMember("Name", 0);
    m.withName(OP_SET_THIS_PROP, "name").invokeMember("ToString", 0);
    m.withName(OP_SET_THIS_PROP, "text").op(OP_CATCH_END);
    m.label("f").op(OP_FINALLY_BEGIN).op(OP_FINALLY_END).op(OP_RETURN_NIL);
    Start(m.done(), holder);
    Run();
    ASSERT_EQ(f->status, FIBER_STATUS_FINISHED) << PendingText();
    EXPECT_EQ(TextOf(Field(holder, "name")), "MyError");
    EXPECT_EQ(TextOf(Field(holder, "text")), "MyError (code 3): bad");
}

TEST_F(ExceptionsTest, ThrowAcceptsExceptionsDerivedWithinSevenLevels) {
    const char* names[] = {"Exception", "L1", "L2", "L3", "L4", "L5", "L6", "L7", "L8"};
    // Builds a chain in which L1 derives from Exception and Ln from the class before it, so L7 is
    // seven steps away and L8 eight. THROW gives up before it reaches Exception from L8 and treats
    // that instance like any unrelated value.
    for (int i = 1; i <= 8; i++) MakeClass(names[i], names[i - 1]);
    Value plain = NewObject();
    struct Case {
        const char* what;
        Value thrown;
        bool accepted;
    } cases[] = {
        {"five", MakeInt(5), false},
        {"object", plain, false},
        {"Exception", NewInstance(ExceptionClassValue()), true},
        {"seven levels", NewInstance(LookupInScope(g_rootScope, HashName("L7"))), true},
        {"eight levels", NewInstance(LookupInScope(g_rootScope, HashName("L8"))), false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Asm m;
        m.push(k.thrown).op(OP_THROW);
        Start(m.done());
        Run();
        // No try is active, so every case ends with a pending exception. What differs is whether
        // it is the thrown value itself or a type error raised in its place.
        ASSERT_TRUE(f->flags & FIBER_EXCEPTION);
        if (k.accepted) {
            EXPECT_EQ(f->exception, k.thrown);
        } else {
            EXPECT_EQ(PendingCode(), ERR_TYPE_MISMATCH);
            EXPECT_EQ(PendingText(), "throw requires an Exception (or subclass) instance");
        }
        TearDownFiber();
        // Released only now because the comparison above and the fiber's pending exception still
        // refer to it.
        ReleaseValue(k.thrown);
    }
}

TEST_F(ExceptionsTest, UnhandledExceptionReportNamesCodeMessageAndFrames) {
    Asm m;
    NewError(m, ExceptionClassValue(), 7, "deep").op(OP_THROW);
    Start(m.done());
    Run();
    ASSERT_TRUE(f->flags & FIBER_EXCEPTION);
    EXPECT_EQ(f->depth, 1);  // frames stay for whoever reports it
    // ReportUnhandledException takes no argument, so the stopped fiber and its operand stack are
    // made the current ones first.
    g_rt.currentFiber = f;
    InstallOperandStack(f);
    const std::string out = test::CaptureStderr([] { ReportUnhandledException(); });
    // rfind with position 0 tests for a prefix only; the text after "at " is left open.
    EXPECT_EQ(out.rfind("Unhandled exception (code 7): deep\nStack trace (depth: 1):\n  at ", 0),
              0u)
        << out;
    // Reporting also ends the fiber: the frame that was still there before the call is gone.
    EXPECT_EQ(f->status, FIBER_STATUS_FINISHED);
    EXPECT_EQ(f->depth, 0);
}

TEST_F(ExceptionsTest, TwentyFifthActiveTryRaisesRuntimeError) {
    Asm m;
    // Enters one try more than MAX_TRY_RECORDS, all with the same handlers. The last entry fails,
    // and its error is caught by a try that is already active, whose catch body returns the Code.
    for (int i = 0; i < MAX_TRY_RECORDS + 1; i++) m.tryBegin("c", 1, "f");
    m.label("c").op(OP_DUP).op(OP_CATCH_BEGIN).withName(OP_GET_PROPERTY, "Code").op(OP_RETURN);
    m.label("f").op(OP_FINALLY_BEGIN).op(OP_FINALLY_END).op(OP_RETURN_NIL);
    Start(m.done());
    Run();
    ASSERT_EQ(f->status, FIBER_STATUS_FINISHED);
    EXPECT_EQ(Result(), MakeInt(ERR_RUNTIME));
    EXPECT_EQ(f->tryIndex, -1);  // the return discarded the frame's records
}

// The try body is empty, so control goes straight to the finally body, which then attempts a
// return of 1 out of itself.
TEST_F(ExceptionsTest, ControlMayNotLeaveAFinallyBody) {
    Asm m;
    m.tryBegin("c", 1, "f").op(OP_TRY_END);
    m.label("c").op(OP_CATCH_BEGIN).op(OP_CATCH_END);
    m.label("f").op(OP_FINALLY_BEGIN).imm(1).op(OP_TRY_LEAVE).u8(0).u8(1).u16(0);
    m.op(OP_FINALLY_END).op(OP_RETURN_NIL);
    Start(m.done());
    Run();
    // The try's own catch body is empty; had it received this error, nothing would be pending
    // here.
    EXPECT_EQ(PendingCode(), ERR_RUNTIME);
    EXPECT_EQ(PendingText(), "control may not leave a finally body");
    EXPECT_EQ(f->tryIndex, -1);
    // The 1 pushed for the refused return has been dropped as well.
    EXPECT_EQ(f->stackTop, 0u);
}

TEST_F(ExceptionsTest, InterruptSkipsTheCatchBodyButRunsTheFinallyBody) {
    Asm m;
    // LOOP is three bytes long and counts back from its end, so an offset of 3 jumps to itself.
    // Only the interrupt can end this loop.
    m.tryBegin("c", 1, "f").label("spin").op(OP_LOOP).u16(3).op(OP_TRY_END);
    m.label("c").op(OP_CATCH_BEGIN).thisAdd("log", 1).op(OP_CATCH_END);
    m.label("f").op(OP_FINALLY_BEGIN).thisAdd("log", 10).op(OP_FINALLY_END).op(OP_RETURN_NIL);
    Start(m.done(), holder);
    // Set after Start, which prepares the fiber, and before Run, so the request is already waiting
    // when the loop begins.
    f->flags |= FIBER_INTERRUPT_REQUESTED;
    Run();
    EXPECT_EQ(PendingCode(), ERR_INTERRUPTED);
    // 11 would mean that the catch body ran too. The interrupt is still pending after the finally
    // body, so the chunk's final return is not reached.
    EXPECT_EQ(Log(), 10);
}

TEST_F(ExceptionsTest, GuardRaisesOnNilOnly) {
    // A code of -1 stands for no exception. In that case GUARD leaves its operand in place, and
    // RETURN hands back the 1.
    struct Case {
        uint8_t push;
        int64_t code;
    } cases[] = {{OP_NIL, ERR_GUARD_CHECK}, {OP_ONE, -1}};
    for (const Case& k : cases) {
        Asm m;
        m.op(k.push).op(OP_GUARD).op(OP_RETURN);
        Start(m.done());
        Run();
        EXPECT_EQ(PendingCode(), k.code);
        if (k.code < 0) {
            EXPECT_EQ(Result(), MakeInt(1));
        }
        TearDownFiber();
    }
}

}  // namespace
}  // namespace pelkor

namespace pelkor {
namespace {

using ExceptionScriptTest = test::VmFixture;

// Covers the same behaviour from source text, so the code generated for try, catch and finally is
// tested along with the interpreter.
TEST_F(ExceptionScriptTest, ScriptsThrowCatchAndRunFinallyBodies) {
    // Rows hold a title, the source, the expected result and the expected error text, if any. In
    // the finally row Ret returns 5 and logs 1, the two bodies in Brk extend that to 12 and 123
    // with i still 0, and Cont counts 3 without reaching its + 100: 5 * 1000000 + 123 * 100 + 0 *
    // 10 + 3 = 5012303. In the constructor row Code is 4 and extra 5, hence 45.
    const test::ScriptCase cases[] = {
        {"thrown deep, caught outside, in a loop",
         "fn C(n) { throw new Exception(7, \"deep\"); }\n"
         "fn B(n) { return 1 + C(n); }\n"
         "fn A(n) { return 2 + B(n); }\n"
         "fn Main() { let s = 0;\n"
         "  for (let i = 0; i < 3; i += 1) { try { s = s + A(i); } catch (e) { s = s + e.Code; } "
         "}\n"
         "  return s; }",
         21, nullptr},
        {"finally on return, break and continue",
         "global log = 0;\n"
         "fn Ret() { try { return 5; } finally { log = log * 10 + 1; } return 0; }\n"
         "fn Brk() { let i = 0; while (i < 10) { try { try { break; } finally { log = log * 10 + "
         "2; } } finally { log = log * 10 + 3; } i = i + 1; } return i; }\n"
         "fn Cont() { let i = 0; let c = 0; while (i < 3) { i = i + 1; try { continue; } finally "
         "{ c = c + 1; } c = c + 100; } return c; }\n"
         "fn Main() { let a = Ret(); let b = Brk(); let c = Cont();\n"
         "  return a * 1000000 + log * 100 + b * 10 + c; }",
         5012303, nullptr},
        {"throw inside catch",
         "fn Main() { let r = 0;\n"
         "  try { try { throw new Exception(1, \"a\"); } catch (e) { throw new Exception(2, "
         "\"b\"); } finally { r = r + 10; } } catch (e2) { r = r + e2.Code; }\n"
         "  return r; }",
         12, nullptr},
        {"rethrow of a try without catch",
         "fn Main() { let r = 0;\n"
         "  try { try { throw new Exception(4, \"x\"); } finally { r = r + 1; } } catch (e) { r = "
         "r + e.Code * 10; }\n"
         "  return r; }",
         41, nullptr},
        {"subclass name and text",
         "class MyError : Exception { }\n"
         "fn Main() { try { throw new MyError(3, \"bad\"); } catch (e) {\n"
         "  if (e.Name() == \"MyError\" && e.ToString() == \"MyError (code 3): bad\") { return 1; "
         "}\n"
         "  return 2; } return 3; }",
         1, nullptr},
        {"subclass constructor calling the builtin one",
         "class Custom : Exception { let extra = 0;\n"
         "  fn Constructor(c) { super(c, \"custom\"); this.extra = c + 1; } }\n"
         "fn Main() { try { throw new Custom(4); } catch (e) { return e.Code * 10 + e.extra; } "
         "return 0; }",
         45, nullptr},
        {"throwing a number",
         "fn Main() { try { throw 5; } catch (e) { return e.Code; } return 0; }", 22, nullptr},
        {"unhandled", "fn Main() { throw new Exception(9, \"nobody\"); }", RUN_MAIN_FAILED,
         "Unhandled exception (code 9): nobody\nStack trace (depth: 1):\n  at Main"},
    };
    test::RunScriptCases(cases, sizeof cases / sizeof cases[0]);
}

}  // namespace
}  // namespace pelkor
