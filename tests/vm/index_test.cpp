// Reads, stores and element arithmetic by index on hand-built chunks: every
// indexing form on arrays of the three forms, typed arrays, strings, objects
// and blocks, negative indexes, out-of-bounds errors, growth by a store, the
// element-kind checks, frozen containers, shared strings and the this-field
// array forms with their rewriting.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core/class.h"
#include "core/ops.h"
#include "core/print.h"
#include "core/scope.h"
#include "element_test_support.h"

namespace pelkor {
namespace {

using test::ArrayOf;
using test::Element;
using test::FloatArrayOf;
using test::IntArrayOf;
using test::Str;
using test::Text;

// Tests on this fixture put bytecode into a chunk with Code and start it with Run, whose first
// list fills the local slots from 0 and whose second is pushed as operands, the last one on top.
// Run takes over the references it is given, so a test that looks at a container afterwards
// retains it first. Results are then read back with Slot, Operand and Height, or with ErrorCode
// and ErrorText when the chunk raised.
struct IndexTest : test::ElementVm {};

Value ObjectOf(std::initializer_list<std::pair<const char*, Value>> members) {
    Value o = NewObject();
    for (const auto& [k, v] : members) SetMember(o, NewString(k), v);
    return o;
}

// The element count is the byte count divided by width, while the copy covers all the bytes, so
// the list length must be a multiple of width.
Value ByteBlock(std::initializer_list<uint8_t> bytes, uint32_t width = 1) {
    Value b = NewBlock(uint32_t(bytes.size()) / width, width);
    std::memcpy(AsCell(b)->payloadA.p, bytes.begin(), bytes.size());
    return b;
}

// The index appears as the program gave it, before a negative one is counted from the end: -4 on
// three elements reads "Index -4 out of bounds (length 3)".
std::string OutOfBounds(long long index, long long length) {
    return "Index " + std::to_string(index) + " out of bounds (length " + std::to_string(length) +
           ")";
}

TEST_F(IndexTest, GetIndexReadsEveryKindWithNegativeIndexesAndBoundsErrors) {
    // Some rows pin down conversions. Strings are indexed by byte, so index 1 of "héllo" is 0xC3,
    // the first of the two bytes of é. Block bytes are signed, so 0xFF reads as -1. A float key on
    // a block is cut to its whole part: 2.9 reads element 2, which is 3. A missing object member
    // and a nil container both give nil without an error.
    struct Case {
        const char* name;
        Value container;
        Value key;
        Value expected;  // VALUE_NONE: the error below
        std::string error;
    } cases[] = {
        {"array first", ArrayOf({MakeInt(10), MakeInt(20), MakeInt(30)}), MakeInt(0), MakeInt(10),
         ""},
        {"array last by -1", ArrayOf({MakeInt(10), MakeInt(20), MakeInt(30)}), MakeInt(-1),
         MakeInt(30), ""},
        {"array past the end", ArrayOf({MakeInt(10), MakeInt(20), MakeInt(30)}), MakeInt(3),
         VALUE_NONE, OutOfBounds(3, 3)},
        {"array before the start", ArrayOf({MakeInt(10), MakeInt(20), MakeInt(30)}), MakeInt(-4),
         VALUE_NONE, OutOfBounds(-4, 3)},
        {"int array by -1", IntArrayOf({5, 6, 7}), MakeInt(-1), MakeInt(7), ""},
        {"float array", FloatArrayOf({1.5, 2.5}), MakeInt(1), MakeFloat(2.5), ""},
        {"string byte of é", Str("h\xC3\xA9llo"), MakeInt(1), MakeChar(0xC3), ""},
        {"string last letter", Str("abc"), MakeInt(-1), MakeChar('c'), ""},
        {"string past the end", Str("abc"), MakeInt(3), VALUE_NONE, OutOfBounds(3, 3)},
        {"object member", ObjectOf({{"k", MakeInt(1)}}), Str("k"), MakeInt(1), ""},
        {"object without the member", ObjectOf({{"k", MakeInt(1)}}), Str("z"), NilValue(), ""},
        {"block byte 0xFF", ByteBlock({0x01, 0xFF}), MakeInt(1), MakeInt(-1), ""},
        {"block by a float key", ByteBlock({0x01, 0x02, 0x03}), MakeFloat(2.9), MakeInt(3), ""},
        {"block past the end", ByteBlock({0x01}), MakeInt(1), VALUE_NONE, OutOfBounds(1, 1)},
        {"nil container", NilValue(), MakeInt(0), NilValue(), ""},
    };
    for (Case& t : cases) {
        SCOPED_TRACE(t.name);
        Code({OP_GET_INDEX});
        // The container goes below the key, which is on top when OP_GET_INDEX runs.
        Run({}, {t.container, t.key});
        if (t.expected == VALUE_NONE) {
            EXPECT_EQ(ErrorCode(), ERR_OUT_OF_BOUNDS);
            EXPECT_EQ(ErrorText(), t.error);
        } else {
            ASSERT_TRUE(Finished());
            ASSERT_EQ(Height(), 1u);
            EXPECT_TRUE(ValuesEqual(Operand(0), t.expected));
        }
        // The instruction consumed container and key, so the expected value is the one reference
        // left to the test.
        ReleaseValue(t.expected);
    }
}

TEST_F(IndexTest, NonIndexableReadsLogTheirLineAndGiveNil) {
    // None of these raises: the read logs a line, pushes nil and the chunk runs on. An object
    // needs a string key and an array a number, so those two rows fail on the key and not on the
    // container.
    struct Case {
        Value container;
        Value key;
    } cases[] = {
        {ObjectOf({{"k", MakeInt(1)}}), MakeInt(1)},
        {MakeInt(5), MakeInt(0)},
        {ArrayOf({MakeInt(1)}), Str("0")},
    };
    for (Case& t : cases) {
        // Built before Run, which consumes the container and key whose type names are needed.
        const std::string expected = std::string("Attempt to index non-indexable type '") +
                                     GetTypeName(t.container) + "' for key '" + GetTypeName(t.key) +
                                     "' at line 12";
        Code({OP_LINE, 12, 0, OP_GET_INDEX});
        std::string err = test::CaptureStderr([&] { Run({}, {t.container, t.key}); });
        EXPECT_NE(err.find(expected), std::string::npos) << err;
        ASSERT_TRUE(Finished());
        ASSERT_EQ(Height(), 1u);
        EXPECT_EQ(Operand(0), NilValue());
    }
    // A nil container is read silently.
    Code({OP_GET_INDEX});
    std::string err = test::CaptureStderr([&] { Run({}, {NilValue(), MakeInt(0)}); });
    EXPECT_EQ(err, "");
}

TEST_F(IndexTest, LocalSlotReadsUseTheirIndexForms) {
    // Slot 0 holds {10, 20, 30}. GET_ARR_LC has its index in the code, GET_ARR_LL names the slot
    // of its index, and the other two pop it. In GET_ARR_LL a key of -2 becomes 3 - 2 = 1 and
    // gives 20, 1.9 is cut to 1, and a string counts as 0 and gives 10.
    struct Case {
        const char* name;
        std::vector<uint8_t> code;
        Value key;  // slot 1, or the operand of GET_ARR_LI / GET_INDEX_LOCAL
        bool keyOnStack;
        int64_t expected;  // -1: out of bounds
    } cases[] = {
        {"GET_ARR_LC", {OP_GET_ARR_LC, 0, 2}, NilValue(), false, 30},
        {"GET_ARR_LC past the end", {OP_GET_ARR_LC, 0, 3}, NilValue(), false, -1},
        {"GET_ARR_LL negative", {OP_GET_ARR_LL, 0, 1}, MakeInt(-2), false, 20},
        {"GET_ARR_LL truncates a float", {OP_GET_ARR_LL, 0, 1}, MakeFloat(1.9), false, 20},
        {"GET_ARR_LL reads 0 for a string", {OP_GET_ARR_LL, 0, 1}, Str("x"), false, 10},
        {"GET_ARR_LI", {OP_GET_ARR_LI, 0}, MakeInt(-1), true, 30},
        {"GET_ARR_LI past the end", {OP_GET_ARR_LI, 0}, MakeInt(7), true, -1},
        {"GET_INDEX_LOCAL", {OP_GET_INDEX_LOCAL, 0}, MakeInt(1), true, 20},
    };
    for (Case& t : cases) {
        SCOPED_TRACE(t.name);
        Code(t.code);
        // Made anew for each case because Run consumes it.
        Value array = IntArrayOf({10, 20, 30});
        if (t.keyOnStack) {
            Run({array}, {t.key});
        } else {
            // For the constant-index rows slot 1 is just nil and is not read.
            Run({array, t.key});
        }
        if (t.expected < 0) {
            EXPECT_EQ(ErrorCode(), ERR_OUT_OF_BOUNDS);
            continue;
        }
        ASSERT_TRUE(Finished());
        ASSERT_EQ(Height(), 1u);
        EXPECT_EQ(Operand(0), MakeInt(t.expected));
    }
}

// A value as the language prints it.
std::string Shown(Value v) {
    char buffer[64];
    // The returned std::string copies the text before the local buffer goes out of scope. The
    // buffer limits this helper to short values.
    return ValueToText(v, buffer, sizeof buffer);
}

// x = x op a[i] as one form (slot 0 the array, 1 the index, 2 x): a small
// int added in x's slot, a float array's element into x's own cell, and the
// misses, which run GET_ARR_LL and ARITH_L as compiled.
TEST_F(IndexTest, ElementIntoALocalGivesThePlainResults) {
    // The int rows trace as 5 + 20 = 25, 5 + 30 = 35 and 5 - 10 = -5: x is the left operand.
    // Adding 1 to 2^60 - 1 gives 2^60, which no longer fits a small int and so leaves the in-slot
    // path.
    struct Case {
        const char* name;
        Value array;
        Value index;
        Value x;
        uint8_t op;
        const char* expected;  // the text of x afterwards; "" for the error
    } cases[] = {
        {"int array", IntArrayOf({10, 20, 30}), MakeInt(1), MakeInt(5), BINOP_ADD, "25"},
        {"negative index", IntArrayOf({10, 20, 30}), MakeInt(-1), MakeInt(5), BINOP_ADD, "35"},
        {"untyped array", ArrayOf({MakeInt(7)}), MakeInt(0), MakeInt(5), BINOP_ADD, "12"},
        {"float array", FloatArrayOf({0.5, 1.25}), MakeInt(1), MakeFloat(2.0), BINOP_MUL, "2.5"},
        {"int minus", IntArrayOf({10, 20}), MakeInt(0), MakeInt(5), BINOP_SUB, "-5"},
        {"past the small ints", IntArrayOf({1}), MakeInt(0), MakeInt((int64_t(1) << 60) - 1),
         BINOP_ADD, "1152921504606846976"},
        {"float element, int x", ArrayOf({MakeFloat(0.5)}), MakeInt(0), MakeInt(1), BINOP_ADD,
         "1.5"},
        {"text", ArrayOf({MakeInt(1)}), MakeInt(0), Str("s"), BINOP_ADD, "s1"},
        {"out of range", IntArrayOf({1}), MakeInt(3), MakeInt(0), BINOP_ADD, ""},
    };
    for (Case& t : cases) {
        SCOPED_TRACE(t.name);
        // The first instruction names the array and index slots, and the ARITH_L right behind it
        // supplies the target slot 2 and the operator. The two must stay adjacent, since they are
        // executed as one.
        Code({OP_ARR_LL_ARITH_L, 0, 1, OP_ARITH_L, 2, t.op});
        Run({t.array, t.index, t.x});
        if (*t.expected == 0) {
            EXPECT_EQ(ErrorCode(), ERR_OUT_OF_BOUNDS);
            continue;
        }
        ASSERT_TRUE(Finished());
        // The element goes straight into slot 2, and nothing may be left on the stack, whichever
        // path was taken.
        EXPECT_EQ(Height(), 0u);
        EXPECT_EQ(Shown(Slot(2)), t.expected);
    }
    // A float x that another holder shares keeps the other's value.
    Value shared = MakeFloat(2.0);
    // The second reference makes x's cell shared, so the sum 2.0 + 0.25 must go into another cell.
    // Writing in place would change the value seen through shared as well.
    RetainValue(shared);
    Code({OP_ARR_LL_ARITH_L, 0, 1, OP_ARITH_L, 2, BINOP_ADD});
    Run({FloatArrayOf({0.25}), MakeInt(0), shared});
    ASSERT_TRUE(Finished());
    EXPECT_EQ(Shown(Slot(2)), "2.25");
    EXPECT_EQ(Shown(shared), "2");
    ReleaseValue(shared);
}

TEST_F(IndexTest, LocalArrayReadsStoreIntoTheDestinationOrRaise) {
    // The operands are destination, array slot, then index: slot 2 gets element 1, "b", and slot 3
    // gets the element named by slot 1, where -2 counts back to 0, "a".
    Code({OP_LOCAL_ARR_LC, 2, 0, 1, OP_LOCAL_ARR_LL, 3, 0, 1});
    Run({ArrayOf({Str("a"), Str("b")}), MakeInt(-2), MakeInt(0)});
    ASSERT_TRUE(Finished());
    EXPECT_EQ(Text(Slot(2)), "b");
    EXPECT_EQ(Text(Slot(3)), "a");
    // Run filled slots 0 to 2 only. Writing slot 3 must raise the in-use count, because the slots
    // within that count are the ones released with the frame.
    EXPECT_GE(f->frames[0].slotsInUse, 4);

    // Unlike OP_GET_INDEX, which logs and gives nil, these forms raise on a wrong type. The
    // message names the offender: the container in the first row, the key in the second. In that
    // row the array is empty, yet the error is about the string key, so the types are checked
    // before the bounds.
    struct Case {
        std::vector<uint8_t> code;
        Value container;
        Value key;
        int64_t error;
        const char* text;
    } cases[] = {
        {{OP_LOCAL_ARR_LC, 2, 0, 0},
         MakeInt(5),
         NilValue(),
         ERR_NULL_PTR,
         "Cannot index non-array value (got int)"},
        {{OP_LOCAL_ARR_LL, 2, 0, 1},
         ArrayOf({}),
         Str("0"),
         ERR_NULL_PTR,
         "Indexed read requires an array and integer index (got string)"},
        {{OP_LOCAL_ARR_LL, 2, 0, 1},
         IntArrayOf({1}),
         MakeInt(1),
         ERR_OUT_OF_BOUNDS,
         "Index 1 out of bounds (length 1)"},
    };
    for (Case& t : cases) {
        Code(t.code);
        Run({t.container, t.key});
        EXPECT_EQ(ErrorCode(), t.error);
        EXPECT_EQ(ErrorText(), t.text);
    }
}

TEST_F(IndexTest, StoresPastTheEndGrowTheArrayWithNilOrZero) {
    // Storing at 5 in an array of three makes the length 6. Positions 3 and 4 were not written,
    // and in an untyped array they must read as nil and not as leftover memory.
    Code({OP_SET_ARR_LL, 0, 1});
    Run({ArrayOf({MakeInt(1), MakeInt(2), MakeInt(3)}), MakeInt(5)}, {MakeInt(9)});
    ASSERT_TRUE(Finished());
    Value a = Slot(0);
    // aux is the element count. It is asserted because the reads below rely on those positions
    // being there.
    ASSERT_EQ(AsCell(a)->aux, 6u);
    EXPECT_EQ(Element(a, 3), NilValue());
    EXPECT_EQ(Element(a, 4), NilValue());
    EXPECT_EQ(Element(a, 5), MakeInt(9));

    Code({OP_SET_ARR_LC, 0, 5});
    Run({IntArrayOf({1, 2, 3})}, {MakeInt(9)});
    ASSERT_TRUE(Finished());
    a = Slot(0);
    ASSERT_EQ(AsCell(a)->aux, 6u);
    // An int array has no nil to put into the gap, so the new positions are 0.
    EXPECT_EQ(Element(a, 3), MakeInt(0));
    EXPECT_EQ(Element(a, 4), MakeInt(0));
    EXPECT_EQ(Element(a, 5), MakeInt(9));
    // Position 5 gives 2 * 5 + 2 = 12. Growing beyond the need keeps a run of appending stores
    // from reallocating every time.
    EXPECT_GE(ArrayCapacity(AsCell(a)), 12u);  // twice the position plus two
}

TEST_F(IndexTest, StorePositionsAreLimitedByMaxItemsAndTheStart) {
    // The highest position allowed is 9999999. One past it, the error gives the limit of 10000000
    // as the length and not the array's own 3. An index before the start reports the real length.
    struct Case {
        int64_t index;
        std::string error;  // empty: stored
    } cases[] = {
        {10000000, OutOfBounds(10000000, 10000000)},
        {-4, OutOfBounds(-4, 3)},
        {-3, ""},
        {9999999, ""},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.index);
        Code({OP_SET_INDEX});
        Value array = IntArrayOf({1, 2, 3});
        // The store pops and releases the array, so the test keeps its own reference to inspect
        // it.
        RetainValue(array);
        Run({}, {array, MakeInt(t.index), MakeInt(7)});
        if (t.error.empty()) {
            ASSERT_TRUE(Finished());
            // The expected position is worked out by hand: -3 + 3 = 0 leaves the length at 3,
            // while 9999999 raises it to 10000000.
            const int64_t p = t.index < 0 ? t.index + 3 : t.index;
            EXPECT_EQ(Element(array, uint32_t(p)), MakeInt(7));
            EXPECT_EQ(AsCell(array)->aux, uint32_t(std::max<int64_t>(p + 1, 3)));
        } else {
            EXPECT_EQ(ErrorCode(), ERR_OUT_OF_BOUNDS);
            EXPECT_EQ(ErrorText(), t.error);
            // A refused store must not have grown the array before failing.
            EXPECT_EQ(AsCell(array)->aux, 3u);
        }
        ReleaseValue(array);
    }
}

TEST_F(IndexTest, TypedArraysCheckTheKindOfEveryStore) {
    // Built as an untyped array and relabelled through its type word, so it keeps Value elements
    // but carries a char kind that stores are checked against.
    auto charArray = [] {
        Value a = ArrayOf({MakeChar('a')});
        AsCell(a)->type = TYPE_ARRAY | TYPE_CHAR;
        return a;
    };
    // A float kind over Value elements, as opposed to FloatArrayOf. An int stored into either must
    // end up as a float.
    auto floatKindArray = [] {
        Value a = ArrayOf({MakeFloat(0.5)});
        AsCell(a)->type = TYPE_ARRAY | TYPE_FLOAT;
        return a;
    };
    struct Case {
        const char* name;
        Value array;
        // An int array takes neither a bool nor a float such as 1.5: values are refused, not
        // rounded. The int into a float array is the one conversion in the table.
        Value value;
        bool refused;
    } cases[] = {
        {"string into an int array", IntArrayOf({1}), Str("x"), true},
        {"bool into an int array", IntArrayOf({1}), MakeBool(1), true},
        {"float into an int array", IntArrayOf({1}), MakeFloat(1.5), true},
        {"int into a float array", FloatArrayOf({1.0}), MakeInt(2), false},
        {"int into a float-kind array", floatKindArray(), MakeInt(2), false},
        {"string into a char array", charArray(), Str("b"), true},
        {"char into a char array", charArray(), MakeChar('b'), false},
        {"anything into an untyped array", ArrayOf({MakeInt(1)}), Str("x"), false},
    };
    for (Case& t : cases) {
        SCOPED_TRACE(t.name);
        RetainValue(t.array);
        // Element returns a reference of its own, so before and now are both released at the end.
        Value before = Element(t.array, 0);
        // The store uses up one reference, and the value is still needed for the comparison
        // afterwards.
        RetainValue(t.value);
        Code({OP_SET_ARR_LC, 0, 0});
        Run({t.array}, {t.value});
        Value now = Element(t.array, 0);
        if (t.refused) {
            EXPECT_EQ(ErrorCode(), ERR_TYPE_MISMATCH);
            // The check comes before the write, so a refused store leaves the old element in
            // place.
            EXPECT_TRUE(ValuesEqual(now, before));
        } else {
            ASSERT_TRUE(Finished());
            if (IsSmallInt(t.value) && (AsCell(t.array)->type & TYPE_FLOAT)) {
                ASSERT_TRUE(IsFloat(now));  // 2 is stored as 2.0
                EXPECT_EQ(AsCell(now)->payloadA.f, 2.0);
            } else {
                EXPECT_TRUE(ValuesEqual(now, t.value));
            }
        }
        ReleaseValue(now);
        ReleaseValue(before);
        ReleaseValue(t.value);
        ReleaseValue(t.array);
    }
}

TEST_F(IndexTest, EveryStoreFormWritesItsElement) {
    // The flags say where a form takes its value and key from: the operand stack, or slots and
    // constants in the code.
    struct Case {
        const char* name;
        std::vector<uint8_t> code;
        bool valueOnStack;
        bool keyOnStack;
    } cases[] = {
        {"SET_ARR_LC", {OP_SET_ARR_LC, 0, 1}, true, false},
        {"SET_ARR_LL", {OP_SET_ARR_LL, 0, 1}, true, false},
        {"SET_ARR_LLC", {OP_SET_ARR_LLC, 0, 1, 2}, false, false},
        {"SET_ARR_LLL", {OP_SET_ARR_LLL, 0, 1, 2}, false, false},
        {"SET_INDEX_LOCAL", {OP_SET_INDEX_LOCAL, 0}, true, true},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        // The untyped array stores a counted string and the int array a plain number, so both ways
        // of writing an element are run for each form.
        for (bool generic : {true, false}) {
            Code(t.code);
            Value array = generic ? ArrayOf({Str("a"), Str("b")}) : IntArrayOf({1, 2});
            Value value = generic ? Str("new") : MakeInt(40);
            std::vector<Value> stack;
            // The key is pushed before the value, so the value is popped first.
            if (t.keyOnStack) stack.push_back(MakeInt(1));
            if (t.valueOnStack) stack.push_back(value);
            // Slot 1 holds 1, the same number as the index written into the code of the constant
            // forms, so all rows aim at element 1.
            Run({array, MakeInt(1), t.valueOnStack ? NilValue() : value}, stack);
            ASSERT_TRUE(Finished());
            Value e = Element(Slot(0), 1);
            EXPECT_TRUE(generic ? Text(e) == "new" : e == MakeInt(40));
            ReleaseValue(e);
            // Stores leave no result, so a form that forgot to pop its key or value is caught
            // here.
            EXPECT_EQ(Height(), 0u);
        }
    }
}

TEST_F(IndexTest, FrozenContainersRefuseStoresAndElementArithmetic) {
    // The arithmetic forms write back into the array and so must obey the same flag as plain
    // stores. Forms with the index in a slot and in the code are both listed.
    struct Case {
        const char* name;
        std::vector<uint8_t> code;
        bool valueOnStack;
    } cases[] = {
        {"SET_ARR_LC", {OP_SET_ARR_LC, 0, 0}, true},
        {"SET_ARR_LL", {OP_SET_ARR_LL, 0, 1}, true},
        {"SET_ARR_LLL", {OP_SET_ARR_LLL, 0, 1, 1}, false},
        {"ARITH_ELC", {OP_ARITH_ELC, 0, 1, BINOP_ADD, 5}, false},
        {"ARITH_ELL", {OP_ARITH_ELL, 0, 1, BINOP_ADD, 1}, false},
        {"ARITH_EIC", {OP_ARITH_EIC, 0, 0, BINOP_SUB, 5}, false},
        {"ARITH_EIL", {OP_ARITH_EIL, 0, 0, BINOP_MUL, 1}, false},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        for (bool raw : {true, false}) {
            Value array = raw ? IntArrayOf({3}) : ArrayOf({MakeInt(3)});
            // Set after filling, because the flag lives on the cell and refuses stores through
            // whichever slot refers to it.
            AsCell(array)->flags |= CELL_CONST;
            Code(t.code);
            if (t.valueOnStack) {
                Run({array, MakeInt(0)}, {MakeInt(9)});
            } else {
                Run({array, MakeInt(0)});
            }
            EXPECT_EQ(ErrorCode(), ERR_CONST_ASSIGN);
            // The element must still be 3: raising the error after the write would not be enough.
            EXPECT_EQ(Element(Slot(0), 0), MakeInt(3));
        }
    }
    // The general store refuses every frozen container.
    Value s = Str("abc");
    AsCell(s)->flags |= CELL_CONST;
    Code({OP_SET_INDEX});
    Run({}, {s, MakeInt(0), MakeChar('x')});
    EXPECT_EQ(ErrorCode(), ERR_CONST_ASSIGN);
}

TEST_F(IndexTest, StoresIntoObjectsBlocksAndOtherValues) {
    Value obj = NewObject();
    // Run consumes one reference, and this one lets the test look into the object afterwards.
    RetainValue(obj);
    Code({OP_SET_INDEX});
    Run({}, {obj, Str("k"), MakeInt(3)});
    ASSERT_TRUE(Finished());
    EXPECT_EQ(GetMember(obj, HashName("k")), MakeInt(3));
    ReleaseValue(obj);

    Value block = ByteBlock({0, 0});
    RetainValue(block);
    Code({OP_SET_INDEX});
    Run({}, {block, MakeInt(-1), MakeInt(300)});
    ASSERT_TRUE(Finished());
    // Index -1 in two bytes is byte 1. 300 is 0x12C, and a one-byte element keeps the low byte,
    // 0x2C. The payload is read directly to compare it as unsigned.
    EXPECT_EQ(static_cast<uint8_t*>(AsCell(block)->payloadA.p)[1], 0x2C);
    ReleaseValue(block);

    // A nil container, which a read passes over silently, raises when stored to. The third and
    // fourth rows have a container that can be stored into but the wrong sort of key, and the
    // message still names the container's type.
    struct Case {
        Value container;
        Value key;
    } cases[] = {
        {MakeInt(5), MakeInt(0)},
        {NilValue(), MakeInt(0)},
        {ArrayOf({}), Str("k")},
        {NewObject(), MakeInt(1)},
    };
    for (Case& t : cases) {
        // Built first, because Run releases the container.
        const std::string text =
            std::string("Cannot assign by index into value (got ") + GetTypeName(t.container) + ")";
        Code({OP_SET_INDEX});
        Run({}, {t.container, t.key, MakeInt(1)});
        EXPECT_EQ(ErrorCode(), ERR_NULL_PTR);
        EXPECT_EQ(ErrorText(), text);
        // All three operands are gone even though the store raised.
        EXPECT_EQ(Height(), 0u);
    }
}

TEST_F(IndexTest, StringStoresWriteOneByteAndCopySharedStrings) {
    // Unshared: changed in place, the hash made stale.
    Code({OP_SET_INDEX_LOCAL, 0});
    // The string adopts the strdup buffer and slot 0 has the only reference, which is what allows
    // the write in place.
    Run({NewStringAdopt(strdup("abcdefghij"), 10, 0)}, {MakeInt(0), MakeChar('X')});
    ASSERT_TRUE(Finished());
    Value s = Slot(0);
    EXPECT_EQ(Text(s), "Xbcdefghij");
    // A hash cached from the old text would make lookups by this string miss, so it is compared
    // with the hash of the new text.
    EXPECT_EQ(StringHash(AsCell(s)), HashName("Xbcdefghij"));

    // Shared with a constant: the slot gets a copy, the constant stays.
    Code({OP_SET_INDEX_LOCAL, 0});
    Value constant = Str("abc");
    // The constant pool and slot 0 now share one cell. Changing it in place would alter the
    // constant for each later use of the chunk.
    AddConstant(chunk, constant);
    RetainValue(constant);
    // Index -1 is byte 2 of "abc", and an int is accepted as a byte value just like a char: 'Z'
    // gives "abZ".
    Run({constant}, {MakeInt(-1), MakeInt('Z')});
    ASSERT_TRUE(Finished());
    EXPECT_EQ(Text(Slot(0)), "abZ");
    EXPECT_NE(Slot(0), constant);
    EXPECT_EQ(Text(chunk->constants[0]), "abc");
    EXPECT_EQ(StringHash(AsCell(chunk->constants[0])), HashName("abc"));

    // Shared through the general store, which has no holder to give a copy:
    // nobody else sees the change.
    Value key = Str("key");
    RetainValue(key);
    Code({OP_SET_INDEX});
    Run({}, {key, MakeInt(0), MakeChar('K')});
    ASSERT_TRUE(Finished());
    EXPECT_EQ(Text(key), "key");
    ReleaseValue(key);

    // Strings do not grow through a store: position 3 of "abc" is an error, where an array would
    // have been extended.
    Code({OP_SET_ARR_LC, 0, 3});
    Run({Str("abc")}, {MakeChar('d')});
    EXPECT_EQ(ErrorCode(), ERR_OUT_OF_BOUNDS);
    EXPECT_EQ(ErrorText(), OutOfBounds(3, 3));
}

TEST_F(IndexTest, ElementArithmeticOnRawAndGenericArrays) {
    // Computed with the same double multiplication as the instruction, so the comparison can be
    // exact. The result is 10.5.
    const double product = 7.0 * 1.5;
    // Puts the element under test at position 2, where the raw arrays have theirs, so one check
    // serves all rows.
    auto generic3 = [](Value third) { return ArrayOf({NilValue(), NilValue(), third}); };
    struct Case {
        const char* name;
        std::vector<uint8_t> code;
        Value array;
        // Used by the ELC and ELL forms. The EIC and EIL forms carry the index in the code and
        // ignore this slot.
        int64_t key;     // slot 1
        Value operand;   // slot 2
        int64_t error;   // -1: none
        // In the failing rows this is the old value, since an operation that raises must not
        // write. An int array times 1.5 raises for that reason: 10.5 has no place in it, and the
        // element stays 7. The constant in the code is a signed byte, so uint8_t(-1) subtracts 1
        // from INT64_MAX. In the SHL row 3 shifted by 4 gives 48.
        Value expected;  // element 2 afterwards
    } cases[] = {
        {"int array ADD 1",
         {OP_ARITH_ELC, 0, 1, BINOP_ADD, 1},
         IntArrayOf({0, 0, 41}),
         2,
         NilValue(),
         -1,
         MakeInt(42)},
        {"int array by a negative key",
         {OP_ARITH_ELC, 0, 1, BINOP_SUB, 2},
         IntArrayOf({0, 0, 41}),
         -1,
         NilValue(),
         -1,
         MakeInt(39)},
        {"int array MUL by a float",
         {OP_ARITH_ELL, 0, 1, BINOP_MUL, 2},
         IntArrayOf({0, 0, 7}),
         2,
         MakeFloat(1.5),
         ERR_TYPE_MISMATCH,
         MakeInt(7)},
        {"float array MUL by a float",
         {OP_ARITH_ELL, 0, 1, BINOP_MUL, 2},
         FloatArrayOf({0, 0, 7}),
         2,
         MakeFloat(1.5),
         -1,
         MakeFloat(product)},
        // A string divisor reads as 0, as it does for DIV itself.
        {"float array DIV by a string keeps the element",
         {OP_ARITH_ELL, 0, 1, BINOP_DIV, 2},
         FloatArrayOf({0, 0, 7}),
         2,
         Str("x"),
         ERR_DIV_BY_ZERO,
         MakeFloat(7)},
        {"float array MUL by a string keeps the element",
         {OP_ARITH_ELL, 0, 1, BINOP_MUL, 2},
         FloatArrayOf({0, 0, 7}),
         2,
         Str("x"),
         ERR_INVALID_ARGUMENTS,
         MakeFloat(7)},
        {"int array element beyond the small ints",
         {OP_ARITH_EIC, 0, 2, BINOP_ADD, uint8_t(-1)},
         IntArrayOf({0, 0, INT64_MAX}),
         0,
         NilValue(),
         -1,
         MakeInt(INT64_MAX - 1)},
        {"generic SHL",
         {OP_ARITH_EIL, 0, 2, BINOP_SHL, 2},
         generic3(MakeInt(3)),
         0,
         MakeInt(4),
         -1,
         MakeInt(48)},
        {"generic DIV by 0 keeps the element",
         {OP_ARITH_EIL, 0, 2, BINOP_DIV, 2},
         generic3(MakeInt(3)),
         0,
         MakeInt(0),
         ERR_DIV_BY_ZERO,
         MakeInt(3)},
        {"generic string ADD int appends",
         {OP_ARITH_EIC, 0, 2, BINOP_ADD, 12},
         generic3(NewStringAdopt(strdup("n="), 2, 0)),
         0,
         NilValue(),
         -1,
         Str("n=12")},
        {"past the end",
         {OP_ARITH_EIC, 0, 3, BINOP_ADD, 1},
         IntArrayOf({0, 0, 5}),
         0,
         NilValue(),
         ERR_OUT_OF_BOUNDS,
         MakeInt(5)},
        {"key past the end",
         {OP_ARITH_ELL, 0, 1, BINOP_ADD, 2},
         IntArrayOf({0, 0, 5}),
         -4,
         MakeInt(1),
         ERR_OUT_OF_BOUNDS,
         MakeInt(5)},
    };
    for (Case& t : cases) {
        SCOPED_TRACE(t.name);
        Code(t.code);
        // Needed in the failing rows too, where the element is read after the error.
        RetainValue(t.array);
        Run({t.array, MakeInt(t.key), t.operand});
        // A negative error marks a row that must succeed; the error text is printed if it does
        // not.
        if (t.error < 0) {
            ASSERT_TRUE(Finished()) << ErrorText();
        } else {
            EXPECT_EQ(ErrorCode(), t.error);
        }
        Value e = Element(t.array, 2);
        EXPECT_TRUE(ValuesEqual(e, t.expected)) << ValueToCString(e);
        ReleaseValue(e);
        ReleaseValue(t.expected);
        ReleaseValue(t.array);
    }
}

TEST_F(IndexTest, StringElementAppendsItselfSafely) {
    // Long enough that the append moves the buffer; once unshared, once shared.
    const std::string text(100, 'q');
    // The first pass uses two separate strings with the same text. The second puts one cell into
    // both the array and slot 1, so the append may not change it in place: the element must reach
    // 200 characters while the slot stays at 100.
    for (bool shareWithSlot : {false, true}) {
        Value s = NewStringAdopt(strdup(text.c_str()), int32_t(text.size()), 0);
        Value array = ArrayOf({s});
        Value operand = shareWithSlot ? s : NewStringAdopt(strdup(text.c_str()), 100, 0);
        // The array already took the first reference, and slot 1 needs one of its own.
        if (shareWithSlot) RetainValue(s);
        Code({OP_ARITH_EIL, 0, 0, BINOP_ADD, 1});
        Run({array, operand});
        ASSERT_TRUE(Finished());
        Value e = Element(Slot(0), 0);
        EXPECT_EQ(Text(e), text + text);
        EXPECT_EQ(Text(Slot(1)), text);
        ReleaseValue(e);
    }
    // The in-place append of a string to itself reads its bytes after the move.
    Value s = NewStringAdopt(strdup(text.c_str()), int32_t(text.size()), 0);
    // Source and target are the same cell, so a source pointer fetched before the buffer is
    // enlarged would point to freed memory.
    ASSERT_EQ(AppendStringInPlace(s, s), 1);
    EXPECT_EQ(Text(s), text + text);
    ReleaseValue(s);
}

TEST_F(IndexTest, ElementArithmeticNeedsAnArrayAndAnIntKey) {
    // Arithmetic is stricter than reading: the key 0.0 is refused although it is a whole number,
    // where GET_ARR_LL would cut a float to an int.
    struct Case {
        std::vector<uint8_t> code;
        Value container;
        Value key;
        const char* got;
    } cases[] = {
        {{OP_ARITH_ELC, 0, 1, BINOP_ADD, 1}, NewObject(), MakeInt(0), "object"},
        {{OP_ARITH_ELL, 0, 1, BINOP_ADD, 1}, IntArrayOf({1}), MakeFloat(0.0), "float"},
        {{OP_ARITH_EIC, 0, 0, BINOP_ADD, 1}, Str("a"), NilValue(), "string"},
    };
    for (Case& t : cases) {
        const std::string text = std::string(
                                     "Indexed arithmetic requires an array and integer "
                                     "index (got ") +
                                 GetTypeName(IsArray(t.container) ? t.key : t.container) + ")";
        Code(t.code);
        Run({t.container, t.key});
        EXPECT_EQ(ErrorCode(), ERR_INVALID_ARGUMENTS);
        EXPECT_EQ(ErrorText(), text);
    }
}

// A class with the fields "items" and "count", and an instance of it whose
// "items" holds the array.
struct ThisArrays {
    Value cls;
    Value instance;
};
// The caller owns both returned references and releases the instance and the class. The class
// default of "items" stays nil, as the array is set on the instance. "Size" is a constant, there
// for the tests that need a member which is not a field.
ThisArrays MakeThisArrays(Value items) {
    Value cls = NewClass();
    GetClassRecord(cls)->name = NewString("Box");
    DefineClassMember(cls, HashName("items"), MEMBER_FIELD, NilValue(), NewString("items"));
    DefineClassMember(cls, HashName("count"), MEMBER_FIELD, MakeInt(0), NewString("count"));
    DefineClassMember(cls, HashName("Size"), MEMBER_CONST, MakeInt(3), NewString("Size"));
    Value instance = NewInstance(cls);
    SetInstanceField(instance, HashName("items"), items);
    return {cls, instance};
}

TEST_F(IndexTest, ThisFieldArrayFormsReadStoreAndRewriteThemselves) {
    ThisArrays box = MakeThisArrays(IntArrayOf({1, 2, 3}));
    // The instructions hold the constant's index, so the chunk is made empty, the name is added,
    // and the code is written last. SetCode gets its own OP_NIL and OP_YIELD to end the run.
    Code({});
    const uint16_t items = test::AddConst(chunk, NewString("items"));
    // items[4] = popped; push items[2]; items[2] = slot 2.
    test::SetCode(chunk, {OP_SET_THIS_ARR_L, test::Lo(items), test::Hi(items), 3, OP_GET_THIS_ARR_L,
                          test::Lo(items), test::Hi(items), 1, OP_SET_THIS_ARR_LL, test::Lo(items),
                          test::Hi(items), 1, 2, OP_NIL, OP_YIELD});
    // The number the rewritten instructions must carry in place of the name constant.
    const uint8_t slotOfItems = uint8_t(FindClassMember(box.cls, HashName("items"))->slot);
    // Both runs use the same chunk: the first goes through the forms by name, which rewrite
    // themselves, and the second executes the slot forms left behind.
    for (int run = 0; run < 2; run++) {
        SCOPED_TRACE(run);
        // Run consumes the instance in slot 0, and it is needed for the next round and the checks.
        RetainValue(box.instance);
        f->depth = 0;
        Run({box.instance, MakeInt(2), MakeInt(30 + run), MakeInt(4)}, {MakeInt(50 + run)});
        ASSERT_TRUE(Finished()) << ErrorText();
        ASSERT_EQ(Height(), 1u);
        // The read comes before the store to items[2]. Run 0 therefore sees the original 3 and
        // stores 30; run 1 sees that 30 and stores 31.
        EXPECT_EQ(Operand(0), MakeInt(run == 0 ? 3 : 30));
        Value a = GetInstanceSlot(box.instance, slotOfItems);
        EXPECT_EQ(Element(a, 2), MakeInt(30 + run));
        // The first run stores at position 4 and extends three elements to five; the second
        // overwrites it, so the length stays 5.
        EXPECT_EQ(AsCell(a)->aux, 5u);  // grown by items[4] = ...
        EXPECT_EQ(Element(a, 4), MakeInt(50 + run));
        // The first run rewrote all three into their slot forms.
        EXPECT_EQ(chunk->code[0], OP_SET_THIS_ARR_SLOT_L);
        // The first instruction is four bytes long: opcode, two bytes of name and a slot. The read
        // thus starts at 4 with its 16-bit operand at 5, and the second store starts at 8. The
        // rewrite keeps these lengths, so later offsets stay valid.
        EXPECT_EQ(chunk->code[4], OP_GET_THIS_ARR_SLOT_L);
        EXPECT_EQ(ReadU16(chunk->code + 5), slotOfItems);
        EXPECT_EQ(chunk->code[8], OP_SET_THIS_ARR_SLOT_LL);
        while (Height() > 0) DropOperand();
        // Clears what the finished run left, so the second starts from an empty fiber.
        UnwindTo(0, 0, -1);
    }
    ReleaseValue(box.instance);
    ReleaseValue(box.cls);
}

TEST_F(IndexTest, ThisFieldArrayFormsRefuseWhatTheyCannotUse) {
    ThisArrays box = MakeThisArrays(ArrayOf({MakeInt(1)}));
    // Storing needs a declared field: an unknown name and a constant give the same error. The slot
    // form with 9 lies beyond the two fields of the class and must raise instead of reading
    // outside the instance.
    struct Case {
        const char* name;
        bool nilThis;
        std::vector<uint8_t> code;  // u16 operand patched to the name constant unless slot form
        const char* member;
        int64_t error;
    } cases[] = {
        {"store into a method-less undeclared name",
         false,
         {OP_SET_THIS_ARR_LL, 0, 0, 1, 1},
         "missing",
         ERR_FIELD_UNDECLARED},
        {"store into a constant",
         false,
         {OP_SET_THIS_ARR_L, 0, 0, 1},
         "Size",
         ERR_FIELD_UNDECLARED},
        {"nil this", true, {OP_GET_THIS_ARR_L, 0, 0, 1}, "items", ERR_NULL_PTR},
        {"slot form past the fields",
         false,
         {OP_GET_THIS_ARR_SLOT_L, 9, 0, 1},
         nullptr,
         ERR_RUNTIME},
        {"slot form with nil this", true, {OP_SET_THIS_ARR_SLOT_L, 0, 0, 1}, nullptr, ERR_NULL_PTR},
    };
    for (Case& t : cases) {
        SCOPED_TRACE(t.name);
        Code({});
        // A copy, because the name constant's index is known only now and is patched into bytes 1
        // and 2.
        std::vector<uint8_t> code = t.code;
        // The slot forms have no name, and their 16-bit operand is used as written in the table.
        if (t.member) {
            const uint16_t name = test::AddConst(chunk, NewString(t.member));
            code[1] = test::Lo(name);
            code[2] = test::Hi(name);
        }
        code.insert(code.end(), {OP_NIL, OP_YIELD});
        test::SetCode(chunk, code);
        // this is passed in slot 0, so a nil there stands for running without an instance.
        Value self = t.nilThis ? NilValue() : box.instance;
        RetainValue(self);
        // The two stores ending in L take their value from the stack, while the LL form takes it
        // from a slot. Pushing a value for the others would spoil the height check.
        const bool pops = code[0] == OP_SET_THIS_ARR_L || code[0] == OP_SET_THIS_ARR_SLOT_L;
        Run({self, MakeInt(0)}, pops ? std::vector<Value>{Str("popped")} : std::vector<Value>{});
        EXPECT_EQ(ErrorCode(), t.error);
        // The popped value must be gone after a refusal too, or it would stay behind as a stray
        // operand.
        EXPECT_EQ(Height(), 0u);
    }
    // A member that is not a field is read as it is; a missing one as nil.
    Code({});
    const uint16_t size = test::AddConst(chunk, NewString("Size"));
    test::SetCode(chunk, {OP_GET_THIS_ARR_L, test::Lo(size), test::Hi(size), 1, OP_NIL, OP_YIELD});
    RetainValue(box.instance);
    // The member gives the int 3, and indexing that with 0 is the logged, non-raising case, so the
    // run finishes with nil.
    std::string err = test::CaptureStderr([&] { Run({box.instance, MakeInt(0)}); });
    ASSERT_TRUE(Finished());
    EXPECT_EQ(Operand(0), NilValue());  // 3[0] is not indexable: logged
    EXPECT_NE(err.find("non-indexable type 'int'"), std::string::npos);
    EXPECT_EQ(chunk->code[0], OP_GET_THIS_ARR_L);  // only fields are rewritten
    ReleaseValue(box.instance);
    ReleaseValue(box.cls);
}

TEST_F(IndexTest, ThisThatIsAnObjectUsesItsMembers) {
    // this is a plain object here and not a class instance, so "items" is looked up among its
    // members by name.
    Value self = ObjectOf({{"items", ArrayOf({Str("x"), Str("y")})}});
    Code({});
    const uint16_t items = test::AddConst(chunk, NewString("items"));
    test::SetCode(chunk,
                  {OP_SET_THIS_ARR_LL, test::Lo(items), test::Hi(items), 1, 2, OP_GET_THIS_ARR_L,
                   test::Lo(items), test::Hi(items), 1, OP_NIL, OP_YIELD});
    // Slot 1 is the index 0 and slot 2 the value: items[0] becomes "z", replacing "x", and the
    // following read returns it.
    Run({self, MakeInt(0), Str("z")});
    ASSERT_TRUE(Finished());
    ASSERT_EQ(Height(), 1u);
    EXPECT_EQ(Text(Operand(0)), "z");
    // An object has no class slot to put into the code, so the instruction must keep its form by
    // name.
    EXPECT_EQ(chunk->code[0], OP_SET_THIS_ARR_LL);
}

}  // namespace
}  // namespace pelkor
