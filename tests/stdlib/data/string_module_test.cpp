// The String module's member table (every member with its counts, flags and
// signature masks, in table order) and the String.Empty constant.  Behaviour
// is covered by the script tests under tests/scripts/stdlib/string/.
#include <gtest/gtest.h>

#include <cstring>

#include "core/hash.h"
#include "core/modules.h"
#include "core/object.h"
#include "core/string.h"
#include "stdlib/data/process_bridge.h"
#include "../../core/test_support.h"

namespace pelkor {
namespace {

using StringModuleTest = test::CoreFixture;

constexpr uint32_t S = TYPE_STRING, I = TYPE_INT, C = TYPE_CHAR, A = TYPE_ARRAY, B = TYPE_BOOL,
                   N = TYPE_NIL;
// Unions for parameters that take more than one type, such as the separator of Split or the pieces
// of Utf8Concat.
constexpr uint32_t SC = S | C, CIS = C | I | S;
// Bound methods are not in this mask, unlike the Type module's Callable constant, which has their
// bit 0x100000 too.
constexpr uint32_t FN = TYPE_FUNCTION | TYPE_BUILTIN | TYPE_FFI_FUNCTION;
constexpr uint32_t P = MEMBER_PURE, PO = MEMBER_PURE | MEMBER_OBJECT_RESULT;
constexpr uint8_t V = ARGS_VARIADIC;

// One function member as it must be registered. The constant Empty has no row, since it has no
// signature or handler function to compare.
struct Row {
    const char* name;
    // The optional count may be ARGS_VARIADIC, as for Format.
    uint8_t required, optional;
    uint32_t flags;  // beside CELL_STATIC
    uint32_t result;
    // One mask for each position. Positions a row leaves out are zero and must be zero in the
    // signature as well, also for the further arguments of Format.
    uint32_t args[6];
};

// In the order of the module's member table.
constexpr Row kExpected[] = {
    {"Substr", 2, 1, PO, S, {S, I, I}},
    {"ToLower", 1, 0, PO, S, {S}},
    {"ToUpper", 1, 0, PO, S, {S}},
    {"Trim", 1, 1, PO, S, {S, SC}},
    {"TrimLeft", 1, 1, PO, S, {S, SC}},
    {"TrimRight", 1, 1, PO, S, {S, SC}},
    {"Replace", 3, 1, PO, S, {S, S, S, I}},
    {"Split", 2, 1, P, A, {S, SC, I}},
    {"Join", 2, 0, PO, S, {A, SC}},
    {"StartsWith", 2, 0, P, B, {S, S}},
    {"EndsWith", 2, 0, P, B, {S, S}},
    {"Left", 2, 0, PO, S, {S, I}},
    {"Right", 2, 0, PO, S, {S, I}},
    {"Contains", 2, 0, P, B, {S, S}},
    {"CharAt", 2, 0, P, C, {S, I}},
    {"IndexOf", 2, 0, P, I, {S, S}},
    {"IndexOfFrom", 3, 0, P, I, {S, S, I}},
    {"IndexOfAnyFrom", 3, 0, P, I, {S, S, I}},
    {"Repeat", 2, 0, PO, S, {S, I}},
    {"EqualsIgnoreCase", 2, 0, P, B, {S, S}},
    {"PadLeft", 2, 1, PO, S, {S, I, SC}},
    {"PadRight", 2, 1, PO, S, {S, I, SC}},
    {"Sanitize", 1, 0, PO, S, {S}},
    {"Reverse", 1, 0, PO, S, {S}},
    {"IsNumeric", 1, 0, P, B, {S}},
    {"Insert", 3, 0, PO, S, {S, I, S}},
    {"Format", 1, V, P, S, {S}},
    {"IsAlpha", 1, 0, P, B, {S}},
    {"IsAlnum", 1, 0, P, B, {S}},
    {"IsWhitespace", 1, 0, P, B, {S}},
    {"Truncate", 2, 0, PO, S, {S, I}},
    {"JsonPretty", 1, 0, PO, S, {S}},
    {"SplitLines", 1, 0, P, A, {S}},
    {"Length", 1, 0, P, I, {S}},
    {"IsUpper", 1, 0, P, B, {S}},
    {"IsLower", 1, 0, P, B, {S}},
    {"Count", 2, 0, P, I, {S, S}},
    {"FormatArray", 2, 0, PO, S, {S, A}},
    {"Utf8Length", 1, 0, P, I, {S}},
    {"Utf8ByteIndexOf", 2, 0, P, I, {S, I}},
    {"Utf8GetCharAt", 2, 0, P, C, {S, I}},
    {"Utf8Substr", 3, 0, PO, S, {S, I, I}},
    {"Utf8Concat", 1, 4, PO, S, {CIS, CIS, CIS, CIS, CIS}},
    {"ToAscii", 1, 1, PO, S, {S, CIS}},
    {"Utf8CpAt", 2, 0, P, C, {S, I}},
    {"Utf8CpNext", 2, 0, P, I, {S, I}},
    {"Create", 1, 1, PO, S, {I, C | I}},
    {"Levenshtein", 2, 0, P, I, {S, S}},
    {"NaturalCompare", 2, 0, P, I, {S, S}},
    {"ProcessCallback", 4, 0, 0, N, {FN, S, I, FN}},
    {"ProcessEvent", 4, 0, 0, N, {FN, S, I, I}},
    {"LastIndexOf", 2, 0, P, I, {S, S}},
    {"LastIndexOfAny", 2, 0, P, I, {S, S}},
    {"Fields", 1, 0, P, A, {S}},
    {"Utf8ToLower", 1, 0, PO, S, {S}},
    {"Utf8ToUpper", 1, 0, PO, S, {S}},
};

TEST_F(StringModuleTest, EveryMemberIsRegisteredWithItsCountsFlagsAndSignature) {
    ASSERT_EQ(g_builtinModules[MOD_STRING], &kStringModule);
    // The 56 rows of kExpected and Empty after them. This is fatal because the loop below indexes
    // the member table by row number.
    ASSERT_EQ(kStringModule.memberCount, 57u);
    EXPECT_STREQ(kStringModule.name, "String");
    for (size_t i = 0; i < sizeof kExpected / sizeof kExpected[0]; i++) {
        const Row& row = kExpected[i];
        // Puts the member's name into each failure message of this pass, as the checks below don't
        // print it.
        SCOPED_TRACE(row.name);
        EXPECT_STREQ(kStringModule.memberNames[i], row.name);
        // The lookup by name must lead back to the same index, so that names and records stay in
        // step.
        EXPECT_EQ(FindBuiltinMember(MOD_STRING, row.name), int(i));
        const BuiltinMember& m = kStringModule.members[i];
        EXPECT_EQ(m.type, uint32_t(TYPE_BUILTIN));
        EXPECT_EQ(m.flags, CELL_STATIC | row.flags);
        EXPECT_EQ(m.required, row.required);
        EXPECT_EQ(m.optional, row.optional);
        EXPECT_NE(m.handler.fn, nullptr);
        // Fatal, since the signature is read through this pointer next.
        ASSERT_NE(m.signature, nullptr);
        EXPECT_EQ(m.signature->result, row.result);
        // All six slots are compared, not just the first required plus optional ones, so a stray
        // mask behind the last argument is found.
        for (int k = 0; k < 6; k++)
            EXPECT_EQ(m.signature->args[k], row.args[k]) << "argument " << k;
    }
}

// Empty is a data member: its record in the table is laid out so that it can be used as a string
// value without any call or allocation.
TEST_F(StringModuleTest, EmptyIsAStaticEmptyStringConstant) {
    int index = FindBuiltinMember(MOD_STRING, "Empty");
    // The functions take indexes 0 to 55, so the constant is last. The result is used as an index
    // next, hence the fatal check.
    ASSERT_EQ(index, 56);
    const BuiltinMember& m = kStringModule.members[index];
    EXPECT_EQ(m.type, uint32_t(TYPE_STRING));
    // The record is itself the string cell a script reads.
    Value empty = reinterpret_cast<Value>(&m);
    ASSERT_TRUE(IsString(empty));
    EXPECT_TRUE(AsCell(empty)->flags & CELL_STATIC);
    EXPECT_EQ(StringLength(AsCell(empty)), 0u);
    EXPECT_STREQ(StringBytes(AsCell(empty)), "");
    // The record's hash must be what hashing zero bytes with seed 0 gives, and the same as that of
    // StaticEmptyString, or two equal empty strings would differ in their hashes.
    EXPECT_EQ(StringHash(AsCell(empty)), Xxh64("", 0, 0));
    EXPECT_EQ(StringHash(AsCell(empty)), StringHash(&StaticEmptyString));
}

// Calls a member's handler directly, without the engine's checks of counts and masks. The name
// must be in the table, as the lookup result is used as an index unchecked, and at most eight
// arguments fit. A string it returns is the caller's to release.
Value CallMember(const char* name, std::initializer_list<Value> args) {
    Value argv[8] = {};
    int n = 0;
    for (Value v : args) argv[n++] = v;
    return kStringModule.members[FindBuiltinMember(MOD_STRING, name)].handler.fn(argv, n);
}

// Strings made from bytes (never from script literals) may hold NUL bytes: the
// searching members stop there, the slicing members keep the bytes.
TEST_F(StringModuleTest, SearchesStopAtAnEmbeddedNul) {
    // The length is passed explicitly because the bytes are a, b, NUL, c, d: c is at index 3,
    // behind the NUL at 2. The hash covers all five bytes.
    Value s = NewStringWithHash("ab\0cd", 5, Xxh64("ab\0cd", 5, 0));
    Value c = NewString("c");
    EXPECT_EQ(ValueToInt(CallMember("IndexOfAnyFrom", {s, c, MakeInt(0)})), -1);
    EXPECT_EQ(ValueToInt(CallMember("IndexOfFrom", {s, c, MakeInt(0)})), -1);
    // Starting behind the NUL doesn't help: the byte at 3 is c, yet the result is still -1.
    EXPECT_EQ(ValueToInt(CallMember("IndexOfFrom", {s, c, MakeInt(3)})), -1);
    // The backward searches are different: they look at the whole length and find c at 3.
    EXPECT_EQ(ValueToInt(CallMember("LastIndexOf", {s, c})), 3);
    EXPECT_EQ(ValueToInt(CallMember("LastIndexOfAny", {s, c})), 3);
    EXPECT_EQ(ValueToInt(CallMember("Length", {s})), 5);
    // From index 2 to the end leaves NUL, c and d, 5 - 2 = 3 bytes. The length is checked because
    // a C string comparison would see nothing before the NUL.
    Value tail = CallMember("Substr", {s, MakeInt(2)});
    EXPECT_EQ(StringLength(AsCell(tail)), 3u);
    // The last four bytes are b, NUL, c and d; the comparison below ends at the NUL and so sees
    // just b.
    Value right = CallMember("Right", {s, MakeInt(4)});
    EXPECT_STREQ(StringBytes(AsCell(right)), "b");
    // The two slices are new references, released like the inputs; after that no cell may be left
    // alive.
    for (Value v : {s, c, tail, right}) ReleaseValue(v);
    EXPECT_EQ(Live(), 0);
}

// The engine's mask check keeps most non-callables out; called without it (as
// compiled code may), the bridge members still touch nothing they cannot call.
TEST_F(StringModuleTest, BridgeMembersIgnoreWhatTheyCannotCall) {
    // The callback fails the test if it ever runs. The plus sign turns the lambda into a plain
    // function pointer, which the cast needs.
    Value builtin = NewBuiltinFunction(reinterpret_cast<void*>(+[](Value*, int) -> Value {
                                           ADD_FAILURE() << "callback ran";
                                           return NilValue();
                                       }),
                                       0, 2);
    Value text = NewString("abc");
    Value array = NewArray(0);
    EXPECT_TRUE(IsBridgeCallable(builtin));
    // Covers immediate values, heap cells of the wrong type, nil and the none value.
    for (Value v : {MakeInt(5), MakeChar('x'), VALUE_TRUE, text, array, NilValue(), VALUE_NONE})
        EXPECT_FALSE(IsBridgeCallable(v));
    const BuiltinMember& callback =
        kStringModule.members[FindBuiltinMember(MOD_STRING, "ProcessCallback")];
    const BuiltinMember& event =
        kStringModule.members[FindBuiltinMember(MOD_STRING, "ProcessEvent")];
    // Each case has one wrong argument and is otherwise acceptable, so a call that gets through
    // points to the check that let it. The last case uses slot 0 so that the array in the
    // callback's place is what stops it.
    struct Case {
        const BuiltinMember* member;
        Value args[4];
    } cases[] = {
        {&callback, {builtin, text, MakeInt(1), MakeInt(5)}},  // continuation not callable
        {&callback, {MakeInt(5), text, MakeInt(1), builtin}},  // callback not callable
        {&callback, {builtin, array, MakeInt(1), builtin}},    // subject not a string
        {&event, {builtin, text, MakeInt(1), MakeInt(64)}},    // slot past the last
        {&event, {builtin, text, MakeInt(1), MakeInt(-1)}},
        {&event, {array, text, MakeInt(1), MakeInt(0)}},
    };
    // The handlers are called directly, as the mask check would turn some of these arguments away
    // first. A refused call returns nil and, as checked next, raises nothing.
    for (Case& c : cases) EXPECT_TRUE(IsNil(c.member->handler.fn(c.args, 4)));
    EXPECT_TRUE(test::RaisedCodes().empty());
    for (Value v : {builtin, text, array}) ReleaseValue(v);
}

}  // namespace
}  // namespace pelkor
