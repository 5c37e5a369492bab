// The tail-call and peephole passes on hand-built code: each rewrite keeps the
// length, pads with NOP and leaves alone what a jump lands on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "compiler/bytecode_passes.h"
#include "bytecode/chunk.h"
#include "bytecode/opcodes.h"

namespace pelkor::test {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Rewrite(const Bytes& code, void (*pass)(Chunk*)) {
    Chunk chunk = {};
    chunk.code = static_cast<uint8_t*>(std::malloc(code.size()));
    std::copy(code.begin(), code.end(), chunk.code);
    chunk.length = uint32_t(code.size());
    chunk.capacity = chunk.length;
    pass(&chunk);
    Bytes out(chunk.code, chunk.code + chunk.length);
    std::free(chunk.code);
    return out;
}

struct PassCase {
    const char* what;
    void (*pass)(Chunk*);
    Bytes before;
    Bytes after;
};

TEST(BytecodePasses, RewritesAsTheTablesSay) {
    const uint8_t K = 7;  // a constant index
    const PassCase cases[] = {
        // The RETURN stays behind TAIL_CALL: a callee that suspends resumes on it.
        {"call", OptimizeTailCalls, {OP_CALL, 1, OP_RETURN}, {OP_TAIL_CALL, 1, OP_RETURN}},
        {"typed call",
         OptimizeTailCalls,
         {OP_CALL_TYPED, 2, OP_RETURN},
         {OP_TAIL_CALL, 2, OP_RETURN}},
        {"self call", OptimizeTailCalls, {OP_CALL_SELF, 1, OP_RETURN}, {OP_TAIL_SELF, 1, OP_NOP}},
        // A jump to the RETURN keeps it behind TAIL_SELF too.
        {"self call, jump to return",
         OptimizeTailCalls,
         {OP_JUMP, 2, 0, OP_CALL_SELF, 1, OP_RETURN},
         {OP_JUMP, 2, 0, OP_TAIL_SELF, 1, OP_RETURN}},
        {"this invoke",
         OptimizeTailCalls,
         {OP_THIS_INVOKE, K, 0, 1, OP_RETURN},
         {OP_TAIL_THIS_INVOKE, K, 0, 1, OP_RETURN}},
        {"global call kept",
         OptimizeTailCalls,
         {OP_CALL_GLOBAL, K, 0, 1, OP_RETURN},
         {OP_CALL_GLOBAL, K, 0, 1, OP_RETURN}},
        {"call without return",
         OptimizeTailCalls,
         {OP_CALL, 1, OP_POP, OP_RETURN_NIL},
         {OP_CALL, 1, OP_POP, OP_RETURN_NIL}},
        {"this array, short local",
         RunPeephole,
         {OP_GET_THIS_PROP, K, 0, OP_GET_LOCAL2, OP_GET_INDEX},
         {OP_GET_THIS_ARR_L, K, 0, 2, OP_NOP}},
        {"this array, wide local",
         RunPeephole,
         {OP_GET_THIS_PROP, K, 0, OP_GET_LOCAL, 9, OP_GET_INDEX},
         {OP_GET_THIS_ARR_L, K, 0, 9, OP_NOP, OP_NOP}},
        // A loop back to the GET_LOCAL: unchanged.
        {"this array, jump target",
         RunPeephole,
         {OP_GET_THIS_PROP, K, 0, OP_GET_LOCAL, 9, OP_GET_INDEX, OP_POP, OP_LOOP, 7, 0},
         {OP_GET_THIS_PROP, K, 0, OP_GET_LOCAL, 9, OP_GET_INDEX, OP_POP, OP_LOOP, 7, 0}},
        {"global call",
         RunPeephole,
         {OP_GET_GLOBAL, K, 0, OP_CALL, 3},
         {OP_CALL_GLOBAL, K, 0, 3, OP_NOP}},
        {"global call, jump to the call",
         RunPeephole,
         {OP_JUMP, 3, 0, OP_GET_GLOBAL, K, 0, OP_CALL, 3},
         {OP_JUMP, 3, 0, OP_GET_GLOBAL, K, 0, OP_CALL, 3}},
    };
    for (const PassCase& c : cases) EXPECT_EQ(Rewrite(c.before, c.pass), c.after) << c.what;
}

TEST(BytecodePasses, TailCallsComeFirst) {
    Bytes code = {OP_GET_GLOBAL, 7, 0, OP_CALL, 1, OP_RETURN};
    code = Rewrite(code, OptimizeTailCalls);
    code = Rewrite(code, RunPeephole);
    EXPECT_EQ(code, (Bytes{OP_GET_GLOBAL, 7, 0, OP_TAIL_CALL, 1, OP_RETURN}));
}

TEST(BytecodePasses, JumpTargetMapMarksEveryTransfer) {
    // JUMP +1 over a NOP, LOOP back to 0, and the end of the code.
    Bytes code = {OP_JUMP, 1, 0, OP_NOP, OP_LOOP, 7, 0, OP_JUMP, 0, 0};
    uint8_t* map = BuildJumpTargetMap(code.data(), uint32_t(code.size()));
    ASSERT_NE(map, nullptr);
    Bytes marks(map, map + code.size() + 1);
    std::free(map);
    Bytes want(code.size() + 1, 0);
    want[4] = 1;
    want[0] = 1;
    want[10] = 1;
    EXPECT_EQ(marks, want);
    // A jump past the end, or code cut off inside an instruction: no map.
    Bytes far = {OP_JUMP, 9, 0};
    EXPECT_EQ(BuildJumpTargetMap(far.data(), uint32_t(far.size())), nullptr);
    Bytes cut = {OP_GET_GLOBAL, 1};
    EXPECT_EQ(BuildJumpTargetMap(cut.data(), uint32_t(cut.size())), nullptr);
}

// Every opcode of the instruction table, alone between NOPs, with each jump
// operand its table row gives it pointing at a target of its own: the map marks
// exactly those targets, so an opcode that gains a jump operand in the table is
// covered, and one without marks nothing.  Relative offsets count from the next
// instruction (forward, or back for a loop); a target operand is absolute.
TEST(BytecodePasses, JumpTargetMapFollowsTheJumpOperandsOfTheTable) {
    const uint32_t at = 4;  // NOPs before the instruction, so that a loop can go back
    int jumping = 0;
    for (int op = 0; op < OPCODE_COUNT; op++) {
        if (op == OP_JUMP_TABLE) continue;  // its targets are in the repeated part, below
        const OpcodeInfo& info = OPCODE_INFO[op];
        const OperandFormat& format = OPCODE_OPERANDS[op];
        // Operand bytes of 1 (a repeat count of 1), then the jump operands.
        Bytes instruction(info.length + (info.lenAt ? info.lenEach : 0), 1);
        instruction[0] = uint8_t(op);
        uint32_t next = at + info.length;
        std::vector<uint32_t> targets;
        for (int k = 0; k < format.count; k++) {
            const Operand& o = format.operands[k];
            uint32_t target = 0, value = 0;
            uint32_t own = uint32_t(targets.size());
            switch (o.kind) {
                case OPK_JUMP:
                case OPK_BRANCH:
                    value = own + 1;
                    target = next + value;
                    break;
                case OPK_LOOP:
                    target = own;
                    value = next - target;
                    break;
                case OPK_TARGET:
                    target = own + 1;
                    value = target;
                    break;
                default:
                    continue;
            }
            instruction[o.at] = uint8_t(value);
            instruction[o.at + 1] = uint8_t(value >> 8);
            targets.push_back(target);
        }
        Bytes code(at + instruction.size() + 6, OP_NOP);
        std::copy(instruction.begin(), instruction.end(), code.begin() + at);
        uint8_t* map = BuildJumpTargetMap(code.data(), uint32_t(code.size()));
        ASSERT_NE(map, nullptr) << OpcodeName(op);
        Bytes marks(map, map + code.size() + 1);
        std::free(map);
        Bytes want(code.size() + 1, 0);
        for (uint32_t target : targets) want[target] = 1;
        EXPECT_EQ(marks, want) << OpcodeName(op);
        if (!targets.empty()) jumping++;
    }
    // The conditional and plain jumps, the loop, the three compare-and-jumps,
    // the try region's two, the try leave, foreach and the counted range loop.
    EXPECT_GE(jumping, 12);

    // JUMP_TABLE from 0 to 1: two case targets (1, 2) and the default (3), all absolute.
    const Bytes jumpTable = {OP_JUMP_TABLE, 0, 0, 0, 0, 1, 0, 0, 0, 2, 1, 0, 2, 0, 3, 0};
    Bytes table(at + jumpTable.size() + 1, OP_NOP);
    std::copy(jumpTable.begin(), jumpTable.end(), table.begin() + at);
    uint8_t* map = BuildJumpTargetMap(table.data(), uint32_t(table.size()));
    ASSERT_NE(map, nullptr);
    Bytes marks(map, map + table.size() + 1);
    std::free(map);
    Bytes want(table.size() + 1, 0);
    want[1] = want[2] = want[3] = 1;
    EXPECT_EQ(marks, want);
}

}  // namespace
}  // namespace pelkor::test
