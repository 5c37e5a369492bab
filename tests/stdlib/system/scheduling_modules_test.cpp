// The Fiber, Scheduler, Event and Timers tables: every member registered with
// its argument counts, signature masks and flags, and the status constants.
#include <gtest/gtest.h>

#include <cstdint>

#include "core/modules.h"
#include "vm/fiber.h"

namespace pelkor {
namespace {

// Checks four built-in module tables against a hand-written list. One test finds each row's member
// by name in its module's table, compares counts, masks and flags, and tallies the rows per
// module; the tallies must then equal the tables' sizes, so a member added without a row fails as
// surely as a changed one. The other test walks the status names in numeric order and expects each
// constant to hold its position.
struct Row {
    int module;
    const char* name;
    int required, optional;
    uint32_t result, arg0, arg1, flags;
};
// The masks are bit sets: joined with |, as in FB | NI, they stand for either type.
constexpr uint32_t FB = TYPE_FIBER, FN = TYPE_FUNCTION, IN = TYPE_INT, BO = TYPE_BOOL,
                   NI = TYPE_NIL, NU = TYPE_NUMBER, AR = TYPE_ARRAY, ANY = TYPE_ANY,
                   J = MEMBER_JIT_CALLABLE;
// No member here takes more than two arguments, so a row keeps two argument masks, with 0 where
// there is no argument. Event.Set is the only row with an extra flag. A row entered twice would
// raise its module's tally and break the size check.
const Row kRows[] = {
    {MOD_FIBER, "New", 1, 0, FB, FN, 0, 0},
    {MOD_FIBER, "Run", 1, 0, IN, FN, 0, 0},
    {MOD_FIBER, "Resume", 1, 1, ANY, FB | NI, ANY, 0},
    {MOD_FIBER, "Status", 1, 0, IN, FB, 0, 0},
    {MOD_FIBER, "IsDone", 1, 0, BO, FB, 0, 0},
    {MOD_FIBER, "Sleep", 1, 0, NI, IN, 0, 0},
    {MOD_FIBER, "Cancel", 1, 0, BO, FB, 0, 0},
    {MOD_FIBER, "CancelIo", 1, 0, BO, FB, 0, 0},
    {MOD_FIBER, "Id", 0, 0, IN, 0, 0, 0},
    {MOD_FIBER, "FromId", 1, 0, FB, IN, 0, 0},
    {MOD_FIBER, "SetQuantum", 2, 0, BO, FB, IN, 0},
    {MOD_FIBER, "GetQuantum", 1, 0, IN, FB, 0, 0},
    {MOD_FIBER, "SendMessage", 2, 0, BO, FB, ANY, 0},
    {MOD_FIBER, "GetMessage", 1, 0, ANY, FB, 0, 0},
    {MOD_FIBER, "HasMessage", 1, 0, BO, FB, 0, 0},
    {MOD_FIBER, "MessageCount", 1, 0, IN, FB, 0, 0},
    {MOD_SCHEDULER, "HasReadyFibers", 0, 0, BO, 0, 0, 0},
    {MOD_SCHEDULER, "Schedule", 1, 0, NI, FB, 0, 0},
    {MOD_EVENT, "Create", 0, 0, IN, 0, 0, 0},
    {MOD_EVENT, "WaitOne", 1, 1, ANY, IN, IN, 0},
    {MOD_EVENT, "Set", 1, 1, NI, IN, ANY, J},
    {MOD_EVENT, "WaitFor", 1, 1, ANY, AR, IN, 0},
    {MOD_EVENT, "Free", 1, 0, NI, IN, 0, 0},
    {MOD_EVENT, "Reset", 1, 0, NI, IN, 0, 0},
    {MOD_TIMERS, "SetTimeout", 2, 0, IN | NI, NU, FN, 0},
    {MOD_TIMERS, "SetAtTime", 2, 0, IN | NI, NU, FN, 0},
    {MOD_TIMERS, "SetInterval", 2, 0, IN | NI, NU, FN, 0},
    {MOD_TIMERS, "Cancel", 1, 0, BO, NU, 0, 0},
    {MOD_TIMERS, "IsActive", 1, 0, BO, NU, 0, 0},
    {MOD_TIMERS, "SetImmediate", 1, 0, IN | NI, FN, 0, 0},
};

TEST(SchedulingModulesTest, EveryMemberIsRegisteredWithItsCountsMasksAndFlags) {
    // Each slot must hold the expected table before the rows are looked up through it.
    ASSERT_EQ(g_builtinModules[MOD_FIBER], &kFiberModule);
    ASSERT_EQ(g_builtinModules[MOD_SCHEDULER], &kSchedulerModule);
    ASSERT_EQ(g_builtinModules[MOD_EVENT], &kEventModule);
    ASSERT_EQ(g_builtinModules[MOD_TIMERS], &kTimersModule);
    int functions[BUILTIN_MODULE_COUNT] = {};
    for (const Row& r : kRows) {
        const int index = FindBuiltinMember(r.module, r.name);
        // Fatal, because a negative index would be used to subscript the members next.
        ASSERT_GE(index, 0) << r.name;
        const BuiltinMember& m = g_builtinModules[r.module]->members[index];
        functions[r.module]++;
        EXPECT_EQ(m.type, TYPE_BUILTIN) << r.name;
        EXPECT_EQ(m.required, r.required) << r.name;
        EXPECT_EQ(m.optional, r.optional) << r.name;
        // Every member carries CELL_STATIC; the row gives only what comes on top, so Event.Set
        // expects CELL_STATIC | J.
        EXPECT_EQ(m.flags, CELL_STATIC | r.flags) << r.name;
        ASSERT_NE(m.signature, nullptr) << r.name;
        EXPECT_EQ(m.signature->result, r.result) << r.name;
        EXPECT_EQ(m.signature->args[0], r.arg0) << r.name;
        EXPECT_EQ(m.signature->args[1], r.arg1) << r.name;
        EXPECT_EQ(m.signature->flags, 0u) << r.name;
    }
    // Nothing beyond the rows (and Fiber's seven status constants).
    EXPECT_EQ(kFiberModule.memberCount, uint64_t(functions[MOD_FIBER] + 7));
    EXPECT_EQ(kSchedulerModule.memberCount, uint64_t(functions[MOD_SCHEDULER]));
    EXPECT_EQ(kEventModule.memberCount, uint64_t(functions[MOD_EVENT]));
    EXPECT_EQ(kTimersModule.memberCount, uint64_t(functions[MOD_TIMERS]));
}

TEST(SchedulingModulesTest, TheStatusConstantsAreTheFiberStatuses) {
    // The index is the expected value, so the order matters: Status.WaitIO sits at 4 and must hold
    // 4.
    const char* names[] = {"Status.New",    "Status.Running", "Status.Suspended", "Status.Finished",
                           "Status.WaitIO", "Status.Yield",   "Status.WaitFiber"};
    for (int i = 0; i < 7; i++) {
        const int index = FindBuiltinMember(MOD_FIBER, names[i]);
        ASSERT_GE(index, 0) << names[i];
        const BuiltinMember& m = kFiberModule.members[index];
        EXPECT_EQ(m.type, TYPE_INT) << names[i];
        EXPECT_EQ(m.handler.i, i) << names[i];
    }
    EXPECT_EQ(FIBER_STATUS_WAIT_FIBER, 6);
}

}  // namespace
}  // namespace pelkor
