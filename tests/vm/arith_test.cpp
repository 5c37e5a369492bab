// The constant, stack, arithmetic and comparison instructions on hand-built
// chunks: one table of operator cases over tagged and boxed ints, floats,
// strings, chars, bools and other kinds with their exact results and errors,
// the constants and immediates, approximate equality, the is-test, text
// concatenation, multiply-add and float-cell reuse.  Everything runs through
// the threaded dispatch and again through the switch form of the same body.
#include <string>
#include <vector>

#include "core/class.h"
#include "dispatch_test_support.h"

namespace pelkor {
// Feeds small bytecode functions to two interpreter entry points and compares what comes back with
// literal text. Operand turns notation such as i:5 into a value, Function wraps the opcodes, and
// Outcome runs them and renders the result or the error. Tests that must look at a cell, a frame
// or a pending error use Call instead and, after a failure, clean up the shared runtime
// themselves. A call uses up one reference to each argument, whereas the function stays with the
// test, which releases it. The second entry point comes from the include that closes the file.
void ExecuteSwitched(int32_t mode);

namespace {

using test::Asm;
using test::Describe;
using test::Operand;

struct ArithTest : test::DispatchFixture, ::testing::WithParamInterface<test::ExecuteFn> {
    // Declaring this two-argument form hides the base class's Outcome, so the body must name
    // DispatchFixture explicitly. It supplies the entry point under test; code that uses Call has
    // to pass GetParam() itself.
    std::string Outcome(Value fn, std::vector<Value> args) {
        return DispatchFixture::Outcome(fn, std::move(args), GetParam());
    }
};

// Operands and result share one notation: a kind prefix, then a colon and the value where there is
// one. The prefix tells i (tagged integer) from I (boxed integer), so a result in the wrong
// representation fails even when the number is right. An expected E:1 is not a value but an error
// code, here the one for division by zero.
struct BinaryCase {
    uint8_t op;
    const char* a;
    const char* b;
    const char* expected;
};

// a op b, with a pushed first.
const BinaryCase kBinary[] = {
    // Small integers, the fast paths.
    {OP_ADD, "i:2", "i:3", "i:5"},
    {OP_ADD, "i:576460752303423488", "i:576460752303423488", "I:1152921504606846976"},
    {OP_SUB, "i:-1152921504606846976", "i:1", "I:-1152921504606846977"},
    {OP_MUL, "i:3037000500", "i:3037000500", "I:-9223372036709301616"},
    {OP_MUL, "i:-4", "i:5", "i:-20"},
    {OP_DIV, "i:7", "i:2", "i:3"},
    {OP_DIV, "i:-7", "i:2", "i:-3"},
    {OP_MOD, "i:-7", "i:2", "i:-1"},
    {OP_MOD, "i:7", "i:-2", "i:1"},
    {OP_DIV, "i:1", "i:0", "E:1"},
    {OP_MOD, "i:1", "i:0", "E:2"},
    {OP_AND, "i:12", "i:10", "i:8"},
    {OP_OR, "i:12", "i:10", "i:14"},
    {OP_XOR, "i:12", "i:10", "i:6"},
    {OP_SHL, "i:1", "i:64", "i:1"},
    {OP_SHL, "i:1", "i:-1", "I:-9223372036854775808"},
    {OP_SHR, "i:-8", "i:1", "i:-4"},
    {OP_USHR, "i:-1", "i:60", "i:15"},
    {OP_POW, "i:2", "i:10", "i:1024"},
    {OP_POW, "i:2", "i:-1", "i:0"},
    {OP_POW, "i:-1", "i:-3", "i:-1"},
    {OP_POW, "i:0", "i:0", "i:1"},
    // Boxed integers take the general path and come back tagged when small.
    {OP_ADD, "I:2305843009213693952", "i:1", "I:2305843009213693953"},
    {OP_SUB, "I:2305843009213693952", "I:2305843009213693952", "i:0"},
    {OP_DIV, "I:2305843009213693952", "i:2", "I:1152921504606846976"},
    {OP_DIV, "I:2305843009213693952", "i:0", "E:1"},
    {OP_MOD, "I:2305843009213693952", "I:0", "E:2"},
    {OP_ADD, "I:9223372036854775807", "i:1", "I:-9223372036854775808"},
    {OP_AND, "I:2305843009213693953", "i:3", "i:1"},
    // Floats and mixed numbers.
    {OP_ADD, "f:1.5", "i:2", "f:3.5"},
    {OP_MUL, "f:1.5", "f:2", "f:3"},
    {OP_DIV, "i:1", "f:4", "f:0.25"},
    {OP_MOD, "f:7.5", "i:2", "f:1.5"},
    {OP_MOD, "f:-7.5", "i:2", "f:-1.5"},
    {OP_POW, "f:2", "f:0.5", "f:1.4142135623730951"},
    {OP_DIV, "f:1.5", "f:0", "E:1"},
    {OP_DIV, "f:1.5", "f:-0", "E:1"},
    {OP_MOD, "f:1.5", "f:0", "E:2"},
    {OP_DIV, "i:1", "f:nan", "f:nan"},
    {OP_SUB, "f:inf", "f:inf", "f:nan"},
    {OP_AND, "f:1.5", "i:1", "E:3"},
    {OP_SHL, "i:1", "f:2", "E:3"},
    // Chars and bools are integer-like; a zero of any kind divides by zero.
    {OP_ADD, "c:97", "i:1", "i:98"},
    {OP_ADD, "c:97", "c:98", "s:ab"},
    {OP_ADD, "b:1", "i:1", "i:2"},
    {OP_DIV, "i:1", "b:0", "E:1"},
    {OP_DIV, "i:1", "c:0", "E:1"},
    {OP_DIV, "i:1", "s:x", "E:1"},
    {OP_MOD, "i:1", "n", "E:2"},
    // Strings and other kinds.
    {OP_ADD, "s:ab", "i:1", "s:ab1"},
    {OP_ADD, "i:1", "s:ab", "s:1ab"},
    {OP_ADD, "s:ab", "n", "s:abnull"},
    {OP_ADD, "s:x", "b:1", "s:xtrue"},
    {OP_ADD, "s:x", "f:2.5", "s:x2.5"},
    {OP_SUB, "s:ab", "i:1", "E:3"},
    {OP_MUL, "s:ab", "s:cd", "E:3"},
    {OP_XOR, "s:ab", "i:1", "E:3"},
    {OP_SUB, "n", "i:1", "E:3"},
    // Comparisons.
    {OP_EQUAL, "i:1", "i:1", "b:1"},
    {OP_EQUAL, "i:1", "f:1", "b:1"},
    {OP_EQUAL, "I:2305843009213693952", "I:2305843009213693952", "b:1"},
    {OP_NOT_EQUAL, "i:1", "s:1", "b:1"},
    {OP_EQUAL, "s:abc", "s:abc", "b:1"},
    {OP_EQUAL, "o", "o", "b:0"},
    {OP_EQUAL, "n", "n", "b:1"},
    {OP_EQUAL, "f:nan", "f:nan", "b:0"},
    {OP_NOT_EQUAL, "f:nan", "f:nan", "b:1"},
    {OP_LESS, "i:-5", "i:3", "b:1"},
    {OP_LESS, "s:abc", "s:abd", "b:1"},
    {OP_LESS, "s:ab", "s:abc", "b:1"},
    {OP_LESS_EQUAL, "c:97", "i:97", "b:1"},
    {OP_GREATER, "I:2305843009213693952", "i:5", "b:1"},
    {OP_GREATER, "f:2.5", "i:2", "b:1"},
    {OP_GREATER_EQUAL, "i:2", "f:2.5", "b:0"},
    {OP_GREATER_EQUAL, "f:nan", "i:0", "b:0"},
    {OP_LESS, "s:a", "i:1", "b:0"},
    {OP_GREATER, "s:a", "i:1", "b:0"},
    // Approximate equality.
    {OP_APPROX_EQ, "i:100", "i:101", "b:1"},
    {OP_APPROX_EQ, "i:100", "i:102", "b:0"},
    {OP_APPROX_EQ, "i:0", "f:1e-10", "b:1"},
    {OP_APPROX_EQ, "s:Hello", "s:hELLO", "b:1"},
    {OP_APPROX_EQ, "s:Hello", "s:Hellp", "b:0"},
    {OP_APPROX_EQ, "i:1", "f:1", "b:1"},
    {OP_APPROX_EQ, "c:1", "i:1", "b:0"},
    {OP_APPROX_EQ, "f:inf", "f:inf", "b:1"},
    {OP_APPROX_EQ, "f:inf", "f:-inf", "b:0"},
    {OP_APPROX_EQ, "f:inf", "i:1", "b:0"},
    {OP_APPROX_EQ, "f:nan", "f:nan", "b:0"},
    {OP_APPROX_EQ, "I:2305843009213693952", "I:2305843009213693953", "b:1"},
    // Text concatenation.
    {OP_CONCAT, "s:ab", "i:5", "s:ab5"},
    {OP_CONCAT, "s:abcd", "s:efgh", "s:abcdefgh"},
    {OP_CONCAT, "f:1.5", "c:65", "s:1.5A"},
    {OP_CONCAT, "n", "b:0", "s:nullfalse"},
};

TEST_P(ArithTest, BinaryOperatorsGiveExactResultsAndErrors) {
    // A worked wrap from the table: 3037000500 squared is 9223372037000250000, above the signed
    // 64-bit maximum, and subtracting 2^64 leaves -9223372036709301616. Shift counts wrap as well:
    // 1 shifted left by 64 stays 1, and a count of -1 acts as 63.
    for (const BinaryCase& c : kBinary) {
        SCOPED_TRACE(std::string(OpcodeName(c.op)) + " " + c.a + " " + c.b);
        Value fn = test::Function("op", 2, {OP_GET_LOCAL0, OP_GET_LOCAL1, c.op, OP_RETURN});
        // Adding 576460752303423488 (2^59) to itself gives 2^60, which no longer fits the tagged
        // form, so that row expects I:. In the other direction, 2^61 minus 2^61 starts from two
        // boxed cells and must come back as the tagged i:0.
        EXPECT_EQ(Outcome(fn, {Operand(c.a), Operand(c.b)}), c.expected);
        ReleaseValue(fn);
    }
}

TEST_P(ArithTest, ErrorsCarryTheirMessages) {
    struct Case {
        // Each program ends with the failing opcode followed by OP_RETURN, which makes code.size()
        // - 1 the offset just past the failure: for OP_GET_LOCAL0, OP_NEG, OP_RETURN that is 2. A
        // new case must keep this shape or the ip check below no longer holds.
        std::vector<uint8_t> code;
        std::vector<const char*> args;
        int64_t code_;
        const char* text;
    } cases[] = {
        {{OP_GET_LOCAL0, OP_NEG, OP_RETURN},
         {"b:1"},
         3,
         "Cannot negate non-numeric value (got bool)"},
        {{OP_GET_LOCAL0, OP_NEG, OP_RETURN},
         {"s:x"},
         3,
         "Cannot negate non-numeric value (got string)"},
        {{OP_GET_LOCAL0, OP_GET_LOCAL1, OP_AND, OP_RETURN},
         {"f:1.5", "i:1"},
         3,
         "Operator '&' requires integer operands (got float and int)"},
        {{OP_GET_LOCAL0, OP_GET_LOCAL1, OP_DIV, OP_RETURN}, {"i:1", "i:0"}, 1, "Division by zero"},
        {{OP_GET_LOCAL0, OP_GET_LOCAL1, OP_MOD, OP_RETURN}, {"f:1", "s:"}, 2, "Modulo by zero"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Value fn = test::Function("op", int(c.args.size()), c.code);
        std::vector<Value> args;
        for (const char* a : c.args) args.push_back(Operand(a));
        EXPECT_EQ(Call(fn, args, GetParam()), VALUE_NONE);
        EXPECT_EQ(PendingCode(), c.code_);
        EXPECT_EQ(PendingText(), c.text);
        // The raise reports the failing instruction: the ip is just past it.
        EXPECT_EQ(rf->frames[rf->depth - 1].ip, uint32_t(c.code.size() - 1));
        // The frame of the failed call is still in place, as the ip check relies on. The pending
        // error, the frames and any operands left behind have to go before the next case, which
        // shares this state.
        ClearPending();
        UnwindTo(0, 0, -1);
        while (g_rt.stack.top > 0) DropOperand();
        ReleaseValue(fn);
    }
}

// Negating the smallest tagged integer, -2^60, gives 2^60 and so needs a box, while negating the
// smallest 64-bit integer wraps to itself. Negating f:0 must give f:-0; computing 0 - x instead
// would lose the sign, since 0 - 0 is +0. Chars are refused here with error 3, although binary ADD
// takes them as integers.
TEST_P(ArithTest, UnaryOperators) {
    struct Case {
        uint8_t op;
        const char* v;
        const char* expected;
    } cases[] = {
        {OP_NEG, "i:5", "i:-5"},
        {OP_NEG, "i:-1152921504606846976", "I:1152921504606846976"},
        {OP_NEG, "I:-9223372036854775808", "I:-9223372036854775808"},
        {OP_NEG, "I:2305843009213693952", "I:-2305843009213693952"},
        {OP_NEG, "f:1.5", "f:-1.5"},
        {OP_NEG, "f:0", "f:-0"},
        {OP_NEG, "c:65", "E:3"},
        {OP_NEG, "n", "E:3"},
        {OP_BITNOT, "i:0", "i:-1"},
        {OP_BITNOT, "I:2305843009213693952", "I:-2305843009213693953"},
        {OP_BITNOT, "f:1.5", "E:3"},
        {OP_BITNOT, "b:1", "E:3"},
        {OP_NOT, "i:0", "b:1"},
        {OP_NOT, "i:3", "b:0"},
        {OP_NOT, "n", "b:1"},
        {OP_NOT, "s:", "b:1"},
        {OP_NOT, "s:x", "b:0"},
        {OP_NOT, "f:0", "b:1"},
        {OP_NOT, "o", "b:1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(OpcodeName(c.op)) + " " + c.v);
        Value fn = test::Function("op", 1, {OP_GET_LOCAL0, c.op, OP_RETURN});
        EXPECT_EQ(Outcome(fn, {Operand(c.v)}), c.expected);
        ReleaseValue(fn);
    }
}

// Integer immediates follow their opcode low byte first and are sign-extended. The bytes 0x00 0x80
// read as 0x8000, which is -32768 in 16 bits, and 0x60 0x79 0xFE 0xFF read as 0xFFFE7960, which is
// -100000.
TEST_P(ArithTest, ConstantsAndImmediates) {
    // The same pushes, read back one by one.
    struct Case {
        std::vector<uint8_t> code;
        const char* expected;
    } cases[] = {
        {{OP_IMM8, 0xFF, OP_RETURN}, "i:-1"},
        {{OP_IMM16, 0x00, 0x80, OP_RETURN}, "i:-32768"},
        {{OP_IMM32, 0x60, 0x79, 0xFE, 0xFF, OP_RETURN}, "i:-100000"},
        {{OP_IMM_CHAR, 0x41, 0, 0, 0, OP_RETURN}, "c:65"},
        {{OP_TRUE, OP_RETURN}, "b:1"},
        {{OP_FALSE, OP_RETURN}, "b:0"},
        {{OP_NEG_ONE, OP_RETURN}, "i:-1"},
        {{OP_ONE, OP_DUP, OP_ADD, OP_RETURN}, "i:2"},
        {{OP_NIL, OP_RETURN}, "n"},
    };
    for (const Case& c : cases) {
        Value k = test::Function("k", 0, c.code);
        EXPECT_EQ(Outcome(k, {}), c.expected);
        ReleaseValue(k);
    }
    // A pooled string is pushed as a copy; any other constant as itself.
    Chunk* chunk = nullptr;
    Value fn = test::Function("k", 0, {}, 4, &chunk);
    const uint16_t text = test::AddConst(chunk, NewString("pooled text"));
    const uint16_t big = test::AddConst(chunk, MakeInt(int64_t(1) << 62));
    test::SetCode(chunk, {OP_CONSTANT, test::Lo(text), test::Hi(text), OP_RETURN});
    Value r = Call(fn, {}, GetParam());
    EXPECT_EQ(Describe(r), "s:pooled text");
    EXPECT_NE(r, chunk->constants[text]);
    ReleaseValue(r);
    test::SetCode(chunk, {OP_CONSTANT, test::Lo(big), test::Hi(big), OP_RETURN});
    r = Call(fn, {}, GetParam());
    EXPECT_EQ(r, chunk->constants[big]);
    // One reference belongs to the pool and one to r. With a count of 1 here, the release below
    // would free a constant that the pool still points to.
    EXPECT_EQ(AsCell(r)->refCount, 2);
    ReleaseValue(r);
    ReleaseValue(fn);
}

TEST_P(ArithTest, StringConstantCopiesAreIndependentOfThePool) {
    // s = "abcdefgh" (pooled); s += 5 appends in place to the copy.
    Chunk* chunk = nullptr;
    Value fn = test::Function("k", 0, {}, 4, &chunk);
    const uint16_t text = test::AddConst(chunk, NewString("abcdefgh"));
    // After the append, slot 0 holds abcdefgh5. The second OP_CONSTANT then loads the same pool
    // entry for slot 1, and joining the two gives abcdefgh5abcdefgh. Had the append changed the
    // pooled string, the second half would end in 5 as well.
    test::SetCode(chunk, Asm()
                             .op(OP_CONSTANT)
                             .u16(text)
                             .op(OP_SET_LOCAL0)
                             .op(OP_ARITH_LC)
                             .u8(0)
                             .u8(BINOP_ADD)
                             .i8(5)
                             .op(OP_CONSTANT)
                             .u16(text)
                             .op(OP_SET_LOCAL1)
                             .op(OP_GET_LOCAL0)
                             .op(OP_GET_LOCAL1)
                             .op(OP_CONCAT_N)
                             .u8(2)
                             .op(OP_RETURN)
                             .bytes());
    EXPECT_EQ(Outcome(fn, {}), "s:abcdefgh5abcdefgh");
    EXPECT_EQ(Describe(chunk->constants[text]), "s:abcdefgh");
    ReleaseValue(fn);
}

TEST_P(ArithTest, ConcatenationBuildsInlineStringsUpToSevenBytes) {
    struct Case {
        std::vector<const char*> pieces;
        const char* expected;
        bool inlineForm;
    } cases[] = {
        {{"s:ab", "i:5"}, "s:ab5", true},
        {{"s:abcd", "s:efgh"}, "s:abcdefgh", false},
        {{"s:abc", "s:de", "i:12"}, "s:abcde12", true},
        {{"s:abc", "s:de", "i:123"}, "s:abcde123", false},
        {{"i:1", "c:66", "b:1", "n"}, "s:1Btruenull", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        const uint32_t n = uint32_t(c.pieces.size());
        Asm m;
        for (uint32_t i = 0; i < n; i++) m.op(OP_GET_LOCAL).u8(i);
        // Both concatenation opcodes have to respect the same limit, so two pieces go through
        // OP_CONCAT and longer lists through OP_CONCAT_N with its count byte. At the limit, abc,
        // de and 12 make seven bytes and stay inline; with 123 as the last piece there are eight,
        // and the inline flag must be clear.
        if (n == 2) {
            m.op(OP_CONCAT);
        } else {
            m.op(OP_CONCAT_N).u8(n);
        }
        m.op(OP_RETURN);
        Value fn = test::Function("cat", int(n), m.bytes());
        std::vector<Value> args;
        for (const char* p : c.pieces) args.push_back(Operand(p));
        Value r = Call(fn, args, GetParam());
        ASSERT_TRUE(IsString(r));
        EXPECT_EQ(Describe(r), c.expected);
        EXPECT_EQ((AsCell(r)->flags & CELL_INLINE) != 0, c.inlineForm);
        // The flag is read before StringHash is called, so it shows the state in which the
        // concatenation left the cell.
        EXPECT_TRUE(AsCell(r)->flags & CELL_HASH_STALE);
        // The stale hash is computed on demand and matches the text's.
        EXPECT_EQ(StringHash(AsCell(r)), HashName(c.expected + 2));
        ReleaseValue(r);
        ReleaseValue(fn);
    }
}

// The product is rounded before the addition. 0.1 * 0.1 rounds to 0.010000000000000002, and taking
// 0.01 away leaves 1.7347234759768071e-18; a fused operation with a single rounding would leave a
// different remainder, so replacing the two steps with std::fma would fail here.
TEST_P(ArithTest, MultiplyAddOfLocals) {
    struct Case {
        std::vector<const char*> xyz;
        const char* expected;
    } cases[] = {
        {{"i:2", "i:3", "i:1"}, "i:7"},
        {{"i:2", "i:3", "f:1.5"}, "f:7.5"},
        {{"I:4611686018427387904", "i:4", "i:5"}, "i:5"},  // 2^62 * 4 wraps to 0
        {{"f:0.1", "f:0.1", "f:-0.01"}, "f:1.7347234759768071e-18"},
        // Other kinds: what the multiply and then the add give.
        {{"i:2", "s:3", "i:1"}, "E:3"},
        {{"n", "i:3", "i:1"}, "E:3"},
        {{"i:2", "i:3", "s:x"}, "s:6x"},
        {{"i:2", "i:3", "n"}, "s:6null"},
        {{"c:2", "b:1", "i:1"}, "i:3"},
    };
    // slot 3 = slot 0 * slot 1 + slot 2; the destination starts as 99.
    const std::vector<uint8_t> code = {OP_IMM8, 99, OP_SET_LOCAL3, OP_ARITH_FMA_LLL, 3, 0,
                                       1,       2,  OP_GET_LOCAL3, OP_RETURN};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        Value fn = test::Function("fma", 4, code);
        std::vector<Value> args;
        for (const char* p : c.xyz) args.push_back(Operand(p));
        args.push_back(NilValue());
        // The rows that fail do so in the multiply, since adding a string or nil to the product 6
        // gives text instead of an error. Finding 99 still in slot 3 shows that a failed multiply
        // writes nothing to the destination.
        if (c.expected[0] == 'E') {
            EXPECT_EQ(Call(fn, args, GetParam()), VALUE_NONE);
            EXPECT_EQ(PendingCode(), ERR_INVALID_ARGUMENTS);
            EXPECT_EQ(rf->frames[rf->depth - 1].slots[3], MakeInt(99));  // unchanged
            ClearPending();
            UnwindTo(0, 0, -1);
            while (g_rt.stack.top > 0) DropOperand();
        } else {
            EXPECT_EQ(Outcome(fn, args), c.expected);
        }
        ReleaseValue(fn);
    }
}

TEST_P(ArithTest, FloatChainsReuseOneTemporaryCell) {
    // ((a * b) + b) - b: the product needs a new cell; the two later steps
    // write into that temporary, which nothing else holds.
    Value fn = test::Function("chain", 2,
                              {OP_GET_LOCAL0, OP_GET_LOCAL1, OP_MUL, OP_GET_LOCAL1, OP_ADD,
                               OP_GET_LOCAL1, OP_SUB, OP_RETURN});
    Value a = MakeFloat(1.5), b = MakeFloat(2.0);
    // Read only after both operands exist, since float values live in cells and would be counted.
    // The run then puts 1.5 * 2 = 3 in a new cell, and 3 + 2 = 5 and 5 - 2 = 3 are written over
    // it. The cell of b cannot be reused that way, because slot 1 still holds it.
    const uint64_t before = g_allocator->cellsCreated;
    Value r = Call(fn, {a, b}, GetParam());
    EXPECT_EQ(g_allocator->cellsCreated - before, 1u);
    EXPECT_EQ(Describe(r), "f:3");
    EXPECT_EQ(AsCell(r)->refCount, 1);
    ReleaseValue(r);
    ReleaseValue(fn);
}

TEST_P(ArithTest, IsTestWalksUpToSevenAncestors) {
    // Classes C0 <- C1 <- ... <- C8, each the parent of the next, bound by name.
    std::vector<Value> classes;
    // A class refers to its parent by name hash and not by pointer, so each one must be defined in
    // the root scope under that same hash for the walk to find it. C0 is given no parentHash and
    // ends the chain.
    for (int i = 0; i <= 8; i++) {
        Value cls = NewClass();
        const std::string name = "C" + std::to_string(i);
        GetClassRecord(cls)->name = NewString(name.c_str());
        if (i > 0)
            GetClassRecord(cls)->parentHash = HashName(("C" + std::to_string(i - 1)).c_str());
        RetainValue(cls);
        DefineInScope(g_rootScope, HashName(name.c_str()), cls);
        classes.push_back(cls);
    }
    Value instance = NewInstance(classes[8]);
    Value is = test::Function("is", 2, {OP_GET_LOCAL1, OP_GET_LOCAL0, OP_CMP_IS, OP_RETURN});
    // The distance from the instance's own class is 8 - k: C1 at distance 7 is the last match, and
    // C0 at distance 8 is out of reach although it is a real ancestor.
    for (int k = 8; k >= 0; k--) {
        SCOPED_TRACE(k);
        RetainValue(instance);
        RetainValue(classes[k]);
        // The instance's own class and seven ancestors: C8 .. C1; C0 is the eighth.
        EXPECT_EQ(Outcome(is, {instance, classes[k]}), k >= 1 ? "b:1" : "b:0");
    }
    RetainValue(classes[3]);
    RetainValue(classes[3]);
    EXPECT_EQ(Outcome(is, {classes[3], classes[3]}), "b:1");  // a class is itself
    // With a class on both sides, the top operand (the source's left one) is
    // the class: C2 is tested against C3's chain.
    RetainValue(classes[2]);
    RetainValue(classes[3]);
    EXPECT_EQ(Outcome(is, {classes[2], classes[3]}), "b:1");
    RetainValue(classes[3]);
    RetainValue(classes[2]);
    EXPECT_EQ(Outcome(is, {classes[3], classes[2]}), "b:0");
    EXPECT_EQ(Outcome(is, {Operand("s:ab"), Operand("s:ab")}), "b:0");  // identity
    // Unlike the two strings above, which are separate cells with equal text, tagged integers of
    // equal value are the same Value and so pass the identity test.
    EXPECT_EQ(Outcome(is, {Operand("i:4"), Operand("i:4")}), "b:1");
    RetainValue(classes[1]);
    EXPECT_EQ(Outcome(is, {Operand("i:4"), classes[1]}), "b:0");
    ReleaseValue(is);
    ReleaseValue(instance);
    for (Value c : classes) ReleaseValue(c);
}

INSTANTIATE_TEST_SUITE_P(Dispatch, ArithTest, ::testing::Values(&Execute, &ExecuteSwitched),
                         [](const auto& info) {
                             return std::string(info.param == &Execute ? "Threaded" : "Switch");
                         });

}  // namespace
}  // namespace pelkor

// The same dispatch body, built as a plain switch.
#define PELKOR_SWITCH_DISPATCH 1
// The name must match the declaration near the top, because the test suite takes that function's
// address; a mismatch would leave it undefined at link time. Both macros have to be set before the
// include.
#define PELKOR_EXECUTE_NAME ExecuteSwitched
#include "vm/interp.cpp"
