// The encoders against bytes worked out from the x86-64 encoding rules (REX,
// ModRM, SIB), one table per instruction group, the code buffer's growth and
// failure, and a few buffers run as machine code (mapped read-write, filled,
// then switched to read-execute).
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "core/value.h"
#include "jit/code_buffer.h"
#include "jit/x64_encode.h"

namespace pelkor {
namespace {

using Bytes = std::vector<uint8_t>;

// Owns one code buffer for the length of a scope, so a test that leaves early through an ASSERT
// still frees it. It starts with 16 bytes of capacity, which means the longer sequences, such as
// the 43-byte call with saves, also pass through growth.
struct Buffer {
    JitCodeBuffer b{};
    Buffer() { EXPECT_TRUE(InitCodeBuffer(&b, 16)); }
    ~Buffer() { FreeCodeBuffer(&b); }
    // Copies only the emitted length, not the capacity, so spare bytes after growth never enter a
    // comparison.
    Bytes bytes() const { return Bytes(b.data, b.data + b.length); }
};

// One row of a table: emit runs against an empty buffer and must leave exactly the expected bytes,
// neither fewer nor more. The text in what is printed on a mismatch, since the loop gives no other
// hint of which row failed.
struct Case {
    const char* what;
    std::function<void(JitCodeBuffer*)> emit;
    Bytes expected;
};

// Each row gets its own buffer, so emission starts at offset 0 and the position-dependent jumps
// have predictable distances. The checks are EXPECTs, so one wrong row does not hide the rows
// after it.
void CheckTable(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        Buffer buf;
        c.emit(&buf.b);
        EXPECT_TRUE(buf.b.ok) << c.what;
        EXPECT_EQ(buf.bytes(), c.expected) << c.what;
    }
}

// The register forms put the destination in ModRM.reg and the source in ModRM.rm, and REX supplies
// the fourth bit of each. For sub rbx, r12 the REX is 0x49 (W for 64 bits, B for r12) and ModRM is
// 0xDC, that is mod 11, reg 011 (rbx), rm 100 (r12). Mixing high and low registers on both sides
// catches swapped R and B bits.
TEST(X64EncodeTest, IntegerAluForms) {
    // Opcode 0x83 sign-extends a one-byte immediate, so EmitSubImm may use it only from -128 to
    // 127. The value 200 is 0xC8, which as a signed byte would mean -56, so it needs the four-byte
    // form under 0x81; -129 is just past the other end. The Imm8 and Imm32 helpers have their
    // width fixed by name and do not choose.
    CheckTable({
        {"mov rax, rcx", [](auto* b) { EmitAluRR(b, ALU_MOV, RAX, RCX); }, {0x48, 0x8B, 0xC1}},
        {"add r9, rdx", [](auto* b) { EmitAluRR(b, ALU_ADD, R9, RDX); }, {0x4C, 0x03, 0xCA}},
        {"sub rbx, r12", [](auto* b) { EmitAluRR(b, ALU_SUB, RBX, R12); }, {0x49, 0x2B, 0xDC}},
        {"cmp r15, r8", [](auto* b) { EmitAluRR(b, ALU_CMP, R15, R8); }, {0x4D, 0x3B, 0xF8}},
        {"test rax, rax", [](auto* b) { EmitAluRR(b, ALU_TEST, RAX, RAX); }, {0x48, 0x85, 0xC0}},
        {"sub rsp, 8", [](auto* b) { EmitSubImm(b, RSP, 8); }, {0x48, 0x83, 0xEC, 0x08}},
        {"sub rsp, 200",
         [](auto* b) { EmitSubImm(b, RSP, 200); },
         {0x48, 0x81, 0xEC, 0xC8, 0, 0, 0}},
        {"sub r10, -128", [](auto* b) { EmitSubImm(b, R10, -128); }, {0x49, 0x83, 0xEA, 0x80}},
        {"sub r10, -129",
         [](auto* b) { EmitSubImm(b, R10, -129); },
         {0x49, 0x81, 0xEA, 0x7F, 0xFF, 0xFF, 0xFF}},
        {"add r12, 1", [](auto* b) { EmitAddImm8(b, R12, 1); }, {0x49, 0x83, 0xC4, 0x01}},
        {"add rsp, 0x1000",
         [](auto* b) { EmitAddImm32(b, RSP, 0x1000); },
         {0x48, 0x81, 0xC4, 0, 0x10, 0, 0}},
        {"cmp r11, 4000",
         [](auto* b) { EmitCmpImm32(b, R11, 4000); },
         {0x49, 0x81, 0xFB, 0xA0, 0x0F, 0, 0}},
        {"or rax, 1", [](auto* b) { EmitOrImm8(b, RAX, 1); }, {0x48, 0x83, 0xC8, 0x01}},
        {"shl r11, 62", [](auto* b) { EmitShlImm(b, R11, 62); }, {0x49, 0xC1, 0xE3, 0x3E}},
        {"sar rax, 2", [](auto* b) { EmitSarImm(b, RAX, 2); }, {0x48, 0xC1, 0xF8, 0x02}},
        {"shr r9, 3", [](auto* b) { EmitShrImm(b, R9, 3); }, {0x49, 0xC1, 0xE9, 0x03}},
        {"neg rcx", [](auto* b) { EmitNeg(b, RCX); }, {0x48, 0xF7, 0xD9}},
        {"idiv r11", [](auto* b) { EmitIdiv(b, R11); }, {0x49, 0xF7, 0xFB}},
        {"cqo", [](auto* b) { EmitCqo(b); }, {0x48, 0x99}},
        {"imul r11", [](auto* b) { EmitImulR11(b); }, {0x49, 0xF7, 0xEB}},
        {"imul rax, r10", [](auto* b) { EmitImulRR(b, RAX, R10); }, {0x49, 0x0F, 0xAF, 0xC2}},
    });
}

// Three forms are expected. Zero becomes a 32-bit xor, which clears the whole register but also
// changes the flags, so it must not sit between a compare and its jump. Positive values up to
// 0x7FFFFFFF use the 32-bit mov, whose result is zero-extended. Negative values and those from
// 0x80000000 up take the ten-byte mov with a full 64-bit immediate.
TEST(X64EncodeTest, LoadImmediatePicksTheShortestForm) {
    CheckTable({
        {"0 into rax", [](auto* b) { EmitLoadImm(b, RAX, 0); }, {0x33, 0xC0}},
        {"0 into r11", [](auto* b) { EmitLoadImm(b, R11, 0); }, {0x45, 0x33, 0xDB}},
        {"1 into r11", [](auto* b) { EmitLoadImm(b, R11, 1); }, {0x41, 0xBB, 1, 0, 0, 0}},
        {"0x7FFFFFFF into rcx",
         [](auto* b) { EmitLoadImm(b, RCX, 0x7FFFFFFF); },
         {0xB9, 0xFF, 0xFF, 0xFF, 0x7F}},
        {"-1 into rax",
         [](auto* b) { EmitLoadImm(b, RAX, -1); },
         {0x48, 0xB8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"0x80000000 into rdx",
         [](auto* b) { EmitLoadImm(b, RDX, 0x80000000ll); },
         {0x48, 0xBA, 0, 0, 0, 0x80, 0, 0, 0, 0}},
        {"0x123456789 into r11",
         [](auto* b) { EmitLoadImm(b, R11, 0x123456789ll); },
         {0x49, 0xBB, 0x89, 0x67, 0x45, 0x23, 0x01, 0, 0, 0}},
    });
}

// Two base encodings are special. With mod 00, rm 101 means RIP-relative, so rbp and r13 need an
// explicit zero displacement byte. An rm of 100 announces a SIB byte, so rsp and r12 need the SIB
// 0x24 even without an index. Both pairs are tested because the low three bits decide, not the REX
// bit.
TEST(X64EncodeTest, MemoryOperandsLoadsAndStores) {
    // The indexed helpers have fixed bases: the load goes through rax and the store through r11.
    // In the store of rax by rcx, SIB 0xCB is scale 8, index 001 (rcx), base 011, and REX.B turns
    // that base into r11. Callers must therefore put the array address in a different register for
    // each direction.
    CheckTable({
        {"rbp base, disp 0", [](auto* b) { EmitLoad(b, RAX, RBP, 0); }, {0x48, 0x8B, 0x45, 0x00}},
        {"r13 base, disp 0", [](auto* b) { EmitLoad(b, RAX, R13, 0); }, {0x49, 0x8B, 0x45, 0x00}},
        {"rsp base", [](auto* b) { EmitLoad(b, RCX, RSP, 8); }, {0x48, 0x8B, 0x4C, 0x24, 0x08}},
        {"r12 base, disp 0", [](auto* b) { EmitLoad(b, RDX, R12, 0); }, {0x49, 0x8B, 0x14, 0x24}},
        {"disp -128", [](auto* b) { EmitLoad(b, RAX, RBX, -128); }, {0x48, 0x8B, 0x43, 0x80}},
        {"disp -129",
         [](auto* b) { EmitLoad(b, RAX, RBX, -129); },
         {0x48, 0x8B, 0x83, 0x7F, 0xFF, 0xFF, 0xFF}},
        {"r11 from [rax+16]", [](auto* b) { EmitLoad(b, R11, RAX, 16); }, {0x4C, 0x8B, 0x58, 0x10}},
        {"load32 eax", [](auto* b) { EmitLoad32(b, RAX, RCX, 12); }, {0x8B, 0x41, 0x0C}},
        {"load32 r8d", [](auto* b) { EmitLoad32(b, R8, RCX, 12); }, {0x44, 0x8B, 0x41, 0x0C}},
        {"store r11", [](auto* b) { EmitStore(b, R11, RBP, -8); }, {0x4C, 0x89, 0x5D, 0xF8}},
        {"store32 eax to rdx", [](auto* b) { EmitStore32Eax(b, RDX); }, {0x89, 0x02}},
        {"store32 eax to r11", [](auto* b) { EmitStore32Eax(b, R11); }, {0x41, 0x89, 0x03}},
        {"load indexed rdx",
         [](auto* b) { EmitLoadIndexed(b, RDX, RCX); },
         {0x48, 0x8B, 0x14, 0xC8}},
        {"load indexed r9 by r10",
         [](auto* b) { EmitLoadIndexed(b, R9, R10); },
         {0x4E, 0x8B, 0x0C, 0xD0}},
        {"store indexed rax",
         [](auto* b) { EmitStoreIndexed(b, RAX, RCX); },
         {0x49, 0x89, 0x04, 0xCB}},
        {"store indexed r8 by r9",
         [](auto* b) { EmitStoreIndexed(b, R8, R9); },
         {0x4F, 0x89, 0x04, 0xCB}},
        {"lea r11, [rax+24]", [](auto* b) { EmitLeaR11(b, RAX); }, {0x4C, 0x8D, 0x58, 0x18}},
        {"lea r11, [r12+24]", [](auto* b) { EmitLeaR11(b, R12); }, {0x4D, 0x8D, 0x5C, 0x24, 0x18}},
    });
}

// Without a REX prefix, byte register codes 4 to 7 mean ah, ch, dh and bh. Storing sil or dil
// therefore needs some REX, even the otherwise empty 0x40, or dh or bh would be written instead.
// With r11 as base the prefix is already there (0x41), and cl or dl need none. An rbp or r13 base
// keeps its zero displacement byte in the indexed forms too.
TEST(X64EncodeTest, ByteForms) {
    CheckTable({
        {"movzx rax, [rdx+16]",
         [](auto* b) { EmitMovzxByte(b, RAX, RDX, 16); },
         {0x48, 0x0F, 0xB6, 0x42, 0x10}},
        {"movzx rax, [rdx+rcx]",
         [](auto* b) { EmitByteOpIndexed(b, BYTE_MOVZX, RAX, RDX, RCX); },
         {0x48, 0x0F, 0xB6, 0x04, 0x0A}},
        {"movsx r11, [rbp+r10]",
         [](auto* b) { EmitByteOpIndexed(b, BYTE_MOVSX, R11, RBP, R10); },
         {0x4E, 0x0F, 0xBE, 0x5C, 0x15, 0x00}},
        {"movzx rcx, [r13+rax]",
         [](auto* b) { EmitByteOpIndexed(b, BYTE_MOVZX, RCX, R13, RAX); },
         {0x49, 0x0F, 0xB6, 0x4C, 0x05, 0x00}},
        {"mov [r11+24], al",
         [](auto* b) { EmitByteStoreR11(b, RAX, 24); },
         {0x41, 0x88, 0x43, 0x18}},
        {"mov [r11], r9b", [](auto* b) { EmitByteStoreR11(b, R9, 0); }, {0x45, 0x88, 0x0B}},
        {"mov [rax+rdx], cl",
         [](auto* b) { EmitByteStoreIndexed(b, RCX, RAX, RDX); },
         {0x88, 0x0C, 0x10}},
        {"mov [rax+rdx], sil",
         [](auto* b) { EmitByteStoreIndexed(b, RSI, RAX, RDX); },
         {0x40, 0x88, 0x34, 0x10}},
        {"mov [r11+rcx], dil",
         [](auto* b) { EmitByteStoreIndexed(b, RDI, R11, RCX); },
         {0x41, 0x88, 0x3C, 0x0B}},
        {"mov [rbp+rax], dl",
         [](auto* b) { EmitByteStoreIndexed(b, RDX, RBP, RAX); },
         {0x88, 0x54, 0x05, 0x00}},
        {"test byte [r11], 3", [](auto* b) { EmitTestByteR11(b, 0); }, {0x41, 0xF6, 0x03, 0x03}},
        {"test byte [r11+8], 3",
         [](auto* b) { EmitTestByteR11(b, 8); },
         {0x41, 0xF6, 0x43, 0x08, 0x03}},
    });
}

// The 0xF2 or 0x66 prefix has to come before REX, because REX counts only when it directly
// precedes the opcode. The rows with xmm8 and above check that order as well as the register bits.
TEST(X64EncodeTest, ScalarDoubleForms) {
    // The indexed double forms use rax as the base for loads and rdx for stores, unlike the
    // integer store, which uses r11. The RIP forms are emitted with a zero displacement that has
    // to be patched once the constant's offset is known. In both movq directions the xmm register
    // sits in ModRM.reg and r11 in rm, so only the opcode differs.
    CheckTable({
        {"movsd xmm0, [r11+16]",
         [](auto* b) { EmitMovsdLoad(b, 0, R11, 16); },
         {0xF2, 0x41, 0x0F, 0x10, 0x43, 0x10}},
        {"movsd xmm9, [rbp-16]",
         [](auto* b) { EmitMovsdLoad(b, 9, RBP, -16); },
         {0xF2, 0x44, 0x0F, 0x10, 0x4D, 0xF0}},
        {"movsd [rbp-24], xmm8",
         [](auto* b) { EmitMovsdStore(b, 8, RBP, -24); },
         {0xF2, 0x44, 0x0F, 0x11, 0x45, 0xE8}},
        {"movsd [rsp], xmm0",
         [](auto* b) { EmitMovsdStore(b, 0, RSP, 0); },
         {0xF2, 0x0F, 0x11, 0x04, 0x24}},
        {"movsd xmm1, [rax+rcx*8]",
         [](auto* b) { EmitMovsdLoadIndexed(b, 1, RCX); },
         {0xF2, 0x0F, 0x10, 0x0C, 0xC8}},
        {"movsd xmm10, [rax+r9*8]",
         [](auto* b) { EmitMovsdLoadIndexed(b, 10, R9); },
         {0xF2, 0x46, 0x0F, 0x10, 0x14, 0xC8}},
        {"movsd [rdx+rcx*8], xmm2",
         [](auto* b) { EmitMovsdStoreIndexed(b, 2, RCX); },
         {0xF2, 0x0F, 0x11, 0x14, 0xCA}},
        {"addsd xmm0, xmm1",
         [](auto* b) { EmitSseOp(b, SSE_ADDSD, 0, 1); },
         {0xF2, 0x0F, 0x58, 0xC1}},
        {"sqrtsd xmm8, xmm0",
         [](auto* b) { EmitSseOp(b, SSE_SQRTSD, 8, 0); },
         {0xF2, 0x44, 0x0F, 0x51, 0xC0}},
        {"movsd xmm0, xmm12",
         [](auto* b) { EmitSseOp(b, SSE_MOVSD, 0, 12); },
         {0xF2, 0x41, 0x0F, 0x10, 0xC4}},
        {"xorpd xmm2, xmm2", [](auto* b) { EmitXorpd(b, 2, 2); }, {0x66, 0x0F, 0x57, 0xD2}},
        {"xorpd xmm9, xmm9", [](auto* b) { EmitXorpd(b, 9, 9); }, {0x66, 0x45, 0x0F, 0x57, 0xC9}},
        {"movaps xmm0, xmm12", [](auto* b) { EmitMovaps(b, 0, 12); }, {0x41, 0x0F, 0x28, 0xC4}},
        {"movaps xmm10, xmm3", [](auto* b) { EmitMovaps(b, 10, 3); }, {0x44, 0x0F, 0x28, 0xD3}},
        {"movsd xmm9, [rip + 0]",
         [](auto* b) { EmitMovsdLoadRip(b, 9); },
         {0xF2, 0x44, 0x0F, 0x10, 0x0D, 0x00, 0x00, 0x00, 0x00}},
        {"addsd xmm1, [rip + 0]",
         [](auto* b) { EmitSseOpRip(b, SSE_ADDSD, 1); },
         {0xF2, 0x0F, 0x58, 0x0D, 0x00, 0x00, 0x00, 0x00}},
        {"divsd xmm10, [rip + 0]",
         [](auto* b) { EmitSseOpRip(b, SSE_DIVSD, 10); },
         {0xF2, 0x44, 0x0F, 0x5E, 0x15, 0x00, 0x00, 0x00, 0x00}},
        {"ucomisd xmm0, xmm2", [](auto* b) { EmitUcomisd(b, 0, 2); }, {0x66, 0x0F, 0x2E, 0xC2}},
        {"ucomisd xmm9, xmm1",
         [](auto* b) { EmitUcomisd(b, 9, 1); },
         {0x66, 0x44, 0x0F, 0x2E, 0xC9}},
        {"roundsd xmm0, xmm1, 9",
         [](auto* b) { EmitRoundsd(b, 0, 1, 9); },
         {0x66, 0x0F, 0x3A, 0x0B, 0xC1, 0x09}},
        {"cvtsi2sd xmm0, rax",
         [](auto* b) { EmitCvtsi2sd(b, 0, RAX); },
         {0xF2, 0x48, 0x0F, 0x2A, 0xC0}},
        {"cvtsi2sd xmm8, r11",
         [](auto* b) { EmitCvtsi2sd(b, 8, R11); },
         {0xF2, 0x4D, 0x0F, 0x2A, 0xC3}},
        {"cvttsd2si rax, xmm0",
         [](auto* b) { EmitCvttsd2si(b, RAX, 0); },
         {0xF2, 0x48, 0x0F, 0x2C, 0xC0}},
        {"cvttsd2si r9, xmm10",
         [](auto* b) { EmitCvttsd2si(b, R9, 10); },
         {0xF2, 0x4D, 0x0F, 0x2C, 0xCA}},
        {"movq xmm0, r11", [](auto* b) { EmitMovqFromR11(b, 0); }, {0x66, 0x49, 0x0F, 0x6E, 0xC3}},
        {"movq xmm9, r11", [](auto* b) { EmitMovqFromR11(b, 9); }, {0x66, 0x4D, 0x0F, 0x6E, 0xCB}},
        {"movq r11, xmm1", [](auto* b) { EmitMovqToR11(b, 1); }, {0x66, 0x49, 0x0F, 0x7E, 0xCB}},
        {"movq r11, xmm12", [](auto* b) { EmitMovqToR11(b, 12); }, {0x66, 0x4D, 0x0F, 0x7E, 0xE3}},
    });
}

TEST(X64EncodeTest, JumpsAndCalls) {
    // The fields are, in order, the integer registers to save, their count, the number of xmm
    // registers counted from xmm8, the rbp offset of the first xmm slot and that of the first
    // integer slot. Further slots go downwards by 8, so two xmm registers fill -24 and -32 and the
    // integers start at -40.
    const uint8_t callerSaved[] = {R8, R9};
    const JitCallSaves saves = {callerSaved, 2, 2, -24, -40};
    // With both counts zero no moves are emitted, so the null register list and the zero offsets
    // do not matter.
    const JitCallSaves none = {nullptr, 0, 0, 0, 0};
    CheckTable({
        {"jl -10", [](auto* b) { EmitJcc(b, CC_L, -10); }, {0x0F, 0x8C, 0xF6, 0xFF, 0xFF, 0xFF}},
        {"jmp +0x100", [](auto* b) { EmitJmp(b, 0x100); }, {0xE9, 0x00, 0x01, 0x00, 0x00}},
        {"jmp back to the body start",
         [](auto* b) {
             for (int i = 0; i < 10; i++) EmitByte(b, 0x90);
             EmitJmpToBodyStart(b, 4);  // 4 - (10 + 5)
         },
         {0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0xE9, 0xF5, 0xFF, 0xFF,
          0xFF}},
        {"call r11 saving r8, r9, xmm8, xmm9",
         [&](auto* b) { EmitCallR11WithSaves(b, saves); },
         {0xF2, 0x44, 0x0F, 0x11, 0x45, 0xE8,    // movsd [rbp-24], xmm8
          0xF2, 0x44, 0x0F, 0x11, 0x4D, 0xE0,    // movsd [rbp-32], xmm9
          0x4C, 0x89, 0x45, 0xD8,                // mov [rbp-40], r8
          0x4C, 0x89, 0x4D, 0xD0,                // mov [rbp-48], r9
          0x41, 0xFF, 0xD3,                      // call r11
          0x4C, 0x8B, 0x45, 0xD8,                // mov r8, [rbp-40]
          0x4C, 0x8B, 0x4D, 0xD0,                // mov r9, [rbp-48]
          0xF2, 0x44, 0x0F, 0x10, 0x45, 0xE8,    // movsd xmm8, [rbp-24]
          0xF2, 0x44, 0x0F, 0x10, 0x4D, 0xE0}},  // movsd xmm9, [rbp-32]
        {"self call without saves",
         [&](auto* b) {
             // The leading jump only moves the call to offset 5, so that a distance computed
             // without regard to the current position would give different bytes.
             EmitJmp(b, 0);
             EmitSelfCallWithSaves(b, none, 0);  // 0 - (5 + 5)
         },
         {0xE9, 0, 0, 0, 0, 0xE8, 0xF6, 0xFF, 0xFF, 0xFF}},
    });
    // A placeholder returns the offset of its four-byte field, not of the instruction. The jne has
    // a two-byte opcode, giving 2; the jmp starts at 6 with a one-byte opcode, giving 7. These are
    // the values PatchRel32 expects.
    Buffer buf;
    EXPECT_EQ(EmitJccPlaceholder(&buf.b, CC_NE), 2u);
    EXPECT_EQ(EmitJmpPlaceholder(&buf.b), 7u);
    EXPECT_EQ(buf.bytes(), (Bytes{0x0F, 0x85, 0, 0, 0, 0, 0xE9, 0, 0, 0, 0}));
    EXPECT_TRUE(PatchRel32(&buf.b, 7, 0));  // back to 0 from the end at 11
    EXPECT_EQ(buf.bytes(), (Bytes{0x0F, 0x85, 0, 0, 0, 0, 0xE9, 0xF5, 0xFF, 0xFF, 0xFF}));
    // The buffer holds 11 bytes, so a four-byte field at 8 would end at 12; offset 7 is the last
    // one that fits.
    EXPECT_FALSE(PatchCodeBufferU32(&buf.b, 8, 1));  // the field would pass the end
}

// The allocator used by the buffer under test: the first call succeeds, every
// later one fails.
int g_allowedAllocations = 0;
// Stands in for realloc. The counter may go below zero and allocation still fails. As with the
// real function, a null result leaves the old block untouched, so the buffer still owns it and
// must free it.
void* FailAfterFirst(void* old, size_t n) {
    if (g_allowedAllocations-- > 0) return std::realloc(old, n);
    return nullptr;
}

TEST(CodeBufferTest, GrowsByDoublingAndStopsCleanlyWhenGrowthFails) {
    JitCodeBuffer b;
    // Starting from one byte, doubling passes through 2, 4, 8 and so on to 128, the first capacity
    // that holds 100 bytes.
    ASSERT_TRUE(InitCodeBuffer(&b, 1));
    for (int i = 0; i < 100; i++) EmitByte(&b, uint8_t(i));
    EXPECT_TRUE(b.ok);
    EXPECT_EQ(b.length, 100u);
    EXPECT_EQ(b.capacity, 128u);
    // Checks that the earlier bytes survived each move to a larger block.
    for (int i = 0; i < 100; i++) ASSERT_EQ(b.data[i], i);
    FreeCodeBuffer(&b);

    // The hook must be in place before InitCodeBuffer, whose own allocation uses up the single
    // permitted one. The first growth is then certain to fail.
    g_jitCodeRealloc = FailAfterFirst;
    g_allowedAllocations = 1;
    ASSERT_TRUE(InitCodeBuffer(&b, 4));
    EmitLoadImm(&b, RAX, -1);  // ten bytes: the growth after the fourth fails
    EXPECT_FALSE(b.ok);
    EXPECT_EQ(b.length, 4u);
    // An instruction may be cut off in the middle: the bytes that fitted stay. The contents are
    // therefore usable only while ok is true, which is why callers can emit freely and check once
    // at the end.
    EXPECT_EQ(Bytes(b.data, b.data + 4), (Bytes{0x48, 0xB8, 0xFF, 0xFF}));
    // Failure is sticky: later bytes are dropped instead of trying to grow again.
    EmitByte(&b, 0xC3);
    EXPECT_EQ(b.length, 4u);
    // The returned offset is past the end here, as the opcode byte was not stored. It is harmless
    // because patching a failed buffer is refused.
    EXPECT_EQ(EmitJmpPlaceholder(&b), 5u);  // where the field would be
    // A field at 0 would fit in the four stored bytes, so this refusal comes from the failed state
    // and not from the range check.
    EXPECT_FALSE(PatchCodeBufferU32(&b, 0, 0));
    // The hook is a global shared with the other tests in the process, so it has to be restored.
    g_jitCodeRealloc = std::realloc;
    FreeCodeBuffer(&b);
}

TEST(CodeBufferTest, PagesAndImmediates) {
    const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
    EXPECT_EQ(RoundUpToPage(0), 0u);
    EXPECT_EQ(RoundUpToPage(1), page);
    EXPECT_EQ(RoundUpToPage(page), page);
    EXPECT_EQ(RoundUpToPage(page + 1), 2 * page);

    // The leading 0xAA puts both values at unaligned positions. The next eight bytes are the
    // integer, lowest byte first, and the last eight are the bits 0x3FF8000000000000, which is
    // 1.5.
    const uint8_t ir[] = {0xAA, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,
                          0,    0,    0,    0,    0,    0,    0xF8, 0x3F};
    // Each read moves pos by eight, from 1 to 9 to 17, so consecutive operands can be read without
    // separate bookkeeping.
    uint32_t pos = 1;
    EXPECT_EQ(ReadIrImm64(ir, &pos), 0x0102030405060708ull);
    EXPECT_EQ(pos, 9u);
    EXPECT_EQ(ReadIrDouble(ir, &pos), 1.5);
    EXPECT_EQ(pos, 17u);
}

// Machine code mapped read-write, filled, then made read-execute (never both).
struct Executable {
    // MAP_FAILED, not null, marks an object without a mapping. Tests must compare against it
    // before calling At.
    void* code = MAP_FAILED;
    size_t size = 0;
    // Copies the code to a new address, so the code must be position-independent: relative jumps
    // and calls within it still hold after the move, as do constants stored behind it. An empty
    // buffer gives size 0, which mmap rejects, leaving code at MAP_FAILED.
    explicit Executable(const JitCodeBuffer& b) {
        size = RoundUpToPage(b.length);
        code = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (code == MAP_FAILED) return;
        std::memcpy(code, b.data, b.length);
        // PROT_READ stays on because some tests read constants from the same pages. If the switch
        // fails, the mapping is released here and code is reset so that the destructor does not
        // unmap it again.
        if (mprotect(code, size, PROT_READ | PROT_EXEC) != 0) {
            munmap(code, size);
            code = MAP_FAILED;
        }
    }
    ~Executable() {
        if (code != MAP_FAILED) munmap(code, size);
    }
    // Turns a buffer offset into a callable pointer. Offsets come from the buffer's length noted
    // before a function was emitted, and Fn must match the registers that function reads and
    // returns. The pointer is valid only while this object lives.
    template <typename Fn>
    Fn At(uint32_t offset) const {
        return reinterpret_cast<Fn>(static_cast<uint8_t*>(code) + offset);
    }
};

constexpr uint8_t RET = 0xC3, PUSH_RBP = 0x55, POP_RBP = 0x5D, LEAVE = 0xC9;

// These functions follow the System V convention: integer arguments in rdi and rsi, result in rax.
// They touch only caller-saved registers, so they need no prologue.
TEST(X64RunTest, ImmediatesArithmeticAndALoop) {
    Buffer buf;
    JitCodeBuffer* b = &buf.b;
    // f0() = 0x123456789
    EmitLoadImm(b, RAX, 0x123456789ll);
    EmitByte(b, RET);
    // f1(n) = 1 + 2 + ... + n
    const uint32_t sum = b->length;
    EmitLoadImm(b, RAX, 0);
    EmitAluRR(b, ALU_MOV, RCX, RDI);
    // Sets the zero flag for n = 0, which then skips the loop. Without this, rcx would be
    // decremented to -1 first and the loop would run on through the whole 64-bit range.
    EmitAluRR(b, ALU_TEST, RCX, RCX);
    const uint32_t toEnd = EmitJccPlaceholder(b, CC_E);
    const uint32_t loop = b->length;
    EmitAluRR(b, ALU_ADD, RAX, RCX);
    EmitSubImm(b, RCX, 1);
    // The jump takes its flags from the subtraction just before it. Its distance counts from the
    // end of the instruction, and a jcc with a 32-bit distance is six bytes long.
    EmitJcc(b, CC_NE, int32_t(loop) - int32_t(b->length + 6));
    ASSERT_TRUE(PatchRel32(b, toEnd, b->length));
    EmitByte(b, RET);
    // f2(a, b) = a / b (signed)
    const uint32_t div = b->length;
    EmitAluRR(b, ALU_MOV, RAX, RDI);
    // idiv divides the 128-bit value in rdx:rax, so the sign of rax must first be spread into rdx.
    // This overwrites rdx.
    EmitCqo(b);
    EmitAluRR(b, ALU_MOV, R11, RSI);
    EmitIdiv(b, R11);
    EmitByte(b, RET);
    // f3(a, b) = high 64 bits of a * b
    const uint32_t mulhi = b->length;
    EmitAluRR(b, ALU_MOV, RAX, RDI);
    EmitAluRR(b, ALU_MOV, R11, RSI);
    EmitImulR11(b);
    // The one-operand imul leaves its product in rdx:rax, and the high half is in rdx.
    EmitAluRR(b, ALU_MOV, RAX, RDX);
    EmitByte(b, RET);
    ASSERT_TRUE(b->ok);

    Executable x(*b);
    ASSERT_NE(x.code, MAP_FAILED);
    EXPECT_EQ(x.At<int64_t (*)()>(0)(), 0x123456789ll);
    auto f1 = x.At<int64_t (*)(int64_t)>(sum);
    EXPECT_EQ(f1(10), 55);
    EXPECT_EQ(f1(0), 0);
    // idiv rounds toward zero, so -3.5 becomes -3, not -4.
    EXPECT_EQ((x.At<int64_t (*)(int64_t, int64_t)>(div)(-7, 2)), -3);
    // The product is 2 to the 65th, which is 2 in units of 2 to the 64th.
    EXPECT_EQ((x.At<int64_t (*)(int64_t, int64_t)>(mulhi)(int64_t(1) << 62, 8)), 2);
}

TEST(X64RunTest, IndexedElementsBytesAndDoubles) {
    Buffer buf;
    JitCodeBuffer* b = &buf.b;
    // f0(a, i): a[i] *= 2, returns it (loaded through rax, stored through r11)
    EmitAluRR(b, ALU_MOV, RAX, RDI);
    EmitLoadIndexed(b, RDX, RSI);
    EmitAluRR(b, ALU_ADD, RDX, RDX);
    EmitAluRR(b, ALU_MOV, R11, RDI);
    EmitStoreIndexed(b, RDX, RSI);
    EmitAluRR(b, ALU_MOV, RAX, RDX);
    EmitByte(b, RET);
    // f1(p, i) = signed byte p[i]; f2 the unsigned one
    const uint32_t sbyte = b->length;
    EmitByteOpIndexed(b, BYTE_MOVSX, RAX, RDI, RSI);
    EmitByte(b, RET);
    const uint32_t ubyte = b->length;
    EmitByteOpIndexed(b, BYTE_MOVZX, RAX, RDI, RSI);
    EmitByte(b, RET);
    // f3(p, v, i): p[i] = low byte of v (sil needs its plain REX)
    const uint32_t bstore = b->length;
    EmitByteStoreIndexed(b, RSI, RDI, RDX);
    EmitByte(b, RET);
    // f4(n, d): d[0] = d[1] + n; returns the sum truncated to an integer
    const uint32_t fl = b->length;
    EmitCvtsi2sd(b, 1, RDI);
    EmitMovsdLoad(b, 0, RSI, 8);
    EmitSseOp(b, SSE_ADDSD, 0, 1);
    EmitMovsdStore(b, 0, RSI, 0);
    EmitCvttsd2si(b, RAX, 0);
    EmitByte(b, RET);
    // f5(x) = sqrt(x * x) through an xmm register above 7
    const uint32_t hyp = b->length;
    EmitSseOp(b, SSE_MOVSD, 9, 0);
    EmitSseOp(b, SSE_MULSD, 9, 9);
    EmitSseOp(b, SSE_SQRTSD, 0, 9);
    EmitByte(b, RET);
    ASSERT_TRUE(b->ok);

    Executable x(*b);
    ASSERT_NE(x.code, MAP_FAILED);
    int64_t a[3] = {5, -21, 7};
    // Index 1 holds -21, which doubles to -42. The check of a[2] below shows that the store did
    // not spill into the next element.
    EXPECT_EQ((x.At<int64_t (*)(int64_t*, int64_t)>(0)(a, 1)), -42);
    EXPECT_EQ(a[1], -42);
    EXPECT_EQ(a[2], 7);
    uint8_t bytes[4] = {1, 0xFF, 3, 4};
    EXPECT_EQ((x.At<int64_t (*)(uint8_t*, int64_t)>(sbyte)(bytes, 1)), -1);
    EXPECT_EQ((x.At<int64_t (*)(uint8_t*, int64_t)>(ubyte)(bytes, 1)), 255);
    // Only the low byte 0xAB of the value may be written; bytes[3] staying 4 shows that the store
    // is one byte wide.
    x.At<void (*)(uint8_t*, int64_t, int64_t)>(bstore)(bytes, 0x1234AB, 2);
    EXPECT_EQ(bytes[2], 0xAB);
    EXPECT_EQ(bytes[3], 4);
    double d[2] = {0, 2.5};
    // 2.5 + 3 gives 5.5, which is stored in d[0] and truncated to 5 for the result.
    EXPECT_EQ((x.At<int64_t (*)(int64_t, double*)>(fl)(3, d)), 5);
    EXPECT_EQ(d[0], 5.5);
    EXPECT_EQ(x.At<double (*)(double)>(hyp)(-3.0), 3.0);
}

TEST(X64RunTest, FloatZeroTestAndConstantOperands) {
    Buffer buf;
    JitCodeBuffer* b = &buf.b;
    // f0(x) = 1 when x is +0.0 or -0.0, else 0: the bits shifted left by one
    EmitMovqToR11(b, 0);
    // Adding the bits to themselves drops the sign bit and sets the zero flag if nothing else was
    // set. This accepts both zeros and rejects NaN, whereas a ucomisd against zero also sets the
    // zero flag for NaN. The smallest subnormal has the bits 1, which become 2 and so count as
    // nonzero.
    EmitAluRR(b, ALU_ADD, R11, R11);
    const uint32_t zero = EmitJccPlaceholder(b, CC_E);
    EmitLoadImm(b, RAX, 0);
    EmitByte(b, RET);
    ASSERT_TRUE(PatchRel32(b, zero, b->length));
    EmitLoadImm(b, RAX, 1);
    EmitByte(b, RET);
    // f1(x) = (x / 4.0) - 0.5 with both constants read from after the code
    const uint32_t quarter = b->length;
    // Returns the offset of the displacement field, kept until the constant's place is known. The
    // field ends the instruction, so the distance counted from field + 4 is also the one the
    // processor uses.
    const uint32_t four = EmitSseOpRip(b, SSE_DIVSD, 0);
    EmitSseOp(b, SSE_MOVSD, 9, 0);
    const uint32_t half = EmitSseOpRip(b, SSE_SUBSD, 9);
    EmitSseOp(b, SSE_MOVSD, 0, 9);
    EmitByte(b, RET);
    const double constants[2] = {4.0, 0.5};
    uint8_t bytes[16];
    std::memcpy(bytes, constants, sizeof bytes);
    // The constants start right after the ret, so execution never runs into them. They may be
    // unaligned, which scalar double operands allow.
    const uint32_t data = b->length;
    for (uint8_t byte : bytes) EmitByte(b, byte);
    ASSERT_TRUE(PatchRel32(b, four, data));
    ASSERT_TRUE(PatchRel32(b, half, data + 8));
    ASSERT_TRUE(b->ok);

    Executable x(*b);
    ASSERT_NE(x.code, MAP_FAILED);
    auto isZero = x.At<int64_t (*)(double)>(0);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        double x;
        int64_t zero;
    } cases[] = {
        {0.0, 1},    {-0.0, 1},    {nan, 0}, {-nan, 0},
        {5e-324, 0}, {-5e-324, 0}, {1.0, 0}, {-std::numeric_limits<double>::infinity(), 0}};
    for (const auto& c : cases) EXPECT_EQ(isZero(c.x), c.zero) << c.x;
    auto f = x.At<double (*)(double)>(quarter);
    EXPECT_EQ(f(10.0), 2.0);
    EXPECT_EQ(f(-2.0), -1.0);
    // 2 / 4 - 0.5 is an exact zero, and a difference of equal numbers is +0.0 in the default
    // rounding mode, as the sign check below confirms.
    EXPECT_EQ(f(2.0), 0.0);
    EXPECT_FALSE(std::signbit(f(2.0)));
}

// Both sequences use r11 as scratch and change the flags. Unboxing shifts left by 62 to isolate
// the low two bits: nonzero means the integer sits in the bits above them, zero means rax is the
// address of a cell. The je skips the sar and jmp (4 + 5 bytes), and the jmp skips the four-byte
// load.
TEST(X64EncodeTest, ShortSequencesOfTheFieldAccesses) {
    // The small-int test shifts out the top three bits and refills them from bit 60, so the value
    // survives only between -2^60 and 2^60 - 1. It returns 16, the offset of the jne field, for
    // the caller to patch with its out-of-range path.
    CheckTable({
        {"unbox the int Value in rax",
         [](auto* b) { EmitUnboxIntRax(b); },
         {0x4C, 0x8B, 0xD8,                    // mov r11, rax
          0x49, 0xC1, 0xE3, 0x3E,              // shl r11, 62
          0x4D, 0x85, 0xDB,                    // test r11, r11
          0x0F, 0x84, 0x09, 0x00, 0x00, 0x00,  // je boxed (+9)
          0x48, 0xC1, 0xF8, 0x02,              // sar rax, 2
          0xE9, 0x04, 0x00, 0x00, 0x00,        // jmp done (+4)
          0x48, 0x8B, 0x40, 0x10}},            // boxed: mov rax, [rax+16]
        {"small-int test of rax",
         [](auto* b) { EXPECT_EQ(EmitSmallIntTestRax(b), 16u); },
         {0x4C, 0x8B, 0xD8,                      // mov r11, rax
          0x49, 0xC1, 0xE3, 0x03,                // shl r11, 3
          0x49, 0xC1, 0xFB, 0x03,                // sar r11, 3
          0x4C, 0x3B, 0xD8,                      // cmp r11, rax
          0x0F, 0x85, 0x00, 0x00, 0x00, 0x00}},  // jne <out of range>
    });
}

int64_t Twice(int64_t v) { return 2 * v; }

TEST(X64RunTest, UnboxingAndTheSmallIntRange) {
    Buffer buf;
    JitCodeBuffer* b = &buf.b;
    // unbox(v): the integer of a tagged or boxed int Value
    EmitAluRR(b, ALU_MOV, RAX, RDI);
    // Both paths of the sequence end at the byte after it, so the ret serves tagged and boxed
    // values alike.
    EmitUnboxIntRax(b);
    EmitByte(b, RET);
    // fits(n): 1 when n is a small int, else 0
    const uint32_t fits = b->length;
    EmitAluRR(b, ALU_MOV, RAX, RDI);
    const uint32_t out = EmitSmallIntTestRax(b);
    EmitLoadImm(b, RAX, 1);
    EmitByte(b, RET);
    ASSERT_TRUE(PatchRel32(b, out, b->length));
    EmitLoadImm(b, RAX, 0);
    EmitByte(b, RET);
    ASSERT_TRUE(b->ok);

    Executable x(*b);
    ASSERT_NE(x.code, MAP_FAILED);
    auto unbox = x.At<int64_t (*)(uint64_t)>(0);
    // The tagged word is -12 * 4 + 1 = -47, and an arithmetic shift right by 2 gives back -12. A
    // logical shift would lose the sign.
    EXPECT_EQ(unbox((uint64_t(-12) << 2) | 1), -12);
    // The cell's address serves directly as the boxed Value, since its alignment leaves the low
    // two bits zero. The payload must lie 16 bytes into the cell, where the emitted load reads it.
    Cell boxed{};
    boxed.type = TYPE_INT;
    boxed.payloadA.i = int64_t(1) << 62;
    EXPECT_EQ(unbox(reinterpret_cast<uint64_t>(&boxed)), int64_t(1) << 62);
    auto small = x.At<int64_t (*)(int64_t)>(fits);
    EXPECT_EQ(small(SMALL_INT_MAX), 1);
    EXPECT_EQ(small(SMALL_INT_MIN), 1);
    EXPECT_EQ(small(SMALL_INT_MAX + 1), 0);
    EXPECT_EQ(small(SMALL_INT_MIN - 1), 0);
}

TEST(X64RunTest, CallsKeepTheirSavedRegisters) {
    Buffer buf;
    JitCodeBuffer* b = &buf.b;
    // A callee at offset 0 that clobbers r8 and returns 100.
    EmitLoadImm(b, R8, 0);
    EmitLoadImm(b, RAX, 100);
    EmitByte(b, RET);
    // caller(v): r8 = v; callee() with r8 saved at [rbp-8]; returns rax + r8.
    const uint32_t caller = b->length;
    const uint8_t saved[] = {R8};
    EmitByte(b, PUSH_RBP);
    EmitAluRR(b, ALU_MOV, RBP, RSP);
    // Reserves room for the slot at [rbp-8] below the stack pointer, where the call's return
    // address cannot overwrite it. Sixteen bytes, not eight, keep the stack 16-byte aligned at the
    // call.
    EmitSubImm(b, RSP, 16);
    EmitAluRR(b, ALU_MOV, R8, RDI);
    // The last argument is the callee's offset in this buffer. The call is relative, so it still
    // reaches the callee after the code is copied elsewhere. The restore leaves the result in rax
    // alone.
    EmitSelfCallWithSaves(b, JitCallSaves{saved, 1, 0, 0, -8}, 0);
    EmitAluRR(b, ALU_ADD, RAX, R8);
    EmitByte(b, LEAVE);
    EmitByte(b, RET);
    // viaR11(v) = Twice(v), called through r11 with nothing to save.
    const uint32_t viaR11 = b->length;
    EmitByte(b, PUSH_RBP);
    EmitAluRR(b, ALU_MOV, RBP, RSP);
    // The absolute address goes through r11 because Twice lies outside the copied code. v is still
    // in rdi, so it passes straight on as the argument. The push of rbp above also aligns the
    // stack for this call.
    EmitLoadImm(b, R11, int64_t(reinterpret_cast<uintptr_t>(&Twice)));
    EmitCallR11WithSaves(b, JitCallSaves{nullptr, 0, 0, 0, 0});
    // No stack was reserved here, so a pop is enough to undo the prologue; the caller above needs
    // leave to drop its 16 bytes first.
    EmitByte(b, POP_RBP);
    EmitByte(b, RET);
    ASSERT_TRUE(b->ok);

    Executable x(*b);
    ASSERT_NE(x.code, MAP_FAILED);
    EXPECT_EQ(x.At<int64_t (*)(int64_t)>(caller)(5), 105);
    EXPECT_EQ(x.At<int64_t (*)(int64_t)>(viaR11)(21), 42);
}

}  // namespace
}  // namespace pelkor
