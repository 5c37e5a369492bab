// The Char module's member table, and the shared tables behind it: the letter
// ranges and digit blocks are sorted and disjoint, and the case classes match
// the domains of the case mapping over the whole Basic Multilingual Plane.
#include <gtest/gtest.h>

#include "core/modules.h"
#include "stdlib/data/case_mapping.h"
#include "stdlib/data/char_classes.h"
#include "../../core/test_support.h"

namespace pelkor {
namespace {

using CharModuleTest = test::CoreFixture;

// Each row holds one expected member: its name, the type mask of its result and the mask of its
// only argument. The row's position in kExpected is the index the member must have in the module.
struct Row {
    const char* name;
    uint32_t result;
    uint32_t argument;
};

constexpr uint32_t B = TYPE_BOOL, C = TYPE_CHAR, I = TYPE_INT;

// The order is part of the check, since row i is compared with memberNames[i] and with the index
// that FindBuiltinMember returns. A new member needs a row at its own index and a higher count in
// the test below.
constexpr Row kExpected[] = {
    {"IsAlpha", B, C},  {"IsDigit", B, C},    {"IsAlNum", B, C}, {"IsUpper", B, C},
    {"IsLower", B, C},  {"IsSpace", B, C},    {"IsPunct", B, C}, {"IsXDigit", B, C},
    {"IsPrint", B, C},  {"IsControl", B, C},  {"ToUpper", C, C}, {"ToLower", C, C},
    {"SwapCase", C, C}, {"IsAscii", B, C},    {"IsCased", B, C}, {"IsNewline", B, C},
    {"Utf8Len", I, C},  {"DigitValue", I, C}, {"Code", I, C},    {"FromInt", C, I},
};

TEST_F(CharModuleTest, EveryMemberIsRegisteredPureWithOneArgument) {
    // Pointer equality shows that the registry slot holds this very module and not a copy of it.
    ASSERT_EQ(g_builtinModules[MOD_CHAR], &kCharModule);
    ASSERT_EQ(kCharModule.memberCount, 20u);
    EXPECT_STREQ(kCharModule.name, "Char");
    for (size_t i = 0; i < sizeof kExpected / sizeof kExpected[0]; i++) {
        const Row& row = kExpected[i];
        SCOPED_TRACE(row.name);
        EXPECT_STREQ(kCharModule.memberNames[i], row.name);
        EXPECT_EQ(FindBuiltinMember(MOD_CHAR, row.name), int(i));
        const BuiltinMember& m = kCharModule.members[i];
        EXPECT_EQ(m.type, uint32_t(TYPE_BUILTIN));
        EXPECT_EQ(m.flags, uint32_t(CELL_STATIC) | MEMBER_PURE);
        EXPECT_EQ(m.required, 1);
        EXPECT_EQ(m.optional, 0);
        // A null signature has to end the test here, because the next lines read through it.
        ASSERT_NE(m.signature, nullptr);
        EXPECT_EQ(m.signature->result, row.result);
        EXPECT_EQ(m.signature->args[0], row.argument);
        // Argument slots past the first must be zero, which here stands for no further argument.
        for (int k = 1; k < 6; k++) EXPECT_EQ(m.signature->args[k], 0u);
    }
}

// Looks for a row with exactly these two ends. A wider range that merely contains them does not
// count, so merging two neighbouring rows would make the test fail.
bool HasRow(const CodepointRange* rows, size_t count, uint32_t first, uint32_t last) {
    for (size_t i = 0; i < count; i++)
        if (rows[i].first == first && rows[i].last == last) return true;
    return false;
}

TEST_F(CharModuleTest, RangeTablesAreSortedDisjointAndHoldTheTellingRows) {
    ASSERT_GT(CHAR_ALPHA_RANGE_COUNT, 0u);
    EXPECT_EQ(CHAR_ALPHA_RANGES[0].first, 0x100u);
    EXPECT_EQ(CHAR_ALPHA_RANGES[0].last, 0x2C1u);
    EXPECT_EQ(CHAR_ALPHA_RANGES[CHAR_ALPHA_RANGE_COUNT - 1].first, 0xFFDAu);
    EXPECT_EQ(CHAR_ALPHA_RANGES[CHAR_ALPHA_RANGE_COUNT - 1].last, 0xFFDCu);
    for (size_t i = 0; i < CHAR_ALPHA_RANGE_COUNT; i++) {
        EXPECT_LE(CHAR_ALPHA_RANGES[i].first, CHAR_ALPHA_RANGES[i].last) << i;
        // One strict comparison proves both order and disjointness. Adjacent rows still pass:
        // after a row ending at 0x40, one starting at 0x41 is fine.
        if (i > 0) EXPECT_GT(CHAR_ALPHA_RANGES[i].first, CHAR_ALPHA_RANGES[i - 1].last) << i;
    }
    const CodepointRange telling[] = {{0x386, 0x386},   {0x388, 0x38A},   {0x531, 0x556},
                                      {0x3041, 0x3096}, {0x4E00, 0x9FFF}, {0xAC00, 0xD7A3},
                                      {0xFF21, 0xFF3A}, {0xFF41, 0xFF5A}};
    for (const CodepointRange& r : telling)
        EXPECT_TRUE(HasRow(CHAR_ALPHA_RANGES, CHAR_ALPHA_RANGE_COUNT, r.first, r.last)) << r.first;
    ASSERT_EQ(CHAR_DIGIT_BLOCK_COUNT, 36u);
    for (size_t i = 0; i < CHAR_DIGIT_BLOCK_COUNT; i++) {
        // Both ends are inclusive, so a difference of 9 means ten digits in each block.
        EXPECT_EQ(CHAR_DIGIT_BLOCKS[i].last, CHAR_DIGIT_BLOCKS[i].first + 9) << i;
        if (i > 0) EXPECT_GT(CHAR_DIGIT_BLOCKS[i].first, CHAR_DIGIT_BLOCKS[i - 1].last) << i;
    }
}

TEST_F(CharModuleTest, CaseClassesCoverWhatTheMappingsChange) {
    // The counter is wider than 16 bits so that it can step past 0xFFFF and end the loop.
    for (uint32_t c = 0; c <= 0xFFFF; c++) {
        // The check runs one way only: a code point that the mapping changes must be in the class.
        // The lists below hold class members that the mapping leaves alone.
        if (ToLowerCodepoint(c) != c) EXPECT_TRUE(IsUpperCodepoint(c)) << std::hex << c;
        if (ToUpperCodepoint(c) != c) EXPECT_TRUE(IsLowerCodepoint(c)) << std::hex << c;
        EXPECT_FALSE(IsUpperCodepoint(c) && IsLowerCodepoint(c)) << std::hex << c;
    }
    // Case letters without a partner keep their class.
    for (uint32_t c : {0xDFu, 0x138u, 0x149u, 0x587u, 0xAAu, 0xBAu}) {
        EXPECT_TRUE(IsLowerCodepoint(c)) << std::hex << c;
        EXPECT_EQ(ToUpperCodepoint(c), c) << std::hex << c;
    }
    for (uint32_t c : {0x10A0u, 0x10C5u, 0x10C7u, 0x10CDu}) {
        EXPECT_TRUE(IsUpperCodepoint(c)) << std::hex << c;
        EXPECT_EQ(ToLowerCodepoint(c), c) << std::hex << c;
    }
    // The range table above counts 0x386 and 0x388 to 0x38A as letters, yet these code points are
    // neither upper case nor changed by the lower mapping.
    for (uint32_t c : {0x386u, 0x388u, 0x389u, 0x38Au, 0x38Cu, 0x38Eu, 0x38Fu}) {
        EXPECT_FALSE(IsUpperCodepoint(c)) << std::hex << c;
        EXPECT_EQ(ToLowerCodepoint(c), c) << std::hex << c;
    }
}

}  // namespace
}  // namespace pelkor
