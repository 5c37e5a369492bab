// The tables of the IR format (operand kinds and flags of every operation, the
// names) and the instruction-length function every walk of a stream uses.
#include "jit/ir.h"

namespace pelkor {

// Expands the one operation list into parallel arrays indexed by opcode, so a row's position in
// that list is its number in each of them. The functions below derive names, operand lengths and
// jump targets from these arrays; only the variable-length call forms need the stream itself, for
// their count byte.
const uint8_t JIT_OP_TABLE[JIT_OP_COUNT][JIT_OP_ROW_BYTES] = {
#define PELKOR_JIT_OP_ROW(name, a, b, c, d, e, f, flag, roles, listing) {a, b, c, d, e, f, flag},
    PELKOR_JIT_OPS(PELKOR_JIT_OP_ROW)
#undef PELKOR_JIT_OP_ROW
};

const char* const JIT_OP_ROLES[JIT_OP_COUNT] = {
#define PELKOR_JIT_OP_ROLES(name, a, b, c, d, e, f, flag, roles, listing) roles,
    PELKOR_JIT_OPS(PELKOR_JIT_OP_ROLES)
#undef PELKOR_JIT_OP_ROLES
};

// Adjacent literals join before the addition, so + 4 skips the prefix. The sub-operation names
// must keep the order of JitArithOp, then JitCmpOp, because lookups add the enum number to a base.
const char* const JIT_OP_NAMES[JIT_NAME_COUNT] = {
#define PELKOR_JIT_OP_SHORT(name, a, b, c, d, e, f, flag, roles, listing) "JIT_" #name + 4,
    PELKOR_JIT_OPS(PELKOR_JIT_OP_SHORT)
#undef PELKOR_JIT_OP_SHORT
        "ADD",
    "SUB",
    "MUL",
    "DIV",
    "MOD",
    "POW",
    "AND",
    "OR",
    "XOR",
    "SHL",
    "SHR",
    "USHR",
    "EQ",
    "NEQ",
    "LT",
    "GT",
    "LE",
    "GE",
};

const char* JitOpName(unsigned op) { return op < JIT_OP_COUNT ? JIT_OP_NAMES[op] : nullptr; }

const char* JitArithOpName(int sub) {
    return sub >= 0 && sub < JIT_ARITH_OP_COUNT ? JIT_OP_NAMES[JIT_OP_COUNT + sub] : nullptr;
}

// Comparison names start at 79 + 12 = 91, so JIT_LT (2) gives entry 93.
const char* JitCmpOpName(int sub) {
    return sub >= 0 && sub < JIT_CMP_OP_COUNT
               ? JIT_OP_NAMES[int(JIT_OP_COUNT) + int(JIT_ARITH_OP_COUNT) + sub]
               : nullptr;
}

int32_t JitIrInstructionLength(uint8_t op, const uint8_t* ir, uint32_t operandStart,
                               uint32_t length) {
    if (op > JIT_LAST_OP) return -1;
    const uint8_t* row = JIT_OP_TABLE[op];
    if (!(row[JIT_OP_FLAG_BYTE] & JIT_OPF_VARIABLE)) {
        int32_t n = 0;
        // CMP_JUMP has kinds 1, 1, 4, 7, giving 1 + 1 + 1 + 2 = 5 bytes.
        for (int k = 0; k < 6 && row[k] != JOK_NONE; k++) n += JIT_OPERAND_SIZE[row[k] & 7];
        return n;
    }
    // The 64-bit sum cannot wrap past the bounds check. Only the count byte is checked: the
    // returned length may still run past the end.
    const uint64_t at = uint64_t(operandStart) + JitCallCountOffset(op);
    if (!ir || at >= length) return -1;
    const int32_t n = ir[at];
    switch (op) {
        case JIT_CALL:
        case JIT_THISCALL:
            // Destination, count, n registers, 8-byte hash and tail byte: three arguments take 14
            // bytes.
            return n + 11;
        case JIT_CALL_GENERIC:
            return 2 * n + 5;
        case JIT_CALL_HOST:
            // Each argument has a kind byte and a register byte, hence 2 * n.
            return 2 * n + 11;
        case JIT_SCALL:
            return n + 18;
        case JIT_SUPERCALL:
            return n + 10;
        case JIT_OBJCALL:
            return n + 19;
        default:
            return -1;
    }
}

bool IsJitElementRead(uint8_t op) {
    switch (op) {
        case JIT_LOAD_ARR:
        case JIT_LOAD_ARRC:
        case JIT_LOAD_IARR:
        case JIT_LOAD_IARRC:
        case JIT_LOAD_FARR:
        case JIT_LOAD_FARRC:
        case JIT_LOAD_STR:
        case JIT_LOAD_STRC:
        case JIT_LEN:
            return true;
        default:
            return false;
    }
}

int32_t JitJumpOperandAt(uint8_t op, int32_t len) {
    if (op > JIT_LAST_OP) return -1;
    const uint8_t* row = JIT_OP_TABLE[op];
    if (row[JIT_OP_FLAG_BYTE] & JIT_OPF_VARIABLE) return -1;
    int last = -1;
    for (int k = 0; k < 6 && row[k] != JOK_NONE; k++) last = k;
    return last >= 0 && row[last] == JOK_JUMP ? len - 2 : -1;
}

bool JitJumpTarget(const uint8_t* ir, uint32_t p, uint32_t next, uint32_t* target) {
    if (JitJumpOperandAt(ir[p], int32_t(next - p - 1)) < 0) return false;
    // The jump operand occupies the last two bytes before next. With next 16, a back distance of
    // 16 reaches 0, and 17 yields UINT32_MAX. Forward targets are not checked against the stream's
    // end.
    const uint32_t d = ReadJitU16(ir + next - 2);
    if (IsJitBackJump(ir[p]))
        *target = d > next ? UINT32_MAX : next - d;
    else
        *target = next + d;
    return true;
}

}  // namespace pelkor
