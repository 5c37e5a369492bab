// Class layout (inherited and redeclared fields, kind clashes, the field limit,
// ancestors redefined after a subclass resolved), parent binding with its cycle
// guard, overridden-method marking, destructor chains, and function records.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/class.h"
#include "core/function.h"
#include "core/hash.h"
#include "core/object.h"
#include "core/ops.h"
#include "core/scope.h"
#include "core/string.h"
#include "test_support.h"

namespace pelkor {
namespace {

// Drives class layout, inheritance, instance death and function records directly from C++, with
// fakes installed in the runtime's hooks so that no script code has to run. Helpers build classes
// in a fresh root scope, where a parent is found by the hash of its name, and the tests then
// trigger resolution by asking for layouts, fields or instances. The log object is shared between
// a test and the destructor hooks: a test sets keepThis or pending before it releases an instance,
// the hooks record what happened during that release, and the test reads the result afterwards.
// The fixture resets the log, the hooks and the counters before each test.
struct DestructorLog {
    std::vector<int> order;  // tags of the destructors called
    std::vector<std::string> names;
    bool keepThis = false;
    Value kept = 0;
    Value pending = 0;  // handed out by the take hook
    Value restored = 0;
    uint32_t restoredBits = 0;
};
DestructorLog g_log;

// Takes the place of the interpreter's call. The callee is a bound method whose pair holds the
// receiver and the callable; the callable's native pointer is not run but read back as the integer
// tag that Destructor() stored there.
Value FakeCallSwallowing(Value callee, Value*, int count, const char* name) {
    auto* pair = static_cast<BoundMethodPair*>(AsCell(callee)->payloadB.p);
    g_log.order.push_back(int(reinterpret_cast<intptr_t>(AsCell(pair->callable)->payloadA.p)));
    g_log.names.push_back(std::string(name) + "/" + std::to_string(count));
    // Only the first call keeps the receiver, so a chain of several destructors adds exactly one
    // reference to the dying instance.
    if (g_log.keepThis && !g_log.kept) {
        RetainValue(pair->receiver);
        g_log.kept = pair->receiver;
    }
    return NewString("a destructor result");  // the caller releases it
}
// Hands the pending exception out once: it clears the log's copy, so a second take in the same
// test reports none. With nothing pending it returns 0 and leaves both outputs untouched.
int FakeTakePending(Value* exception, uint32_t* bits) {
    if (!g_log.pending) return 0;
    *exception = g_log.pending;
    *bits = 0x3;
    g_log.pending = 0;
    return 1;
}
// Only records what comes back and takes no reference, so the test that made the exception still
// has to release it.
void FakeRestorePending(Value exception, uint32_t bits) {
    g_log.restored = exception;
    g_log.restoredBits = bits;
}

int g_chunksFreed = 0;
int g_unmapped = 0;
// Uses std::free, so a chunk handed to a function in these tests must come from malloc.
void FakeFreeChunk(Chunk* chunk) {
    g_chunksFreed++;
    std::free(chunk);
}
void FakeUnmap(void*, uint64_t) { g_unmapped++; }

// The root scope has to exist before MakeClass, which binds every class there.
struct ClassTest : test::CoreFixture {
    void SetUp() override {
        CoreFixture::SetUp();
        g_rootScope = NewScope();
        g_log = DestructorLog{};
        g_destructorHooks = {FakeCallSwallowing, FakeTakePending, FakeRestorePending};
        g_chunksFreed = g_unmapped = 0;
        g_functionHooks = {FakeFreeChunk, FakeUnmap, nullptr};
    }
    void TearDown() override {
        // The scope still holds a reference to each class made by MakeClass, so it is released
        // while the hooks are in place and before the base fixture shuts down.
        ReleaseScope(g_rootScope);
        g_destructorHooks = {};
        g_functionHooks = {};
        CoreFixture::TearDown();
    }
};

// A named class bound in the root scope; the caller gets its own reference.
Value MakeClass(const char* name, const char* parent = nullptr) {
    Value cls = NewClass();
    ClassRecord* r = GetClassRecord(cls);
    r->name = NewString(name);
    // Only the hash of the parent's name is stored, so a class may name a parent that does not
    // exist yet; the cycle test relies on this to let A name B before B is made.
    if (parent) r->parentHash = HashName(parent);
    // One reference goes to the scope and one to the caller, which is why tests release each class
    // once although it stays bound until TearDown.
    RetainValue(cls);
    DefineInScope(g_rootScope, HashName(name), cls);
    return cls;
}
// The class takes over the default value and the name string; callers do not release them.
void Field(Value cls, const char* name, Value defaultValue) {
    DefineClassMember(cls, HashName(name), MEMBER_FIELD, defaultValue, NewString(name));
}
// The function has no parameters and no chunk: it can be looked up and compared, but there is no
// code in it to run.
Value Method(Value cls, const char* name) {
    Value fn = NewFunction(name, 0, nullptr);
    DefineClassMember(cls, HashName(name), MEMBER_METHOD, fn, NewString(name));
    return fn;  // borrowed: the class owns it
}
// Stores the tag as the native pointer of a builtin. It is never a real address, so such a
// function may only be reached through FakeCallSwallowing.
Value Destructor(Value cls, int tag) {
    Value fn = NewBuiltinFunction(reinterpret_cast<void*>(intptr_t(tag)), 0, 0);
    DefineClassMember(cls, HashName("Destructor"), MEMBER_METHOD, fn, NewString("Destructor"));
    return fn;
}

// Base gives a slot 0 and b slot 1. Sub declares b again, which replaces the default 2 by 20 but
// keeps slot 1, and its new field c takes slot 2, making three fields and not four.
TEST_F(ClassTest, InheritedAndRedeclaredFieldsKeepTheirSlots) {
    Value base = MakeClass("Base");
    Field(base, "a", MakeInt(1));
    Field(base, "b", MakeInt(2));
    Method(base, "m");
    Value sub = MakeClass("Sub", "Base");
    Field(sub, "b", MakeInt(20));
    Field(sub, "c", MakeInt(30));
    EXPECT_EQ(GetFieldCount(base), 2);
    EXPECT_EQ(GetFieldCount(sub), 3);
    struct Slot {
        const char* name;
        int slot;
        int64_t defaultValue;
    } slots[] = {{"a", 0, 1}, {"b", 1, 20}, {"c", 2, 30}};
    for (const Slot& s : slots) {
        ClassMember* m = FindClassMember(sub, HashName(s.name));
        ASSERT_NE(m, nullptr) << s.name;
        EXPECT_EQ(m->kind, MEMBER_FIELD);
        EXPECT_EQ(m->slot, s.slot) << s.name;
        Value name, value;
        ASSERT_EQ(GetFieldAt(sub, s.slot, &name, &value), 1);
        EXPECT_STREQ(StringBytes(AsCell(name)), s.name);
        EXPECT_EQ(value, MakeInt(s.defaultValue));
    }
    // A member's index in the parent's layout is its index in the subclass.
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(GetClassMemberAt(base, i)->keyHash, GetClassMemberAt(sub, i)->keyHash);
    }
    // Sub has four members: a, b and m from Base at indexes 0 to 2, then c at 3. Index 4 is the
    // first one past the end.
    EXPECT_EQ(GetClassMemberAt(sub, 4), nullptr);
    Value name, value;
    EXPECT_EQ(GetFieldAt(sub, 5, &name, &value), 0);

    Value instance = NewInstance(sub);
    EXPECT_EQ(InstanceFieldCount(AsCell(instance)), 3u);
    EXPECT_EQ(GetInstanceSlot(instance, 0), MakeInt(1));
    EXPECT_EQ(GetInstanceSlot(instance, 1), MakeInt(20));
    // Slots run from 0 to 2 here; a read past the end gives nil and raises nothing, as the check
    // of the raised codes below confirms.
    EXPECT_EQ(GetInstanceSlot(instance, 3), NilValue());
    EXPECT_EQ(GetFieldCount(instance), 3);
    SetInstanceField(instance, HashName("c"), MakeInt(99));
    ASSERT_EQ(GetFieldAt(instance, 2, &name, &value), 1);
    EXPECT_EQ(value, MakeInt(99));
    // The count works for a class and for an instance; any other value gives -1 as an answer, not
    // as an error.
    EXPECT_EQ(GetFieldCount(MakeInt(1)), -1);
    EXPECT_TRUE(test::RaisedCodes().empty());
    for (Value v : {instance, sub, base}) ReleaseValue(v);
}

// Methods and unknown names both answer -1, and that negative answer must be dropped on a layout
// change just like a slot number.
TEST_F(ClassTest, RememberedFieldLookupsFollowLayoutChangesAndTheClassEnd) {
    Value cls = MakeClass("Point");
    Field(cls, "x", MakeInt(0));
    Field(cls, "y", MakeInt(0));
    Method(cls, "run");
    Value p = NewInstance(cls);
    const Cell* inst = AsCell(p);
    for (int round = 0; round < 2; round++) {  // the second round is answered from memory
        EXPECT_EQ(InstanceFieldSlot(inst, HashName("x")), 0);
        EXPECT_EQ(InstanceFieldSlot(inst, HashName("y")), 1);
        EXPECT_EQ(InstanceFieldSlot(inst, HashName("run")), -1);
        EXPECT_EQ(InstanceFieldSlot(inst, HashName("none")), -1);
    }
    // A member redefined with another kind: the old answer is not used.
    DefineClassMember(cls, HashName("y"), MEMBER_CONST, MakeInt(7), NewString("y"));
    EXPECT_EQ(InstanceFieldSlot(inst, HashName("y")), -1);
    Field(cls, "run", MakeInt(0));
    // Slots count fields only: with y now a constant, x keeps slot 0 and run becomes the second
    // field, slot 1. A remembered -1 would hide it.
    EXPECT_EQ(InstanceFieldSlot(inst, HashName("run")), 1);
    ReleaseValue(p);
    ReleaseValue(cls);
}

TEST_F(ClassTest, OverrideThatChangesKindIsRefused) {
    Value base = MakeClass("Base");
    Field(base, "x", MakeInt(7));
    Method(base, "run");
    Value sub = MakeClass("Sub", "Base");
    Method(sub, "x");                                                      // method over a field
    // This time the clash is between two kinds that are not fields, so the check is not limited to
    // members that occupy a slot.
    DefineClassMember(sub, HashName("run"), MEMBER_CONST, MakeInt(1), 0);  // const over a method
    testing::internal::CaptureStderr();
    ResolveClassLayout(sub);
    std::string lines = testing::internal::GetCapturedStderr();
    // One error for each of the two clashes: the first does not stop the rest of the layout from
    // being resolved.
    EXPECT_EQ(test::RaisedCodes(), (std::vector<int>{ERR_RUNTIME, ERR_RUNTIME}));
    EXPECT_NE(lines.find("Class member override changes kind (field/method/const mismatch)."),
              std::string::npos);
    ClassMember* x = FindClassMember(sub, HashName("x"));
    EXPECT_EQ(x->kind, MEMBER_FIELD);
    // The inherited default 7 shows that the parent's member stays in place of the refused
    // override.
    EXPECT_EQ(x->value, MakeInt(7));
    EXPECT_EQ(FindClassMember(sub, HashName("run"))->kind, MEMBER_METHOD);
    ReleaseValue(sub);
    ReleaseValue(base);
}

TEST_F(ClassTest, AtMost255Fields) {
    Value big = MakeClass("Big");
    // Plain integers serve as name hashes, so the field that falls over the limit is known: keys 1
    // to 255 fit and key 256 is refused.
    for (uint64_t i = 1; i <= 256; i++) DeclareClassField(big, i);
    Method(big, "run");
    testing::internal::CaptureStderr();
    ResolveClassLayout(big);
    std::string lines = testing::internal::GetCapturedStderr();
    EXPECT_EQ(LastRaised(), ERR_RUNTIME);
    EXPECT_NE(lines.find("Class exceeds the maximum of 255 fields."), std::string::npos);
    EXPECT_EQ(GetFieldCount(big), 255);
    EXPECT_EQ(FindClassMember(big, 256), nullptr);
    EXPECT_NE(FindClassMember(big, HashName("run")), nullptr);  // methods still come in
    Value instance = NewInstance(big);
    EXPECT_EQ(InstanceFieldCount(AsCell(instance)), 255u);
    // Slot 254 is the last of 255. A read out of range gives nil as well, so it is the count above
    // that proves the slot exists.
    EXPECT_EQ(GetInstanceSlot(instance, 254), NilValue());

    // A subclass of a full class gets no field, but its methods.
    Value sub = MakeClass("Sub", "Big");
    DeclareClassField(sub, 1000);
    Method(sub, "more");
    // Cleared so that the error checked below can only come from resolving Sub, not from the
    // earlier one for Big.
    test::RaisedCodes().clear();
    testing::internal::CaptureStderr();
    ResolveClassLayout(sub);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(LastRaised(), ERR_RUNTIME);
    EXPECT_EQ(FindClassMember(sub, 1000), nullptr);
    EXPECT_NE(FindClassMember(sub, HashName("more")), nullptr);
    for (Value v : {instance, sub, big}) ReleaseValue(v);
}

TEST_F(ClassTest, RedefiningAnAncestorReachesResolvedSubclasses) {
    Value base = MakeClass("Base");
    Method(base, "m");
    Field(base, "x", MakeInt(1));
    Value sub = MakeClass("Sub", "Base");
    Value mid = MakeClass("Mid", "Sub");
    // Creating an instance resolves Mid and its ancestors, so the redefinitions below hit layouts
    // that are already built.
    Value before = NewInstance(mid);
    EXPECT_EQ(GetMember(before, HashName("x")), MakeInt(1));
    // Taken before the new function is made, so it counts the old one; after the swap the total
    // must be the same.
    int live = Live();
    // The old method is released by the redefinition; no layout may keep it.
    Value two = NewFunction("two", 0, nullptr);
    DefineClassMember(base, HashName("m"), MEMBER_METHOD, two, NewString("m"));
    Field(base, "x", MakeInt(5));
    EXPECT_EQ(Live(), live);  // one function out, one in
    // Mid is two levels below Base, so the change has to pass through Sub. A layout that still
    // held the old method would point at a released function.
    EXPECT_EQ(FindClassMember(mid, HashName("m"))->value, two);
    EXPECT_EQ(FindClassMember(sub, HashName("m"))->value, two);
    // Methods are looked up through the class, so an old instance sees the new one at once, while
    // its field values were copied at creation and stay at 1.
    EXPECT_EQ(GetMember(before, HashName("m")), two);
    Value after = NewInstance(mid);
    EXPECT_EQ(GetMember(after, HashName("x")), MakeInt(5));
    EXPECT_EQ(GetMember(before, HashName("x")), MakeInt(1));  // instances keep their values
    for (Value v : {before, after, mid, sub, base}) ReleaseValue(v);
}

TEST_F(ClassTest, ParentChainsThatLoopAreRefused) {
    Value a = MakeClass("A", "B");
    Value b = MakeClass("B", "A");
    Method(a, "m");
    Method(b, "m");
    testing::internal::CaptureStderr();
    ResolveClassLayout(a);
    std::string lines = testing::internal::GetCapturedStderr();
    EXPECT_EQ(LastRaised(), ERR_RUNTIME);
    EXPECT_NE(lines.find("Class inheritance cycle"), std::string::npos);
    // Binding A to B succeeds; it is the next step, B back to A, that would close the loop. That
    // link is refused and B is left without a parent.
    EXPECT_EQ(GetClassRecord(a)->parent, b);
    EXPECT_EQ(GetClassRecord(b)->parent, VALUE_NONE);
    // Every walk over the pair still ends.
    testing::internal::CaptureStderr();
    // B still carries the hash of A's name, so each of these calls may meet the loop again; the
    // error text is captured only to keep the output quiet.
    MarkOverriddenMethods(b);
    BindParentClass(b);
    ResolveClassLayout(b);
    testing::internal::GetCapturedStderr();
    EXPECT_NE(GetMember(a, HashName("m")), VALUE_NONE);
    Value instance = NewInstance(a);
    EXPECT_TRUE(IsInstance(instance));
    ReleaseValue(instance);

    // A class named as its own parent.
    Value self = MakeClass("Self", "Self");
    test::RaisedCodes().clear();
    testing::internal::CaptureStderr();
    BindParentClass(self);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(LastRaised(), ERR_RUNTIME);
    EXPECT_EQ(GetClassRecord(self)->parent, VALUE_NONE);
    for (Value v : {a, b, self}) ReleaseValue(v);
}

// B overrides nothing, so the mark on A's m has to come from C, two levels down. A's n has no
// override, and C's own m is the most derived one, so neither is marked.
TEST_F(ClassTest, OverriddenAncestorMethodsAreMarked) {
    Value a = MakeClass("A");
    Value am = Method(a, "m");
    Value an = Method(a, "n");
    Value b = MakeClass("B", "A");  // overrides nothing itself
    Value c = MakeClass("C", "B");
    Value cm = Method(c, "m");
    BindParentClass(c);  // binds C -> B and, on the way, B -> A
    EXPECT_EQ(GetClassRecord(b)->parent, a);
    EXPECT_TRUE(GetFunctionRecord(am)->flags & FN_OVERRIDDEN);
    EXPECT_FALSE(GetFunctionRecord(an)->flags & FN_OVERRIDDEN);
    EXPECT_FALSE(GetFunctionRecord(cm)->flags & FN_OVERRIDDEN);
    for (Value v : {a, b, c}) ReleaseValue(v);
}

TEST_F(ClassTest, DestructorsRunMostDerivedFirstAndKeepAPendingException) {
    Value a = MakeClass("A");
    Destructor(a, 1);
    Value b = MakeClass("B", "A");
    Destructor(b, 2);
    // Replaces the destructor with tag 2 by a constant of the same name. The chain must step over
    // it and still reach A, which gives the order 3, 1.
    DefineClassMember(b, HashName("Destructor"), MEMBER_CONST, MakeInt(0), 0);  // not callable
    Value c = MakeClass("C", "B");
    Destructor(c, 3);
    Field(c, "f", NewString("a field value"));
    int base = Live();
    Value instance = NewInstance(c);
    Value pending = NewString("pending exception");
    // The log borrows this reference. The release takes the exception out before the destructors
    // and puts the same value and bits back, so the test's own reference is still the one to
    // release.
    g_log.pending = pending;
    ReleaseValue(instance);
    EXPECT_EQ(g_log.order, (std::vector<int>{3, 1}));
    EXPECT_EQ(g_log.names, (std::vector<std::string>{"Destructor/0", "Destructor/0"}));
    EXPECT_EQ(g_log.restored, pending);
    EXPECT_EQ(g_log.restoredBits, 0x3u);
    // Freed at once: the destructor's bound methods hold no reference left.
    EXPECT_FALSE(AsCell(instance)->flags & CELL_LIVE);
    ReleaseValue(pending);
    EXPECT_EQ(Live(), base);
    for (Value v : {a, b, c}) ReleaseValue(v);
}

// The destructor of B runs first and retains the instance, yet A's still runs, giving 2, 1. The
// instance then survives with the log's reference as its only one, its fields intact.
TEST_F(ClassTest, DestructorThatKeepsThisLeavesALiveInstance) {
    Value a = MakeClass("A");
    Destructor(a, 1);
    Value b = MakeClass("B", "A");
    Destructor(b, 2);
    Field(b, "f", MakeInt(42));
    Value instance = NewInstance(b);
    g_log.keepThis = true;
    ReleaseValue(instance);
    ASSERT_EQ(g_log.kept, instance);
    EXPECT_TRUE(AsCell(instance)->flags & CELL_LIVE);
    EXPECT_EQ(AsCell(instance)->refCount, 1);
    EXPECT_EQ(GetMember(g_log.kept, HashName("f")), MakeInt(42));
    EXPECT_EQ(g_log.order, (std::vector<int>{2, 1}));
    // The second death frees it without running the destructors again.
    ReleaseValue(g_log.kept);
    EXPECT_FALSE(AsCell(instance)->flags & CELL_LIVE);
    EXPECT_EQ(g_log.order.size(), 2u);
    for (Value v : {a, b}) ReleaseValue(v);
}

// Whether a class has a destructor is remembered; a destructor declared
// later on an ancestor, or on the class itself, is still found.
TEST_F(ClassTest, DestructorsDeclaredAfterInstancesDiedStillRun) {
    Value a = MakeClass("A");
    Value b = MakeClass("B", "A");
    Field(b, "f", MakeInt(1));
    // This first death finds no destructor in the chain, and that answer may be remembered for B.
    ReleaseValue(NewInstance(b));
    EXPECT_TRUE(g_log.order.empty());
    Destructor(a, 1);
    ReleaseValue(NewInstance(b));
    EXPECT_EQ(g_log.order, (std::vector<int>{1}));
    Destructor(b, 2);
    ReleaseValue(NewInstance(b));
    // The log adds up over the three deaths: nothing, then 1 from A alone, then 2 and 1 once B has
    // its own.
    EXPECT_EQ(g_log.order, (std::vector<int>{1, 2, 1}));
    // Replaced by a constant on both: no call at all.
    DefineClassMember(a, HashName("Destructor"), MEMBER_CONST, MakeInt(0), 0);
    DefineClassMember(b, HashName("Destructor"), MEMBER_CONST, MakeInt(0), 0);
    ReleaseValue(NewInstance(b));
    // Still the three calls from before, so the last death added none.
    EXPECT_EQ(g_log.order.size(), 3u);
    for (Value v : {a, b}) ReleaseValue(v);
}

// Fields between and after methods and constants, inherited and new, all get
// their defaults, also after the layout changed.
TEST_F(ClassTest, FieldsAmongOtherMembersGetTheirDefaults) {
    Value base = MakeClass("Base");
    Method(base, "m1");
    DefineClassMember(base, HashName("K"), MEMBER_CONST, MakeInt(7), NewString("K"));
    Field(base, "x", MakeInt(1));
    Field(base, "n", NilValue());
    Method(base, "m2");
    Value sub = MakeClass("Sub", "Base");
    Method(sub, "m3");
    Field(sub, "y", MakeInt(2));
    DefineClassMember(sub, HashName("L"), MEMBER_CONST, MakeInt(8), NewString("L"));
    Value one = NewInstance(sub);
    EXPECT_EQ(GetMember(one, HashName("x")), MakeInt(1));
    EXPECT_EQ(GetMember(one, HashName("y")), MakeInt(2));
    // Both classes grow after an instance exists: z is added to Sub and w to its parent, so the
    // next instance needs a layout rebuilt from both.
    Field(sub, "z", MakeInt(3));
    Field(base, "w", MakeInt(4));
    Value two = NewInstance(sub);
    // x, n and w from Base plus y and z from Sub; methods and the constants K and L take no slot.
    EXPECT_EQ(GetFieldCount(two), 5);
    EXPECT_EQ(GetMember(two, HashName("n")), NilValue());
    // The field n is left out because nil is its real default; for the others nil would mean that
    // the default was not filled in.
    for (const char* name : {"x", "y", "z", "w"}) {
        EXPECT_NE(GetMember(two, HashName(name)), NilValue()) << name;
    }
    EXPECT_EQ(GetMember(two, HashName("z")), MakeInt(3));
    EXPECT_EQ(GetMember(two, HashName("w")), MakeInt(4));
    for (Value v : {one, two, base, sub}) ReleaseValue(v);
}

TEST_F(ClassTest, InstancesGetDeepCopiesOfTheDefaults) {
    Value cls = MakeClass("P");
    Value list = NewArray(0);
    AppendToArray(list, MakeInt(1), 0);
    Field(cls, "items", list);
    Value one = NewInstance(cls);
    Value two = NewInstance(cls);
    Value items = GetInstanceSlot(one, 0);
    EXPECT_NE(items, list);
    EXPECT_NE(items, GetInstanceSlot(two, 0));
    // Equal in content but a different cell, so the append below must change this copy only and
    // leave the class's default at one element.
    EXPECT_EQ(ValuesEqual(items, list), 1);
    AppendToArray(items, MakeInt(2), 0);
    EXPECT_EQ(AsCell(list)->aux, 1u);
    // A value that is not a class gives nil and an error instead of an instance.
    EXPECT_EQ(NewInstance(MakeInt(3)), NilValue());
    EXPECT_EQ(LastRaised(), ERR_INVALID_ARGUMENTS);
    for (Value v : {one, two, cls}) ReleaseValue(v);
}

// Only masks within the arity count, so the first case has a mask but no typed parameter. Optional
// parameters are counted wherever they stand: in the last case the first of three is optional,
// which gives 2 required and 1 optional.
TEST_F(ClassTest, ParamSummary) {
    struct Case {
        int arity;
        uint32_t masks[3];
        int required, optional;
        bool typed;
    } cases[] = {
        {0, {TYPE_INT, 0, 0}, 0, 0, false},
        {2, {TYPE_INT, TYPE_INT | PARAM_OPTIONAL, 0}, 1, 1, true},
        {2, {0, 0, 0}, 2, 0, false},
        {1, {0xEFFFFFFFu, 0, 0}, 1, 0, false},
        {1, {PARAM_OPTIONAL, 0, 0}, 0, 1, false},
        {3, {TYPE_STRING | PARAM_OPTIONAL, 0, TYPE_ARRAY}, 2, 1, true},
    };
    for (const Case& c : cases) {
        FunctionRecord r = {};
        r.arity = uint8_t(c.arity);
        // The typed flag starts out set, so the cases that expect false prove it is cleared; the
        // method flag must come through unchanged.
        r.flags = FN_TYPED_PARAMS | FN_METHOD;
        for (int i = 0; i < 3; i++) r.paramTypes[i] = c.masks[i];
        UpdateParamSummary(&r);
        EXPECT_EQ(r.required, c.required) << c.arity;
        EXPECT_EQ(r.optional, c.optional) << c.arity;
        EXPECT_EQ((r.flags & FN_TYPED_PARAMS) != 0, c.typed) << c.arity;
        EXPECT_TRUE(r.flags & FN_METHOD);
    }
}

TEST_F(ClassTest, FunctionRecordsAndClosureCopies) {
    auto* chunk = static_cast<Chunk*>(std::malloc(64));
    Value f = NewFunction("f", 2, chunk);
    FunctionRecord* r = GetFunctionRecord(f);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(StringBytes(AsCell(r->name)), "f");
    EXPECT_EQ(r->arity, 2);
    EXPECT_EQ(r->reservedIndex, -1);
    EXPECT_EQ(r->resultType, -1);
    EXPECT_EQ(r->scope, g_rootScope);
    EXPECT_EQ(r->flags, 0u);
    // An address that is never run; with the size it marks the function as having machine code, so
    // that its release calls the unmap hook.
    r->nativeEntry = reinterpret_cast<void*>(0x1000);
    r->nativeSize = 4096;
    r->flags = FN_ASYNC | FN_OWNS_SCOPE;
    EXPECT_EQ(GetCallableFlags(f), uint32_t(FN_ASYNC | FN_OWNS_SCOPE));

    Value copy = CloneFunction(f);
    FunctionRecord* cr = GetFunctionRecord(copy);
    // The copy keeps the async flag and gains the closure mark, but loses ownership of the scope,
    // and its own scope starts out null.
    EXPECT_EQ(cr->flags, uint32_t(FN_ASYNC | FN_CLOSURE_COPY));
    EXPECT_EQ(cr->chunk, chunk);
    EXPECT_EQ(cr->name, r->name);
    EXPECT_EQ(cr->scope, nullptr);
    EXPECT_EQ(cr->closureSource, f);
    // The copy shares the chunk and name without owning them. Its reference to the source keeps
    // them alive, hence the count of 2.
    EXPECT_EQ(AsCell(f)->refCount, 2);
    Value copyOfCopy = CloneFunction(copy);
    ReleaseValue(copyOfCopy);
    ReleaseValue(copy);
    // Flushed before the counters are read, so that any teardown put off by the free lists would
    // show up in them.
    FlushFreeLists();
    // The source keeps its chunk, name and machine code.
    EXPECT_EQ(g_chunksFreed, 0);
    EXPECT_EQ(g_unmapped, 0);
    EXPECT_EQ(AsCell(f)->refCount, 1);
    EXPECT_EQ(r->chunk, chunk);
    EXPECT_STREQ(StringBytes(AsCell(r->name)), "f");
    ReleaseValue(f);
    FlushFreeLists();
    // One chunk freed and one unmapping for the source and its two copies together.
    EXPECT_EQ(g_chunksFreed, 1);
    EXPECT_EQ(g_unmapped, 1);

    // Too many parameters: refused, and the chunk is not leaked.
    EXPECT_EQ(NewFunction("g", MAX_CALL_ARGUMENTS + 1, static_cast<Chunk*>(std::malloc(8))),
              NilValue());
    EXPECT_EQ(LastRaised(), ERR_INVALID_ARGUMENTS);
    // One more than before: the refused call took over the chunk and freed it through the hook.
    EXPECT_EQ(g_chunksFreed, 2);
    EXPECT_EQ(CloneFunction(MakeInt(1)), NilValue());
    Value builtin = NewBuiltinFunction(nullptr, 0, 0);
    EXPECT_EQ(GetCallableFlags(builtin), uint32_t(FN_METHOD));
    // A value that cannot be called has no flags and raises nothing that the caller must handle.
    EXPECT_EQ(GetCallableFlags(MakeInt(1)), 0u);
    ReleaseValue(builtin);
    EXPECT_EQ(Live(), 0);
}

}  // namespace
}  // namespace pelkor
