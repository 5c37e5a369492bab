// The validator and the host-call linker on hand-built chunks: every failure
// text, the depth analysis (joins, loops, try, catch and finally paths), the
// validated and linked flags on failure and retry, and host-call resolution.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bytecode/chunk.h"
#include "bytecode/disasm.h"
#include "bytecode/opcodes.h"
#include "bytecode/validate.h"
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

// Error lines gathered from the log callback, oldest first. The list is global and outlives a
// test, so SetUp empties it, and tests that count lines or index from the front clear it again
// just before the call they check.
std::vector<std::string> g_lines;

// Log callback handed to Start. Other levels are dropped, so a warning or a trace line cannot
// upset the tests that expect an exact number of error lines.
void CollectLine(unsigned level, const char* message, void*) {
    if (level == LOG_ERROR) g_lines.push_back(message);
}

using namespace test;

// Base of both test groups. It starts the VM with the collecting log callback and builds chunks
// from raw bytes. It registers no host module, because some linker tests need a VM that has none.
struct ValidateFixture : ChunkFixture {
    void SetUp() override {
        // Emptied before Start, so that an error logged while starting would still be seen by the
        // test.
        g_lines.clear();
        Start(CollectLine);
    }

    // A chunk with the given code, not owned by the fixture.  Pool: 0 the string
    // "name", 1 the int 7, 2 a function without a body.
    Chunk* Loose(const Bytes& code) {
        // The constants follow in a fixed order on a new chunk, so operand bytes in the tests can
        // name them by index. The pool then has three entries, which is why a bad index is
        // reported as "out of range 3". Whoever calls this directly must free the chunk or add it
        // to owned.
        Chunk* chunk = NewChunk();
        for (uint8_t b : code) EmitByte(chunk, b);
        AddConstant(chunk, NewString("name"));
        AddConstant(chunk, MakeInt(7));
        // The null body means there is no nested chunk to descend into. The validator accepts such
        // a function constant: the accepted capture row uses index 2 as its function.
        AddConstant(chunk, NewFunction("f", 0, nullptr));
        return chunk;
    }
    Chunk* Make(const Bytes& code) {
        Chunk* chunk = Loose(code);
        // Chunks are appended in the order they are made. The accepted-chunks test relies on this
        // when it finds the chunk of a table row by its index in owned.
        owned.push_back(chunk);
        return chunk;
    }
    // The first error line of a refused chunk, which must stay unmarked.
    std::string Refusal(Chunk* chunk) {
        // Lines from earlier calls are dropped first, so the count below covers this one
        // validation. A refusal must log exactly one line: a second message for the same fault
        // would fail here even if the first one were right.
        g_lines.clear();
        EXPECT_FALSE(ValidateChunk(chunk, 0));
        EXPECT_EQ(chunk->validated, 0);
        EXPECT_EQ(g_lines.size(), 1u);
        // With nothing logged, an empty string is returned instead of reading past the list, so
        // the caller's text comparison fails in the ordinary way and prints the row's label.
        return g_lines.empty() ? "" : g_lines[0];
    }
};

// Parentheses choose the count-and-value constructor, giving n copies of op. Braces would be read
// as a list of two bytes.
Bytes Repeat(uint8_t op, int n) { return Bytes(size_t(n), op); }
// Glues runs from Repeat or HostCall to literal bytes. For example Repeat(OP_NIL, 18) joined with
// {OP_CALL, 17, OP_RETURN} puts the call at ip 18, the position its failure text names.
Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

using ValidateTest = ValidateFixture;

// Each row holds one faulty chunk and the whole text it must produce, including ip and operand
// values. A change of wording, of the reported position, or of which check runs first therefore
// shows up here. New rows should avoid a second fault that an earlier check would report instead.
TEST_F(ValidateTest, EveryFailureText) {
    struct Case {
        const char* what;
        Bytes code;
        const char* message;
    };
    // Two-byte operands are little-endian. Plain and comparing jumps count from the end of their
    // own instruction: {OP_JUMP, 5, 0} is three bytes long, so it goes to 3 + 5 = 8, and {OP_LOOP,
    // 5, 0} goes to 3 - 5 = -2. The try, foreach, iteration and jump table operands hold absolute
    // addresses. An address equal to the code length is already out of range. A jump table has 4
    // bytes min, 4 bytes max, a count, two bytes per case and two for the default, so a count of 2
    // needs 9 + 4 + 2 = 15 bytes.
    const Case cases[] = {
        {"falls off the end", {OP_NIL, OP_POP}, "[Validate Chunk] : code falls off end at ip=1"},
        {"pop of an empty stack",
         {OP_POP, OP_RETURN_NONE},
         "[Validate Chunk] : stack underflow at ip=0 (op pops past empty stack)"},
        {"return without a value",
         {OP_RETURN},
         "[Validate Chunk] : stack underflow at ip=0 (op pops past empty stack)"},
        {"negate nothing",
         {OP_NEG, OP_RETURN_NONE},
         "[Validate Chunk] : stack underflow at ip=0 (op pops past empty stack)"},
        {"call without its callee",
         {OP_NIL, OP_CALL, 1, OP_RETURN},
         "[Validate Chunk] : stack underflow at ip=1 (op pops past empty stack)"},
        {"jump to the end",
         {OP_JUMP, 0, 0},
         "[Validate Chunk] : jump target 3 out of range from ip=0"},
        {"jump past the end",
         {OP_JUMP, 5, 0},
         "[Validate Chunk] : jump target 8 out of range at ip=0 op=JUMP"},
        {"loop before the start",
         {OP_LOOP, 5, 0},
         "[Validate Chunk] : jump target -2 out of range at ip=0 op=LOOP"},
        {"jump into an operand",
         {OP_JUMP, 1, 0, OP_CONSTANT, 0, 0, OP_RETURN_NONE},
         "[Validate Chunk] : jump target 4 is not an instruction boundary (from ip=0 kind=JUMP)"},
        {"catch into an operand",
         {OP_TRY_BEGIN, 1, 0, 0, 7, 0, OP_RETURN_NONE, OP_NOP},
         "[Validate Chunk] : jump target 1 is not an instruction boundary (from ip=0 "
         "kind=try-catch)"},
        {"compare-jump past the end",
         {OP_CMP_JUMP_LC, 0, 2, 5, 9, 0, OP_RETURN_NONE},
         "[Validate Chunk] : CMP_JUMP_LC target 15 out of range at ip=0"},
        {"slot 128",
         {OP_GET_LOCAL, 128, OP_RETURN},
         "[Validate Chunk] : local slot 128 out of range (MAX_LOCALS=128) at ip=0 op=GET_LOCAL"},
        {"second slot of an element store",
         {OP_SET_ARR_LLL, 1, 2, 200, OP_RETURN_NONE},
         "[Validate Chunk] : local slot 200 out of range (MAX_LOCALS=128) at ip=0 "
         "op=SET_ARR_LLL"},
        {"fused multiply-add slot",
         {OP_ARITH_FMA_LLL, 1, 2, 3, 130, OP_RETURN_NONE},
         "[Validate Chunk] : ARITH_FMA_LLL slot out of range at ip=0"},
        {"17 arguments", Join({Repeat(OP_NIL, 18), {OP_CALL, 17, OP_RETURN}}),
         "[Validate Chunk] : call arg count 17 exceeds MAX_CALL_ARGUMENTS=16 at ip=18 op=CALL"},
        {"method call with 17 arguments",
         {OP_THIS_INVOKE, 0, 0, 17, OP_RETURN},
         "[Validate Chunk] : call arg count 17 exceeds MAX_CALL_ARGUMENTS=16 at ip=0 "
         "op=THIS_INVOKE"},
        {"concat of one",
         {OP_NIL, OP_CONCAT_N, 1, OP_RETURN},
         "[Validate Chunk] : CONCAT_N operand count 1 outside 2..16 at ip=1"},
        {"concat of 17", Join({Repeat(OP_NIL, 17), {OP_CONCAT_N, 17, OP_RETURN}}),
         "[Validate Chunk] : CONCAT_N operand count 17 outside 2..16 at ip=17"},
        {"foreach key slot 0x80",
         {OP_FOREACH, 0, 0x80, 1, 2, 7, 0, OP_RETURN_NONE},
         "[Validate Chunk] : FOREACH local slot out of range at ip=0"},
        {"foreach end past the code",
         {OP_FOREACH, 0, 0xFF, 1, 2, 8, 0, OP_RETURN_NONE},
         "[Validate Chunk] : FOREACH end=8 out of range at ip=0"},
        {"iteration slot",
         {OP_ITER_NEXT, 0, 128, 0, 0, OP_RETURN_NONE},
         "[Validate Chunk] : OP_ITER_NEXT local slot out of range at ip=0"},
        {"iteration exit",
         {OP_ITER_BEGIN, 0, 1, 6, 0, OP_RETURN_NONE},
         "[Validate Chunk] : OP_ITER_BEGIN target=6 out of range at ip=0"},
        {"rewritten form",
         {OP_GET_THIS_SLOT, 0, 0, OP_RETURN},
         "[Validate Chunk] : unknown opcode 168 at ip=0"},
        {"rewritten tail form",
         {OP_TAIL_THIS_INVOKE_SLOT, 0, 0, 0},
         "[Validate Chunk] : unknown opcode 192 at ip=0"},
        {"opcode 200", {200}, "[Validate Chunk] : unknown opcode 200 at ip=0"},
        // The fused forms exist in memory only: a chunk from outside holding
        // one, even with sound operands, is refused as it would be without them.
        {"fused form",
         {OP_CALL_LOCAL0, OP_CALL, 0, OP_RETURN},
         "[Validate Chunk] : unknown opcode 204 at ip=0"},
        {"fused form with its sequence's bytes",
         {OP_IMM16, 1, 0, OP_IMM16_ARITH_L, 1, 0, OP_ARITH_L, 0, 0, OP_RETURN},
         "[Validate Chunk] : unknown opcode 198 at ip=3"},
        {"byte past the table", {255}, "[Validate Chunk] : unknown opcode 255 at ip=0"},
        {"truncated operand",
         {OP_CONSTANT, 0},
         "[Validate Chunk] : bytecode truncation at ip=1 (needed 2 bytes)"},
        {"truncated jump table",
         {OP_JUMP_TABLE, 0, 0, 0, 0, 0, 0, 0, 0},
         "[Validate Chunk] : bytecode truncation at ip=1 (needed 9 bytes)"},
        {"jump table runs past the end",
         {OP_JUMP_TABLE, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0},
         "[Validate Chunk] : bytecode truncation at ip=1 (needed 15 bytes)"},
        {"jump table max below min",
         {OP_NIL, OP_JUMP_TABLE, 1, 0, 0, 0, 0, 0, 0, 0, 0, 13, 0, OP_RETURN_NONE},
         "[Validate Chunk] : OP_JUMP_TABLE max < min at ip=1"},
        {"jump table case out of range",
         {OP_NIL, OP_JUMP_TABLE, 0, 0, 0, 0, 0, 0, 0, 0, 1, 99, 0, 15, 0, OP_RETURN_NONE},
         "[Validate Chunk] : OP_JUMP_TABLE case addr=99 out of range at ip=1"},
        {"jump table default out of range",
         {OP_NIL, OP_JUMP_TABLE, 0, 0, 0, 0, 0, 0, 0, 0, 0, 14, 0, OP_RETURN_NONE},
         "[Validate Chunk] : OP_JUMP_TABLE default addr=14 out of range at ip=1"},
        {"constant beyond the pool",
         {OP_CONSTANT, 5, 0, OP_RETURN},
         "[Validate Chunk] : const index 5 out of range 3 at ip=0 op=CONSTANT"},
        {"global named by an int",
         {OP_GET_GLOBAL, 1, 0, OP_RETURN},
         "[Validate Chunk] : property key const[1] is not a string at ip=0 op=GET_GLOBAL"},
        {"property key that is a function",
         {OP_NIL, OP_GET_PROPERTY, 2, 0, OP_RETURN},
         "[Validate Chunk] : property key const[2] is not a string at ip=1 op=GET_PROPERTY"},
        {"object key that is an int",
         {OP_NIL, OP_SET_OBJ_L, 0, 1, 0, OP_RETURN_NONE},
         "[Validate Chunk] : property key const[1] is not a string at ip=1 op=SET_OBJ_L"},
        {"function made from a string",
         {OP_FN, 0, 0, OP_RETURN},
         "[Validate Chunk] : const[0] is not a function at ip=0 op=FN"},
        {"closure made from an int",
         {OP_FN_CAPTURE, 1, 0, 0, OP_RETURN},
         "[Validate Chunk] : const[1] is not a function at ip=0 op=FN_CAPTURE"},
        {"capture record cut short",
         {OP_FN_CAPTURE, 2, 0, 2, 0, 0, 1, 0},
         "[Validate Chunk] : bytecode truncation at ip=7 (needed 3 bytes)"},
        {"capture of slot 200",
         {OP_FN_CAPTURE, 2, 0, 1, 0, 0, 200, OP_RETURN},
         "[Validate Chunk] : FN_CAPTURE parent slot 200 out of range at ip=0"},
        {"capture named by an int",
         {OP_FN_CAPTURE, 2, 0, 1, 1, 0, 3, OP_RETURN},
         "[Validate Chunk] : property key const[1] is not a string at ip=0 op=FN_CAPTURE"},
        {"export beyond the pool",
         {OP_EXPORT, 0, 0, 9, 0, 0, 0, 0, 0, OP_RETURN_NONE},
         "[Validate Chunk] : OP_EXPORT const index out of range at ip=0"},
        {"export of an int name",
         {OP_EXPORT, 1, 0, 0, 0, 0, 0, 0, 0, OP_RETURN_NONE},
         "[Validate Chunk] : property key const[1] is not a string at ip=0 op=EXPORT"},
        {"unknown builtin module",
         {OP_PUSH_BUILTIN, 5, 0, OP_RETURN},
         "[Validate Chunk] : invalid builtin ref mod=5 fn=0 at ip=0"},
        {"unknown builtin member",
         {OP_PUSH_BUILTIN, 0, 2, OP_RETURN},
         "[Validate Chunk] : invalid builtin ref mod=0 fn=2 at ip=0"},
        {"call of a builtin constant",
         {OP_CALL0_BUILTIN, 0, 1, OP_RETURN},
         "[Validate Chunk] : builtin ref mod=0 fn=1 is not a function at ip=0"},
        {"catch slot 128",
         {OP_TRY_BEGIN, 6, 0, 128, 6, 0, OP_RETURN_NONE},
         "[Validate Chunk] : OP_TRY_BEGIN catch_slot=128 out of range at ip=0"},
        {"finally past the code",
         {OP_TRY_BEGIN, 6, 0, 0, 7, 0, OP_RETURN_NONE},
         "[Validate Chunk] : OP_TRY_BEGIN catch_ip=6/finally_ip=7 out of range at ip=0"},
        {"leave past the code",
         {OP_TRY_LEAVE, 1, 1, 5, 0},
         "[Validate Chunk] : OP_TRY_LEAVE target=5 out of range at ip=0"},
        // Entries elsewhere could loop without a safe point (a CATCH_END
        // that is its own finally entry jumps to itself for ever).
        {"catch entry on the TRY_END",
         {OP_TRY_BEGIN, 6, 0, 0, 9, 0, OP_TRY_END, OP_CATCH_BEGIN, OP_CATCH_END, OP_FINALLY_BEGIN,
          OP_FINALLY_END, OP_RETURN_NONE},
         "[Validate Chunk] : OP_TRY_BEGIN catch_ip=6 is not a CATCH_BEGIN at ip=0"},
        {"finally entry on the CATCH_END",
         {OP_TRY_BEGIN, 7, 0, 0, 8, 0, OP_TRY_END, OP_CATCH_BEGIN, OP_CATCH_END, OP_FINALLY_BEGIN,
          OP_FINALLY_END, OP_RETURN_NONE},
         "[Validate Chunk] : OP_TRY_BEGIN finally_ip=8 is not a FINALLY_BEGIN at ip=0"},
        {"foreach ending behind itself",
         {OP_NOP, OP_FOREACH, 0, 0xFF, 1, 2, 0, 0, OP_RETURN_NONE},
         "[Validate Chunk] : FOREACH end=0 does not lie after ip=1"},
        {"jump table case behind itself",
         {OP_NIL, OP_JUMP_TABLE, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, OP_RETURN_NONE},
         "[Validate Chunk] : OP_JUMP_TABLE target 0 does not lie after ip=1"},
    };
    // The refusal is a std::string, so the comparison is by content and not by pointer. The label
    // is printed on a mismatch, since every row reports from this same source line.
    for (const Case& c : cases) {
        EXPECT_EQ(Refusal(Make(c.code)), c.message) << c.what;
    }
}

// The recorded depth is the largest reached on any path, not the depth at the end. A call needs
// its callee below the arguments, so 16 arguments give 17, while a concat of 16 gives 16. These
// rows also hold the accepted side of several limits that the failure table tests from the other
// side.
TEST_F(ValidateTest, AcceptedChunksRecordTheirDeepestStack) {
    struct Case {
        const char* what;
        Bytes code;
        int depth;
    };
    // Row order matters: the checks after the loop pick chunks by index. In the comparing jump row
    // the offset 2 leads from the end at 6 to 8, past NIL and POP. Both paths meet there with an
    // empty stack, yet the recorded depth is 1 because the fall-through held one value at 6.
    const Case cases[] = {
        {"only a return", {OP_RETURN_NONE}, 0},
        {"a constant returned", {OP_CONSTANT, 1, 0, OP_RETURN}, 1},
        {"16 arguments", Join({Repeat(OP_NIL, 17), {OP_CALL, 16, OP_RETURN}}), 17},
        {"concat of two", {OP_NIL, OP_NIL, OP_CONCAT_N, 2, OP_RETURN}, 2},
        {"concat of 16", Join({Repeat(OP_NIL, 16), {OP_CONCAT_N, 16, OP_RETURN}}), 16},
        {"foreach without a key", {OP_FOREACH, 0, 0xFF, 1, 2, 7, 0, OP_RETURN_NONE}, 0},
        // 0 GET_LOCAL 0; 2 JUMP_IF_FALSE -> 8; 5 LOOP -> 0; 8 RETURN_NONE
        {"a loop", {OP_GET_LOCAL, 0, OP_JUMP_IF_FALSE, 3, 0, OP_LOOP, 8, 0, OP_RETURN_NONE}, 1},
        // 0 IMM8 1; 2 JUMP_TABLE 0..1 -> 18, 20, default 22; 18 NIL; 19 RETURN; ...
        {"a jump table",
         {OP_IMM8,
          1,
          OP_JUMP_TABLE,
          0,
          0,
          0,
          0,
          1,
          0,
          0,
          0,
          2,
          18,
          0,
          20,
          0,
          22,
          0,
          OP_NIL,
          OP_RETURN,
          OP_ONE,
          OP_RETURN,
          OP_RETURN_NIL},
         1},
        {"a comparing jump", {OP_CMP_JUMP_LL, 0, 1, 2, 2, 0, OP_NIL, OP_POP, OP_RETURN_NONE}, 1},
        {"a host call marks the chunk",
         {OP_NIL, OP_CALL1_HOST, 0, 0, 0, 0, 0, 0, 0, 0, OP_RETURN},
         1},
        {"a capture", {OP_FN_CAPTURE, 2, 0, 1, 0, 0, 3, OP_RETURN}, 1},
        {"a builtin call", {OP_NIL, OP_CALL1_BUILTIN, 0, 0, OP_RETURN}, 1},
    };
    for (const Case& c : cases) {
        Chunk* chunk = Make(c.code);
        // Cleared for each row, so that the message printed on an unexpected refusal belongs to
        // this chunk and not to an earlier one.
        g_lines.clear();
        // This validates without linking, so the host call row passes although its name hashes are
        // zero and no host module is registered. Resolving the names is left to the linker.
        EXPECT_TRUE(ValidateChunk(chunk, 0))
            << c.what << ": " << (g_lines.empty() ? "" : g_lines[0]);
        EXPECT_EQ(chunk->validated, 1) << c.what;
        EXPECT_EQ(chunk->maxStackDepth, c.depth) << c.what;
    }
    // Index 9 is the host call row, counted from zero, and index 0 is the lone return. A row added
    // above the host call row shifts these numbers, so they must be changed with the table.
    EXPECT_EQ(owned[9]->hasHostCalls, 1);
    EXPECT_EQ(owned[0]->hasHostCalls, 0);
}

// Every instruction must have one stack depth, whichever path leads to it; otherwise a single
// recorded maximum could not hold for a loop that pushes on each round. The rows cover forward
// branches, both kinds of back edge and jump tables. None of them pops an empty stack or leaves
// the code, so the join is the only fault. The texts also fix the order in which the two depths
// are printed.
TEST_F(ValidateTest, PathsThatJoinAtDifferentDepthsAreRefused) {
    struct Case {
        const char* what;
        Bytes code;
        const char* message;
    };
    // A conditional jump pops its condition before the paths split, so both sides start one lower.
    // In the first row OP_TRUE makes the depth 1, the jump brings it back to 0, and only the
    // fall-through then pushes.
    const Case cases[] = {
        // 0 TRUE; 1 JUMP_IF_FALSE -> 5; 4 NIL; 5 RETURN_NONE: the jump arrives with
        // nothing on the stack, the fall-through with one value.
        {"a branch that pushes on one side",
         {OP_TRUE, OP_JUMP_IF_FALSE, 1, 0, OP_NIL, OP_RETURN_NONE},
         "[Validate Chunk] : paths join at ip=5 with stack depths 0 and 1"},
        // 0 NIL; 1 LOOP -> 0: every round leaves one value more.
        {"a loop that grows the stack",
         {OP_NIL, OP_LOOP, 4, 0},
         "[Validate Chunk] : paths join at ip=0 with stack depths 0 and 1"},
        // 0 NIL; 1 ITER_NEXT -> 0: the counted loop's back edge, one value deeper.
        {"a counted loop that grows the stack",
         {OP_NIL, OP_ITER_NEXT, 0, 1, 0, 0, OP_POP, OP_RETURN_NONE},
         "[Validate Chunk] : paths join at ip=0 with stack depths 0 and 1"},
        // 0 NIL; 1 JUMP_IF_FALSE -> 6; 4 NIL; 5 NIL; 6 POP: two pushes on one path.
        {"two pushes skipped by a jump",
         {OP_NIL, OP_JUMP_IF_FALSE, 2, 0, OP_NIL, OP_NIL, OP_POP, OP_RETURN_NONE},
         "[Validate Chunk] : paths join at ip=6 with stack depths 0 and 2"},
        // 0 GET_LOCAL 0; 2 JUMP_TABLE, case -> 17, default -> 16; 16 NIL; 17 RETURN:
        // the case arrives empty, the default after pushing.
        {"jump table targets at different depths",
         {OP_GET_LOCAL, 0, OP_JUMP_TABLE, 0, 0, 0, 0, 0, 0, 0, 0, 1, 17, 0, 16, 0, OP_NIL,
          OP_RETURN_NONE},
         "[Validate Chunk] : paths join at ip=17 with stack depths 0 and 1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Refusal(Make(c.code)), c.message) << c.what;
    }
}

// Try statements in the shape code generation emits them: TRY_BEGIN, body,
// TRY_END, CATCH_BEGIN, catch body, CATCH_END, FINALLY_BEGIN, finally body,
// FINALLY_END.
TEST_F(ValidateTest, TryRegions) {
    struct Case {
        const char* what;
        Bytes code;
        // Decides which half of the loop below runs. For an accepted row it is the expected
        // maximum depth, and the message is then null and not looked at.
        int depth;            // -1: refused
        const char* message;  // the refusal
    };
    // TRY_BEGIN is followed by a two-byte catch address, the catch slot and a two-byte finally
    // address. TRY_LEAVE has a kind (0 return, 1 break), the number of try levels to leave and a
    // two-byte target, which the return rows fill with zero. A return takes its value from the
    // stack at the leave itself, so the row without a value underflows at 6, not at the end of
    // finally. In the last row both paths reach 11 with depth 0, so it is refused for the open
    // regions alone: these are compared at a join just as the depth is.
    const Case cases[] = {
        {"canonical try",
         // 0 TRY_BEGIN catch 7 finally 9; 6 TRY_END; 7 CATCH_BEGIN; 8 CATCH_END;
         // 9 FINALLY_BEGIN; 10 FINALLY_END; 11 RETURN_NONE
         {OP_TRY_BEGIN, 7, 0, 0, 9, 0, OP_TRY_END, OP_CATCH_BEGIN, OP_CATCH_END, OP_FINALLY_BEGIN,
          OP_FINALLY_END, OP_RETURN_NONE},
         1,
         nullptr},
        {"return through finally",
         // 0 TRY_BEGIN catch 13 finally 15; 6 NIL; 7 TRY_LEAVE return; 12 TRY_END;
         // 13 CATCH_BEGIN; 14 CATCH_END; 15 FINALLY_BEGIN; 16 FINALLY_END; 17 RETURN_NONE
         {OP_TRY_BEGIN, 13, 0, 0, 15, 0, OP_NIL, OP_TRY_LEAVE, 0, 1, 0, 0, OP_TRY_END,
          OP_CATCH_BEGIN, OP_CATCH_END, OP_FINALLY_BEGIN, OP_FINALLY_END, OP_RETURN_NONE},
         1,
         nullptr},
        {"return through finally without a value",
         {OP_TRY_BEGIN, 12, 0, 0, 14, 0, OP_TRY_LEAVE, 0, 1, 0, 0, OP_TRY_END, OP_CATCH_BEGIN,
          OP_CATCH_END, OP_FINALLY_BEGIN, OP_FINALLY_END, OP_RETURN_NONE},
         -1,
         "[Validate Chunk] : stack underflow at ip=6 (op pops past empty stack)"},
        {"finally body reached only through its target",
         // 0 TRY_BEGIN catch 7 finally 11; 6 TRY_END; 7 CATCH_BEGIN; 8 GET_LOCAL 0;
         // 10 THROW; 11 FINALLY_BEGIN; 12 POP; 13 FINALLY_END; 14 RETURN_NONE
         {OP_TRY_BEGIN, 7, 0, 0, 11, 0, OP_TRY_END, OP_CATCH_BEGIN, OP_GET_LOCAL, 0, OP_THROW,
          OP_FINALLY_BEGIN, OP_POP, OP_FINALLY_END, OP_RETURN_NONE},
         -1,
         "[Validate Chunk] : stack underflow at ip=12 (op pops past empty stack)"},
        {"try body that leaves a value for finally",
         // TRY_END reaches finally one deeper than the region's own entry.
         {OP_TRY_BEGIN, 8, 0, 0, 10, 0, OP_NIL, OP_TRY_END, OP_CATCH_BEGIN, OP_CATCH_END,
          OP_FINALLY_BEGIN, OP_FINALLY_END, OP_RETURN_NONE},
         -1,
         "[Validate Chunk] : paths join at ip=10 with stack depths 0 and 1"},
        {"break through two finally bodies",
         // 0 TRY_BEGIN outer catch 25 finally 27; 6 TRY_BEGIN inner catch 18 finally 20;
         // 12 TRY_LEAVE break 2 levels -> 29; 17 TRY_END; 18 CATCH_BEGIN; 19 CATCH_END;
         // 20 FINALLY_BEGIN; 21 NIL; 22 POP; 23 FINALLY_END; 24 TRY_END; 25 CATCH_BEGIN;
         // 26 CATCH_END; 27 FINALLY_BEGIN; 28 FINALLY_END; 29 RETURN_NONE
         {OP_TRY_BEGIN,
          25,
          0,
          0,
          27,
          0,
          OP_TRY_BEGIN,
          18,
          0,
          1,
          20,
          0,
          OP_TRY_LEAVE,
          1,
          2,
          29,
          0,
          OP_TRY_END,
          OP_CATCH_BEGIN,
          OP_CATCH_END,
          OP_FINALLY_BEGIN,
          OP_NIL,
          OP_POP,
          OP_FINALLY_END,
          OP_TRY_END,
          OP_CATCH_BEGIN,
          OP_CATCH_END,
          OP_FINALLY_BEGIN,
          OP_FINALLY_END,
          OP_RETURN_NONE},
         1,
         nullptr},
        {"break that carries a finally push to its target",
         // 0 TRY_BEGIN catch 12 finally 14; 6 TRY_LEAVE break -> 18; 11 TRY_END;
         // 12 CATCH_BEGIN; 13 CATCH_END; 14 FINALLY_BEGIN; 15 NIL; 16 FINALLY_END;
         // 17 POP; 18 RETURN_NONE: the break reaches 18 still holding the value that
         // the normal exit pops at 17.
         {OP_TRY_BEGIN, 12, 0, 0, 14, 0, OP_TRY_LEAVE, 1, 1, 18, 0, OP_TRY_END, OP_CATCH_BEGIN,
          OP_CATCH_END, OP_FINALLY_BEGIN, OP_NIL, OP_FINALLY_END, OP_POP, OP_RETURN_NONE},
         -1,
         "[Validate Chunk] : paths join at ip=18 with stack depths 1 and 0"},
        {"leaving more regions than are open",
         {OP_TRY_BEGIN, 12, 0, 0, 14, 0, OP_TRY_LEAVE, 1, 2, 16, 0, OP_TRY_END, OP_CATCH_BEGIN,
          OP_CATCH_END, OP_FINALLY_BEGIN, OP_FINALLY_END, OP_RETURN_NONE},
         -1,
         "[Validate Chunk] : OP_TRY_LEAVE leaves 2 try levels but 1 are open at ip=6"},
        {"leave outside any try",
         {OP_TRY_LEAVE, 1, 1, 0, 0},
         -1,
         "[Validate Chunk] : TRY_LEAVE outside a try region at ip=0"},
        {"finally end outside any try",
         {OP_FINALLY_END, OP_RETURN_NONE},
         -1,
         "[Validate Chunk] : FINALLY_END outside a try region at ip=0"},
        {"catch end outside any try",
         {OP_CATCH_END, OP_RETURN_NONE},
         -1,
         "[Validate Chunk] : CATCH_END outside a try region at ip=0"},
        {"a region entered by two paths",
         // 0 GET_LOCAL 0; 2 JUMP_IF_FALSE -> 11; 5 TRY_BEGIN catch 13 finally 15;
         // 11 TRY_END: reached inside the region and, by the jump, outside it.
         {OP_GET_LOCAL, 0, OP_JUMP_IF_FALSE, 6, 0, OP_TRY_BEGIN, 13, 0, 0, 15, 0, OP_TRY_END,
          OP_NOP, OP_CATCH_BEGIN, OP_CATCH_END, OP_FINALLY_BEGIN, OP_FINALLY_END, OP_RETURN_NONE},
         -1,
         "[Validate Chunk] : paths join at ip=11 inside different try regions"},
    };
    for (const Case& c : cases) {
        Chunk* chunk = Make(c.code);
        // A refused row needs a message, because the text is compared with it. An accepted row
        // needs a depth of 0 or more, or it would be sent to Refusal with a null message.
        if (c.depth >= 0) {
            g_lines.clear();
            EXPECT_TRUE(ValidateChunk(chunk, 0))
                << c.what << ": " << (g_lines.empty() ? "" : g_lines[0]);
            EXPECT_EQ(chunk->maxStackDepth, c.depth) << c.what;
        } else {
            EXPECT_EQ(Refusal(chunk), c.message) << c.what;
        }
    }
}

// Two different texts under one hash are refused, even though the code uses neither constant: the
// check goes over the pool, not over the instructions.
TEST_F(ValidateTest, StringConstantsWithEqualHashesMustBeEqual) {
    Chunk* clash = Make({OP_RETURN_NONE});
    // The hash is given by hand, since a real collision would be hard to find. Both strings get
    // 42, so only their text and length tell them apart.
    AddConstant(clash, NewStringWithHash("alpha", 5, 42));
    AddConstant(clash, NewStringWithHash("beta", 4, 42));
    EXPECT_EQ(Refusal(clash), "[Validate Chunk] : const pool hash collision: 'alpha' vs 'beta'");

    // The same text twice (as a package may carry it) is no collision.
    Chunk* twice = Make({OP_RETURN_NONE});
    Value a = NewString("again");
    Value b = NewString("again");
    // The pool is grown by hand, so that both entries are present whatever AddConstant does with a
    // text it already holds. realloc keeps the three entries from Loose and the new ones go to 3
    // and 4. The old pointer may be dead after the call, so the field is replaced, and count and
    // capacity are set to the new size of 5.
    auto* pool = static_cast<Value*>(std::realloc(twice->constants, 5 * sizeof(Value)));
    pool[3] = a;
    pool[4] = b;
    twice->constants = pool;
    twice->constantCount = 5;
    twice->constantCapacity = 5;
    EXPECT_TRUE(ValidateChunk(twice, 0));
}

// These checks must come before any instruction is read: a null chunk, no code, or a pool that is
// missing although its count is not zero would otherwise be dereferenced.
TEST_F(ValidateTest, PoolAndCodeChecksComeFirst) {
    EXPECT_FALSE(ValidateChunk(nullptr, 0));
    EXPECT_EQ(g_lines.back(), "[Validate Chunk] : chunk is empty");
    Chunk* empty = Make({});
    EXPECT_EQ(Refusal(empty), "[Validate Chunk] : chunk has no code");
    Chunk* hollow = Make({OP_RETURN_NONE});
    Value* pool = hollow->constants;
    // The count stays at 3 while the pointer is null, which is the mismatch under test. The real
    // pool is kept aside and put back afterwards, so that the chunk is whole again when the
    // fixture disposes of it.
    hollow->constants = nullptr;
    EXPECT_EQ(Refusal(hollow), "[Validate Chunk] : chunk has const_count=3 but constants is empty");
    hollow->constants = pool;
    g_lines.clear();
    // The second argument is the nesting depth of the chunk being checked. Passing 257 reaches the
    // limit directly, without building a tree, on a chunk that is valid at depth 0.
    EXPECT_FALSE(ValidateChunk(Make({OP_RETURN_NONE}), 257));
    EXPECT_EQ(g_lines.back(), "[Validate Chunk] : function nesting exceeds 256");
}

// A chain of function chunks: chunk i holds a function whose body is chunk i + 1.
Chunk* NestedChain(int levels, const Bytes& innermost) {
    // Built from the inside out, because a function is given its body when it is made. The result
    // is the outermost of levels + 1 chunks. Callers put only that one in owned, since the others
    // hang below it through the function constants.
    Chunk* inner = NewChunk();
    for (uint8_t b : innermost) EmitByte(inner, b);
    for (int i = 0; i < levels; i++) {
        Chunk* outer = NewChunk();
        // The outer code does not use its function constant. A nested body is therefore found by
        // walking the pool, not by following an instruction that creates the function.
        EmitByte(outer, OP_RETURN_NONE);
        AddConstant(outer, NewFunction("level", 0, inner));
        inner = outer;
    }
    return inner;
}

// The outermost chunk has depth 0, so 257 levels put the innermost at 257, one past the limit,
// while 256 levels put it at exactly 256, which is still allowed. The second chain goes through
// linking too, so the linker must manage the same depth.
TEST_F(ValidateTest, NestingLimit) {
    Chunk* deep = NestedChain(257, {OP_RETURN_NONE});
    owned.push_back(deep);
    g_lines.clear();
    EXPECT_FALSE(ValidateChunk(deep, 0));
    EXPECT_EQ(g_lines.back(), "[Validate Chunk] : function nesting exceeds 256");
    Chunk* fits = NestedChain(256, {OP_RETURN_NONE});
    owned.push_back(fits);
    EXPECT_TRUE(ValidateAndLinkChunk(fits));
}

TEST_F(ValidateTest, AFailedChunkIsNeverMarked) {
    Chunk* bad = Make({OP_POP, OP_RETURN_NONE});
    EXPECT_FALSE(ValidateChunk(bad, 0));
    // If the flag were set before the checks had finished, this second call could take the chunk
    // as already validated and return true.
    EXPECT_FALSE(ValidateChunk(bad, 0)) << "a retry checks again instead of succeeding";
    EXPECT_EQ(bad->validated, 0);

    // A parent whose nested function is invalid stays unmarked too.
    Chunk* parent = NestedChain(1, {OP_POP, OP_RETURN_NONE});
    // The parent's own code is valid, so its refusal can come only from the body in its constant
    // 0.
    owned.push_back(parent);
    EXPECT_FALSE(ValidateChunk(parent, 0));
    EXPECT_EQ(parent->validated, 0);
    EXPECT_FALSE(ValidateAndLinkChunk(parent)) << "the retry of the tree fails as well";
    Chunk* body = ChunkOfFunction(parent->constants[0]);
    // One single-byte opcode replaces another, so the length and the instruction boundaries stay
    // as they were. With the POP gone nothing underflows, and the next call must look at both
    // chunks again and mark them both.
    body->code[0] = OP_NOP;  // mend the body
    EXPECT_TRUE(ValidateAndLinkChunk(parent));
    EXPECT_EQ(parent->validated, 1);
    EXPECT_EQ(body->validated, 1);
}

// The first part gives 256 opcodes times 5 fills times 6 lengths, or 7680 chunks of 1 to 16 bytes;
// the random part adds 3000 of 1 to 48 bytes. The test does not predict which are accepted. It
// checks that validating, linking, listing and freeing get through every one.
TEST_F(ValidateTest, CraftedBytesNeverCrash) {
    // Every opcode followed by short runs of hostile operand bytes, then random
    // byte strings: each chunk is accepted or refused, listed, and freed, never
    // read out of bounds (the sanitizers watch).
    const uint8_t fills[] = {0x00, 0x01, 0x7F, 0x80, 0xFF};
    std::vector<Bytes> inputs;
    for (int op = 0; op < 256; op++) {
        for (uint8_t fill : fills) {
            for (int extra = 0; extra < 16; extra += 3) {
                Bytes code(size_t(1 + extra), fill);
                code[0] = uint8_t(op);
                inputs.push_back(code);
            }
        }
    }
    // The seed is fixed, so each run produces the same byte strings and a failure can be repeated.
    // The multiply and add wrap modulo 2^64, which is well defined for unsigned numbers.
    uint64_t seed = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < 3000; i++) {
        Bytes code(1 + (i % 48));
        for (uint8_t& b : code) {
            seed = seed * 6364136223846793005ull + 1442695040888963407ull;
            // Mostly small bytes, so that offsets and slots often look plausible.
            b = uint8_t((seed >> 33) % ((seed >> 60) < 12 ? 24 : 256));
        }
        inputs.push_back(code);
    }
    char* text = nullptr;
    size_t size = 0;
    // The listing goes to a memory buffer that grows as needed, so no file is written. The stream
    // must be closed before the buffer is freed, since it still owns and updates the pointer until
    // then.
    FILE* sink = open_memstream(&text, &size);
    int accepted = 0;
    for (const Bytes& code : inputs) {
        // Loose is used instead of Make so that each chunk can be freed in its own round. Through
        // Make the fixture would hold all of them and free them a second time.
        Chunk* chunk = Loose(code);
        accepted += ValidateAndLinkChunk(chunk) ? 1 : 0;
        // The chunk is listed whether or not it was accepted, so the disassembler too must cope
        // with truncated operands and unknown opcodes.
        DisassembleChunk(chunk, -1, sink, nullptr);
        FreeChunk(chunk);
    }
    std::fclose(sink);
    std::free(text);
    // Guards against inputs that all fail at the first check, which would leave the later stages
    // untested. The one-byte chunk holding just OP_RETURN_NONE is among those that must pass.
    EXPECT_GT(accepted, 0);
}

// --- the linker ---

Value Handler(Value*, int) { return VALUE_NONE; }

HostFunctionEntry Entry(const char* name, uint8_t required, uint8_t optional) {
    // Value-initialised, so any field not set below is zero. The function is not called in these
    // tests; it only gives the linker something to resolve to.
    HostFunctionEntry e = {};
    e.name = name;
    e.function = Handler;
    e.required = required;
    e.optional = optional;
    return e;
}

// Encodes an unlinked host instruction of 9 bytes: the opcode, then the low 32 bits of the module
// hash and of the function hash, each least significant byte first. A word 0x11223344 is stored as
// 44 33 22 11. Linking overwrites these operand bytes with the function value.
Bytes HostCall(Opcode op, const char* module, const char* function) {
    Bytes b = {op};
    for (uint32_t word : {uint32_t(HashName(module)), uint32_t(HashName(function))}) {
        for (int k = 0; k < 4; k++) b.push_back(uint8_t(word >> (8 * k)));
    }
    return b;
}

struct LinkTest : ValidateFixture {
    // Called by the tests themselves and not from SetUp, because some first check how linking
    // fails while the module is absent. Ping takes exactly one argument, Pong from none to two.
    void RegisterHost() {
        HostFunctionEntry entries[] = {Entry("Ping", 1, 0), Entry("Pong", 0, 2)};
        ASSERT_EQ(RegisterHostModule("Host", entries, 2), 0);
    }
    Value Function(const char* module, const char* name) {
        // Looks the function up in the registry by the same 32-bit hash that HostCall encodes,
        // which gives the tests the value that a patched operand must hold.
        return FindHostFunctionByHash(FindHostModuleByName(module), uint32_t(HashName(name)));
    }
};

TEST_F(LinkTest, CallsArePatchedWithTheFunctionAddress) {
    RegisterHost();
    Chunk* chunk = Make(Join({{OP_NIL},
                              HostCall(OP_CALL1_HOST, "Host", "Ping"),
                              {OP_POP},
                              HostCall(OP_PUSH_HOST, "Host", "Pong"),
                              {OP_RETURN}}));
    ASSERT_TRUE(ValidateAndLinkChunk(chunk));
    EXPECT_EQ(chunk->linked, 1);
    Value ping, pong;
    // The operands start one byte after their opcodes. NIL is at 0, the call at 1 with its operand
    // at 2 to 9, POP at 10, and the push at 11 with its operand from 12. memcpy is used because
    // these addresses need not be aligned for a Value.
    std::memcpy(&ping, chunk->code + 2, sizeof ping);
    std::memcpy(&pong, chunk->code + 12, sizeof pong);
    EXPECT_EQ(ping, Function("Host", "Ping"));
    EXPECT_EQ(pong, Function("Host", "Pong"));
    Bytes before(chunk->code, chunk->code + chunk->length);
    // Once patched, the operand no longer holds name hashes. A second pass that read it as hashes
    // would fail to find the module or would spoil the address, so it must succeed and leave the
    // bytes alone.
    EXPECT_TRUE(LinkChunk(chunk));
    EXPECT_EQ(Bytes(chunk->code, chunk->code + chunk->length), before) << "linking twice";
}

TEST_F(LinkTest, ArgumentCountsAreChecked) {
    RegisterHost();
    Chunk* two =
        Make(Join({{OP_NIL, OP_NIL}, HostCall(OP_CALL2_HOST, "Host", "Ping"), {OP_RETURN}}));
    // A copy of the code as it was before linking. A refused call must keep its name hashes, or a
    // later attempt would have nothing left to look up.
    Bytes before(two->code, two->code + two->length);
    g_lines.clear();
    EXPECT_FALSE(ValidateAndLinkChunk(two));
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0],
              "[Link Chunk] : 'Host.Ping' does not accept 2 argument(s) (call at ip=2)");
    EXPECT_EQ(two->linked, 0);
    EXPECT_EQ(Bytes(two->code, two->code + two->length), before) << "nothing patched";
    // Optional arguments widen the range: Pong takes 0 to 2.
    Chunk* optional =
        Make(Join({{OP_NIL, OP_NIL}, HostCall(OP_CALL2_HOST, "Host", "Pong"), {OP_RETURN}}));
    EXPECT_TRUE(ValidateAndLinkChunk(optional));
    // Three arguments are one more than the 0 + 2 that Pong accepts. The stack holds enough values
    // for the call, so the validator has nothing to object to and the refusal comes from the
    // linker.
    Chunk* three = Make(
        Join({{OP_NIL, OP_NIL, OP_NIL}, HostCall(OP_CALL3_HOST, "Host", "Pong"), {OP_RETURN}}));
    EXPECT_FALSE(ValidateAndLinkChunk(three));
}

// Each failed lookup logs two error lines: the call with its position and hash, then a hint
// listing what is registered. The expected first line is formatted from HashName, since the chunk
// carries only the hash and the linker cannot print the missing name.
TEST_F(LinkTest, MissingModulesAndFunctionsAreReported) {
    char line[160];
    Chunk* lonely = Make(Join({HostCall(OP_PUSH_HOST, "Host", "Ping"), {OP_RETURN}}));
    g_lines.clear();
    EXPECT_FALSE(ValidateAndLinkChunk(lonely));
    ASSERT_EQ(g_lines.size(), 2u);
    std::snprintf(line, sizeof line,
                  "[Link Chunk] : call at ip=0 names host module %08x, which is not registered.",
                  uint32_t(HashName("Host")));
    EXPECT_EQ(g_lines[0], line);
    EXPECT_EQ(g_lines[1],
              "               This VM has no host modules at all - register them before loading "
              "the chunk.");

    HostFunctionEntry other = Entry("Run", 0, 0);
    // Other is registered before Host, so the hint below must list them in the reverse order.
    ASSERT_EQ(RegisterHostModule("Other", &other, 1), 0);
    RegisterHost();
    Chunk* stranger = Make(Join({HostCall(OP_PUSH_HOST, "Nowhere", "Ping"), {OP_RETURN}}));
    g_lines.clear();
    EXPECT_FALSE(ValidateAndLinkChunk(stranger));
    ASSERT_EQ(g_lines.size(), 2u);
    EXPECT_EQ(g_lines[1], "               Registered: Host, Other") << "newest first";

    Chunk* unknown =
        Make(Join({{OP_NIL}, HostCall(OP_CALL0_HOST, "Host", "Missing"), {OP_RETURN}}));
    g_lines.clear();
    EXPECT_FALSE(ValidateAndLinkChunk(unknown));
    ASSERT_EQ(g_lines.size(), 2u);
    std::snprintf(line, sizeof line,
                  "[Link Chunk] : call at ip=1 names function %08x in host module 'Host', which "
                  "does not export it.",
                  uint32_t(HashName("Missing")));
    EXPECT_EQ(g_lines[0], line);
    EXPECT_EQ(g_lines[1], "               'Host' exports: Ping, Pong");
}

// Validation and linking are recorded separately. The failed link leaves the parent validated and
// the nested body unlinked, with its hashes intact, so registering the module is enough for the
// same tree to link on the second call.
TEST_F(LinkTest, AFailedLinkCanBeRetried) {
    Chunk* parent = NestedChain(1, Join({HostCall(OP_PUSH_HOST, "Host", "Ping"), {OP_RETURN}}));
    owned.push_back(parent);
    EXPECT_FALSE(ValidateAndLinkChunk(parent));
    Chunk* body = ChunkOfFunction(parent->constants[0]);
    EXPECT_EQ(body->linked, 0) << "still holds the names";
    EXPECT_EQ(parent->validated, 1);
    RegisterHost();
    EXPECT_TRUE(ValidateAndLinkChunk(parent)) << "the host module is there now";
    EXPECT_EQ(body->linked, 1);
    Value ping;
    // The push is the first instruction of the body, so its operand starts at byte 1. This shows
    // that linking the parent also patches the code of its nested function.
    std::memcpy(&ping, body->code + 1, sizeof ping);
    EXPECT_EQ(ping, Function("Host", "Ping"));
}

}  // namespace
}  // namespace pelkor
