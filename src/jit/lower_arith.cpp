// Lowering of the value and control-flow ops: constants, moves, integer and
// float arithmetic, conversions, comparisons, jumps and loops (with the
// quantum count of back-edges), and the calls of the math and character tables.
#include <cstdint>

#include "bytecode/chunk.h"
#include "jit/codegen.h"
#include "jit/ir.h"
#include "jit/jit_stats.h"
#include "jit/runtime_math.h"

namespace pelkor {

namespace {

JitCodeBuffer* B() { return Code(); }

// jcc taken when the comparison is false: JIT_CMP_JUMP's jump, and the skip
// over JIT_CMP_LOOP's back-edge.
uint8_t CmpJumpCond(uint8_t cmp) {
    switch (cmp) {
        case JIT_EQ:
            return CC_NE;
        case JIT_NEQ:
            return CC_E;
        case JIT_LT:
            return CC_GE;
        case JIT_GT:
            return CC_LE;
        case JIT_LE:
            return CC_G;
        case JIT_GE:
            return CC_L;
        default:
            return CC_NE;
    }
}

void ForwardJump(uint32_t field, uint32_t target) { AddPatch(&g_x64.jumps, field, target); }

// A back-edge: one quantum unit, the safe point when it ran out, then the jump.
bool EmitBackEdge(uint32_t targetPos) {
    JitCodeBuffer* b = B();
    // Offset 0 is the boxed entry, never an instruction of the body: the
    // target is no instruction start.
    const uint32_t target = g_x64.positionMap[targetPos];
    if (target == 0) return false;
    if (g_x64.counterReg) {
        // dec counter; jg target; else the safe point, which resumes at target.
        const uint8_t r = g_x64.counterReg;
        EmitByte(b, uint8_t(0x48 | (r >= 8 ? 1 : 0)));
        EmitByte(b, 0xFF);
        EmitByte(b, uint8_t(0xC8 | (r & 7)));
        EmitJcc(b, CC_G, int32_t(int64_t(target) - (int64_t(b->length) + 6)));
        AddPatch(&g_x64.safePoints, EmitJmpPlaceholder(b), target);
        return true;
    }
    EmitLoadImm(b, R11, int64_t(reinterpret_cast<uintptr_t>(&JitQuantumLeft)));
    EmitByte(b, 0x49);  // dec qword [r11]
    EmitByte(b, 0xFF);
    EmitByte(b, 0x0B);
    AddPatch(&g_x64.safePoints, EmitJccPlaceholder(b, CC_LE), target);
    EmitJmp(b, int32_t(int64_t(target) - (int64_t(b->length) + 5)));
    return true;
}

uint8_t AluOf(uint8_t op) {
    switch (op) {
        case JIT_ADD:
            return ALU_ADD;
        case JIT_SUB:
            return ALU_SUB;
        case JIT_AND:
            return ALU_AND;
        case JIT_OR:
            return ALU_OR;
        case JIT_XOR:
            return ALU_XOR;
        default:
            return 0;
    }
}

void ApplyAlu(uint8_t op, uint8_t d, uint8_t s) {
    if (op == JIT_MUL)
        EmitImulRR(B(), d, s);
    else
        EmitAluRR(B(), AluOf(op), d, s);
}

int LowerArithII(uint8_t d, uint8_t op, uint8_t a, uint8_t bv) {
    JitCodeBuffer* b = B();
    switch (op) {
        case JIT_DIV:
        case JIT_MOD: {
            uint8_t divisor = ReadInt(bv, R11);
            EmitAluRR(b, ALU_TEST, divisor, divisor);
            AddPatch(&g_x64.divExits, EmitJccPlaceholder(b, CC_E), op == JIT_MOD ? 1 : 0);
            LoadIntInto(RAX, a);
            if (divisor == RAX || divisor == RDX) {
                // a was moved into rax over it: read it again.
                divisor = R11;
                LoadIntInto(R11, bv);
            }
            EmitCmpImm32(b, divisor, -1);
            const uint32_t normal = EmitJccPlaceholder(b, CC_NE);
            if (op == JIT_DIV)
                EmitNeg(b, RAX);
            else
                EmitLoadImm(b, RDX, 0);
            const uint32_t done = EmitJmpPlaceholder(b);
            PatchRel32(b, normal, b->length);
            EmitCqo(b);
            EmitIdiv(b, divisor);
            PatchRel32(b, done, b->length);
            WriteInt(d, op == JIT_DIV ? RAX : RDX);
            return 1;
        }
        case JIT_ADD:
        case JIT_SUB:
        case JIT_MUL:
        case JIT_AND:
        case JIT_OR:
        case JIT_XOR: {
            const uint8_t A = ReadInt(a, R11);
            const uint8_t Bv = ReadInt(bv, RDX);
            const uint8_t D = IntDest(d);
            if (Bv == D && A != D) {
                if (op == JIT_SUB) {
                    MovRR(RDX, Bv);
                    MovRR(D, A);
                    EmitAluRR(b, ALU_SUB, D, RDX);
                } else {
                    ApplyAlu(op, D, A);
                }
            } else {
                MovRR(D, A);
                ApplyAlu(op, D, Bv);
            }
            WriteInt(d, D);
            return 1;
        }
        case JIT_SHL:
        case JIT_SHR:
        case JIT_USHR: {
            const uint8_t A = ReadInt(a, R11);
            const uint8_t Bv = ReadInt(bv, RCX);
            MovRR(RCX, Bv);
            const uint8_t D = IntDest(d);
            MovRR(D, A);
            // shl/sar/shr D, cl
            EmitByte(b, uint8_t(0x48 | (D >= 8 ? 1 : 0)));
            EmitByte(b, 0xD3);
            const uint8_t ext = op == JIT_SHL ? 0xE0 : op == JIT_SHR ? 0xF8 : 0xE8;
            EmitByte(b, uint8_t(ext + (D & 7)));
            WriteInt(d, D);
            return 1;
        }
        default:
            return 0;
    }
}

int LowerArithImm(uint8_t d, uint8_t op, uint8_t a, int8_t k) {
    JitCodeBuffer* b = B();
    switch (op) {
        case JIT_SHL:
        case JIT_SHR:
        case JIT_USHR: {
            const uint8_t D = IntDest(d);
            MovRR(D, ReadInt(a, R11));
            const uint8_t n = uint8_t(k & 63);
            if (op == JIT_SHL)
                EmitShlImm(b, D, n);
            else if (op == JIT_SHR)
                EmitSarImm(b, D, n);
            else
                EmitShrImm(b, D, n);
            WriteInt(d, D);
            return 1;
        }
        case JIT_DIV:
        case JIT_MOD: {
            if (k == 0) {
                AddPatch(&g_x64.divExits, EmitJmpPlaceholder(b), op == JIT_MOD ? 1 : 0);
                return 1;
            }
            LoadIntInto(RAX, a);
            if (k == -1) {
                if (op == JIT_DIV)
                    EmitNeg(b, RAX);
                else
                    EmitLoadImm(b, RDX, 0);
            } else {
                EmitLoadImm(b, R11, k);
                EmitCqo(b);
                EmitIdiv(b, R11);
            }
            WriteInt(d, op == JIT_DIV ? RAX : RDX);
            return 1;
        }
        case JIT_SUB:
        case JIT_ADD: {
            const uint8_t D = IntDest(d);
            MovRR(D, ReadInt(a, R11));
            if (op == JIT_SUB)
                EmitSubImm(b, D, k);
            else
                EmitAddImm8(b, D, k);
            WriteInt(d, D);
            return 1;
        }
        case JIT_MUL:
        case JIT_AND:
        case JIT_OR:
        case JIT_XOR: {
            const uint8_t D = IntDest(d);
            MovRR(D, ReadInt(a, R11));
            EmitLoadImm(b, RDX, k);
            ApplyAlu(op, D, RDX);
            WriteInt(d, D);
            return 1;
        }
        default:
            return 0;
    }
}

uint8_t SseOf(uint8_t op) {
    switch (op) {
        case JIT_ADD:
            return SSE_ADDSD;
        case JIT_SUB:
            return SSE_SUBSD;
        case JIT_MUL:
            return SSE_MULSD;
        case JIT_DIV:
            return SSE_DIVSD;
        default:
            return 0;
    }
}

void EmitFloatZeroTest(uint8_t divisor) {
    JitCodeBuffer* b = B();
    EmitXorpd(b, 2, 2);
    EmitUcomisd(b, divisor, 2);
    EmitByte(b, 0x7A);  // jp +6: a NaN divisor is no zero
    EmitByte(b, 0x06);
    AddPatch(&g_x64.divExits, EmitJccPlaceholder(b, CC_E), 0);
}

int LowerArithFF(uint8_t fd, uint8_t op, uint8_t fa, uint8_t fb) {
    const uint8_t sse = SseOf(op);
    if (!sse) return 0;
    JitCodeBuffer* b = B();
    if (FloatHasRegister(fd) && FloatHasRegister(fa) && FloatHasRegister(fb)) {
        const uint8_t d = FloatRegisterOf(fd), a = FloatRegisterOf(fa), bb = FloatRegisterOf(fb);
        if (op == JIT_DIV) EmitFloatZeroTest(bb);
        if (d == bb && d != a) {
            if (op == JIT_ADD || op == JIT_MUL) {
                EmitSseOp(b, sse, d, a);
            } else {
                MovsdRR(3, bb);
                MovsdRR(d, a);
                EmitSseOp(b, sse, d, 3);
            }
        } else {
            MovsdRR(d, a);
            EmitSseOp(b, sse, d, bb);
        }
        return 1;
    }
    LoadFloatInto(1, fb);
    LoadFloatInto(0, fa);
    if (op == JIT_DIV) EmitFloatZeroTest(1);
    EmitSseOp(b, sse, 0, 1);
    WriteFloat(fd, 0);
    return 1;
}

// cvttsd2si, with NaN giving 0 and out-of-range values saturating, as the
// interpreter's conversion does.
void EmitFloatToInt(uint8_t d, uint8_t fa) {
    JitCodeBuffer* b = B();
    const uint8_t x = ReadFloat(fa, 0);
    EmitCvttsd2si(b, R11, x);
    EmitLoadImm(b, RDX, INT64_MIN);
    EmitAluRR(b, ALU_CMP, R11, RDX);
    const uint32_t done1 = EmitJccPlaceholder(b, CC_NE);
    EmitUcomisd(b, x, x);
    const uint32_t nan = EmitJccPlaceholder(b, CC_P);
    EmitXorpd(b, 2, 2);
    EmitUcomisd(b, x, 2);
    const uint32_t done2 = EmitJccPlaceholder(b, CC_B);
    EmitSubImm(b, R11, 1);  // INT64_MIN - 1 wraps to INT64_MAX
    const uint32_t done3 = EmitJmpPlaceholder(b);
    PatchRel32(b, nan, b->length);
    EmitLoadImm(b, R11, 0);
    PatchRel32(b, done1, b->length);
    PatchRel32(b, done2, b->length);
    PatchRel32(b, done3, b->length);
    WriteInt(d, R11);
}

int LowerMathCall(uint8_t fd, uint8_t fa, uint8_t id) {
    if (id >= JIT_MATH_COUNT) return 0;
    JitCodeBuffer* b = B();
    const bool inlineMath = IsJitInlineMathEnabled();
    if (inlineMath && id == JIT_MATH_SQRT) {
        const uint8_t A = ReadFloat(fa, 0);
        const uint8_t XD = FloatDest(fd);
        EmitSseOp(b, SSE_SQRTSD, XD, A);
        WriteFloat(fd, XD);
        return 1;
    }
    if (inlineMath && (id == JIT_MATH_FLOOR || id == JIT_MATH_CEIL || id == JIT_MATH_TRUNC) &&
        CpuHasSse41()) {
        const uint8_t A = ReadFloat(fa, 0);
        const uint8_t XD = FloatDest(fd);
        // roundsd's immediate: 9 toward -inf, 10 toward +inf, 11 toward zero,
        // each with the inexact exception masked.
        EmitRoundsd(b, XD, A, id == JIT_MATH_FLOOR ? 9 : id == JIT_MATH_CEIL ? 10 : 11);
        WriteFloat(fd, XD);
        return 1;
    }
    LoadFloatInto(0, fa);
    EmitCallAddressNoTest(JitMathAddress(id));
    WriteFloat(fd, 0);
    return 1;
}

}  // namespace

int LowerArithOp(uint8_t op, uint32_t pos, uint32_t end) {
    const uint8_t* ir = g_x64.ir + pos;
    JitCodeBuffer* b = B();
    switch (op) {
        case JIT_NOP:
        case JIT_QUANTUM:
            return 1;
        case JIT_IMM8: {
            const uint8_t D = IntDest(ir[0]);
            EmitLoadImm(b, D, int8_t(ir[1]));
            WriteInt(ir[0], D);
            return 1;
        }
        case JIT_IMM: {
            const uint8_t D = IntDest(ir[0]);
            EmitLoadImm(b, D, int64_t(ReadJitU64(ir + 1)));
            WriteInt(ir[0], D);
            return 1;
        }
        case JIT_CONST: {
            const uint32_t index = uint32_t(ir[1]) | uint32_t(ir[2]) << 8;
            const Chunk* chunk = g_x64.record->chunk;
            if (index >= chunk->constantCount) return 0;
            const uint8_t D = IntDest(ir[0]);
            EmitLoadImm(b, D, int64_t(chunk->constants[index]));
            WriteInt(ir[0], D);
            return 1;
        }
        case JIT_FIMM: {
            const uint8_t XD = FloatDest(ir[0]);
            EmitFloatConstant(XD, ReadJitU64(ir + 1));
            WriteFloat(ir[0], XD);
            return 1;
        }
        case JIT_MOV:
            WriteInt(ir[0], ReadInt(ir[1], R11));
            return 1;
        case JIT_FMOV:
            WriteFloat(ir[0], ReadFloat(ir[1], 0));
            return 1;
        case JIT_ARITH_II:
            return LowerArithII(ir[0], ir[1], ir[2], ir[3]);
        case JIT_ARITH_IMM8:
            return LowerArithImm(ir[0], ir[1], ir[2], int8_t(ir[3]));
        case JIT_MULHI:
            LoadIntInto(R11, ir[1]);
            LoadIntInto(RAX, ir[2]);
            EmitImulR11(b);
            WriteInt(ir[0], RDX);
            return 1;
        case JIT_FMA:
            LoadIntInto(R11, ir[1]);
            EmitImulRR(b, R11, ReadInt(ir[2], RDX));
            EmitAluRR(b, ALU_ADD, R11, ReadInt(ir[3], RDX));
            WriteInt(ir[0], R11);
            return 1;
        case JIT_NEG_I: {
            const uint8_t D = IntDest(ir[0]);
            MovRR(D, ReadInt(ir[1], R11));
            EmitNeg(b, D);
            WriteInt(ir[0], D);
            return 1;
        }
        case JIT_ARITH_FF:
            return LowerArithFF(ir[0], ir[1], ir[2], ir[3]);
        case JIT_FFMA: {
            // d = a * b + d, all in registers: the sum goes straight into d,
            // whose chain from one turn to the next is then the add alone.
            if (ir[0] == ir[3] && ir[0] != ir[1] && ir[0] != ir[2] && FloatHasRegister(ir[0])) {
                LoadFloatInto(2, ir[1]);
                EmitSseOp(b, SSE_MULSD, 2, ReadFloat(ir[2], 1));
                EmitSseOp(b, SSE_ADDSD, FloatRegisterOf(ir[0]), 2);
                return 1;
            }
            LoadFloatInto(2, ir[1]);
            EmitSseOp(b, SSE_MULSD, 2, ReadFloat(ir[2], 1));
            EmitSseOp(b, SSE_ADDSD, 2, ReadFloat(ir[3], 1));
            WriteFloat(ir[0], 2);
            return 1;
        }
        case JIT_NEG_F: {
            // Only the sign bit flips, as in the interpreter: -(+0.0) is -0.0.
            LoadFloatInto(0, ir[1]);
            EmitLoadImm(b, R11, INT64_MIN);
            EmitMovqFromR11(b, 1);
            EmitXorpd(b, 0, 1);
            WriteFloat(ir[0], 0);
            return 1;
        }
        case JIT_I2F: {
            const uint8_t XD = FloatDest(ir[0]);
            const uint8_t R = ReadInt(ir[1], R11);
            // cvtsi2sd writes the low half only: clear the register first so
            // it does not wait for the old value.
            EmitXorpd(b, XD, XD);
            EmitCvtsi2sd(b, XD, R);
            WriteFloat(ir[0], XD);
            return 1;
        }
        case JIT_F2I:
            EmitFloatToInt(ir[0], ir[1]);
            return 1;
        case JIT_CMP_JUMP: {
            const uint8_t A = ReadInt(ir[0], R11);
            EmitAluRR(b, ALU_CMP, A, ReadInt(ir[1], RDX));
            ForwardJump(EmitJccPlaceholder(b, CmpJumpCond(ir[2])), end + ReadJitU16(ir + 3));
            return 1;
        }
        case JIT_FCMP_JUMP: {
            const uint8_t A = ReadFloat(ir[0], 0);
            EmitUcomisd(b, A, ReadFloat(ir[1], 1));
            const uint32_t target = end + ReadJitU16(ir + 3);
            switch (ir[2]) {
                case JIT_EQ:
                    ForwardJump(EmitJccPlaceholder(b, CC_P), target);
                    ForwardJump(EmitJccPlaceholder(b, CC_NE), target);
                    break;
                case JIT_NEQ:
                    EmitByte(b, 0x7A);  // jp over the je
                    EmitByte(b, 0x06);
                    ForwardJump(EmitJccPlaceholder(b, CC_E), target);
                    break;
                case JIT_LT:
                    ForwardJump(EmitJccPlaceholder(b, CC_P), target);
                    ForwardJump(EmitJccPlaceholder(b, CC_AE), target);
                    break;
                case JIT_GT:
                    ForwardJump(EmitJccPlaceholder(b, CC_BE), target);
                    break;
                case JIT_LE:
                    ForwardJump(EmitJccPlaceholder(b, CC_P), target);
                    ForwardJump(EmitJccPlaceholder(b, CC_A), target);
                    break;
                case JIT_GE:
                    ForwardJump(EmitJccPlaceholder(b, CC_B), target);
                    break;
                default:
                    ForwardJump(EmitJccPlaceholder(b, CC_NE), target);
                    break;
            }
            return 1;
        }
        case JIT_JUMP:
            ForwardJump(EmitJmpPlaceholder(b), end + ReadJitU16(ir));
            return 1;
        case JIT_LOOP: {
            const uint32_t distance = ReadJitU16(ir);
            if (distance > end) return 0;
            return EmitBackEdge(end - distance) ? 1 : 0;
        }
        case JIT_CMP_LOOP: {
            const uint32_t distance = ReadJitU16(ir + 3);
            if (distance > end) return 0;
            const uint8_t A = ReadInt(ir[0], R11);
            EmitAluRR(b, ALU_CMP, A, ReadInt(ir[1], RDX));
            const uint32_t skip = EmitJccPlaceholder(b, CmpJumpCond(ir[2]));
            if (!EmitBackEdge(end - distance)) return 0;
            PatchRel32(b, skip, b->length);
            return 1;
        }
        case JIT_CALL_BUILTIN:
            return LowerMathCall(ir[0], ir[1], ir[2]);
        case JIT_CALL_BUILTIN2: {
            if (ir[3] >= JIT_MATH_COUNT) return 0;
            LoadFloatInto(1, ir[2]);
            LoadFloatInto(0, ir[1]);
            EmitCallAddressNoTest(JitMathAddress(ir[3]));
            WriteFloat(ir[0], 0);
            return 1;
        }
        case JIT_CALL_BUILTIN_I: {
            if (ir[2] >= JIT_CHAR_COUNT) return 0;
            LoadIntInto(RDI, ir[1]);
            EmitCallAddressNoTest(JitCharAddress(ir[2]));
            WriteInt(ir[0], RAX);
            return 1;
        }
        default:
            return -1;
    }
}

}  // namespace pelkor
