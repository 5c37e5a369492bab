// The Debug module through its table records: every member with its counts
// and masks, and what the prints and assertions do with no fiber running.
#include <gtest/gtest.h>

#include <cstdio>
#include <initializer_list>
#include <string>

#include "core/log.h"
#include "core/modules.h"
#include "core/object.h"
#include "core/slab.h"
#include "core/string.h"
#include "../../core/test_support.h"
#include "../data/module_table_support.h"

namespace pelkor {
namespace {

using DebugModuleTest = test::CoreFixture;

constexpr uint32_t ANY = TYPE_ANY, STR = TYPE_STRING, IN = TYPE_INT;
// Assert needs two values of any type and takes an optional string message third; AssertTrue needs
// one value before its message.
const test::MemberRow kDebugRows[] = {
    {"Assert", 2, 1, 0, 0, {ANY, ANY, STR}},
    {"AssertTrue", 1, 1, 0, 0, {ANY, STR}},
    {"Stack", 0, 0, 0, ANY, {}},
    {"StackPtr", 0, 0, 0, ANY, {}},
    {"Refs", 1, 0, 0, 0, {ANY}},
    {"Pool", 0, 0, 0, ANY, {}},
    {"Value", 1, 0, 0, 0, {ANY}},
    {"GuardAddress", 1, 0, 0, 0, {IN}},
    {"Here", 0, 1, 0, ANY, {STR}},
};

TEST_F(DebugModuleTest, EveryMemberIsRegisteredWithItsCountsAndMasks) {
    ASSERT_EQ(g_builtinModules[MOD_DEBUG], &kDebugModule);
    test::ExpectModuleTable(MOD_DEBUG, kDebugRows);
}

// Calls a member the way the engine does: the arguments are taken over.
Value Call(const char* name, std::initializer_list<Value> args) {
    // Because the arguments are released below, a test that wants to use one after the call must
    // retain it first, as the Refs and Value tests do.
    const int index = FindBuiltinMember(MOD_DEBUG, name);
    EXPECT_GE(index, 0) << name;
    Value argv[8] = {};
    int n = 0;
    for (Value v : args) argv[n++] = v;
    Value result = kDebugModule.members[index].handler.fn(argv, n);
    // The engine releases the arguments after the handler returns.
    for (int i = 0; i < n; i++) ReleaseValue(argv[i]);
    return result;
}

template <typename Fn>
std::string Stdout(Fn fn) {
    ::testing::internal::CaptureStdout();
    fn();
    // Text still sitting in the stdio buffer is pushed out while the capture is active.
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
}

TEST_F(DebugModuleTest, HereWithoutAFiberSaysSo) {
    // The label and the bar after it appear together, so without an argument both are left out.
    EXPECT_EQ(Stdout([] { Call("Here", {NewString("x")}); }), "[Here] x | <no active frame>\n");
    EXPECT_EQ(Stdout([] { Call("Here", {}); }), "[Here] <no active frame>\n");
}

// A report is a diagnostic: standard error (no terminal here, so no symbol),
// never standard output, which is the script's.
template <typename Fn>
std::string Report(Fn fn) {
    ::testing::internal::CaptureStderr();
    // The standard output capture runs inside the standard error one, so a single call of fn is
    // checked on both streams.
    const std::string out = Stdout(fn);
    std::fflush(stderr);
    EXPECT_EQ(out, "");
    return ::testing::internal::GetCapturedStderr();
}

TEST_F(DebugModuleTest, AFailedAssertionReportsAndRaisesRuntimeError) {
    std::string out = Report([] {
        EXPECT_TRUE(IsNil(Call("Assert", {MakeInt(1), MakeInt(2), NewString("why")})));
    });
    // The number in parentheses follows the operand's type: 8 for the integers here, 128 for the
    // boolean, 2 for the character and 16 for the string in the cases below.
    EXPECT_EQ(out,
              "Assertion failed:\n  Left  (8): 1\n  Right (8): 2\n  Message: "
              "why\n<not-an-array>\n");
    EXPECT_EQ(LastRaised(), 6);
    EXPECT_EQ(test::RaisedMessages().back(), "assertion failed");
    // VALUE_NONE in the message's place drops the Message line from the report.
    out = Report([] { Call("AssertTrue", {VALUE_FALSE, VALUE_NONE}); });
    EXPECT_EQ(out, "Assertion failed:\n  Condition (128): false\n<not-an-array>\n");
    out = Report([] { Call("Assert", {MakeChar('a'), NewString("b")}); });
    EXPECT_NE(out.find("  Left  (2): a\n  Right (16): b\n"), std::string::npos) << out;
    // The failures above left their codes in the list; clearing it lets the last expectation speak
    // for the passing assertions alone.
    test::RaisedCodes().clear();
    // An integer and a float of equal value count as equal, so 2 against 2.0 passes.
    EXPECT_EQ(Call("Assert", {MakeInt(2), MakeFloat(2.0)}), VALUE_TRUE);
    EXPECT_EQ(Call("AssertTrue", {NewString("x")}), VALUE_TRUE);
    EXPECT_TRUE(test::RaisedCodes().empty());
}

TEST_F(DebugModuleTest, RefsLeavesOutTheCallsOwnReference) {
    Value s = NewString("a longer string");
    // Traced through: the new string has one reference and this makes two. Refs subtracts the one
    // belonging to the call and reports 1, Call then releases that one, and the last release below
    // frees the string.
    RetainValue(s);  // the reference the call holds
    EXPECT_EQ(ValueToInt(Call("Refs", {s})), 1);
    ReleaseValue(s);
    // Values that carry no reference count report -1, which cannot be mistaken for a real count.
    EXPECT_EQ(ValueToInt(Call("Refs", {MakeInt(5)})), -1);
    EXPECT_EQ(ValueToInt(Call("Refs", {VALUE_TRUE})), -1);
}

TEST_F(DebugModuleTest, ValueShowsReferenceCountsOnlyForItsOwnLine) {
    // Showing the counts changes log options that are shared by the process. The member has to put
    // them back, or later log lines would carry counts as well.
    const uint32_t before = GetLogOptionBits();
    Value list = NewArray(1);
    // With 0 as the last argument the array takes over the new string's reference, so the string
    // is not released separately.
    AppendToArray(list, NewString("element"), 0);
    // Call releases its argument, so this second reference keeps the list alive until the release
    // at the end.
    RetainValue(list);
    const std::string out = Stdout([&] { Call("Value", {list}); });
    EXPECT_EQ(out.rfind("DBG-VAL: ", 0), 0u) << out;
    EXPECT_NE(out.find("R:"), std::string::npos) << out;
    EXPECT_EQ(GetLogOptionBits(), before);
    ReleaseValue(list);
}

TEST_F(DebugModuleTest, PoolListsTheSlabsAndGuardAddressSetsTheWatch) {
    Value s = NewString("kept alive for the dump");
    const std::string out = Stdout([] { Call("Pool", {}); });
    // Just the start is compared, as the numbers depend on what the allocator holds; a failure
    // prints no more than 80 characters of the dump.
    EXPECT_EQ(out.rfind("Slab 0: capacity=", 0), 0u) << out.substr(0, 80);
    ReleaseValue(s);
    Call("GuardAddress", {MakeInt(4096)});
    EXPECT_EQ(g_allocator->watchAddress, 4096);
    // Nil turns the watch off and leaves -1. The handler is called directly, so the integer mask
    // in the table does not stop the nil from reaching it.
    Call("GuardAddress", {NilValue()});
    EXPECT_EQ(g_allocator->watchAddress, -1);
}

}  // namespace
}  // namespace pelkor
