// The fuse pass (fuse.h): which sequences become which fused form, and the
// scan that finds them where no jump lands inside them.  What a fused form
// does at run time is with the interpreter's handlers.
#include "bytecode/fuse.h"

#include <cstdlib>

#include "bytecode/opcodes.h"
#include "bytecode/validate.h"
#include "core/ops.h"

namespace pelkor {

namespace {

// The bytes that some instruction can jump to: every jump operand of the
// table's rows, the cases of JUMP_TABLE, and the catch and finally starts of
// TRY_BEGIN (absolute targets).  Null when memory runs out.
uint8_t* JumpTargets(const Chunk* chunk) {
    const uint8_t* code = chunk->code;
    const uint32_t length = chunk->length;
    uint8_t* targets = static_cast<uint8_t*>(std::calloc(size_t(length) + 1, 1));
    if (!targets) return nullptr;
    auto mark = [&](int64_t at) {
        if (at >= 0 && at <= int64_t(length)) targets[at] = 1;
    };
    for (uint32_t ip = 0; ip < length;) {
        const uint32_t size = InstructionLength(code, length, ip);
        if (size == 0 || uint64_t(ip) + size > length) break;
        const uint8_t op = code[ip];
        const uint32_t next = ip + OPCODE_INFO[op].length;
        const OperandFormat& format = OPCODE_OPERANDS[op];
        for (int k = 0; k < format.count; k++) {
            const Operand& o = format.operands[k];
            if (o.kind != OPK_JUMP && o.kind != OPK_BRANCH && o.kind != OPK_LOOP &&
                o.kind != OPK_TARGET)
                continue;
            const uint32_t value = ReadU16(code + ip + o.at);
            if (o.kind == OPK_TARGET) mark(value);
            if (o.kind == OPK_LOOP) mark(int64_t(next) - value);
            if (o.kind == OPK_JUMP || o.kind == OPK_BRANCH) mark(int64_t(next) + value);
        }
        if (op == OP_JUMP_TABLE) {
            // n case targets, then the default, all absolute.
            const uint32_t n = code[ip + 9];
            for (uint32_t c = 0; c <= n; c++) mark(ReadU16(code + ip + 10 + 2 * c));
        }
        ip += size;
    }
    return targets;
}

struct Scan {
    uint8_t* code;
    uint32_t length;
    const uint8_t* targets;
    const Value* constants;
    uint32_t constantCount;
};

// The instruction at ip has opcode op and lies inside the code, and nothing
// jumps to it: it can be the inner part of a sequence.
bool Inner(const Scan& s, uint32_t ip, uint8_t op) {
    if (ip >= s.length || s.code[ip] != op || s.targets[ip]) return false;
    const uint32_t size = InstructionLength(s.code, s.length, ip);
    return size != 0 && uint64_t(ip) + size <= s.length;
}

// The forms of the first four locals follow their GET_LOCAL0..3 in order.
static_assert(OP_LOCAL1_OP == OP_LOCAL0_OP + 1 && OP_LOCAL3_OP == OP_LOCAL0_OP + 3 &&
              OP_CALL_LOCAL1 == OP_CALL_LOCAL0 + 1 && OP_CALL_LOCAL3 == OP_CALL_LOCAL0 + 3 &&
              OP_GET_LOCAL3 == OP_GET_LOCAL0 + 3);

// The operator-and-store forms follow their operators in order.
static_assert(OP_SUB_SET_LOCAL == OP_ADD_SET_LOCAL + 1 &&
              OP_MUL_SET_LOCAL == OP_ADD_SET_LOCAL + 2 &&
              OP_DIV_SET_LOCAL == OP_ADD_SET_LOCAL + 3 && OP_DIV == OP_ADD + 3);

// An operator instruction from ADD up to the one of BinaryOpCode last at ip,
// that nothing jumps to.
static_assert(OP_MOD - OP_ADD == BINOP_MOD);
bool OperatorAt(const Scan& s, uint32_t ip, uint32_t last) {
    return ip < s.length && uint32_t(s.code[ip] - OP_ADD) <= last && Inner(s, ip, s.code[ip]);
}

// An ADD, SUB, MUL or DIV at ip that nothing jumps to.
bool ArithAt(const Scan& s, uint32_t ip) { return OperatorAt(s, ip, BINOP_DIV); }

// The slot of the bound when the LOOP at ip goes back to a CMP_JUMP_LL of
// `counter < bound` whose exit is the instruction after the LOOP: the shape
// of `for (...; i < n; i++)`.  -1 for any other.
int32_t CountedLoopBound(const Scan& s, uint32_t ip, uint8_t counter) {
    if (!Inner(s, ip, OP_LOOP)) return -1;
    const uint32_t next = ip + 3;
    const uint32_t back = ReadU16(s.code + ip + 1);
    if (back > next) return -1;
    const uint32_t test = next - back;
    if (uint64_t(test) + 6 > ip || s.code[test] != OP_CMP_JUMP_LL) return -1;
    const uint8_t* t = s.code + test;
    if (t[1] != counter || t[3] != CMP_LT || test + 6 + ReadU16(t + 4) != next) return -1;
    return t[2];
}

// A CONSTANT of a float at ip that nothing jumps to.
bool FloatConstantAt(const Scan& s, uint32_t ip) {
    if (!Inner(s, ip, OP_CONSTANT)) return false;
    const uint32_t index = ReadU16(s.code + ip + 1);
    return index < s.constantCount && IsFloat(s.constants[index]);
}

// The fused form for the sequence starting at ip, or 0 (NOP) for none.  Each
// is chosen where its fast path can hold; the handler checks it again.
uint8_t FusedFormAt(const Scan& s, uint32_t ip) {
    const uint8_t* p = s.code + ip;
    switch (p[0]) {
        case OP_CONSTANT: {
            const uint32_t index = ReadU16(p + 1);
            const Value k = index < s.constantCount ? s.constants[index] : VALUE_NONE;
            // `x = x op k` for a number k.
            if ((IsSmallInt(k) || IsFloat(k)) && Inner(s, ip + 3, OP_ARITH_L))
                return OP_CONSTANT_ARITH_L;
            if (!IsFloat(k)) return 0;
            // `e op k` for a float k and + - * /, and `x = e op k`.
            if (ArithAt(s, ip + 3))
                return Inner(s, ip + 4, OP_SET_LOCAL) ? OP_CONSTANT_OP_SET_LOCAL
                                                      : OP_CONSTANT_FLOAT_OP;
            // `k op x` for a float k, x a local.
            if (Inner(s, ip + 3, OP_GET_LOCAL) && ArithAt(s, ip + 5)) return OP_CONSTANT_LOCAL_OP;
            if (ip + 3 < s.length && uint32_t(s.code[ip + 3] - OP_GET_LOCAL0) <= 3 &&
                Inner(s, ip + 3, s.code[ip + 3]) && ArithAt(s, ip + 4))
                return OP_CONSTANT_LOCALN_OP;
            return 0;
        }
        case OP_GET_LOCAL:
            // `x = -x`.
            if (Inner(s, ip + 2, OP_NEG) && Inner(s, ip + 3, OP_SET_LOCAL) && p[4] == p[1])
                return OP_NEG_LOCAL;
            // `x op k` for a float k, and `e op x`.
            if (FloatConstantAt(s, ip + 2) && ArithAt(s, ip + 5)) return OP_LOCAL_FLOAT_OP;
            return ArithAt(s, ip + 2) ? OP_LOCAL_OP : 0;
        case OP_ARITH_LL_PUSH:
            // `x = x op a op b`, and `e op a op b`.
            if (Inner(s, ip + 4, OP_ARITH_L)) return OP_ARITH_LL_PUSH_L;
            return ArithAt(s, ip + 4) ? OP_ARITH_LL_PUSH_OP : 0;
        case OP_NIL_LOCAL:
            // A counted loop's end: one or two of its body's locals emptied
            // and the step.
            if (Inner(s, ip + 2, OP_ITER_NEXT)) return OP_NIL_ITER_NEXT;
            if (!Inner(s, ip + 2, OP_NIL_LOCAL)) return 0;
            // A block's end: two of its locals emptied.
            return Inner(s, ip + 4, OP_ITER_NEXT) ? OP_NILS_ITER_NEXT : OP_NIL_LOCALS;
        case OP_IMM16:
            if (Inner(s, ip + 3, OP_ARITH_L)) return OP_IMM16_ARITH_L;
            // `e op k` for a wide int k.
            return OperatorAt(s, ip + 3, BINOP_MOD) ? OP_IMM16_OP : 0;
        case OP_IMM32:
            if (Inner(s, ip + 5, OP_ARITH_L)) return OP_IMM32_ARITH_L;
            return OperatorAt(s, ip + 5, BINOP_MOD) ? OP_IMM32_OP : 0;
        case OP_INC_LOCAL:
            // A for loop's `i++`, the emptying of its body's locals (one or
            // two) and the back edge to its `i < n`.
            if (CountedLoopBound(s, ip + 2, p[1]) >= 0) return OP_INC_LT_LOOP;
            if (!Inner(s, ip + 2, OP_NIL_LOCAL)) return 0;
            if (CountedLoopBound(s, ip + 4, p[1]) >= 0) return OP_INC_NIL_LT_LOOP;
            if (Inner(s, ip + 4, OP_NIL_LOCAL) && CountedLoopBound(s, ip + 6, p[1]) >= 0)
                return OP_INC_NILS_LT_LOOP;
            return 0;
        case OP_GET_GLOBAL:
            // `g = g + k` and `g = g - k`, one name read and stored.
            if (Inner(s, ip + 3, OP_ARITH_IMM8) && p[4] <= BINOP_SUB &&
                Inner(s, ip + 6, OP_SET_GLOBAL) && ReadU16(p + 7) == ReadU16(p + 1))
                return OP_GLOBAL_ARITH_C;
            // `a + g`.
            return Inner(s, ip + 3, OP_ADD) ? OP_GLOBAL_ADD : 0;
        case OP_GET_LOCAL_PROP:
            // `o.f = o.f + k` and `o.f = o.f - k`, one local and key.
            if (Inner(s, ip + 4, OP_ARITH_IMM8) && p[5] <= BINOP_SUB &&
                Inner(s, ip + 7, OP_SET_OBJ_L) && p[8] == p[1] && ReadU16(p + 9) == ReadU16(p + 2))
                return OP_LOCAL_PROP_ARITH_C;
            // `e op o.f`.
            return ArithAt(s, ip + 4) ? OP_LOCAL_PROP_OP : 0;
        case OP_GET_ARR_LL:
            // `x = x op a[i]`.
            return Inner(s, ip + 3, OP_ARITH_L) ? OP_ARR_LL_ARITH_L : 0;
        case OP_ARITH_L_IMM8:
            // `x = x + i % k`, k not zero: the remainder of a small int is one.
            if (p[2] == BINOP_MOD && p[3] != 0 && Inner(s, ip + 4, OP_ARITH_L) && p[6] == BINOP_ADD)
                return OP_ARITH_L_IMM8_INTO_L;
            return 0;
        case OP_ADD:
        case OP_SUB:
        case OP_MUL:
        case OP_DIV:
            // `x = e op e`.
            return Inner(s, ip + 1, OP_SET_LOCAL) ? uint8_t(OP_ADD_SET_LOCAL + (p[0] - OP_ADD)) : 0;
        case OP_GET_LOCAL0:
        case OP_GET_LOCAL1:
        case OP_GET_LOCAL2:
        case OP_GET_LOCAL3:
            // `f(...)` with f one of the first locals.
            if (Inner(s, ip + 1, OP_CALL)) return uint8_t(OP_CALL_LOCAL0 + (p[0] - OP_GET_LOCAL0));
            // `x = -x`, the store naming the slot.
            if (Inner(s, ip + 1, OP_NEG) && Inner(s, ip + 2, OP_SET_LOCAL) &&
                p[3] == p[0] - OP_GET_LOCAL0)
                return OP_NEG_LOCALN;
            // `x op k` for a float k, and `e op x`, as for GET_LOCAL.
            if (FloatConstantAt(s, ip + 1) && ArithAt(s, ip + 4)) return OP_LOCALN_FLOAT_OP;
            if (ArithAt(s, ip + 1)) return uint8_t(OP_LOCAL0_OP + (p[0] - OP_GET_LOCAL0));
            return 0;
        default:
            return 0;
    }
}

void FuseCode(Chunk* chunk) {
    uint8_t* targets = JumpTargets(chunk);
    if (!targets) return;  // no memory: the code runs as it is
    const Scan s = {chunk->code, chunk->length, targets, chunk->constants, chunk->constantCount};
    for (uint32_t ip = 0; ip < s.length;) {
        const uint32_t size = InstructionLength(s.code, s.length, ip);
        if (size == 0 || uint64_t(ip) + size > s.length) break;
        const uint8_t form = FusedFormAt(s, ip);
        if (form == 0) {
            ip += size;
            continue;
        }
        if (form == OP_LOCALN_FLOAT_OP) {
            // The slot takes the place of the byte after the GET_LOCAL0..3 (the
            // CONSTANT), which the form does not need.
            s.code[ip + 1] = uint8_t(s.code[ip] - OP_GET_LOCAL0);
        }
        if (form == OP_INC_LT_LOOP || form == OP_INC_NIL_LT_LOOP || form == OP_INC_NILS_LT_LOOP) {
            // The bound's slot takes the place of the opcode after the
            // INC_LOCAL (the LOOP's or the first NIL_LOCAL's).
            const uint32_t loop = ip + OPCODE_INFO[form].length - 3;
            s.code[ip + 2] = uint8_t(CountedLoopBound(s, loop, s.code[ip + 1]));
        }
        s.code[ip] = form;
        ip += OPCODE_INFO[form].length;
    }
    std::free(targets);
}

void FuseTree(Chunk* chunk, int depth) {
    if (chunk == nullptr || chunk->fused || !chunk->validated || depth > MAX_CHUNK_NESTING) return;
    chunk->fused = 1;
    if (chunk->code && chunk->length) FuseCode(chunk);
    if (chunk->constants == nullptr) return;
    for (uint32_t i = 0; i < chunk->constantCount; i++) {
        const Value c = chunk->constants[i];
        if (Chunk* inner = ChunkOfFunction(c)) {
            FuseTree(inner, depth + 1);
            continue;
        }
        const int count = ClassMemberCount(c);
        for (int m = 0; m < count; m++)
            FuseTree(ChunkOfClassMember(c, m, true, nullptr), depth + 1);
    }
}

}  // namespace

void FuseChunkTree(Chunk* chunk) { FuseTree(chunk, 0); }

}  // namespace pelkor
