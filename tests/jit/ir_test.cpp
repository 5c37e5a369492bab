// The IR format: the operation table, instruction lengths, the listing and the
// validator's refusals.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "ir_bytes.h"
#include "jit/ir.h"

namespace pelkor {
namespace {

using test::Bytes;
using test::F64;
using test::Join;
using test::U16;
using test::U32;
using test::U64;

// The listing of a stream, as text.
std::string Listing(const Bytes& ir, uint32_t regs, const char* prefix) {
    // open_memstream writes into a growing malloc buffer, and buf and size can be relied on only
    // after a flush or a close, so fclose must come before the string is built. The text is copied
    // by length into s and then the buffer is freed here, since closing the stream leaves it to
    // the caller.
    char* buf = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&buf, &size);
    // An empty vector may give any pointer from data(), so the empty stream is passed as a plain
    // null. Its listing is then the empty string, without even the header line.
    PrintJitIr(ir.empty() ? nullptr : ir.data(), uint32_t(ir.size()), regs, out, prefix);
    std::fclose(out);
    std::string s(buf, size);
    std::free(buf);
    return s;
}

// One listing line: prefix, two blanks, offset, two blanks, the name padded to
// 14 columns (pad blanks after it), then the operands.
std::string Line(const char* offset, const char* name, int pad, const char* operands) {
    // Name and pad together must fill 14 columns, as with IMM8 (4 letters, pad 10) or
    // STORE_THIS_BOX (14 letters, pad 0), and the operand text brings its own leading blank. The
    // prefix of two blanks is fixed here, so the result matches only listings made with that
    // prefix.
    return std::string("  ") + "  " + offset + "  " + name + std::string(pad, ' ') + operands +
           "\n";
}

// The sampled rows pin exact flag bytes, and the loop after them checks rules over the whole
// table. The samples show how the byte is put together: NOP's 0x94 is 0x84 plus the straight-line
// bit 0x10, ARITH_II's 0x8C is 0x84 plus the defining bit 0x08, and IMM8's 0x9C has both.
TEST(IrTableTest, RowsCarryTheOperandBytesAndFlagsOfEachOperation) {
    // bytes counts the operand bytes without the opcode: IMM has one register byte and eight bytes
    // of value, hence 9, while the whole instruction takes 10.
    struct Row {
        uint8_t op;
        int32_t bytes;
        uint8_t flag;
    };
    const Row rows[] = {
        {JIT_NOP, 0, 0x94},        {JIT_IMM8, 2, 0x9C},          {JIT_IMM, 9, 0x9C},
        {JIT_ARITH_II, 4, 0x8C},   {JIT_CMP_JUMP, 5, 0x84},      {JIT_JUMP, 2, 0x84},
        {JIT_RET, 1, 0x80},        {JIT_CALL_BUILTIN2, 4, 0x81}, {JIT_HELPER4, 6, 0x81},
        {JIT_MEM_WRITEF, 5, 0x81}, {JIT_STORE_THIS, 10, 0x81},   {JIT_LOAD_OBJ_F, 18, 0x8C},
        {JIT_STORE_OBJ, 19, 0x81}, {JIT_NEW, 9, 0x81},           {JIT_BLK_HOIST, 4, 0x80},
        {JIT_BLOCK_STH, 6, 0x81},  {JIT_CONST, 3, 0x80},         {JIT_CMP_LOOP, 5, 0x80},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(JitOpName(r.op));
        // A fixed form gets its length from the table alone, which is why a null stream of length
        // 0 will do here.
        EXPECT_EQ(JitIrInstructionLength(r.op, nullptr, 0, 0), r.bytes);
        EXPECT_EQ(JIT_OP_TABLE[r.op][JIT_OP_FLAG_BYTE], r.flag);
    }
    int variable = 0, defines = 0, straight = 0;
    for (int op = 0; op < JIT_OP_COUNT; op++) {
        SCOPED_TRACE(JitOpName(uint8_t(op)));
        const uint8_t flag = JIT_OP_TABLE[op][JIT_OP_FLAG_BYTE];
        // With the two optional bits masked off, four combinations are allowed. 0x85 is not among
        // them, so the bit for keeping field copies (0x04) and the bit for calling (0x01) cannot
        // meet in one row. 0x83 marks the forms whose length depends on a count byte.
        const uint8_t rest = flag & uint8_t(~(JIT_OPF_DEFINES | JIT_OPF_STRAIGHT));
        // An operation that keeps field copies calls nothing.
        EXPECT_TRUE(rest == 0x80 || rest == 0x84 || rest == 0x81 || rest == 0x83);
        // The whole byte is compared, so a variable-length row that also had the defining or the
        // straight-line bit would drop out of this tally and miss the 7 expected below.
        if (flag == 0x83) variable++;
        // A definition is a written register operand that comes first.
        if (flag & JIT_OPF_DEFINES) {
            defines++;
            EXPECT_EQ(JIT_OP_ROLES[op][0], 'd');
            EXPECT_TRUE(JIT_OP_TABLE[op][0] == JOK_REG || JIT_OP_TABLE[op][0] == JOK_FREG);
        }
        // Straight-line code calls nothing, jumps nowhere and keeps fields.
        if (flag & JIT_OPF_STRAIGHT) {
            straight++;
            EXPECT_EQ(rest, 0x84);
            for (int k = 0; k < 6; k++) EXPECT_NE(JIT_OP_TABLE[op][k], JOK_JUMP);
        }
    }
    EXPECT_EQ(variable, 7);  // CALL, THISCALL, CALL_GENERIC, SCALL, SUPERCALL, OBJCALL, CALL_HOST
    // These totals pin the table as a whole: a new defining or straight-line operation, or a
    // changed flag, moves them, and the number has to be updated together with the row.
    EXPECT_EQ(defines, 23);
    EXPECT_EQ(straight, 10);
    EXPECT_STREQ(JIT_OP_NAMES[0], "NOP");
    // One name array serves three ranges. Opcodes end at 78, the twelve arithmetic sub-operations
    // run from 79 (ADD) to 90 (USHR), and the six comparisons end at 96 (GE). So 79 has a name and
    // yet is no opcode, which is why the tests use it as the first invalid one.
    EXPECT_STREQ(JIT_OP_NAMES[78], "CALL_HOST");
    EXPECT_STREQ(JIT_OP_NAMES[79], "ADD");
    EXPECT_STREQ(JIT_OP_NAMES[90], "USHR");
    EXPECT_STREQ(JIT_OP_NAMES[96], "GE");
}

// A length is the fixed operand bytes plus the bytes per argument times the count. CALL with 3
// arguments: result, count, 3 registers, 8 hash bytes and the tail byte make 14. CALL_HOST with 2:
// result, count, return kind, 2 kinds, 2 registers and two 4-byte ids make 15. OBJCALL has its
// receiver in front of the count, so 3 + 4 + 16 = 23.
TEST(IrTableTest, VariableFormsTakeTheirLengthFromTheCountByte) {
    // Operand bytes start at 1; the count is the second (third for OBJCALL) byte.
    struct Case {
        uint8_t op;
        Bytes ir;
        int32_t bytes;
    };
    const Case cases[] = {
        {JIT_CALL, {JIT_CALL, 0, 3}, 14},
        {JIT_THISCALL, {JIT_THISCALL, 0, 0}, 11},
        {JIT_CALL_GENERIC, {JIT_CALL_GENERIC, 0, 2}, 9},
        {JIT_CALL_HOST, {JIT_CALL_HOST, 0, 2}, 15},
        {JIT_SCALL, {JIT_SCALL, 0, 1}, 19},
        {JIT_SUPERCALL, {JIT_SUPERCALL, 0, 1}, 11},
        {JIT_OBJCALL, {JIT_OBJCALL, 0, 0, 4}, 23},
        {JIT_OBJCALL, {JIT_OBJCALL, 0, 0}, -1},  // count byte past the end
        {JIT_CALL, {JIT_CALL, 0}, -1},
    };
    for (const Case& c : cases) {
        // Offset 1 points at the first operand byte, after the opcode. Only the count byte has to
        // lie inside the stream: {JIT_CALL, 0, 3} ends right after it and still gives 14, so a
        // caller must itself compare the length with the bytes that are left.
        EXPECT_EQ(JitIrInstructionLength(c.op, c.ir.data(), 1, uint32_t(c.ir.size())), c.bytes)
            << JitOpName(c.op);
    }
    EXPECT_EQ(JitIrInstructionLength(79, nullptr, 0, 0), -1);
}

// Jump distances count from the end of the jump instruction. CMP_JUMP at 0008 is 6 bytes long, so
// +2 from 000e reaches 0010; LOOP at 001e ends at 0021, and 17 back from there is 0010 again. In
// generic and host calls the argument kinds all come first and the registers after them: the bytes
// 1, 4, 1, 3 list as r1:k1, r3:k4.
TEST(IrPrintTest, ListsAFunctionWithEveryLineForm) {
    const Bytes ir = Join({
        {JIT_IMM8, 1, 0xFF},                    // 0000
        {JIT_ARITH_IMM8, 2, JIT_ADD, 1, 0xFF},  // 0003
        {JIT_CMP_JUMP, 1, 2, JIT_LT},
        U16(2),        // 0008 -> 0010
        {JIT_RET, 2},  // 000e
        {JIT_FIMM, 3},
        F64(2.5),                     // 0010
        {JIT_CALL_BUILTIN, 4, 3, 3},  // 001a
        {JIT_LOOP},
        U16(17),  // 001e -> 0010
        {JIT_CALL, 5, 2, 1, 2},
        U64(0x0102030405060708ull),
        {1},                                            // 0021
        {JIT_CALL_GENERIC, 6, 2, 0, 1, 4, 1, 3, 7, 9},  // 002f
        {JIT_CALL_HOST, 7, 1, 2, 0, 2},
        U32(0xAABBCCDD),
        U32(0x11223344),  // 0039
        {JIT_STORE_OBJ, 1, 2, 2},
        U64(0x1122334455667788ull),
        U64(0xABCDEF),                         // 0047
        {JIT_HELPER2, 8, 6, 7, 10},            // 005b
        {JIT_BLOCK_LDH, 9, 1, 2, 3, 5, 0x88},  // 0060
        {JIT_CONST, 10, 2, 1},                 // 0067
        {JIT_RET_NIL},                         // 006b
    });
    // The size is checked before the text, because an operand byte added or dropped above shifts
    // the offsets of what follows, and this line reports that first.
    ASSERT_EQ(ir.size(), 108u);
    const std::string expected =
        std::string("  ── JIT IR  (regs=11  ir_bytes=108) ──\n") +
        Line("0000", "IMM8", 10, " r1, -1") + Line("0003", "ARITH_IMM8", 4, " r2, ADD, r1, -1") +
        Line("0008", "CMP_JUMP", 6, " r1, r2, LT, +2  -0010") + Line("000e", "RET", 11, " r2") +
        Line("0010", "FIMM", 10, " r3, 2.5") + Line("001a", "CALL_BUILTIN", 2, " r4, r3, #3") +
        Line("001e", "LOOP", 10, " -17  -0010") +
        Line("0021", "CALL", 10, " r5 = call(r1, r2) hash=0x0102030405060708 [tail]") +
        Line("002f", "CALL_GENERIC", 2, " r6 = builtin(r1:k1, r3:k4) mod=7 fn=9 ret=0") +
        Line("0039", "CALL_HOST", 5, " r7 = host(r2:k0) mod=aabbccdd fn=11223344 ret=2") +
        Line("0047", "STORE_OBJ", 5, " r1.<class 1122334455667788>.<0000000000abcdef> = tag2(r2)") +
        Line("005b", "HELPER2", 7, " r8 = hlp#10(r6, r7)") +
        Line("0060", "BLOCK_LDH", 5, " r9 = block r1[r5]  ptr=r2 len=r3 width=136") +
        Line("0067", "CONST", 9, " r10 = const[258]  (chunk pool Object*)") +
        Line("006b", "RET_NIL", 7, "");
    EXPECT_EQ(Listing(ir, 11, "  "), expected);

    // The same stream is well formed, with registers up to r10.
    uint8_t regs = 99;
    // The highest register is r10, the result of CONST, so the count is 11. The starting value 99
    // shows that the validator wrote the count itself.
    EXPECT_TRUE(ValidateJitIr(ir.data(), uint32_t(ir.size()), &regs));
    EXPECT_EQ(regs, 11);
}

// The printer also gets operands the validator would refuse, since it lists a stream as it stands.
// Sub-operations 12 and 0x80 come out as "?", and the 3-byte JUMP with +4 names the target 0007
// although the stream ends at 0003.
TEST(IrPrintTest, OperandOrderOfTheFormsThatReorderTheirOperands) {
    struct Case {
        Bytes ir;
        const char* name;
        int pad;
        const char* operands;
    };
    const Case cases[] = {
        {{JIT_ARITH_II, 3, 12, 1, 2}, "ARITH_II", 6, " r3, ?, r1, r2"},
        {{JIT_ARITH_FF, 3, 0x80, 1, 2}, "ARITH_FF", 6, " r3, ?, r1, r2"},
        {{JIT_MULHI, 1, 2, 3}, "MULHI", 9, " r1, mulhi(r2, r3)"},
        {{JIT_FFMA, 1, 2, 3, 4}, "FFMA", 10, " r1, r2*r3+r4"},
        {{JIT_JUMP, 4, 0}, "JUMP", 10, " +4  -0007"},
        {{JIT_BOUNDS_CHECKC, 1, 9}, "BOUNDS_CHECKC", 1, " r1, #9"},
        {{JIT_LOAD_FARRC, 1, 2, 7}, "LOAD_FARRC", 4, " fr1, r2[#7]"},
        {{JIT_STORE_FARR, 1, 2, 3}, "STORE_FARR", 4, " r1[r2] = fr3"},
        {{JIT_STORE_CARRC, 1, 5, 3}, "STORE_CARRC", 3, " r1[#5] = r3"},
        {{JIT_HELPER4, 1, 2, 3, 4, 5, 6}, "HELPER4", 7, " r1 = hlp#6(r2, r3, r4, r5)"},
        {{JIT_MEM_READF, 1, 2, 3, 4}, "MEM_READF", 5, " f1 = readf(r2, r3, w4)"},
        {{JIT_MEM_WRITEF, 1, 2, 3, 4, 5}, "MEM_WRITEF", 4, " r1 = writef(r2, r3, f4, w5)"},
        {Join({{JIT_LOAD_THIS_F, 2}, U64(0xFF)}), "LOAD_THIS_F", 3, " f2, this.<00000000000000ff>"},
        {Join({{JIT_STORE_THIS, 4, 3}, U64(0x10)}), "STORE_THIS", 4,
         " this.<0000000000000010> = tag3(r4)"},
        {Join({{JIT_STORE_THIS_BOX, 4}, U64(0x10)}), "STORE_THIS_BOX", 0,
         " this.<0000000000000010> = r4"},
        {Join({{JIT_LOAD_OBJ_OBJ, 1, 2}, U64(0xC), U64(0xF)}), "LOAD_OBJ_OBJ", 2,
         " r1, r2.<class 000000000000000c>.<000000000000000f>"},
        {Join({{JIT_STORE_OBJ_F, 1, 2}, U64(0xC), U64(0xF)}), "STORE_OBJ_F", 3,
         " r1.<class 000000000000000c>.<000000000000000f> = f2"},
        {Join({{JIT_NEW, 1}, U64(0xC)}), "NEW", 11, " r1 = new <class 000000000000000c>"},
        {Join({{JIT_THISCALL, 1, 0}, U64(0xA), {0}}), "THISCALL", 6,
         " r1 = this.call() hash=0x000000000000000a"},
        {Join({{JIT_SCALL, 1, 2, 3, 4}, U64(1), U64(2)}), "SCALL", 9,
         " r1 = static.call(r3, r4) +16 hash bytes"},
        {Join({{JIT_SUPERCALL, 1, 1, 3}, U64(1)}), "SUPERCALL", 5,
         " r1 = super.call(r3) +8 hash bytes"},
        {Join({{JIT_OBJCALL, 1, 2, 1, 3}, U64(1), U64(2)}), "OBJCALL", 7,
         " r1 = r2.method(r3) +16 hash bytes"},
        {{JIT_BLOCK_ST, 1, 2, 3, 4}, "BLOCK_ST", 6, " block r1[r2] = r3  width=4"},
        {{JIT_BLK_HOIST, 1, 2, 3, 8}, "BLK_HOIST", 5, " hoist blk r3 -> ptr r1, len r2  width=8"},
        {{JIT_BLOCK_STH, 1, 2, 3, 4, 5, 129},
         "BLOCK_STH",
         5,
         " block r1[r4] = r5  ptr=r2 len=r3 width=129"},
    };
    for (const Case& c : cases) {
        const std::string listing = Listing(c.ir, 0, "  ");
        // Cutting off the header up to the first newline leaves the instruction lines. A case
        // holds one instruction, so the rest must equal a single line at offset 0000.
        const std::string line = listing.substr(listing.find('\n') + 1);
        EXPECT_EQ(line, Line("0000", c.name, c.pad, c.operands)) << c.name;
    }
}

// An unknown opcode has no known length, so there is no next instruction to find, and the RET_NIL
// after 79 stays unlisted. NOP shows that a name without operands is still padded to its 14
// columns.
TEST(IrPrintTest, UnknownOpsEndTheListingAndEmptyStreamsPrintNothing) {
    const Bytes ir = {JIT_NOP, 79, JIT_RET_NIL};
    EXPECT_EQ(Listing(ir, 0, ""),
              "── JIT IR  (regs=0  ir_bytes=3) ──\n"
              "  0000  NOP           \n"
              "  0001  ?              <unknown op 79>\n");
    EXPECT_EQ(Listing({}, 0, "  "), "");
    // A cut stream lists without reading past its end.
    const Bytes cut = {JIT_CALL, 1, 9};
    // The count byte claims 9 arguments while the stream has 3 bytes in total. The test looks for
    // the name alone and leaves open how the missing operands are shown.
    EXPECT_NE(Listing(cut, 0, "").find("CALL"), std::string::npos);
}

// The forms the other listing tests leave out, one instruction each.
TEST(IrPrintTest, EveryOtherFixedFormListsItsOperands) {
    // Name and padding are not given here, as both follow from the first byte. FCMP_JUMP shows the
    // little-endian distance: 0x102 is 258, and counted from the end of the 6-byte instruction it
    // gives 264, listed as 0108.
    struct Case {
        Bytes ir;
        const char* operands;
    };
    const Case cases[] = {
        {Join({{JIT_IMM, 3}, U64(uint64_t(-5))}), " r3, -5"},
        {{JIT_MOV, 1, 2}, " r1, r2"},
        {{JIT_FMOV, 1, 2}, " r1, r2"},
        {{JIT_FMA, 1, 2, 3, 4}, " r1, r2*r3+r4"},
        {{JIT_NEG_I, 4, 5}, " r4, r5"},
        {{JIT_NEG_F, 4, 5}, " r4, r5"},
        {{JIT_I2F, 6, 7}, " r6, r7"},
        {{JIT_F2I, 7, 6}, " r7, r6"},
        {Join({{JIT_FCMP_JUMP, 1, 2, JIT_GE}, U16(0x102)}), " r1, r2, GE, +258  -0108"},
        {{JIT_BOUNDS_CHECK, 1, 2}, " r1, r2"},
        {{JIT_LOAD_ARR, 1, 2, 3}, " r1, r2[r3]"},
        {{JIT_LOAD_ARRC, 1, 2, 200}, " r1, r2[#200]"},
        {{JIT_LOAD_IARR, 1, 2, 3}, " r1, r2[r3]"},
        {{JIT_LOAD_IARRC, 1, 2, 0}, " r1, r2[#0]"},
        {{JIT_STORE_ARR, 1, 2, 3}, " r1[r2] = r3"},
        {{JIT_STORE_ARRC, 1, 4, 3}, " r1[#4] = r3"},
        {{JIT_STORE_CARR, 1, 2, 3}, " r1[r2] = r3"},
        {{JIT_STORE_BARR, 1, 2, 3}, " r1[r2] = r3"},
        {{JIT_STORE_BARRC, 1, 4, 3}, " r1[#4] = r3"},
        {{JIT_LOAD_STR, 1, 2, 3}, " r1, r2[r3]"},
        {{JIT_LOAD_STRC, 1, 2, 9}, " r1, r2[#9]"},
        {{JIT_STORE_STR, 1, 2, 3}, " r1[r2] = r3"},
        {{JIT_STORE_STRC, 1, 9, 3}, " r1[#9] = r3"},
        {{JIT_QUANTUM}, ""},
        {{JIT_CALL_BUILTIN2, 1, 2, 3, 21}, " r1, r2, r3, #21"},
        {{JIT_CALL_BUILTIN_I, 1, 2, 25}, " r1, r2, #25"},
        {{JIT_LOAD_FARR, 1, 2, 3}, " fr1, r2[r3]"},
        {{JIT_STORE_FARRC, 1, 6, 3}, " r1[#6] = fr3"},
        {{JIT_LEN, 1, 2}, " r1, r2"},
        {{JIT_HELPER3, 1, 2, 3, 4, 15}, " r1 = hlp#15(r2, r3, r4)"},
        {Join({{JIT_LOAD_THIS_I, 2}, U64(0xAB)}), " r2, this.<00000000000000ab>"},
        {Join({{JIT_LOAD_THIS_OBJ, 2}, U64(0xAB)}), " r2, this.<00000000000000ab>"},
        {Join({{JIT_STORE_THIS_F, 3}, U64(0xAB)}), " this.<00000000000000ab> = f3"},
        {Join({{JIT_LOAD_OBJ_I, 1, 2}, U64(0xC), U64(0xF)}),
         " r1, r2.<class 000000000000000c>.<000000000000000f>"},
        {Join({{JIT_LOAD_OBJ_F, 1, 2}, U64(0xC), U64(0xF)}),
         " f1, r2.<class 000000000000000c>.<000000000000000f>"},
        {Join({{JIT_STORE_OBJ_BOX, 1, 2}, U64(0xC), U64(0xF)}),
         " r1.<class 000000000000000c>.<000000000000000f> = r2"},
        {{JIT_BLOCK_LD, 1, 2, 3, 130}, " r1 = block r2[r3]  width=130"},
        // A comparison outside the range lists as "?".
        {Join({{JIT_CMP_LOOP, 1, 2, 6}, U16(3)}), " r1, r2, ?, -3  -0003"},
    };
    for (const Case& c : cases) {
        const char* name = JitOpName(c.ir[0]);
        const std::string listing = Listing(c.ir, 0, "  ");
        const std::string line = listing.substr(listing.find('\n') + 1);
        EXPECT_EQ(line, Line("0000", name, int(14 - std::strlen(name)), c.operands)) << name;
    }
}

// The columns of each row agree with its kinds: one role per operand, a
// register role exactly on the register operands, and a listing that shows
// every operand once.
TEST(IrTableTest, RolesAndListingsDescribeEveryOperandOfTheRow) {
    struct Columns {
        const char* roles;
        const char* listing;
    };
    // The macro expands the operation list once more and keeps just the role and listing columns,
    // which gives an array in opcode order that can be compared with JIT_OP_TABLE row by row.
    const Columns columns[] = {
#define PELKOR_JIT_TEST_COLUMNS(name, a, b, c, d, e, f, flag, roles, listing) {roles, listing},
        PELKOR_JIT_OPS(PELKOR_JIT_TEST_COLUMNS)
#undef PELKOR_JIT_TEST_COLUMNS
    };
    static_assert(sizeof columns / sizeof columns[0] == JIT_OP_COUNT);
    for (int op = 0; op < JIT_OP_COUNT; op++) {
        SCOPED_TRACE(JitOpName(op));
        const uint8_t* row = JIT_OP_TABLE[op];
        const std::string roles = columns[op].roles;
        int operands = 0;
        while (operands < 6 && row[operands] != JOK_NONE) operands++;
        ASSERT_EQ(int(roles.size()), operands);
        for (int k = 0; k < operands; k++) {
            const bool reg = row[k] == JOK_REG || row[k] == JOK_FREG;
            EXPECT_EQ(reg, std::strchr("duoa", roles[k]) != nullptr) << k;
            if (!reg) {
                EXPECT_EQ(roles[k], '-') << k;
            }
        }
        // Variable forms have a part that depends on the count byte, so the placeholder check
        // below covers the fixed rows only.
        if (row[JIT_OP_FLAG_BYTE] & JIT_OPF_VARIABLE) continue;
        int shown[6] = {};
        // A placeholder is an operand digit in braces with an optional shape character: {2} is
        // operand 2, {0a} is operand 0 in shape a. The digit is checked against the operand count
        // before it is used to index row.
        for (const char* t = columns[op].listing; *t; t++) {
            if (*t != '{') continue;
            const int n = t[1] - '0';
            ASSERT_TRUE(n >= 0 && n < operands) << columns[op].listing;
            const char shape = t[2] == '}' ? 0 : t[2];
            ASSERT_EQ(t[shape ? 3 : 2], '}') << columns[op].listing;
            // Each string lists the operand kinds a shape may print, as raw numbers in octal
            // escapes. Renumbering the JOK_ values therefore means changing these strings as well.
            const char* fits = shape == 'a' || shape == 'c'   ? "\4"
                               : shape == 'x' || shape == 'g' ? "\6"
                               : shape == '+' || shape == '-' ? "\7"
                               : shape == 'w'                 ? "\3"
                                                              : "\1\2\3\5\6";
            EXPECT_NE(std::strchr(fits, row[n]), nullptr) << columns[op].listing;
            shown[n]++;
            // Shape w prints two operands from one placeholder, the named one and the byte after
            // it, so both are marked as shown. Without that the second would look left out.
            if (shape == 'w') {
                ASSERT_LT(n + 1, operands);
                EXPECT_EQ(row[n + 1], JOK_U8);
                shown[n + 1]++;
            }
        }
        for (int k = 0; k < operands; k++) EXPECT_EQ(shown[k], 1) << k;
    }
}

// The validator's answer and the line it writes.
struct Verdict {
    bool ok;
    uint8_t regs;
    std::string message;
};

Verdict Validate(const Bytes& ir) {
    // The count starts at 77 and the answer at false, so a count of 0 or an answer of true can
    // come only from the validator. The capture must be opened before the call and read after it,
    // as it holds what was written in between.
    Verdict v{false, 77, ""};
    testing::internal::CaptureStderr();
    v.ok = ValidateJitIr(ir.data(), uint32_t(ir.size()), &v.regs);
    v.message = testing::internal::GetCapturedStderr();
    return v;
}

// Several cases sit on the edge of a rule. JUMP +1 goes from offset 3 to 4, the end of the stream,
// and is allowed; LOOP 3 goes from its own end back to 0; register 63 gives the highest count, 64.
// The last operand of the float read is a register too, so 0 to 3 make 4.
TEST(IrValidateTest, AcceptsWellFormedStreamsAndCountsTheirRegisters) {
    struct Case {
        const char* what;
        Bytes ir;
        uint8_t regs;
    };
    // Sixteen is the largest argument count accepted; 17 is refused in the next test. With the
    // result in r0 and the arguments in r1 to r16, 17 registers are in use.
    Bytes call16 = {JIT_CALL, 0, 16};
    for (int i = 0; i < 16; i++) call16.push_back(uint8_t(i + 1));
    call16 = Join({call16, U64(5), {0}, {JIT_RET_NIL}});
    const Case cases[] = {
        {"a lone return of nil", {JIT_RET_NIL}, 0},
        {"a jump to the end of the stream", {JIT_JUMP, 1, 0, JIT_RET_NIL}, 0},
        {"a loop back to offset 0", {JIT_LOOP, 3, 0, JIT_RET_NIL}, 0},
        {"register 63", {JIT_RET, 63}, 64},
        {"sixteen call arguments", call16, 17},
        {"the four registers of a float read", {JIT_MEM_READF, 0, 1, 2, 3, JIT_RET_NIL}, 4},
        {"an unsigned 8-byte block access", {JIT_BLOCK_LD, 0, 1, 2, 0x88, JIT_RET_NIL}, 3},
        {"math id 48", {JIT_CALL_BUILTIN, 0, 1, 48, JIT_RET_NIL}, 2},
        {"the receiver of an object call",
         Join({{JIT_OBJCALL, 0, 9, 0}, U64(1), U64(2), {JIT_RET_NIL}}), 10},
        {"the arguments of a host call",
         Join({{JIT_CALL_HOST, 1, 2, 1, 4, 0, 5, 6}, U32(1), U32(2), {JIT_RET, 1}}), 7},
    };
    for (const Case& c : cases) {
        const Verdict v = Validate(c.ir);
        EXPECT_TRUE(v.ok) << c.what << ": " << v.message;
        EXPECT_EQ(v.regs, c.regs) << c.what;
        EXPECT_EQ(v.message, "") << c.what;
    }
}

// Many cases miss a rule by one step: JUMP +2 reaches 5 in a 4-byte stream, JUMP +1 in front of
// RET r0 lands at 4 on the operand of RET, and LOOP 4 would land at -1. The CALL with 17 arguments
// is also cut short, yet its message is about the count, so the count is tested before the length.
TEST(IrValidateTest, RefusesEachMalformedStreamWithItsMessage) {
    struct Case {
        const char* message;
        Bytes ir;
    };
    const Case cases[] = {
        {"Invalid JIT opcode", {JIT_NOP, 79, JIT_RET_NIL}},
        {"Unexpected end of IR", {JIT_RET}},
        {"Unexpected end of IR", {JIT_CALL, 0}},
        {"Unexpected end of IR", {JIT_CALL, 0, 2, 1}},
        {"Unexpected end of IR", {JIT_CALL_GENERIC, 0, 1, 0, 1, 2, 3}},
        {"Call arg count too large", {JIT_CALL, 0, 17}},
        {"Invalid generic-call return kind", {JIT_CALL_GENERIC, 0, 0, 3, 0, 0, JIT_RET_NIL}},
        {"Invalid generic-call argument kind",
         {JIT_CALL_GENERIC, 0, 1, 0, 5, 1, 0, 0, JIT_RET_NIL}},
        {"Invalid generic-call return kind",
         Join({{JIT_CALL_HOST, 0, 0, 3}, U32(1), U32(2), {JIT_RET_NIL}})},
        {"Invalid arithmetic sub-op", {JIT_ARITH_IMM8, 0, 12, 1, 0xFF, JIT_RET_NIL}},
        {"Invalid arithmetic sub-op", {JIT_ARITH_FF, 0, 0x80, 1, 2, JIT_RET_NIL}},
        {"Invalid compare sub-op", Join({{JIT_CMP_JUMP, 0, 1, 6}, U16(0), {JIT_RET_NIL}})},
        {"Invalid math builtin id", {JIT_CALL_BUILTIN2, 0, 1, 2, 49, JIT_RET_NIL}},
        {"Invalid char builtin id", {JIT_CALL_BUILTIN_I, 0, 1, 26, JIT_RET_NIL}},
        {"Invalid helper id", {JIT_HELPER3, 0, 1, 2, 3, 17, JIT_RET_NIL}},
        {"Invalid field store tag", Join({{JIT_STORE_THIS, 0, 0}, U64(1), {JIT_RET_NIL}})},
        {"Invalid field store tag",
         Join({{JIT_STORE_OBJ, 0, 1, 4}, U64(1), U64(2), {JIT_RET_NIL}})},
        {"Invalid block access width", {JIT_BLOCK_LD, 0, 1, 2, 3, JIT_RET_NIL}},
        {"Invalid block access width", {JIT_BLOCK_ST, 0, 1, 2, 16, JIT_RET_NIL}},
        {"Invalid block access width", {JIT_BLK_HOIST, 0, 1, 2, 0x83, JIT_RET_NIL}},
        {"IR does not end in a return", {JIT_JUMP, 0, 0}},
        {"IR does not end in a return", {JIT_JUMP, 1, 0, JIT_RET_NIL, JIT_NOP}},
        {"Jump target out of range", {JIT_JUMP, 2, 0, JIT_RET_NIL}},
        {"Jump target not on instruction boundary", {JIT_JUMP, 1, 0, JIT_RET, 0}},
        {"Invalid backward jump", {JIT_LOOP, 4, 0, JIT_RET_NIL}},
        {"Invalid backward jump", Join({{JIT_CMP_LOOP, 0, 1, JIT_LT}, U16(7), {JIT_RET_NIL}})},
        {"Too many registers used", {JIT_RET, 64}},
    };
    for (const Case& c : cases) {
        const Verdict v = Validate(c.ir);
        EXPECT_FALSE(v.ok) << c.message;
        // A refusal sets the register count to 0, so neither the 77 from Validate nor a partial
        // count gets out.
        EXPECT_EQ(v.regs, 0) << c.message;
        EXPECT_EQ(v.message, std::string("JIT: Validation failed: ") + c.message + "\n");
    }
    // Null and empty streams are refused without a line.
    uint8_t regs = 5;
    // A lone RET_NIL is well formed, so the second call can fail only for its length of 0, and the
    // first, with a length of 1, only for its null pointer.
    const uint8_t one = JIT_RET_NIL;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(ValidateJitIr(nullptr, 1, &regs));
    EXPECT_FALSE(ValidateJitIr(&one, 0, &regs));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(regs, 0);
}

}  // namespace
}  // namespace pelkor
