// The emit helpers of the lowering: bytes and operands, forward jumps with
// their placeholders, backward loop edges, references released and retained,
// int-to-float conversion, string constants and concatenation, the magic
// multiplier of constant division and the hoisting of byte-block pointers.
#include <cstdlib>
#include <cstring>

#include "core/hash.h"
#include "core/string.h"
#include "jit/ir.h"
#include "jit/lower.h"
#include "jit/runtime_helpers.h"

namespace pelkor {

namespace {

// Written as the last operand byte of JIT_HELPER2 to pick the runtime helper, so a wrong value
// here selects another helper and nothing complains at build time.
constexpr uint8_t kHelperRelease = 10;
constexpr uint8_t kHelperRetain = 14;
constexpr uint8_t kHelperAdd = 13;

}  // namespace

// Grows the buffer by doubling, 0 to 16 to 32 and so on. When growth fails the byte is dropped and
// the caller is not told, so lowering runs on with irLength short; PatchIrJump checks its position
// for that reason.
void EmitIrByte(Chunk* chunk, uint8_t byte) {
    if (chunk->irLength == chunk->irCapacity) {
        uint32_t capacity = chunk->irCapacity == 0 ? 16 : chunk->irCapacity * 2;
        void* grown = std::realloc(chunk->jitIr, capacity);
        if (grown == nullptr) {
            // The function stays interpreted; the bytes so far are kept.
            JitRefuse("out of memory for the JIT IR");
            return;
        }
        chunk->jitIr = static_cast<uint8_t*>(grown);
        chunk->irCapacity = capacity;
    }
    chunk->jitIr[chunk->irLength++] = byte;
}

// Low byte first: 0x1234 is stored as 34 12. Higher bits are cut off silently, so callers test the
// range beforehand.
void EmitIrU16(Chunk* chunk, uint32_t value) {
    EmitIrByte(chunk, uint8_t(value));
    EmitIrByte(chunk, uint8_t(value >> 8));
}

void EmitIrU64(Chunk* chunk, uint64_t value) {
    for (int i = 0; i < 8; i++) EmitIrByte(chunk, uint8_t(value >> (8 * i)));
}

// The byte is written even after a refusal, which keeps the instruction's length right. Negative
// values pass the check and wrap on purpose: the immediate -1 is stored as 0xFF.
void EmitIrReg(Chunk* chunk, int32_t value) {
    // Register numbers past a byte would wrap and hide from the register count.
    if (value > 0xFF) JitRefuse("too many registers used");
    EmitIrByte(chunk, uint8_t(value));
}

// Six bytes: op, a, b, sub and a 16-bit offset. The jump is taken when the comparison sub does not
// hold; when it holds, control falls through. The returned position is that of the offset, to be
// handed to PatchIrJump once the target is reached.
uint32_t EmitCmpJump(Chunk* chunk, uint8_t op, int32_t a, int32_t b, uint8_t sub) {
    EmitIrByte(chunk, op);
    EmitIrReg(chunk, a);
    EmitIrReg(chunk, b);
    EmitIrByte(chunk, sub);
    uint32_t position = chunk->irLength;
    EmitIrU16(chunk, 0xFFFF);
    return position;
}

uint32_t EmitIrJump(Chunk* chunk) {
    EmitIrByte(chunk, JIT_JUMP);
    uint32_t position = chunk->irLength;
    EmitIrU16(chunk, 0xFFFF);
    return position;
}

// Makes the jump land at the current end of the IR, so call it just before emitting the target
// instruction. The offset counts from the byte after the two offset bytes: position 10 patched at
// length 20 stores 8.
void PatchIrJump(Chunk* chunk, uint32_t position) {
    // After a failed growth the placeholder may never have been written.
    if (position + 2 > chunk->irLength) return;
    uint32_t offset = chunk->irLength - position - 2;
    if (offset > 0xFFFF) {
        JitRefuse("jump distance does not fit the JIT's 16-bit offset");
        return;
    }
    chunk->jitIr[position] = uint8_t(offset);
    chunk->jitIr[position + 1] = uint8_t(offset >> 8);
}

// Collects the placeholders of jumps that share one target not yet reached. If the list cannot
// grow the site is lost, which is harmless since the function is refused.
void AppendJumpSite(JitJumpList* list, uint32_t position) {
    if (list->count == list->capacity) {
        int32_t capacity = list->capacity == 0 ? 8 : list->capacity * 2;
        void* grown = std::realloc(list->sites, size_t(capacity) * sizeof(uint32_t));
        if (grown == nullptr) {
            JitRefuse("out of memory for the JIT IR");
            return;
        }
        list->sites = static_cast<uint32_t*>(grown);
        list->capacity = capacity;
    }
    list->sites[list->count++] = position;
}

// Sends the listed jumps to the current end of the IR, then frees the array and clears the list,
// which can be filled again afterwards.
void PatchJumpList(Chunk* chunk, JitJumpList* list) {
    for (int32_t i = 0; i < list->count; i++) PatchIrJump(chunk, list->sites[i]);
    std::free(list->sites);
    *list = {};
}

// Two bytes are written in either case, so a refused loop edge still has its full length.
static void EmitBackward(Chunk* chunk, uint32_t distance) {
    if (distance > 0xFFFF) {
        JitRefuse("jump distance does not fit the JIT's 16-bit offset");
        distance = 0;
    }
    EmitIrU16(chunk, distance);
}

// The distance runs back from the end of this three-byte instruction: emitted at 40 with its
// target at 10, it stores 33.
void EmitIrLoop(Chunk* chunk, uint32_t target) {
    uint32_t at = chunk->irLength;
    EmitIrByte(chunk, JIT_LOOP);
    EmitBackward(chunk, at + 3 - target);
}

// Same rule as EmitIrLoop, but the instruction is six bytes long: at 40 with the target at 10 it
// stores 36. A new operand here must change that 6 too.
void EmitCmpLoop(Chunk* chunk, int32_t a, int32_t b, uint8_t sub, uint32_t target) {
    uint32_t at = chunk->irLength;
    EmitIrByte(chunk, JIT_CMP_LOOP);
    EmitIrReg(chunk, a);
    EmitIrReg(chunk, b);
    EmitIrByte(chunk, sub);
    EmitBackward(chunk, at + 6 - target);
}

// Operand bytes other than registers are below 256 or negative immediates, so
// every operand goes through the register check.
void EmitOp2(Chunk* chunk, uint8_t op, int32_t a, int32_t b) {
    EmitIrByte(chunk, op);
    EmitIrReg(chunk, a);
    EmitIrReg(chunk, b);
}

void EmitOp3(Chunk* chunk, uint8_t op, int32_t a, int32_t b, int32_t c) {
    EmitOp2(chunk, op, a, b);
    EmitIrReg(chunk, c);
}

void EmitOp4(Chunk* chunk, uint8_t op, int32_t a, int32_t b, int32_t c, int32_t d) {
    EmitOp3(chunk, op, a, b, c);
    EmitIrReg(chunk, d);
}

void EmitImm8(Chunk* chunk, int32_t reg, int32_t value) { EmitOp2(chunk, JIT_IMM8, reg, value); }

// Values of -128 to 127 take the three-byte form, others a ten-byte one: 127 is short, 128 is
// long.
void EmitImm(Chunk* chunk, int32_t reg, int64_t value) {
    if (value >= -128 && value <= 127) {
        EmitImm8(chunk, reg, int32_t(value));
        return;
    }
    EmitIrByte(chunk, JIT_IMM);
    EmitIrReg(chunk, reg);
    EmitIrU64(chunk, uint64_t(value));
}

// The eight bytes need not be a hash: float constants pass the raw bits of a double through here
// with JIT_FIMM.
void EmitRegHash(Chunk* chunk, uint8_t op, int32_t reg, uint64_t hash) {
    EmitIrByte(chunk, op);
    EmitIrReg(chunk, reg);
    EmitIrU64(chunk, hash);
}

// Has no upper limit of its own; register 256 is caught when EmitIrReg writes it.
int32_t NextReg(int32_t* counter) { return (*counter)++; }

int32_t LowerPlaceholder(Chunk* chunk, int32_t* counter) {
    int32_t t = NextReg(counter);
    EmitImm8(chunk, t, 0);
    return t;
}

// A refusal does not stop the lowering, so the caller still gets a register that holds a defined
// value, 0.
int32_t LowerRefused(const char* reason, Chunk* chunk, int32_t* counter) {
    JitRefuse(reason);
    return LowerPlaceholder(chunk, counter);
}

// The helper form takes two arguments, so reg fills both places. The result goes to a scratch
// register that is not read. Works for temporaries as well as for locals.
void EmitReleaseLocal(Chunk* chunk, int32_t reg, int32_t* counter) {
    int32_t t = NextReg(counter);
    EmitOp4(chunk, JIT_HELPER2, t, reg, reg, kHelperRelease);
}

// The slot given as except keeps its reference; a number that is no slot, such as -1, releases all
// owned locals.
void EmitReleaseOwnedLocals(Chunk* chunk, int32_t* counter, int32_t except) {
    if (!g_jitLowering.hasOwnedLocals) return;
    for (int32_t s = 0; s < JIT_MAX_VREGS; s++)
        if (g_jitLowering.slots[s].owned && s != except) EmitReleaseLocal(chunk, s, counter);
}

// Hands back the register with the helper's result, not reg itself.
int32_t EmitRetain(Chunk* chunk, int32_t reg, int32_t* counter) {
    int32_t t = NextReg(counter);
    EmitOp4(chunk, JIT_HELPER2, t, reg, reg, kHelperRetain);
    return t;
}

// The decision comes from the node, not from the register, so node must be the expression that was
// lowered into reg.
int32_t EnsureFloatExpr(AstNode* node, int32_t reg, const LocalScope* scope, Chunk* chunk,
                        int32_t* counter) {
    if (IsFloatExpr(node, scope)) return reg;
    int32_t t = NextReg(counter);
    EmitOp2(chunk, JIT_I2F, t, reg);
    return t;
}

// Like EnsureFloatExpr, but decides by the flag LowerTypedExpr adds to the register number; the
// low byte is the register.
int32_t EnsureFloatReg(int32_t typedReg, Chunk* chunk, int32_t* counter) {
    int32_t reg = typedReg & 0xFF;
    if (typedReg & JIT_FLOAT_FLAG) return reg;
    int32_t t = NextReg(counter);
    EmitOp2(chunk, JIT_I2F, t, reg);
    return t;
}

// The pool index is split into two operand bytes: 0x0123 becomes 0x23, 0x01. A negative index,
// meaning the constant was not added, is refused like one that is too large.
int32_t EmitStringConstant(Chunk* chunk, const char* text, int32_t* counter) {
    int k = AddConstant(chunk, NewString(text != nullptr ? text : ""));
    if (k < 0 || k > 0xFFFF) {
        JitRefuse("constant pool too large for a JIT constant");
        k = 0;
    }
    int32_t t = NextReg(counter);
    EmitOp3(chunk, JIT_CONST, t, k & 0xFF, (k >> 8) & 0xFF);
    return t;
}

// Sets owned when the register holds a temporary with its own reference: a nested concatenation or
// the result of an allocating call. The caller must release it after use. Literals, fields and
// other expressions are borrowed and must not be released.
int32_t LowerConcatOperand(AstNode* node, Chunk* chunk, const LocalScope* scope, int32_t* counter,
                           bool* owned) {
    *owned = false;
    if (IsStringConcat(node)) {
        *owned = true;
        return LowerStringConcat(node, chunk, scope, counter);
    }
    if (IsLiteralOfKind(node, LIT_STRING))
        return EmitStringConstant(chunk, node->literal.text, counter);
    if (const char* field = StringFieldName(node, scope)) {
        return LowerFieldRead(nullptr, nullptr, field, JitClassFieldType(field), chunk, scope,
                              counter);
    }
    if (IsAllocatingBuiltinCall(node) || IsObjectReturningCall(node)) {
        // The permission covers this one call and is withdrawn right after it.
        g_jitLowering.allocationAllowed = 1;
        int32_t r = LowerExpressionToIr(node, chunk, scope, counter);
        g_jitLowering.allocationAllowed = 0;
        *owned = true;
        return r;
    }
    return LowerExpressionToIr(node, chunk, scope, counter);
}

// The operands are released after the helper has read them. In a + b + c the inner result is
// owned, so the outer level frees it; the final result belongs to the caller.
int32_t LowerStringConcat(AstNode* node, Chunk* chunk, const LocalScope* scope, int32_t* counter) {
    bool ownedA = false, ownedB = false;
    int32_t a = LowerConcatOperand(node->binary.left, chunk, scope, counter, &ownedA);
    int32_t b = LowerConcatOperand(node->binary.right, chunk, scope, counter, &ownedB);
    int32_t t = NextReg(counter);
    EmitOp4(chunk, JIT_HELPER2, t, a, b, kHelperAdd);
    if (ownedA) EmitReleaseLocal(chunk, a, counter);
    if (ownedB) EmitReleaseLocal(chunk, b, counter);
    return t;
}

// Finds a multiplier and shift that replace a 64-bit signed division. Divisor 3 gives
// 0x5555555555555556 and shift 0; -3 gives 0x5555555555555555 and shift 1, so the two signs are
// not mirror images. The divisor must not be 0, and LowerConstantDivision handles 1 and -1 itself.
void SignedDivisionMagic(int64_t divisor, int64_t* multiplier, int32_t* shift) {
    const uint64_t two63 = uint64_t(1) << 63;
    // Negating as unsigned avoids the overflow that negating INT64_MIN would cause.
    uint64_t ad = divisor < 0 ? uint64_t(0) - uint64_t(divisor) : uint64_t(divisor);
    uint64_t t = two63 + (divisor < 0 ? 1 : 0);
    // The largest dividend magnitude that leaves remainder ad - 1, the worst case for rounding.
    uint64_t anc = t - 1 - t % ad;
    uint64_t q1 = two63 / anc, r1 = two63 % anc;
    uint64_t q2 = two63 / ad, r2 = two63 % ad;
    int32_t s = 0;
    for (;;) {
        // Doubling quotient and remainder together steps to the next power of two without 128-bit
        // arithmetic; a remainder that reaches its divisor carries one into the quotient.
        r1 *= 2;
        q1 *= 2;
        if (r1 >= anc) {
            q1++;
            r1 -= anc;
        }
        r2 *= 2;
        q2 *= 2;
        if (r2 >= ad) {
            q2++;
            r2 -= ad;
        }
        uint64_t delta = ad - r2;
        // Until this fails the power of two is too small for an exact result over the whole
        // dividend range, so the shift grows by one.
        if (q1 < delta || (q1 == delta && r1 == 0)) {
            s++;
            continue;
        }
        break;
    }
    uint64_t m = q2 + 1;
    if (divisor < 0) m = uint64_t(0) - m;
    *multiplier = int64_t(m);
    *shift = s;
}

namespace {

// State of one walk over a loop body. Once ended is set the walk stops, and allowed is then false,
// so candidates found earlier are not used.
struct HoistScan {
    const LocalScope* scope;
    bool allowed;
    bool ended;
    int32_t slots[4];
    int32_t count;
};

// Accepts locals holding a block with elements less than two bytes wide, each slot once. A fifth
// block is passed over without a refusal and is read in the ordinary way.
void AddHoistCandidate(AstNode* node, HoistScan* scan) {
    if (node == nullptr || node->type != AST_IDENTIFIER || !(StaticMask(node) & TYPE_BLOCK)) return;
    int32_t slot = FindLocalSlot(scan->scope, node->identifier.name);
    if (slot < 0 || slot >= JIT_MAX_VREGS) return;
    if (g_jitLowering.slots[slot].blockWidth >= 2) return;
    for (int32_t i = 0; i < scan->count; i++)
        if (scan->slots[i] == slot) return;
    if (scan->count == 4) return;
    scan->slots[scan->count++] = slot;
}

bool IsNamedCall(const AstNode* call, const char* name) {
    const AstNode* callee = call->call.callee;
    return callee != nullptr && callee->type == AST_IDENTIFIER &&
           std::strcmp(callee->identifier.name, name) == 0;
}

// Collects blocks the body reads and gives up at anything that might change a block behind a
// hoisted pointer: a call other than len or a byte access, a block declared in the body, or an
// assignment to a block variable. Nested functions are not entered.
void ScanHoistCandidates(AstNode* node, void* context) {
    HoistScan* scan = static_cast<HoistScan*>(context);
    if (node == nullptr || scan->ended || node->type == AST_FUNCTION) return;
    switch (node->type) {
        case AST_INDEX:
            AddHoistCandidate(node->index.object, scan);
            break;
        case AST_CALL:
            // Leaves the switch, not the function, so the argument of len is still scanned.
            if (IsNamedCall(node, "len") && node->call.argCount == 1) break;
            if (ClassifyBufferByteAccess(node) != 0) {
                AddHoistCandidate(node->call.args[0], scan);
                break;
            }
            scan->allowed = false;
            scan->ended = true;
            return;
        case AST_VAR:
            if (uint32_t(node->var.declaredType) & TYPE_BLOCK) {
                scan->allowed = false;
                scan->ended = true;
                return;
            }
            break;
        case AST_ASSIGN:
            if (node->assign.target != nullptr && node->assign.target->type == AST_IDENTIFIER &&
                (StaticMask(node->assign.target) & TYPE_BLOCK)) {
                scan->allowed = false;
                scan->ended = true;
                return;
            }
            break;
        default:
            break;
    }
    ForEachAstChild(node, ScanHoistCandidates, context);
}

}  // namespace

// Loads pointer and length of each candidate into two new registers and notes them in its slot,
// where LowerIndex finds them. It must run before the body is lowered. The count is cleared ahead
// of the early return, so RestoreHoistedBlocks can be called either way.
void HoistLoopBlocks(AstNode* body, Chunk* chunk, const LocalScope* scope, int32_t* counter,
                     JitHoistRecord* record) {
    HoistScan scan = {scope, true, false, {}, 0};
    ScanHoistCandidates(body, &scan);
    record->count = 0;
    int32_t previous = g_jitLowering.previousRegisterCount;
    // Two registers per block must fit a total of 8 with the previous count: 4 registers and two
    // blocks are accepted, 4 and three blocks are not.
    if (!scan.allowed || scan.count == 0 || previous == 0 || previous + 2 * scan.count > 8) return;
    for (int32_t i = 0; i < scan.count; i++) {
        int32_t b = scan.slots[i];
        int32_t d = *counter;
        *counter += 2;
        EmitOp4(chunk, JIT_BLK_HOIST, d, d + 1, b, 1);
        JitSlotInfo* info = &g_jitLowering.slots[b];
        // The old pair is kept because an enclosing loop may already have hoisted the same block.
        record->entries[record->count++] = {b, info->hoistPointer, info->hoistLength};
        info->hoistPointer = uint8_t(d);
        info->hoistLength = uint8_t(d + 1);
    }
}

// Emits nothing; it only puts back what the lowering believes about the slots once the loop body
// is done.
void RestoreHoistedBlocks(const JitHoistRecord* record) {
    for (int32_t i = 0; i < record->count; i++) {
        JitSlotInfo* info = &g_jitLowering.slots[record->entries[i].slot];
        info->hoistPointer = record->entries[i].pointer;
        info->hoistLength = record->entries[i].length;
    }
}

}  // namespace pelkor
