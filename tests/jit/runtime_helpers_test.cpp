// The runtime functions of compiled code, called directly with a VM up and a
// running fiber to raise on: the math and character tables, the helper table,
// the functions called by address and the error exits.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "../vm/run_test_support.h"
#include "core/class.h"
#include "core/error.h"
#include "core/modules.h"
#include "core/object.h"
#include "core/scope.h"
#include "core/string.h"
#include "jit/runtime_helpers.h"
#include "jit/runtime_math.h"
#include "stdlib/data/block_storage.h"

namespace pelkor {
namespace {

// The one value whose negation does not fit in 64 bits, used as the edge case of the integer
// entries and of the conversion to text.
constexpr int64_t MIN64 = std::numeric_limits<int64_t>::min();

struct HelperTest : test::RunningFiberFixture {
    // Changes a single permission bit of the running fiber and leaves the others as they are. The
    // cast comes before the complement so that the mask is inverted at the width of the permission
    // field.
    void AllowUnsafe(bool on) {
        if (on)
            rf->policy.permissions |= PERM_UNSAFE;
        else
            rf->policy.permissions &= ~PermissionBits(PERM_UNSAFE);
    }
    // The pending error's code (-1 for none), cleared.
    int64_t TakeError() {
        // The code is read before the error is cleared. Clearing matters as much as reading: an
        // error left pending would be taken for the result of the next helper call.
        const int64_t code = test::PendingCode(rf);
        ClearPending();
        return code;
    }
    std::string TakeErrorText() {
        const std::string text = test::ErrorTextOf(rf->exception);
        ClearPending();
        return text;
    }
};

// A member handler of a builtin module by name.
BuiltinHandler MemberOf(const BuiltinModule& m, const char* name) {
    // Names and members are parallel arrays, so the index of the matching name picks the handler.
    // An unknown name gives null, which the callers assert against before calling.
    for (uint64_t i = 0; i < m.memberCount; i++) {
        if (std::strcmp(m.memberNames[i], name) == 0) return m.members[i].handler.fn;
    }
    return nullptr;
}

// An entry fills the function pointer that matches its arity and leaves the other null, so calling
// through the wrong one would be a call through null. The ids are fixed numbers, and the samples
// below pin what single ids compute.
TEST(RuntimeMathTest, TableRowsAndOwnEntries) {
    int twoArgs = 0;
    for (int id = 0; id < JIT_MATH_COUNT; id++) {
        const JitMathEntry& e = JIT_MATH_TABLE[id];
        EXPECT_NE(JitMathAddress(id), nullptr) << id;
        EXPECT_EQ(e.arity == 1, e.one != nullptr) << id;
        EXPECT_EQ(e.arity == 2, e.two != nullptr) << id;
        if (e.arity == 2) twoArgs++;
    }
    for (int id : {21, 22, 23, 24, 25, 28, 29, 44}) EXPECT_EQ(JIT_MATH_TABLE[id].arity, 2) << id;
    EXPECT_EQ(twoArgs, 8);  // ids 21 to 25, 28, 29 and 44
    EXPECT_EQ(JIT_MATH_TABLE[20].builtin, nullptr);
    EXPECT_STREQ(JIT_MATH_TABLE[28].builtin, "Math.IEEERemainder");
    EXPECT_STREQ(JIT_MATH_TABLE[48].builtin, "Math.Erfc");

    auto one = [](int id, double x) { return JIT_MATH_TABLE[id].one(x); };
    // Id 36 clamps to the range 0 to 1. A NaN comes through as NaN and is not turned into one of
    // the bounds.
    EXPECT_EQ(one(36, -0.5), 0.0);
    EXPECT_EQ(one(36, 1.5), 1.0);
    EXPECT_EQ(one(36, 0.25), 0.25);
    EXPECT_TRUE(std::isnan(one(36, NAN)));
    EXPECT_EQ(one(43, 1.0), INFINITY);
    // Ids 33 and 34 convert radians to degrees and back. EXPECT_DOUBLE_EQ allows for rounding in
    // the last places; the entries compared with EXPECT_EQ must be exact.
    EXPECT_DOUBLE_EQ(one(33, M_PI), 180.0);
    EXPECT_DOUBLE_EQ(one(34, 180.0), M_PI);
    // The fraction is taken from the floor and is therefore not negative: -1.25 - (-2) = 0.75,
    // where truncation would give -0.25.
    EXPECT_DOUBLE_EQ(one(35, -1.25), 0.75);
    EXPECT_DOUBLE_EQ(one(37, 0.0), 1.0);
    EXPECT_DOUBLE_EQ(one(38, 1.0), M_PI / 4);
    EXPECT_DOUBLE_EQ(one(41, 0.0), 1.0);
    // The second argument is the base of the logarithm: 2 to the 3rd is 8.
    EXPECT_DOUBLE_EQ(JIT_MATH_TABLE[44].two(8.0, 2.0), 3.0);
    EXPECT_EQ(JIT_MATH_TABLE[21].two(2.0, 10.0), 1024.0);
    // The sign is taken from the sign bit of the second argument, so a negative zero counts as
    // negative.
    EXPECT_EQ(JIT_MATH_TABLE[29].two(3.0, -0.0), -3.0);
    EXPECT_EQ(one(3, 2.25), 1.5);
    EXPECT_EQ(one(11, 2.5), 3.0);  // round: halves away from zero
    EXPECT_EQ(one(12, -2.7), -2.0);
}

// The edge cases are zero, negative numbers and MIN64. Counting zeros from either end (ids 19 and
// 20) gives 64 for zero, id 21 measures the magnitude, so -1 needs 1 bit, and id 22 returns MIN64
// unchanged, since its absolute value does not fit.
TEST(RuntimeCharTest, IntegerEntries) {
    struct Case {
        int id;
        int64_t in, out;
    };
    const Case cases[] = {
        {21, 0, 0},      {21, 1, 1},         {21, -1, 1},          {21, 255, 8},
        {21, MIN64, 64}, {21, 2, 2},         {19, 0, 64},          {19, 1, 63},
        {20, 0, 64},     {20, 8, 3},         {18, -1, 64},         {18, 0xF0, 4},
        {22, -5, 5},     {22, MIN64, MIN64}, {23, -9, -1},         {23, 0, 0},
        {23, 4, 1},      {24, MIN64, MIN64}, {25, -1, 4294967295}, {25, 0x1FFFFFFFF, 0xFFFFFFFF},
        {16, 0x7F, 1},   {16, 0x800, 3},     {16, 0x10000, 4},     {17, '7', 7},
        {17, 0x0663, 3}, {17, 'x', -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(JIT_CHAR_TABLE[c.id].fn(c.in), c.out) << "id " << c.id << " of " << c.in;
        EXPECT_NE(JitCharAddress(c.id), nullptr);
    }
}

// Compiled and interpreted code must classify a character alike, so ids 0 to 17 are compared with
// the builtin named in their own row over ASCII, Latin-1 and wider samples.
TEST_F(HelperTest, CharacterEntriesAgreeWithTheCharModule) {
    const uint32_t samples[] = {0,      9,      10,     13,     31,     ' ',   '!',   '0',
                                '9',    'A',    'F',    'Z',    'a',    'f',   'z',   '~',
                                127,    0x85,   0x9F,   0xA0,   0xAA,   0xB5,  0xC0,  0xD7,
                                0xDF,   0xE9,   0xF7,   0xFF,   0x100,  0x3A3, 0x3C3, 0x0663,
                                0x1680, 0x2000, 0x2028, 0x3000, 0xFEFF, 0xFF21};
    for (int id = 0; id < 18; id++) {
        const char* member = JIT_CHAR_TABLE[id].builtin;
        // The five characters checked here are the ones skipped in the lookup below, where the
        // module lists its members without the prefix.
        ASSERT_EQ(std::strncmp(member, "Char.", 5), 0);
        BuiltinHandler h = MemberOf(kCharModule, member + 5);
        ASSERT_NE(h, nullptr) << member;
        for (uint32_t cp : samples) {
            Value arg = MakeChar(cp);
            const Value r = h(&arg, 1);
            // The builtin answers with a boolean, a character or an integer value, while the table
            // entry gives a bare integer. This brings the three forms to that integer.
            const int64_t expected = IsBool(r)   ? (r == VALUE_TRUE)
                                     : IsChar(r) ? int64_t(GetCharCode(r))
                                                 : ValueToInt(r);
            EXPECT_EQ(JIT_CHAR_TABLE[id].fn(cp), expected) << member << " of U+" << std::hex << cp;
        }
    }
}

// The block has 4 elements of 2 bytes. Loads extend the sign, so a stored 0xFFFF reads back as -1,
// and index -1 means the last element, 3.
TEST_F(HelperTest, BlockElementsByIndexFromEitherEnd) {
    const Value block = JitNewBlock(4, 2);
    ASSERT_TRUE(IsBlock(block));
    EXPECT_EQ(AsCell(block)->refCount, 1);
    EXPECT_EQ(JitBlockStoreElement(block, 3, 0xFFFF), 0u);
    EXPECT_EQ(int64_t(JitBlockLoadElement(block, 3)), -1);
    EXPECT_EQ(int64_t(JitBlockLoadElement(block, uint64_t(-1))), -1);
    JitBlockStoreElement(block, 0, 0x12345);  // the low two bytes
    EXPECT_EQ(JitBlockLoadElement(block, 0), 0x2345u);
    EXPECT_EQ(TakeError(), -1);

    // -5 + 4 is still below zero. Failed loads and stores return 0, which is also what a good
    // store or a zero element gives, so only the pending error tells them apart.
    EXPECT_EQ(JitBlockLoadElement(block, uint64_t(-5)), 0u);
    EXPECT_EQ(test::PendingCode(rf), ERR_OUT_OF_BOUNDS);
    // The index as written, as the interpreter reports it.
    EXPECT_EQ(TakeErrorText(), "Index -5 out of bounds (length 4)");
    EXPECT_EQ(JitBlockStoreElement(block, 4, 1), 0u);
    EXPECT_EQ(TakeError(), ERR_OUT_OF_BOUNDS);
    // The index is a signed 32-bit number: 2^32 + 1 is 1.
    EXPECT_EQ(JitBlockLoadElement(block, (uint64_t(1) << 32) | 3), uint64_t(-1));
    EXPECT_EQ(TakeError(), -1);

    // A block with 3-byte elements can be created, but its elements cannot be loaded or stored one
    // by one: the index is in range and the error is about the size.
    const Value odd = JitNewBlock(2, 3);
    ASSERT_TRUE(IsBlock(odd));
    EXPECT_EQ(JitBlockLoadElement(odd, 0), 0u);
    EXPECT_EQ(TakeError(), ERR_RUNTIME);
    EXPECT_EQ(JitBlockStoreElement(odd, 1, 5), 0u);
    EXPECT_EQ(TakeError(), ERR_RUNTIME);
    JitRelease(odd);
    JitRelease(block);
}

TEST_F(HelperTest, BlockCreationFillBytesAndReserve) {
    // A count below 1 or an element size outside 1 to 255 gives nil with no error pending, so the
    // caller has to look at the result.
    EXPECT_EQ(JitNewBlock(0, 1), NilValue());
    EXPECT_EQ(JitNewBlock(uint64_t(-3), 1), NilValue());
    EXPECT_EQ(JitNewBlock(1, 0), NilValue());
    EXPECT_EQ(JitNewBlock(1, 256), NilValue());
    EXPECT_EQ(TakeError(), -1);

    const Value b = JitNewBlock(3, 4);
    ASSERT_TRUE(IsBlock(b));
    EXPECT_EQ(JitBlockFillByte(b, 0x7F), 1u);
    EXPECT_EQ(JitBlockLoadElement(b, 2), 0x7F7F7F7Fu);
    // Refused calls return 0 and change nothing pending: first a fill value that does not fit in a
    // byte, then a value that is no block.
    EXPECT_EQ(JitBlockFillByte(b, 256), 0u);
    EXPECT_EQ(JitBlockFillByte(MakeInt(1), 1), 0u);

    // Offsets here are in bytes, not elements. The last argument of the read picks the byte order:
    // with 1 the same three bytes come out reversed.
    EXPECT_EQ(JitBlockWriteBytes(b, 2, 0x0A0B0C, 3), 1u);
    EXPECT_EQ(JitBlockReadBytes(b, 2, 3, 0), 0x0A0B0Cu);
    EXPECT_EQ(JitBlockReadBytes(b, 2, 3, 1), 0x0C0B0Au);
    EXPECT_EQ(JitBlockReadBytes(b, 11, 2, 0), 0u);  // past the 12 bytes
    EXPECT_EQ(JitBlockWriteBytes(b, 11, 1, 2), 0u);
    EXPECT_EQ(TakeError(), -1);

    // Reserving raises the element count from 3 to 10, and the added elements read as zero. The
    // refused request after it leaves the count at 10.
    EXPECT_EQ(JitBlockReserve(b, 10), 1u);
    EXPECT_EQ(AsCell(b)->aux, 10u);
    EXPECT_EQ(JitBlockLoadElement(b, 9), 0u);
    EXPECT_EQ(JitBlockReserve(b, uint64_t(1) << 32), 0u);
    EXPECT_EQ(AsCell(b)->aux, 10u);
    JitRelease(b);
}

// The permission is checked on each call, ahead of the address: the same base that fails in the
// first half works in the second. Failed calls return 0 and leave the error pending.
TEST_F(HelperTest, RawMemoryNeedsTheUnsafePermissionAndARegisteredRegion) {
    const Value b = JitNewBlock(16, 1);
    ASSERT_TRUE(IsBlock(b));
    const uint64_t base = uint64_t(reinterpret_cast<uintptr_t>(BlockData(AsCell(b))));

    AllowUnsafe(false);
    EXPECT_EQ(JitRawLoad(base, 0, 4), 0u);
    EXPECT_EQ(TakeError(), ERR_UNSAFE_OPERATION);
    EXPECT_EQ(JitRawStore(base, 0, 1, 1), 0u);
    EXPECT_EQ(TakeError(), ERR_UNSAFE_OPERATION);
    EXPECT_EQ(JitRawCompare(base, base, 4), 0u);
    EXPECT_EQ(TakeError(), ERR_UNSAFE_OPERATION);
    EXPECT_EQ(JitRawLoadFloat(base, 0, 8), 0.0);
    EXPECT_EQ(TakeError(), ERR_UNSAFE_OPERATION);
    EXPECT_EQ(JitRawStoreFloat(base, 0, 8, 1.0), 0u);
    EXPECT_EQ(TakeError(), ERR_UNSAFE_OPERATION);

    AllowUnsafe(true);
    // The arguments are address, offset, value and size. Unlike block elements, raw loads do not
    // extend the sign, so 0xDEADBEEF comes back as written; its low two bytes lie at the lower
    // address.
    EXPECT_EQ(JitRawStore(base, 4, 0xDEADBEEF, 4), 0u);
    EXPECT_EQ(JitRawLoad(base, 4, 4), 0xDEADBEEFu);
    EXPECT_EQ(JitRawLoad(base + 4, 0, 2), 0xBEEFu);
    EXPECT_EQ(TakeError(), -1);
    EXPECT_EQ(JitRawLoad(base, 14, 4), 0u);  // runs past the region
    EXPECT_EQ(TakeError(), ERR_INVALID_MEMORY_ACCESS);
    EXPECT_EQ(JitRawLoad(0, 0, 8), 0u);
    EXPECT_EQ(TakeError(), ERR_NULL_PTR);

    // 1.5 is exact in single precision, so nothing is lost on the way through 4 bytes and the
    // comparison can be exact.
    EXPECT_EQ(JitRawStoreFloat(base, 8, 4, 1.5), 0u);
    EXPECT_EQ(JitRawLoadFloat(base, 8, 4), 1.5);
    EXPECT_EQ(JitRawStoreFloat(base, 8, 8, -0.125), 0u);
    EXPECT_EQ(JitRawLoadFloat(base, 8, 8), -0.125);
    EXPECT_EQ(TakeError(), -1);

    EXPECT_EQ(JitByteSwap(0x1122, 2), 0x2211u);
    EXPECT_EQ(JitByteSwap(0x11223344, 4), 0x44332211u);
    EXPECT_EQ(JitByteSwap(0x0102030405060708ull, 8), 0x0807060504030201ull);

    // The sign Memory.Compare gives for the same ranges: b's bytes against a's.
    BuiltinHandler compare = MemberOf(kMemoryModule, "Compare");
    ASSERT_NE(compare, nullptr);
    uint8_t* p = BlockData(AsCell(b));
    // The text puts abcd at offset 0 and abce at offset 4. The ranges differ only in the fourth
    // byte, so a length of 3 compares equal.
    std::memcpy(p, "abcdabce", 8);
    struct Range {
        uint64_t a, b, n;
    };
    for (const Range& r : {Range{0, 4, 4}, Range{4, 0, 4}, Range{0, 4, 3}}) {
        Value args[3] = {MakeInt(int64_t(base + r.a)), MakeInt(int64_t(base + r.b)),
                         MakeInt(int64_t(r.n))};
        const int64_t expected = ValueToInt(compare(args, 3));
        EXPECT_EQ(int64_t(JitRawCompare(base + r.a, base + r.b, r.n)), expected)
            << r.a << " " << r.b;
    }
    // This fixes the direction without the builtin: the second range is greater (e against d) and
    // the result is 1, the opposite of the sign memcmp has.
    EXPECT_EQ(int64_t(JitRawCompare(base, base + 4, 4)), 1);
    // 12 + 8 runs past the 16 bytes. The result 0 is the same as for equal ranges, so the error
    // has to be checked too.
    EXPECT_EQ(JitRawCompare(base, base + 12, 8), 0u);
    EXPECT_EQ(TakeError(), ERR_INVALID_MEMORY_ACCESS);
    JitRelease(b);
}

// New arrays, strings and joined text come back with one reference that belongs to the caller,
// which is why the test releases them at its end.
TEST_F(HelperTest, ValuesArraysAndText) {
    const Value ints = JitNewTypedArray(3, TYPE_INT);
    ASSERT_TRUE(IsArray(ints));
    EXPECT_EQ(AsCell(ints)->type, uint32_t(TYPE_ARRAY | TYPE_INT));
    EXPECT_EQ(AsCell(ints)->aux, 3u);
    EXPECT_EQ(AsCell(ints)->refCount, 1);
    const Value bools = JitNewTypedArray(2, TYPE_BOOL);
    ASSERT_TRUE(IsArray(bools));
    EXPECT_EQ(AsCell(bools)->type, uint32_t(TYPE_ARRAY | TYPE_BOOL));
    // Int and Bool elements are accepted, String is not. Unlike the refused block sizes, this
    // raises an error besides returning nil.
    EXPECT_EQ(JitNewTypedArray(2, TYPE_STRING), NilValue());
    EXPECT_EQ(TakeError(), ERR_RUNTIME);

    const Value a = NewString("ab"), b = NewString("cd");
    EXPECT_EQ(JitCompareValues(a, b, JIT_LT), 1u);
    EXPECT_EQ(JitCompareValues(a, b, JIT_GE), 0u);
    // Numbers compare by value across kinds, so the integer 3 equals the float 3.0.
    EXPECT_EQ(JitCompareValues(MakeInt(3), MakeFloat(3.0), JIT_EQ), 1u);
    const Value joined = JitAddValues(a, b);
    ASSERT_TRUE(IsString(joined));
    EXPECT_STREQ(StringBytes(AsCell(joined)), "abcd");
    EXPECT_EQ(AsCell(joined)->refCount, 1);
    EXPECT_EQ(ValueToInt(JitAddValues(MakeInt(2), MakeInt(40))), 42);

    EXPECT_EQ(JitRetain(a), a);
    EXPECT_EQ(AsCell(a)->refCount, 2);
    JitRelease(a);
    EXPECT_EQ(AsCell(a)->refCount, 1);
    JitRelease(0);           // nothing happens to null,
    JitRelease(MakeInt(5));  // immediates
    JitRelease(NilValue());  // and static cells
    EXPECT_EQ(JitRetain(NilValue()), NilValue());

    const Value text = JitIntToString(uint64_t(MIN64));
    ASSERT_TRUE(IsString(text));
    EXPECT_EQ(std::string(StringBytes(AsCell(text))), "-9223372036854775808");
    const Value zero = JitIntToString(0);
    EXPECT_EQ(std::string(StringBytes(AsCell(zero))), "0");
    for (Value v : {ints, bools, a, b, joined, text, zero}) ReleaseValue(v);
    EXPECT_EQ(TakeError(), -1);
}

// A handler that sees its arguments and gives what the test asks for.
Value g_result = VALUE_NONE;
// Starts at -1 so that a handler that never ran differs from one called with 0 arguments.
int g_seenCount = -1;
Value ResultHandler(Value*, int count) {
    g_seenCount = count;
    return g_result;
}

// The mask has one bit per argument: 0b101 releases arguments 0 and 2 and leaves 1 alone. The test
// holds a second reference to each string, so the counts can still be read after the call.
TEST_F(HelperTest, TrampolinesReleaseTheMaskedArgumentsAndConvertTheResult) {
    Value args[3] = {NewString("zero"), NewString("one"), NewString("two")};
    for (Value v : args) RetainValue(v);  // the test's own reference stays
    g_result = MakeInt(7);
    EXPECT_EQ(JitCallBuiltinInt(ResultHandler, args, 3, 0b101), 7);
    EXPECT_EQ(g_seenCount, 3);
    EXPECT_EQ(AsCell(args[0])->refCount, 1);
    EXPECT_EQ(AsCell(args[1])->refCount, 2);
    EXPECT_EQ(AsCell(args[2])->refCount, 1);

    g_result = MakeFloat(2.5);
    EXPECT_EQ(JitCallBuiltinFloat(ResultHandler, args, 0, 0), 2.5);
    // The float trampoline also accepts an integer result and converts it, 3 to 3.0. A handler
    // without a result gives 0, 0.0 or nil, depending on the trampoline.
    g_result = MakeInt(3);
    EXPECT_EQ(JitCallBuiltinFloat(ResultHandler, args, 0, 0), 3.0);
    g_result = VALUE_NONE;
    EXPECT_EQ(JitCallBuiltinInt(ResultHandler, args, 0, 0), 0);
    EXPECT_EQ(JitCallBuiltinFloat(ResultHandler, args, 0, 0), 0.0);
    EXPECT_EQ(JitCallBuiltinValue(ResultHandler, args, 0, 0), NilValue());
    g_result = NilValue();
    EXPECT_EQ(JitCallBuiltinInt(ResultHandler, args, 0, 0), 0);

    const Value s = NewString("result");
    AsCell(s)->refCount = 0;  // as a handler that hands out a fresh cell uncounted
    g_result = s;
    EXPECT_EQ(JitCallBuiltinValue(ResultHandler, args, 0, 0), s);
    // The trampoline has taken the reference for its caller, so an uncounted result arrives with a
    // count of 1 and is released like any other.
    EXPECT_EQ(AsCell(s)->refCount, 1);
    ReleaseValue(s);
    for (Value v : args) ReleaseValue(v);
    // Argument 1 was not in the mask and still had two references, so it needs one release more
    // than the others.
    ReleaseValue(args[1]);
    // The global still names the string released above and must not be handed out again.
    g_result = VALUE_NONE;
}

// Fields get their slots in the order of definition: x is 0, y is 1 and name is 2. The stores
// below address them by that number.
TEST_F(HelperTest, InstancesAndFieldStores) {
    const Value cls = NewClass();
    GetClassRecord(cls)->name = NewString("Point");
    DefineInScope(g_rootScope, HashName("Point"), cls);
    DefineClassMember(cls, HashName("x"), MEMBER_FIELD, MakeInt(0), NewString("x"));
    DefineClassMember(cls, HashName("y"), MEMBER_FIELD, MakeInt(0), NewString("y"));
    DefineClassMember(cls, HashName("name"), MEMBER_FIELD, NilValue(), NewString("name"));

    const Value p = JitNewInstance(cls);
    ASSERT_TRUE(IsInstance(p));
    EXPECT_EQ(AsCell(p)->refCount, 1);

    JitStoreFieldInt(p, 0, 5);
    EXPECT_EQ(GetInstanceSlot(p, 0), MakeInt(5));
    JitStoreFieldInt(p, 0, int64_t(1) << 62);  // past the small range: boxed
    EXPECT_TRUE(IsCellValue(GetInstanceSlot(p, 0)));
    EXPECT_EQ(ValueToInt(GetInstanceSlot(p, 0)), int64_t(1) << 62);

    JitStoreFieldFloat(p, 1, 1.5);
    const Value first = GetInstanceSlot(p, 1);
    ASSERT_TRUE(IsFloat(first));
    JitStoreFieldFloat(p, 1, 2.5);  // the unshared cell is overwritten in place
    EXPECT_EQ(GetInstanceSlot(p, 1), first);
    EXPECT_EQ(ValueToFloat(first), 2.5);
    RetainValue(first);  // shared now: a new cell replaces it
    JitStoreFieldFloat(p, 1, 3.5);
    EXPECT_NE(GetInstanceSlot(p, 1), first);
    EXPECT_EQ(ValueToFloat(GetInstanceSlot(p, 1)), 3.5);
    // Whoever held the old cell still sees 2.5. Overwriting a shared cell in place would have
    // changed the value behind their back.
    EXPECT_EQ(ValueToFloat(first), 2.5);
    ReleaseValue(first);
    JitStoreFieldFloat(p, 7, 1.0);  // a bad slot is ignored
    EXPECT_EQ(TakeError(), -1);

    const Value name = NewString("origin");
    JitStoreFieldValue(p, 2, name);
    EXPECT_EQ(GetInstanceSlot(p, 2), name);
    // The field takes a reference of its own, so the count goes from 1 to 2 and the test still has
    // to release the one it got from NewString.
    EXPECT_EQ(AsCell(name)->refCount, 2);
    ReleaseValue(name);
    ReleaseValue(p);
}

TEST_F(HelperTest, ErrorExitsRaiseTheirCodes) {
    struct Exit {
        // The exits take no arguments and return nothing, so the pending error is their only
        // visible effect. TakeError clears it before the next one is raised.
        void (*raise)();
        int64_t code;
    };
    for (const Exit& e :
         {Exit{RaiseJitDivByZero, ERR_DIV_BY_ZERO}, Exit{RaiseJitModByZero, ERR_MOD_BY_ZERO},
          Exit{RaiseJitNestingError, ERR_NESTING}, Exit{RaiseJitOutOfBounds, ERR_OUT_OF_BOUNDS}}) {
        e.raise();
        EXPECT_EQ(TakeError(), e.code);
    }
}

// A helper's slot is the number that IR helper calls carry, 10 for JitRelease, so a helper that
// moves in this table changes what existing IR calls. Names and argument counts are therefore
// compared slot by slot.
TEST(HelperTableTest, SlotsInOrderWithTheirArgumentCounts) {
    const char* names[JIT_HELPER_COUNT] = {
        "JitBlockLoadElement", "JitBlockStoreElement", "JitRawLoad",        "JitRawStore",
        "JitByteSwap",         "JitRawCompare",        "JitBlockReadBytes", "JitBlockWriteBytes",
        "JitNewBlock",         "JitBlockFillByte",     "JitRelease",        "JitNewTypedArray",
        "JitCompareValues",    "JitAddValues",         "JitRetain",         "JitBlockReserve",
        "JitIntToString"};
    const uint8_t counts[JIT_HELPER_COUNT] = {2, 3, 3, 4, 2, 3, 4, 4, 2, 2, 1, 2, 3, 2, 1, 2, 1};
    for (int id = 0; id < JIT_HELPER_COUNT; id++) {
        EXPECT_STREQ(JIT_HELPER_TABLE[id].name, names[id]);
        EXPECT_EQ(JIT_HELPER_TABLE[id].argCount, counts[id]) << names[id];
        EXPECT_NE(JitHelperAddress(id), nullptr);
    }
    EXPECT_EQ(JitHelperAddress(JIT_HELPER_RELEASE), reinterpret_cast<const void*>(&JitRelease));
    // The slots run from 0 to 16. The first number past them gives null and does not read beyond
    // the table.
    EXPECT_EQ(JitHelperAddress(17), nullptr);
}

}  // namespace
}  // namespace pelkor
