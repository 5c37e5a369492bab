// The Collections module: the constructor table, each kind's methods, and
// lists and queues at sizes where a recursive free or a quadratic drain would
// show, and back links that a script has made stale.
#include <gtest/gtest.h>

#include "core/hash.h"
#include "core/modules.h"
#include "core/object.h"
#include "core/slab.h"
#include "../../core/test_support.h"
#include "module_table_support.h"

namespace pelkor {
namespace {

using CollectionsTest = test::CoreFixture;
using test::CallMethod;

// Calls a constructor's native handler directly, without going through a script. At most two
// arguments fit in argv, kind must be a registered name, and the caller releases the object it
// gets back.
Value Construct(const char* kind, std::initializer_list<Value> args = {}) {
    Value argv[2] = {};
    int n = 0;
    for (Value v : args) argv[n++] = v;
    return kCollectionsModule.members[FindBuiltinMember(MOD_COLLECTIONS, kind)].handler.fn(argv, n);
}

TEST_F(CollectionsTest, ConstructorTable) {
    constexpr uint32_t INST = TYPE_INSTANCE;
    // HashMap and Set are the two constructors that accept an optional argument. The last test in
    // this file passes arrays to Set through it.
    const test::MemberRow rows[] = {
        {"Stack", 0, 0, 0, INST, {}},         {"Queue", 0, 0, 0, INST, {}},
        {"HashMap", 0, 1, 0, INST, {}},       {"Set", 0, 1, 0, INST, {}},
        {"PriorityQueue", 0, 0, 0, INST, {}}, {"MaxPriorityQueue", 0, 0, 0, INST, {}},
        {"LinkedList", 0, 0, 0, INST, {}},    {"OrderedMap", 0, 0, 0, INST, {}},
    };
    EXPECT_EQ(g_builtinModules[MOD_COLLECTIONS], &kCollectionsModule);
    test::ExpectModuleTable(MOD_COLLECTIONS, rows);
}

struct MethodRow {
    const char* name;
    int required, optional;
};

// Builds one object of the given kind and looks up each listed method on it. It returns void
// because the ASSERT macros need that, and a failed ASSERT leaves only this helper, so the calling
// test goes on to the next kind.
void ExpectMethods(const char* kind, std::initializer_list<MethodRow> rows) {
    Value object = Construct(kind);
    ASSERT_TRUE(IsInstance(object)) << kind;
    // Only the listed names are looked up. A method that the object has but the list lacks is not
    // noticed, so a new method needs its own row here.
    for (const MethodRow& r : rows) {
        const BuiltinMember* m = test::MethodOf(object, r.name);
        ASSERT_NE(m, nullptr) << kind << "." << r.name;
        EXPECT_EQ(m->required, r.required) << kind << "." << r.name;
        EXPECT_EQ(m->optional, r.optional) << kind << "." << r.name;
        // The address is compared, so each method must share the one default signature and not
        // hold an equal copy.
        EXPECT_EQ(m->signature, &DefaultBuiltinSignature) << kind << "." << r.name;
    }
    ReleaseValue(object);
}

TEST_F(CollectionsTest, EachKindHasItsMethods) {
    ExpectMethods("Stack", {{"Push", 1, 0},
                            {"Pop", 0, 0},
                            {"Peek", 0, 0},
                            {"IsEmpty", 0, 0},
                            {"Size", 0, 0},
                            {"Clear", 0, 0},
                            {"ToArray", 0, 0}});
    ExpectMethods("Queue", {{"Enqueue", 1, 0},
                            {"Dequeue", 0, 0},
                            {"Peek", 0, 0},
                            {"IsEmpty", 0, 0},
                            {"Size", 0, 0},
                            {"Clear", 0, 0},
                            {"ToArray", 0, 0}});
    ExpectMethods("HashMap", {{"Set", 2, 0},
                              {"Get", 1, 1},
                              {"Has", 1, 0},
                              {"Delete", 1, 0},
                              {"Clear", 0, 0},
                              {"Size", 0, 0},
                              {"Keys", 0, 0},
                              {"Values", 0, 0}});
    ExpectMethods("Set", {{"Add", 1, 0},
                          {"Has", 1, 0},
                          {"Remove", 1, 0},
                          {"Size", 0, 0},
                          {"IsEmpty", 0, 0},
                          {"Clear", 0, 0},
                          {"ToArray", 0, 0},
                          {"Union", 1, 0},
                          {"Intersect", 1, 0},
                          {"Difference", 1, 0}});
    // Both priority queues must offer the same methods. Their Enqueue requires two arguments,
    // where the one of the plain Queue takes a single argument.
    for (const char* kind : {"PriorityQueue", "MaxPriorityQueue"})
        ExpectMethods(kind, {{"Enqueue", 2, 0},
                             {"Dequeue", 0, 0},
                             {"Peek", 0, 0},
                             {"IsEmpty", 0, 0},
                             {"Size", 0, 0},
                             {"Clear", 0, 0},
                             {"ToArray", 0, 0}});
    ExpectMethods("LinkedList", {{"PushFront", 1, 0},
                                 {"PushBack", 1, 0},
                                 {"PopFront", 0, 0},
                                 {"PopBack", 0, 0},
                                 {"PeekFront", 0, 0},
                                 {"PeekBack", 0, 0},
                                 {"IsEmpty", 0, 0},
                                 {"Size", 0, 0},
                                 {"Clear", 0, 0},
                                 {"ToArray", 0, 0}});
    ExpectMethods("OrderedMap", {{"Set", 2, 0},
                                 {"Get", 1, 1},
                                 {"Has", 1, 0},
                                 {"Delete", 1, 0},
                                 {"Clear", 0, 0},
                                 {"Size", 0, 0},
                                 {"IsEmpty", 0, 0},
                                 {"Keys", 0, 0},
                                 {"Values", 0, 0},
                                 {"Entries", 0, 0},
                                 {"ToArray", 0, 0},
                                 {"First", 0, 0},
                                 {"Last", 0, 0},
                                 {"PopFirst", 0, 0},
                                 {"PopLast", 0, 0},
                                 {"MoveToEnd", 1, 0},
                                 {"MoveToFront", 1, 0}});
}

TEST_F(CollectionsTest, MillionElementListIsBuiltAndFreed) {
    Reset(0);  // no deferred-free ring: every release frees at once
    // The count is taken after the reset and before the list exists, so whatever is still alive at
    // the end can be blamed on the list.
    const int before = Live();
    Value list = Construct("LinkedList");
    // The result of every call is released at once. A reference kept here would hold cells alive
    // and spoil the final comparison with the count taken before.
    for (int i = 0; i < 1000000; i++) ReleaseValue(CallMethod(list, "PushBack", {MakeInt(i)}));
    EXPECT_EQ(ValueToInt(CallMethod(list, "Size", {})), 1000000);
    EXPECT_EQ(ValueToInt(CallMethod(list, "PeekBack", {})), 999999);
    // Dropping the last reference frees the whole chain. If freeing one node called the free of
    // the next, this would nest a million calls deep and could exhaust the stack.
    ReleaseValue(list);
    EXPECT_EQ(Live(), before);
}

TEST_F(CollectionsTest, DrainingAQueueIsLinear) {
    // Moving every element down on each dequeue would take minutes here.
    Value queue = Construct("Queue");
    // The count is even, so the two halves drained below are equal and n / 2 is exactly the first
    // value of the second half.
    const int n = 1000000;
    for (int i = 0; i < n; i++) ReleaseValue(CallMethod(queue, "Enqueue", {MakeInt(i)}));
    // The total is 499999500000, far beyond 32 bits.
    int64_t sum = 0;
    // This takes out 0 to 499999, which leaves 500000 at the front.
    for (int i = 0; i < n / 2; i++) sum += ValueToInt(CallMethod(queue, "Dequeue", {}));
    // Peek must leave the element in place, since the second drain still has to add it to the sum.
    EXPECT_EQ(ValueToInt(CallMethod(queue, "Peek", {})), n / 2);
    Value array = CallMethod(queue, "ToArray", {});  // compacted: the front comes first
    // For an array cell aux holds the number of elements, here 500000.
    EXPECT_EQ(AsCell(array)->aux, uint32_t(n / 2));
    EXPECT_EQ(ValueToInt(GetArrayItem(array, 0)), n / 2);
    ReleaseValue(array);
    // Draining goes on after ToArray, so the sum also shows that making the array took nothing out
    // of the queue.
    for (int i = n / 2; i < n; i++) sum += ValueToInt(CallMethod(queue, "Dequeue", {}));
    // The cast comes before the multiplication because n * (n - 1) is close to 10^12 and would
    // overflow an int.
    EXPECT_EQ(sum, int64_t(n) * (n - 1) / 2);
    // Taking from an empty queue gives nil.
    EXPECT_TRUE(IsNil(CallMethod(queue, "Dequeue", {})));
    ReleaseValue(queue);
}

TEST_F(CollectionsTest, StaleBackLinkIsRefusedNotFollowed) {
    // Frees must happen at once in this test. If they were deferred, the middle node could still
    // look alive when PopBack reads the link to it.
    Reset(0);
    Value list = Construct("LinkedList");
    for (int i = 1; i <= 3; i++) ReleaseValue(CallMethod(list, "PushBack", {MakeInt(i)}));
    // A script that points the head past the middle node frees that node
    // while the tail's back link still names it.
    Value head = GetMember(list, HashName("_head"));
    Value tail = GetMember(list, HashName("_tail"));
    // The tail is about to get one more holder, the head's _next, so a reference is added before
    // it is stored. Without it the count would be one short when the list is released.
    RetainValue(tail);
    SetMemberByHash(head, HashName("_next"), tail);
    // The list was 1, 2, 3 and the head now points straight at 3. To take 3 off, PopBack needs the
    // node before it, and the tail's back link names the freed node 2. It must notice this, give
    // nil and raise a runtime error.
    Value popped = CallMethod(list, "PopBack", {});
    EXPECT_TRUE(IsNil(popped));
    EXPECT_EQ(LastRaised(), int(ERR_RUNTIME));
    // The list must still be releasable after the refused call, with its links as the script left
    // them.
    ReleaseValue(list);
}

// Compares the two raw array kinds as the source of a set. The float array adds nothing, although
// it has two elements, while the int array adds its values and equal ones collapse, so three zeros
// give size 1.
TEST_F(CollectionsTest, SetOfRawFloatArrayIsEmpty) {
    Value floats = NewFloatArray(2);
    Value set = Construct("Set", {floats});
    EXPECT_EQ(ValueToInt(CallMethod(set, "Size", {})), 0);
    ReleaseValue(set);
    Value ints = NewIntArray(3);  // 0, 0, 0
    set = Construct("Set", {ints});
    EXPECT_EQ(ValueToInt(CallMethod(set, "Size", {})), 1);
    ReleaseValue(set);
    // The arrays stay the test's own after being passed to the constructor, so they are released
    // here, apart from the sets.
    ReleaseValue(floats);
    ReleaseValue(ints);
}

}  // namespace
}  // namespace pelkor
