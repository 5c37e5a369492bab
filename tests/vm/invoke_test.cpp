// Method invocation on hand-built chunks: calls on this rewriting themselves
// into slot forms and dispatching to overrides, a foreign this reaching a
// rewritten call, one INVOKE_MEMBER site seeing instances of several classes
// and a class, missing members consuming their arguments, method syntax on
// values, calls of instance methods through a class, methods stored and
// called as values, tail invocations reusing the frame, and super calls.
#include <string>

#include "core/modules.h"
#include "object_test_support.h"
#include "vm/hooks.h"

namespace pelkor {
namespace {

using test::AddField;
using test::AddMethod;
using test::Asm;
using test::Field;
using test::MakeClass;
using test::TextOf;

// A method body that returns a small integer.
Chunk* Returns(int8_t v) {
    Asm a;
    a.imm(v).op(OP_RETURN);
    return a.done();
}

// --- method-syntax modules: String.Twice(s) and Object.Size(o) ---
Value Twice(Value* args, int count) {
    if (count != 1 || !IsString(args[0])) return NilValue();
    const std::string s = StringBytes(AsCell(args[0]));
    return NewString((s + s).c_str());
}
Value Size(Value*, int count) { return MakeInt(count); }
const BuiltinSignature kStringFirst = {TYPE_STRING, {TYPE_STRING, 0, 0, 0, 0, 0}, 0};
const BuiltinSignature kObjectFirst = {TYPE_INT, {TYPE_OBJECT, 0, 0, 0, 0, 0}, 0};
const BuiltinMember kStringMembers[] = {BuiltinFn(Twice, 1, 0, kStringFirst)};
const char* const kStringNames[] = {"Twice"};
const BuiltinModule kString = {"String", kStringMembers, kStringNames, 1};
const BuiltinMember kObjectMembers[] = {BuiltinFn(Size, 1, 0, kObjectFirst)};
const char* const kObjectNames[] = {"Size"};
const BuiltinModule kObject = {"Object", kObjectMembers, kObjectNames, 1};

struct InvokeTest : test::ObjectVmTest {
    const BuiltinModule* modules[BUILTIN_MODULE_COUNT] = {};
    const BuiltinModule* const* savedModules = nullptr;
    uint32_t savedCount = 0;
    void SetUp() override {
        ObjectVmTest::SetUp();
        savedModules = g_builtinModules;
        savedCount = g_builtinModuleCount;
        for (uint32_t i = 0; i < BUILTIN_MODULE_COUNT && i < savedCount; i++)
            modules[i] = savedModules[i];
        modules[MOD_STRING] = &kString;
        modules[MOD_OBJECT] = &kObject;
        g_builtinModules = modules;
        g_builtinModuleCount = BUILTIN_MODULE_COUNT;
        ResetBuiltinMemberIndexes();
    }
    void TearDown() override {
        ObjectVmTest::TearDown();
        g_builtinModules = savedModules;
        g_builtinModuleCount = savedCount;
        ResetBuiltinMemberIndexes();
    }
    // Runs receiver.method() with n small-integer arguments; the fiber stays.
    void CallOn(Value receiver, const char* method, int n = 0) {
        Asm m;
        for (int i = 0; i < n; i++) m.imm(int8_t(10 + i));
        m.push(receiver).invokeMember(method, uint32_t(n)).op(OP_RETURN);
        Start(m.done());
        Run();
    }
};

// Animal { speak() 1; talk() this.speak() }  Dog : Animal { speak() 2 }
struct Zoo {
    Value animal, dog;
    Value talk;
    Zoo() {
        animal = MakeClass("Animal");
        AddMethod(animal, "speak", 0, Returns(1));
        Asm t;
        t.invoke(OP_THIS_INVOKE, "speak", 0).op(OP_RETURN);
        talk = AddMethod(animal, "talk", 0, t.done());
        dog = MakeClass("Dog", "Animal");
        AddMethod(dog, "speak", 0, Returns(2));
    }
    uint8_t TalkOpcode() const { return GetFunctionRecord(talk)->chunk->code[0]; }
};

TEST_F(InvokeTest, ThisInvokeRewritesItselfAndDispatchesToOverrides) {
    Zoo zoo;
    struct Case {
        Value cls;
        int64_t result;
    } cases[] = {{zoo.animal, 1}, {zoo.dog, 2}, {zoo.animal, 1}};
    EXPECT_EQ(zoo.TalkOpcode(), OP_THIS_INVOKE);
    for (const Case& k : cases) {
        Value self = NewInstance(k.cls);
        CallOn(self, "talk");
        EXPECT_EQ(Result(), MakeInt(k.result)) << PendingText();
        EXPECT_EQ(zoo.TalkOpcode(), OP_THIS_INVOKE_SLOT);
        TearDownFiber();
        ReleaseValue(self);
    }
}

// A bound method hands talk a this of an unrelated class whose member at
// the rewritten index is another method: the call must still find speak.
TEST_F(InvokeTest, RewrittenThisCallChecksTheClassOfAForeignThis) {
    Zoo zoo;
    Value animal = NewInstance(zoo.animal);
    CallOn(animal, "talk");
    ASSERT_EQ(zoo.TalkOpcode(), OP_THIS_INVOKE_SLOT);
    TearDownFiber();
    Value robot = MakeClass("Robot");
    AddMethod(robot, "hum", 0, Returns(3));
    AddMethod(robot, "speak", 0, Returns(4));
    Value r = NewInstance(robot);
    Value holder = NewObject();
    Value bound = NewBoundMethod(r, zoo.talk);
    SetObjectStringKey(holder, NewString("go"), bound);
    ReleaseValue(bound);
    CallOn(holder, "go");
    EXPECT_EQ(Result(), MakeInt(4)) << PendingText();
    ReleaseValue(holder);
    ReleaseValue(r);
    ReleaseValue(animal);
}

// One call site, receivers of three classes and a class: the cache is
// refreshed whenever the class changes and never reads a class as an instance.
TEST_F(InvokeTest, OneInvokeMemberSiteServesSeveralClasses) {
    Value a = MakeClass("A");
    AddMethod(a, "m", 0, Returns(1));
    Value b = MakeClass("B");
    AddMethod(b, "m", 0, Returns(2));
    Value c = MakeClass("C");
    AddField(c, "m", NilValue());
    Value ia = NewInstance(a), ib = NewInstance(b), ic = NewInstance(c);
    Value plain = NewFunction("plain", 0, Returns(3));
    SetInstanceSlot(ic, 0, plain);  // the field holds a function

    Asm m;
    const uint16_t receiver = m.constant(ia);
    m.op(OP_CONSTANT).u16(receiver).invokeMember("m", 0).op(OP_RETURN);
    Chunk* site = m.done();
    Value main = NewFunction("site", 0, site);  // keeps the chunk across runs
    // The class itself holds m only as a nil field: a call of it raises.
    struct Case {
        Value receiver;
        Value result;
        uint8_t cacheKind;
    } cases[] = {
        {ia, MakeInt(1), 1}, {ib, MakeInt(2), 1}, {ia, MakeInt(1), 1},
        {ic, MakeInt(3), 2}, {c, VALUE_NONE, 2},  {ib, MakeInt(2), 1},
    };
    for (const Case& k : cases) {
        Value old = site->constants[receiver];
        RetainValue(k.receiver);
        site->constants[receiver] = k.receiver;
        ReleaseValue(old);
        test::CaptureStderr([&] {
            StartFn(main);
            Run();
        });
        if (k.result == VALUE_NONE) {
            EXPECT_EQ(PendingCode(), ERR_RUNTIME);
            EXPECT_EQ(PendingText(), "Call to non-callable value (got nil)");
        } else {
            EXPECT_EQ(Result(), k.result) << PendingText();
            EXPECT_FALSE(f->flags & FIBER_EXCEPTION);
        }
        const InvokeCache cache = ReadInvokeCache(site->code + 3 + 4);
        EXPECT_EQ(cache.kind, k.cacheKind);
        TearDownFiber();
    }
    ReleaseValue(main);
    ReleaseValue(ia);
    ReleaseValue(ib);
    ReleaseValue(ic);
}

TEST_F(InvokeTest, MissingMembersRaiseRuntimeError) {
    Value cls = MakeClass("Empty");
    Value inst = NewInstance(cls);
    Value obj = NewObject();
    struct Case {
        const char* what;
        Value receiver;
        bool instanceForm;
    } cases[] = {{"INVOKE_INSTANCE", inst, true},
                 {"INVOKE_MEMBER on an object", obj, false},
                 {"INVOKE_MEMBER on an int", MakeInt(3), false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Asm m;
        m.op(OP_ONE).imm(5).imm(6).push(k.receiver);
        if (k.instanceForm) {
            m.op(OP_INVOKE_INSTANCE).u16(m.name("nothing")).u8(2).u16(0xFFFF);
        } else {
            m.invokeMember("nothing", 2);
        }
        m.op(OP_RETURN);
        Start(m.done());
        Run();
        EXPECT_EQ(PendingCode(), ERR_RUNTIME);
        EXPECT_EQ(PendingText(), "Call to non-callable value (got nil)");
        TearDownFiber();
    }
    ReleaseValue(obj);
    ReleaseValue(inst);
}

TEST_F(InvokeTest, InvokeInstanceCachesTheMemberIndex) {
    Value cls = MakeClass("Pair");
    AddMethod(cls, "first", 0, Returns(1));
    AddMethod(cls, "second", 0, Returns(2));
    Value inst = NewInstance(cls);
    Asm m;
    m.push(inst).op(OP_INVOKE_INSTANCE).u16(m.name("second")).u8(0).u16(0xFFFF).op(OP_RETURN);
    Chunk* chunk = m.done();
    Start(chunk);
    Run();
    EXPECT_EQ(Result(), MakeInt(2));
    EXPECT_EQ(ReadU16(chunk->code + 3 + 4), 1u);
    ReleaseValue(inst);
}

// A method opening with FILENAME, FUNCNAME and LINE, entered from one
// INVOKE_INSTANCE site before and after the site remembers the method (the
// second run takes the quick push): the opening's effects hold either way,
// and it runs as instructions under verbose tracing or a debugger.
TEST_F(InvokeTest, AMethodOpeningRunsAsInstructionsUnderTracingOrADebugger) {
    Value cls = MakeClass("Lamp");
    Asm body;
    body.op(OP_FILENAME).u16(body.name("lamp.pk")).op(OP_FUNCNAME).u16(body.name("Shine"));
    body.op(OP_LINE).u16(9).imm(4).op(OP_RETURN);
    Chunk* shine = body.done();
    AddMethod(cls, "Shine", 0, shine);
    Value inst = NewInstance(cls);
    Asm m;
    m.push(inst).op(OP_INVOKE_INSTANCE).u16(m.name("Shine")).u8(0).u16(0xFFFF).op(OP_RETURN);
    Chunk* site = m.done();
    Value main = NewFunction("main", 0, site);

    const test::LineStopRecorder recorder;
    const test::OpeningMode modes[] = {
        {"plain", 0, 0, "", {}},
        {"verbose tracing",
         OPT_VERBOSE2,
         0,
         "[Debug] Current file: lamp.pk\n[Debug] Entering function: Shine\n",
         {}},
        {"debugger", 0, 1, "", {"Shine:9"}},
    };
    const OptionBits before = vm->options;
    for (const test::OpeningMode& mode : modes) {
        // A fresh site each time: the first run finds the method, the second
        // pushes it from the site's memory.
        site->code[7] = 0xFF;
        site->code[8] = 0xFF;
        for (int run = 0; run < 2; run++) {
            SCOPED_TRACE(std::string(mode.name) + (run ? " / remembered" : " / first"));
            shine->sourceName = nullptr;
            const std::string printed = test::RunInOpeningMode(mode, before, [&] {
                StartFn(main);
                Run();
            });
            EXPECT_EQ(Result(), MakeInt(4));
            EXPECT_EQ(printed, mode.printed);
            EXPECT_EQ(test::LineStopRecorder::Stops(), mode.stops);
            ASSERT_NE(shine->sourceName, nullptr);
            EXPECT_STREQ(shine->sourceName, "lamp.pk");
            TearDownFiber();
        }
        EXPECT_NE(ReadU16(site->code + 7), 0xFFFFu);
    }
    ReleaseValue(main);
    ReleaseValue(inst);
}

TEST_F(InvokeTest, MethodSyntaxCallsTheModuleMemberWithTheReceiverFirst) {
    Value obj = NewObject();
    Value text = NewString("ab");
    CallOn(text, "Twice");
    EXPECT_EQ(TextOf(Result()), "abab") << PendingText();
    TearDownFiber();
    CallOn(obj, "Size");
    EXPECT_EQ(Result(), MakeInt(1));
    TearDownFiber();
    // A disabled module is refused.
    Asm m;
    m.push(obj).invokeMember("Size", 0).op(OP_RETURN);
    Start(m.done());
    f->policy.moduleMask = uint64_t(1) << MOD_OBJECT;
    Run();
    EXPECT_EQ(PendingCode(), ERR_MODULE_DENIED);
    ReleaseValue(text);
    ReleaseValue(obj);
}

TEST_F(InvokeTest, StaticAndInstanceMethodsThroughTheClass) {
    Value cls = MakeClass("Tool");
    AddMethod(cls, "make", 0, Returns(6), FN_STATIC);
    AddMethod(cls, "use", 0, Returns(7));
    struct Case {
        const char* method;
        int64_t result;
        int64_t error;
    } cases[] = {{"make", 6, -1}, {"use", 0, ERR_CLASS_NON_STATIC_CALL}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.method);
        // Tool.method() as the compiler emits it for a class global.
        Asm m;
        m.op(OP_INVOKE_GLOBAL_CACHED).u16(m.name("Tool")).u16(m.name(k.method)).u8(0);
        m.u8(0).u32(0).u16(0).op(OP_RETURN);
        Start(m.done());
        Run();
        EXPECT_EQ(PendingCode(), k.error);
        if (k.error < 0) {
            EXPECT_EQ(Result(), MakeInt(k.result));
        }
        TearDownFiber();
    }
}

// var f = p.getX; f() — a method read as a value remembers its instance.
TEST_F(InvokeTest, MethodsStoredAsValuesKeepTheirInstance) {
    Value cls = MakeClass("Box");
    AddField(cls, "x", MakeInt(0));
    Asm getX;
    getX.withName(OP_GET_THIS_PROP, "x").op(OP_RETURN);
    AddMethod(cls, "getX", 0, getX.done());
    Value box = NewInstance(cls);
    SetInstanceSlot(box, 0, MakeInt(31));
    Asm m;
    m.op(OP_CONSTANT).u16(m.name("f")).push(box).withName(OP_GET_PROPERTY, "getX");
    m.op(OP_BUILD_OBJECT).u16(1).invokeMember("f", 0).op(OP_RETURN);
    Start(m.done());
    Run();
    EXPECT_EQ(Result(), MakeInt(31)) << PendingText();
    ReleaseValue(box);
}

// mid() { return this.leaf() } as a tail call: leaf runs in mid's frame.
TEST_F(InvokeTest, TailThisInvokeReusesTheFrame) {
    Value cls = MakeClass("Tail");
    Asm leaf;
    leaf.op(OP_NIL).op(OP_YIELD).imm(7).op(OP_RETURN);
    Value leafFn = AddMethod(cls, "leaf", 0, leaf.done());
    Asm mid;
    mid.invoke(OP_TAIL_THIS_INVOKE, "leaf", 0).op(OP_RETURN);
    Value midFn = AddMethod(cls, "mid", 0, mid.done());
    Value self = NewInstance(cls);
    Asm m;
    m.invoke(OP_THIS_INVOKE, "mid", 0).op(OP_RETURN);
    Start(m.done(), self);
    Run();
    ASSERT_EQ(f->status, FIBER_STATUS_YIELD) << PendingText();
    EXPECT_EQ(f->depth, 2);
    EXPECT_EQ(f->frames[1].callee, leafFn);
    EXPECT_EQ(f->frames[1].slots[0], self);
    EXPECT_EQ(GetFunctionRecord(midFn)->chunk->code[0], OP_TAIL_THIS_INVOKE_SLOT);
    Run();
    EXPECT_EQ(f->status, FIBER_STATUS_FINISHED);
    EXPECT_EQ(Result(), MakeInt(7));
    ReleaseValue(self);
}

TEST_F(InvokeTest, SuperInvokeCallsTheParentMethodAndRewritesItself) {
    Value base = MakeClass("Shape");
    AddMethod(base, "area", 0, Returns(10));
    Value derived = MakeClass("Square", "Shape");
    Asm area;
    area.invoke(OP_SUPER_INVOKE, "area", 0).op(OP_RETURN);
    Value fn = AddMethod(derived, "area", 0, area.done());
    Asm missing;
    missing.invoke(OP_SUPER_INVOKE, "volume", 0).op(OP_RETURN);
    AddMethod(derived, "volume", 0, missing.done());
    Value sq = NewInstance(derived);
    CallOn(sq, "area");
    EXPECT_EQ(Result(), MakeInt(10)) << PendingText();
    EXPECT_EQ(GetFunctionRecord(fn)->chunk->code[0], OP_SUPER_INVOKE_SLOT);
    TearDownFiber();
    CallOn(sq, "volume");
    EXPECT_EQ(PendingCode(), ERR_RUNTIME);
    EXPECT_EQ(PendingText(), "super: method not found on base class (got string)");
    ReleaseValue(sq);
}

}  // namespace
}  // namespace pelkor

namespace pelkor {
namespace {

using InvokeScriptTest = test::VmFixture;

TEST_F(InvokeScriptTest, ScriptCallSitesSeeSeveralClasses) {
    const test::ScriptCase cases[] = {
        {"one call site, two classes, alternately",
         "class Cat { fn Speak() { return 1; } }\n"
         "class Dog { fn Speak() { return 2; } }\n"
         "class Puppy : Dog { fn Speak() { return 3; } }\n"
         "fn Call(a) { return a.Speak(); }\n"
         "fn Main() { let s = 0; let list = [new Cat(), new Dog(), new Cat(), new Puppy(), new "
         "Dog()];\n"
         "  for (let i = 0; i < 5; i += 1) { s = s * 10 + Call(list[i]); } return s; }",
         12132, nullptr},
        {"a missing method raises RuntimeError, which a catch sees",
         "fn Main() { let o = { a: 1 }; try { o.Missing(1, 2); } catch (e) { return e.Code; } "
         "return 2; }",
         ERR_RUNTIME, nullptr},
        {"an instance method through the class",
         "class T { fn M() { return 1; } }\n"
         "fn Main() { try { return T.M(); } catch (e) { return e.Code; } return 0; }",
         ERR_CLASS_NON_STATIC_CALL, nullptr},
    };
    test::RunScriptCases(cases, sizeof cases / sizeof cases[0]);
}

}  // namespace
}  // namespace pelkor
