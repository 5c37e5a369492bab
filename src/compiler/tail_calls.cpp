// The tail-call pass: a call directly followed by RETURN becomes its tail
// form.  The RETURN stays behind TAIL_CALL and TAIL_THIS_INVOKE: a callee that
// suspends the fiber without a frame of its own, or a constructor frame whose
// nested callee yields, resumes at the next instruction, which must return
// the result.  Behind TAIL_SELF, which always restarts its frame, the RETURN
// becomes NOP unless a jump lands on it.
#include <cstdlib>

#include "compiler/bytecode_passes.h"
#include "compiler/codegen.h"
#include "bytecode/opcodes.h"
#include "core/log.h"

namespace pelkor {

namespace {

void ConvertChunk(Chunk* chunk) {
    uint8_t* map = BuildJumpTargetMap(chunk->code, chunk->length);
    const uint32_t length = chunk->length;
    for (uint32_t o = 0; o < length;) {
        uint32_t n = InstructionLength(chunk->code, length, o);
        if (n == 0) break;
        uint32_t next = o + n;
        if (next < length && chunk->code[next] == OP_RETURN) {
            uint8_t op = chunk->code[o];
            uint8_t tail = 0;
            const char* what = nullptr;
            if (op == OP_CALL || op == OP_CALL_TYPED) {
                tail = OP_TAIL_CALL;
                what = "Tail-call";
            } else if (op == OP_CALL_SELF) {
                tail = OP_TAIL_SELF;
                what = "Tail-self";
            } else if (op == OP_THIS_INVOKE) {
                tail = OP_TAIL_THIS_INVOKE;
                what = "Tail-this-invoke";
            }
            if (tail != 0) {
                PatchByte(chunk, int32_t(o), tail);
                if (tail == OP_TAIL_SELF && (map == nullptr || !map[next]))
                    PatchByte(chunk, int32_t(next), OP_NOP);
                LogInfo("    [Optimization] %s inserted at ip: %u\n", what, o);
            }
        }
        o = next;
    }
    std::free(map);
}

}  // namespace

void OptimizeTailCalls(Chunk* chunk) {
    if (chunk == nullptr) return;
    ConvertChunk(chunk);
    for (int i = 0; i < chunk->constantCount; i++) {
        Value c = chunk->constants[i];
        if (Chunk* nested = ChunkOfFunction(c)) {
            OptimizeTailCalls(nested);
            continue;
        }
        int members = ClassMemberCount(c);
        for (int m = 0; m < members; m++) {
            if (Chunk* method = ChunkOfClassMember(c, m, true, nullptr)) OptimizeTailCalls(method);
        }
    }
}

}  // namespace pelkor
