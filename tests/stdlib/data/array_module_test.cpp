// The Array module's member table (every member with its counts, flags and
// signature masks) and the bridge members, whose effects a script cannot see
// without the Event module: ProcessEvent's slot signal and the refusals of
// values the engine's mask check would stop before the handler.
#include <gtest/gtest.h>

#include <vector>

#include "core/modules.h"
#include "core/object.h"
#include "core/string.h"
#include "vm/hooks.h"
#include "../../vm/vm_test_support.h"

namespace pelkor {
namespace {

// Checks the Array module from two sides: its static member table, and its handlers called
// directly as C++ functions. The table test walks kExpected and kArrayModule with one index, so
// the position of a member counts as much as its content. The bridge tests look a handler up by
// name, pass it a plain argument array and read the effects from g_calls and g_signals, which
// RecordingCallback and RecordSignal fill. SetUp empties both logs after installing a fiber and
// the signal hook. The last test compares the allocator's live cell count before and after each
// handler it runs.
constexpr uint32_t ANY = 0xFFFFFFFF;
constexpr uint32_t A = TYPE_ARRAY;
constexpr uint32_t I = TYPE_INT;
constexpr uint32_t B = TYPE_BOOL;
constexpr uint32_t F = TYPE_CALLABLE;                                   // Type.Callable
// The cast comes before the complement, so the bit is inverted in a 32-bit unsigned value.
constexpr uint32_t FNB = TYPE_CALLABLE & ~uint32_t(TYPE_BOUND_METHOD);  // without BoundMethod
constexpr uint32_t JIT = MEMBER_JIT_CALLABLE;

// A row fills required + optional masks, at most four; the places left over are zero, and the
// table test expects zero there too.
struct Row {
    const char* name;
    uint8_t required;
    uint8_t optional;
    uint32_t flags;  // beside the static flag
    uint32_t result;
    uint32_t args[4];
};

// In the order of the module's member table.
constexpr Row kExpected[] = {
    {"Append", 2, 0, 0, A, {A, ANY}},
    {"Select", 2, 0, 0, A, {A, F}},
    {"Where", 2, 0, 0, A, {A, F}},
    {"Sort", 1, 1, 0, A, {A, F}},
    {"Reduce", 2, 1, 0, ANY, {A, F, ANY}},
    {"First", 1, 0, 0, ANY, {A}},
    {"Last", 1, 0, 0, ANY, {A}},
    {"Distinct", 1, 0, 0, A, {A}},
    {"Take", 2, 0, 0, A, {A, I}},
    {"Skip", 2, 0, 0, A, {A, I}},
    {"Reserve", 2, 0, 0, B, {A, I}},
    {"Create", 1, 1, 0, A, {I, I}},
    {"RemoveAt", 2, 0, 0, B, {A, I}},
    {"InsertAt", 3, 0, 0, A, {A, I, ANY}},
    {"Subset", 3, 0, 0, A, {A, I, I}},
    {"Swap", 3, 0, 0, A, {A, I, I}},
    {"Clear", 1, 0, 0, B, {A}},
    {"Contains", 2, 0, JIT, B, {A, ANY}},
    {"IndexOf", 2, 0, JIT, I, {A, ANY}},
    {"Concat", 2, 0, 0, A, {A, A}},
    {"Reverse", 1, 0, 0, A, {A}},
    {"Shuffle", 1, 0, 0, A, {A}},
    {"ShrinkToFit", 1, 0, 0, B, {A}},
    {"Capacity", 1, 0, JIT, I, {A}},
    {"Average", 1, 0, JIT, TYPE_FLOAT, {A}},
    {"Fill", 2, 2, 0, A, {A, ANY, I, I}},
    {"Flatten", 1, 0, 0, A, {A}},
    {"Zip", 2, 0, 0, A, {A, A}},
    {"Process", 2, 0, 0, A, {A, F}},
    {"ProcessIdx", 2, 0, 0, A, {A, F}},
    {"ForEach", 2, 0, 0, A, {A, F}},
    {"SortBy", 2, 0, 0, A, {A, F}},
    {"Tally", 1, 0, 0, TYPE_OBJECT, {A}},
    {"Chunk", 2, 0, 0, A, {A, I}},
    {"BinarySearch", 2, 1, 0, I, {A, ANY, F}},
    {"SortedInsert", 2, 1, 0, I, {A, ANY, F}},
    {"IsAllInt", 1, 0, 0, B, {A}},
    {"IsAllFloat", 1, 0, 0, B, {A}},
    {"ProcessCallback", 4, 0, 0, TYPE_NIL, {FNB, A, I, FNB}},
    {"ProcessEvent", 4, 0, 0, TYPE_NIL, {FNB, A, I, I}},
    {"Find", 2, 0, 0, ANY, {A, F}},
    {"Count", 2, 0, 0, I, {A, F}},
    {"Slice", 2, 1, 0, A, {A, I, I}},
    {"Clone", 1, 0, 0, A, {A}},
    {"SequenceEqual", 2, 0, 0, B, {A, A}},
};

TEST(ArrayModuleTable, EveryMemberWithItsCountsFlagsAndSignature) {
    ASSERT_EQ(g_builtinModules[MOD_ARRAY], &kArrayModule);
    // Must stop the test on a mismatch: the loop indexes the module's arrays with positions of
    // kExpected and would run past a shorter table.
    ASSERT_EQ(kArrayModule.memberCount, std::size(kExpected));
    EXPECT_STREQ(kArrayModule.name, "Array");
    for (size_t i = 0; i < std::size(kExpected); i++) {
        const Row& row = kExpected[i];
        SCOPED_TRACE(row.name);
        EXPECT_STREQ(kArrayModule.memberNames[i], row.name);
        // The lookup has to land on the same index as the table walk. A name listed twice would
        // fail here, since one lookup cannot answer two positions.
        EXPECT_EQ(FindBuiltinMember(MOD_ARRAY, row.name), int(i));
        const BuiltinMember& m = kArrayModule.members[i];
        // The flags are compared as a whole, so an extra flag fails just like a missing one.
        EXPECT_EQ(m.flags, CELL_STATIC | row.flags);
        EXPECT_EQ(m.type, uint32_t(TYPE_BUILTIN));
        EXPECT_EQ(m.required, row.required);
        EXPECT_EQ(m.optional, row.optional);
        EXPECT_NE(m.handler.fn, nullptr);
        ASSERT_NE(m.signature, nullptr);
        EXPECT_EQ(m.signature->result, row.result);
        // The loop checks six masks while a row stores four. The test on k keeps row.args in range
        // and demands zero for the last two.
        for (int k = 0; k < 6; k++) EXPECT_EQ(m.signature->args[k], k < 4 ? row.args[k] : 0u) << k;
        EXPECT_EQ(m.signature->flags, 0u);
    }
}

// --- the bridge members, called the way the engine calls them ---

std::vector<std::vector<int64_t>> g_calls;
// Slot and value of each signal, in order of arrival. The values are owned references that
// TearDown gives back.
std::vector<std::pair<int, Value>> g_signals;

// Records its integer arguments (the subject as its count) and answers their sum.
Value RecordingCallback(Value* args, int count) {
    std::vector<int64_t> seen;
    int64_t sum = 0;
    for (int i = 0; i < count; i++) {
        // An array is logged as its element count, so subject and integers share one log. For the
        // subject {1, 2} and the integer 40 the entry is {2, 40} and the answer 42.
        const int64_t n = IsArray(args[i]) ? AsCell(args[i])->aux : ValueToInt(args[i]);
        seen.push_back(n);
        sum += n;
    }
    g_calls.push_back(seen);
    return MakeInt(sum);
}

// The value is read after the handler has returned, so the log takes a reference of its own.
void RecordSignal(int slot, Value v) {
    RetainValue(v);
    g_signals.push_back({slot, v});
}

struct ArrayBridgeTest : test::VmFixture {
    Value host = VALUE_NONE;
    Value callback = VALUE_NONE;
    void SetUp() override {
        test::VmFixture::SetUp();
        // The operand stack and the current fiber both come from host, so it has to exist before
        // the two lines below.
        host = NewBareFiber(16, 64);
        InstallOperandStack(FiberOf(host));
        g_rt.currentFiber = FiberOf(host);
        g_ioHooks.signalEvent = RecordSignal;
        // Variadic with no required argument, so one function can serve as callback and as
        // continuation.
        callback =
            NewBuiltinFunction(reinterpret_cast<void*>(&RecordingCallback), 0, ARGS_VARIADIC);
        g_calls.clear();
        g_signals.clear();
    }
    void TearDown() override {
        // Pairs with the retain in RecordSignal and has to happen before the base fixture is torn
        // down.
        for (auto& s : g_signals) ReleaseValue(s.second);
        g_ioHooks.signalEvent = nullptr;
        ReleaseValue(callback);
        // The runtime's fiber and stack were set from host, so both are cleared before host is
        // released.
        g_rt.currentFiber = nullptr;
        g_rt.stack = {nullptr, 0, 0};
        ReleaseValue(host);
        test::VmFixture::TearDown();
    }
    // Goes straight to the handler, past the engine's mask check, which lets a test pass values
    // the signature excludes. It takes at most four arguments, the size of argv, and releases none
    // of them.
    Value Call(const char* member, std::initializer_list<Value> args) {
        Value argv[4] = {};
        int n = 0;
        for (Value v : args) argv[n++] = v;
        const int index = FindBuiltinMember(MOD_ARRAY, member);
        EXPECT_GE(index, 0);
        return kArrayModule.members[index].handler.fn(argv, n);
    }
    Value Ints(std::initializer_list<int64_t> items) {
        Value a = NewArray(uint32_t(items.size()));
        for (int64_t n : items) AppendToArray(a, MakeInt(n), 0);
        return a;
    }
};

TEST_F(ArrayBridgeTest, ProcessEventSignalsTheSlotWithTheCallbacksResult) {
    Value a = Ints({1, 2});
    EXPECT_TRUE(IsNil(Call("ProcessEvent", {callback, a, MakeInt(40), MakeInt(3)})));
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0], (std::vector<int64_t>{2, 40}));
    ASSERT_EQ(g_signals.size(), 1u);
    EXPECT_EQ(g_signals[0].first, 3);
    EXPECT_EQ(g_signals[0].second, MakeInt(42));
    // Slots outside 0..63 do nothing at all.
    for (int64_t slot : {int64_t(64), int64_t(-1), int64_t(1) << 40}) {
        EXPECT_TRUE(IsNil(Call("ProcessEvent", {callback, a, MakeInt(1), MakeInt(slot)})));
    }
    // The count is still the one from the first call, so a bad slot is refused before the callback
    // runs and not just before the signal.
    EXPECT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_signals.size(), 1u);
    ReleaseValue(a);
}

TEST_F(ArrayBridgeTest, ProcessCallbackHandsTheResultToTheContinuation) {
    Value a = Ints({7, 8, 9});
    // The same recording function stands in both places, so the order of the log entries shows
    // which role ran first.
    EXPECT_TRUE(IsNil(Call("ProcessCallback", {callback, a, MakeInt(5), callback})));
    // callback(subject, 5), then continuation(subject, 3 + 5).
    ASSERT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(g_calls[0], (std::vector<int64_t>{3, 5}));
    EXPECT_EQ(g_calls[1], (std::vector<int64_t>{3, 8}));
    ReleaseValue(a);
}

TEST_F(ArrayBridgeTest, BridgeMembersRefuseWithoutCalling) {
    Value ints = Ints({1, 2});
    Value strings = NewArray(1);
    AppendToArray(strings, NewString("s"), 0);
    Value empty = NewArray(0);
    // A continuation that is no callable, a tagged callback, an array as the
    // callback, and a subject the callback's untyped parameter does not suit.
    EXPECT_TRUE(IsNil(Call("ProcessCallback", {callback, ints, MakeInt(1), MakeInt(7)})));
    EXPECT_TRUE(IsNil(Call("ProcessCallback", {MakeInt(7), ints, MakeInt(1), callback})));
    EXPECT_TRUE(IsNil(Call("ProcessCallback", {empty, ints, MakeInt(1), callback})));
    EXPECT_TRUE(IsNil(Call("ProcessCallback", {callback, strings, MakeInt(1), callback})));
    EXPECT_TRUE(IsNil(Call("ProcessEvent", {callback, strings, MakeInt(1), MakeInt(0)})));
    EXPECT_TRUE(IsNil(Call("ProcessEvent", {callback, NilValue(), MakeInt(1), MakeInt(0)})));
    // Nil proves nothing by itself, because a successful bridge call answers nil as well. The
    // empty logs are what show the refusal.
    EXPECT_TRUE(g_calls.empty());
    EXPECT_TRUE(g_signals.empty());
    // An empty generic array suits a callback without a typed parameter.
    EXPECT_TRUE(IsNil(Call("ProcessEvent", {callback, empty, MakeInt(1), MakeInt(0)})));
    EXPECT_EQ(g_calls.size(), 1u);
    for (Value v : {ints, strings, empty}) ReleaseValue(v);
}

// Every member hands out exactly the references it describes: after the
// result and the arguments are released, no cell is left alive.
TEST_F(ArrayBridgeTest, MembersLeaveNoCellBehind) {
    // Mixes plain numbers with a string and a nested array, so members also meet elements that are
    // cells with references of their own.
    auto mixed = [] {
        Value a = NewArray(0);
        AppendToArray(a, MakeInt(3), 0);
        AppendToArray(a, MakeFloat(2.5), 0);
        AppendToArray(a, NewString("a longer string"), 0);
        Value inner = NewArray(0);
        AppendToArray(inner, MakeInt(int64_t(1) << 61), 0);
        // The array takes over the reference: inner is not released here, yet the cell count
        // returns to its start once the outer array is gone.
        AppendToArray(a, inner, 0);
        AppendToArray(a, NilValue(), 0);
        return a;
    };
    auto ints = [] {
        Value a = NewIntArray(3);
        // Writes the raw 64-bit slots directly, giving 5, 4, 3, an order that is not ascending.
        for (int i = 0; i < 3; i++) static_cast<int64_t*>(AsCell(a)->payloadB.p)[i] = 5 - i;
        return a;
    };
    auto floats = [] {
        Value a = NewFloatArray(2);
        static_cast<double*>(AsCell(a)->payloadB.p)[0] = 1.5;
        return a;
    };
    const char* oneArray[] = {"First",   "Last",        "Distinct",   "Clear",   "Reverse",
                              "Shuffle", "ShrinkToFit", "Capacity",   "Average", "Flatten",
                              "Tally",   "IsAllInt",    "IsAllFloat", "Clone",   "Sort"};
    const char* twoArrays[] = {"Concat", "Zip", "SequenceEqual"};
    const char* arrayInt[] = {"Take", "Skip", "Reserve", "RemoveAt", "Chunk"};
    const char* arrayValue[] = {"Append",       "Contains",     "IndexOf",
                                "BinarySearch", "SortedInsert", "Fill"};
    const char* arrayCallback[] = {"Select", "Where", "Process", "ProcessIdx", "ForEach",
                                   "Find",   "Count", "SortBy",  "Reduce",     "Sort"};
    // Unary plus turns each captureless lambda into a plain function pointer, giving three
    // different closure types one element type.
    Value (*makers[])() = {+mixed, +ints, +floats};
    FlushFreeLists();
    // Read after SetUp has made host and callback, so those belong to the baseline. The free lists
    // are flushed before this reading and before each later one, which keeps them comparable.
    const int32_t before = g_allocator->liveCells;
    for (auto make : makers) {
        // Extra arguments are borrowed, except a second array (owned) when given.
        auto run = [&](const char* member, std::initializer_list<Value> extra,
                       bool ownsSecond = false) {
            SCOPED_TRACE(member);
            Value a = make();
            Value argv[4] = {a};
            int n = 1;
            for (Value v : extra) argv[n++] = v;
            const int index = FindBuiltinMember(MOD_ARRAY, member);
            ASSERT_GE(index, 0);
            // The result and the subject are released separately. That balances only if a handler
            // that answers with its own subject hands out an additional reference.
            ReleaseValue(kArrayModule.members[index].handler.fn(argv, n));
            ReleaseValue(a);
            if (ownsSecond) ReleaseValue(argv[1]);
            Fiber* f = g_rt.currentFiber;
            // An exception left on the fiber would keep its value alive in the count and carry
            // over to the next member, so the value, the field and the flag are all reset.
            ReleaseValue(f->exception);
            f->exception = VALUE_NONE;
            f->flags &= uint8_t(~FIBER_EXCEPTION);
            FlushFreeLists();
            // Checked after each member, so the trace names the first one that changed the
            // balance.
            EXPECT_EQ(g_allocator->liveCells, before);
        };
        for (const char* m : oneArray) run(m, {});
        for (const char* m : twoArrays) run(m, {make()}, true);
        for (const char* m : arrayInt) run(m, {MakeInt(1)});
        // The integer array holds 4 and the other two do not, so Contains and IndexOf meet both a
        // hit and a miss.
        for (const char* m : arrayValue) run(m, {MakeInt(4)});
        // Sort is in this list and in oneArray, which covers it with and without its optional
        // callback.
        for (const char* m : arrayCallback) run(m, {callback});
        run("Subset", {MakeInt(0), MakeInt(2)});
        // A negative first index, and a second argument no smaller than the counts of the three
        // arrays, which are 5, 3 and 2.
        run("Slice", {MakeInt(-2), MakeInt(5)});
        run("Swap", {MakeInt(0), MakeInt(1)});
        run("InsertAt", {MakeInt(1), MakeInt(9)});
        run("Fill", {MakeInt(7), MakeInt(1), MakeInt(2)});
        run("Reduce", {callback, MakeInt(1)});
    }
    // The callback argument is borrowed: it must be alive still.
    ASSERT_TRUE(IsBuiltinFunction(callback));
}

}  // namespace
}  // namespace pelkor
