// Jumps, locals and globals on hand-built chunks: the truth of conditional
// jumps, the jump table, the compare-and-jump forms, the local-slot stores
// with the copy-before-store rule, in-place steps and appends, the local
// arithmetic family (with its errors caught by a try in the same function),
// and the global-name instructions with their warnings.  Everything runs
// through the threaded dispatch and the switch form of the same body.
#include <string>
#include <vector>

#include "core/log.h"
#include "core/scope.h"
#include "dispatch_test_support.h"

namespace pelkor {
void ExecuteSwitched(int32_t mode);

namespace {

using test::Asm;
using test::Describe;
using test::Operand;

struct JumpsTest : test::DispatchFixture, ::testing::WithParamInterface<test::ExecuteFn> {
    std::string Outcome(Value fn, std::vector<Value> args) {
        return DispatchFixture::Outcome(fn, std::move(args), GetParam());
    }
    // The code run on the arguments, with the floats (if any) as its pool.
    std::string Run(const std::vector<uint8_t>& code, std::vector<const char*> args,
                    std::initializer_list<double> floats = {}) {
        Chunk* chunk = nullptr;
        Value fn = test::Function("f", int(args.size()), code, 16, &chunk);
        for (double k : floats) AddConstant(chunk, MakeFloat(k));
        std::vector<Value> values;
        for (const char* a : args) values.push_back(Operand(a));
        std::string out = Outcome(fn, values);
        ReleaseValue(fn);
        return out;
    }
};

TEST_P(JumpsTest, ConditionalJumpsFollowTruth) {
    struct Case {
        const char* v;
        bool truthy;
    } cases[] = {{"n", false},
                 {"b:0", false},
                 {"i:0", false},
                 {"f:0", false},
                 {"s:", false},
                 {"b:1", true},
                 {"i:-3", true},
                 {"f:0.5", true},
                 {"s:x", true},
                 {"c:0", false},
                 {"c:65", true},
                 {"o", false},
                 {"I:2305843009213693952", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.v);
        for (uint8_t op : {OP_JUMP_IF_FALSE, OP_JUMP_IF_TRUE}) {
            Asm m;
            m.op(OP_GET_LOCAL0).op(op).fwd("jumped").op(OP_IMM8).i8(1).op(OP_RETURN);
            m.label("jumped").op(OP_IMM8).i8(2).op(OP_RETURN);
            const bool jumps = (op == OP_JUMP_IF_TRUE) == c.truthy;
            EXPECT_EQ(Run(m.bytes(), {c.v}), jumps ? "i:2" : "i:1");
        }
    }
    // A non-empty array is true.
    Asm m;
    m.op(OP_GET_LOCAL0).op(OP_JUMP_IF_FALSE).fwd("jumped").op(OP_IMM8).i8(1).op(OP_RETURN);
    m.label("jumped").op(OP_IMM8).i8(2).op(OP_RETURN);
    Value fn = test::Function("f", 1, m.bytes());
    Value array = NewArray(1);
    AppendToArray(array, MakeInt(1), 0);
    EXPECT_EQ(Outcome(fn, {array}), "i:1");
    ReleaseValue(fn);
}

TEST_P(JumpsTest, JumpTableSelectsByTruncatedIntegerOrDefault) {
    Asm m;
    m.op(OP_GET_LOCAL0).op(OP_JUMP_TABLE).i32(10).i32(12).u8(3);
    m.abs("ten").abs("eleven").abs("twelve").abs("default");
    m.label("ten").op(OP_IMM8).i8(10).op(OP_RETURN);
    m.label("eleven").op(OP_IMM8).i8(11).op(OP_RETURN);
    m.label("twelve").op(OP_IMM8).i8(12).op(OP_RETURN);
    m.label("default").op(OP_IMM8).i8(0).op(OP_RETURN);
    const std::vector<uint8_t> code = m.bytes();
    EXPECT_EQ(code[1 + 9], 3);  // 12 + 2n bytes
    struct Case {
        const char* v;
        const char* expected;
    } cases[] = {{"i:10", "i:10"}, {"i:11", "i:11"},
                 {"i:12", "i:12"}, {"i:13", "i:0"},
                 {"i:9", "i:0"},   {"f:11.9", "i:11"},
                 {"s:11", "i:0"},  {"c:12", "i:12"},
                 {"b:1", "i:0"},   {"I:2305843009213693952", "i:0"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.v);
        EXPECT_EQ(Run(code, {c.v}), c.expected);
    }
}

TEST_P(JumpsTest, CompareAndJumpFallsThroughWhenTheComparisonHolds) {
    // Returns 1 when it fell through, 2 when it jumped.
    auto lc = [](uint8_t op, int constant) {
        Asm m;
        m.op(OP_CMP_JUMP_LC).u8(0).u8(op).i8(constant).fwd("j");
        m.op(OP_ONE).op(OP_RETURN).label("j").op(OP_IMM8).i8(2).op(OP_RETURN);
        return m.bytes();
    };
    auto lc32 = [](uint8_t op, int32_t constant) {
        Asm m;
        m.op(OP_CMP_JUMP_LC32).u8(0).u8(op).i32(constant).fwd("j");
        m.op(OP_ONE).op(OP_RETURN).label("j").op(OP_IMM8).i8(2).op(OP_RETURN);
        return m.bytes();
    };
    auto ll = [](uint8_t op) {
        Asm m;
        m.op(OP_CMP_JUMP_LL).u8(0).u8(1).u8(op).fwd("j");
        m.op(OP_ONE).op(OP_RETURN).label("j").op(OP_IMM8).i8(2).op(OP_RETURN);
        return m.bytes();
    };
    EXPECT_EQ(Run(lc(CMP_LT, 5), {"i:3"}), "i:1");
    EXPECT_EQ(Run(lc(CMP_LT, 5), {"f:5.5"}), "i:2");
    EXPECT_EQ(Run(lc(CMP_NE, 5), {"f:nan"}), "i:1");
    EXPECT_EQ(Run(lc(CMP_EQ, 5), {"f:nan"}), "i:2");
    EXPECT_EQ(Run(lc(CMP_GE, -1), {"i:-1"}), "i:1");
    EXPECT_EQ(Run(lc(CMP_GT, 0), {"I:2305843009213693952"}), "i:1");
    EXPECT_EQ(Run(lc(CMP_EQ, 1), {"s:1"}), "i:2");
    EXPECT_EQ(Run(lc(6, 5), {"i:3"}), "i:2");  // no such comparison: it never holds
    EXPECT_EQ(Run(lc(6, 5), {"f:3"}), "i:2");
    EXPECT_EQ(Run(lc32(CMP_LE, 100000), {"i:100000"}), "i:1");
    EXPECT_EQ(Run(lc32(CMP_LT, -100000), {"i:-99999"}), "i:2");
    EXPECT_EQ(Run(lc32(CMP_GT, 70000), {"f:70000.5"}), "i:1");
    EXPECT_EQ(Run(ll(CMP_LT), {"i:1", "i:2"}), "i:1");
    EXPECT_EQ(Run(ll(CMP_GT), {"i:1", "i:2"}), "i:2");
    EXPECT_EQ(Run(ll(CMP_EQ), {"s:ab", "s:ab"}), "i:1");
    EXPECT_EQ(Run(ll(CMP_LE), {"f:1.5", "i:2"}), "i:1");
    EXPECT_EQ(Run(ll(7), {"i:1", "i:1"}), "i:2");
}

TEST_P(JumpsTest, StoresCopySharedNumbersFirst) {
    // slot 1 = slot 0; slot 1 += 1 in place; the caller's float is untouched.
    Value shared = MakeFloat(1.5);
    Value fn = test::Function(
        "f", 2, {OP_GET_LOCAL0, OP_SET_LOCAL1, OP_INC_LOCAL, 1, OP_GET_LOCAL1, OP_RETURN});
    RetainValue(shared);
    EXPECT_EQ(Outcome(fn, {shared, NilValue()}), "f:2.5");
    EXPECT_EQ(Describe(shared), "f:1.5");
    EXPECT_EQ(AsCell(shared)->refCount, 1);
    ReleaseValue(shared);
    ReleaseValue(fn);

    // Storing a slot's own value back changes nothing; storing above the
    // parameters raises slotsInUse so that the return releases it.
    Value text = NewString("a string on the heap");
    Value keep = test::Function("g", 1,
                                {OP_GET_LOCAL0, OP_SET_LOCAL0, OP_GET_LOCAL0, OP_SET_LOCAL, 9,
                                 OP_NIL_LOCAL, 0, OP_GET_LOCAL0, OP_RETURN});
    RetainValue(text);
    EXPECT_EQ(Outcome(keep, {text}), "e");  // NIL_LOCAL empties: no value, not nil
    EXPECT_EQ(AsCell(text)->refCount, 1);   // slot 9 was released by the return
    ReleaseValue(text);
    ReleaseValue(keep);
}

TEST_P(JumpsTest, StepsAndAppendsUpdateUniquelyOwnedCellsInPlace) {
    EXPECT_EQ(Run({OP_INC_LOCAL, 0, OP_GET_LOCAL0, OP_RETURN}, {"i:1152921504606846975"}),
              "I:1152921504606846976");
    EXPECT_EQ(Run({OP_DEC_LOCAL, 0, OP_GET_LOCAL0, OP_RETURN}, {"i:-1152921504606846976"}),
              "I:-1152921504606846977");
    EXPECT_EQ(Run({OP_INC_LOCAL, 0, OP_GET_LOCAL0, OP_RETURN}, {"b:1"}), "E:3");
    EXPECT_EQ(Run({OP_DEC_LOCAL, 0, OP_GET_LOCAL0, OP_RETURN}, {"c:65"}), "E:3");

    struct Case {
        std::vector<uint8_t> code;
        Value arg;
        const char* expected;
    } cases[] = {
        // A boxed int stays boxed when stepped in place.
        {{OP_DEC_LOCAL, 0, OP_GET_LOCAL0, OP_RETURN},
         MakeInt(int64_t(1) << 60),
         "I:1152921504606846975"},
        {{OP_INC_LOCAL, 0, OP_GET_LOCAL0, OP_RETURN}, MakeFloat(0.5), "f:1.5"},
        {{OP_ARITH_LC, 0, BINOP_ADD, 5, OP_GET_LOCAL0, OP_RETURN},
         NewString("abcdefgh"),
         "s:abcdefgh5"},
        {{OP_IMM8, 7, OP_ARITH_L, 0, BINOP_ADD, OP_GET_LOCAL0, OP_RETURN},
         NewString("abcdefgh"),
         "s:abcdefgh7"},
        {{OP_ARITH_LL, 0, BINOP_ADD, 0, OP_GET_LOCAL0, OP_RETURN},
         NewString("abcdefgh"),
         "s:abcdefghabcdefgh"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        Value fn = test::Function("f", 1, c.code);
        const Value cell = c.arg;
        Value r = Call(fn, {c.arg}, GetParam());
        EXPECT_EQ(r, cell);  // the same cell, changed in place
        EXPECT_EQ(Describe(r), c.expected);
        ReleaseValue(r);
        ReleaseValue(fn);
    }
}

TEST_P(JumpsTest, LocalArithmeticFamily) {
    struct Case {
        std::vector<uint8_t> code;
        std::vector<const char*> args;
        const char* expected;
    } cases[] = {
        {{OP_ARITH_LC, 0, BINOP_ADD, 3, OP_GET_LOCAL0, OP_RETURN}, {"i:4"}, "i:7"},
        {{OP_ARITH_LC, 0, BINOP_SUB, 0xFF, OP_GET_LOCAL0, OP_RETURN}, {"i:4"}, "i:5"},
        {{OP_ARITH_LC, 0, BINOP_POW, 0xFF, OP_GET_LOCAL0, OP_RETURN}, {"i:2"}, "i:0"},
        {{OP_ARITH_LC, 0, BINOP_POW, 0xFF, OP_GET_LOCAL0, OP_RETURN}, {"i:-1"}, "i:-1"},
        {{OP_ARITH_LC, 0, BINOP_POW, 0xFD, OP_GET_LOCAL0, OP_RETURN}, {"i:1"}, "i:1"},
        {{OP_ARITH_LC, 0, BINOP_POW, 3, OP_GET_LOCAL0, OP_RETURN}, {"i:-2"}, "i:-8"},
        {{OP_ARITH_LC, 0, BINOP_SHL, 63, OP_GET_LOCAL0, OP_RETURN},
         {"i:1"},
         "I:-9223372036854775808"},
        {{OP_ARITH_LC, 0, BINOP_USHR, 62, OP_GET_LOCAL0, OP_RETURN}, {"i:-1"}, "i:3"},
        {{OP_ARITH_LC, 0, BINOP_MOD, 0xFD, OP_GET_LOCAL0, OP_RETURN}, {"i:-7"}, "i:-1"},
        {{OP_ARITH_LC, 0, BINOP_DIV, 0, OP_GET_LOCAL0, OP_RETURN}, {"i:4"}, "E:1"},
        {{OP_ARITH_LC, 0, BINOP_MOD, 0, OP_GET_LOCAL0, OP_RETURN}, {"i:4"}, "E:2"},
        {{OP_ARITH_LC, 0, BINOP_DIV, 0, OP_GET_LOCAL0, OP_RETURN}, {"f:1.5"}, "E:1"},
        {{OP_ARITH_LC, 0, 12, 1, OP_GET_LOCAL0, OP_RETURN}, {"i:4"}, "E:6"},
        {{OP_ARITH_LC, 0, 12, 1, OP_GET_LOCAL0, OP_RETURN}, {"f:4"}, "E:6"},
        {{OP_ARITH_LC, 0, BINOP_MUL, 2, OP_GET_LOCAL0, OP_RETURN}, {"f:1.5"}, "f:3"},
        {{OP_ARITH_LC, 0, BINOP_ADD, 1, OP_GET_LOCAL0, OP_RETURN}, {"s:ab"}, "s:ab1"},
        {{OP_ARITH_LC, 0, BINOP_AND, 1, OP_GET_LOCAL0, OP_RETURN}, {"s:ab"}, "E:3"},
        {{OP_ARITH_LL, 0, BINOP_SUB, 1, OP_GET_LOCAL0, OP_RETURN}, {"i:10", "i:3"}, "i:7"},
        {{OP_ARITH_LL, 0, BINOP_SUB, 1, OP_GET_LOCAL0, OP_RETURN}, {"f:1.5", "i:1"}, "f:0.5"},
        {{OP_ARITH_LL, 0, BINOP_ADD, 1, OP_GET_LOCAL1, OP_RETURN}, {"f:1.5", "f:2"}, "f:2"},
        {{OP_ARITH_LL, 0, BINOP_ADD, 1, OP_GET_LOCAL0, OP_RETURN}, {"s:ab", "s:cd"}, "s:abcd"},
        {{OP_ARITH_LL, 0, BINOP_MUL, 1, OP_GET_LOCAL0, OP_RETURN}, {"i:1", "s:x"}, "E:3"},
        {{OP_ARITH_LL, 0, BINOP_DIV, 1, OP_GET_LOCAL0, OP_RETURN}, {"i:1", "i:0"}, "E:1"},
        {{OP_GET_LOCAL1, OP_ARITH_L, 0, BINOP_ADD, OP_GET_LOCAL0, OP_RETURN},
         {"i:5", "i:6"},
         "i:11"},
        {{OP_GET_LOCAL1, OP_ARITH_L, 0, BINOP_DIV, OP_GET_LOCAL0, OP_RETURN},
         {"f:2", "f:0.5"},
         "f:4"},
        {{OP_GET_LOCAL1, OP_ARITH_L, 0, BINOP_ADD, OP_GET_LOCAL0, OP_RETURN},
         {"i:5", "s:x"},
         "s:5x"},
        {{OP_GET_LOCAL1, OP_ARITH_L, 0, BINOP_MOD, OP_GET_LOCAL0, OP_RETURN},
         {"i:5", "i:0"},
         "E:2"},
        {{OP_GET_LOCAL0, OP_ARITH_IMM8, BINOP_MUL, 3, OP_RETURN}, {"i:5"}, "i:15"},
        {{OP_GET_LOCAL0, OP_ARITH_IMM8, BINOP_MUL, 3, OP_RETURN}, {"f:0.5"}, "f:1.5"},
        {{OP_GET_LOCAL0, OP_ARITH_IMM8, BINOP_SUB, 1, OP_RETURN},
         {"I:2305843009213693952"},
         "I:2305843009213693951"},
        {{OP_GET_LOCAL0, OP_ARITH_IMM8, BINOP_DIV, 0, OP_RETURN}, {"i:5"}, "E:1"},
        {{OP_GET_LOCAL0, OP_ARITH_IMM8, BINOP_XOR, 1, OP_RETURN}, {"f:5"}, "E:3"},
        // The pushing forms leave the slot as it was.
        {{OP_ARITH_L_IMM8, 0, BINOP_SUB, 1, OP_GET_LOCAL0, OP_ADD, OP_RETURN}, {"i:5"}, "i:9"},
        {{OP_ARITH_L_IMM8, 0, BINOP_ADD, 1, OP_GET_LOCAL0, OP_ADD, OP_RETURN}, {"f:1.5"}, "f:4"},
        {{OP_ARITH_L_IMM8, 0, BINOP_DIV, 0, OP_RETURN}, {"i:5"}, "E:1"},
        {{OP_ARITH_LL_PUSH, 0, BINOP_XOR, 1, OP_RETURN}, {"i:12", "i:10"}, "i:6"},
        {{OP_ARITH_LL_PUSH, 0, BINOP_ADD, 1, OP_GET_LOCAL0, OP_ADD, OP_RETURN},
         {"f:1", "f:2"},
         "f:4"},
        {{OP_ARITH_LL_PUSH, 0, BINOP_AND, 1, OP_RETURN}, {"f:1", "i:2"}, "E:3"},
        {{OP_ARITH_LL_PUSH, 0, 200, 1, OP_RETURN}, {"i:1", "i:2"}, "E:6"},
        // Sums and remainders of the quick forms: a result past either end of
        // the small-int range is boxed, a remainder takes the sign of the
        // dividend.
        {{OP_GET_LOCAL1, OP_ARITH_L, 0, BINOP_ADD, OP_GET_LOCAL0, OP_RETURN},
         {"i:1152921504606846975", "i:1"},
         "I:1152921504606846976"},
        {{OP_GET_LOCAL1, OP_ARITH_L, 0, BINOP_ADD, OP_GET_LOCAL0, OP_RETURN},
         {"i:-1152921504606846976", "i:-1"},
         "I:-1152921504606846977"},
        {{OP_GET_LOCAL0, OP_ARITH_IMM8, BINOP_ADD, 1, OP_RETURN},
         {"i:1152921504606846975"},
         "I:1152921504606846976"},
        {{OP_GET_LOCAL0, OP_ARITH_IMM8, BINOP_SUB, 1, OP_RETURN},
         {"i:-1152921504606846976"},
         "I:-1152921504606846977"},
        {{OP_GET_LOCAL0, OP_ARITH_IMM8, BINOP_SUB, 0x80, OP_RETURN}, {"i:5"}, "i:133"},
        {{OP_ARITH_L_IMM8, 0, BINOP_ADD, 1, OP_RETURN},
         {"i:1152921504606846975"},
         "I:1152921504606846976"},
        {{OP_ARITH_L_IMM8, 0, BINOP_SUB, 0x80, OP_RETURN},
         {"i:1152921504606846975"},
         "I:1152921504606847103"},
        {{OP_ARITH_L_IMM8, 0, BINOP_SUB, 1, OP_RETURN},
         {"i:-1152921504606846976"},
         "I:-1152921504606846977"},
        {{OP_ARITH_L_IMM8, 0, BINOP_MOD, 3, OP_RETURN}, {"i:-7"}, "i:-1"},
        {{OP_ARITH_L_IMM8, 0, BINOP_MOD, 0xFD, OP_RETURN}, {"i:7"}, "i:1"},
        {{OP_ARITH_L_IMM8, 0, BINOP_MOD, 0xFF, OP_RETURN}, {"i:-1152921504606846976"}, "i:0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(OpcodeName(c.code[0])) + " -> " + c.expected);
        EXPECT_EQ(Run(c.code, c.args), c.expected);
    }
}

// Float pushes and results are held by the dispatch loop rather than pushed;
// each case leaves one held, or two, at an instruction that takes them (or at
// one that needs them pushed first), and must give what the plain stack
// would.  Slots: a = 1.5, b = 2 (int), c = 0.5, z = 0.0.
TEST_P(JumpsTest, FloatsHeldBetweenInstructionsGiveThePlainResults) {
    const std::vector<const char*> args = {"f:1.5", "i:2", "f:0.5", "f:0"};
    constexpr uint8_t A = OP_GET_LOCAL0, B = OP_GET_LOCAL1, C = OP_GET_LOCAL2, Z = OP_GET_LOCAL3;
    struct Case {
        std::vector<uint8_t> code;
        const char* expected;
    } cases[] = {
        // Pushed at once where the next instruction needs the stack.
        {{A, OP_RETURN}, "f:1.5"},
        {{A, C, OP_RETURN}, "f:0.5"},
        {{A, C, OP_MUL, OP_RETURN}, "f:0.75"},
        {{A, C, OP_POP, OP_RETURN}, "f:1.5"},
        // a * c + b, b - 1, -b: an int above the float stays an int.
        {{A, C, OP_MUL, B, OP_ADD, OP_RETURN}, "f:2.75"},
        {{A, B, OP_ARITH_IMM8, BINOP_SUB, 1, OP_ADD, OP_RETURN}, "f:2.5"},
        {{A, B, OP_NEG, OP_RETURN}, "i:-2"},
        {{A, OP_IMM8, 7, B, OP_DIV, OP_ADD, OP_RETURN}, "f:4.5"},
        {{A, B, OP_ARITH_L_IMM8, 1, BINOP_MUL, 3, OP_ADD, OP_ADD, OP_RETURN}, "f:9.5"},
        // A third push: a + c * c, a - (c - a * c).
        {{A, C, C, OP_MUL, OP_ADD, OP_RETURN}, "f:1.75"},
        {{A, C, OP_ARITH_LL_PUSH, 0, BINOP_MUL, 2, OP_SUB, OP_SUB, OP_RETURN}, "f:1.75"},
        // The operand order of each operator, the float below and above.
        {{A, C, OP_SUB, OP_RETURN}, "f:1"},
        {{A, C, OP_DIV, OP_RETURN}, "f:3"},
        {{B, A, OP_SUB, OP_RETURN}, "f:0.5"},
        {{B, A, C, OP_MUL, OP_DIV, OP_RETURN}, "f:2.6666666666666665"},
        {{A, OP_ARITH_IMM8, BINOP_SUB, 4, OP_RETURN}, "f:-2.5"},
        {{A, C, OP_ARITH_IMM8, BINOP_DIV, 2, OP_SUB, OP_RETURN}, "f:1.25"},
        // Negation keeps the sign bit's meaning.
        {{Z, OP_NEG, OP_RETURN}, "f:-0"},
        {{A, Z, OP_NEG, OP_ADD, OP_RETURN}, "f:1.5"},
        // A zero divisor and an operator the held forms leave alone still
        // raise or compute as the general path does.
        {{A, Z, OP_DIV, OP_RETURN}, "E:1"},
        {{A, C, OP_MUL, Z, OP_DIV, OP_RETURN}, "E:1"},
        {{A, OP_ARITH_IMM8, BINOP_DIV, 0, OP_RETURN}, "E:1"},
        {{A, C, OP_MOD, OP_RETURN}, "f:0"},
        {{A, C, OP_MUL, OP_ARITH_IMM8, BINOP_XOR, 1, OP_RETURN}, "E:3"},
        // Stores: into a slot the float's own cell, a new slot, the slot read
        // itself, and x = x op top.
        {{A, C, OP_ADD, OP_SET_LOCAL0, A, OP_RETURN}, "f:2"},
        {{A, C, OP_ADD, OP_SET_LOCAL, 5, OP_GET_LOCAL, 5, A, OP_ADD, OP_RETURN}, "f:3.5"},
        {{A, OP_SET_LOCAL0, A, OP_RETURN}, "f:1.5"},
        {{C, OP_SET_LOCAL, 5, A, OP_SET_LOCAL2, OP_GET_LOCAL, 5, OP_RETURN}, "f:0.5"},
        {{A, C, OP_MUL, OP_ARITH_L, 2, BINOP_ADD, C, OP_RETURN}, "f:1.25"},
        {{A, OP_ARITH_L, 1, BINOP_ADD, B, OP_RETURN}, "f:3.5"},
        // An operator and its store as one form: two held (an int top too),
        // one held over an int, nothing held, and zero divisors.
        {{A, C, OP_ADD_SET_LOCAL, OP_SET_LOCAL, 5, OP_GET_LOCAL, 5, OP_RETURN}, "f:2"},
        {{A, C, OP_SUB_SET_LOCAL, OP_SET_LOCAL, 0, A, OP_RETURN}, "f:1"},
        {{A, B, OP_MUL_SET_LOCAL, OP_SET_LOCAL, 5, OP_GET_LOCAL, 5, OP_RETURN}, "f:3"},
        {{B, A, C, OP_MUL, OP_ADD_SET_LOCAL, OP_SET_LOCAL, 5, OP_GET_LOCAL, 5, OP_RETURN},
         "f:2.75"},
        {{B, B, OP_DIV_SET_LOCAL, OP_SET_LOCAL, 5, OP_GET_LOCAL, 5, OP_RETURN}, "i:1"},
        {{A, Z, OP_DIV_SET_LOCAL, OP_SET_LOCAL, 5, OP_GET_LOCAL, 5, OP_RETURN}, "E:1"},
        {{B, OP_IMM8, 0, OP_DIV_SET_LOCAL, OP_SET_LOCAL, 5, OP_GET_LOCAL, 5, OP_RETURN}, "E:1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(Run(c.code, args), c.expected);
    }
}

// The fused forms of a float constant or the top with a local, run with
// nothing held, one value held and two (the third push), against what their
// plain sequences give; a miss runs the sequence as compiled.
TEST_P(JumpsTest, LocalOperandFormsGiveThePlainResults) {
    const std::vector<const char*> args = {
        "f:1.5", "i:2", "f:0.5", "f:0", "s:s", "i:3", "i:-1152921504606846976"};
    constexpr uint8_t A = OP_GET_LOCAL0, B = OP_GET_LOCAL1, C = OP_GET_LOCAL2, Z = OP_GET_LOCAL3;
    // Constant 0 is 0.25, constant 1 is 0.0.
    struct Case {
        std::vector<uint8_t> code;
        const char* expected;
    };
    // Locals 7 and 8 given floats of their own, then emptied together.
    const std::vector<uint8_t> emptied = {
        OP_CONSTANT,  0, 0, OP_SET_LOCAL, 7, OP_CONSTANT, 1, 0, OP_SET_LOCAL, 8, OP_NIL_LOCALS, 7,
        OP_NIL_LOCAL, 8};
    const auto Then = [](std::vector<uint8_t> code, std::initializer_list<uint8_t> rest) {
        code.insert(code.end(), rest);
        return code;
    };
    const Case cases[] = {
        // k op x.
        {{OP_CONSTANT_LOCALN_OP, 0, 0, A, OP_SUB, OP_RETURN}, "f:-1.25"},
        {{C, OP_CONSTANT_LOCAL_OP, 0, 0, OP_GET_LOCAL, 5, OP_MUL, OP_ADD, OP_RETURN}, "f:1.25"},
        {{A, C, OP_CONSTANT_LOCALN_OP, 0, 0, B, OP_DIV, OP_ADD, OP_ADD, OP_RETURN}, "f:2.125"},
        // x op k.
        {{OP_LOCAL_FLOAT_OP, 5, OP_CONSTANT, 0, 0, OP_SUB, OP_RETURN}, "f:2.75"},
        {{A, OP_LOCALN_FLOAT_OP, 1, 0, 0, OP_DIV, OP_SUB, OP_RETURN}, "f:-6.5"},
        {{A, C, OP_LOCALN_FLOAT_OP, 2, 0, 0, OP_MUL, OP_SUB, OP_SUB, OP_RETURN}, "f:1.125"},
        // e op x; two ints keep the int division, an int top meets a float.
        {{A, OP_LOCAL1_OP, OP_SUB, OP_RETURN}, "f:-0.5"},
        {{OP_IMM8, 7, OP_LOCAL1_OP, OP_DIV, OP_RETURN}, "i:3"},
        {{A, OP_IMM8, 7, OP_LOCAL1_OP, OP_DIV, OP_ADD, OP_RETURN}, "f:4.5"},
        {{A, OP_IMM8, 7, OP_LOCAL2_OP, OP_DIV, OP_ADD, OP_RETURN}, "f:15.5"},
        {{A, C, OP_LOCAL_OP, 5, OP_MUL, OP_SUB, OP_RETURN}, "f:0"},
        // e op (a op b): held, plain, an int top, two ints inside.
        {{A, OP_ARITH_LL_PUSH_OP, 0, BINOP_MUL, 2, OP_SUB, OP_RETURN}, "f:0.75"},
        {{OP_IMM8, 3, OP_ARITH_LL_PUSH_OP, 1, BINOP_MUL, 2, OP_SUB, OP_RETURN}, "f:2"},
        {{A, OP_IMM8, 3, OP_ARITH_LL_PUSH_OP, 0, BINOP_ADD, 2, OP_DIV, OP_ADD, OP_RETURN}, "f:3"},
        {{OP_IMM8, 7, OP_ARITH_LL_PUSH_OP, 1, BINOP_ADD, 5, OP_SUB, OP_RETURN}, "i:2"},
        // Misses: a zero divisor, a string.
        {{A, OP_ARITH_LL_PUSH_OP, 3, BINOP_MUL, 0, OP_DIV, OP_RETURN}, "E:1"},
        {{A, OP_LOCAL3_OP, OP_DIV, OP_RETURN}, "E:1"},
        {{OP_CONSTANT_LOCALN_OP, 0, 0, Z, OP_DIV, OP_RETURN}, "E:1"},
        {{OP_LOCAL_FLOAT_OP, 4, OP_CONSTANT, 0, 0, OP_MUL, OP_RETURN}, "E:3"},
        {{A, OP_LOCAL_OP, 4, OP_ADD, OP_RETURN}, "s:1.5s"},
        {{OP_CONSTANT_LOCAL_OP, 0, 0, OP_GET_LOCAL, 4, OP_ADD, OP_RETURN}, "s:0.25s"},
        // x = e op k: one held (into a new local and the local's own cell),
        // an int and a string pushed, two held, a zero divisor.
        {{A, C, OP_MUL, OP_CONSTANT_OP_SET_LOCAL, 0, 0, OP_ADD, OP_SET_LOCAL, 7, OP_GET_LOCAL, 7,
          OP_RETURN},
         "f:1"},
        {{A, C, OP_MUL, OP_SET_LOCAL, 7, OP_GET_LOCAL, 7, OP_CONSTANT_OP_SET_LOCAL, 0, 0, OP_SUB,
          OP_SET_LOCAL, 7, OP_GET_LOCAL, 7, OP_RETURN},
         "f:0.5"},
        {{B, OP_CONSTANT_OP_SET_LOCAL, 0, 0, OP_MUL, OP_SET_LOCAL, 7, OP_GET_LOCAL, 7, OP_RETURN},
         "f:0.5"},
        {{OP_GET_LOCAL, 4, OP_CONSTANT_OP_SET_LOCAL, 0, 0, OP_ADD, OP_SET_LOCAL, 7, OP_GET_LOCAL, 7,
          OP_RETURN},
         "s:s0.25"},
        {{A, C, OP_CONSTANT_OP_SET_LOCAL, 0, 0, OP_SUB, OP_SET_LOCAL, 7, OP_GET_LOCAL, 7, OP_ADD,
          OP_RETURN},
         "f:1.75"},
        {{A, C, OP_MUL, OP_CONSTANT_OP_SET_LOCAL, 1, 0, OP_DIV, OP_SET_LOCAL, 7, OP_GET_LOCAL, 7,
          OP_RETURN},
         "E:1"},
        // The slot taken from the CONSTANT's byte: its miss pushes the local.
        {{OP_LOCALN_FLOAT_OP, 1, 1, 0, OP_DIV, OP_RETURN}, "E:1"},
        {{A, OP_LOCALN_FLOAT_OP, 2, 1, 0, OP_DIV, OP_ADD, OP_RETURN}, "E:1"},
        // x = -x: a float the slot alone holds and a small int in place; a
        // float the caller shares, the end of the small ints, a string and a
        // held float below run the sequence.
        {{OP_CONSTANT, 0, 0, OP_SET_LOCAL, 7, OP_NEG_LOCAL, 7, OP_NEG, OP_SET_LOCAL, 7,
          OP_GET_LOCAL, 7, OP_RETURN},
         "f:-0.25"},
        {{OP_NEG_LOCALN, OP_NEG, OP_SET_LOCAL, 1, B, OP_RETURN}, "i:-2"},
        {{OP_NEG_LOCALN, OP_NEG, OP_SET_LOCAL, 0, A, OP_RETURN}, "f:-1.5"},
        {{OP_NEG_LOCAL, 6, OP_NEG, OP_SET_LOCAL, 6, OP_GET_LOCAL, 6, OP_RETURN},
         "I:1152921504606846976"},
        {{OP_NEG_LOCAL, 4, OP_NEG, OP_SET_LOCAL, 4, OP_GET_LOCAL, 4, OP_RETURN}, "E:3"},
        {{A, OP_NEG_LOCALN, OP_NEG, OP_SET_LOCAL, 1, B, OP_SUB, OP_RETURN}, "f:3.5"},
        {{A, OP_NEG_LOCALN, OP_NEG, OP_SET_LOCAL, 0, A, OP_SUB, OP_RETURN}, "f:3"},
        // Two locals emptied (empty, not nil): their float cells kept for the
        // next two float stores, which must not see each other's values; a
        // string released.
        {Then(emptied, {OP_GET_LOCAL, 8, OP_RETURN}), "e"},
        {Then(emptied, {A, OP_LOCAL1_OP, OP_ADD, OP_SET_LOCAL, 7, A, OP_LOCAL1_OP, OP_SUB,
                        OP_SET_LOCAL, 8, OP_GET_LOCAL, 7, OP_GET_LOCAL, 8, OP_DIV, OP_RETURN}),
         "f:-7"},
        {{OP_GET_LOCAL, 4, OP_SET_LOCAL, 9, OP_NIL_LOCALS, 9, OP_NIL_LOCAL, 9, OP_GET_LOCAL, 4,
          OP_RETURN},
         "s:s"},
        // e op k for a wide int k: small ints in place (a product wrapping, a
        // sum leaving the small range); a float and a string run the sequence.
        {{B, OP_IMM16_OP, 0xE8, 0x03, OP_MUL, OP_RETURN}, "i:2000"},
        {{OP_GET_LOCAL, 6, OP_IMM32_OP, 0xA0, 0x86, 0x01, 0x00, OP_MUL, OP_RETURN}, "i:0"},
        {{OP_GET_LOCAL, 6, OP_IMM16_OP, 0x18, 0xFC, OP_ADD, OP_RETURN}, "I:-1152921504606847976"},
        {{OP_IMM8, 7, OP_IMM16_OP, 0x18, 0xFC, OP_MOD, OP_IMM16_OP, 0xE8, 0x03, OP_SUB, OP_RETURN},
         "i:-993"},
        {{A, OP_IMM16_OP, 0xE8, 0x03, OP_MUL, OP_RETURN}, "f:1500"},
        {{OP_GET_LOCAL, 4, OP_IMM16_OP, 0xE8, 0x03, OP_ADD, OP_RETURN}, "s:s1000"},
        {{OP_GET_LOCAL, 4, OP_IMM32_OP, 0xA0, 0x86, 0x01, 0x00, OP_DIV, OP_RETURN}, "E:3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(Run(c.code, args, {0.25, 0.0}), c.expected);
    }
}

// A counted loop from counter to bound: the turns it takes and the counter
// it leaves.
struct LoopCase {
    const char* counter;
    const char* bound;
    const char* turns;
    const char* last;
};

// `for (; i < n; i++)` with its step, the emptying of none, one or two body
// locals and the back edge as one form: slot 0 the counter, slot 1 the bound,
// slot 2 the turns, slots 3 and 4 the body's locals (a copy of the counter).
// Each case returns the turns, the counter and slot 3 after the loop, which
// must be empty.  The quick path on small ints (over many quantum slices),
// and floats, the end of the small ints and a string bound or counter on the
// plain step and test.
TEST_P(JumpsTest, CountedLoopFormsStepAndTestAsThePlainLoop) {
    constexpr uint8_t kForms[] = {OP_INC_LT_LOOP, OP_INC_NIL_LT_LOOP, OP_INC_NILS_LT_LOOP};
    auto loop = [&](int locals, std::vector<uint8_t> result) {
        Asm m;
        m.label("test").op(OP_CMP_JUMP_LL).u8(0).u8(1).u8(CMP_LT).fwd("exit");
        m.op(OP_INC_LOCAL).u8(2);
        for (int k = 0; k < locals; k++) m.op(OP_GET_LOCAL0).op(OP_SET_LOCAL).u8(3 + k);
        m.op(kForms[locals]).u8(0).u8(1);
        if (locals == 1) m.u8(3).op(OP_LOOP);
        if (locals == 2) m.u8(3).op(OP_NIL_LOCAL).u8(4).op(OP_LOOP);
        m.back("test");
        m.label("exit");
        for (uint8_t b : result) m.u8(b);
        m.op(OP_RETURN);
        return m.bytes();
    };
    const LoopCase cases[] = {
        {"i:0", "i:3", "i:3", "i:3"},
        {"i:5", "i:3", "i:0", "i:5"},
        {"i:-2", "i:100000", "i:100002", "i:100000"},
        {"f:0.5", "i:3", "i:3", "f:3.5"},
        {"i:0", "f:2.5", "i:3", "i:3"},
        {"i:1152921504606846974", "I:1152921504606846977", "i:3", "I:1152921504606846977"},
        {"i:0", "s:x", "i:0", "i:0"},
        {"s:a", "s:b", "E:3", "E:3"},
    };
    for (int locals = 0; locals <= 2; locals++) {
        for (const LoopCase& c : cases) {
            SCOPED_TRACE(std::string(OpcodeName(kForms[locals])) + " " + c.counter + " < " +
                         c.bound);
            const std::vector<const char*> args = {c.counter, c.bound, "i:0"};
            EXPECT_EQ(Run(loop(locals, {OP_GET_LOCAL2}), args), c.turns);
            EXPECT_EQ(Run(loop(locals, {OP_GET_LOCAL0}), args), c.last);
            if (c.turns[0] != 'E') {
                EXPECT_EQ(Run(loop(locals, {OP_GET_LOCAL, 3}), args), "e");
            }
        }
    }
}

// A counted loop's end with one or two body locals emptied and its
// ITER_NEXT as one form: slot 0 the counter, slot 1 the bound (inclusive),
// slot 2 the turns, slot 3 a copy of the counter and slot 4 a float (a cell
// of its own each turn: the emptied one comes back as the spare).  Each case
// returns the turns, the counter and the emptied slots after the loop.
TEST_P(JumpsTest, CountedLoopEndFormsEmptyAndStepAsThePlainSequence) {
    auto loop = [&](bool two, std::vector<uint8_t> result) {
        Asm m;
        m.label("body").op(OP_INC_LOCAL).u8(2).op(OP_GET_LOCAL0).op(OP_SET_LOCAL).u8(3);
        m.op(OP_CONSTANT).u8(0).u8(0).op(OP_SET_LOCAL).u8(4);
        if (two) m.op(OP_NILS_ITER_NEXT).u8(3).op(OP_NIL_LOCAL).u8(4);
        if (!two) m.op(OP_NIL_ITER_NEXT).u8(4);
        m.op(OP_ITER_NEXT).u8(0).u8(1).abs("body");
        for (uint8_t b : result) m.u8(b);
        m.op(OP_RETURN);
        return m.bytes();
    };
    const LoopCase cases[] = {
        {"i:0", "i:3", "i:4", "i:3"},
        {"i:5", "i:3", "i:1", "i:5"},
        {"i:-2", "i:100000", "i:100003", "i:100000"},
        {"i:1152921504606846974", "I:1152921504606846977", "i:4", "I:1152921504606846977"},
    };
    for (bool two : {false, true}) {
        for (const LoopCase& c : cases) {
            SCOPED_TRACE(std::string(two ? "NILS_ITER_NEXT " : "NIL_ITER_NEXT ") + c.counter +
                         " to " + c.bound);
            const std::vector<const char*> args = {c.counter, c.bound, "i:0"};
            EXPECT_EQ(Run(loop(two, {OP_GET_LOCAL2}), args, {0.25}), c.turns);
            EXPECT_EQ(Run(loop(two, {OP_GET_LOCAL0}), args, {0.25}), c.last);
            EXPECT_EQ(Run(loop(two, {OP_GET_LOCAL, 4}), args, {0.25}), "e");
            EXPECT_EQ(Run(loop(two, {OP_GET_LOCAL3}), args, {0.25}), two ? "e" : c.last);
        }
    }
}

// A raise in the general path of any of the local arithmetic forms inside a
// try is caught there: nothing after the failing instruction runs.
TEST_P(JumpsTest, RaisingLocalArithmeticTakesTheFlagPathIntoTheUnwinder) {
    struct Case {
        const char* name;
        std::vector<uint8_t> instruction;  // slot 0 holds a float, slot 1 the int 2
        int64_t code;
    } cases[] = {
        {"ARITH_IMM8", {OP_GET_LOCAL0, OP_ARITH_IMM8, BINOP_DIV, 0, OP_POP}, ERR_DIV_BY_ZERO},
        {"ARITH_L_IMM8", {OP_ARITH_L_IMM8, 0, BINOP_MOD, 0, OP_POP}, ERR_MOD_BY_ZERO},
        {"ARITH_LL_PUSH", {OP_ARITH_LL_PUSH, 0, BINOP_AND, 1, OP_POP}, ERR_INVALID_ARGUMENTS},
        {"ARITH_LC", {OP_ARITH_LC, 0, BINOP_DIV, 0}, ERR_DIV_BY_ZERO},
        {"ARITH_LL", {OP_ARITH_LL, 0, BINOP_SHL, 1}, ERR_INVALID_ARGUMENTS},
        {"ARITH_L", {OP_ONE, OP_ARITH_L, 0, BINOP_OR}, ERR_INVALID_ARGUMENTS},
        {"operator byte 12", {OP_ARITH_LL_PUSH, 1, 12, 1, OP_POP}, ERR_RUNTIME},
        {"DIV", {OP_GET_LOCAL0, OP_NIL, OP_DIV, OP_POP}, ERR_DIV_BY_ZERO},
        {"NEG", {OP_NIL, OP_NEG, OP_POP}, ERR_INVALID_ARGUMENTS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // try { <instruction>; slot 2 += 1 } catch (slot 3) { slot 2 += 10 }; return slot 2
        Asm m;
        m.op(OP_TRY_BEGIN).abs("catch").u8(3).abs("finally");
        for (uint8_t b : c.instruction) m.u8(b);
        m.op(OP_INC_LOCAL).u8(2).op(OP_TRY_END);
        m.label("catch").op(OP_CATCH_BEGIN).op(OP_ARITH_LC).u8(2).u8(BINOP_ADD).i8(10);
        m.op(OP_CATCH_END);
        m.label("finally").op(OP_FINALLY_BEGIN).op(OP_FINALLY_END);
        m.op(OP_GET_LOCAL2).op(OP_RETURN);
        Value fn = test::Function("f", 4, m.bytes());
        EXPECT_EQ(Outcome(fn, {MakeFloat(1.5), MakeInt(2), MakeInt(0), NilValue()}), "i:10");
        EXPECT_EQ(rf->tryIndex, -1);
        EXPECT_EQ(g_rt.stack.top, 0u);
        ReleaseValue(fn);
    }
}

struct GlobalsTest : JumpsTest {
    Scope* inner = nullptr;
    void TearDown() override {
        ReleaseScope(inner);
        JumpsTest::TearDown();
    }
    // A function running in a scope of its own below the root scope.
    Value InnerFunction(const std::vector<uint8_t>& code, int arity = 1) {
        if (!inner) inner = NewChildScope(g_rootScope);
        Value fn = test::Function("g", arity, code);
        GetFunctionRecord(fn)->scope = inner;
        return fn;
    }
};

TEST_P(GlobalsTest, DefineWarnsWhenRebindingOrShadowing) {
    Chunk* chunk = nullptr;
    Value fn = test::Function("g", 1, {}, 4, &chunk);
    const uint16_t name = test::AddConst(chunk, NewString("answer"));
    const std::vector<uint8_t> define = {OP_GET_LOCAL0,  OP_DEFINE_GLOBAL, test::Lo(name),
                                         test::Hi(name), OP_GET_GLOBAL,    test::Lo(name),
                                         test::Hi(name), OP_RETURN};
    test::SetCode(chunk, define);
    std::string first, second;
    first = test::CaptureStderr([&] { EXPECT_EQ(Outcome(fn, {MakeInt(41)}), "i:41"); });
    second = test::CaptureStderr([&] { EXPECT_EQ(Outcome(fn, {MakeInt(42)}), "i:42"); });
    EXPECT_EQ(first.find("Global"), std::string::npos);
    EXPECT_NE(second.find("Global 'answer' already defined. Rebound."), std::string::npos);
    EXPECT_EQ(LookupInScope(g_rootScope, HashName("answer")), MakeInt(42));

    // The same name defined from an inner scope shadows the root's binding.
    Value innerFn = InnerFunction({});
    Chunk* innerChunk = GetFunctionRecord(innerFn)->chunk;
    const uint16_t innerName = test::AddConst(innerChunk, NewString("answer"));
    test::SetCode(innerChunk, {OP_GET_LOCAL0, OP_DEFINE_GLOBAL, test::Lo(innerName),
                               test::Hi(innerName), OP_NIL, OP_RETURN});
    std::string third =
        test::CaptureStderr([&] { EXPECT_EQ(Outcome(innerFn, {MakeInt(7)}), "n"); });
    EXPECT_NE(third.find("Global 'answer' shadows an outer definition."), std::string::npos);
    EXPECT_EQ(FindInScope(inner, HashName("answer")), MakeInt(7));
    EXPECT_EQ(LookupInScope(g_rootScope, HashName("answer")), MakeInt(42));
    ReleaseValue(innerFn);
    ReleaseValue(fn);
}

TEST_P(GlobalsTest, GetAndSetFollowTheScopeChain) {
    DefineInScope(g_rootScope, HashName("counter"), MakeInt(1));
    Value fn = InnerFunction({});
    Chunk* chunk = GetFunctionRecord(fn)->chunk;
    const uint16_t counter = test::AddConst(chunk, NewString("counter"));
    const uint16_t missing = test::AddConst(chunk, NewString("nowhere"));
    // counter = arg; return [nowhere, counter] as nowhere == nil and counter.
    test::SetCode(chunk, Asm()
                             .op(OP_GET_LOCAL0)
                             .op(OP_SET_GLOBAL)
                             .u16(counter)
                             .op(OP_GET_GLOBAL)
                             .u16(missing)
                             .op(OP_NIL)
                             .op(OP_EQUAL)
                             .op(OP_JUMP_IF_FALSE)
                             .fwd("bad")
                             .op(OP_GET_GLOBAL)
                             .u16(counter)
                             .op(OP_RETURN)
                             .label("bad")
                             .op(OP_NIL)
                             .op(OP_RETURN)
                             .bytes());
    // A shared boxed number is copied before it is stored.
    Value shared = MakeFloat(2.5);
    RetainValue(shared);
    EXPECT_EQ(Outcome(fn, {shared}), "f:2.5");
    Value stored = LookupInScope(g_rootScope, HashName("counter"));
    EXPECT_NE(stored, shared);
    EXPECT_EQ(FindInScope(inner, HashName("counter")), VALUE_NONE);  // the root's binding took it
    ReleaseValue(shared);

    // Assigning a name bound nowhere defines nothing and only warns.
    Value lost = InnerFunction({});
    Chunk* lostChunk = GetFunctionRecord(lost)->chunk;
    const uint16_t ghost = test::AddConst(lostChunk, NewString("ghost"));
    test::SetCode(lostChunk, {OP_GET_LOCAL0, OP_SET_GLOBAL, test::Lo(ghost), test::Hi(ghost),
                              OP_GET_GLOBAL, test::Lo(ghost), test::Hi(ghost), OP_RETURN});
    std::string err = test::CaptureStderr([&] { EXPECT_EQ(Outcome(lost, {MakeInt(3)}), "n"); });
    EXPECT_NE(err.find("Attempt to set undefined variable with hash"), std::string::npos);
    ReleaseValue(lost);
    ReleaseValue(fn);
}

TEST_P(GlobalsTest, AssigningAConstantObjectRaises) {
    DefineInScope(g_rootScope, HashName("config"), MakeInt(0));
    Chunk* chunk = nullptr;
    Value fn = test::Function("g", 1, {}, 4, &chunk);
    const uint16_t name = test::AddConst(chunk, NewString("config"));
    test::SetCode(
        chunk, {OP_GET_LOCAL0, OP_SET_GLOBAL, test::Lo(name), test::Hi(name), OP_NIL, OP_RETURN});
    Value frozen = NewObject();
    AsCell(frozen)->flags |= CELL_CONST;
    RetainValue(frozen);
    EXPECT_EQ(Outcome(fn, {frozen}), "E:19");
    EXPECT_EQ(LookupInScope(g_rootScope, HashName("config")), MakeInt(0));
    EXPECT_EQ(AsCell(frozen)->refCount, 1);
    ReleaseValue(frozen);
    ReleaseValue(fn);
}

const auto kDispatchName = [](const auto& info) {
    return std::string(info.param == &Execute ? "Threaded" : "Switch");
};
INSTANTIATE_TEST_SUITE_P(Dispatch, JumpsTest, ::testing::Values(&Execute, &ExecuteSwitched),
                         kDispatchName);
INSTANTIATE_TEST_SUITE_P(Dispatch, GlobalsTest, ::testing::Values(&Execute, &ExecuteSwitched),
                         kDispatchName);

}  // namespace
}  // namespace pelkor

// The same dispatch body, built as a plain switch.
#define PELKOR_SWITCH_DISPATCH 1
#define PELKOR_EXECUTE_NAME ExecuteSwitched
#include "vm/interp.cpp"
