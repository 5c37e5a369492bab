// The disassembler: golden listings of hand-built chunks (stored in golden/),
// nested chunks with descend, the window around an offset, and the line edge
// cases (bad offsets, truncation, unknown operator bytes, element kinds, chars).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bytecode/chunk.h"
#include "bytecode/disasm.h"
#include "bytecode/opcodes.h"
#include "bytecode/validate.h"
#include "core/class.h"
#include "core/error.h"
#include "core/function.h"
#include "core/hash.h"
#include "core/log.h"
#include "core/modules.h"
#include "core/slab.h"
#include "core/string.h"
#include "chunk_test_support.h"

namespace pelkor {
namespace {

using namespace test;

// A small assembler: appends instructions and patches jump operands by label.
struct Asm {
    // The bytes in emission order, so an index into this vector is the offset the disassembler
    // prints in brackets.
    Bytes code;
    // The offset the next emitted byte will get. It is 16 bits wide, so it would wrap once the
    // code reached 65536 bytes.
    uint16_t Here() const { return uint16_t(code.size()); }
    // Appends the opcode and the operand bytes as given, without comparing their number with the
    // opcode's length; a wrong count shifts the decoding of what follows. Returning *this lets
    // wider fields follow through U16 or Raw.
    Asm& Op(uint8_t op, std::initializer_list<uint8_t> operands = {}) {
        code.push_back(op);
        code.insert(code.end(), operands.begin(), operands.end());
        return *this;
    }
    Asm& Raw(uint8_t b) {
        code.push_back(b);
        return *this;
    }
    // Low byte first: 0xFF38 goes out as 38 FF. PatchAbsolute writes its field in the same order.
    Asm& U16(uint16_t v) {
        code.push_back(uint8_t(v));
        code.push_back(uint8_t(v >> 8));
        return *this;
    }
    // A forward offset field at `at` (the instruction's last field) aimed at target.
    void PatchForward(size_t at, uint16_t target) {
        // The stored offset counts from the byte after the field. In GoldenFunctionBody skipField
        // is 26 and its target 32, so the field gets 32 - 28 = 4, the length of the ARITH_LC that
        // is skipped. A target below at + 2 would wrap in the unsigned cast.
        PatchAbsolute(at, uint16_t(target - (at + 2)));
    }
    // The two bytes must have been emitted already, here by a U16(0) placeholder. Overwriting them
    // in place keeps the offsets taken so far valid.
    void PatchAbsolute(size_t at, uint16_t value) {
        code[at] = uint8_t(value);
        code[at + 1] = uint8_t(value >> 8);
    }
};

struct DisasmFixture : ChunkFixture {
    void SetUp() override {
        // Start installs the allocator and the builtin table, so it runs before the host module is
        // registered and before a test makes a chunk. The matching FreeHostModules call is in the
        // base TearDown.
        Start(IgnoreLine);
        HostFunctionEntry ping = {};
        ping.name = "Ping";
        ping.function = Stub;
        ping.required = 1;
        ASSERT_EQ(RegisterHostModule("Host", &ping, 1), 0);
    }

    // Leaves the chunk out of `owned`, so TearDown does not free it directly. The nested test
    // builds the chunks it hands to NewFunction this way and takes its top chunk from Make.
    Chunk* Loose(const Bytes& code, std::initializer_list<Value> constants = {}) {
        Chunk* chunk = NewChunk();
        for (uint8_t b : code) EmitByte(chunk, b);
        // Operands in the hand-written code refer to constants by their position in this list,
        // with the first value at index 0.
        for (Value v : constants) AddConstant(chunk, v);
        return chunk;
    }
    Chunk* Make(const Bytes& code, std::initializer_list<Value> constants = {}) {
        Chunk* chunk = Loose(code, constants);
        owned.push_back(chunk);
        return chunk;
    }
    std::string Listing(const Chunk* chunk, DisasmOptions options = DISASM_DEFAULTS) {
        Capture out;
        // A length of -1 lists the whole code; BadOffsetsAndTruncation passes a real limit
        // instead.
        DisassembleChunk(chunk, -1, out.stream, &options);
        // Take closes the stream, which completes the buffer, and then frees it, so it can be
        // called once per Capture.
        return out.Take();
    }
    // Returns the text of the single instruction at ip. The offset at which decoding would
    // continue goes to next when the caller wants it.
    std::string Line(const Chunk* chunk, int ip, int* next = nullptr,
                     DisasmOptions options = DISASM_DEFAULTS) {
        Capture out;
        int n = DisassembleInstruction(chunk, ip, out.stream, &options);
        if (next) *next = n;
        return out.Take();
    }
};

// Builds the eight operand bytes of an unlinked host call: the low 32 bits of the module's name
// hash, then those of the function's, both low byte first. A word 0x12345678 becomes 78 56 34 12.
Bytes HostOperands(const char* module, const char* function) {
    Bytes b;
    for (uint32_t word : {uint32_t(HashName(module)), uint32_t(HashName(function))}) {
        for (int k = 0; k < 4; k++) b.push_back(uint8_t(word >> (8 * k)));
    }
    return b;
}

using DisasmTest = DisasmFixture;

// A counted loop over an array with a guarded accumulation, as a function body.
TEST_F(DisasmTest, GoldenFunctionBody) {
    // These names are indexes into the constant list passed to Make below, so both must keep the
    // same order: LIMIT is 4 and selects the int 1000.
    enum { FILE_NAME, FUNC_NAME, TOTAL, ITEM, LIMIT, SCALE };
    Asm a;
    a.Op(OP_FILENAME).U16(FILE_NAME).Op(OP_FUNCNAME).U16(FUNC_NAME).Op(OP_LINE).U16(3);
    a.Op(OP_NIL_LOCAL, {1}).Op(OP_ITER_BEGIN, {2, 3}).U16(0);
    // ITER_BEGIN ends in a two-byte field, so its position is two back from the current end. The
    // loop's exit is not known yet and is patched in once ITER_NEXT has been emitted.
    size_t exitField = a.Here() - 2;
    uint16_t body = a.Here();
    a.Op(OP_LINE).U16(4).Op(OP_GET_LOCAL, {2}).Op(OP_CONSTANT).U16(LIMIT).Op(OP_LESS);
    a.Op(OP_JUMP_IF_FALSE).U16(0);
    size_t skipField = a.Here() - 2;
    a.Op(OP_ARITH_LC, {1, 0, 1});
    a.PatchForward(skipField, a.Here());
    a.Op(OP_GET_ARR_LL, {0, 2}).Op(OP_GET_PROPERTY).U16(ITEM).Op(OP_CALL1_BUILTIN, {0, 0});
    a.Op(OP_SET_LOCAL, {4}).Op(OP_CMP_JUMP_LC, {2, 0, 5}).U16(0);
    size_t contField = a.Here() - 2;
    a.Op(OP_INC_LOCAL, {1}).Op(OP_ARITH_FMA_LLL, {1, 1, 4, 1});
    a.PatchForward(contField, a.Here());
    // The iterator instructions hold absolute targets: ITER_NEXT goes back to body, offset 16, and
    // the exit field of ITER_BEGIN receives 61, the offset just after this instruction.
    a.Op(OP_ITER_NEXT, {2, 3}).U16(body);
    a.PatchAbsolute(exitField, a.Here());
    a.Op(OP_GET_LOCAL, {1})
        .Op(OP_CONSTANT)
        .U16(SCALE)
        .Op(OP_MUL)
        .Op(OP_DUP)
        .Op(OP_SET_GLOBAL)
        .U16(TOTAL);
    // The four bytes are the code point U+2713, which takes three bytes in UTF-8. The char cases
    // of OperandTexts cover one, two and four bytes.
    a.Op(OP_IMM_CHAR, {0x13, 0x27, 0, 0}).Op(OP_CONCAT).Op(OP_RETURN);
    Chunk* chunk = Make(a.code, {NewString("counter.pk"), NewString("Count"), NewString("total"),
                                 NewString("item"), MakeInt(1000), MakeFloat(2.5)});
    EXPECT_TRUE(ValidateAndLinkChunk(chunk)) << "the listing shows a valid body";
    ExpectGolden("function_body.txt", Listing(chunk));
}

// Nested try regions left by a break, a switch by jump table, a foreach, a
// closure and host calls before and after linking.
TEST_F(DisasmTest, GoldenControlFlow) {
    enum { NAME, KEY };
    Asm a;
    a.Op(OP_TRY_BEGIN).U16(0).Raw(1).U16(0);
    // TRY_BEGIN is six bytes: opcode, two-byte catch target, one byte, two-byte finally target.
    // Five back from its end is the catch field, and three further on is the finally field, hence
    // the patches at outer and outer + 3.
    size_t outer = a.Here() - 5;
    a.Op(OP_TRY_BEGIN).U16(0).Raw(2).U16(0);
    size_t inner = a.Here() - 5;
    a.Op(OP_TRY_LEAVE, {1, 2}).U16(0);
    size_t leaveField = a.Here() - 2;
    a.Op(OP_TRY_END);
    a.PatchAbsolute(inner, a.Here());
    a.Op(OP_CATCH_BEGIN).Op(OP_CATCH_END);
    a.PatchAbsolute(inner + 3, a.Here());
    a.Op(OP_FINALLY_BEGIN).Op(OP_FINALLY_END).Op(OP_TRY_END);
    a.PatchAbsolute(outer, a.Here());
    a.Op(OP_CATCH_BEGIN).Op(OP_GET_LOCAL, {1}).Op(OP_THROW);
    a.PatchAbsolute(outer + 3, a.Here());
    a.Op(OP_FINALLY_BEGIN).Op(OP_FINALLY_END);
    a.PatchAbsolute(leaveField, a.Here());
    // switch (local 3) { case 10, 11: ... default: ... }
    a.Op(OP_GET_LOCAL, {3}).Op(OP_JUMP_TABLE, {10, 0, 0, 0, 11, 0, 0, 0, 2}).U16(0).U16(0).U16(0);
    // The position of the first of three two-byte targets. That one is aimed at the block starting
    // at 47, the other two at the block at 54.
    size_t table = a.Here() - 6;
    a.PatchAbsolute(table, a.Here());
    // 0xFF38 is the 16-bit pattern of -200, and the IMM32 below holds 0x80000000, the pattern of
    // the lowest 32-bit integer, so negative immediates are listed too.
    a.Op(OP_IMM16).U16(0xFF38).Op(OP_POP).Op(OP_JUMP).U16(0);
    size_t endField = a.Here() - 2;
    a.PatchAbsolute(table + 2, a.Here());
    a.PatchAbsolute(table + 4, a.Here());
    a.Op(OP_IMM32, {0x00, 0x00, 0x00, 0x80}).Op(OP_POP);
    a.PatchForward(endField, a.Here());
    // foreach (value, key) in local 4 with cursor 6
    a.Op(OP_FOREACH, {5, 7, 4, 6}).U16(0);
    size_t foreachEnd = a.Here() - 2;
    a.Op(OP_GET_LOCAL, {5}).Op(OP_SET_OBJ_LL, {8}).U16(KEY).Raw(5).Op(OP_POP);
    // LOOP counts back from its own end. FOREACH starts at foreachEnd - 5 = 60 and the three-byte
    // LOOP at 75, so the distance is 78 - 60 = 18.
    uint16_t back = uint16_t(a.Here() + 3 - (foreachEnd - 5));
    a.Op(OP_LOOP).U16(back);
    a.PatchAbsolute(foreachEnd, a.Here());
    // Constant 2 is the function and the next 2 is the number of captures; three bytes follow for
    // each, a two-byte name constant and a slot: name with 5, key with 7.
    a.Op(OP_FN_CAPTURE, {2, 0, 2, NAME, 0, 5, KEY, 0, 7});
    a.Op(OP_CALL1_HOST);
    for (uint8_t b : HostOperands("Host", "Ping")) a.Raw(b);
    a.Op(OP_PUSH_HOST);
    for (uint8_t b : HostOperands("Host", "Ping")) a.Raw(b);
    a.Op(OP_CALL2_BUILTIN, {0, 0}).Op(OP_RETURN);
    Chunk* chunk =
        Make(a.code, {NewString("name"), NewString("key"), NewFunction("inner", 0, nullptr)});
    // The first listing has to be taken before ValidateAndLinkChunk, because the same chunk is
    // listed again afterwards. The second one is indented by one level.
    std::string listing = "-- before linking --\n" + Listing(chunk);
    EXPECT_TRUE(ValidateAndLinkChunk(chunk));
    listing += "-- after linking --\n" + Listing(chunk, {0, 0, 1});
    ExpectGolden("control_flow.txt", listing);
}

// A class constant whose methods and a function constant whose body holds a
// further function: descend lists every nested chunk, indented by level.
TEST_F(DisasmTest, GoldenNestedChunks) {
    Chunk* leaf = Loose({OP_GET_LOCAL, 0, OP_RETURN});
    // Built from the inside out: the FN operand 0 names the constant that already holds the leaf
    // function.
    Chunk* body = Loose({OP_FN, 0, 0, OP_CALL, 0, OP_RETURN}, {NewFunction("leaf", 1, leaf)});
    Chunk* init =
        Loose({OP_GET_LOCAL0, OP_SET_THIS_PROP, 0, 0, OP_RETURN_NIL}, {NewString("count")});
    Chunk* run = Loose({OP_GET_THIS_PROP, 0, 0, OP_RETURN}, {NewString("count")});
    Value cls = NewClass();
    ASSERT_NE(
        DefineClassMember(cls, HashName("count"), MEMBER_FIELD, MakeInt(0), NewString("count")),
        nullptr);
    ASSERT_NE(DefineClassMember(cls, HashName("Init"), MEMBER_METHOD, NewFunction("Init", 1, init),
                                NewString("Init")),
              nullptr);
    ASSERT_NE(DefineClassMember(cls, HashName("Run"), MEMBER_METHOD, NewFunction("Run", 0, run),
                                NewString("Run")),
              nullptr);
    Chunk* top =
        Make({OP_CONSTANT, 0, 0, OP_DEFINE_GLOBAL, 1, 0, OP_FN, 2, 0, OP_POP, OP_RETURN_NONE},
             {cls, NewString("Counter"), NewFunction("outer", 0, body)});
    EXPECT_TRUE(ValidateAndLinkChunk(top));
    // The function keeps the very chunk it was given, which is why leaf and init can be inspected
    // through their own pointers below.
    EXPECT_EQ(ChunkOfFunction(top->constants[2]), body);
    EXPECT_EQ(leaf->validated, 1) << "validation reached the innermost function";
    EXPECT_EQ(init->validated, 1) << "and the methods";
    ExpectGolden("nested_chunks.txt", Listing(top, {0, 1, 0}));
}

TEST_F(DisasmTest, BadOffsetsAndTruncation) {
    Chunk* three = Make({OP_NIL, OP_NIL, OP_RETURN});
    int next = 0;
    // An offset outside the code, whether too large or negative, continues at the code length, 3,
    // so a caller stepping through the code stops. Without a chunk there is no length and the
    // result is ip + 1.
    std::string bad = Line(three, 5, &next);
    EXPECT_EQ(next, 3);
    // The line contains addresses that differ between runs, so just its start and its end are
    // compared. With a null chunk the text is fixed and can be compared whole.
    EXPECT_EQ(bad.rfind("[0005] <bad-ip> (chunk ", 0), 0u) << bad;
    EXPECT_NE(bad.find(", len 3)\n"), std::string::npos) << bad;
    EXPECT_EQ(Line(nullptr, 7, &next), "[0007] <bad-ip> (chunk (nil), code (nil), len 0)\n");
    EXPECT_EQ(next, 8);
    EXPECT_EQ(Line(three, -1, &next).rfind("[-001] <bad-ip>", 0), 0u);
    EXPECT_EQ(next, 3);

    // The count byte is the last byte: the table would run past the end.
    Chunk* table = Make({OP_NOP, OP_JUMP_TABLE, 0, 0, 0, 0, 0, 0, 0, 0, 3});
    // With a count of 3 the instruction needs 10 + 2 * 4 = 18 bytes, but ten are left from offset
    // 1. Decoding then continues at the end of the code, 11.
    EXPECT_EQ(Line(table, 1, &next, {1, 0, 1}), "    [0001] <truncated or unknown opcode 0x2A>\n");
    EXPECT_EQ(next, 11);
    Chunk* unknown = Make({OP_NOP, 201});
    EXPECT_EQ(Line(unknown, 1, &next), "[0001] <truncated or unknown opcode 0xC9>\n");
    EXPECT_EQ(Listing(unknown),
              "[0000] NOP                   \n[0001] <truncated or unknown opcode 0xC9>\n");
    EXPECT_EQ(Listing(nullptr), "");
    // A limit shorter than the code stops the listing there.
    Capture part;
    // Null options are accepted here, and the limit of 2 leaves out the final RETURN.
    DisassembleChunk(three, 2, part.stream, nullptr);
    EXPECT_EQ(part.Take(), "[0000] NIL                   \n[0001] NIL                   \n");
}

TEST_F(DisasmTest, OperandTexts) {
    struct Case {
        const char* what;
        Bytes code;
        int ip;
        const char* line;
    };
    // LOOP sits at 20 behind one-byte NOPs and ends at 23, so an offset of 10 gives the target 13.
    Bytes loop(20, OP_NOP);
    loop.insert(loop.end(), {OP_LOOP, 10, 0});
    // BUILD_ARRAY carries a two-byte count, 1 + 256 = 257 in the untyped case, and a two-byte
    // element mask. In 0x44 both the array bit 0x40 and the float bit 0x04 are set, and array is
    // the one printed.
    const Case cases[] = {
        {"loop target", loop, 20, "[0020] LOOP                   offset=10 target=[0013]\n"},
        {"unknown comparison",
         {OP_CMP_JUMP_LC, 1, 7, 0xFF, 0, 0},
         0,
         "[0000] CMP_JUMP_LC            slot=1 ? -1 offset=0 target=[0006]\n"},
        {"unknown operator",
         {OP_ARITH_IMM8, 12, 1},
         0,
         "[0000] ARITH_IMM8             op=? imm=1\n"},
        {"array bit before float bit",
         {OP_BUILD_ARRAY, 2, 0, 0x44, 0},
         0,
         "[0000] BUILD_ARRAY            count=2  elem=array\n"},
        {"float elements",
         {OP_BUILD_ARRAY, 2, 0, 0x04, 0},
         0,
         "[0000] BUILD_ARRAY            count=2  elem=float\n"},
        {"untyped array",
         {OP_BUILD_ARRAY, 1, 1, 0, 0},
         0,
         "[0000] BUILD_ARRAY            count=257\n"},
        {"element kind without a name",
         {OP_BUILD_ARRAY, 0, 0, 0x01, 0x80},
         0,
         "[0000] BUILD_ARRAY            count=0  elem=?\n"},
        {"two-byte char", {OP_IMM_CHAR, 0xE9, 0, 0, 0}, 0, "[0000] IMM_CHAR               é\n"},
        {"four-byte char",
         {OP_IMM_CHAR, 0x00, 0xF6, 0x01, 0},
         0,
         "[0000] IMM_CHAR               😀\n"},
        {"ascii char", {OP_IMM_CHAR, 'x', 0, 0, 0}, 0, "[0000] IMM_CHAR               x\n"},
        {"surrogate", {OP_IMM_CHAR, 0x00, 0xD8, 0, 0}, 0, "[0000] IMM_CHAR               ?\n"},
        {"beyond unicode",
         {OP_IMM_CHAR, 0x00, 0x00, 0x11, 0},
         0,
         "[0000] IMM_CHAR               ?\n"},
        {"key outside the pool",
         {OP_GET_THIS_PROP, 9, 0},
         0,
         "[0000] GET_THIS_PROP          this.?\n"},
        {"annotation outside the pool",
         {OP_CONSTANT, 9, 0},
         0,
         "[0000] CONSTANT               [const 9] \n"},
        {"unlinked call to an unknown module",
         Bytes{OP_CALL2_HOST, 0x78, 0x56, 0x34, 0x12, 0xEF, 0xCD, 0xAB, 0x09}, 0,
         "[0000] CALL2_HOST             mod:12345678 fn:09abcdef -> ???\n"},
        {"builtin outside the table",
         {OP_PUSH_BUILTIN, 3, 0},
         0,
         "[0000] PUSH_BUILTIN           mod:3 fn:0 -> ???\n"},
    };
    for (const Case& c : cases) {
        // Make gets no constants here, so the pool is empty and index 9 lies outside it.
        EXPECT_EQ(Line(Make(c.code), c.ip), c.line) << c.what;
    }
}

TEST_F(DisasmTest, AnnotationsAndIndentation) {
    Chunk* chunk =
        Make({OP_CONSTANT, 0, 0, OP_CONSTANT, 1, 0, OP_CONSTANT, 2, 0, OP_CONSTANT, 3, 0, OP_NIL},
             {NewString("text"), MakeFloat(0.1), MakeBool(1), NewFunction("Main", 2, nullptr)});
    EXPECT_EQ(Line(chunk, 0), "[0000] CONSTANT               [const 0] text\n");
    EXPECT_EQ(Line(chunk, 3), "[0003] CONSTANT               [const 1] 0.1\n");
    EXPECT_EQ(Line(chunk, 6), "[0006] CONSTANT               [const 2] true\n");
    char fn[96];
    // The hash is computed at run time, so the expected text follows HashName instead of repeating
    // its result.
    std::snprintf(fn, sizeof fn,
                  "[0009] CONSTANT               [const 3] <fn(2) Flags:0 Hash:%llX>\n",
                  static_cast<unsigned long long>(HashName("Main")));
    EXPECT_EQ(Line(chunk, 9), fn);
    // A zero in the first option drops the constant's text but keeps its index. The third option
    // is the indentation level, four spaces per step.
    EXPECT_EQ(Line(chunk, 0, nullptr, {0, 0, 0}), "[0000] CONSTANT               [const 0] \n");
    EXPECT_EQ(Line(chunk, 12, nullptr, {1, 0, 2}), "        [0012] NIL                   \n");
    // Standard output gets the display form itself.
    testing::internal::CaptureStdout();
    DisassembleInstruction(chunk, 3, stdout, nullptr);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[0003] CONSTANT               [const 1] 0.1\n");
}

TEST_F(DisasmTest, NameHelpers) {
    EXPECT_STREQ(BuiltinMemberName(0, 1), "Math.Pi");
    EXPECT_STREQ(BuiltinMemberName(-1, 0), "???");
    EXPECT_STREQ(BuiltinMemberName(0, 2), "???");
    EXPECT_STREQ(HostFunctionNameByHash(uint32_t(HashName("Host")), uint32_t(HashName("Ping"))),
                 "Host.Ping");
    // A known module with an unknown function still prints the module's name; an unknown module
    // yields the bare placeholder.
    EXPECT_STREQ(HostFunctionNameByHash(uint32_t(HashName("Host")), 1), "Host.???");
    EXPECT_STREQ(HostFunctionNameByHash(2, 1), "???");
    const HostModule* host = FindHostModuleByName("Host");
    EXPECT_STREQ(HostFunctionNameByAddress(&host->functions[0]), "Host.Ping");
    EXPECT_STREQ(HostFunctionNameByAddress(nullptr), "???");
    // The address of the module record is not that of a function entry, so it is not resolved.
    EXPECT_STREQ(HostFunctionNameByAddress(host), "???");
    // Operator 11 is the last one with a name and 12 the first without.
    EXPECT_STREQ(ArithOpName(11), "USHR");
    EXPECT_STREQ(ArithOpName(12), "?");
}

// Thirty instructions of different lengths; offsets[i] is where instruction i starts.
struct Window {
    Bytes code;
    std::vector<int> offsets;
    // The lengths repeat as 2, 2, 1, so instruction 19 starts at 6 * 5 + 2 = 32. It is a two-byte
    // GET_LOCAL, which gives the test below an offset inside an instruction.
    Window() {
        for (int i = 0; i < 30; i++) {
            offsets.push_back(int(code.size()));
            if (i % 3 == 0) {
                code.insert(code.end(), {OP_IMM8, uint8_t(i)});
            } else if (i % 3 == 1) {
                code.insert(code.end(), {OP_GET_LOCAL, uint8_t(i)});
            } else {
                code.push_back(OP_POP);
            }
        }
    }
};

// The newline at the end of the text adds no empty element, and empty text gives an empty vector,
// so the size is the number of printed lines.
std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST_F(DisasmTest, WindowAroundAnOffset) {
    Window w;
    Chunk* chunk = Make(w.code);
    auto around = [&](int ip, int n) {
        testing::internal::CaptureStdout();
        DisassembleAround(chunk, ip, n);
        std::fflush(stdout);
        return SplitLines(testing::internal::GetCapturedStdout());
    };
    // n = 10 at the 20th instruction: 5 before it, the marked one, 4 after.
    std::vector<std::string> ten = around(w.offsets[19], 10);
    ASSERT_EQ(ten.size(), 10u);
    // Line k shows instruction 14 + k. The marker takes three characters, so the bracketed offset
    // starts at column 3, and k = 5 is instruction 19.
    for (int k = 0; k < 10; k++) {
        char head[16];
        std::snprintf(head, sizeof head, "[%04d]", w.offsets[14 + k]);
        EXPECT_EQ(ten[size_t(k)].substr(3, 6), head) << k;
        EXPECT_EQ(ten[size_t(k)].substr(0, 3), k == 5 ? ">> " : "   ") << k;
    }
    // n = 1: the previous instruction and the marked one.
    std::vector<std::string> one = around(w.offsets[19], 1);
    ASSERT_EQ(one.size(), 2u);
    EXPECT_EQ(one[1].substr(0, 3), ">> ");
    // Near the start fewer instructions precede; near the end the code ends first.
    EXPECT_EQ(around(w.offsets[2], 10).size(), 7u);
    // Five before, the marked one and instruction 29 make 7, just as two before, the marked one
    // and four after do near the start.
    EXPECT_EQ(around(w.offsets[28], 10).size(), 7u);
    // An offset inside an instruction marks nothing.
    std::vector<std::string> inside = around(w.offsets[19] + 1, 4);
    for (const std::string& line : inside) EXPECT_EQ(line.substr(0, 3), "   ");
    // Large windows are capped at 64 before.
    EXPECT_EQ(around(w.offsets[29], 500).size(), 30u);
    EXPECT_TRUE(around(w.offsets[5], 0).empty());
    testing::internal::CaptureStdout();
    DisassembleAround(nullptr, 0, 10);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
}  // namespace pelkor
