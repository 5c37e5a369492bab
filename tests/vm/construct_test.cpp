// Construction on hand-built chunks: script constructors whose own result is
// ignored, classes without constructors, the builtin Exception constructor
// leaving exactly the instance, refusals, super constructor chains three
// levels deep, SUPER and BIND_THIS values, initialiser blocks through
// CALL_WITH_THIS, and exports.
#include <cstring>
#include <string>

#include "core/hashmap.h"
#include "core/log.h"
#include "object_test_support.h"

namespace pelkor {
namespace {

using test::AddField;
using test::AddMethod;
using test::Asm;
using test::Field;
using test::MakeClass;

using ConstructTest = test::ObjectVmTest;

// Point { x = 0; y = 0; Constructor(a, b) { this.x = a; this.y = b; return 5 } }
Value PointClass() {
    // The constructor is written as bytecode. Local 0 is the instance and locals 1 and 2 are the
    // arguments, so each OP_SET_OBJ_LL names the object, the field and the value's local.
    Value point = MakeClass("Point");
    AddField(point, "x", MakeInt(0));
    AddField(point, "y", MakeInt(0));
    Asm c;
    c.op(OP_SET_OBJ_LL).u8(0).u16(c.name("x")).u8(1);
    c.op(OP_SET_OBJ_LL).u8(0).u16(c.name("y")).u8(2);
    // Returns 5 on purpose: NEW must drop this result and leave the instance, which the tests
    // using this class rely on.
    c.imm(5).op(OP_RETURN);
    AddMethod(point, "Constructor", 2, c.done());
    return point;
}

TEST_F(ConstructTest, ScriptConstructorSetsFieldsAndYieldsTheInstance) {
    Value point = PointClass();
    Asm m;
    // NEW expects the arguments first and the class on top, with the argument count as its
    // operand.
    m.imm(3).imm(4).push(point).op(OP_NEW).u8(2).op(OP_RETURN);
    Start(m.done());
    Run();
    ASSERT_EQ(f->status, FIBER_STATUS_FINISHED) << PendingText();
    Value p = Result();
    ASSERT_TRUE(IsInstance(p));
    EXPECT_EQ(Field(p, "x"), MakeInt(3));
    EXPECT_EQ(Field(p, "y"), MakeInt(4));
    // The two arguments, the class and the constructor's 5 are gone; the instance alone remains.
    EXPECT_EQ(f->stackTop, 1u);
}

TEST_F(ConstructTest, ConstructorArgumentCountOutOfRangeIsRefused) {
    Value point = PointClass();
    // The constructor takes two arguments, so these are one too few and one too many.
    for (int n : {1, 3}) {
        Asm m;
        for (int i = 0; i < n; i++) m.imm(int8_t(i));
        m.push(point).op(OP_NEW).u8(uint32_t(n)).op(OP_RETURN);
        Start(m.done());
        Run();
        EXPECT_EQ(PendingCode(), ERR_INVALID_ARGUMENTS) << n;
        // A depth of 1 means that the refusal leaves just the calling frame, with no constructor
        // frame on top of it.
        EXPECT_EQ(f->depth, 1);
        TearDownFiber();
    }
}

TEST_F(ConstructTest, ClassWithoutConstructorGetsDefaultsAndDropsArguments) {
    Value bare = MakeClass("Bare");
    AddField(bare, "tag", MakeInt(9));
    Asm m;
    // The 1 at the bottom is a marker. NEW has to take off exactly the class and two arguments,
    // turning 1, 2, 3, Bare into 1, instance; taking one value more would eat the marker.
    m.op(OP_ONE).imm(2).imm(3).push(bare).op(OP_NEW).u8(2).op(OP_RETURN);
    Start(m.done());
    Run();
    ASSERT_EQ(f->status, FIBER_STATUS_FINISHED);
    EXPECT_EQ(Field(Result(), "tag"), MakeInt(9));
    EXPECT_EQ(f->stackTop, 2u);  // the 1 below, then the instance
    EXPECT_EQ(f->stack[0], MakeInt(1));
}

// A builtin constructor that gives a value back: the value is dropped.
Value BuiltinConstructor(Value* args, int count) {
    // args[0] is the new instance, so one script argument makes a count of 2. With 21 as the
    // argument, slot 0 (the field v) becomes 42; with another count the field keeps its default.
    if (count == 2) SetInstanceSlot(args[0], 0, MakeInt(ValueToInt(args[1]) * 2));
    return MakeInt(99);
}

// The builtin constructor's own result must not stay on the stack.
TEST_F(ConstructTest, BuiltinConstructorLeavesExactlyTheInstance) {
    Value made = MakeClass("Made");
    AddField(made, "v", NilValue());
    // Defined through DefineClassMember because the method is a native function and has no chunk
    // of bytecode.
    DefineClassMember(made, HashName("Constructor"), MEMBER_METHOD,
                      NewBuiltinFunction(reinterpret_cast<void*>(BuiltinConstructor), 1, 0),
                      NewString("Constructor"));
    {
        Asm m;
        // The arguments are the code 7 and then the text, which the checks below read back from
        // the exception.
        m.op(OP_ONE).imm(7).op(OP_CONSTANT).u16(m.name("boom"));
        m.push(ExceptionClassValue()).op(OP_NEW).u8(2).op(OP_RETURN);
        Start(m.done());
        Run();
        ASSERT_EQ(f->status, FIBER_STATUS_FINISHED) << PendingText();
        ASSERT_EQ(f->stackTop, 2u);
        EXPECT_EQ(f->stack[0], MakeInt(1));
        EXPECT_EQ(test::CodeOf(Result()), 7);
        EXPECT_EQ(test::TextOf(Field(Result(), "Error")), "boom");
        TearDownFiber();
    }
    Asm m;
    m.op(OP_ONE).imm(21).push(made).op(OP_NEW).u8(1).op(OP_RETURN);
    Start(m.done());
    Run();
    ASSERT_EQ(f->status, FIBER_STATUS_FINISHED) << PendingText();
    // Two values are the marker and the instance. If the 99 given back by the constructor had been
    // kept, there would be three.
    ASSERT_EQ(f->stackTop, 2u);
    EXPECT_EQ(f->stack[0], MakeInt(1));
    EXPECT_EQ(Field(Result(), "v"), MakeInt(42));
}

TEST_F(ConstructTest, NewOfANonClassRaisesRuntimeError) {
    Asm m;
    // The integer 4 stands where NEW looks for the class.
    m.imm(4).op(OP_NEW).u8(0).op(OP_RETURN);
    Start(m.done());
    Run();
    EXPECT_EQ(PendingCode(), ERR_RUNTIME);
}

// A { a; Constructor(v) { this.a = v; log } }, B : A, C : B: each constructor
// calls super first and then records its level.
TEST_F(ConstructTest, SuperConstructorsRunThreeLevelsDeepOnTheSameInstance) {
    const char* names[] = {"A", "B", "C"};
    const char* fields[] = {"a", "b", "c"};
    // Goes from the base class down, so that the parent named in MakeClass already exists when a
    // derived class is made.
    for (int level = 0; level < 3; level++) {
        Value cls = MakeClass(names[level], level ? names[level - 1] : nullptr);
        AddField(cls, fields[level], NilValue());
        if (level == 0) AddField(cls, "log", MakeInt(0));
        Asm c;
        // The derived classes call super(2) (C) and super(3) (B).
        if (level > 0) {
            c.imm(int8_t(4 - level));
            c.invoke(OP_SUPER_INVOKE, "Constructor", 1);
            // The super call leaves its result on the stack like other calls, and it is not wanted
            // here.
            c.op(OP_POP);
        }
        c.op(OP_SET_OBJ_LL).u8(0).u16(c.name(fields[level])).u8(1);
        // Shifts log by one decimal digit and adds the level, so the digits show the order of the
        // bodies: 0 becomes 1 in A, 12 in B and 123 in C.
        c.thisMul("log", 10).thisAdd("log", int8_t(level + 1)).op(OP_RETURN_NIL);
        AddMethod(cls, "Constructor", 1, c.done());
    }
    Asm m;
    // cls was local to the loop, so the class is fetched from the root scope by its name.
    m.imm(1).push(LookupInScope(g_rootScope, HashName("C"))).op(OP_NEW).u8(1).op(OP_RETURN);
    Start(m.done());
    Run();
    ASSERT_EQ(f->status, FIBER_STATUS_FINISHED) << PendingText();
    Value c = Result();
    EXPECT_EQ(Field(c, "c"), MakeInt(1));
    EXPECT_EQ(Field(c, "b"), MakeInt(2));
    EXPECT_EQ(Field(c, "a"), MakeInt(3));
    EXPECT_EQ(Field(c, "log"), MakeInt(123));  // ancestors' bodies first
    EXPECT_EQ(f->stackTop, 1u);
}

TEST_F(ConstructTest, SuperAndBindThisGiveMethodsBoundToThis) {
    Value base = MakeClass("Base");
    Asm bc;
    bc.op(OP_RETURN_NIL);
    // The function value is kept because the bound method made by SUPER is compared with it below.
    Value baseCtor = AddMethod(base, "Constructor", 0, bc.done());
    Value derived = MakeClass("Derived", "Base");
    Asm dm;
    // SUPER has no operands: it finds the parent through the home class of the running frame and
    // gives that parent's constructor bound to this.
    dm.op(OP_SUPER).op(OP_RETURN);
    AddMethod(derived, "Super", 0, dm.done());
    Value self = NewInstance(derived);
    Value fn = NewFunction("free", 0, test::MakeChunk({OP_RETURN_NIL}));

    struct Case {
        const char* what;
        Asm code;
        Value callable;
    };
    Asm viaSuper;
    // Goes through a real method of Derived, so that the frame running SUPER has a home class. The
    // bare chunk at the end shows what happens without one.
    viaSuper.invoke(OP_THIS_INVOKE, "Super", 0).op(OP_RETURN);
    Asm viaBind;
    viaBind.push(fn).op(OP_BIND_THIS).op(OP_RETURN);
    Case cases[] = {{"SUPER", viaSuper, baseCtor}, {"BIND_THIS", viaBind, fn}};
    for (Case& k : cases) {
        SCOPED_TRACE(k.what);
        Start(k.code.done(), self);
        Run();
        ASSERT_EQ(f->status, FIBER_STATUS_FINISHED) << PendingText();
        ASSERT_TRUE(IsBoundMethod(Result()));
        // The pair is read before TearDownFiber, while the result is still held by the fiber's
        // stack.
        auto* pair = static_cast<BoundMethodPair*>(AsCell(Result())->payloadB.p);
        EXPECT_EQ(pair->receiver, self);
        EXPECT_EQ(pair->callable, k.callable);
        TearDownFiber();
    }
    // Without a home class there is no parent to ask.
    Asm bare;
    bare.op(OP_SUPER).op(OP_RETURN);
    Start(bare.done(), self);
    // Must come between Start, which sets up the frame, and Run, which executes SUPER in it.
    f->frames[0].homeClass = VALUE_NONE;
    Run();
    EXPECT_EQ(PendingCode(), ERR_NULL_PTR);
    ReleaseValue(fn);
    ReleaseValue(self);
}

// new Point(1, 2) { this.x = 9 }: NEW, DUP, the block, CALL_WITH_THIS 0, POP.
TEST_F(ConstructTest, InitialiserBlockRunsAsAMethodOfTheNewInstance) {
    Value point = PointClass();
    Asm block;
    // The 77 is the block's own result. It has to vanish, so that the expression still yields the
    // instance.
    block.imm(9).withName(OP_SET_THIS_PROP, "x").imm(77).op(OP_RETURN);
    Value fn = NewFunction("init", 0, block.done());
    Asm m;
    // The stack goes from 1, 2, Point to the instance, and DUP makes a second one for the call to
    // use up. The call leaves the instance and 77, and POP removes the 77.
    m.imm(1).imm(2).push(point).op(OP_NEW).u8(2).op(OP_DUP).push(fn);
    m.op(OP_CALL_WITH_THIS).u8(0).op(OP_POP).op(OP_RETURN);
    Start(m.done());
    Run();
    ASSERT_EQ(f->status, FIBER_STATUS_FINISHED) << PendingText();
    ASSERT_EQ(f->stackTop, 1u);
    // The constructor first set x to 1 and y to 2. The block then changed x alone, which also
    // shows that it ran after the constructor.
    EXPECT_EQ(Field(Result(), "x"), MakeInt(9));
    EXPECT_EQ(Field(Result(), "y"), MakeInt(2));
    ReleaseValue(fn);
}

TEST_F(ConstructTest, CallWithThisRefusesTooFewOperandsAndNonFunctions) {
    struct Case {
        Asm code;
        int64_t error;
    };
    Asm few;
    // A count of 1 needs a receiver, a function and one argument, but a single value is on the
    // stack.
    few.op(OP_ONE).op(OP_CALL_WITH_THIS).u8(1).op(OP_RETURN);
    Asm nonFunction;
    // Two values are enough for a count of 0, so the operand check passes and the type of the
    // callee is what gets refused.
    nonFunction.op(OP_ONE).op(OP_ONE).op(OP_CALL_WITH_THIS).u8(0).op(OP_RETURN);
    Case cases[] = {{few, ERR_STACK}, {nonFunction, ERR_TYPE_MISMATCH}};
    for (Case& k : cases) {
        Start(k.code.done());
        Run();
        EXPECT_EQ(PendingCode(), k.error);
        TearDownFiber();
    }
}

TEST_F(ConstructTest, ExportPublishesBoundGlobalsAndRefusesUnboundOnes) {
    DefineInScope(g_rootScope, HashName("answer"), MakeInt(42));
    Asm m;
    // The operands are the exported name, the name of the global and a type. The same global may
    // be published under two names.
    m.op(OP_EXPORT).u16(m.name("Answer")).u16(m.name("answer")).u32(TYPE_INT);
    m.op(OP_EXPORT).u16(m.name("Again")).u16(m.name("answer")).u32(TYPE_INT);
    // No global named ghost is bound, so this one raises. It comes last to show that the two
    // exports before it stay published.
    m.op(OP_EXPORT).u16(m.name("Ghost")).u16(m.name("ghost")).u32(0).op(OP_RETURN_NIL);
    Start(m.done());
    Run();
    EXPECT_EQ(PendingCode(), ERR_RUNTIME);
    HashMap* exports = g_rootScope->exports;
    ASSERT_NE(exports, nullptr);
    EXPECT_EQ(GetHashMapValue(exports, HashName("Answer")), MakeInt(42));
    EXPECT_EQ(GetHashMapValue(exports, HashName("Again")), MakeInt(42));
    EXPECT_EQ(GetHashMapValue(exports, HashName("Ghost")), VALUE_NONE);
}

}  // namespace
}  // namespace pelkor

namespace pelkor {
namespace {

using ConstructScriptTest = test::VmFixture;

// A, B and C repeat the three-level chain above in source form, which tests the compiler's super
// calls and lookups of unqualified names as well as the opcodes.
constexpr const char* kClasses =
    "class Point { let x = 0; let y = 0;\n"
    "  fn Constructor(a, b) { this.x = a; this.y = b; return 5; }\n"
    "  fn Sum() { return x + y; } }\n"
    "class A { let a = 0; let log = 0;\n"
    "  fn Constructor(v) { this.a = v; log = log * 10 + 1; }\n"
    "  fn Who() { return 1; }\n"
    "  fn Twice() { return Who() * 2; } }\n"
    "class B : A { let b = 0;\n"
    "  fn Constructor(v) { super(v + 1); this.b = v; log = log * 10 + 2; }\n"
    "  fn Who() { return 2; } }\n"
    "class C : B { let c = 0;\n"
    "  fn Constructor(v) { super(v + 1); this.c = v; log = log * 10 + 3; }\n"
    "  fn Who() { return super.Who() + 10; } }\n"
    "class Counter { const Limit = 9; static fn Make(n) { return n * 3; } }\n";

TEST_F(ConstructScriptTest, ScriptsBuildAndUseClasses) {
    // Holds the joined sources for the whole test, because the cases below keep bare pointers into
    // these strings.
    std::string sources[] = {
        std::string(kClasses) + "fn Main() { let p = new Point(3, 4); return p.Sum(); }",
        std::string(kClasses) +
            "fn Main() { let o = new C(1); return o.log * 1000 + o.a * 100 + o.b * 10 + o.c; }",
        std::string(kClasses) + "fn Main() { let o = new C(1); return o.Twice(); }",
        std::string(kClasses) + "fn Main() { return Counter.Make(2) + Counter.Limit; }",
        std::string(kClasses) + "fn Main() { let p = new Point(3, 4); let f = p.Sum; return f(); }",
        std::string(kClasses) +
            "fn Main() { let b = new Point(1, 2) { x = 9; }; return b.x * 10 + b.y; }",
    };
    // For new C(1), c is 1, b is 2, a is 3 and log is 123, so the sum is 123000 + 300 + 20 + 1 =
    // 123321. Twice in A calls the Who of C, which gives 2 + 10 = 12, and doubles it to 24. The
    // static case is 2 * 3 + 9 = 15, and the block case is 9 * 10 + 2 = 92.
    const test::ScriptCase cases[] = {
        {"constructor and fields", sources[0].c_str(), 7, nullptr},
        {"three levels of super constructors", sources[1].c_str(), 123321, nullptr},
        {"overrides and super calls", sources[2].c_str(), 24, nullptr},
        {"static members", sources[3].c_str(), 15, nullptr},
        {"a method stored as a value", sources[4].c_str(), 7, nullptr},
        {"an initialiser block", sources[5].c_str(), 92, nullptr},
    };
    test::RunScriptCases(cases, sizeof cases / sizeof cases[0]);
}

// 300 fields: the layout takes 255 and says once that the class is past
// the limit, not once for each field beyond it.
TEST_F(ConstructTest, AClassPastTheFieldLimitIsReportedOnce) {
    Value cls = MakeClass("Big");
    for (int i = 0; i < 300; i++) {
        const std::string name = "f" + std::to_string(i);
        AddField(cls, name.c_str(), MakeInt(i));
    }
    // Static so that the handler, a lambda without captures, can reach it. It is set to 0
    // separately because a static is initialised once, even if the test runs again in the same
    // process.
    static int reports;
    reports = 0;
    SetLogHandler(
        [](unsigned, const char* message, void*) {
            if (std::strstr(message, "Class exceeds the maximum of 255 fields.")) reports++;
        },
        nullptr);
    // The handler has to be in place before this call, since the layout is worked out and the
    // message logged here.
    ResolveClassLayout(cls);
    SetLogHandler(nullptr, nullptr);
    EXPECT_EQ(reports, 1);
    // Of the 300 fields added, 45 find no place in the layout; the class still gets a record with
    // the first 255 counted.
    EXPECT_EQ(GetClassRecord(cls)->fieldCount, 255);
    ReleaseValue(cls);
}

}  // namespace
}  // namespace pelkor
