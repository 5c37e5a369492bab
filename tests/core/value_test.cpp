// The Value word: tagging boundaries, conversions, truthiness, predicates,
// copy-before-store, nesting depth and the predefined keys.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/hash.h"
#include "core/statickeys.h"
#include "core/value.h"
#include "test_support.h"

namespace pelkor {
namespace {

using test::CoreFixture;
using ValueTest = CoreFixture;

// An array cell over owned elements, built by hand.
Value MakeArray(std::initializer_list<Value> items) {
    // No item is retained here: the array takes over the references it is given, and releasing the
    // array must be enough to release them.
    Cell* c = AllocCell();
    c->type = TYPE_ARRAY;
    c->aux = uint32_t(items.size());
    c->payloadA.u = items.size();
    // At least one element is allocated, because calloc with a count of 0 may return null.
    auto* storage =
        static_cast<Value*>(std::calloc(items.size() ? items.size() : 1, sizeof(Value)));
    size_t i = 0;
    for (Value v : items) storage[i++] = v;
    c->payloadB.p = storage;
    return FromCell(c);
}

Value MakeHeapString(const char* text) {
    // Even a text of one byte goes to the heap here, unlike with NewString. The hash word is 0 and
    // is not marked stale, so these strings must not be used where the hash matters.
    Cell* c = AllocCell();
    c->type = TYPE_STRING;
    c->aux = uint32_t(std::strlen(text));
    c->payloadA.u = 0;
    c->payloadB.p = strdup(text);
    return FromCell(c);
}

TEST_F(ValueTest, SmallIntBoundaries) {
    struct Case {
        int64_t n;
        bool tagged;
    } cases[] = {
        {0, true},
        {SMALL_INT_MAX, true},
        {SMALL_INT_MIN, true},
        {SMALL_INT_MAX + 1, false},
        {SMALL_INT_MIN - 1, false},
        {INT64_MAX, false},
        {INT64_MIN, false},
        {-1, true},
    };
    // The tag takes the two low bits of the word, so integers just past SMALL_INT_MAX or
    // SMALL_INT_MIN need a heap cell. Callers see no difference: both forms pass IsInt and give
    // back the same number.
    for (const Case& c : cases) {
        Value v = MakeInt(c.n);
        EXPECT_EQ(IsSmallInt(v), c.tagged) << c.n;
        EXPECT_TRUE(IsInt(v));
        EXPECT_TRUE(IsNumber(v));
        EXPECT_EQ(ValueToInt(v), c.n);
        if (!c.tagged) {
            EXPECT_EQ(CellType(v), uint32_t(TYPE_INT));
            EXPECT_EQ(AsCell(v)->flags, uint32_t(CELL_LIVE));
        }
        // Releasing is allowed for tagged integers too, so the loop needs no branch.
        ReleaseValue(v);
    }
}

TEST_F(ValueTest, TaggedEncodings) {
    // The low two bits give the kind: 1 for a small integer, 2 for a bool and 3 for a character.
    // False is 0 << 2 | 2 = 2 and true is 1 << 2 | 2 = 6; any nonzero argument, such as 7, gives
    // true.
    EXPECT_EQ(MakeBool(0), Value(2));
    EXPECT_EQ(MakeBool(7), Value(6));
    EXPECT_EQ(MakeChar('A'), (Value('A') << 2) | 3);
    EXPECT_EQ(GetCharCode(MakeChar(0x1F600)), 0x1F600u);
    EXPECT_EQ(GetCharCode(0), 0u);
    // The number is shifted as unsigned, giving the bit pattern of -20, and the tag makes it -19.
    // Reading it back must restore the sign.
    EXPECT_EQ(TagSmallInt(-5), Value(uint64_t(-5) << 2 | 1));
    EXPECT_EQ(SmallIntValue(TagSmallInt(-5)), -5);
}

TEST_F(ValueTest, Conversions) {
    Value big = MakeFloat(1e300), small = MakeFloat(-1e300), nan = MakeFloat(NAN),
          neg = MakeFloat(-2.9);
    // Floats outside the 64-bit range are clamped to the nearest limit and NaN becomes 0. A bare
    // C++ cast would be undefined for all three.
    EXPECT_EQ(ValueToInt(big), INT64_MAX);
    EXPECT_EQ(ValueToInt(small), INT64_MIN);
    EXPECT_EQ(ValueToInt(nan), 0);
    // The fraction is cut off towards zero; rounding down would give -3.
    EXPECT_EQ(ValueToInt(neg), -2);
    EXPECT_TRUE(std::isnan(ValueToFloat(nan)));
    EXPECT_EQ(ValueToFloat(neg), -2.9);
    EXPECT_EQ(ValueToInt(0), 0);
    EXPECT_EQ(ValueToInt(VALUE_TRUE), 1);
    EXPECT_EQ(ValueToInt(MakeChar('a')), 97);
    EXPECT_EQ(ValueToFloat(MakeInt(3)), 3.0);
    EXPECT_EQ(ValueToBool(VALUE_TRUE), 1);
    // ValueToBool is not a truth test: an integer 1 gives 0. IsTruthy is the one that judges
    // values of other types.
    EXPECT_EQ(ValueToBool(MakeInt(1)), 0);
    EXPECT_EQ(ValueToInt(NilValue()), 0);

    Value digits = MakeHeapString("42abc"), letters = MakeHeapString("abc"),
          signedText = MakeHeapString("  -17"), huge = MakeHeapString("99999999999999999999");
    // ValueToInt does not parse text. CoerceToInt does: it skips leading spaces, takes a sign,
    // stops at the first character that is not a digit, and clamps a number that is too large.
    EXPECT_EQ(ValueToInt(digits), 0);
    EXPECT_EQ(CoerceToInt(digits), 42);
    EXPECT_EQ(CoerceToInt(letters), 0);
    EXPECT_EQ(CoerceToInt(signedText), -17);
    EXPECT_EQ(CoerceToInt(huge), INT64_MAX);
    EXPECT_EQ(CoerceToInt(EmptyStringValue()), 0);
    for (Value v : {big, small, nan, neg, digits, letters, signedText, huge}) ReleaseValue(v);
}

TEST_F(ValueTest, Truthiness) {
    // Both zeros are false, since -0.0 equals 0.0, while NaN is true.
    Value zeroFloat = MakeFloat(0.0), negZero = MakeFloat(-0.0), nan = MakeFloat(NAN);
    Value emptyArray = MakeArray({}), fullArray = MakeArray({MakeInt(0)});
    // The text "0" is true, because a string is judged by whether it is empty and not by what it
    // spells.
    Value zeroString = MakeHeapString("0");
    // A block is true even with length 0 and no storage, unlike an empty array or string.
    Cell* block = AllocCell();
    block->type = TYPE_BLOCK;
    block->aux = 0;
    block->payloadA.p = nullptr;
    Cell* fn = AllocCell();
    fn->type = TYPE_FUNCTION;
    fn->payloadB.p = nullptr;
    struct Case {
        Value v;
        bool truthy;
    } cases[] = {
        {0, false},           {EmptyStringValue(), false}, {emptyArray, false},
        {MakeInt(0), false},  {zeroFloat, false},          {negZero, false},
        {VALUE_FALSE, false}, {NilValue(), false},         {MakeChar(0), false},
        {nan, true},          {zeroString, true},          {FromCell(block), true},
        {FromCell(fn), true}, {fullArray, true},           {MakeInt(-1), true},
        {VALUE_TRUE, true},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        EXPECT_EQ(IsTruthy(cases[i].v), cases[i].truthy) << "case " << i;
    }
    // Just the values with cells of their own are released; the others in the table are tagged,
    // static or the word 0.
    for (Value v : {zeroFloat, negZero, nan, emptyArray, fullArray, zeroString, FromCell(block),
                    FromCell(fn)})
        ReleaseValue(v);
}

TEST_F(ValueTest, Predicates) {
    // The word 0 is not nil. Nil is a static cell with an address of its own.
    EXPECT_FALSE(IsNil(0));
    EXPECT_TRUE(IsNil(NilValue()));
    Cell* module = AllocCell();
    module->type = TYPE_MODULE;
    module->payloadB.p = nullptr;
    Cell* exception = AllocCell();
    exception->type = TYPE_EXCEPTION;
    exception->payloadB.p = nullptr;
    EXPECT_FALSE(IsObjectLike(FromCell(module)));
    EXPECT_TRUE(IsObjectLike(FromCell(exception)));
    EXPECT_TRUE(IsNumeric(VALUE_TRUE));
    EXPECT_TRUE(IsNumeric(MakeChar('x')));
    EXPECT_FALSE(IsNumeric(NilValue()));
    EXPECT_TRUE(IsStaticValue(NilValue()));
    // Tagged values count as static too, although they have no cell.
    EXPECT_TRUE(IsStaticValue(MakeInt(3)));
    EXPECT_FALSE(IsStaticValue(FromCell(module)));
    for (Value v : {Value(0), MakeInt(1), VALUE_TRUE, MakeChar('c'), NilValue()}) {
        EXPECT_FALSE(IsString(v));
        EXPECT_FALSE(IsArray(v));
        EXPECT_FALSE(IsCallable(v));
    }
    // These hand-made cells own no records; release them as plain pointer cells.
    module->type = TYPE_POINTER;
    exception->type = TYPE_POINTER;
    ReleaseValue(FromCell(module));
    ReleaseValue(FromCell(exception));
}

TEST_F(ValueTest, UnshareScalarCopiesSharedCells) {
    Value f = MakeFloat(2.5);
    RetainValue(f);  // two references
    // The shared cell is copied and the caller's reference moves to the copy: f drops from two
    // references to one, and the copy starts with one. The caller must go on with the returned
    // value.
    Value copy = UnshareScalar(f);
    EXPECT_NE(copy, f);
    EXPECT_TRUE(IsFloat(copy));
    EXPECT_EQ(ValueToFloat(copy), 2.5);
    EXPECT_EQ(AsCell(f)->refCount, 1);
    EXPECT_EQ(AsCell(copy)->refCount, 1);
    // A private cell and tagged values are returned as they are.
    EXPECT_EQ(UnshareScalar(copy), copy);
    EXPECT_EQ(UnshareScalar(MakeInt(4)), MakeInt(4));
    Value str = MakeHeapString("x");
    RetainValue(str);
    // A string is not a scalar, so it comes back as it is, even when shared. Both references
    // remain, hence the two releases below.
    EXPECT_EQ(UnshareScalar(str), str);
    ReleaseValue(str);
    ReleaseValue(str);
    ReleaseValue(copy);
    ReleaseValue(f);
}

TEST_F(ValueTest, NestingDepth) {
    Value nested = MakeArray({MakeArray({MakeArray({MakeInt(1)})})});
    // Three arrays and the integer inside them make four levels.
    EXPECT_EQ(MeasureNestingDepth(nested, 64), 4);
    // The limit cuts the count short, so a result equal to the limit can mean that the value is
    // nested deeper.
    EXPECT_EQ(MeasureNestingDepth(nested, 2), 2);
    EXPECT_EQ(MeasureNestingDepth(nested, 0), 0);
    EXPECT_EQ(MeasureNestingDepth(0, 5), 0);
    EXPECT_EQ(MeasureNestingDepth(MakeInt(1), 5), 1);
    Value empty = MakeArray({});
    // An empty array counts as one level, the same as a plain integer; the word 0 counts as none.
    EXPECT_EQ(MeasureNestingDepth(empty, 5), 1);
    ReleaseValue(empty);
    ReleaseValue(nested);
}

// The fixture is not used here, so no allocator is set up and the lookup must work on static data
// alone.
TEST(PredefinedKeys, EveryKeyIsFoundByItsHash) {
    for (int i = 0; i < PREDEFINED_KEY_COUNT; i++) {
        const char* name = PredefinedKeyNames[i];
        Cell* c = FindStaticKey(HashName(name));
        ASSERT_NE(c, nullptr) << name;
        // The lookup is given just the hash, so two predefined names with equal hashes would fail
        // here for one of them.
        EXPECT_EQ(c, PredefinedKeyCell(i)) << name;
        EXPECT_EQ(c->aux, std::strlen(name));
        // Short names lie inside the cell and longer ones behind its pointer, so the flag must be
        // read before the payload.
        const char* bytes =
            (c->flags & CELL_INLINE) ? c->payloadB.bytes : static_cast<const char*>(c->payloadB.p);
        EXPECT_STREQ(bytes, name);
        // Names must be in strictly rising byte order, which also rules out duplicates. A new key
        // has to be inserted at its sorted place.
        if (i > 0) EXPECT_LT(std::strcmp(PredefinedKeyNames[i - 1], name), 0);
    }
    Cell* code = FindStaticKey(HashName("Code"));
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(code->flags, uint32_t(CELL_CONST | CELL_STATIC | CELL_INLINE));
    EXPECT_EQ(code->aux, 4u);
    EXPECT_STREQ(code->payloadB.bytes, "Code");
    // An unknown hash gives null, so callers must check the result before using it.
    EXPECT_EQ(FindStaticKey(HashName("NotAPredefinedKey")), nullptr);
    Cell* longName = FindStaticKey(HashName("StackTraceString"));
    ASSERT_NE(longName, nullptr);
    // The name has 16 characters, too many for the seven that fit inline.
    EXPECT_FALSE(longName->flags & CELL_INLINE);
}

TEST(StaticCells, Layout) {
    EXPECT_EQ(StaticNil.flags, uint32_t(CELL_STATIC));
    EXPECT_EQ(StaticNil.type, uint32_t(TYPE_NIL));
    EXPECT_EQ(StaticEmptyString.payloadA.u, EMPTY_TEXT_HASH);
    // The data pointer is null, so code that reads payloadB.p directly must handle this cell;
    // StringBytes already does.
    EXPECT_EQ(StaticEmptyString.payloadB.p, nullptr);
    // The constant must match the hash of empty input with seed 0, or the static empty string
    // would not equal a computed hash.
    EXPECT_EQ(Xxh64("", 0, 0), EMPTY_TEXT_HASH);
    // Static cells are never counted.
    RetainValue(NilValue());
    ReleaseValue(NilValue());
    EXPECT_EQ(StaticNil.refCount, -1);
}

}  // namespace
}  // namespace pelkor
