// The instruction set: every one of the 198 opcodes hand-encoded once, with its
// name, length, effect line and disassembly line checked against a golden listing; the
// length function's edge cases; the stack effects of the count-driven forms.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bytecode/chunk.h"
#include "bytecode/disasm.h"
#include "bytecode/opcodes.h"
#include "core/error.h"
#include "core/hash.h"
#include "core/log.h"
#include "core/ops.h"
#include "core/modules.h"
#include "core/slab.h"
#include "core/string.h"
#include "chunk_test_support.h"

namespace pelkor {
namespace {

using namespace test;

// These tests decode and print code without running it, so the stub's body does not matter to
// them; it gives the registered entry a function.
Value PingStub(Value*, int) { return VALUE_NONE; }

// Gives each test its own allocator, the one-module builtin table and a registered Host.Ping.
// Unlike ChunkFixture it keeps no list of chunks and sets no hook for freeing function chunks, so
// a test that makes a chunk frees it itself.
struct OpcodeFixture : ::testing::Test {
    SlabAllocator* allocator = nullptr;
    const BuiltinModule* const* savedModules = nullptr;
    uint32_t savedCount = 0;
    void SetUp() override {
        // The allocator is created, given its ring and made global before anything else, because
        // the strings and numbers the tests create come after it and depend on it.
        allocator = NewAllocatorState();
        InitAllocatorRing(allocator, 1024);
        g_allocator = allocator;
        g_throwHook = IgnoreRaise;
        ClearCompileError();
        // The builtin table is a process-wide global. It is saved here and put back in TearDown,
        // so that tests outside this fixture see the table they had.
        savedModules = g_builtinModules;
        savedCount = g_builtinModuleCount;
        g_builtinModules = TEST_MODULES;
        g_builtinModuleCount = 1;
        HostFunctionEntry ping = {};
        ping.name = "Ping";
        ping.function = PingStub;
        ping.required = 1;
        ASSERT_EQ(RegisterHostModule("Host", &ping, 1), 0);
    }
    void TearDown() override {
        // Removes Host again, so the next test's SetUp can register the same name.
        FreeHostModules();
        g_builtinModules = savedModules;
        g_builtinModuleCount = savedCount;
        g_throwHook = nullptr;
        // The caches are flushed while the allocator still exists. Freeing the allocator first
        // would leave them holding cells of memory that is gone, and g_allocator is cleared last
        // for the same reason.
        FlushNumberCache();
        FlushFreeLists();
        FreeAllocatorState(allocator);
        g_allocator = nullptr;
    }
};

// One encoded instruction, split so that the opcode can be checked against its position. The
// operands exclude the opcode byte, so the full length is 1 + operands.size().
struct Instance {
    Opcode op;
    std::vector<uint8_t> operands;
};

// The operands of a host call naming Host.Ping.
std::vector<uint8_t> HostOperands() {
    // Only the low 32 bits of a name hash fit the operand. The module's word comes first, and
    // swapping the two would name a different function.
    uint32_t module = uint32_t(HashName("Host"));
    uint32_t function = uint32_t(HashName("Ping"));
    std::vector<uint8_t> bytes;
    for (uint32_t word : {module, function}) {
        // Writes the lowest byte first, as the other multi-byte operands are encoded.
        for (int k = 0; k < 4; k++) bytes.push_back(uint8_t(word >> (8 * k)));
    }
    return bytes;
}

// One hand-encoded instance of every opcode, in number order.  Constant 0 is the
// string "name", 1 the int 42, 2 the string "key".
std::vector<Instance> AllInstances() {
    // Built once, because PUSH_HOST and the six CALLn_HOST opcodes take the same eight operand
    // bytes.
    std::vector<uint8_t> host = HostOperands();
    // The position in this list is the opcode's number, so a new opcode has to be inserted at its
    // own place and not simply appended. Multi-byte operands are low byte first: IMM16 with 30 F8
    // holds 0xF830, the pattern of -2000, and IMM32 with 40 42 0F 00 holds 1000000.
    return {
        {OP_NOP, {}},
        {OP_CONSTANT, {1, 0}},
        {OP_NIL, {}},
        {OP_TRUE, {}},
        {OP_FALSE, {}},
        {OP_ONE, {}},
        {OP_NEG_ONE, {}},
        {OP_IMM8, {0xF6}},
        {OP_IMM16, {0x30, 0xF8}},
        {OP_IMM32, {0x40, 0x42, 0x0F, 0x00}},
        {OP_IMM_CHAR, {0xE9, 0, 0, 0}},
        {OP_POP, {}},
        {OP_DUP, {}},
        {OP_NEG, {}},
        {OP_NOT, {}},
        {OP_BITNOT, {}},
        {OP_ADD, {}},
        {OP_SUB, {}},
        {OP_MUL, {}},
        {OP_DIV, {}},
        {OP_MOD, {}},
        {OP_POW, {}},
        {OP_AND, {}},
        {OP_OR, {}},
        {OP_XOR, {}},
        {OP_SHL, {}},
        {OP_SHR, {}},
        {OP_USHR, {}},
        {OP_IS_NIL, {}},
        {OP_IS_NOT_NIL, {}},
        {OP_EQUAL, {}},
        {OP_NOT_EQUAL, {}},
        {OP_LESS, {}},
        {OP_LESS_EQUAL, {}},
        {OP_GREATER, {}},
        {OP_GREATER_EQUAL, {}},
        {OP_APPROX_EQ, {}},
        {OP_CMP_IS, {}},
        {OP_JUMP_IF_FALSE, {4, 0}},
        {OP_JUMP_IF_TRUE, {0, 0}},
        {OP_JUMP, {2, 0}},
        {OP_LOOP, {10, 0}},
        {OP_JUMP_TABLE, {0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0, 2, 0x10, 0, 0x20, 0, 0x30, 0}},
        {OP_CMP_JUMP_LL, {1, 2, 2, 5, 0}},
        {OP_CMP_JUMP_LC, {3, 4, 0xFB, 6, 0}},
        {OP_DEFINE_GLOBAL, {0, 0}},
        {OP_GET_GLOBAL, {0, 0}},
        {OP_SET_GLOBAL, {0, 0}},
        {OP_GET_LOCAL, {5}},
        {OP_SET_LOCAL, {6}},
        {OP_GET_LOCAL0, {}},
        {OP_GET_LOCAL1, {}},
        {OP_GET_LOCAL2, {}},
        {OP_GET_LOCAL3, {}},
        {OP_SET_LOCAL0, {}},
        {OP_SET_LOCAL1, {}},
        {OP_SET_LOCAL2, {}},
        {OP_SET_LOCAL3, {}},
        {OP_INC_LOCAL, {7}},
        {OP_DEC_LOCAL, {8}},
        {OP_ARITH_LC, {1, 0, 3}},
        {OP_ARITH_LL, {1, 2, 2}},
        {OP_ARITH_L, {3, 1}},
        {OP_ARITH_IMM8, {9, 0xFF}},
        {OP_ARITH_L_IMM8, {4, 4, 7}},
        {OP_ARITH_LL_PUSH, {1, 11, 2}},
        {OP_GET_PROPERTY, {2, 0}},
        {OP_SET_PROPERTY, {2, 0}},
        {OP_GET_INDEX, {}},
        {OP_SET_INDEX, {}},
        {OP_GET_ARR_LC, {1, 3}},
        {OP_GET_ARR_LL, {1, 2}},
        {OP_GET_ARR_LI, {1}},
        {OP_GET_INDEX_LOCAL, {2}},
        {OP_SET_ARR_LC, {1, 0}},
        {OP_SET_ARR_LL, {1, 2}},
        {OP_SET_ARR_LLC, {1, 4, 3}},
        {OP_SET_ARR_LLL, {1, 2, 3}},
        {OP_SET_INDEX_LOCAL, {4}},
        {OP_ARITH_ELC, {1, 2, 0, 5}},
        {OP_ARITH_ELL, {1, 2, 2, 3}},
        {OP_ARITH_EIC, {1, 7, 1, 9}},
        {OP_ARITH_EIL, {1, 7, 3, 4}},
        {OP_SET_OBJ_L, {1, 2, 0}},
        {OP_SET_OBJ_LL, {1, 2, 0, 5}},
        {OP_GET_THIS_PROP, {2, 0}},
        {OP_SET_THIS_PROP, {2, 0}},
        {OP_THIS_ARITH_L, {2, 0, 0, 3}},
        {OP_THIS_ARITH_C, {2, 0, 1, 0xFE}},
        {OP_LOCAL_ARR_LC, {2, 1, 0}},
        {OP_LOCAL_ARR_LL, {2, 1, 3}},
        {OP_BUILD_OBJECT, {2, 0}},
        {OP_BUILD_ARRAY, {3, 0, 0x08, 0}},
        {OP_MAKE_CONST, {}},
        {OP_CALL, {2}},
        {OP_CALL_TYPED, {1}},
        {OP_CALL_SELF, {3}},
        {OP_TAIL_SELF, {1}},
        {OP_TAIL_CALL, {0}},
        {OP_RETURN, {}},
        {OP_RETURN_NONE, {}},
        {OP_RETURN_NIL, {}},
        {OP_RETURN_L, {3}},
        {OP_FN, {1, 0}},
        {OP_FN_CAPTURE, {1, 0, 2, 0, 0, 4, 2, 0, 5}},
        {OP_YIELD, {}},
        {OP_AWAIT, {}},
        {OP_THIS_INVOKE, {0, 0, 2}},
        {OP_BIND_THIS, {}},
        {OP_PUSH_BUILTIN, {0, 1}},
        {OP_CALL0_BUILTIN, {0, 0}},
        {OP_CALL1_BUILTIN, {0, 0}},
        {OP_CALL2_BUILTIN, {0, 0}},
        {OP_CALL3_BUILTIN, {0, 0}},
        {OP_CALL4_BUILTIN, {0, 0}},
        {OP_CALL5_BUILTIN, {0, 0}},
        {OP_TRY_BEGIN, {0x20, 0, 9, 0x30, 0}},
        {OP_TRY_END, {}},
        {OP_CATCH_BEGIN, {}},
        {OP_CATCH_END, {}},
        {OP_FINALLY_BEGIN, {}},
        {OP_FINALLY_END, {}},
        {OP_TRY_LEAVE, {1, 2, 0x40, 0}},
        {OP_THROW, {}},
        {OP_FOREACH, {1, 0xFF, 2, 3, 0x50, 0}},
        {OP_ITER_BEGIN, {4, 5, 0x60, 0}},
        {OP_ITER_NEXT, {4, 5, 0x10, 0}},
        {OP_LEN, {}},
        {OP_TYPE, {}},
        {OP_IS_ARRAY, {}},
        {OP_IS_OBJECT, {}},
        {OP_HAS_KEY, {}},
        {OP_TO_STRING, {}},
        {OP_TO_INT, {}},
        {OP_TO_FLOAT, {}},
        {OP_TO_CHAR, {}},
        {OP_TO_I8, {}},
        {OP_TO_U8, {}},
        {OP_TO_I16, {}},
        {OP_TO_U16, {}},
        {OP_TO_I32, {}},
        {OP_TO_U32, {}},
        {OP_EXPORT, {0, 0, 2, 0, 0x08, 0, 0, 0}},
        {OP_NEW, {2}},
        {OP_SUPER, {}},
        {OP_GUARD, {}},
        {OP_LINE, {0x2A, 0}},
        {OP_FUNCNAME, {0, 0}},
        {OP_FILENAME, {1, 0}},
        {OP_BREAKPOINT, {7, 0}},
        {OP_GET_BLK_LC, {1, 2}},
        {OP_GET_BLK_LL, {1, 2}},
        {OP_GET_BLK_LI, {1}},
        {OP_SET_BLK_LC, {1, 2}},
        {OP_SET_BLK_LL, {1, 2}},
        {OP_SET_BLK_LLC, {1, 2, 3}},
        {OP_SET_BLK_LLL, {1, 2, 3}},
        {OP_LOCAL_BLK_LC, {3, 1, 2}},
        {OP_LOCAL_BLK_LL, {3, 1, 2}},
        {OP_ARITH_BLK_LC, {1, 2, 6, 1}},
        {OP_ARITH_BLK_LL, {1, 2, 7, 3}},
        {OP_ARITH_BLK_IC, {1, 4, 8, 2}},
        {OP_ARITH_BLK_IL, {1, 4, 10, 3}},
        {OP_CONCAT, {}},
        {OP_ARITH_FMA_LLL, {1, 2, 3, 4}},
        {OP_INVOKE_INSTANCE, {0, 0, 1, 0xFF, 0xFF}},
        {OP_CMP_JUMP_LC32, {2, 5, 0xA0, 0x86, 0x01, 0x00, 8, 0}},
        {OP_GET_LOCAL_PROP, {1, 2, 0}},
        {OP_GET_THIS_SLOT, {3, 0}},
        {OP_SET_THIS_SLOT, {3, 0}},
        {OP_GET_THIS_CONST, {1, 0}},
        {OP_THIS_ARITH_SLOT_L, {3, 0, 0, 2}},
        {OP_THIS_ARITH_SLOT_C, {3, 0, 2, 5}},
        {OP_THIS_INVOKE_SLOT, {4, 0, 1}},
        {OP_GET_THIS_ARR_L, {2, 0, 3}},
        {OP_GET_THIS_ARR_SLOT_L, {3, 0, 3}},
        {OP_SUPER_INVOKE, {0, 0, 1}},
        {OP_CALL_GLOBAL, {0, 0, 2}},
        {OP_CONCAT_N, {3}},
        {OP_NIL_LOCAL, {6}},
        {OP_CALL_WITH_THIS, {0}},
        {OP_OBJ_ARITH_L, {1, 2, 0, 0, 4}},
        {OP_PUSH_HOST, host},
        {OP_CALL0_HOST, host},
        {OP_CALL1_HOST, host},
        {OP_CALL2_HOST, host},
        {OP_CALL3_HOST, host},
        {OP_CALL4_HOST, host},
        {OP_CALL5_HOST, host},
        {OP_INVOKE_MEMBER, {0, 0, 2, 1, 7, 0, 0, 0, 3, 0}},
        {OP_INVOKE_GLOBAL_CACHED, {0, 0, 2, 0, 1, 0, 0, 0, 0, 0, 0, 0}},
        {OP_TAIL_THIS_INVOKE, {0, 0, 1}},
        {OP_TAIL_THIS_INVOKE_SLOT, {2, 0, 1}},
        {OP_SUPER_INVOKE_SLOT, {2, 0, 0}},
        {OP_SET_THIS_ARR_L, {2, 0, 1}},
        {OP_SET_THIS_ARR_SLOT_L, {3, 0, 1}},
        {OP_SET_THIS_ARR_LL, {2, 0, 1, 2}},
        {OP_SET_THIS_ARR_SLOT_LL, {3, 0, 1, 2}},
        // The fused forms, with the bytes of the instructions they replace.
        {OP_IMM16_ARITH_L, {0x18, 0xFC, OP_ARITH_L, 2, BINOP_ADD}},
        {OP_IMM32_ARITH_L, {0xA0, 0x86, 0x01, 0x00, OP_ARITH_L, 3, BINOP_SUB}},
        {OP_GLOBAL_ARITH_C, {0, 0, OP_ARITH_IMM8, BINOP_SUB, 0xFE, OP_SET_GLOBAL, 0, 0}},
        {OP_GLOBAL_ADD, {0, 0, OP_ADD}},
        {OP_LOCAL_PROP_ARITH_C, {1, 2, 0, OP_ARITH_IMM8, BINOP_ADD, 5, OP_SET_OBJ_L, 1, 2, 0}},
        {OP_ARITH_L_IMM8_INTO_L, {1, BINOP_MOD, 7, OP_ARITH_L, 2, BINOP_ADD}},
        {OP_CALL_LOCAL0, {OP_CALL, 2}},
        {OP_CALL_LOCAL1, {OP_CALL, 0}},
        {OP_CALL_LOCAL2, {OP_CALL, 1}},
        {OP_CALL_LOCAL3, {OP_CALL, 3}},
        {OP_CONSTANT_ARITH_L, {1, 0, OP_ARITH_L, 2, BINOP_ADD}},
        {OP_CONSTANT_FLOAT_OP, {1, 0, OP_MUL}},
        {OP_ARITH_LL_PUSH_L, {1, BINOP_MUL, 2, OP_ARITH_L, 3, BINOP_SUB}},
        {OP_CONSTANT_LOCAL_OP, {1, 0, OP_GET_LOCAL, 2, OP_MUL}},
        {OP_CONSTANT_LOCALN_OP, {1, 0, OP_GET_LOCAL2, OP_SUB}},
        {OP_LOCAL_FLOAT_OP, {2, OP_CONSTANT, 1, 0, OP_ADD}},
        {OP_LOCALN_FLOAT_OP, {1, 1, 0, OP_DIV}},
        {OP_LOCAL_OP, {4, OP_MUL}},
        {OP_LOCAL0_OP, {OP_ADD}},
        {OP_LOCAL1_OP, {OP_SUB}},
        {OP_LOCAL2_OP, {OP_MUL}},
        {OP_LOCAL3_OP, {OP_DIV}},
        {OP_ARITH_LL_PUSH_OP, {1, BINOP_MUL, 2, OP_ADD}},
        {OP_NEG_LOCAL, {5, OP_NEG, OP_SET_LOCAL, 5}},
        {OP_NEG_LOCALN, {OP_NEG, OP_SET_LOCAL, 2}},
        {OP_NIL_LOCALS, {4, OP_NIL_LOCAL, 5}},
        {OP_INC_LT_LOOP, {2, 0, 5, 0}},
        {OP_INC_NIL_LT_LOOP, {2, 0, 6, OP_LOOP, 7, 0}},
        {OP_INC_NILS_LT_LOOP, {2, 0, 6, OP_NIL_LOCAL, 7, OP_LOOP, 9, 0}},
        {OP_IMM16_OP, {0xE8, 0x03, OP_MOD}},
        {OP_IMM32_OP, {0xA0, 0x86, 0x01, 0x00, OP_MUL}},
        {OP_NIL_ITER_NEXT, {6, OP_ITER_NEXT, 2, 0, 0, 0}},
        {OP_NILS_ITER_NEXT, {6, OP_NIL_LOCAL, 7, OP_ITER_NEXT, 2, 0, 0, 0}},
        {OP_ADD_SET_LOCAL, {OP_SET_LOCAL, 3}},
        {OP_SUB_SET_LOCAL, {OP_SET_LOCAL, 4}},
        {OP_MUL_SET_LOCAL, {OP_SET_LOCAL, 5}},
        {OP_DIV_SET_LOCAL, {OP_SET_LOCAL, 6}},
        {OP_CONSTANT_OP_SET_LOCAL, {1, 0, OP_SUB, OP_SET_LOCAL, 7}},
        {OP_LOCAL_PROP_OP, {1, 2, 0, OP_SUB}},
        {OP_ARR_LL_ARITH_L, {1, 2, OP_ARITH_L, 3, BINOP_ADD}},
    };
}

using OpcodeTest = OpcodeFixture;

TEST_F(OpcodeTest, EveryOpcodeHasItsNameLengthAndListingLine) {
    std::vector<Instance> all = AllInstances();
    // Stops the test on a mismatch, because the loops below use the same index for this list and
    // for OPCODE_INFO.
    ASSERT_EQ(all.size(), size_t(OPCODE_COUNT));
    Chunk* chunk = NewChunk();
    // The pool order is fixed by the operands in AllInstances: THIS_INVOKE uses constant 0 as a
    // name, for example, and GET_PROPERTY uses constant 2 as a key.
    AddConstant(chunk, NewString("name"));
    AddConstant(chunk, MakeInt(42));
    AddConstant(chunk, NewString("key"));
    std::vector<uint32_t> starts;
    for (size_t i = 0; i < all.size(); i++) {
        // Catches an instance that is missing, doubled or out of place at the first position where
        // it shows, before its bytes are attributed to the wrong opcode.
        ASSERT_EQ(int(all[i].op), int(i)) << "instances are listed in number order";
        // The start is recorded before the opcode is emitted. Instructions differ in length, so it
        // could not be worked out from i afterwards.
        starts.push_back(chunk->length);
        EmitByte(chunk, all[i].op);
        for (uint8_t b : all[i].operands) EmitByte(chunk, b);
    }
    // The emit calls above are not checked one by one; this looks once for an error recorded
    // during any of them, since a failed append would make the starts wrong.
    ASSERT_FALSE(HasCompileError());

    // Collects the names seen so far. insert reports false in its second member when the name is
    // already there, which is how two opcodes sharing a name are found.
    std::set<std::string> names;
    Capture listing;
    for (size_t i = 0; i < all.size(); i++) {
        // The decoder's length is compared with the number of bytes written by hand, so the opcode
        // table and this list check each other. For JUMP_TABLE that is 1 + 15 = 16, which also
        // follows from its count byte: 10 + 2 * (2 + 1).
        uint32_t length = InstructionLength(chunk->code, chunk->length, starts[i]);
        EXPECT_EQ(length, 1 + all[i].operands.size()) << OpcodeName(int(i));
        EXPECT_TRUE(names.insert(OpcodeName(int(i))).second)
            << "duplicate name " << OpcodeName(int(i));
        EXPECT_GT(std::strlen(OPCODE_INFO[i].effect), 0u)
            << "no effect line for " << OpcodeName(int(i));
        // Writes the first half of a golden line without a newline; the disassembler finishes the
        // same line. A change of number, name, length or operand text therefore shows up in one
        // place.
        std::fprintf(listing.stream, "%3zu %-22s len=%2u | ", i, OpcodeName(int(i)), length);
        int next = DisassembleInstruction(chunk, int(starts[i]), listing.stream, nullptr);
        // The disassembler has to continue exactly where InstructionLength says the instruction
        // ends. If the two disagreed, a listing would drift away from the real instruction
        // boundaries.
        EXPECT_EQ(uint32_t(next), starts[i] + length);
    }
    ExpectGolden("all_opcodes.txt", listing.Take());
    // This fixture does not track chunks, so the test releases its own, and does so before
    // TearDown frees the allocator.
    FreeChunk(chunk);
}

TEST_F(OpcodeTest, NamesAtTheEdgesOfTheTable) {
    // The numbers are written out instead of using the enum, so that renumbering an opcode fails
    // here even if the enum and the table change together.
    EXPECT_STREQ(OpcodeName(0), "NOP");
    EXPECT_STREQ(OpcodeName(99), "RETURN");
    EXPECT_STREQ(OpcodeName(165), "INVOKE_INSTANCE");
    EXPECT_STREQ(OpcodeName(197), "SET_THIS_ARR_SLOT_LL");
    // The in-memory fused forms follow the package instructions.
    EXPECT_STREQ(OpcodeName(198), "IMM16_ARITH_L");
    EXPECT_STREQ(OpcodeName(OPCODE_COUNT - 1), "ARR_LL_ARITH_L");
    // The first number after the table, the largest byte value and a negative number: none of them
    // may index the name table.
    for (int bad : {OPCODE_COUNT, 255, -1}) {
        // An unknown number has two effects, a returned placeholder and a line on standard output,
        // so the capture must begin before the call.
        testing::internal::CaptureStdout();
        EXPECT_STREQ(OpcodeName(bad), "UNKNOWN_OP");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "unknown " + std::to_string(bad) + "\n");
    }
}

TEST_F(OpcodeTest, InstructionLengthEdgeCases) {
    struct Case {
        const char* what;
        std::vector<uint8_t> code;
        // The offset at which decoding starts. It may equal the code size, in which case the
        // expected length is 0.
        uint32_t ip;
        uint32_t expected;
    };
    // A length of 0 means the instruction cannot be measured. JUMP_TABLE needs its count byte:
    // with 3 it is 10 + 2 * (3 + 1) = 18 bytes, and without it 0. FN_CAPTURE is 4 bytes plus 3 per
    // record, so two records give 10.
    const Case cases[] = {
        // The count byte is the last byte: the length is given although the
        // table runs past the end.
        {"jump table count is last byte", {OP_JUMP_TABLE, 0, 0, 0, 0, 0, 0, 0, 0, 3}, 0, 18},
        {"jump table count beyond end", {OP_JUMP_TABLE, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 0},
        {"capture without records", {OP_FN_CAPTURE, 0, 0, 0}, 0, 4},
        {"capture with two records", {OP_FN_CAPTURE, 0, 0, 2}, 0, 10},
        {"capture count beyond end", {OP_FN_CAPTURE, 0, 0}, 0, 0},
        {"ip at length", {OP_NOP}, 1, 0},
        {"opcode 255", {255}, 0, 0},
        {"first byte past the table", {uint8_t(OPCODE_COUNT)}, 0, 0},
        {"a fused form has the length of its sequence", {OP_IMM32_ARITH_L}, 0, 8},
        {"fixed length needs no operands present", {OP_INVOKE_GLOBAL_CACHED}, 0, 13},
    };
    for (const Case& c : cases) {
        // A nonzero result does not promise that the bytes are present: INVOKE_GLOBAL_CACHED
        // yields 13 from a single byte. A caller that reads operands has to compare ip plus length
        // with the end of the code.
        EXPECT_EQ(InstructionLength(c.code.data(), uint32_t(c.code.size()), c.ip), c.expected)
            << c.what;
    }
}

TEST_F(OpcodeTest, RewrittenFormsKeepTheLengthOfWhatTheyReplace) {
    // The first of each pair is the general form and the second the one that can take its place in
    // existing code. A new rewritten form belongs in this list.
    const Opcode pairs[][2] = {
        {OP_GET_THIS_PROP, OP_GET_THIS_SLOT},
        {OP_GET_THIS_PROP, OP_GET_THIS_CONST},
        {OP_SET_THIS_PROP, OP_SET_THIS_SLOT},
        {OP_THIS_ARITH_L, OP_THIS_ARITH_SLOT_L},
        {OP_THIS_ARITH_C, OP_THIS_ARITH_SLOT_C},
        {OP_THIS_INVOKE, OP_THIS_INVOKE_SLOT},
        {OP_GET_THIS_ARR_L, OP_GET_THIS_ARR_SLOT_L},
        {OP_SUPER_INVOKE, OP_SUPER_INVOKE_SLOT},
        {OP_TAIL_THIS_INVOKE, OP_TAIL_THIS_INVOKE_SLOT},
        {OP_SET_THIS_ARR_L, OP_SET_THIS_ARR_SLOT_L},
        {OP_SET_THIS_ARR_LL, OP_SET_THIS_ARR_SLOT_LL},
    };
    for (const auto& pair : pairs) {
        const OpcodeInfo& from = OPCODE_INFO[pair[0]];
        const OpcodeInfo& to = OPCODE_INFO[pair[1]];
        // A different length would move the start of the next instruction and break the jump
        // distances that cross it.
        EXPECT_EQ(from.length, to.length) << to.name;
        // The net change is compared, not pops and pushes separately, since the stack depth after
        // the instruction is what the following code relies on.
        EXPECT_EQ(from.pushes - from.pops, to.pushes - to.pops) << to.name;
        // Masks out the one flag that matters here; the two forms may differ in other flags.
        EXPECT_EQ(from.flags & OPF_END, to.flags & OPF_END) << to.name;
    }
}

// Each fused form against the sequence it replaces, as the fuse pass finds
// it: the same length and, for the argument count given, the same net stack
// effect, and neither may end control where the sequence does not.  The
// forms whose sequence ends in a LOOP hold the test the LOOP goes back to,
// so they fall through where the test fails.
TEST_F(OpcodeTest, FusedFormsKeepTheLengthAndEffectOfTheirSequence) {
    struct Case {
        Opcode form;
        // The original instructions in full, one after another, with operands that are merely
        // plausible: they are measured here, not executed.
        std::vector<uint8_t> sequence;
        // Left empty when the fused form differs from the sequence in its first byte alone. It is
        // written out where another byte changes as well.
        std::vector<uint8_t> fused;
    };
    // Four forms change more than the opcode. GET_LOCAL3 has no operand byte, so LOCALN_FLOAT_OP
    // stores slot 3 where the CONSTANT opcode stood. The three INC forms put a zero in place of
    // the opcode after INC_LOCAL; for INC_LT_LOOP the sequence 2, LOOP, 9, 0 becomes 2, 0, 9, 0.
    const Case cases[] = {
        {OP_IMM16_ARITH_L, {OP_IMM16, 1, 0, OP_ARITH_L, 2, BINOP_ADD}, {}},
        {OP_IMM32_ARITH_L, {OP_IMM32, 1, 0, 0, 0, OP_ARITH_L, 2, BINOP_ADD}, {}},
        {OP_GLOBAL_ARITH_C,
         {OP_GET_GLOBAL, 0, 0, OP_ARITH_IMM8, BINOP_ADD, 1, OP_SET_GLOBAL, 0, 0},
         {}},
        {OP_GLOBAL_ADD, {OP_GET_GLOBAL, 0, 0, OP_ADD}, {}},
        {OP_LOCAL_PROP_ARITH_C,
         {OP_GET_LOCAL_PROP, 1, 0, 0, OP_ARITH_IMM8, BINOP_SUB, 1, OP_SET_OBJ_L, 1, 0, 0},
         {}},
        {OP_ARITH_L_IMM8_INTO_L, {OP_ARITH_L_IMM8, 1, BINOP_MOD, 3, OP_ARITH_L, 2, BINOP_ADD}, {}},
        {OP_CALL_LOCAL0, {OP_GET_LOCAL0, OP_CALL, 0}, {}},
        {OP_CALL_LOCAL2, {OP_GET_LOCAL2, OP_CALL, 3}, {}},
        {OP_CONSTANT_ARITH_L, {OP_CONSTANT, 0, 0, OP_ARITH_L, 2, BINOP_ADD}, {}},
        {OP_CONSTANT_FLOAT_OP, {OP_CONSTANT, 0, 0, OP_DIV}, {}},
        {OP_ARITH_LL_PUSH_L, {OP_ARITH_LL_PUSH, 1, BINOP_MUL, 2, OP_ARITH_L, 3, BINOP_ADD}, {}},
        {OP_CONSTANT_LOCAL_OP, {OP_CONSTANT, 0, 0, OP_GET_LOCAL, 2, OP_MUL}, {}},
        {OP_CONSTANT_LOCALN_OP, {OP_CONSTANT, 0, 0, OP_GET_LOCAL1, OP_ADD}, {}},
        {OP_LOCAL_FLOAT_OP, {OP_GET_LOCAL, 4, OP_CONSTANT, 0, 0, OP_SUB}, {}},
        {OP_LOCALN_FLOAT_OP,
         {OP_GET_LOCAL3, OP_CONSTANT, 0, 0, OP_DIV},
         {OP_LOCALN_FLOAT_OP, 3, 0, 0, OP_DIV}},
        {OP_LOCAL_OP, {OP_GET_LOCAL, 4, OP_MUL}, {}},
        {OP_LOCAL0_OP, {OP_GET_LOCAL0, OP_ADD}, {}},
        {OP_LOCAL1_OP, {OP_GET_LOCAL1, OP_SUB}, {}},
        {OP_LOCAL2_OP, {OP_GET_LOCAL2, OP_MUL}, {}},
        {OP_LOCAL3_OP, {OP_GET_LOCAL3, OP_DIV}, {}},
        {OP_ARITH_LL_PUSH_OP, {OP_ARITH_LL_PUSH, 1, BINOP_MUL, 2, OP_SUB}, {}},
        {OP_NEG_LOCAL, {OP_GET_LOCAL, 6, OP_NEG, OP_SET_LOCAL, 6}, {}},
        {OP_NEG_LOCALN, {OP_GET_LOCAL1, OP_NEG, OP_SET_LOCAL, 1}, {}},
        {OP_NIL_LOCALS, {OP_NIL_LOCAL, 4, OP_NIL_LOCAL, 7}, {}},
        {OP_INC_LT_LOOP, {OP_INC_LOCAL, 2, OP_LOOP, 9, 0}, {OP_INC_LT_LOOP, 2, 0, 9, 0}},
        {OP_INC_NIL_LT_LOOP,
         {OP_INC_LOCAL, 2, OP_NIL_LOCAL, 5, OP_LOOP, 9, 0},
         {OP_INC_NIL_LT_LOOP, 2, 0, 5, OP_LOOP, 9, 0}},
        {OP_INC_NILS_LT_LOOP,
         {OP_INC_LOCAL, 2, OP_NIL_LOCAL, 5, OP_NIL_LOCAL, 6, OP_LOOP, 9, 0},
         {OP_INC_NILS_LT_LOOP, 2, 0, 5, OP_NIL_LOCAL, 6, OP_LOOP, 9, 0}},
        {OP_IMM16_OP, {OP_IMM16, 0xE8, 0x03, OP_MOD}, {}},
        {OP_IMM32_OP, {OP_IMM32, 1, 0, 0, 0, OP_SUB}, {}},
        {OP_NIL_ITER_NEXT, {OP_NIL_LOCAL, 5, OP_ITER_NEXT, 2, 3, 0, 0}, {}},
        {OP_NILS_ITER_NEXT, {OP_NIL_LOCAL, 5, OP_NIL_LOCAL, 6, OP_ITER_NEXT, 2, 3, 0, 0}, {}},
        {OP_ADD_SET_LOCAL, {OP_ADD, OP_SET_LOCAL, 3}, {}},
        {OP_SUB_SET_LOCAL, {OP_SUB, OP_SET_LOCAL, 3}, {}},
        {OP_MUL_SET_LOCAL, {OP_MUL, OP_SET_LOCAL, 3}, {}},
        {OP_DIV_SET_LOCAL, {OP_DIV, OP_SET_LOCAL, 3}, {}},
        {OP_CONSTANT_OP_SET_LOCAL, {OP_CONSTANT, 0, 0, OP_MUL, OP_SET_LOCAL, 3}, {}},
        {OP_LOCAL_PROP_OP, {OP_GET_LOCAL_PROP, 1, 0, 0, OP_ADD}, {}},
        {OP_ARR_LL_ARITH_L, {OP_GET_ARR_LL, 1, 2, OP_ARITH_L, 3, BINOP_SUB}, {}},
    };
    for (const Case& c : cases) {
        const uint32_t n = uint32_t(c.sequence.size());
        uint32_t length = 0;
        int effect = 0;
        // Walks the sequence one instruction at a time, adding up lengths and stack effects. The
        // step at the end of the body is the decoded size, so the loop has no increment of its
        // own.
        for (uint32_t ip = 0; ip < n;) {
            const uint32_t size = InstructionLength(c.sequence.data(), n, ip);
            // A size of 0 would leave ip where it is and the loop would not end, so this has to be
            // an assertion that leaves the test.
            ASSERT_GT(size, 0u) << OpcodeName(c.form);
            effect += InstructionStackEffect(c.sequence.data(), ip);
            // An instruction that ends control in the middle would make the rest of the sequence
            // unreachable. A LOOP is let through just as the last instruction: in the INC_LT_LOOP
            // case it starts at 2 and is 3 bytes long, which reaches n = 5.
            if (c.sequence[ip] != OP_LOOP || ip + size != n)
                EXPECT_EQ(OPCODE_INFO[c.sequence[ip]].flags & OPF_END, 0) << OpcodeName(c.form);
            length += size;
            ip += size;
        }
        std::vector<uint8_t> fused = c.fused;
        if (fused.empty()) {
            fused = c.sequence;  // the bytes after the opcode stay
            // Only the opcode is replaced. GET_LOCAL2, CALL, 3 becomes CALL_LOCAL2, CALL, 3, so
            // the fused form finds its argument count in the third byte, behind the old CALL
            // opcode.
            fused[0] = c.form;
        }
        // Fixed lengths are returned even when operands are missing, so a sequence written too
        // short would add up to more than n and fail here.
        EXPECT_EQ(length, n) << OpcodeName(c.form);
        EXPECT_EQ(InstructionLength(fused.data(), uint32_t(fused.size()), 0), n)
            << OpcodeName(c.form);
        // For CALL_LOCAL2 with three arguments the sequence gives +1 for the local and -3 for the
        // call, so the fused form must report -2 by itself.
        EXPECT_EQ(InstructionStackEffect(fused.data(), 0), effect) << OpcodeName(c.form);
        // Fused forms must carry the internal flag, and the next check requires that they can fall
        // through, including those built from a LOOP.
        EXPECT_NE(OPCODE_INFO[c.form].flags & OPF_INTERNAL, 0) << OpcodeName(c.form);
        EXPECT_EQ(OPCODE_INFO[c.form].flags & OPF_END, 0) << OpcodeName(c.form);
    }
}

TEST_F(OpcodeTest, StackEffectsOfCountedForms) {
    struct Case {
        std::vector<uint8_t> code;
        // The values taken off the stack. The effect below is pushes minus pops, so an instruction
        // with one result has an effect of 1 - pops.
        int pops;
        int effect;
    };
    // The count is not in the same place everywhere: INVOKE_MEMBER has it at byte 3 and
    // INVOKE_GLOBAL_CACHED at byte 5, while CALL3_HOST has it in the opcode. THIS_INVOKE takes its
    // receiver from elsewhere and pops just the 2 arguments. DUP counts as one pop and two pushes,
    // which gives 1 and 1.
    const Case cases[] = {
        {{OP_CALL, 3}, 4, -3},             // callee and arguments, one result
        {{OP_NEW, 2}, 3, -2},              // class and arguments
        {{OP_CALL_SELF, 2}, 2, -1},        // arguments only
        {{OP_CALL_WITH_THIS, 2}, 4, -3},   // function, receiver and arguments
        {{OP_BUILD_OBJECT, 3, 0}, 6, -5},  // three key/value pairs
        {{OP_BUILD_ARRAY, 4, 0, 0, 0}, 4, -3},
        {{OP_CONCAT_N, 5}, 5, -4},
        {{OP_INVOKE_INSTANCE, 0, 0, 2, 0xFF, 0xFF}, 3, -2},  // receiver on top of 2 arguments
        {{OP_INVOKE_MEMBER, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0}, 3, -2},
        {{OP_THIS_INVOKE, 0, 0, 2}, 2, -1},
        {{OP_INVOKE_GLOBAL_CACHED, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0}, 3, -2},
        {{OP_CALL3_HOST, 0, 0, 0, 0, 0, 0, 0, 0}, 3, -2},
        {{OP_CALL0_BUILTIN, 0, 0}, 0, 1},
        {{OP_DUP}, 1, 1},
        {{OP_SET_INDEX}, 3, -3},
        {{OP_NEG}, 1, 0},
    };
    for (const Case& c : cases) {
        // Neither function is told how long the code is, so the vectors above hold complete
        // instructions, including operand bytes that do not affect the result.
        EXPECT_EQ(InstructionPops(c.code.data(), 0), c.pops) << OpcodeName(c.code[0]);
        EXPECT_EQ(InstructionStackEffect(c.code.data(), 0), c.effect) << OpcodeName(c.code[0]);
    }
}

}  // namespace
}  // namespace pelkor
