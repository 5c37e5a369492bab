// The twelve operators over pairs of kinds, CompareValues against ValuesEqual,
// deep copies of every kind, and structures nested beyond the depth limits.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core/class.h"
#include "core/function.h"
#include "core/hash.h"
#include "core/hashmap.h"
#include "core/object.h"
#include "core/ops.h"
#include "core/print.h"
#include "core/string.h"
#include "test_support.h"

namespace pelkor {
namespace {

// Returns the harness's own list by reference, so clearing it here also empties what later raises
// append to.
std::vector<std::string>& Messages() { return test::RaisedMessages(); }

using OpsTest = test::CoreFixture;

// Operands described as data, made fresh for every case.
enum OperandKind { O_NULL, O_INT, O_FLOAT, O_STR, O_CHAR, O_BOOL, O_NIL, O_ARRAY, O_OBJECT };
// A description owns no cell, so a table of operands can be built before live cells are counted.
// Make() reads just the field that fits the kind.
struct Operand {
    OperandKind kind;
    // Shared by integers, char code points and bools; a bool is stored as 0 or 1.
    int64_t i = 0;
    double f = 0;
    const char* s = nullptr;
};
Operand I(int64_t i) { return {O_INT, i}; }
// The braces fill fields in declaration order, so the 0 stands for i. Reordering the fields of
// Operand would break these helpers.
Operand F(double f) { return {O_FLOAT, 0, f}; }
Operand S(const char* s) { return {O_STR, 0, 0, s}; }
Operand C(uint32_t c) { return {O_CHAR, c}; }
Operand B(bool b) { return {O_BOOL, b}; }
// NIL and NUL are different operands: NIL becomes NilValue(), NUL the raw Value 0. Both read
// "null" when joined to a string, but an error message names the first "nil" and the second
// "<unknown>".
const Operand NIL = {O_NIL}, NUL = {O_NULL}, ARR = {O_ARRAY}, OBJ = {O_OBJECT};

// Builds a new Value on each call and hands its reference to the caller, who must release it.
Value Make(const Operand& o) {
    switch (o.kind) {
        case O_INT:
            return MakeInt(o.i);
        case O_FLOAT:
            return MakeFloat(o.f);
        case O_STR:
            return NewString(o.s);
        case O_CHAR:
            return MakeChar(uint32_t(o.i));
        case O_BOOL:
            return MakeBool(int(o.i));
        case O_NIL:
            return NilValue();
        case O_ARRAY:
            return NewArray(0);
        case O_OBJECT:
            return NewObject();
        // O_NULL lands here and gives the raw Value 0, which is not the nil value.
        default:
            return 0;
    }
}

// "kind:text" of a result, the floats with 17 digits so nothing is rounded away.
std::string Describe(Value v) {
    // The general text form is too short to check results: 3.14159265 joins to a string as
    // 3.14159. Floats are therefore read straight from the cell.
    if (IsFloat(v)) {
        char text[40];
        std::snprintf(text, sizeof text, "float:%.17g", AsCell(v)->payloadA.f);
        return text;
    }
    // The buffer lives on this stack frame, so the text is copied into the returned std::string
    // before the function ends.
    char buffer[64];
    return std::string(GetTypeName(v)) + ":" + ValueToText(v, buffer, sizeof buffer);
}

// Every row runs the same way: make both operands, apply the operator, then check result, code and
// message. Worked rows: 3^41 is 36472996377170786403, and taking away 2 * 2^64 leaves
// -420491770248316829. -8 >>> 60 keeps the top four bits, all ones, so 15. 1 << 64 stays 1 and 1
// << 63 is the minimum, as the shift count wraps at 64.
TEST_F(OpsTest, OperatorTable) {
    constexpr int64_t MAX = INT64_MAX, MIN = INT64_MIN;
    struct Case {
        Operand a;
        int op;
        Operand b;
        // Holds the kind as well as the text, so a row fails if the value is right but the kind is
        // not, such as int:2 against float:2.
        const char* result;   // Describe() of the result
        // Refused operations are expected to give nil along with the code.
        int error;            // raised code, -1 for none
        const char* message;  // raised message, or NULL
    } cases[] = {
        // Integers wrap in two's complement and box outside the small range.
        {I(2), BINOP_ADD, I(3), "int:5", -1, nullptr},
        {I(MAX), BINOP_ADD, I(1), "int:-9223372036854775808", -1, nullptr},
        {I(MIN), BINOP_SUB, I(1), "int:9223372036854775807", -1, nullptr},
        {I(SMALL_INT_MAX), BINOP_ADD, I(1), "int:1152921504606846976", -1, nullptr},
        {I(MAX), BINOP_MUL, I(2), "int:-2", -1, nullptr},
        {I(7), BINOP_DIV, I(2), "int:3", -1, nullptr},
        {I(-7), BINOP_DIV, I(2), "int:-3", -1, nullptr},
        {I(7), BINOP_DIV, I(0), "nil:null", ERR_DIV_BY_ZERO, "Division by zero"},
        {I(MIN), BINOP_DIV, I(-1), "int:-9223372036854775808", -1, nullptr},
        {I(-7), BINOP_MOD, I(2), "int:-1", -1, nullptr},
        {I(7), BINOP_MOD, I(-2), "int:1", -1, nullptr},
        {I(7), BINOP_MOD, I(0), "nil:null", ERR_MOD_BY_ZERO, "Modulo by zero"},
        {I(MIN), BINOP_MOD, I(-1), "int:0", -1, nullptr},
        {I(2), BINOP_POW, I(10), "int:1024", -1, nullptr},
        {I(2), BINOP_POW, I(-1), "int:0", -1, nullptr},
        {I(0), BINOP_POW, I(-1), "int:0", -1, nullptr},
        {I(1), BINOP_POW, I(-5), "int:1", -1, nullptr},
        {I(-1), BINOP_POW, I(-3), "int:-1", -1, nullptr},
        {I(-1), BINOP_POW, I(-2), "int:1", -1, nullptr},
        {I(3), BINOP_POW, I(0), "int:1", -1, nullptr},
        {I(2), BINOP_POW, I(64), "int:0", -1, nullptr},
        {I(3), BINOP_POW, I(41), "int:-420491770248316829", -1, nullptr},
        {I(6), BINOP_AND, I(3), "int:2", -1, nullptr},
        {I(6), BINOP_OR, I(3), "int:7", -1, nullptr},
        {I(6), BINOP_XOR, I(3), "int:5", -1, nullptr},
        {I(1), BINOP_SHL, I(64), "int:1", -1, nullptr},
        {I(1), BINOP_SHL, I(63), "int:-9223372036854775808", -1, nullptr},
        {I(-8), BINOP_SHR, I(1), "int:-4", -1, nullptr},
        {I(-8), BINOP_USHR, I(60), "int:15", -1, nullptr},
        // Chars and bools are int-like; two chars concatenate.
        {C('a'), BINOP_ADD, C('b'), "string:ab", -1, nullptr},
        {C(0xE9), BINOP_ADD, C('!'), "string:\xC3\xA9!", -1, nullptr},
        {C(0xD800), BINOP_ADD, C('x'), "string:x", -1, nullptr},
        {C('a'), BINOP_ADD, I(1), "int:98", -1, nullptr},
        {B(true), BINOP_ADD, B(true), "int:2", -1, nullptr},
        {C('a'), BINOP_SHL, B(true), "int:194", -1, nullptr},
        // Floats.
        {F(1.5), BINOP_ADD, I(2), "float:3.5", -1, nullptr},
        {I(1), BINOP_DIV, F(4), "float:0.25", -1, nullptr},
        {F(7.5), BINOP_MOD, I(2), "float:1.5", -1, nullptr},
        {F(-7.5), BINOP_MOD, F(2), "float:-1.5", -1, nullptr},
        {F(2), BINOP_POW, F(0.5), "float:1.4142135623730951", -1, nullptr},
        {F(7), BINOP_DIV, F(0), "nil:null", ERR_DIV_BY_ZERO, "Division by zero"},
        {I(7), BINOP_DIV, F(-0.0), "nil:null", ERR_DIV_BY_ZERO, "Division by zero"},
        {F(7), BINOP_MOD, F(-0.0), "nil:null", ERR_MOD_BY_ZERO, "Modulo by zero"},
        {F(1), BINOP_DIV, F(NAN), "float:nan", -1, nullptr},
        {B(true), BINOP_MUL, F(2.5), "float:2.5", -1, nullptr},
        // Bit operators want integers.
        {F(1.5), BINOP_AND, I(1), "nil:null", ERR_INVALID_ARGUMENTS,
         "Operator '&' requires integer operands (got float and int)"},
        {S("x"), BINOP_USHR, I(1), "nil:null", ERR_INVALID_ARGUMENTS,
         "Operator '>>>' requires integer operands (got string and int)"},
        {I(1), BINOP_SHL, NUL, "nil:null", ERR_INVALID_ARGUMENTS,
         "Operator '<<' requires integer operands (got int and <unknown>)"},
        // "+" with anything else is concatenation of the text forms.
        {S("ab"), BINOP_ADD, I(1), "string:ab1", -1, nullptr},
        {I(-12), BINOP_ADD, S("ab"), "string:-12ab", -1, nullptr},
        {S("x"), BINOP_ADD, NIL, "string:xnull", -1, nullptr},
        {S("x"), BINOP_ADD, NUL, "string:xnull", -1, nullptr},
        {S("x"), BINOP_ADD, B(true), "string:xtrue", -1, nullptr},
        {S("x"), BINOP_ADD, F(2.0), "string:x2", -1, nullptr},
        {S("x"), BINOP_ADD, F(0.1), "string:x0.1", -1, nullptr},
        {S("x"), BINOP_ADD, F(1e19), "string:x1e+19", -1, nullptr},
        {S("x"), BINOP_ADD, F(3.14159265), "string:x3.14159", -1, nullptr},
        {S("x"), BINOP_ADD, C(0xE9), "string:x\xC3\xA9", -1, nullptr},
        {S("x"), BINOP_ADD, OBJ, "string:x[object]", -1, nullptr},
        {NIL, BINOP_ADD, NIL, "string:nullnull", -1, nullptr},
        {S(""), BINOP_ADD, S(""), "string:", -1, nullptr},
        // Everything else is refused.
        {S("x"), BINOP_SUB, I(1), "nil:null", ERR_INVALID_ARGUMENTS,
         "Operator '-' is not supported between string and int"},
        {NIL, BINOP_MUL, I(2), "nil:null", ERR_INVALID_ARGUMENTS,
         "Operator '*' is not supported between nil and int"},
        {NUL, BINOP_POW, F(1), "nil:null", ERR_INVALID_ARGUMENTS,
         "Operator '^^' is not supported between <unknown> and float"},
        {OBJ, BINOP_MOD, OBJ, "nil:null", ERR_INVALID_ARGUMENTS,
         "Operator '%' is not supported between object and object"},
    };
    // The table holds descriptions and no cells, so this count is the state to which the loop must
    // return.
    int base = Live();
    for (const Case& c : cases) {
        // Cleared for every row; otherwise an error from an earlier row would show up in one that
        // expects -1.
        test::RaisedCodes().clear();
        Messages().clear();
        Value a = Make(c.a), b = Make(c.b);
        Value r = ApplyBinaryOp(a, b, c.op);
        // Built after the operation but before the release, while the operands are still alive. It
        // would also show an operand that the operator had changed.
        std::string label = Describe(a) + " " + BinaryOpSpelling(c.op) + " " + Describe(b);
        EXPECT_EQ(Describe(r), c.result) << label;
        EXPECT_EQ(LastRaised(), c.error) << label;
        if (c.message) {
            // Stops the test here when nothing was raised, because back() on an empty vector is
            // undefined.
            ASSERT_FALSE(Messages().empty()) << label;
            EXPECT_EQ(Messages().back(), c.message) << label;
        }
        // The rows with a char on the left that give a string join two chars; they are left out of
        // the storage and hash checks.
        if (IsString(r) && c.a.kind != O_CHAR) {
            // Concatenations: heap bytes, a computed hash.
            Cell* s = AsCell(r);
            // Both bits must be clear: the bytes are not stored inline, and the hash is not
            // waiting to be recomputed.
            EXPECT_FALSE(s->flags & (CELL_INLINE | CELL_HASH_STALE)) << label;
            // The stored hash must equal a fresh one over the aux bytes of the string with seed 0.
            EXPECT_EQ(s->payloadA.u, Xxh64(StringBytes(s), s->aux, 0)) << label;
        }
        // The operator leaves both operands to its caller and returns a reference of its own, so
        // three releases are due. Small values, nil and the raw 0 pass through here too.
        for (Value v : {a, b, r}) ReleaseValue(v);
    }
    EXPECT_EQ(Live(), base);
}

// INT64_MAX + 1 wraps to INT64_MIN, far outside the small range, so the result must be a cell that
// still counts as an int.
TEST_F(OpsTest, WrappedIntegersAreBoxed) {
    Value r = ApplyBinaryOp(MakeInt(INT64_MAX), MakeInt(1), BINOP_ADD);
    EXPECT_TRUE(IsCellValue(r) && IsInt(r));
    ReleaseValue(r);
    // The top of the small range must stay unboxed. The raw Values are compared, so a boxed result
    // with the same number would fail, and there is nothing to release.
    EXPECT_EQ(ApplyBinaryOp(MakeInt(SMALL_INT_MAX - 1), MakeInt(1), BINOP_ADD),
              MakeInt(SMALL_INT_MAX));
}

// Adding to an array or object must build a new container and leave the operands as they were;
// printing a and p afterwards proves it.
TEST_F(OpsTest, PlusOnArraysAndObjectsCopies) {
    Value a = NewArray(0);
    AppendToArray(a, MakeInt(1), 0);
    // The array takes over the reference to the new string, which is why the test never releases
    // it itself.
    AppendToArray(a, NewString("two"), 0);
    Value b = NewIntArray(2);
    // An int array stores raw int64_t numbers, not Values, so the element is written directly.
    // Element 0 stays 0, giving [0, 9].
    static_cast<int64_t*>(AsCell(b)->payloadB.p)[1] = 9;
    Value sum = ApplyBinaryOp(a, b, BINOP_ADD);
    // A right operand that is not an array is appended as one element: [0, 9] + 5 gives [0, 9, 5].
    Value single = ApplyBinaryOp(b, MakeInt(5), BINOP_ADD);
    testing::internal::CaptureStdout();
    PrintValue(sum);
    std::printf("|");
    PrintValue(single);
    std::printf("|");
    PrintValue(a);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[1, two, 0, 9]|[0, 9, 5]|[1, two]");
    // Appending an int keeps the int element kind; the copy does not fall back to a plain array.
    EXPECT_EQ(AsCell(single)->type, uint32_t(TYPE_ARRAY | TYPE_INT));
    // A typed copy still takes only its kind.
    Value x = NewString("x");
    // The string does not fit an int array. The error is raised, yet the result is still a copy
    // with the two old elements, and it must be released like any other.
    Value refused = ApplyBinaryOp(b, x, BINOP_ADD);
    EXPECT_EQ(LastRaised(), ERR_TYPE_MISMATCH);
    EXPECT_EQ(AsCell(refused)->aux, 2u);

    Value p = NewObject(), q = NewObject();
    SetMember(p, NewString("k"), MakeInt(1));
    SetMember(p, NewString("j"), MakeInt(2));
    SetMember(q, NewString("j"), MakeInt(3));
    SetMember(q, NewString("z"), MakeInt(4));
    // Keys of the left object come first, and the right object wins on duplicates: j keeps its
    // place but changes from 2 to 3, then z is added at the end.
    Value merged = ApplyBinaryOp(p, q, BINOP_ADD);
    testing::internal::CaptureStdout();
    PrintValue(merged);
    PrintValue(p);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "{k: 1, j: 3, z: 4}{k: 1, j: 2}");
    for (Value v : {a, b, sum, single, x, refused, p, q, merged}) ReleaseValue(v);
    EXPECT_EQ(Live(), 0);
}

TEST_F(OpsTest, FloatResultsReuseUnsharedOperands) {
    Value a = MakeFloat(1.5), b = MakeFloat(2.0);
    // The last argument is a bit mask of the operands that may be overwritten: 1 for the left, 2
    // for the right, 3 for both. Here 1.5 * 2.0 = 3.0 is written into the cell of a.
    Value r = ApplyBinaryOpReusing(a, b, BINOP_MUL, 1);
    EXPECT_EQ(r, a);
    EXPECT_EQ(AsCell(a)->refCount, 2);  // the caller still drops its operand
    EXPECT_EQ(ValueToFloat(a), 3.0);
    // Drops the operand's reference. The one returned as r keeps the cell alive, unshared again,
    // so a can be used as an operand below.
    ReleaseValue(a);
    // The mask now offers the right operand, so 3.0 + 2.0 goes into b and a is left alone.
    Value r2 = ApplyBinaryOpReusing(a, b, BINOP_ADD, 2);
    EXPECT_EQ(r2, b);
    ReleaseValue(b);
    // Shared, constant or identical operands are never written.
    Value shared = MakeFloat(1.0);
    RetainValue(shared);
    // The mask allows both sides, but they are one cell with two references, so the sum needs a
    // new cell.
    Value r3 = ApplyBinaryOpReusing(shared, shared, BINOP_ADD, 3);
    EXPECT_NE(r3, shared);
    Value frozen = MakeFloat(4.0);
    // The cell has a single reference and the mask offers it, so the constant flag is the one
    // thing that prevents the write.
    AsCell(frozen)->flags |= CELL_CONST;
    Value r4 = ApplyBinaryOpReusing(frozen, MakeInt(1), BINOP_SUB, 1);
    EXPECT_NE(r4, frozen);
    EXPECT_EQ(ValueToFloat(frozen), 4.0);
    EXPECT_EQ(ValueToFloat(r4), 3.0);
    AsCell(frozen)->flags &= ~uint32_t(CELL_CONST);
    // r and r2 are the second references to the cells of a and b. shared appears twice because it
    // was retained once more above.
    for (Value v : {r, r2, shared, shared, r3, frozen, r4}) ReleaseValue(v);
}

// The two equalities differ in both directions. CMP_EQ matches numbers across kinds, so 1 equals
// 1.0, while ValuesEqual wants the same kind. ValuesEqual looks inside objects and instances,
// where CMP_EQ gives 0 for two separate but equal ones.
TEST_F(OpsTest, CompareValuesAgainstValuesEqual) {
    Value cls = NewClass();
    DeclareClassField(cls, HashName("f"));
    auto array = [](std::initializer_list<Value> items) {
        Value a = NewArray(0);
        for (Value v : items) AppendToArray(a, v, 0);
        return a;
    };
    // Holds [0, 2] as raw integers, to be compared with a generic array of the same numbers; the
    // storage form must not matter.
    Value ints = NewIntArray(2);
    static_cast<int64_t*>(AsCell(ints)->payloadB.p)[1] = 2;
    Value blockA = NewBlock(2, 1), blockB = NewBlock(2, 1);
    // One cell used on both sides of a row: ValuesEqual accepts it as identical to itself, while
    // CMP_EQ keeps NaN unequal. Two separate NaN cells are unequal under both.
    Value nan = MakeFloat(NAN);
    struct Case {
        Value a, b;
        int compareEq, valuesEqual;
    } cases[] = {
        {MakeInt(1), MakeFloat(1.0), 1, 0},
        {MakeInt(1), VALUE_TRUE, 1, 0},
        {MakeChar('a'), MakeInt(97), 1, 0},
        {NewString("a"), MakeChar('a'), 0, 0},
        {NewObject(), NewObject(), 0, 1},
        {NewString("abc"), NewString("abc"), 1, 1},
        {array({MakeInt(1), NewString("x")}), array({MakeInt(1), NewString("x")}), 1, 1},
        {array({MakeInt(1)}), array({MakeFloat(1.0)}), 0, 0},
        {array({MakeInt(0), MakeInt(2)}), ints, 1, 1},
        {NewInstance(cls), NewInstance(cls), 0, 1},
        {blockA, blockB, 1, 0},
        {NilValue(), NilValue(), 1, 1},
        {MakeFloat(NAN), MakeFloat(NAN), 0, 0},
        {nan, nan, 0, 1},
        {0, NilValue(), 0, 0},
        {0, 0, 1, 1},
        {NewFunction("f", 0, nullptr), NewFunction("f", 0, nullptr), 0, 0},
        {NewStream(-1, 0), NewStream(-1, 0), 0, 1},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        const Case& c = cases[i];
        EXPECT_EQ(CompareValues(c.a, c.b, CMP_EQ), c.compareEq) << "case " << i;
        // CMP_NE must be the exact opposite of CMP_EQ in every row, including NaN and pairs of
        // unlike kinds.
        EXPECT_EQ(CompareValues(c.a, c.b, CMP_NE), 1 - c.compareEq) << "case " << i;
        EXPECT_EQ(ValuesEqual(c.a, c.b), c.valuesEqual) << "case " << i;
        // Swapping the sides must not change the answer, which matters for mixed pairs such as a
        // generic and a typed array.
        EXPECT_EQ(ValuesEqual(c.b, c.a), c.valuesEqual) << "case " << i;
    }
    Value two = MakeFloat(2.0);
    // Row 8 holds the typed array [0, 2] on its right side, so moving rows breaks this index. The
    // search is strict about kinds: it finds the int 2 but not the float 2.0.
    EXPECT_EQ(ArrayContains(cases[8].b, MakeInt(2)), 1);
    EXPECT_EQ(ArrayContains(cases[8].b, two), 0);
    ReleaseValue(two);
    // Something that is not an array contains nothing, and asking raises no error, as the next
    // check shows.
    EXPECT_EQ(ArrayContains(MakeInt(2), MakeInt(2)), 0);
    EXPECT_TRUE(test::RaisedCodes().empty());
    for (const Case& c : cases) {
        ReleaseValue(c.a);
        // The NaN row holds one reference in two places; releasing both sides would drop it twice.
        if (c.b != c.a) ReleaseValue(c.b);
    }
    ReleaseValue(cls);
    EXPECT_EQ(Live(), 0);
}

TEST_F(OpsTest, Ordering) {
    auto array = [](std::initializer_list<int64_t> items) {
        Value a = NewArray(0);
        for (int64_t v : items) AppendToArray(a, MakeInt(v), 0);
        return a;
    };
    Value blockA = NewBlock(2, 1), blockB = NewBlock(3, 1);
    // Makes the shorter block the greater one: the difference at byte 1 decides before the lengths
    // are looked at.
    static_cast<uint8_t*>(AsCell(blockA)->payloadA.p)[1] = 5;
    struct Case {
        Value a, b;
        // All four are listed because one does not follow from another. Pairs without an order,
        // such as a string and an int, give 0 for <= and >= as well, so a <= b is not the same as
        // !(a > b). The INT64_MAX row would come out equal if both integers were turned into
        // doubles.
        int lt, gt, le, ge;
    } cases[] = {
        {NewString("abc"), NewString("abd"), 1, 0, 1, 0},
        {NewString("ab"), NewString("abc"), 1, 0, 1, 0},
        {NewString("b"), NewString("abc"), 0, 1, 0, 1},
        {NewString("\xFF"), NewString("a"), 0, 1, 0, 1},  // unsigned bytes
        {array({1, 2}), array({1, 3}), 1, 0, 1, 0},
        {array({1}), array({1, 0}), 1, 0, 1, 0},
        {array({1, 2}), array({1, 2}), 0, 0, 1, 1},
        {MakeInt(1), MakeFloat(1.5), 1, 0, 1, 0},
        {MakeChar('a'), MakeChar('b'), 1, 0, 1, 0},
        {VALUE_TRUE, VALUE_FALSE, 0, 1, 0, 1},
        {MakeInt(INT64_MAX), MakeInt(INT64_MAX - 1), 0, 1, 0, 1},
        {blockA, blockB, 0, 1, 0, 1},
        {NewString("a"), MakeInt(1), 0, 0, 0, 0},
        {NewObject(), NewObject(), 0, 0, 0, 0},
        {NilValue(), NilValue(), 0, 0, 1, 1},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        const Case& c = cases[i];
        EXPECT_EQ(CompareValues(c.a, c.b, CMP_LT), c.lt) << "case " << i;
        EXPECT_EQ(CompareValues(c.a, c.b, CMP_GT), c.gt) << "case " << i;
        EXPECT_EQ(CompareValues(c.a, c.b, CMP_LE), c.le) << "case " << i;
        EXPECT_EQ(CompareValues(c.a, c.b, CMP_GE), c.ge) << "case " << i;
        // An operator code of 6 gives 0 for every row, even where both sides are equal.
        EXPECT_EQ(CompareValues(c.a, c.b, 6), 0) << "case " << i;
    }
    for (const Case& c : cases) {
        ReleaseValue(c.a);
        ReleaseValue(c.b);
    }
    EXPECT_EQ(Live(), 0);
}

TEST_F(OpsTest, StaleStringHashesAreBroughtUpToDate) {
    Value grown = NewString("hello there");
    Value tail = NewString(" world");
    ASSERT_EQ(AppendStringInPlace(grown, tail), 1);
    // Guards the setup: without a stale hash on the grown string, the comparisons below would
    // prove nothing.
    ASSERT_TRUE(AsCell(grown)->flags & CELL_HASH_STALE);
    Value fresh = NewString("hello there world");
    // fresh has the same bytes but was hashed when created. Trusting the old hash of grown would
    // make the two look different.
    EXPECT_EQ(ValuesEqual(grown, fresh), 1);
    EXPECT_EQ(CompareValues(grown, fresh, CMP_EQ), 1);
    EXPECT_EQ(CompareValues(fresh, grown, CMP_NE), 0);
    // Lengths equal, bytes differ: the hashes tell them apart.
    Value other = NewString("hello there wurld");
    EXPECT_EQ(ValuesEqual(grown, other), 0);
    for (Value v : {grown, tail, fresh, other}) ReleaseValue(v);
}

// Covers kinds that are shared, kinds that are copied and kinds that are refused. Most values made
// at the top are used again further down, so ownership matters until the final release.
TEST_F(OpsTest, CloneEveryKind) {
    int base = Live();
    Value parent = NewClass();
    Value cls = NewClass();
    GetClassRecord(cls)->name = NewString("Point");
    // An arbitrary number set by hand, so that the class copy can be seen to carry it over.
    GetClassRecord(cls)->parentHash = 77;
    // The class record keeps one reference to the parent and the test keeps another, which it
    // releases at the end.
    RetainValue(parent);
    GetClassRecord(cls)->parent = parent;
    Value nested = NewArray(0);
    AppendToArray(nested, MakeInt(1), 0);
    // The class takes over the reference to nested. The test goes on using the array, but must not
    // release it.
    DefineClassMember(cls, HashName("items"), MEMBER_FIELD, nested, NewString("items"));
    Value method = NewFunction("m", 0, nullptr);
    DefineClassMember(cls, HashName("m"), MEMBER_METHOD, method, NewString("m"));

    // Shared kinds come back as the same cell with one more reference.
    Value module = NewModuleValue(nullptr);
    Value builtin = NewBuiltinFunction(nullptr, 0, 0);
    // Built by hand with an empty payload, since this test needs just a cell of that type.
    Cell* exception = AllocCell();
    exception->type = TYPE_EXCEPTION;
    exception->payloadB.p = nullptr;
    for (Value shared : {method, module, builtin, FromCell(exception)}) {
        Value copy = CloneValue(shared);
        EXPECT_EQ(copy, shared);
        EXPECT_EQ(AsCell(shared)->refCount, 2);
        ReleaseValue(copy);
    }

    struct Case {
        Value v;
        bool newCell;  // a distinct cell, not the same Value
    } cases[] = {
        {MakeInt(5), false},
        {VALUE_TRUE, false},
        {MakeChar('q'), false},
        {NilValue(), false},
        {MakeInt(int64_t(1) << 62), true},
        {MakeFloat(2.5), true},
        {NewString("short"), true},
        {NewString("a longer string"), true},
        {NewFloatArray(3), true},
        {nested, true},
        {NewObject(), true},
        {NewInstance(cls), true},
    };
    // Gives row 10 a nested object, so that a deep copy can be told from a shallow one. Rows 6, 8,
    // 10 and 11 are used by index below and must keep their places.
    SetMember(cases[10].v, NewString("inner"), NewObject());
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        Value copy = CloneValue(cases[i].v);
        // Small values must come back as the very same Value, boxed ones as another cell. 1 << 62
        // is an int but lies beyond the small range, so it counts as boxed.
        EXPECT_EQ(copy != cases[i].v, cases[i].newCell) << "case " << i;
        EXPECT_EQ(ValuesEqual(copy, cases[i].v), 1) << "case " << i;
        EXPECT_EQ(KindOf(copy), KindOf(cases[i].v)) << "case " << i;
        ReleaseValue(copy);
    }
    // Strings keep bytes, hash and form.
    Value s = CloneValue(cases[6].v);
    EXPECT_TRUE(AsCell(s)->flags & CELL_INLINE);
    EXPECT_EQ(AsCell(s)->payloadA.u, HashName("short"));
    ReleaseValue(s);
    // Nested parts are copied, not shared.
    Value objectCopy = CloneValue(cases[10].v);
    // Compares the Values themselves: a shared inner object would give the same cell on both
    // sides.
    EXPECT_NE(GetMember(objectCopy, HashName("inner")), GetMember(cases[10].v, HashName("inner")));
    Value instanceCopy = CloneValue(cases[11].v);
    EXPECT_NE(GetInstanceSlot(instanceCopy, 0), GetInstanceSlot(cases[11].v, 0));
    // A generic array with an element kind becomes a plain array; typed ones keep theirs.
    AsCell(nested)->type = TYPE_ARRAY | TYPE_STRING;
    Value plain = CloneValue(nested);
    EXPECT_EQ(AsCell(plain)->type, uint32_t(TYPE_ARRAY));
    // Put back because nested still belongs to the class, which is cloned and compared below.
    AsCell(nested)->type = TYPE_ARRAY;
    Value floats = CloneValue(cases[8].v);
    EXPECT_EQ(AsCell(floats)->type, uint32_t(TYPE_ARRAY | TYPE_FLOAT));
    EXPECT_TRUE(AsCell(floats)->flags & CELL_FLOAT_ARRAY);

    // Classes: a new id, copied members, the parent shared.
    Value classCopy = CloneValue(cls);
    ClassRecord* cr = GetClassRecord(classCopy);
    EXPECT_NE(cr->classId, GetClassRecord(cls)->classId);
    EXPECT_EQ(cr->parent, parent);
    EXPECT_EQ(cr->parentHash, 77u);
    EXPECT_STREQ(StringBytes(AsCell(cr->name)), "Point");
    // A method is shared between the class and its copy, while the value of a field is cloned.
    EXPECT_EQ(FindDeclaredMember(classCopy, HashName("m"))->value, method);
    Value itemsCopy = FindDeclaredMember(classCopy, HashName("items"))->value;
    EXPECT_NE(itemsCopy, nested);
    EXPECT_EQ(ValuesEqual(itemsCopy, nested), 1);

    // Blocks copy their bytes.
    Value block = NewBlock(3, 2);
    // Three elements of width 2 make six bytes, so index 5 is the last one. A copy that took the
    // count for the byte size would miss it.
    static_cast<uint8_t*>(AsCell(block)->payloadA.p)[5] = 0xAB;
    Value blockCopy = CloneValue(block);
    ASSERT_TRUE(IsBlock(blockCopy));
    EXPECT_NE(AsCell(blockCopy)->payloadA.p, AsCell(block)->payloadA.p);
    EXPECT_EQ(CompareValues(block, blockCopy, CMP_EQ), 1);
    EXPECT_EQ(BlockWidth(AsCell(blockCopy)), 2u);

    // Kinds that cannot be copied say so and give nil.
    Value bound = NewBoundMethod(MakeInt(1), method);
    Value stream = NewStream(-1, 0);
    Cell* pointer = AllocCell();
    pointer->type = TYPE_POINTER;
    pointer->payloadA.p = nullptr;
    testing::internal::CaptureStdout();
    EXPECT_EQ(CloneValue(bound), NilValue());
    EXPECT_EQ(CloneValue(stream), NilValue());
    EXPECT_EQ(CloneValue(FromCell(pointer)), NilValue());
    std::fflush(stdout);
    // One line per refused call, in call order. The lines contain the numeric types, so
    // renumbering those kinds means changing this text.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "clone_object: unknown or unsupported type 1048576\n"
              "clone_object: unknown or unsupported type 67108864\n"
              "clone_object: unknown or unsupported type 2097152\n");
    // The raw 0 also comes back as nil. None of the refused copies raises an error code.
    EXPECT_EQ(CloneValue(0), NilValue());
    EXPECT_TRUE(test::RaisedCodes().empty());

    for (const Case& c : cases) {
        // nested goes away with the class that owns it; releasing it here would drop one reference
        // too many.
        if (c.v != nested) ReleaseValue(c.v);
    }
    for (Value v : {objectCopy, instanceCopy, plain, floats, classCopy, block, blockCopy, bound,
                    stream, FromCell(pointer), module, builtin, FromCell(exception), cls, parent})
        ReleaseValue(v);
    EXPECT_EQ(Live(), base);
}

// [[[...[1]...]]] with depth levels of arrays.
Value NestedArray(int depth) {
    Value v = MakeInt(1);
    for (int i = 0; i < depth; i++) {
        Value a = NewArray(1);
        AppendToArray(a, v, 0);
        v = a;
    }
    return v;
}

// The limit must lie between the two depths used: 1100 levels raise, 1000 do not.
TEST_F(OpsTest, ComparingBeyondTheDepthLimitRaisesAndRecovers) {
    Value a = NestedArray(1100), b = NestedArray(1100);
    // The arrays have equal contents, but the comparison gives up at the limit and reports them as
    // different.
    EXPECT_EQ(ValuesEqual(a, b), 0);
    EXPECT_EQ(LastRaised(), ERR_NESTING);
    EXPECT_EQ(Messages().back(), "Nesting-level too deep");
    // Cleared between calls, so that each comparison has to raise its own error.
    test::RaisedCodes().clear();
    EXPECT_EQ(CompareValues(a, b, CMP_EQ), 0);
    EXPECT_EQ(LastRaised(), ERR_NESTING);
    test::RaisedCodes().clear();
    CompareValues(a, b, CMP_LT);
    EXPECT_EQ(LastRaised(), ERR_NESTING);
    // The counter is back at zero: structures within the limit compare normally.
    test::RaisedCodes().clear();
    // If a comparison that was cut short left the nesting counter raised, these 1000 levels would
    // go over the limit too.
    Value c = NestedArray(1000), d = NestedArray(1000);
    EXPECT_EQ(ValuesEqual(c, d), 1);
    EXPECT_EQ(CompareValues(c, d, CMP_EQ), 1);
    EXPECT_EQ(CompareValues(c, d, CMP_LE), 1);
    EXPECT_TRUE(test::RaisedCodes().empty());
    for (Value v : {a, b, c, d}) ReleaseValue(v);
}

TEST_F(OpsTest, CloningBeyondTheDepthLimitCutsWithNil) {
    Value deep = NestedArray(600);
    Value copy = CloneValue(deep);
    EXPECT_EQ(LastRaised(), ERR_NESTING);
    // Exactly one error for the whole copy, not one for each level on the way back out.
    EXPECT_EQ(test::RaisedCodes().size(), 1u);
    int levels = 0;
    Value v = copy;
    while (IsArray(v)) {
        levels++;
        // Steps into the first element without taking a reference; copy owns the whole chain.
        v = static_cast<Value*>(AsCell(v)->payloadB.p)[0];
    }
    // The cut copy has MAX_CLONE_DEPTH arrays, with nil in the innermost one where the rest of the
    // 600 levels would follow.
    EXPECT_EQ(levels, MAX_CLONE_DEPTH);
    EXPECT_EQ(v, NilValue());
    // The next copy works again, up to the limit.
    test::RaisedCodes().clear();
    // These arrays plus the int inside make MAX_CLONE_DEPTH nested values, which must still be
    // copied whole.
    Value fits = NestedArray(MAX_CLONE_DEPTH - 1);
    Value fitsCopy = CloneValue(fits);
    EXPECT_TRUE(test::RaisedCodes().empty());
    EXPECT_EQ(ValuesEqual(fits, fitsCopy), 1);
    for (Value x : {deep, copy, fits, fitsCopy}) ReleaseValue(x);
    // Cutting the copy short must not leave any cells behind.
    EXPECT_EQ(Live(), 0);
}

}  // namespace
}  // namespace pelkor
