// The jump-target map that the bytecode passes consult before rewriting.  The
// targets come from the instruction table's operand kinds, as the
// disassembler's do, so that an opcode the table gives a jump operand is
// covered without being named here.
#include <cstdlib>

#include "bytecode/opcodes.h"
#include "compiler/bytecode_passes.h"
#include "core/sysmem.h"

namespace pelkor {

namespace {

bool Mark(uint8_t* map, uint32_t length, int64_t target) {
    if (target < 0 || target > int64_t(length)) return false;
    map[target] = 1;
    return true;
}

// Whether the operand kind names a code offset.
bool IsJumpKind(OperandKind kind) {
    return kind == OPK_JUMP || kind == OPK_LOOP || kind == OPK_BRANCH || kind == OPK_TARGET;
}

// The offset a jump operand of the instruction at o names: relative ones count
// from the next instruction, forward or (OPK_LOOP) back.
int64_t OperandTarget(const uint8_t* p, uint32_t o, const Operand& operand) {
    int64_t next = int64_t(o) + OPCODE_INFO[p[0]].length;
    int64_t value = ReadU16(p + operand.at);
    switch (operand.kind) {
        case OPK_LOOP:
            return next - value;
        case OPK_TARGET:
            return value;
        default:
            return next + value;
    }
}

// Marks the targets of the instruction at o (whole inside the code): those of
// its jump operands, and for JUMP_TABLE those of its repeated part, which holds
// the absolute case targets and then the default.
bool MarkTargets(const uint8_t* code, uint32_t length, uint32_t o, uint8_t* map) {
    const uint8_t* p = code + o;
    const OperandFormat& format = OPCODE_OPERANDS[p[0]];
    for (int k = 0; k < format.count; k++) {
        const Operand& operand = format.operands[k];
        if (IsJumpKind(operand.kind) && !Mark(map, length, OperandTarget(p, o, operand)))
            return false;
    }
    if (p[0] == OP_JUMP_TABLE) {
        const OpcodeInfo& info = OPCODE_INFO[OP_JUMP_TABLE];
        uint32_t cases = p[info.lenAt];
        for (uint32_t k = 0; k <= cases; k++)
            if (!Mark(map, length, ReadU16(p + info.lenAt + 1 + info.lenEach * k))) return false;
    }
    return true;
}

}  // namespace

uint8_t* BuildJumpTargetMap(const uint8_t* code, uint32_t length) {
    auto* map = static_cast<uint8_t*>(AllocMemoryArray(1, size_t(length) + 1));
    if (map == nullptr) return nullptr;
    for (uint32_t o = 0; o < length;) {
        uint32_t n = InstructionLength(code, length, o);
        if (n == 0 || uint64_t(o) + n > length || !MarkTargets(code, length, o, map)) {
            std::free(map);
            return nullptr;
        }
        o += n;
    }
    return map;
}

}  // namespace pelkor
