// Properties on hand-built chunks: this-field reads, stores and arithmetic
// rewriting themselves into slot forms, undeclared fields, member reads that
// bind methods, reads of non-objects, stores into non-objects and const
// values, module exports, and the object and array literals.
#include <string>
#include <vector>

#include "core/hashmap.h"
#include "object_test_support.h"
#include "vm/hooks.h"
#include "vm/method_lookup.h"

namespace pelkor {
namespace {

using test::AddConstMember;
using test::AddField;
using test::AddMethod;
using test::Asm;
using test::Field;
using test::MakeClass;
using test::TextOf;

// Each test assembles a chunk by hand, starts it on a fiber, runs it, and then inspects the
// result, the pending error and the object's fields. Tests that run several chunks call
// TearDownFiber between them, so that no stack or pending error carries over.
struct PropertiesTest : test::ObjectVmTest {
    void TearDown() override {
        // Done before the base teardown, so that the base class shuts down with an empty set of
        // service hooks installed.
        InstallServiceHooks({});
        ObjectVmTest::TearDown();
    }
    // Counter { pad; n = 5; LIMIT = 9 }
    Value Counter() {
        // The order of declaration matters: pad gets index 0, n index 1 and LIMIT index 2, and the
        // slot test expects exactly these operands in the rewritten code.
        Value cls = MakeClass("Counter");
        AddField(cls, "pad", NilValue());
        AddField(cls, "n", MakeInt(5));
        AddConstMember(cls, "LIMIT", MakeInt(9));
        return cls;
    }
};

TEST_F(PropertiesTest, ThisFieldInstructionsRewriteIntoSlotForms) {
    Value self = NewInstance(Counter());
    Asm m;
    // The offset is taken before each instruction is emitted, so that its opcode byte can be found
    // again in the finished chunk once it has run.
    const size_t get = m.bytes.size();
    m.withName(OP_GET_THIS_PROP, "n");
    const size_t add = m.bytes.size();
    m.thisAdd("n", 1);
    m.imm(40);
    const size_t set = m.bytes.size();
    m.withName(OP_SET_THIS_PROP, "pad");
    const size_t limit = m.bytes.size();
    m.withName(OP_GET_THIS_PROP, "LIMIT").op(OP_ADD).op(OP_RETURN);
    Chunk* chunk = m.done();
    Value fn = NewFunction("body", 0, chunk);
    // The name operand of an instruction gives way to the member's index in the class, so LIMIT
    // becomes 2. A const member gets an opcode of its own rather than the slot form.
    struct Expect {
        size_t at;
        uint8_t opcode;
        uint16_t operand;
    } rewritten[] = {{get, OP_GET_THIS_SLOT, 1},
                     {add, OP_THIS_ARITH_SLOT_C, 1},
                     {set, OP_SET_THIS_SLOT, 0},
                     {limit, OP_GET_THIS_CONST, 2}};
    // Both runs give the same answers: first through the names, then the slots.
    for (int64_t n : {5, 6}) {
        // Both rounds use the same function and instance, so the second starts on code the first
        // has already rewritten. The read of n comes before the addition: round one returns 5 + 9
        // = 14 and leaves n at 6, round two returns 6 + 9 = 15 and leaves 7.
        StartFn(fn, self);
        Run();
        ASSERT_EQ(f->status, FIBER_STATUS_FINISHED) << PendingText();
        EXPECT_EQ(Result(), MakeInt(n + 9));
        EXPECT_EQ(Field(self, "n"), MakeInt(n + 1));
        EXPECT_EQ(Field(self, "pad"), MakeInt(40));
        for (const Expect& e : rewritten) {
            // Checked after both rounds, which also shows that running a slot form leaves it as it
            // is. The 16-bit operand starts one byte after the opcode.
            EXPECT_EQ(chunk->code[e.at], e.opcode) << e.at;
            EXPECT_EQ(ReadU16(chunk->code + e.at + 1), e.operand) << e.at;
        }
        // Only the fiber goes; the chunk, the function and the instance must survive into the
        // second round.
        TearDownFiber();
    }
    ReleaseValue(fn);
    ReleaseValue(self);
}

TEST_F(PropertiesTest, FieldArithmeticByOperator) {
    Value cls = MakeClass("Acc");
    AddField(cls, "v", NilValue());
    // The result is what the field holds afterwards, and an error of -1 means that nothing is
    // pending. Division and remainder truncate toward zero: 7 / 2 is 3 and -7 % 2 is -1. A shift
    // count keeps its low six bits, so 65 shifts by 1 and turns 1 into 2. After a division by zero
    // the field still holds 7.
    struct Case {
        Value start;
        uint8_t op;
        int8_t operand;
        Value result;
        int64_t error;
    } cases[] = {
        {MakeInt(7), BINOP_SUB, 10, MakeInt(-3), -1},
        {MakeInt(7), BINOP_MUL, -2, MakeInt(-14), -1},
        {MakeInt(7), BINOP_DIV, 2, MakeInt(3), -1},
        {MakeInt(-7), BINOP_MOD, 2, MakeInt(-1), -1},
        {MakeInt(1), BINOP_SHL, 65, MakeInt(2), -1},
        {MakeInt(2), BINOP_POW, 3, MakeInt(8), -1},
        {MakeInt(7), BINOP_DIV, 0, MakeInt(7), ERR_DIV_BY_ZERO},
        {MakeInt(7), BINOP_MOD, 0, MakeInt(7), ERR_MOD_BY_ZERO},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(int(k.op));
        Value self = NewInstance(cls);
        // The field is declared nil, so the start value is written straight into slot 0, the only
        // slot this class has.
        SetInstanceSlot(self, 0, k.start);
        Asm m;
        // The operator and the constant travel as single bytes after the name. The cast keeps the
        // bits, so -2 is emitted as 254, and the expected -14 proves that the VM reads the byte
        // back as signed.
        m.op(OP_THIS_ARITH_C).u16(m.name("v")).u8(k.op).u8(uint8_t(k.operand)).op(OP_RETURN_NIL);
        Start(m.done(), self);
        Run();
        EXPECT_EQ(PendingCode(), k.error);
        EXPECT_EQ(Field(self, "v"), k.result);
        TearDownFiber();
        ReleaseValue(self);
    }
}

TEST_F(PropertiesTest, StringFieldsGrowByAppending) {
    Value cls = MakeClass("Text");
    AddField(cls, "s", NilValue());
    Value self = NewInstance(cls);
    SetInstanceSlot(self, 0, NewString("n="));
    Asm m;
    // Each addition appends the decimal text of the integer: "n=" becomes "n=4" and then "n=42",
    // where adding numbers would have lost the digits.
    m.thisAdd("s", 4).thisAdd("s", 2).op(OP_RETURN_NIL);
    Start(m.done(), self);
    Run();
    EXPECT_EQ(TextOf(Field(self, "s")), "n=42");
    ReleaseValue(self);
}

TEST_F(PropertiesTest, StoresIntoUndeclaredFieldsAndMethodsAreRefused) {
    Value cls = Counter();
    AddMethod(cls, "run", 0, test::MakeChunk({OP_RETURN_NIL}));
    Value self = NewInstance(cls);
    // One name the class lacks, one that is a method and one that is a const member: all three
    // must end in the same error code.
    for (const char* name : {"y", "run", "LIMIT"}) {
        SCOPED_TRACE(name);
        Asm m;
        // A store through this takes only the value from the stack; the receiver is the self given
        // to Start.
        m.op(OP_ONE).withName(OP_SET_THIS_PROP, name).op(OP_RETURN_NIL);
        Start(m.done(), self);
        Run();
        EXPECT_EQ(PendingCode(), ERR_FIELD_UNDECLARED);
        TearDownFiber();
        Asm p;
        // The general store finds its receiver on the stack beneath the value, so the object is
        // pushed first and Start gets no self.
        p.push(self).op(OP_ONE).withName(OP_SET_PROPERTY, name).op(OP_RETURN_NIL);
        Start(p.done());
        Run();
        EXPECT_EQ(PendingCode(), ERR_FIELD_UNDECLARED);
        TearDownFiber();
    }
    ReleaseValue(self);
}

TEST_F(PropertiesTest, PropertyReadsBindMethodsAndRefuseInstanceMethodsOfAClass) {
    Value cls = MakeClass("Svc");
    Value run = AddMethod(cls, "run", 0, test::MakeChunk({OP_RETURN_NIL}));
    Value make = AddMethod(cls, "make", 0, test::MakeChunk({OP_RETURN_NIL}), FN_STATIC);
    Value shared =
        AddMethod(cls, "shared", 0, test::MakeChunk({OP_RETURN_NIL}), FN_STATIC | FN_METHOD);
    Value inst = NewInstance(cls);
    // What decides between a plain callable and a bound pair is whether the method needs a
    // receiver. A static method that also carries FN_METHOD does, and its receiver is the class
    // itself.
    struct Case {
        const char* what;
        Value target;
        const char* name;
        Value callable;  // the callable expected, VALUE_NONE for an error
        bool bound;
    } cases[] = {{"instance method", inst, "run", run, true},
                 {"static method", cls, "make", make, false},
                 {"static method taking this", cls, "shared", shared, true},
                 {"instance method of the class", cls, "run", VALUE_NONE, false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Asm m;
        m.push(k.target).withName(OP_GET_PROPERTY, k.name).op(OP_RETURN);
        Start(m.done());
        Run();
        // VALUE_NONE tests as false, so this branch takes the case where the read must be refused.
        if (!k.callable) {
            EXPECT_EQ(PendingCode(), ERR_CLASS_NON_STATIC_CALL);
        } else if (!k.bound) {
            EXPECT_EQ(Result(), k.callable) << PendingText();
        } else {
            ASSERT_TRUE(IsBoundMethod(Result())) << PendingText();
            // The pair hangs off the bound method's cell. Both halves are compared by identity, so
            // an equal copy of the receiver would not pass.
            auto* pair = static_cast<BoundMethodPair*>(AsCell(Result())->payloadB.p);
            EXPECT_EQ(pair->receiver, k.target);
            EXPECT_EQ(pair->callable, k.callable);
        }
        TearDownFiber();
    }
    ReleaseValue(inst);
}

TEST_F(PropertiesTest, PropertiesOfNonObjectsReadAsNil) {
    Value text = NewString("abc");
    // The string has three characters, yet its "length" reads as nil: a property read does not
    // reach into strings, and it raises nothing.
    for (Value v : {text, MakeInt(3), NilValue()}) {
        Asm m;
        m.push(v).withName(OP_GET_PROPERTY, "length").op(OP_RETURN);
        Start(m.done());
        Run();
        EXPECT_EQ(f->status, FIBER_STATUS_FINISHED);
        EXPECT_EQ(Result(), NilValue());
        TearDownFiber();
    }
    ReleaseValue(text);
}

TEST_F(PropertiesTest, StoresIntoNonObjectsAndConstObjectsAreRefused) {
    struct Case {
        const char* what;
        bool freeze;
        bool object;
        int64_t error;
        const char* text;
    } cases[] = {
        {"int", false, false, ERR_NULL_PTR, "Cannot set property on non-object (got int)"},
        {"const object", true, true, ERR_CONST_ASSIGN, nullptr},
        {"object", false, true, -1, nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Asm m;
        if (k.object) {
            m.op(OP_BUILD_OBJECT).u16(0);
        } else {
            m.imm(3);
        }
        if (k.freeze) m.op(OP_MAKE_CONST);
        // The store consumes the receiver and the value, so the duplicate keeps the object on the
        // stack for OP_RETURN, and the successful case can look at its field.
        m.op(OP_DUP).imm(8).withName(OP_SET_PROPERTY, "a").op(OP_RETURN);
        Start(m.done());
        Run();
        EXPECT_EQ(PendingCode(), k.error);
        if (k.text) {
            EXPECT_EQ(PendingText(), k.text);
        }
        // Only the case without an error has a returned object to inspect.
        if (k.error < 0) {
            EXPECT_EQ(Field(Result(), "a"), MakeInt(8));
        }
        TearDownFiber();
    }
}

// The hook is a plain function that can carry no state, so the test hands it the table through
// this global.
HashMap* g_exports = nullptr;
HashMap* ExportsOf(Value) { return g_exports; }

TEST_F(PropertiesTest, ModuleMembersComeFromTheExportTable) {
    g_moduleHooks.moduleExports = ExportsOf;
    g_exports = NewHashMap();
    PutHashMapEntry(g_exports, NewString("Pi"), HashName("Pi"), MakeInt(3), 1);
    // A null library will do here, because ExportsOf ignores the module it is asked about.
    Value module = NewModuleValue(nullptr);
    Asm found;
    found.push(module).withName(OP_GET_PROPERTY, "Pi").op(OP_RETURN);
    Start(found.done());
    Run();
    EXPECT_EQ(Result(), MakeInt(3));
    TearDownFiber();
    Asm missing;
    missing.push(module).withName(OP_GET_PROPERTY, "Tau").op(OP_RETURN);
    Start(missing.done());
    // ERR_RUNTIME alone does not say what failed, so the log is captured too and must name the
    // missing symbol.
    const std::string log = test::CaptureStderr([&] { Run(); });
    EXPECT_EQ(PendingCode(), ERR_RUNTIME);
    EXPECT_NE(log.find("Import error: symbol 'Tau' not found in library"), std::string::npos)
        << log;
    TearDownFiber();
    ReleaseValue(module);
    ReleaseAndFreeHashMap(g_exports);
    // Cleared because ExportsOf would otherwise go on returning a freed table.
    g_exports = nullptr;
}

TEST_F(PropertiesTest, ObjectLiteralKeepsTheLaterOfRepeatedKeys) {
    Asm m;
    const uint16_t key = m.name("k");
    // Keys and values are pushed in pairs, and the operand of OP_BUILD_OBJECT counts pairs,
    // repeated ones included: three here, though the object ends up with two keys.
    m.op(OP_CONSTANT).u16(key).imm(1).op(OP_CONSTANT).u16(key).imm(2);
    m.op(OP_CONSTANT).u16(m.name("j")).imm(3).op(OP_BUILD_OBJECT).u16(3).op(OP_RETURN);
    Start(m.done());
    Run();
    ASSERT_TRUE(IsObject(Result())) << PendingText();
    EXPECT_EQ(Field(Result(), "k"), MakeInt(2));
    EXPECT_EQ(Field(Result(), "j"), MakeInt(3));
    // Six values were pushed and only the result is left, so the repeated key leaves no stray
    // operand behind.
    EXPECT_EQ(f->stackTop, 1u);
}

TEST_F(PropertiesTest, TypedArrayLiteralsCheckTheirElements) {
    Value text = NewString("s");
    Value real = MakeFloat(1.5);
    struct Case {
        const char* what;
        // A mask of the element types allowed, where 0 allows everything. The check is not
        // symmetric: integers are accepted into a float array, but a float is refused by an
        // integer array.
        uint16_t kinds;
        Value first, second;  // pushed last first: second is element 0... see below
        int64_t error;
    } cases[] = {
        {"ints with a float", TYPE_INT, MakeInt(1), real, ERR_TYPE_MISMATCH},
        {"floats from ints", TYPE_FLOAT, MakeInt(1), MakeInt(2), -1},
        {"strings and ints", TYPE_STRING | TYPE_INT, text, MakeInt(2), -1},
        {"strings and ints with a bool", TYPE_STRING | TYPE_INT, text, VALUE_TRUE,
         ERR_TYPE_MISMATCH},
        {"untyped", 0, VALUE_TRUE, real, -1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Asm m;
        // The compiler pushes the last element first.
        m.push(k.second).push(k.first).op(OP_BUILD_ARRAY).u16(2).u16(k.kinds).op(OP_RETURN);
        Start(m.done());
        Run();
        EXPECT_EQ(PendingCode(), k.error);
        if (k.error < 0) {
            Value a = Result();
            ASSERT_TRUE(IsArray(a));
            // For an array, aux holds the number of elements.
            EXPECT_EQ(AsCell(a)->aux, 2u);
            if (k.kinds == TYPE_FLOAT) {
                // A float array stores raw doubles instead of Values, so the integer 2 must have
                // been converted to 2.0 in the buffer.
                EXPECT_TRUE(AsCell(a)->flags & CELL_FLOAT_ARRAY);
                EXPECT_EQ(static_cast<double*>(AsCell(a)->payloadB.p)[1], 2.0);
            } else {
                // The value pushed last, first, is element 0. GetArrayItem hands back a reference
                // of its own, which has to be released.
                Value e0 = GetArrayItem(a, 0);
                EXPECT_TRUE(ValuesEqual(e0, k.first));
                ReleaseValue(e0);
            }
        }
        TearDownFiber();
    }
    ReleaseValue(text);
    ReleaseValue(real);
}

TEST_F(PropertiesTest, LiteralsNestedSixtyFourDeepAreRefused) {
    // A scalar counts as one level: 63 arrays around it reach 64.
    for (int depth : {62, 63}) {
        Asm m;
        m.op(OP_ONE);
        // Each instruction wraps the one value on the stack, so the nesting grows by one level per
        // turn: 62 arrays and the scalar make 63 levels and pass, while one more array is refused.
        for (int i = 0; i < depth; i++) m.op(OP_BUILD_ARRAY).u16(1).u16(0);
        m.op(OP_RETURN);
        Start(m.done());
        Run();
        EXPECT_EQ(PendingCode(), depth == 63 ? ERR_NESTING : -1) << depth;
        TearDownFiber();
    }
}

// Class ids are numbered per VM, so the field and method lookups remembered
// in one VM must not answer for the same class id in another.
TEST_F(PropertiesTest, RememberedLookupsDoNotCrossIntoAnotherVm) {
    // In this VM: P { a; b; run() }.
    Value p = NewClass();
    // In P, b is the second field and run follows two fields; in Q, run comes first and b is the
    // only field. The layouts must differ, or an answer remembered from the wrong VM would look
    // right.
    AddField(p, "a", MakeInt(0));
    AddField(p, "b", MakeInt(0));
    const Value pRun = AddMethod(p, "run", 0, test::MakeChunk({OP_RETURN_NIL}));
    Value pi = NewInstance(p);
    const uint32_t id = InstanceClassId(AsCell(pi));
    const uint64_t b = HashName("b"), run = HashName("run");

    // Another VM: Q { run(); b }, made under the same class id.
    Vm* other = NewVmState();
    ASSERT_NE(other, nullptr);
    SelectVm(other);
    std::vector<Value> fillers;  // take the ids below P's
    Value q = NewClass();
    // Makes classes until one has P's id. The test for a positive id keeps the cast to unsigned
    // meaningful. Ids that start beyond P's also end the loop, and the assertion on qid then
    // reports it.
    while (GetClassRecord(q)->classId > 0 && uint32_t(GetClassRecord(q)->classId) < id) {
        fillers.push_back(q);
        q = NewClass();
    }
    const Value qRun = AddMethod(q, "run", 0, test::MakeChunk({OP_RETURN_NIL}));
    AddField(q, "b", MakeInt(0));
    Value qi = NewInstance(q);
    const uint32_t qid = InstanceClassId(AsCell(qi));
    SelectVm(vm);  // before the assertion, so that a failure leaves the suite's VM selected
    ASSERT_EQ(qid, id) << "the case needs one class id in both VMs";

    // Each VM asked three times in turn: the later rounds come from memory.
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        EXPECT_EQ(InstanceFieldSlot(AsCell(pi), b), 1);
        // The last argument is the position at which run is expected: 2 in P, after a and b, and 0
        // in Q.
        const MethodLookup* m = MethodAt(id, run, 2);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->method, pRun);
        SelectVm(other);
        EXPECT_EQ(InstanceFieldSlot(AsCell(qi), b), 0);
        m = MethodAt(id, run, 0);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->method, qRun);
        // Position 2 is valid for this id only in the first VM, so a lookup remembered there would
        // wrongly return pRun here.
        EXPECT_EQ(MethodAt(id, run, 2), nullptr);
        SelectVm(vm);
    }

    // Values are released with their own VM selected. The suite's VM is selected again before the
    // other is freed, so the VM being freed is not the current one.
    SelectVm(other);
    ReleaseValue(qi);
    ReleaseValue(q);
    for (Value v : fillers) ReleaseValue(v);
    SelectVm(vm);
    FreeVmState(other);
    ReleaseValue(pi);
    ReleaseValue(p);
}

}  // namespace
}  // namespace pelkor
