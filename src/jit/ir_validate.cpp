// The validator of IR read from outside the compiler (stored in packages): every
// opcode known, every operand inside the stream, sub-operations, ids, widths
// and tags in range, jumps landing on instruction starts, the stream ending in
// a return, and the register numbers within the 64 the code generator has.
#include <cstdlib>
#include <cstring>

#include "jit/ir.h"

namespace pelkor {

namespace {

// Checks a byte stream of JIT instructions in one forward walk before it is accepted. Walk decodes
// instruction after instruction, marks where each one starts, and hands its operands to
// CheckCallForm or CheckFixedForm, which give back the offset of the next one. A single Validation
// record carries the state: the checkers add jump targets and the highest register to it and set
// its fault on failure. Targets and the register limit are judged after the walk, since a forward
// jump points at bytes not yet decoded. ValidateJitIr owns the two arrays and frees them on either
// outcome.
struct Validation {
    const uint8_t* ir;
    uint32_t length;
    uint8_t* starts;    // 1 where an instruction starts
    uint32_t* targets;  // recorded jump targets
    uint32_t targetCount;
    uint32_t targetCapacity;
    int highestRegister;  // -1 while none was seen
    const char* fault;    // first failure, NULL while none
};

// JOK_REG and JOK_FREG operands feed the same maximum, so the limit and the returned count cover
// both.
void NoteRegister(Validation& v, uint8_t reg) {
    if (int(reg) > v.highestRegister) v.highestRegister = reg;
}

// Stores a target for Walk to check once the instruction starts are known. The capacity begins at
// 16 in ValidateJitIr and doubles when full, so it must not start at 0.
bool AddTarget(Validation& v, uint32_t target) {
    if (v.targetCount == v.targetCapacity) {
        const uint32_t grown = v.targetCapacity * 2;
        // The result goes to a separate pointer: when realloc fails, the old block stays allocated
        // and v.targets must still name it so that ValidateJitIr can free it.
        void* p = std::realloc(v.targets, sizeof(uint32_t) * grown);
        if (!p) {
            v.fault = "Out of memory";
            return false;
        }
        v.targets = static_cast<uint32_t*>(p);
        v.targetCapacity = grown;
    }
    v.targets[v.targetCount++] = target;
    return true;
}

// The variable-length call forms; pos is the opcode's offset.  The next
// instruction's offset in *next.
bool CheckCallForm(Validation& v, uint8_t op, uint32_t pos, uint32_t* next) {
    // The 64-bit sum cannot wrap past the length test. The count byte must be proven inside the
    // stream first, because the instruction's length depends on it.
    const uint64_t countAt = uint64_t(pos) + 1 + JitCallCountOffset(op);
    if (countAt >= v.length) {
        v.fault = "Unexpected end of IR";
        return false;
    }
    const uint32_t n = v.ir[countAt];
    if (n > MAX_JIT_CALL_ARGS) {
        v.fault = "Call arg count too large";
        return false;
    }
    // The length covers the operands only, so the opcode byte is added separately. An end equal to
    // v.length is accepted, as this may be the last instruction.
    const int32_t operands = JitIrInstructionLength(op, v.ir, pos + 1, v.length);
    const uint64_t end = uint64_t(pos) + 1 + uint64_t(operands);
    if (operands < 0 || end > v.length) {
        v.fault = "Unexpected end of IR";
        return false;
    }
    const uint8_t* p = v.ir + pos + 1;
    NoteRegister(v, p[0]);
    switch (op) {
        case JIT_CALL_GENERIC:
        case JIT_CALL_HOST: {
            if (p[2] > JIT_RESULT_KIND_MAX) {
                v.fault = "Invalid generic-call return kind";
                return false;
            }
            // The n kind bytes start at p[3] and the n argument registers follow them. With n = 2
            // the kinds are p[3] and p[4], the registers p[5] and p[6].
            for (uint32_t i = 0; i < n; i++) {
                if (p[3 + i] > JIT_ARG_KIND_MAX) {
                    v.fault = "Invalid generic-call argument kind";
                    return false;
                }
            }
            for (uint32_t i = 0; i < n; i++) NoteRegister(v, p[3 + n + i]);
            break;
        }
        case JIT_OBJCALL:
            // This form names a second register in p[1], so its arguments begin at p[3] instead of
            // p[2].
            NoteRegister(v, p[1]);
            for (uint32_t i = 0; i < n; i++) NoteRegister(v, p[3 + i]);
            break;
        default:  // CALL, THISCALL, SCALL, SUPERCALL: dst, n, arguments
            for (uint32_t i = 0; i < n; i++) NoteRegister(v, p[2 + i]);
            break;
    }
    *next = uint32_t(end);
    return true;
}

// The range checks on the remembered byte operands of a fixed form.
const char* CheckByteOperands(uint8_t op, int lastU8, int subOp) {
    // subOp stays -1 when the instruction has no such operand. Opcodes other than the three
    // arithmetic ones are held to the compare count.
    if (subOp >= 0) {
        const bool arith = op == JIT_ARITH_II || op == JIT_ARITH_IMM8 || op == JIT_ARITH_FF;
        if (arith && subOp >= JIT_ARITH_OP_COUNT) return "Invalid arithmetic sub-op";
        if (!arith && subOp >= JIT_CMP_OP_COUNT) return "Invalid compare sub-op";
    }
    // lastU8 is the last plain byte operand read, so the id, tag or width tested here must be the
    // final JOK_U8 in the opcode's table row.
    switch (op) {
        case JIT_CALL_BUILTIN:
        case JIT_CALL_BUILTIN2:
            return lastU8 < JIT_MATH_COUNT ? nullptr : "Invalid math builtin id";
        case JIT_CALL_BUILTIN_I:
            return lastU8 < JIT_CHAR_COUNT ? nullptr : "Invalid char builtin id";
        case JIT_HELPER2:
        case JIT_HELPER3:
        case JIT_HELPER4:
            return lastU8 < JIT_HELPER_COUNT ? nullptr : "Invalid helper id";
        case JIT_STORE_THIS:
        case JIT_STORE_OBJ:
            return lastU8 >= JIT_TAG_INT && lastU8 <= JIT_TAG_CHAR ? nullptr
                                                                   : "Invalid field store tag";
        case JIT_BLOCK_LD:
        case JIT_BLOCK_ST:
        case JIT_BLK_HOIST:
        case JIT_BLOCK_LDH:
        case JIT_BLOCK_STH:
            return IsValidJitBlockWidth(uint8_t(lastU8)) ? nullptr : "Invalid block access width";
        default:
            return nullptr;
    }
}

// Follows the opcode's table row of up to six operand kinds, moving at forward by each operand's
// size. After the loop, at is the offset of the next instruction and the base for jump distances.
bool CheckFixedForm(Validation& v, uint8_t op, uint32_t pos, uint32_t* next) {
    const uint8_t* row = JIT_OP_TABLE[op];
    uint32_t at = pos + 1;
    int lastU8 = -1, subOp = -1;
    uint32_t jumpOperand = 0;
    bool hasJump = false;
    for (int k = 0; k < 6 && row[k] != JOK_NONE; k++) {
        const uint8_t kind = row[k];
        if (kind > JOK_JUMP) {
            v.fault = "Invalid operand kind";
            return false;
        }
        const uint32_t size = JIT_OPERAND_SIZE[kind];
        if (uint64_t(at) + size > v.length) {
            v.fault = "Unexpected end of IR";
            return false;
        }
        switch (kind) {
            case JOK_REG:
            case JOK_FREG:
                NoteRegister(v, v.ir[at]);
                break;
            case JOK_U8:
                lastU8 = v.ir[at];
                break;
            case JOK_SUBOP:
                subOp = v.ir[at];
                break;
            case JOK_JUMP:
                jumpOperand = ReadJitU16(v.ir + at), hasJump = true;
                break;
            default:
                break;
        }
        at += size;
    }
    if (hasJump) {
        // The jump operand is the last one: it is measured from the end.
        if (op == JIT_LOOP || op == JIT_CMP_LOOP) {
            // A distance larger than at would wrap the unsigned subtraction below. With at = 43,
            // an operand of 23 gives target 20, while 44 is refused.
            if (jumpOperand > at) {
                v.fault = "Invalid backward jump";
                return false;
            }
            if (!AddTarget(v, at - jumpOperand)) return false;
        } else if (!AddTarget(v, at + jumpOperand)) {
            return false;
        }
    }
    if (const char* fault = CheckByteOperands(op, lastU8, subOp)) {
        v.fault = fault;
        return false;
    }
    *next = at;
    return true;
}

bool Walk(Validation& v) {
    uint32_t pos = 0;
    uint8_t lastOp = JIT_NOP;
    while (pos < v.length) {
        v.starts[pos] = 1;
        const uint8_t op = v.ir[pos];
        if (op > JIT_LAST_OP) {
            v.fault = "Invalid JIT opcode";
            return false;
        }
        // Both checkers store next only on success, and it then lies at least one byte beyond pos,
        // so the walk moves forward.
        uint32_t next = pos;
        const bool ok = JIT_OP_TABLE[op][JIT_OP_FLAG_BYTE] & JIT_OPF_VARIABLE
                            ? CheckCallForm(v, op, pos, &next)
                            : CheckFixedForm(v, op, pos, &next);
        if (!ok) return false;
        lastOp = op;
        pos = next;
    }
    // lastOp is the opcode of the last decoded instruction, so an operand byte that happens to
    // equal a return opcode does not count.
    if (lastOp != JIT_RET && lastOp != JIT_RET_NIL) {
        v.fault = "IR does not end in a return";
        return false;
    }
    for (uint32_t i = 0; i < v.targetCount; i++) {
        const uint32_t t = v.targets[i];
        if (t > v.length) {
            v.fault = "Jump target out of range";
            return false;
        }
        // starts has exactly length entries, so the range test has to come before the lookup.
        if (t < v.length && !v.starts[t]) {
            v.fault = "Jump target not on instruction boundary";
            return false;
        }
    }
    if (v.highestRegister >= MAX_JIT_VREGS) {
        v.fault = "Too many registers used";
        return false;
    }
    return true;
}

}  // namespace

// outRegisterCount may be null. Otherwise it is zeroed first, so a failing return leaves 0 there.
bool ValidateJitIr(const uint8_t* ir, uint32_t length, uint8_t* outRegisterCount) {
    if (outRegisterCount) *outRegisterCount = 0;
    if (!ir || length == 0) return false;
    Validation v = {ir, length, nullptr, nullptr, 0, 16, -1, nullptr};
    v.starts = static_cast<uint8_t*>(std::calloc(length, 1));
    v.targets = static_cast<uint32_t*>(std::malloc(sizeof(uint32_t) * v.targetCapacity));
    if (!v.starts || !v.targets) {
        std::free(v.starts);
        std::free(v.targets);
        return false;
    }
    const bool ok = Walk(v);
    if (!ok) std::fprintf(stderr, "JIT: Validation failed: %s\n", v.fault);
    std::free(v.starts);
    std::free(v.targets);
    if (!ok) return false;
    // With no register seen, highestRegister is -1 and the count is 0; with register 5 as the
    // highest, it is 6.
    if (outRegisterCount) *outRegisterCount = uint8_t(v.highestRegister + 1);
    return true;
}

}  // namespace pelkor
