// The Convert module: its member table, and tables of cases for the text
// parsers and the numeric conversions, including what only direct callers can
// pass (arrays to ToString, numbers to the Try members).  The script test
// tests/scripts/stdlib/convert/convert.pk covers the members from scripts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "core/modules.h"
#include "core/object.h"
#include "core/string.h"
#include "stdlib/data/convert_parse.h"
#include "../../core/test_support.h"

namespace pelkor {
namespace {

using ConvertModuleTest = test::CoreFixture;

constexpr uint32_t NU = TYPE_NUMERIC, I = TYPE_INT, F = TYPE_FLOAT, B = TYPE_BOOL, C = TYPE_CHAR,
                   S = TYPE_STRING;
// These are the kinds that ToString accepts through the engine. Arrays are not among them, which
// is why the direct calls at the end of the file try one.
constexpr uint32_t TEXT = TYPE_NIL | TYPE_CHAR | TYPE_FLOAT | TYPE_INT | TYPE_STRING | TYPE_BOOL;
constexpr uint32_t P = MEMBER_PURE, PO = MEMBER_PURE | MEMBER_OBJECT_RESULT;

// Each row describes one member, with its index given by its place in the table. There is no field
// for optional arguments, because the test expects zero of them everywhere.
struct Row {
    const char* name;
    uint8_t required;
    uint32_t flags;
    uint32_t result;
    uint32_t args[2];
};

// A row with one argument leaves the second mask zero, and the test compares that zero too. The
// Try members list only the string mask, so numbers can reach them only by a direct call.
constexpr Row kExpected[] = {
    {"ToInt", 1, P, I, {NU}},        {"ToInt64", 1, P, I, {NU}},
    {"ToInt32", 1, P, I, {NU}},      {"ToInt16", 1, P, I, {NU}},
    {"ToInt8", 1, P, I, {NU}},       {"ToUInt64", 1, P, I, {NU}},
    {"ToUInt32", 1, P, I, {NU}},     {"ToUInt16", 1, P, I, {NU}},
    {"ToUInt8", 1, P, I, {NU}},      {"ToFloat", 1, P, F, {NU}},
    {"ToBool", 1, P, B, {NU}},       {"ToChar", 1, P, C, {NU}},
    {"ToString", 1, PO, S, {TEXT}},  {"ToRadixString", 2, PO, S, {I, I}},
    {"ParseInt", 1, P, I, {S}},      {"ParseUInt", 1, P, I, {S}},
    {"ParseFloat", 1, P, F, {S}},    {"ParseRadix", 2, P, I, {S, I}},
    {"ParseBool", 1, P, B, {S}},     {"ParseChar", 1, P, C, {S}},
    {"TryParseInt", 1, P, I, {S}},   {"TryParseUInt", 1, P, I, {S}},
    {"TryParseFloat", 1, P, F, {S}}, {"TryParseBool", 1, P, B, {S}},
    {"TryParseChar", 1, P, B, {S}},
};

TEST_F(ConvertModuleTest, EveryMemberIsRegisteredWithItsCountsFlagsAndSignature) {
    ASSERT_EQ(g_builtinModules[MOD_CONVERT], &kConvertModule);
    // Both counts must be right before the loop starts, because it indexes the module and the
    // table up to 24.
    ASSERT_EQ(kConvertModule.memberCount, 25u);
    ASSERT_EQ(sizeof kExpected / sizeof kExpected[0], 25u);
    EXPECT_STREQ(kConvertModule.name, "Convert");
    for (size_t i = 0; i < 25; i++) {
        const Row& row = kExpected[i];
        SCOPED_TRACE(row.name);
        EXPECT_STREQ(kConvertModule.memberNames[i], row.name);
        EXPECT_EQ(FindBuiltinMember(MOD_CONVERT, row.name), int(i));
        const BuiltinMember& m = kConvertModule.members[i];
        EXPECT_EQ(m.type, uint32_t(TYPE_BUILTIN));
        // The static flag is common to all members, so it is added here and the rows list only the
        // flags that differ.
        EXPECT_EQ(m.flags, CELL_STATIC | row.flags);
        EXPECT_EQ(m.required, row.required);
        EXPECT_EQ(m.optional, 0);
        EXPECT_NE(m.handler.fn, nullptr);
        ASSERT_NE(m.signature, nullptr);
        EXPECT_EQ(m.signature->result, row.result);
        EXPECT_EQ(m.signature->args[0], row.args[0]);
        EXPECT_EQ(m.signature->args[1], row.args[1]);
        for (int k = 2; k < 6; k++) EXPECT_EQ(m.signature->args[k], 0u);
    }
}

// INT64_MIN itself cannot be the marker, because it is the correct result for
// "-9223372036854775808". The value seven above it appears in no case as a real result.
constexpr int64_t NONE = INT64_MIN + 7;  // marks a case that must be refused

// Every text goes through both parsers. Both deliver an int64_t, so even the unsigned one ends at
// INT64_MAX and refuses 9223372036854775808.
struct IntCase {
    const char* text;
    int64_t signedValue;    // ParseInt, or NONE
    int64_t unsignedValue;  // ParseUInt, or NONE
};

// A leading zero does not mean octal: "010" is ten. The prefixes 0x, 0b and 0o work in either
// letter case and also after a sign, so "-0x10" is -16. A digit outside the base refuses the whole
// text, as in "0b102", and sixteen F digits are refused, not wrapped to -1.
const IntCase kIntCases[] = {
    {"0", 0, 0},
    {"42", 42, 42},
    {" \t\n\v\f\r42 \r\n", 42, 42},
    {"+5", 5, 5},
    {"-5", -5, NONE},
    {"-0", 0, NONE},
    {"010", 10, 10},
    {"0x1F", 31, 31},
    {"0X1f", 31, 31},
    {"-0x10", -16, NONE},
    {"0b101", 5, 5},
    {"0B11", 3, 3},
    {"0o17", 15, 15},
    {"0O7", 7, 7},
    {"0b102", NONE, NONE},
    {"0o8", NONE, NONE},
    {"0x", NONE, NONE},
    {"0xg", NONE, NONE},
    {"0x0x10", 16, 16},   // the conversion takes one more 0x in base 16
    {"-+5", -5, NONE},    // and one more sign
    {"+-5", NONE, NONE},  // 2^64 - 5 is out of range either way
    {"- 5", -5, NONE},    // and skips white space again
    {"9223372036854775807", INT64_MAX, INT64_MAX},
    {"9223372036854775808", NONE, NONE},
    {"-9223372036854775808", INT64_MIN, NONE},
    {"-9223372036854775809", NONE, NONE},
    {"18446744073709551615", NONE, NONE},
    {"18446744073709551616", NONE, NONE},
    {"0xFFFFFFFFFFFFFFFF", NONE, NONE},
    {"0x7FFFFFFFFFFFFFFF", INT64_MAX, INT64_MAX},
    {"", NONE, NONE},
    {"   ", NONE, NONE},
    {"+", NONE, NONE},
    {"12abc", NONE, NONE},
    {"12 3", NONE, NONE},
    {"1.5", NONE, NONE},
    {"1e3", NONE, NONE},
};

TEST_F(ConvertModuleTest, IntegerTextTable) {
    for (const IntCase& c : kIntCases) {
        SCOPED_TRACE(c.text);
        int64_t v = 0;
        const bool ok = ParseIntText(c.text, &v);
        // The flag is compared in both directions, so accepting a text marked NONE fails just as
        // refusing a good one does.
        EXPECT_EQ(ok, c.signedValue != NONE);
        // The number is looked at only after success. What v holds after a refusal is not checked.
        if (ok) EXPECT_EQ(v, c.signedValue);
        const bool uok = ParseUIntText(c.text, &v);
        EXPECT_EQ(uok, c.unsignedValue != NONE);
        if (uok) EXPECT_EQ(v, c.unsignedValue);
    }
}

// The radix may run from 2 to 36. The table tries 1 and 37 with the text "1", so that the radix is
// the only reason to refuse.
struct RadixCase {
    const char* text;
    int radix;
    int64_t value;  // or NONE
};

// Letters count as digits from 10 up in either case: "zz" in base 36 is 35 * 36 + 35 = 1295. A 0x
// prefix passes in base 16, but "0b1" fails in base 2. The last rows show that the negative side
// reaches one further than the positive side.
const RadixCase kRadixCases[] = {
    {"zz", 36, 1295},
    {"ZZ", 36, 1295},
    {"ff", 10, NONE},
    {"ff", 16, 255},
    {" -ff ", 16, -255},
    {"101", 2, 5},
    {"102", 2, NONE},
    {"0x10", 16, 16},
    {"0b1", 2, NONE},
    {"1", 1, NONE},
    {"1", 37, NONE},
    {"", 10, NONE},
    {"  ", 10, NONE},
    {"-", 10, NONE},
    {"7fffffffffffffff", 16, INT64_MAX},
    {"8000000000000000", 16, NONE},
    {"-8000000000000000", 16, INT64_MIN},
    {"-8000000000000001", 16, NONE},
};

TEST_F(ConvertModuleTest, RadixTextTable) {
    for (const RadixCase& c : kRadixCases) {
        // The radix is part of the trace because texts such as "ff" occur with more than one
        // radix.
        SCOPED_TRACE(std::string(c.text) + " radix " + std::to_string(c.radix));
        int64_t v = 0;
        const bool ok = ParseRadixText(c.text, c.radix, &v);
        EXPECT_EQ(ok, c.value != NONE);
        if (ok) EXPECT_EQ(v, c.value);
    }
}

// Infinity is a valid result here, so refusal has its own flag and is not marked by a special
// value.
struct FloatCase {
    const char* text;
    bool ok;
    double value;
};

// Infinity is accepted when it is spelled out, but a number that overflows to it, like 1e400, is
// refused, and so is 1e-400, which is too small. "0x1p4" is hexadecimal with a binary exponent: 1
// * 2^4 = 16.
const FloatCase kFloatCases[] = {
    {"2.5", true, 2.5},      {" 2.5 ", true, 2.5},
    {"-1e3", true, -1000},   {"0x1p4", true, 16},
    {".5", true, 0.5},       {"5.", true, 5},
    {"inf", true, INFINITY}, {"-Infinity", true, -INFINITY},
    {"1e400", false, 0},     {"-1e400", false, 0},
    {"1e-400", false, 0},    {"abc", false, 0},
    {"", false, 0},          {"  ", false, 0},
    {"1.5x", false, 0},      {"1.5 x", false, 0},
};

TEST_F(ConvertModuleTest, FloatTextTable) {
    for (const FloatCase& c : kFloatCases) {
        SCOPED_TRACE(c.text);
        double d = 0;
        const bool ok = ParseFloatText(c.text, &d);
        EXPECT_EQ(ok, c.ok);
        // Testing c.ok as well keeps a wrongly accepted text from reporting a second failure
        // against its placeholder 0. Exact comparison is fine because every finite value in the
        // table has an exact double.
        if (ok && c.ok) EXPECT_EQ(d, c.value);
    }
    // NaN is unequal even to itself, so it cannot be a row in the table and needs isnan.
    double d = 0;
    EXPECT_TRUE(ParseFloatText("nan", &d));
    EXPECT_TRUE(std::isnan(d));
}

TEST_F(ConvertModuleTest, BoolAndCharTextTables) {
    struct BoolCase {
        const char* text;
        int value;  // -1 refused
    };
    // Letter case and outer white space are ignored, but the rest must match exactly. "01" and "2"
    // are refused although they are numbers, and so is a space inside the word.
    const BoolCase bools[] = {{"true", 1},      {" TRUE ", 1}, {"TrUe", 1},  {"false", 0},
                              {"\tFALSE\n", 0}, {"1", 1},      {"0", 0},     {" 1 ", 1},
                              {"yes", -1},      {"", -1},      {"  ", -1},   {"2", -1},
                              {"truex", -1},    {"01", -1},    {"t rue", -1}};
    for (const BoolCase& c : bools) {
        SCOPED_TRACE(c.text);
        bool b = false;
        const bool ok = ParseBoolText(c.text, &b);
        EXPECT_EQ(ok, c.value >= 0);
        if (ok) EXPECT_EQ(b, c.value == 1);
    }
    struct CharCase {
        const char* text;
        // A signed 64-bit field holds the marker -1 as well as every code up to 0x10FFFF.
        int64_t code;  // -1 refused
    };
    // The accepted rows lie mostly at the ends of the UTF-8 lengths, such as C2 80 for 0x80 and DF
    // BF for 0x7FF. C3 A9 decodes as (3 << 6) + 0x29 = 0xE9. Refused are overlong forms (C1 81
    // would be 0x41), the surrogate ED A0 80, F4 90 80 80 beyond 0x10FFFF, stray or missing
    // continuation bytes, and anything after the first character.
    const CharCase chars[] = {
        {"A", 'A'},
        {"\x7F", 0x7F},
        {"\xC3\xA9", 0xE9},
        {"\xC2\x80", 0x80},
        {"\xDF\xBF", 0x7FF},
        {"\xE0\xA0\x80", 0x800},
        {"\xEF\xBF\xBF", 0xFFFF},
        {"\xF0\x90\x80\x80", 0x10000},
        {"\xF4\x8F\xBF\xBF", 0x10FFFF},
        {"", -1},
        {"ab", -1},
        {"\xC1\x81", -1},
        {"\xC0\x80", -1},
        {"\xE0\x9F\xBF", -1},
        {"\xED\xA0\x80", -1},
        {"\xF4\x90\x80\x80", -1},
        {"\xF0\x8F\xBF\xBF", -1},
        {"\xF8\x88\x80\x80\x80", -1},
        {"\x80", -1},
        {"\xC3", -1},
        {"\xC3\x28", -1},
        {"\xC3\xA9x", -1},
        {"\xE2\x82", -1},
    };
    for (const CharCase& c : chars) {
        // All refused rows share the code -1, so the trace cannot tell them apart. The check of ok
        // therefore prints the text as well.
        SCOPED_TRACE(c.code);
        uint32_t code = 0;
        const bool ok = ParseCharText(c.text, &code);
        EXPECT_EQ(ok, c.code >= 0) << c.text;
        if (ok) EXPECT_EQ(int64_t(code), c.code);
    }
}

// Runs a member's handler without the engine's check of argument kinds. An unknown name records a
// failure and gives VALUE_NONE, so the member table is not indexed with -1. Up to four arguments
// fit.
Value Call(const char* name, std::initializer_list<Value> args) {
    Value argv[4] = {};
    int n = 0;
    for (Value v : args) argv[n++] = v;
    const int index = FindBuiltinMember(MOD_CONVERT, name);
    EXPECT_GE(index, 0) << name;
    return index < 0 ? VALUE_NONE : kConvertModule.members[index].handler.fn(argv, n);
}

// Numeric conversions: one row per member and argument, the Int it gives.
TEST_F(ConvertModuleTest, NumericConversionTable) {
    struct Case {
        const char* member;
        Value argument;
        int64_t expected;
    };
    // Several rows share these values, so they are released once after the loop and not row by
    // row. Note that tiny is a huge negative number, not one close to zero.
    const Value nan = MakeFloat(NAN), huge = MakeFloat(1e30), tiny = MakeFloat(-1e30);
    // 2^63 is the first double above the Int range and must come back as INT64_MAX, while -2^63 is
    // exactly INT64_MIN and fits.
    const Value twoTo63 = MakeFloat(9223372036854775808.0),
                minus = MakeFloat(-9223372036854775808.0);
    // Ints wrap to the low bits of the target width: 200 becomes 200 - 256 = -56 for ToInt8.
    // Floats lose their fraction toward zero and hold at the limit when out of range, and NaN
    // gives 0. ToUInt64 returns -5 unchanged because an Int is a signed 64-bit value with the same
    // bits.
    const Case cases[] = {
        {"ToInt", nan, 0},
        {"ToInt", huge, INT64_MAX},
        {"ToInt", tiny, INT64_MIN},
        {"ToInt", twoTo63, INT64_MAX},
        {"ToInt", minus, INT64_MIN},
        {"ToInt", MakeFloat(-2.9), -2},
        {"ToInt", VALUE_TRUE, 1},
        {"ToInt", MakeChar('A'), 65},
        {"ToInt", NilValue(), 0},
        {"ToInt64", MakeInt(INT64_MIN), INT64_MIN},
        {"ToInt32", MakeInt(0x80000000), INT32_MIN},
        {"ToInt32", huge, INT32_MAX},  // a float holds at the 32-bit range
        {"ToInt16", MakeInt(40000), 40000 - 65536},
        {"ToInt8", MakeInt(200), -56},
        {"ToInt8", nan, 0},
        {"ToUInt64", MakeInt(-5), -5},
        {"ToUInt32", MakeInt(-1), 4294967295},
        {"ToUInt32", tiny, 0},
        {"ToUInt16", MakeInt(-1), 65535},
        {"ToUInt8", MakeInt(-1), 255},
        {"ToUInt8", MakeFloat(511.9), 255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.member);
        Value v = Call(c.member, {c.argument});
        // The kind is checked first, since the next line reads the value as an Int.
        ASSERT_TRUE(IsInt(v));
        EXPECT_EQ(ValueToInt(v), c.expected);
        ReleaseValue(v);
    }
    for (Value v : {nan, huge, tiny, twoTo63, minus}) ReleaseValue(v);
}

// Turns a result into a std::string and releases it, so the argument must not be used afterwards.
// The bytes are copied before the release because they belong to the cell. Any result that is not
// a string reads as "<nil>".
std::string Text(Value v) {
    std::string s =
        IsString(v) ? std::string(StringBytes(AsCell(v)), StringLength(AsCell(v))) : "<nil>";
    ReleaseValue(v);
    return s;
}

// What only callers that bypass the engine's mask check can pass.
TEST_F(ConvertModuleTest, DirectCallsOfKindsTheMaskRefuses) {
    Value array = NewArray(1);
    EXPECT_EQ(Call("ToString", {array}), NilValue());
    EXPECT_EQ(Call("ToBool", {array}), VALUE_FALSE);
    // A number given to TryParseInt is converted, not parsed: 2.5 loses its fraction and gives 2.
    EXPECT_EQ(Call("TryParseInt", {MakeFloat(2.5)}), MakeInt(2));
    EXPECT_EQ(Call("TryParseInt", {array}), NilValue());
    // Negative numbers are refused here with nil, unlike in ToUInt64, which passes -5 through.
    EXPECT_EQ(Call("TryParseUInt", {MakeInt(-1)}), NilValue());
    EXPECT_EQ(Call("TryParseUInt", {MakeChar('a')}), MakeInt(97));
    Value f = Call("TryParseFloat", {MakeInt(3)});
    EXPECT_EQ(ValueToFloat(f), 3.0);
    ReleaseValue(f);
    // A number is not taken as a truth value here, so even 1 gives false.
    EXPECT_EQ(Call("TryParseBool", {MakeInt(1)}), VALUE_FALSE);
    // Seventeen significant digits are printed, enough to read the same double back, which is why
    // 0.1 does not come out as "0.1".
    EXPECT_EQ(Text(Call("ToString", {MakeFloat(0.1)})), "0.10000000000000001");
    EXPECT_EQ(Text(Call("ToString", {MakeInt(INT64_MIN)})), "-9223372036854775808");
    // The digits are a sign and a magnitude, not the two's complement bits. The magnitude 2^63
    // does not fit in an int64_t, so simply negating the value first would overflow.
    EXPECT_EQ(Text(Call("ToRadixString", {MakeInt(INT64_MIN), MakeInt(16)})), "-8000000000000000");
    // A radix outside the range gives nil, which Text shows as "<nil>".
    EXPECT_EQ(Text(Call("ToRadixString", {MakeInt(255), MakeInt(1)})), "<nil>");
    // Text counts only up to its first zero byte.
    Value withZero = NewStringWithHash(
        "12\0"
        "34",
        5, 0);
    // The string has five bytes: 1, 2, a zero, 3 and 4. Its literal is split after the zero
    // because "\034" in one piece would be read as a single octal escape.
    EXPECT_EQ(Call("ParseInt", {withZero}), MakeInt(12));
    ReleaseValue(withZero);
    ReleaseValue(array);
}

}  // namespace
}  // namespace pelkor
