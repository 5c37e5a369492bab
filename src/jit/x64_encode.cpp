// The x86-64 encoders: REX prefixes, ModRM and SIB bytes, and one function per
// instruction form the code generator uses.
#include "jit/x64_encode.h"

namespace pelkor {

namespace {

// REX is the fixed high half 0100 of the prefix; the helpers below add the low bits. A 64-bit form
// with low registers starts with 0x40 | 0x08 = 0x48.
constexpr uint8_t REX = 0x40, REX_W = 0x08;

// ModRM and SIB hold three bits of a register number, and the fourth goes into the prefix. For r11
// (binary 1011) R gives 4, X gives 2 and B gives 1, while the low bits 3 go into the operand
// bytes.
inline uint8_t R(uint8_t reg) { return uint8_t((reg >> 3) & 1) << 2; }
inline uint8_t X(uint8_t index) { return uint8_t((index >> 3) & 1) << 1; }
inline uint8_t B(uint8_t base) { return uint8_t((base >> 3) & 1); }

// The range in which an 8-bit immediate or displacement, which the processor sign-extends, still
// yields v.
inline bool FitsInt8(int32_t v) { return v >= -128 && v <= 127; }

// Mod 11 makes rm a register instead of memory. With reg r11 and rm rax the byte is 0xC0 | 3 << 3
// | 0 = 0xD8. Bit 3 of both numbers is dropped here, so the caller must have put it into the REX
// byte.
inline uint8_t RegDirect(uint8_t reg, uint8_t rm) {
    return uint8_t(0xC0 | (reg & 7) << 3 | (rm & 7));
}

// A REX byte only when one of R, X, B is needed.
inline void OptionalRex(JitCodeBuffer* buf, uint8_t bits) {
    // With low registers the prefix is left out, which saves a byte.
    if (bits) EmitByte(buf, REX | bits);
}

// [base + index] with scale 1, as the byte forms address it; rbp and r13 as
// base take a zero disp8 because mod 00 with base 101 means no base.
void EmitByteIndexedOperand(JitCodeBuffer* buf, uint8_t r, uint8_t base, uint8_t index) {
    // 0x44 is mod 01 with rm 100, so a SIB byte and a disp8 follow. In both branches index must
    // not be rsp, because index 100 without REX.X encodes "no index"; r12 works since it sets X.
    if ((base & 7) == 5) {
        EmitByte(buf, uint8_t(0x44 | (r & 7) << 3));
        EmitByte(buf, uint8_t((index & 7) << 3 | 5));
        EmitByte(buf, 0);
        return;
    }
    EmitByte(buf, uint8_t(0x04 | (r & 7) << 3));
    EmitByte(buf, uint8_t((index & 7) << 3 | (base & 7)));
}

// The common shape of the 64-bit one-register forms: REX.W + B, op, ext + r.
void EmitRegForm(JitCodeBuffer* buf, uint8_t op, uint8_t ext, uint8_t r) {
    // ext is a whole ModRM byte: mod 11, the opcode extension in the reg field and rm 0. 0xE8, for
    // example, is extension 5, and for r9 it becomes 0xE9 with prefix 0x49. Any immediate is
    // appended by the caller.
    EmitByte(buf, REX | REX_W | B(r));
    EmitByte(buf, op);
    EmitByte(buf, uint8_t(ext + (r & 7)));
}

// A slot's address depends on the register's position in the list, not on how many were saved, so
// a skipped register leaves its slot unused and the others stay where EmitReloads looks for them.
void EmitSaves(JitCodeBuffer* buf, const JitCallSaves& s) {
    for (int j = 0; j < s.savedXmmCount; j++)
        if (!(s.skipXmm >> j & 1)) EmitMovsdStore(buf, uint8_t(8 + j), RBP, s.xmmSaveBase - 8 * j);
    for (int i = 0; i < s.callerSavedCount; i++)
        if (!(s.skipInt >> i & 1)) EmitStore(buf, s.callerSaved[i], RBP, s.intSaveBase - 8 * i);
}

// Must get the same JitCallSaves as EmitSaves, since offsets and skip bits have to agree. A call
// result in rax or xmm0 survives as long as callerSaved does not list rax.
void EmitReloads(JitCodeBuffer* buf, const JitCallSaves& s) {
    for (int i = 0; i < s.callerSavedCount; i++)
        if (!(s.skipInt >> i & 1)) EmitLoad(buf, s.callerSaved[i], RBP, s.intSaveBase - 8 * i);
    for (int j = 0; j < s.savedXmmCount; j++)
        if (!(s.skipXmm >> j & 1)) EmitMovsdLoad(buf, uint8_t(8 + j), RBP, s.xmmSaveBase - 8 * j);
}

}  // namespace

// The caller has already emitted the REX bits for reg and base. For reg r11, base r12 and disp 24
// the bytes are 0x5C (mod 01, reg 3, rm 4), 0x24 and 0x18.
void EmitModRm(JitCodeBuffer* buf, uint8_t reg, uint8_t base, int32_t disp) {
    const uint8_t rm = base & 7;
    // Mod 00 with rm 101 means [rip + disp32], so rbp and r13 with no displacement fall through to
    // mod 01 and carry a zero byte.
    const uint8_t mod = disp == 0 && rm != 5 ? 0 : FitsInt8(disp) ? 1 : 2;
    EmitByte(buf, uint8_t(mod << 6 | (reg & 7) << 3 | rm));
    // Rm 100 announces a SIB byte rather than naming rsp or r12; 0x24 says no index and base 100.
    if (rm == 4) EmitByte(buf, 0x24);
    if (mod == 1) EmitByte(buf, uint8_t(int8_t(disp)));
    if (mod == 2) EmitU32(buf, uint32_t(disp));
}

// --- integer ALU ---

void EmitAluRR(JitCodeBuffer* buf, uint8_t op, uint8_t r, uint8_t m) {
    // r sits in the reg field and is the destination, m is the source: ALU_MOV with r11 and rax
    // gives 4C 8B D8, r11 = rax. For test the order does not matter, as it only sets flags from
    // the AND.
    EmitByte(buf, REX | REX_W | R(r) | B(m));
    EmitByte(buf, op);
    EmitByte(buf, RegDirect(r, m));
}

// The short form takes 4 bytes and the long one 7. A k of 127 still fits the short form, 128 does
// not. Both immediates are sign-extended to 64 bits.
void EmitSubImm(JitCodeBuffer* buf, uint8_t r, int32_t k) {
    if (FitsInt8(k)) {
        EmitRegForm(buf, 0x83, 0xE8, r);
        EmitByte(buf, uint8_t(int8_t(k)));
    } else {
        EmitRegForm(buf, 0x81, 0xE8, r);
        EmitU32(buf, uint32_t(k));
    }
}

// k is sign-extended, so a negative k subtracts.
void EmitAddImm8(JitCodeBuffer* buf, uint8_t r, int8_t k) {
    EmitRegForm(buf, 0x83, 0xC0, r);
    EmitByte(buf, uint8_t(k));
}

// No REX.B is emitted, so r must be below 8: r9 would be encoded as rcx, because 9 & 7 is 1.
void EmitAddImm32(JitCodeBuffer* buf, uint8_t r, int32_t k) {
    EmitByte(buf, REX | REX_W);
    EmitByte(buf, 0x81);
    EmitByte(buf, uint8_t(0xC0 + (r & 7)));
    EmitU32(buf, uint32_t(k));
}

// Uses the 32-bit immediate even for small k, so the instruction is 7 bytes long whatever k is.
void EmitCmpImm32(JitCodeBuffer* buf, uint8_t r, int32_t k) {
    EmitRegForm(buf, 0x81, 0xF8, r);
    EmitU32(buf, uint32_t(k));
}

// The immediate is sign-extended, so a k from 0 to 127 touches just the low seven bits, while a
// negative k also sets bits 8 to 63.
void EmitOrImm8(JitCodeBuffer* buf, uint8_t r, int8_t k) {
    EmitRegForm(buf, 0x83, 0xC8, r);
    EmitByte(buf, uint8_t(k));
}

// The processor takes the count of a 64-bit shift modulo 64, so k belongs in 0..63; the same holds
// for the two shifts below.
void EmitShlImm(JitCodeBuffer* buf, uint8_t r, uint8_t k) {
    EmitRegForm(buf, 0xC1, 0xE0, r);
    EmitByte(buf, k);
}

// Fills with the sign bit, so a negative number rounds towards minus infinity: -5 shifted by 1 is
// -3.
void EmitSarImm(JitCodeBuffer* buf, uint8_t r, uint8_t k) {
    EmitRegForm(buf, 0xC1, 0xF8, r);
    EmitByte(buf, k);
}

// Fills with zeros, which treats r as unsigned.
void EmitShrImm(JitCodeBuffer* buf, uint8_t r, uint8_t k) {
    EmitRegForm(buf, 0xC1, 0xE8, r);
    EmitByte(buf, k);
}

void EmitNeg(JitCodeBuffer* buf, uint8_t r) { EmitRegForm(buf, 0xF7, 0xD8, r); }
// Divides rdx:rax by r, leaving the quotient in rax and the remainder in rdx. EmitCqo has to come
// first to set up rdx. The processor faults on a zero divisor and on INT64_MIN / -1.
void EmitIdiv(JitCodeBuffer* buf, uint8_t r) { EmitRegForm(buf, 0xF7, 0xF8, r); }

// Fills rdx with the sign of rax, the high half that a signed 64-bit division expects; whatever
// rdx held is lost.
void EmitCqo(JitCodeBuffer* buf) {
    EmitByte(buf, REX | REX_W);
    EmitByte(buf, 0x99);
}

// The one-operand form keeps the full 128-bit product, so rdx is overwritten too.
void EmitImulR11(JitCodeBuffer* buf) {
    EmitByte(buf, 0x49);
    EmitByte(buf, 0xF7);
    EmitByte(buf, 0xEB);
}

// Keeps the low 64 bits of the product in r; the overflow flag tells whether the signed result was
// cut.
void EmitImulRR(JitCodeBuffer* buf, uint8_t r, uint8_t m) {
    EmitByte(buf, REX | REX_W | R(r) | B(m));
    EmitByte(buf, 0x0F);
    EmitByte(buf, 0xAF);
    EmitByte(buf, RegDirect(r, m));
}

// The zero form changes the flags, while the two mov forms leave them alone, so a load of 0 must
// not be placed between a compare and its jump.
void EmitLoadImm(JitCodeBuffer* buf, uint8_t r, int64_t k) {
    if (k == 0) {
        if (r >= 8) EmitByte(buf, 0x45);
        EmitByte(buf, 0x33);
        // Times 9 puts the register number into both the reg and the rm field: rbx (3) gives 0xC0
        // + 27 = 0xDB, xor ebx, ebx. The 0x45 prefix sets R and B for the same reason.
        EmitByte(buf, uint8_t(0xC0 + (r & 7) * 9));
    } else if (k >= 1 && k <= 0x7FFFFFFF) {
        // Writing a 32-bit register clears its upper half, so this 5- or 6-byte form yields the
        // full 64-bit value.
        if (r >= 8) EmitByte(buf, 0x41);
        EmitByte(buf, uint8_t(0xB8 + (r & 7)));
        EmitU32(buf, uint32_t(k));
    } else {
        // Negative values and those above 0x7FFFFFFF take the 10-byte form with all 64 bits.
        EmitByte(buf, REX | REX_W | B(r));
        EmitByte(buf, uint8_t(0xB8 + (r & 7)));
        EmitU64(buf, uint64_t(k));
    }
}

// --- loads and stores ---

void EmitLoad(JitCodeBuffer* buf, uint8_t r, uint8_t base, int32_t disp) {
    EmitByte(buf, REX | REX_W | R(r) | B(base));
    EmitByte(buf, 0x8B);
    EmitModRm(buf, r, base, disp);
}

// A 32-bit load clears the upper half of r, so the value arrives zero-extended.
void EmitLoad32(JitCodeBuffer* buf, uint8_t r, uint8_t base, int32_t disp) {
    OptionalRex(buf, R(r) | B(base));
    EmitByte(buf, 0x8B);
    EmitModRm(buf, r, base, disp);
}

// Opcode 0x89 is the reverse direction of 0x8B: the reg field r is the source here.
void EmitStore(JitCodeBuffer* buf, uint8_t r, uint8_t base, int32_t disp) {
    EmitByte(buf, REX | REX_W | R(r) | B(base));
    EmitByte(buf, 0x89);
    EmitModRm(buf, r, base, disp);
}

void EmitStore32Eax(JitCodeBuffer* buf, uint8_t base) {
    if (base >= 8) EmitByte(buf, 0x41);
    EmitByte(buf, 0x89);
    EmitModRm(buf, RAX, base, 0);
}

// ModRM 0x04 asks for a SIB byte, and 0xC0 in that byte is scale 8. For r = rcx and index = rdx
// the bytes are 48 8B 0C D0. The index must not be rsp, which would encode "no index".
void EmitLoadIndexed(JitCodeBuffer* buf, uint8_t r, uint8_t index) {
    EmitByte(buf, REX | REX_W | R(r) | X(index));
    EmitByte(buf, 0x8B);
    EmitByte(buf, uint8_t(0x04 | (r & 7) << 3));
    EmitByte(buf, uint8_t(0xC0 | (index & 7) << 3 | RAX));
}

// The base is fixed to r11, so REX.B is set whatever r and index are. As above, rsp cannot be the
// index.
void EmitStoreIndexed(JitCodeBuffer* buf, uint8_t r, uint8_t index) {
    EmitByte(buf, REX | REX_W | R(r) | X(index) | B(R11));
    EmitByte(buf, 0x89);
    EmitByte(buf, uint8_t(0x04 | (r & 7) << 3));
    EmitByte(buf, uint8_t(0xC0 | (index & 7) << 3 | (R11 & 7)));
}

// Lea computes the address without reading memory and leaves the flags unchanged.
void EmitLeaR11(JitCodeBuffer* buf, uint8_t base) {
    EmitByte(buf, REX | REX_W | R(R11) | B(base));
    EmitByte(buf, 0x8D);
    EmitModRm(buf, R11, base, 24);
}

void EmitMovzxByte(JitCodeBuffer* buf, uint8_t r, uint8_t base, int32_t disp) {
    EmitByte(buf, REX | REX_W | R(r) | B(base));
    EmitByte(buf, 0x0F);
    EmitByte(buf, 0xB6);
    EmitModRm(buf, r, base, disp);
}

// op is BYTE_MOVZX or BYTE_MOVSX; with REX.W the extension reaches all 64 bits of r.
void EmitByteOpIndexed(JitCodeBuffer* buf, uint8_t op, uint8_t r, uint8_t base, uint8_t index) {
    EmitByte(buf, REX | REX_W | R(r) | X(index) | B(base));
    EmitByte(buf, 0x0F);
    EmitByte(buf, op);
    EmitByteIndexedOperand(buf, r, base, index);
}

// The base r11 needs REX.B, so a prefix is present in both cases, and r 4 to 7 therefore mean spl,
// bpl, sil and dil.
void EmitByteStoreR11(JitCodeBuffer* buf, uint8_t r, int32_t disp) {
    EmitByte(buf, r < 8 ? 0x41 : 0x45);
    EmitByte(buf, 0x88);
    EmitModRm(buf, r, R11, disp);
}

void EmitByteStoreIndexed(JitCodeBuffer* buf, uint8_t r, uint8_t base, uint8_t index) {
    const uint8_t bits = R(r) | X(index) | B(base);
    // Without a prefix the byte registers 4 to 7 are ah, ch, dh and bh. An r of rsi with low base
    // and index thus gets a bare 0x40, which selects sil.
    if (r > 3 || bits) EmitByte(buf, REX | bits);
    EmitByte(buf, 0x88);
    EmitByteIndexedOperand(buf, r, base, index);
}

// The reg field 0 is part of the opcode, not a register. The immediate 3 comes after the
// displacement; the zero flag ends up set when both low bits of the byte are clear.
void EmitTestByteR11(JitCodeBuffer* buf, int32_t disp) {
    EmitByte(buf, 0x41);
    EmitByte(buf, 0xF6);
    EmitModRm(buf, 0, R11, disp);
    EmitByte(buf, 0x03);
}

// --- scalar doubles ---

void EmitMovsdLoad(JitCodeBuffer* buf, uint8_t x, uint8_t base, int32_t disp) {
    // The REX byte has to stand directly before the opcode, so F2 goes out first; the processor
    // ignores a REX followed by another prefix.
    EmitByte(buf, 0xF2);
    OptionalRex(buf, R(x) | B(base));
    EmitByte(buf, 0x0F);
    EmitByte(buf, 0x10);
    EmitModRm(buf, x, base, disp);
}

// Rip-relative operands count from the end of the instruction. The field is its last part, so the
// patched value must be the target minus (field + 4).
uint32_t EmitMovsdLoadRip(JitCodeBuffer* buf, uint8_t x) {
    EmitByte(buf, 0xF2);
    OptionalRex(buf, R(x));
    EmitByte(buf, 0x0F);
    EmitByte(buf, 0x10);
    EmitByte(buf, uint8_t(0x05 | (x & 7) << 3));  // mod 00, rm 101: [rip + disp32]
    const uint32_t field = buf->length;
    EmitU32(buf, 0);
    return field;
}

// The same layout as EmitMovsdLoadRip with a chosen opcode, so its field is patched by the same
// rule.
uint32_t EmitSseOpRip(JitCodeBuffer* buf, uint8_t op, uint8_t x) {
    EmitByte(buf, 0xF2);
    OptionalRex(buf, R(x));
    EmitByte(buf, 0x0F);
    EmitByte(buf, op);
    EmitByte(buf, uint8_t(0x05 | (x & 7) << 3));  // mod 00, rm 101: [rip + disp32]
    const uint32_t field = buf->length;
    EmitU32(buf, 0);
    return field;
}

// Just R is encoded, which is why base must be below 8; EmitSaves passes rbp.
void EmitMovsdStore(JitCodeBuffer* buf, uint8_t x, uint8_t base, int32_t disp) {
    EmitByte(buf, 0xF2);
    if (x >= 8) EmitByte(buf, 0x44);
    EmitByte(buf, 0x0F);
    EmitByte(buf, 0x11);
    EmitModRm(buf, x, base, disp);
}

void EmitMovsdLoadIndexed(JitCodeBuffer* buf, uint8_t x, uint8_t index) {
    EmitByte(buf, 0xF2);
    OptionalRex(buf, R(x) | X(index));
    EmitByte(buf, 0x0F);
    EmitByte(buf, 0x10);
    EmitByte(buf, uint8_t(0x04 | (x & 7) << 3));
    EmitByte(buf, uint8_t(0xC0 | (index & 7) << 3 | RAX));
}

// The base here is rdx, not r11 as in EmitStoreIndexed, so the caller has to put the element
// store's address there.
void EmitMovsdStoreIndexed(JitCodeBuffer* buf, uint8_t x, uint8_t index) {
    EmitByte(buf, 0xF2);
    OptionalRex(buf, R(x) | X(index));
    EmitByte(buf, 0x0F);
    EmitByte(buf, 0x11);
    EmitByte(buf, uint8_t(0x04 | (x & 7) << 3));
    EmitByte(buf, uint8_t(0xC0 | (index & 7) << 3 | RDX));
}

// With SSE_MOVSD this form copies just the low double and keeps the upper half of x, so it depends
// on the old x; EmitMovaps does not.
void EmitSseOp(JitCodeBuffer* buf, uint8_t op, uint8_t x, uint8_t y) {
    EmitByte(buf, 0xF2);
    OptionalRex(buf, R(x) | B(y));
    EmitByte(buf, 0x0F);
    EmitByte(buf, op);
    EmitByte(buf, RegDirect(x, y));
}

void EmitMovaps(JitCodeBuffer* buf, uint8_t x, uint8_t y) {
    OptionalRex(buf, R(x) | B(y));
    EmitByte(buf, 0x0F);
    EmitByte(buf, 0x28);
    EmitByte(buf, RegDirect(x, y));
}

void EmitXorpd(JitCodeBuffer* buf, uint8_t x, uint8_t y) {
    EmitByte(buf, 0x66);
    OptionalRex(buf, R(x) | B(y));
    EmitByte(buf, 0x0F);
    EmitByte(buf, 0x57);
    EmitByte(buf, RegDirect(x, y));
}

// The result lands in the unsigned-style flags, so CC_A, CC_AE, CC_B and CC_BE apply, not CC_G or
// CC_L. A NaN sets ZF, PF and CF together, so equality also needs a CC_P check.
void EmitUcomisd(JitCodeBuffer* buf, uint8_t x, uint8_t y) {
    EmitByte(buf, 0x66);
    OptionalRex(buf, R(x) | B(y));
    EmitByte(buf, 0x0F);
    EmitByte(buf, 0x2E);
    EmitByte(buf, RegDirect(x, y));
}

// Needs SSE4.1. The rounding mode is an immediate and comes last, after ModRM.
void EmitRoundsd(JitCodeBuffer* buf, uint8_t x, uint8_t y, uint8_t mode) {
    EmitByte(buf, 0x66);
    OptionalRex(buf, R(x) | B(y));
    EmitByte(buf, 0x0F);
    EmitByte(buf, 0x3A);
    EmitByte(buf, 0x0B);
    EmitByte(buf, RegDirect(x, y));
    EmitByte(buf, mode);
}

// Writes just the low double and keeps the upper half, so the instruction waits for whatever last
// wrote x.
void EmitCvtsi2sd(JitCodeBuffer* buf, uint8_t x, uint8_t r) {
    EmitByte(buf, 0xF2);
    EmitByte(buf, REX | REX_W | R(x) | B(r));
    EmitByte(buf, 0x0F);
    EmitByte(buf, 0x2A);
    EmitByte(buf, RegDirect(x, r));
}

// Truncates towards zero, 2.9 to 2 and -2.9 to -2. A NaN or a value outside the int64 range gives
// 0x8000000000000000.
void EmitCvttsd2si(JitCodeBuffer* buf, uint8_t r, uint8_t x) {
    EmitByte(buf, 0xF2);
    EmitByte(buf, REX | REX_W | R(r) | B(x));
    EmitByte(buf, 0x0F);
    EmitByte(buf, 0x2C);
    EmitByte(buf, RegDirect(r, x));
}

// r11 is the rm operand, so W and B are fixed (0x49) and an x of 8 or more adds R (0x4D).
void EmitMovqFromR11(JitCodeBuffer* buf, uint8_t x) {
    EmitByte(buf, 0x66);
    EmitByte(buf, x < 8 ? 0x49 : 0x4D);
    EmitByte(buf, 0x0F);
    EmitByte(buf, 0x6E);
    EmitByte(buf, RegDirect(x, R11));
}

// movq r11, x: the bits of the double, for tests done in an integer register.
void EmitMovqToR11(JitCodeBuffer* buf, uint8_t x) {
    EmitByte(buf, 0x66);
    EmitByte(buf, x < 8 ? 0x49 : 0x4D);
    EmitByte(buf, 0x0F);
    EmitByte(buf, 0x7E);
    // Opcode 0x7E reverses the direction but not the fields: x stays in reg although it is now the
    // source.
    EmitByte(buf, RegDirect(x, R11));
}

// --- jumps and calls ---

uint32_t EmitJccPlaceholder(JitCodeBuffer* buf, uint8_t cc) {
    // The offset is taken before anything is emitted and skips the two opcode bytes. The processor
    // adds the patched distance to the end of the field, field + 4.
    const uint32_t field = buf->length + 2;
    EmitByte(buf, 0x0F);
    EmitByte(buf, uint8_t(0x80 + cc));
    EmitU32(buf, 0);
    return field;
}

uint32_t EmitJmpPlaceholder(JitCodeBuffer* buf) {
    const uint32_t field = buf->length + 1;
    EmitByte(buf, 0xE9);
    EmitU32(buf, 0);
    return field;
}

// rel counts from the end of this 6-byte instruction, not from its start.
void EmitJcc(JitCodeBuffer* buf, uint8_t cc, int32_t rel) {
    EmitByte(buf, 0x0F);
    EmitByte(buf, uint8_t(0x80 + cc));
    EmitU32(buf, uint32_t(rel));
}

void EmitJmp(JitCodeBuffer* buf, int32_t rel) {
    EmitByte(buf, 0xE9);
    EmitU32(buf, uint32_t(rel));
}

void EmitJmpToBodyStart(JitCodeBuffer* buf, uint32_t bodyStart) {
    // The 5 is the length of the jmp itself. With bodyStart 32 and the buffer at 100 the distance
    // is 32 - 105 = -73.
    const int64_t rel = int64_t(bodyStart) - (int64_t(buf->length) + 5);
    EmitJmp(buf, int32_t(rel));
}

// The saves write memory through rbp and no register, so the target in r11 is still there when
// call r11 (41 FF D3) runs.
void EmitCallR11WithSaves(JitCodeBuffer* buf, const JitCallSaves& saves) {
    EmitSaves(buf, saves);
    EmitByte(buf, 0x41);
    EmitByte(buf, 0xFF);
    EmitByte(buf, 0xD3);
    EmitReloads(buf, saves);
}

void EmitSelfCallWithSaves(JitCodeBuffer* buf, const JitCallSaves& saves, uint32_t internalEntry) {
    EmitSaves(buf, saves);
    // Must be computed after the saves, because they move buf->length. With the buffer at 200
    // after them and the entry at 16, rel is 16 - 205 = -189.
    const int64_t rel = int64_t(internalEntry) - (int64_t(buf->length) + 5);
    EmitByte(buf, 0xE8);
    EmitU32(buf, uint32_t(int32_t(rel)));
    EmitReloads(buf, saves);
}

// --- short sequences ---

void EmitUnboxIntRax(JitCodeBuffer* buf) {
    // The shift by 62 leaves just the two tag bits of the copy, and rax itself stays intact. Zero
    // means an untagged word, so rax is a pointer to a boxed cell and the je skips the shift path.
    EmitAluRR(buf, ALU_MOV, R11, RAX);
    EmitShlImm(buf, R11, 62);
    EmitAluRR(buf, ALU_TEST, R11, R11);
    const uint32_t toBoxed = EmitJccPlaceholder(buf, CC_E);
    // The arithmetic shift drops the two tag bits and keeps the sign.
    EmitSarImm(buf, RAX, 2);
    const uint32_t toDone = EmitJmpPlaceholder(buf);
    // The je lands just behind the jmp, on the load; the jmp lands after the load. Both paths meet
    // with the plain integer in rax.
    PatchRel32(buf, toBoxed, buf->length);
    EmitLoad(buf, RAX, RAX, 16);  // payload A of the boxed int cell
    PatchRel32(buf, toDone, buf->length);
}

uint32_t EmitSmallIntTestRax(JitCodeBuffer* buf) {
    // Shifting left and back by 3 restores the number just when bits 60 to 63 are equal, so the
    // range is -2^60 to 2^60 - 1. The number 2^60 comes back as -2^60 and takes the jump. rax is
    // unchanged on both paths.
    EmitAluRR(buf, ALU_MOV, R11, RAX);
    EmitShlImm(buf, R11, 3);
    EmitSarImm(buf, R11, 3);
    EmitAluRR(buf, ALU_CMP, R11, RAX);
    return EmitJccPlaceholder(buf, CC_NE);
}

}  // namespace pelkor
