// Lowering of the value and control-flow ops: constants, moves, integer and
// float arithmetic, conversions, comparisons, jumps and loops (with the
// quantum count of back-edges), and the calls of the math and character tables.
#include <cstdint>
#include <cstring>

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
    // The turn that goes round takes the one branch back; only the turn whose
    // quantum ran out falls through to the jump to the safe point.
    EmitLoadImm(b, R11, int64_t(reinterpret_cast<uintptr_t>(&JitQuantumLeft)));
    EmitByte(b, 0x49);  // dec qword [r11]
    EmitByte(b, 0xFF);
    EmitByte(b, 0x0B);
    EmitJcc(b, CC_G, int32_t(int64_t(target) - (int64_t(b->length) + 6)));
    AddPatch(&g_x64.safePoints, EmitJmpPlaceholder(b), target);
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

// +0.0 and -0.0 are the only doubles whose bits, shifted left by one, are
// all zero; a NaN divisor is no zero.
void EmitFloatZeroTest(uint8_t divisor) {
    JitCodeBuffer* b = B();
    EmitMovqToR11(b, divisor);
    EmitAluRR(b, ALU_ADD, R11, R11);
    AddPatch(&g_x64.divExits, EmitJccPlaceholder(b, CC_E), 0);
}

// The float vreg the op at pos..end writes its result to: its own
// destination t, or x when the next op, which no jump reaches, is a move
// x = t or an operation x = t op b with b neither t nor x, t dead after it;
// or an operation t = t op b (b neither t nor x) whose own result goes to x
// by the same rule.  FloatResultDest also marks that next op: the move then
// emits nothing, and the operation reads x for t, in place.
uint8_t MoveFoldsInto(uint32_t pos, uint32_t end, int depth = 0) {
    const uint8_t* ir = g_x64.ir;
    const uint8_t t = ir[pos];
    if (end >= g_x64.irLength || t >= 64 || !g_x64.jumpTargets || g_x64.jumpTargets[end] ||
        !g_x64.liveOutFloats)
        return t;
    const uint8_t* o = ir + end + 1;
    const bool dead = !(g_x64.liveOutFloats[end] >> t & 1);
    if (ir[end] == JIT_FMOV && end + 2 < g_x64.irLength && o[1] == t && o[0] < 64 && o[0] != t)
        return dead ? o[0] : t;
    if (ir[end] != JIT_ARITH_FF || end + 4 >= g_x64.irLength || o[2] != t || o[3] == t ||
        o[0] >= 64)
        return t;
    if (o[0] != t) return dead && o[3] != o[0] ? o[0] : t;
    if (depth >= 8) return t;
    const uint8_t x = MoveFoldsInto(end + 1, end + 5, depth + 1);
    return x != t && o[3] != x ? x : t;
}

uint8_t FloatResultDest(uint32_t pos, uint32_t end) {
    const uint8_t d = MoveFoldsInto(pos, end);
    if (d != g_x64.ir[pos]) {
        g_x64.foldedMove = end + 1;
        g_x64.foldedInto = d;
    }
    return d;
}

// The first source of the float operation at pos: the vreg an op before it
// wrote in place of this one (see MoveFoldsInto).
uint8_t FirstSource(uint32_t pos) {
    if (g_x64.foldedMove != pos) return g_x64.ir[pos + 2];
    g_x64.foldedMove = 0;
    return g_x64.foldedInto;
}

// What straight-line code knows of a float value's sign.  NaN belongs to
// every class but the unknown one: it is never zero, and sums and products
// with it stay NaN.
enum FloatSign : uint8_t {
    SIGN_UNKNOWN = 0,
    SIGN_NONNEG,    // +0.0 or above (sign bit clear)
    SIGN_POSITIVE,  // above zero
    SIGN_NONZERO,   // neither +0.0 nor -0.0
};

FloatSign SignOfBits(uint64_t bits) {
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (d != d || d > 0.0) return SIGN_POSITIVE;
    if (bits == 0) return SIGN_NONNEG;
    return d < 0.0 ? SIGN_NONZERO : SIGN_UNKNOWN;  // -0.0
}

bool AtLeastZero(FloatSign s) { return s == SIGN_NONNEG || s == SIGN_POSITIVE; }

// a * b: a square, or a product of two values at or above +0.0, has its sign
// bit clear (it may round to +0.0).
FloatSign SignOfProduct(const uint8_t* sign, uint8_t a, uint8_t b) {
    if (a == b) return SIGN_NONNEG;
    return AtLeastZero(FloatSign(sign[a])) && AtLeastZero(FloatSign(sign[b])) ? SIGN_NONNEG
                                                                              : SIGN_UNKNOWN;
}

// x + y: adding a value at or above +0.0 to a positive one cannot round below
// the positive one.
FloatSign SignOfSum(FloatSign x, FloatSign y) {
    if ((x == SIGN_POSITIVE && AtLeastZero(y)) || (y == SIGN_POSITIVE && AtLeastZero(x)))
        return SIGN_POSITIVE;
    return x == SIGN_NONNEG && y == SIGN_NONNEG ? SIGN_NONNEG : SIGN_UNKNOWN;
}

// The sign of what the float-writing op at o (its operands) leaves in its
// destination; the vregs are below 64.
FloatSign SignOfResult(uint8_t op, const uint8_t* o, const uint8_t* sign) {
    switch (op) {
        case JIT_FIMM:
            return SignOfBits(ReadJitU64(o + 1));
        case JIT_FMOV:
            return o[1] < 64 ? FloatSign(sign[o[1]]) : SIGN_UNKNOWN;
        case JIT_ARITH_FF:
            if (o[2] >= 64 || o[3] >= 64) return SIGN_UNKNOWN;
            if (o[1] == JIT_MUL) return SignOfProduct(sign, o[2], o[3]);
            if (o[1] == JIT_ADD) return SignOfSum(FloatSign(sign[o[2]]), FloatSign(sign[o[3]]));
            return SIGN_UNKNOWN;
        case JIT_FFMA:
            if (o[1] >= 64 || o[2] >= 64 || o[3] >= 64) return SIGN_UNKNOWN;
            return SignOfSum(SignOfProduct(sign, o[1], o[2]), FloatSign(sign[o[3]]));
        case JIT_NEG_F:
            return o[1] < 64 && (sign[o[1]] == SIGN_POSITIVE || sign[o[1]] == SIGN_NONZERO)
                       ? SIGN_NONZERO
                       : SIGN_UNKNOWN;
        default:
            return SIGN_UNKNOWN;
    }
}

// Whether the op at p reads float vreg v.
bool ReadsFloat(const uint8_t* ir, uint32_t p, uint8_t v) {
    const uint8_t op = ir[p];
    const uint8_t* row = JIT_OP_TABLE[op];
    const char* roles = JIT_OP_ROLES[op];
    uint32_t at = p + 1;
    for (int k = 0; k < 6 && row[k] != JOK_NONE; k++) {
        if (row[k] == JOK_FREG && roles[k] != 'd' && ir[at] == v) return true;
        at += JIT_OPERAND_SIZE[row[k]];
    }
    return false;
}

// The float constant t = bits of the op at pos..end can be left unloaded
// when its one read, before any jump lands, any branch or call, and any
// other write of t, is one an op can take from memory: the second operand
// of a float add, subtract, multiply or divide (by a constant that is no
// zero), the first one (loaded straight into the result's register), or the
// addend of a multiply-add.
bool FoldConstantIntoUser(uint32_t pos, uint32_t end) {
    const uint8_t* ir = g_x64.ir;
    const uint8_t t = ir[pos];
    const uint64_t bits = ReadJitU64(ir + pos + 1);
    if (t >= 64 || !g_x64.jumpTargets || !g_x64.liveOutFloats || g_x64.pendingConstantCount >= 4)
        return false;
    for (uint32_t q = end; q < g_x64.irLength;) {
        if (g_x64.jumpTargets[q]) return false;
        const uint8_t op = ir[q];
        const int32_t len = JitIrInstructionLength(op, ir, q + 1, g_x64.irLength);
        if (len < 0) return false;
        const uint8_t* o = ir + q + 1;
        switch (op) {
            case JIT_NOP:
            case JIT_IMM8:
            case JIT_IMM:
            case JIT_MOV:
            case JIT_ARITH_II:
            case JIT_ARITH_IMM8:
            case JIT_FIMM:
            case JIT_FMOV:
            case JIT_NEG_F:
            case JIT_I2F:
            case JIT_ARITH_FF:
            case JIT_FFMA:
            // Float field reads neither branch nor call, and read no float
            // vreg but a copy of a field, which only stores make.
            case JIT_LOAD_THIS_F:
            case JIT_LOAD_OBJ_F:
            // Float field stores call only from their stub, which keeps the
            // registers; a constant they do not store stays in memory.
            case JIT_STORE_THIS_F:
            case JIT_STORE_OBJ_F:
                break;
            default:
                return false;
        }
        if (op == JIT_ARITH_II && (o[1] == JIT_DIV || o[1] == JIT_MOD)) return false;
        if (ReadsFloat(ir, q, t)) {
            // The user may write t itself; t is read from memory first.
            if (o[0] != t && (g_x64.liveOutFloats[q] >> t & 1)) return false;
            const bool second = op == JIT_ARITH_FF && o[3] == t && o[2] != t && SseOf(o[1]) &&
                                (o[1] != JIT_DIV || (bits << 1) != 0);
            const bool first = op == JIT_ARITH_FF && o[2] == t && o[3] != t && SseOf(o[1]);
            const bool addend = op == JIT_FFMA && o[3] == t && o[1] != t && o[2] != t;
            if (!second && !first && !addend) return false;
            g_x64.pendingConstants[g_x64.pendingConstantCount++] = {q + 1, t, bits};
            return true;
        }
        if (JIT_OP_TABLE[op][0] == JOK_FREG && JIT_OP_ROLES[op][0] == 'd' && o[0] == t)
            return false;
        q += 1 + uint32_t(len);
    }
    return false;
}

// Whether the op at pos reads float vreg v from memory as a constant; the
// constant's bits in *bits.
bool ConstantOperand(uint32_t pos, uint8_t v, uint64_t* bits) {
    JitPendingConstant* pending = g_x64.pendingConstants;
    for (int i = 0; i < g_x64.pendingConstantCount; i++) {
        if (pending[i].user != pos || pending[i].vreg != v) continue;
        *bits = pending[i].bits;
        pending[i] = pending[--g_x64.pendingConstantCount];
        return true;
    }
    return false;
}

// The float vreg whose register holds integer vreg r converted, at the op at
// IR position at: the register an earlier conversion of r wrote when no jump
// lands, no call is made and neither r nor that vreg is written in between;
// 255 when there is none.
uint8_t EarlierConversion(uint32_t at, uint8_t r) {
    const uint8_t* ir = g_x64.ir;
    if (!g_x64.jumpTargets || r >= 64) return 255;
    uint8_t held = 255;
    for (uint32_t p = 0; p < at;) {
        if (g_x64.jumpTargets[p]) held = 255;
        const uint8_t op = ir[p];
        const int32_t len = JitIrInstructionLength(op, ir, p + 1, g_x64.irLength);
        if (len < 0 || p + 1 + uint32_t(len) > at) return 255;
        const uint32_t next = p + 1 + uint32_t(len);
        const uint8_t* row = JIT_OP_TABLE[op];
        // A call may change any register it does not save; a multiply-add
        // may leave its product in a factor's register.
        if ((row[JIT_OP_FLAG_BYTE] & (JIT_OPF_VARIABLE | JIT_OPF_CALLS)) || op == JIT_FFMA) {
            held = 255;
        } else {
            uint32_t a = p + 1;
            for (int k = 0; k < 6 && row[k] != JOK_NONE; k++) {
                if (JIT_OP_ROLES[op][k] == 'd' &&
                    ((row[k] == JOK_REG && ir[a] == r) || (row[k] == JOK_FREG && ir[a] == held)))
                    held = 255;
                a += JIT_OPERAND_SIZE[row[k]];
            }
            if (op == JIT_I2F && ir[p + 2] == r) {
                const uint8_t d = MoveFoldsInto(p + 1, next);
                held = d < 64 && FloatHasRegister(d) ? d : 255;
            }
        }
        p = next;
    }
    return g_x64.jumpTargets[at] ? 255 : held;
}

// Whether the result t of the float operation at IR position at, computed
// in xmm0, may stay there: the next op, which no jump reaches, is an
// operation x = a op t with a neither t nor a constant read from memory,
// after which t is dead (or x is t).
bool HandToNext(uint32_t at, uint8_t t) {
    const uint8_t* ir = g_x64.ir;
    const uint32_t next = at + 5;
    if (t >= 64 || t != ir[at + 1] || g_x64.foldedMove || next + 4 >= g_x64.irLength ||
        ir[next] != JIT_ARITH_FF || !g_x64.jumpTargets || g_x64.jumpTargets[next] ||
        !g_x64.liveOutFloats)
        return false;
    const uint8_t* o = ir + next + 1;
    // Writing t itself ends the old t.
    if (o[3] != t || o[2] == t || !SseOf(o[1]) ||
        (o[0] != t && (g_x64.liveOutFloats[next] >> t & 1)))
        return false;
    for (int i = 0; i < g_x64.pendingConstantCount; i++)
        if (g_x64.pendingConstants[i].user == next + 1) return false;
    g_x64.handedUser = next + 1;
    g_x64.handedVReg = t;
    return true;
}

int LowerArithFF(uint32_t at, uint8_t fd, uint8_t op, uint8_t fa, uint8_t fb) {
    const uint8_t sse = SseOf(op);
    if (!sse) return 0;
    JitCodeBuffer* b = B();
    if (g_x64.handedUser == at + 1 && g_x64.handedVReg == fb) {
        // fb is in xmm0 alone.
        g_x64.handedUser = 0;
        if (op == JIT_DIV && !IsDivisorNonZero(at, fb)) EmitFloatZeroTest(0);
        if (FloatHasRegister(fd) && FloatHasRegister(fa)) {
            const uint8_t D = FloatRegisterOf(fd);
            MovsdRR(D, FloatRegisterOf(fa));
            EmitSseOp(b, sse, D, 0);
            return 1;
        }
        MovsdRR(1, 0);
        LoadFloatInto(0, fa);
        EmitSseOp(b, sse, 0, 1);
        WriteFloat(fd, 0);
        return 1;
    }
    const bool testDivisor = op == JIT_DIV && !IsDivisorNonZero(at, fb);
    uint64_t bits = 0;
    if (ConstantOperand(at + 1, fb, &bits)) {
        // A zero divisor never gets here: its constant stays loaded.
        const uint8_t D = FloatHasRegister(fd) ? FloatRegisterOf(fd) : 0;
        LoadFloatInto(D, fa);
        EmitSseOpConstant(sse, D, bits);
        WriteFloat(fd, D);
        return 1;
    }
    if (ConstantOperand(at + 1, fa, &bits)) {
        const uint8_t D = FloatHasRegister(fd) && fd != fb ? FloatRegisterOf(fd) : 0;
        const uint8_t divisor = ReadFloat(fb, 1);
        if (testDivisor) EmitFloatZeroTest(divisor);
        EmitFloatConstant(D, bits);
        EmitSseOp(b, sse, D, divisor);
        if (D != 0 || !HandToNext(at, fd)) WriteFloat(fd, D);
        return 1;
    }
    if (FloatHasRegister(fd) && FloatHasRegister(fa) && FloatHasRegister(fb)) {
        const uint8_t d = FloatRegisterOf(fd), a = FloatRegisterOf(fa), bb = FloatRegisterOf(fb);
        if (testDivisor) EmitFloatZeroTest(bb);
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
    if (testDivisor) EmitFloatZeroTest(1);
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

bool IsDivisorNonZero(uint32_t at, uint8_t divisor) {
    const uint8_t* ir = g_x64.ir;
    if (!g_x64.jumpTargets || divisor >= 64 || at >= g_x64.irLength) return false;
    uint8_t sign[64] = {};
    for (uint32_t p = 0; p < at;) {
        // Code a jump reaches knows nothing.
        if (g_x64.jumpTargets[p]) std::memset(sign, 0, sizeof sign);
        const uint8_t op = ir[p];
        const int32_t len = JitIrInstructionLength(op, ir, p + 1, g_x64.irLength);
        if (len < 0 || p + 1 + uint32_t(len) > at) return false;
        const uint8_t* row = JIT_OP_TABLE[op];
        if (row[JIT_OP_FLAG_BYTE] & JIT_OPF_VARIABLE) {
            std::memset(sign, 0, sizeof sign);  // a call's result may be a float
        } else if (row[0] == JOK_FREG && JIT_OP_ROLES[op][0] == 'd') {
            const uint8_t d = ir[p + 1];
            const FloatSign s = SignOfResult(op, ir + p + 1, sign);
            if (d < 64) sign[d] = s;
        }
        p += 1 + uint32_t(len);
    }
    if (g_x64.jumpTargets[at]) return false;
    return sign[divisor] == SIGN_POSITIVE || sign[divisor] == SIGN_NONZERO;
}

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
            if (FoldConstantIntoUser(pos, end)) return 1;
            const uint8_t fd = FloatResultDest(pos, end);
            const uint8_t XD = FloatDest(fd);
            EmitFloatConstant(XD, ReadJitU64(ir + 1));
            WriteFloat(fd, XD);
            return 1;
        }
        case JIT_MOV:
            WriteInt(ir[0], ReadInt(ir[1], R11));
            return 1;
        case JIT_FMOV:
            if (g_x64.foldedMove == pos) {
                g_x64.foldedMove = 0;
                return 1;
            }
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
        case JIT_ARITH_FF: {
            const uint8_t fa = FirstSource(pos);
            return LowerArithFF(pos - 1, FloatResultDest(pos, end), ir[1], fa, ir[3]);
        }
        case JIT_FFMA: {
            const uint8_t fd = FloatResultDest(pos, end);
            uint64_t addend = 0;
            if (ConstantOperand(pos, ir[3], &addend)) {
                // a * b + the constant, in this order; a destination that is b
                // and not a takes the product through xmm2.
                const bool inPlace = FloatHasRegister(fd) && (fd == ir[1] || fd != ir[2]);
                const uint8_t D = inPlace ? FloatRegisterOf(fd) : 2;
                LoadFloatInto(D, ir[1]);
                EmitSseOp(b, SSE_MULSD, D, ReadFloat(ir[2], 1));
                EmitSseOpConstant(SSE_ADDSD, D, addend);
                WriteFloat(fd, D);
                return 1;
            }
            // d = a * b + d, all in registers: the sum goes straight into d,
            // whose chain from one turn to the next is then the add alone.
            if (fd == ir[3] && fd != ir[1] && fd != ir[2] && FloatHasRegister(fd)) {
                // A factor that dies here takes the product in its own register.
                if (ir[1] != ir[2] && ir[1] < 64 && FloatHasRegister(ir[1]) &&
                    g_x64.liveOutFloats && !(g_x64.liveOutFloats[pos - 1] >> ir[1] & 1)) {
                    const uint8_t A = FloatRegisterOf(ir[1]);
                    EmitSseOp(b, SSE_MULSD, A, ReadFloat(ir[2], 1));
                    EmitSseOp(b, SSE_ADDSD, FloatRegisterOf(fd), A);
                    return 1;
                }
                LoadFloatInto(2, ir[1]);
                EmitSseOp(b, SSE_MULSD, 2, ReadFloat(ir[2], 1));
                EmitSseOp(b, SSE_ADDSD, FloatRegisterOf(fd), 2);
                return 1;
            }
            // A destination register that is not c's, and not b's unless it
            // is a's too, takes the product in place, the operands in order.
            if (FloatHasRegister(fd) && fd != ir[3] && (fd == ir[1] || fd != ir[2])) {
                const uint8_t D = FloatRegisterOf(fd);
                LoadFloatInto(D, ir[1]);
                EmitSseOp(b, SSE_MULSD, D, ReadFloat(ir[2], 1));
                EmitSseOp(b, SSE_ADDSD, D, ReadFloat(ir[3], 1));
                return 1;
            }
            LoadFloatInto(2, ir[1]);
            EmitSseOp(b, SSE_MULSD, 2, ReadFloat(ir[2], 1));
            EmitSseOp(b, SSE_ADDSD, 2, ReadFloat(ir[3], 1));
            WriteFloat(fd, 2);
            return 1;
        }
        case JIT_NEG_F: {
            const uint8_t fd = FloatResultDest(pos, end);
            // Only the sign bit flips, as in the interpreter: -(+0.0) is -0.0.
            // The mask comes from the data after the code (movsd clears the
            // upper half, which xorpd then leaves as it was).
            const uint8_t XD = FloatDest(fd);
            LoadFloatInto(XD, ir[1]);
            EmitFloatConstant(1, uint64_t(1) << 63);
            EmitXorpd(b, XD, 1);
            WriteFloat(fd, XD);
            return 1;
        }
        case JIT_I2F: {
            const uint8_t fd = FloatResultDest(pos, end);
            // The same integer converted again: a copy, or nothing when the
            // conversion is in place.
            const uint8_t held = EarlierConversion(pos - 1, ir[1]);
            if (held != 255) {
                WriteFloat(fd, FloatRegisterOf(held));
                return 1;
            }
            const uint8_t XD = FloatDest(fd);
            const uint8_t R = ReadInt(ir[1], R11);
            // cvtsi2sd writes the low half only: clear the register first so
            // it does not wait for the old value.
            EmitXorpd(b, XD, XD);
            EmitCvtsi2sd(b, XD, R);
            WriteFloat(fd, XD);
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
