// The peephole pass: an ordered table of patterns, each fusing a short
// instruction sequence into one instruction of the same total length.
#include <cstdlib>

#include "compiler/bytecode_passes.h"
#include "bytecode/opcodes.h"
#include "core/log.h"

namespace pelkor {

namespace {

// Bytes rewritten and consumed at offset o, or 0 when the pattern does not apply.
using PeepholePattern = uint32_t (*)(uint8_t* code, uint32_t o, uint32_t length,
                                     const uint8_t* map);

bool AnyMarked(const uint8_t* map, uint32_t from, uint32_t to) {
    for (uint32_t i = from; i <= to; i++)
        if (map[i]) return true;
    return false;
}

// GET_THIS_PROP k; GET_LOCAL s; GET_INDEX  ->  GET_THIS_ARR_L k s; NOP...
uint32_t MatchThisArrayLoad(uint8_t* code, uint32_t o, uint32_t length, const uint8_t* map) {
    if (o + 3 >= length || code[o] != OP_GET_THIS_PROP) return 0;
    uint32_t s = 0, n = 0;
    uint8_t second = code[o + 3];
    if (second == OP_GET_LOCAL) {
        if (o + 4 >= length) return 0;
        s = code[o + 4];
        n = 2;
    } else if (second >= OP_GET_LOCAL0 && second <= OP_GET_LOCAL3) {
        s = uint32_t(second - OP_GET_LOCAL0);
        n = 1;
    } else {
        return 0;
    }
    if (o + 3 + n >= length || code[o + 3 + n] != OP_GET_INDEX) return 0;
    if (AnyMarked(map, o + 1, o + n + 3)) return 0;
    code[o] = OP_GET_THIS_ARR_L;
    code[o + 3] = uint8_t(s);
    for (uint32_t i = 0; i < n; i++) code[o + 4 + i] = OP_NOP;
    LogInfo("    [Peephole] GET_THIS_ARR_L at offset %d\n", int(o));
    return 4 + n;
}

// GET_GLOBAL g; CALL argc  ->  CALL_GLOBAL g argc; NOP
uint32_t MatchGlobalCall(uint8_t* code, uint32_t o, uint32_t length, const uint8_t* map) {
    if (o + 5 > length || code[o] != OP_GET_GLOBAL || code[o + 3] != OP_CALL) return 0;
    if (AnyMarked(map, o + 1, o + 4)) return 0;
    code[o] = OP_CALL_GLOBAL;
    code[o + 3] = code[o + 4];
    code[o + 4] = OP_NOP;
    LogInfo("    [Peephole] CALL_GLOBAL at offset %d\n", int(o));
    return 5;
}

constexpr PeepholePattern kPatterns[] = {MatchThisArrayLoad, MatchGlobalCall};

void RunPatterns(Chunk* chunk) {
    uint8_t* map = BuildJumpTargetMap(chunk->code, chunk->length);
    if (map == nullptr) return;
    const uint32_t length = chunk->length;
    for (uint32_t o = 0; o < length;) {
        uint32_t k = 0;
        for (PeepholePattern pattern : kPatterns) {
            k = pattern(chunk->code, o, length, map);
            if (k > 0) break;
        }
        if (k == 0) k = InstructionLength(chunk->code, length, o);
        if (k == 0) break;
        o += k;
    }
    std::free(map);
}

}  // namespace

void RunPeephole(Chunk* chunk) {
    if (chunk == nullptr) return;
    for (int i = 0; i < chunk->constantCount; i++) {
        Value c = chunk->constants[i];
        if (Chunk* nested = ChunkOfFunction(c)) {
            RunPeephole(nested);
            continue;
        }
        int members = ClassMemberCount(c);
        for (int m = 0; m < members; m++) {
            if (Chunk* member = ChunkOfClassMember(c, m, false, nullptr)) RunPeephole(member);
        }
    }
    RunPatterns(chunk);
}

}  // namespace pelkor
