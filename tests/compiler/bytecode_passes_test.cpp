// The tail-call and peephole passes on hand-built code: each rewrite keeps the
// length, pads with NOP and leaves alone what a jump lands on.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace pelkor::test
