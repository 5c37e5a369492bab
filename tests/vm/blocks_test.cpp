// The block element instructions on hand-built chunks: widths and sign
// extension, index forms, value conversion, the integer operators, bounds,
// frozen blocks, unregistered memory and containers that are not blocks.
#include <cstring>
#include <vector>

#include "core/ops.h"
#include "element_test_support.h"

namespace pelkor {
namespace {

// Runs one short instruction sequence at a time over slots that hold raw byte blocks, then
// inspects the state in which it stopped. Code sets the bytecode and Run supplies the slots and,
// where needed, the operand stack; the tests then look at the stack height, the slots, the error
// and the block's bytes. Run uses up the references it is given, so a test that reads a block
// afterwards retains it first. The helpers fill and read block memory directly, which keeps a
// faulty store from being hidden by an equally faulty load.
struct BlocksTest : test::ElementVm {};

// The byte count must be a multiple of width: the element count comes from an integer division,
// but the copy uses the full byte count. Four bytes of width 2 give two elements, each laid out
// low byte first, so 0x70 0x11 is 4464.
Value BlockOf(std::initializer_list<uint8_t> bytes, uint32_t width) {
    Value b = NewBlock(uint32_t(bytes.size()) / width, width);
    std::memcpy(AsCell(b)->payloadA.p, bytes.begin(), bytes.size());
    return b;
}
std::vector<uint8_t> BytesOf(Value b) {
    const uint8_t* p = static_cast<const uint8_t*>(AsCell(b)->payloadA.p);
    return std::vector<uint8_t>(p, p + BlockByteSize(AsCell(b)));
}

// Index -1 of two elements means element 1, where 0x00 0x80 is 0x8000 and so -32768 in 16 bits.
// Index -3 of three elements reaches element 0, and 3.9 is cut to 3, the element that holds 4.
TEST_F(BlocksTest, ReadsSignExtendEveryWidthAndCountNegativesFromTheEnd) {
    struct Case {
        const char* name;
        Value block;
        std::vector<uint8_t> code;
        Value index;  // slot 1, or the operand of GET_BLK_LI
        int64_t expected;
    } cases[] = {
        {"width 1, 0xFF", BlockOf({0x00, 0xFF}, 1), {OP_GET_BLK_LC, 0, 1}, NilValue(), -1},
        {"width 2", BlockOf({0x70, 0x11, 0x00, 0x80}, 2), {OP_GET_BLK_LC, 0, 0}, NilValue(), 4464},
        {"width 2 negative",
         BlockOf({0x70, 0x11, 0x00, 0x80}, 2),
         {OP_GET_BLK_LL, 0, 1},
         MakeInt(-1),
         -32768},
        {"width 4", BlockOf({0xFE, 0xFF, 0xFF, 0xFF}, 4), {OP_GET_BLK_LC, 0, 0}, NilValue(), -2},
        {"width 8",
         BlockOf({1, 0, 0, 0, 0, 0, 0, 0x80}, 8),
         {OP_GET_BLK_LC, 0, 0},
         NilValue(),
         INT64_MIN + 1},
        {"float index truncated",
         BlockOf({1, 2, 3, 4, 5}, 1),
         {OP_GET_BLK_LL, 0, 1},
         MakeFloat(3.9),
         4},
        {"index on the stack", BlockOf({1, 2, 3}, 1), {OP_GET_BLK_LI, 0}, MakeInt(-3), 1},
    };
    for (Case& t : cases) {
        SCOPED_TRACE(t.name);
        Code(t.code);
        if (t.code[0] == OP_GET_BLK_LI) {
            Run({t.block}, {t.index});
        } else {
            Run({t.block, t.index});
        }
        ASSERT_TRUE(Finished()) << ErrorText();
        ASSERT_EQ(Height(), 1u);
        // Compared with ValuesEqual because INT64_MIN + 1 does not fit a tagged integer: two
        // separately boxed cells holding it would differ as raw Values.
        EXPECT_TRUE(ValuesEqual(Operand(0), MakeInt(t.expected)));
    }
}

TEST_F(BlocksTest, WritesConvertTheValueAndKeepItsLowBytes) {
    struct Case {
        const char* name;
        std::vector<uint8_t> code;
        Value value;  // slot 2, or on the stack for SET_BLK_LC / SET_BLK_LL
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"70000 into width 2", {OP_SET_BLK_LLC, 0, 1, 2}, MakeInt(70000), {0, 0, 0x70, 0x11}},
        {"2.7 stores 2", {OP_SET_BLK_LL, 0, 1}, MakeFloat(2.7), {0, 0, 2, 0}},
        {"a string stores 0", {OP_SET_BLK_LC, 0, 1}, test::Str("9"), {0, 0, 0, 0}},
        {"-1 by a negative index", {OP_SET_BLK_LLL, 0, 3, 2}, MakeInt(-1), {0, 0, 0xFF, 0xFF}},
    };
    for (Case& t : cases) {
        SCOPED_TRACE(t.name);
        // Element 1 starts as 7, 7 and not as zero, so the string case, which stores 0, is seen to
        // write. Of 70000, which is 0x11170, the two low bytes 0x70 0x11 are kept.
        Value block = BlockOf({0, 0, 7, 7}, 2);
        RetainValue(block);
        Code(t.code);
        const bool onStack = t.code[0] == OP_SET_BLK_LC || t.code[0] == OP_SET_BLK_LL;
        if (onStack) {
            Run({block, MakeInt(1), NilValue(), MakeInt(-1)}, {t.value});
        } else {
            Run({block, MakeInt(1), t.value, MakeInt(-1)});
        }
        ASSERT_TRUE(Finished()) << ErrorText();
        EXPECT_EQ(Height(), 0u);
        EXPECT_EQ(BytesOf(block), t.bytes);
        ReleaseValue(block);
    }
    // Read back through the destination form.
    Code({OP_SET_BLK_LLC, 0, 0, 1, OP_LOCAL_BLK_LC, 2, 0, 0, OP_LOCAL_BLK_LL, 3, 0, 4});
    // Slot 4 holds -2, which in a two-element block is element 0 again, so the constant index and
    // the slot index both read back 4464 from the stored 70000.
    Run({BlockOf({0, 0, 0, 0}, 2), MakeInt(70000), NilValue(), NilValue(), MakeInt(-2)});
    ASSERT_TRUE(Finished());
    EXPECT_EQ(Slot(2), MakeInt(4464));
    EXPECT_EQ(Slot(3), MakeInt(4464));
}

// The quotient of INT64_MIN and -1 is 2^63, which does not fit a signed 64-bit integer. Plain C++
// division is undefined there, so the instruction must treat that pair apart to give the wrapped
// INT64_MIN.
TEST_F(BlocksTest, ArithmeticFollowsTheIntegerRules) {
    struct Case {
        const char* name;
        int op;
        int64_t element;
        int64_t operand;
        int64_t expected;  // the element afterwards
        int64_t error;     // -1: none
    } cases[] = {
        {"ADD wraps", BINOP_ADD, INT64_MAX, 1, INT64_MIN, -1},
        {"SUB", BINOP_SUB, 5, 7, -2, -1},
        {"MUL wraps", BINOP_MUL, INT64_MIN, -1, INT64_MIN, -1},
        {"DIV truncates", BINOP_DIV, -7, 2, -3, -1},
        {"DIV of the smallest by -1", BINOP_DIV, INT64_MIN, -1, INT64_MIN, -1},
        {"MOD truncates", BINOP_MOD, -7, 2, -1, -1},
        {"DIV by 0", BINOP_DIV, 9, 0, 9, ERR_DIV_BY_ZERO},
        {"MOD by 0", BINOP_MOD, 9, 0, 9, ERR_MOD_BY_ZERO},
        {"POW", BINOP_POW, 3, 4, 81, -1},
        {"POW wraps", BINOP_POW, 2, 64, 0, -1},
        {"POW of 1 by a negative exponent", BINOP_POW, 1, -3, 1, -1},
        {"POW of -1 by an odd negative exponent", BINOP_POW, -1, -3, -1, -1},
        {"POW of -1 by an even negative exponent", BINOP_POW, -1, -2, 1, -1},
        {"POW of 2 by a negative exponent", BINOP_POW, 2, -1, 0, -1},
        {"POW by 0", BINOP_POW, 0, 0, 1, -1},
        {"AND", BINOP_AND, 12, 10, 8, -1},
        {"OR", BINOP_OR, 12, 10, 14, -1},
        {"XOR", BINOP_XOR, 12, 10, 6, -1},
        {"SHL by the count & 63", BINOP_SHL, 1, 65, 2, -1},
        {"SHR is arithmetic", BINOP_SHR, -16, 2, -4, -1},
        {"USHR is logical", BINOP_USHR, -1, 60, 15, -1},
        {"unknown operator", 12, 5, 1, 5, ERR_RUNTIME},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        Value block = NewBlock(2, 8);
        std::memcpy(static_cast<char*>(AsCell(block)->payloadA.p) + 8, &t.element, 8);
        RetainValue(block);
        Code({OP_ARITH_BLK_IL, 0, 1, uint8_t(t.op), 1});
        Run({block, MakeInt(t.operand)});
        if (t.error < 0) {
            ASSERT_TRUE(Finished()) << ErrorText();
        } else {
            EXPECT_EQ(ErrorCode(), t.error);
        }
        int64_t now;
        std::memcpy(&now, static_cast<char*>(AsCell(block)->payloadA.p) + 8, 8);
        // Checked after failures too: for a zero divisor or an unknown operator the table expects
        // the element unchanged.
        EXPECT_EQ(now, t.expected);
        ReleaseValue(block);
    }
}

TEST_F(BlocksTest, EveryArithmeticFormTruncatesToTheWidth) {
    struct Case {
        std::vector<uint8_t> code;
        uint8_t expected;
    } cases[] = {
        {{OP_ARITH_BLK_IC, 0, 1, BINOP_ADD, 1}, 0x00},  // 0xFF + 1
        {{OP_ARITH_BLK_LC, 0, 2, BINOP_SUB, 1}, 0xFE},  // index -1
        {{OP_ARITH_BLK_LL, 0, 2, BINOP_MUL, 3}, 0xFD},  // -1 * 3
        {{OP_ARITH_BLK_IL, 0, 1, BINOP_ADD, 3}, 0x02},  // -1 + 3
    };
    for (const Case& t : cases) {
        Value block = BlockOf({0x00, 0xFF}, 1);
        RetainValue(block);
        Code(t.code);
        // Slot 2 is the index -1, meaning the last element, and slot 3 the operand 3. The element
        // 0xFF counts as -1, so adding 1 leaves 0x00, subtracting 1 gives -2 or 0xFE, and
        // multiplying by 3 gives -3 or 0xFD.
        Run({block, NilValue(), MakeInt(-1), MakeInt(3)});
        ASSERT_TRUE(Finished()) << ErrorText();
        EXPECT_EQ(BytesOf(block)[1], t.expected);
        ReleaseValue(block);
    }
}

TEST_F(BlocksTest, FailedAccessesRaiseAndLeaveTheBlockAlone) {
    Code({OP_LOCAL_BLK_LC, 1, 0, 4});
    Run({BlockOf({1, 2, 3, 4}, 1), MakeInt(77)});
    EXPECT_EQ(ErrorCode(), ERR_OUT_OF_BOUNDS);
    EXPECT_EQ(ErrorText(), "Index 4 out of bounds (length 4)");
    EXPECT_EQ(Slot(1), MakeInt(0));  // the destination gets 0 before the flag path

    Code({OP_GET_BLK_LL, 0, 1});
    // Adding the length 2 to -3 gives -1, still below zero, so the access fails; the message shows
    // the index as it was given.
    Run({BlockOf({1, 2}, 1), MakeInt(-3)});
    EXPECT_EQ(ErrorCode(), ERR_OUT_OF_BOUNDS);
    EXPECT_EQ(ErrorText(), "Index -3 out of bounds (length 2)");

    // Width 3 is neither read nor written.
    Value odd = BlockOf({1, 2, 3}, 3);
    RetainValue(odd);
    Code({OP_SET_BLK_LLC, 0, 0, 1});
    Run({odd, MakeInt(9)});
    EXPECT_EQ(ErrorCode(), ERR_RUNTIME);
    EXPECT_EQ(BytesOf(odd), (std::vector<uint8_t>{1, 2, 3}));
    RetainValue(odd);
    Code({OP_GET_BLK_LC, 0, 0});
    Run({odd});
    EXPECT_EQ(ErrorCode(), ERR_RUNTIME);

    // Frozen blocks refuse writes and arithmetic as every other store does.
    Value frozen = BlockOf({5, 6}, 1);
    AsCell(frozen)->flags |= CELL_CONST;
    for (std::vector<uint8_t> code : {std::vector<uint8_t>{OP_SET_BLK_LLC, 0, 0, 1},
                                      {OP_ARITH_BLK_IC, 0, 1, BINOP_ADD, 1},
                                      {OP_SET_INDEX_LOCAL, 0}}) {
        Code(code);
        RetainValue(frozen);
        // The general indexed store takes its index and value from the operand stack, while the
        // two block forms find theirs in the code bytes and slot 1.
        if (code[0] == OP_SET_INDEX_LOCAL) {
            Run({frozen, MakeInt(1)}, {MakeInt(0), MakeInt(1)});
        } else {
            Run({frozen, MakeInt(1)});
        }
        EXPECT_EQ(ErrorCode(), ERR_CONST_ASSIGN);
        EXPECT_EQ(BytesOf(frozen), (std::vector<uint8_t>{5, 6}));
    }
    // Reading a frozen block is fine.
    Code({OP_GET_BLK_LC, 0, 1});
    Run({frozen});
    ASSERT_TRUE(Finished());
    EXPECT_EQ(Operand(0), MakeInt(6));
}

TEST_F(BlocksTest, MemoryOutsideTheRegisteredRegionsIsNeverTouched) {
    Value block = BlockOf({1, 2}, 1);
    RetainValue(block);
    void* data = AsCell(block)->payloadA.p;
    uint8_t outside[2] = {9, 9};
    for (void* address : {static_cast<void*>(outside), static_cast<void*>(nullptr)}) {
        // The cell keeps its type and its length of 2, so the indexes used here are in range and
        // the address is the only thing wrong with the access.
        AsCell(block)->payloadA.p = address;
        const int64_t error = address ? ERR_INVALID_MEMORY_ACCESS : ERR_NULL_PTR;
        Code({OP_SET_BLK_LLC, 0, 0, 1});
        Run({block, MakeInt(7)});
        EXPECT_EQ(ErrorCode(), error);
        RetainValue(block);
        Code({OP_GET_BLK_LC, 0, 1});
        Run({block});
        EXPECT_EQ(ErrorCode(), error);
        RetainValue(block);
        Code({OP_GET_INDEX_LOCAL, 0});
        Run({block}, {MakeInt(0)});
        EXPECT_EQ(ErrorCode(), error);
        // Each round adds three references and its three runs use up three, which leaves two for
        // the releases at the end.
        RetainValue(block);
        Reset();
    }
    EXPECT_EQ(outside[0], 9);
    // The real pointer goes back before the releases, since the block must not be freed while it
    // points to the test's array or to null.
    AsCell(block)->payloadA.p = data;
    ReleaseValue(block);
    ReleaseValue(block);
}

TEST_F(BlocksTest, OnlyBlocksAreAccepted) {
    const std::vector<std::vector<uint8_t>> forms = {
        {OP_GET_BLK_LC, 0, 0},
        {OP_GET_BLK_LL, 0, 1},
        {OP_GET_BLK_LI, 0},
        {OP_SET_BLK_LC, 0, 0},
        {OP_SET_BLK_LL, 0, 1},
        {OP_SET_BLK_LLC, 0, 0, 1},
        {OP_SET_BLK_LLL, 0, 1, 1},
        {OP_LOCAL_BLK_LC, 2, 0, 0},
        {OP_LOCAL_BLK_LL, 2, 0, 1},
        {OP_ARITH_BLK_LC, 0, 1, BINOP_ADD, 1},
        {OP_ARITH_BLK_LL, 0, 1, BINOP_ADD, 1},
        {OP_ARITH_BLK_IC, 0, 0, BINOP_ADD, 1},
        {OP_ARITH_BLK_IL, 0, 0, BINOP_ADD, 1},
    };
    for (const auto& code : forms) {
        SCOPED_TRACE(int(code[0]));
        const bool takesOperand =
            code[0] == OP_GET_BLK_LI || code[0] == OP_SET_BLK_LC || code[0] == OP_SET_BLK_LL;
        Code(code);
        if (takesOperand) {
            Run({test::IntArrayOf({1}), MakeInt(0)}, {MakeInt(0)});
        } else {
            Run({test::IntArrayOf({1}), MakeInt(0)});
        }
        EXPECT_EQ(ErrorCode(), ERR_TYPE_MISMATCH);
        // The stores test before popping: the value stays for the unwinder.
        const bool keepsValue = code[0] == OP_SET_BLK_LC || code[0] == OP_SET_BLK_LL;
        // OP_GET_BLK_LI pops its index before the type test, so unlike the two stores it leaves
        // the stack empty.
        EXPECT_EQ(Height(), keepsValue ? 1u : 0u);
        // A store that went through would have written 0 here, and OP_ARITH_BLK_IC would have left
        // 2.
        EXPECT_EQ(test::Element(Slot(0), 0), MakeInt(1));
    }
}

}  // namespace
}  // namespace pelkor
