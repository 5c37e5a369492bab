// The jump-target map that the bytecode passes consult before rewriting.
#include <cstdlib>

#include "compiler/bytecode_passes.h"
#include "bytecode/opcodes.h"
#include "core/sysmem.h"

namespace pelkor {

namespace {

bool Mark(uint8_t* map, uint32_t length, int64_t target) {
    if (target < 0 || target > int64_t(length)) return false;
    map[target] = 1;
    return true;
}

// Marks the targets of the instruction at o (whole inside the code).
bool MarkTargets(const uint8_t* code, uint32_t length, uint32_t o, uint32_t n, uint8_t* map) {
    const uint8_t* p = code + o;
    switch (p[0]) {
        case OP_JUMP_IF_FALSE:
        case OP_JUMP_IF_TRUE:
        case OP_JUMP:
            return Mark(map, length, int64_t(o) + 3 + ReadU16(p + 1));
        case OP_LOOP:
            return Mark(map, length, int64_t(o) + 3 - ReadU16(p + 1));
        case OP_CMP_JUMP_LL:
        case OP_CMP_JUMP_LC:
        case OP_CMP_JUMP_LC32:
            return Mark(map, length, int64_t(o) + n + ReadU16(p + n - 2));
        case OP_JUMP_TABLE: {
            uint32_t cases = p[9];
            for (uint32_t k = 0; k <= cases; k++)
                if (!Mark(map, length, ReadU16(p + 10 + 2 * k))) return false;
            return true;
        }
        case OP_TRY_BEGIN:
            return Mark(map, length, ReadU16(p + 1)) && Mark(map, length, ReadU16(p + 4));
        case OP_TRY_LEAVE:
        case OP_ITER_BEGIN:
        case OP_ITER_NEXT:
            return Mark(map, length, ReadU16(p + 3));
        case OP_FOREACH:
            return Mark(map, length, ReadU16(p + 5));
        default:
            return true;
    }
}

}  // namespace

uint8_t* BuildJumpTargetMap(const uint8_t* code, uint32_t length) {
    auto* map = static_cast<uint8_t*>(AllocMemoryArray(1, size_t(length) + 1));
    if (map == nullptr) return nullptr;
    for (uint32_t o = 0; o < length;) {
        uint32_t n = InstructionLength(code, length, o);
        if (n == 0 || uint64_t(o) + n > length || !MarkTargets(code, length, o, n, map)) {
            std::free(map);
            return nullptr;
        }
        o += n;
    }
    return map;
}

}  // namespace pelkor
