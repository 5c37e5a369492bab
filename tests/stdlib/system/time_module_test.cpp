// The Time module through its table records: every member with its counts,
// masks and flags; the module's own calendar against the C library's UTC
// breakdown over a wide sweep of times, both ways; and the local offset under
// fixed time zones.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/modules.h"
#include "core/string.h"
#include "../../core/test_support.h"
#include "../data/module_table_support.h"

namespace pelkor {
namespace {

using TimeModuleTest = test::CoreFixture;

constexpr uint32_t IN = TYPE_INT, FL = TYPE_FLOAT, STR = TYPE_STRING, NU = TYPE_NUMBER;
constexpr uint32_t J = MEMBER_JIT_CALLABLE, P = MEMBER_PURE, O = MEMBER_OBJECT_RESULT;
const test::MemberRow kTimeRows[] = {
    {"Now", 0, 0, J, IN, {}},
    {"Millis", 0, 0, J, IN, {}},
    {"NowMillis", 0, 0, J, IN, {}},
    {"Ticks", 0, 0, J, IN, {}},
    {"TicksToMs", 1, 0, P, FL, {IN}},
    {"TicksToUs", 1, 0, P, FL, {IN}},
    {"Format", 1, 1, J | O, STR, {IN, STR}},
    {"Parse", 1, 1, J, IN, {STR, STR}},
    {"AddSeconds", 2, 0, P, IN, {IN, NU}},
    {"AddMinutes", 2, 0, P, IN, {IN, NU}},
    {"AddHours", 2, 0, P, IN, {IN, NU}},
    {"AddDays", 2, 0, P, IN, {IN, NU}},
    {"AddWeeks", 2, 0, P, IN, {IN, NU}},
    {"DiffDays", 2, 0, P, IN, {IN, IN}},
    {"Year", 1, 0, P, IN, {IN}},
    {"Month", 1, 0, P, IN, {IN}},
    {"Day", 1, 0, P, IN, {IN}},
    {"Hour", 1, 0, P, IN, {IN}},
    {"Minute", 1, 0, P, IN, {IN}},
    {"Second", 1, 0, P, IN, {IN}},
    {"Weekday", 1, 0, P, IN, {IN}},
    {"FromMillis", 1, 0, P, IN, {IN}},
    {"ToMillis", 1, 0, P, IN, {IN}},
    {"TimeZoneOffsetMins", 0, 1, 0, IN, {IN}},
};

TEST_F(TimeModuleTest, EveryMemberIsRegisteredWithItsCountsMasksAndFlags) {
    ASSERT_EQ(g_builtinModules[MOD_TIME], &kTimeModule);
    test::ExpectModuleTable(MOD_TIME, kTimeRows);
}

// Calls a member the way the engine does: the arguments are taken over.
Value Call(const char* name, std::initializer_list<Value> args) {
    const int index = FindBuiltinMember(MOD_TIME, name);
    EXPECT_GE(index, 0) << name;
    Value argv[8] = {};
    int n = 0;
    for (Value v : args) argv[n++] = v;
    Value result = kTimeModule.members[index].handler.fn(argv, n);
    // The engine releases the arguments after the handler returns.
    for (int i = 0; i < n; i++) ReleaseValue(argv[i]);
    return result;
}

std::string Text(Value v) {
    std::string s = IsString(v) ? StringBytes(AsCell(v)) : "<nil>";
    ReleaseValue(v);
    return s;
}

// From about 1200 BC to 5100 AD, with a step that visits every time of day
// and every day of the week, and the leap days around 1900, 2000 and 2100.
TEST_F(TimeModuleTest, TheCalendarAgreesWithTheCLibraryBothWays) {
    const char* pattern = "%Y-%m-%d %H:%M:%S %j %w";
    std::vector<int64_t> times;
    for (int64_t t = -100000000000; t <= 100000000000; t += 7777777 * 13 + 12345)
        times.push_back(t);
    for (int64_t day : {-25508, -25507, 10956, 10957, 11016, 11017, 47541, 47542}) {
        times.push_back(day * 86400);
        times.push_back(day * 86400 - 1);
    }
    for (int64_t t : times) {
        std::tm expected;
        const time_t when = time_t(t);
        ASSERT_NE(gmtime_r(&when, &expected), nullptr) << t;
        char text[128];
        strftime(text, sizeof text, pattern, &expected);
        ASSERT_EQ(Text(Call("Format", {MakeInt(t), NewString(pattern)})), text) << t;
        ASSERT_EQ(ValueToInt(Call("Year", {MakeInt(t)})), int64_t(expected.tm_year) + 1900) << t;
        ASSERT_EQ(ValueToInt(Call("Weekday", {MakeInt(t)})), expected.tm_wday) << t;
        if (expected.tm_year + 1900 >= 1000 && expected.tm_year + 1900 <= 9999) {
            strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &expected);
            ASSERT_EQ(ValueToInt(Call("Parse", {NewString(text)})), t) << text;
        }
    }
}

int64_t OffsetUnder(const char* zone, int64_t t) {
    setenv("TZ", zone, 1);
    tzset();
    return ValueToInt(Call("TimeZoneOffsetMins", {MakeInt(t)}));
}

TEST_F(TimeModuleTest, TheLocalOffsetFollowsTheTimeZone) {
    const char* saved = std::getenv("TZ");
    const std::string before = saved ? saved : "";
    EXPECT_EQ(OffsetUnder("UTC0", 0), 0);
    EXPECT_EQ(OffsetUnder("XXX-2", 0), 120);
    EXPECT_EQ(OffsetUnder("<+0530>-5:30", 1700000000), 330);
    EXPECT_EQ(OffsetUnder("<-0345>3:45", 1700000000), -225);
    if (saved) {
        setenv("TZ", before.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

}  // namespace
}  // namespace pelkor
