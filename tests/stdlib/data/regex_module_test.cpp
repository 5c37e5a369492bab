// The Regex module's member table: every member registered in table order
// with its counts, flags and signature masks.
#include <gtest/gtest.h>

#include "core/modules.h"
#include "../../core/test_support.h"
#include "module_table_support.h"

namespace pelkor {
namespace {

using RegexModuleTest = test::CoreFixture;

constexpr uint32_t S = TYPE_STRING, A = TYPE_ARRAY, B = TYPE_BOOL, F = TYPE_CALLABLE;
constexpr uint32_t P = MEMBER_PURE, PO = MEMBER_PURE | MEMBER_OBJECT_RESULT;

TEST_F(RegexModuleTest, EveryMemberIsRegisteredWithItsCountsFlagsAndMasks) {
    const test::MemberRow rows[] = {
        {"Match", 2, 0, PO, S, {S, S}},       {"Matches", 2, 0, 0, A, {S, S}},
        {"Replace", 3, 0, PO, S, {S, S, S}},  {"IsMatch", 2, 0, P, B, {S, S}},
        {"Split", 2, 0, 0, A, {S, S}},        {"Capture", 2, 0, 0, A, {S, S}},
        {"ReplaceFn", 3, 0, 0, S, {S, S, F}},
    };
    ASSERT_EQ(g_builtinModules[MOD_REGEX], &kRegexModule);
    EXPECT_STREQ(kRegexModule.name, "Regex");
    test::ExpectModuleTable(MOD_REGEX, rows);
}

}  // namespace
}  // namespace pelkor
