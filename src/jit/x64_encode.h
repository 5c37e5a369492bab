// The x86-64 instruction encoders of the code generator.  Each appends one
// instruction (or a fixed short sequence) to a JitCodeBuffer; they know
// machine register numbers, displacements and immediates only, nothing of the
// IR or its virtual registers.
//
// Shared rules: a REX prefix is 0x40 | W 0x08 (64-bit operand) | R 0x04 (ModRM
// reg >= 8) | X 0x02 (SIB index >= 8) | B 0x01 (ModRM rm or SIB base >= 8);
// 64-bit forms always carry it, other forms only when R, X or B is needed (or,
// for byte stores, when the source is above 3 so that sil/dil are meant).
// SSE forms put their mandatory prefix (F2, 66) before the REX byte.
#pragma once

#include <cstdint>

#include "jit/code_buffer.h"

namespace pelkor {

// Machine registers as the encoding numbers them.
enum X64Reg : uint8_t {
    RAX,
    RCX,
    RDX,
    RBX,
    RSP,
    RBP,
    RSI,
    RDI,
    R8,
    R9,
    R10,
    R11,
    R12,
    R13,
    R14,
    R15,
};

// Condition codes of jcc.
enum X64Cond : uint8_t {
    CC_B = 2,
    CC_AE = 3,
    CC_E = 4,
    CC_NE = 5,
    CC_BE = 6,
    CC_A = 7,
    CC_P = 10,
    CC_L = 12,
    CC_GE = 13,
    CC_LE = 14,
    CC_G = 15,
};

// Opcodes of the reg-reg ALU form: op r64, r/m64 (test is r/m64, r64).
enum X64AluOp : uint8_t {
    ALU_ADD = 0x03,
    ALU_OR = 0x0B,
    ALU_AND = 0x23,
    ALU_SUB = 0x2B,
    ALU_XOR = 0x33,
    ALU_CMP = 0x3B,
    ALU_TEST = 0x85,
    ALU_MOV = 0x8B,
};

// Scalar double operations: op xmm, xmm.
enum X64SseOp : uint8_t {
    SSE_MOVSD = 0x10,
    SSE_SQRTSD = 0x51,
    SSE_ADDSD = 0x58,
    SSE_MULSD = 0x59,
    SSE_SUBSD = 0x5C,
    SSE_DIVSD = 0x5E,
};

// Byte loads of the indexed form: zero- or sign-extending.
constexpr uint8_t BYTE_MOVZX = 0xB6, BYTE_MOVSX = 0xBE;

// The memory operand [base + disp] after a ModRM reg field (only its low 3
// bits are used): mod 00 for no displacement (never for rbp/r13), 01 with a
// signed byte, else 10 with 32 bits; rsp/r12 as base add the SIB byte 0x24.
void EmitModRm(JitCodeBuffer* buf, uint8_t reg, uint8_t base, int32_t disp);

// --- integer ALU ---
void EmitAluRR(JitCodeBuffer* buf, uint8_t op, uint8_t r, uint8_t m);
void EmitSubImm(JitCodeBuffer* buf, uint8_t r, int32_t k);
void EmitAddImm8(JitCodeBuffer* buf, uint8_t r, int8_t k);
void EmitAddImm32(JitCodeBuffer* buf, uint8_t r, int32_t k);  // r below 8
void EmitCmpImm32(JitCodeBuffer* buf, uint8_t r, int32_t k);
void EmitOrImm8(JitCodeBuffer* buf, uint8_t r, int8_t k);
void EmitShlImm(JitCodeBuffer* buf, uint8_t r, uint8_t k);
void EmitSarImm(JitCodeBuffer* buf, uint8_t r, uint8_t k);
void EmitShrImm(JitCodeBuffer* buf, uint8_t r, uint8_t k);
void EmitNeg(JitCodeBuffer* buf, uint8_t r);
void EmitIdiv(JitCodeBuffer* buf, uint8_t r);
void EmitCqo(JitCodeBuffer* buf);
void EmitImulR11(JitCodeBuffer* buf);  // rdx:rax = rax * r11
void EmitImulRR(JitCodeBuffer* buf, uint8_t r, uint8_t m);
// The shortest load of k: xor r32 for 0, mov r32 for 1..0x7FFFFFFF, else mov r64.
void EmitLoadImm(JitCodeBuffer* buf, uint8_t r, int64_t k);

// --- loads and stores ---
void EmitLoad(JitCodeBuffer* buf, uint8_t r, uint8_t base, int32_t disp);
void EmitLoad32(JitCodeBuffer* buf, uint8_t r, uint8_t base, int32_t disp);
void EmitStore(JitCodeBuffer* buf, uint8_t r, uint8_t base, int32_t disp);
void EmitStore32Eax(JitCodeBuffer* buf, uint8_t base);                // mov [base], eax
void EmitLoadIndexed(JitCodeBuffer* buf, uint8_t r, uint8_t index);   // r = [rax + index*8]
void EmitStoreIndexed(JitCodeBuffer* buf, uint8_t r, uint8_t index);  // [r11 + index*8] = r
void EmitLeaR11(JitCodeBuffer* buf, uint8_t base);                    // r11 = base + 24
void EmitMovzxByte(JitCodeBuffer* buf, uint8_t r, uint8_t base, int32_t disp);
void EmitByteOpIndexed(JitCodeBuffer* buf, uint8_t op, uint8_t r, uint8_t base, uint8_t index);
void EmitByteStoreR11(JitCodeBuffer* buf, uint8_t r, int32_t disp);  // byte [r11 + disp] = r8
void EmitByteStoreIndexed(JitCodeBuffer* buf, uint8_t r, uint8_t base, uint8_t index);
void EmitTestByteR11(JitCodeBuffer* buf, int32_t disp);  // test byte [r11 + disp], 3

// --- scalar doubles ---
void EmitMovsdLoad(JitCodeBuffer* buf, uint8_t x, uint8_t base, int32_t disp);
// movsd x, [rip + disp32]: the offset of the zero disp32 field, patched once
// the data it reads has its place.
uint32_t EmitMovsdLoadRip(JitCodeBuffer* buf, uint8_t x);
// addsd/subsd/mulsd/divsd x, [rip + disp32]: the offset of the disp32 field.
uint32_t EmitSseOpRip(JitCodeBuffer* buf, uint8_t op, uint8_t x);
// movaps x, y: the whole register, so the copy waits for nothing x held.
void EmitMovaps(JitCodeBuffer* buf, uint8_t x, uint8_t y);
void EmitMovsdStore(JitCodeBuffer* buf, uint8_t x, uint8_t base, int32_t disp);  // base below 8
void EmitMovsdLoadIndexed(JitCodeBuffer* buf, uint8_t x, uint8_t index);   // x = [rax + index*8]
void EmitMovsdStoreIndexed(JitCodeBuffer* buf, uint8_t x, uint8_t index);  // [rdx + index*8] = x
void EmitSseOp(JitCodeBuffer* buf, uint8_t op, uint8_t x, uint8_t y);
void EmitXorpd(JitCodeBuffer* buf, uint8_t x, uint8_t y);  // x, y below 8
void EmitUcomisd(JitCodeBuffer* buf, uint8_t x, uint8_t y);
void EmitRoundsd(JitCodeBuffer* buf, uint8_t x, uint8_t y, uint8_t mode);
void EmitCvtsi2sd(JitCodeBuffer* buf, uint8_t x, uint8_t r);
void EmitCvttsd2si(JitCodeBuffer* buf, uint8_t r, uint8_t x);
void EmitMovqFromR11(JitCodeBuffer* buf, uint8_t x);
void EmitMovqToR11(JitCodeBuffer* buf, uint8_t x);  // r11 = the bits of x

// --- jumps and calls ---
// Placeholders emit a zero rel32 and return the offset of that field (also
// when the buffer failed: callers patch only while ok holds).
uint32_t EmitJccPlaceholder(JitCodeBuffer* buf, uint8_t cc);
uint32_t EmitJmpPlaceholder(JitCodeBuffer* buf);
void EmitJcc(JitCodeBuffer* buf, uint8_t cc, int32_t rel);
void EmitJmp(JitCodeBuffer* buf, int32_t rel);
void EmitJmpToBodyStart(JitCodeBuffer* buf, uint32_t bodyStart);  // tail self-call

// What a call made from a compiled body saves around itself: the caller-saved
// integer registers the plan uses and the float registers it assigned
// (xmm8 upwards), each in its rbp-relative slot.
struct JitCallSaves {
    const uint8_t* callerSaved;  // register numbers (r8, r9)
    int callerSavedCount;
    int savedXmmCount;    // xmm8 .. xmm(8 + count - 1)
    int32_t xmmSaveBase;  // xmm(8 + j) at [rbp + base - 8j]
    int32_t intSaveBase;  // callerSaved[i] at [rbp + base - 8i]
    uint32_t skipXmm;     // bit j: xmm(8 + j) holds nothing live across this call
    uint32_t skipInt;     // bit i: nor does callerSaved[i]
};
// The saves, call r11 (the target loaded into r11 beforehand), the reloads.
void EmitCallR11WithSaves(JitCodeBuffer* buf, const JitCallSaves& saves);
// The same with call rel32 to the internal entry offset (a self-call).
void EmitSelfCallWithSaves(JitCodeBuffer* buf, const JitCallSaves& saves, uint32_t internalEntry);

// --- short sequences of the field accesses ---
// rax holds an int Value: a tagged small int is shifted down, a boxed int
// cell is read (payload A).  Uses r11.
void EmitUnboxIntRax(JitCodeBuffer* buf);
// Whether rax fits a small int (shl 3 / sar 3 gives it back); the offset of
// the rel32 field of the jne taken when it does not.  Uses r11.
uint32_t EmitSmallIntTestRax(JitCodeBuffer* buf);

}  // namespace pelkor
