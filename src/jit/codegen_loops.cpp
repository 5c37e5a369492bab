// Counted loops of a call-free function, four turns at a time.  A loop whose
// body is straight-line register arithmetic, stepped by one and compared
// against a bound it never writes, runs its body four times between one bound
// test and one back-edge while at least four turns remain; the rest runs the
// body once per turn, as written.  The back-edge count charges every turn as
// the plain loop does, and a block runs only while the count cannot run out
// inside it, so the safe point comes at the same back-edge as before.
#include "core/value.h"
#include "jit/codegen.h"
#include "jit/ir.h"

namespace pelkor {

namespace {

constexpr int kTurns = 4;
// Bodies longer than this are not worth copying.
constexpr int kMaxBodyOps = 12;

// Ops whose code neither branches out, calls, nor leaves the function: the
// rows flagged so, and the arithmetic whose sub-operation has no exit.
bool IsStraightLine(const uint8_t* o, uint8_t op) {
    if (JIT_OP_TABLE[op][JIT_OP_FLAG_BYTE] & JIT_OPF_STRAIGHT) return true;
    switch (op) {
        case JIT_ARITH_II:
        case JIT_ARITH_IMM8:
            switch (o[1]) {
                case JIT_ADD:
                case JIT_SUB:
                case JIT_MUL:
                case JIT_AND:
                case JIT_OR:
                case JIT_XOR:
                case JIT_SHL:
                case JIT_SHR:
                case JIT_USHR:
                    return true;
                default:
                    return false;  // division has an exit
            }
        case JIT_ARITH_FF:
            return o[1] == JIT_ADD || o[1] == JIT_SUB || o[1] == JIT_MUL;
        default:
            return false;
    }
}

// The same for the op at IR position p; a float division whose divisor
// cannot be zero there has no exit either.
bool IsStraightLineAt(const uint8_t* ir, uint32_t p) {
    const uint8_t* o = ir + p + 1;
    if (ir[p] == JIT_ARITH_FF && o[1] == JIT_DIV) return IsDivisorNonZero(p, o[3]);
    // Reads of an array whose length and items sit in registers: the check's
    // exit raises and leaves, wherever in a block of turns it is taken.
    uint8_t length = 0, items = 0;
    if (ir[p] == JIT_BOUNDS_CHECK) return HoistedArrayAt(o[0], p + 1, &length, &items);
    if (ir[p] == JIT_LOAD_FARR || ir[p] == JIT_LOAD_IARR || ir[p] == JIT_LOAD_ARR)
        return HoistedArrayAt(o[1], p + 1, &length, &items);
    return IsStraightLine(o, ir[p]);
}

struct CountedLoop {
    bool testAtTop;    // for/while form: the bound test opens each turn
    uint8_t v, bound;  // counter and bound vregs
    uint8_t cmp;       // JIT_LT or JIT_LE: the loop goes on while v cmp bound
    uint32_t body;     // IR position of the first body op
    uint32_t step;     // IR position of the counter's `+ 1`
    uint32_t back;     // IR position of the back-edge
    uint32_t end;      // IR position after it
};

bool IsStepOf(const uint8_t* ir, uint32_t p, uint8_t v) {
    return ir[p] == JIT_ARITH_IMM8 && ir[p + 1] == v && ir[p + 2] == JIT_ADD && ir[p + 3] == v &&
           ir[p + 4] == 1;
}

// Whether [body, step) is short straight-line code writing neither v nor bound.
bool IsCopyableBody(const uint8_t* ir, uint32_t length, uint32_t body, uint32_t step, uint8_t v,
                    uint8_t bound) {
    int ops = 0;
    uint32_t p = body;
    while (p < step) {
        const uint8_t op = ir[p];
        const int32_t len = JitIrInstructionLength(op, ir, p + 1, length);
        if (len < 1 || p + 1 + uint32_t(len) > step) return false;
        if (!IsStraightLineAt(ir, p) || ++ops > kMaxBodyOps) return false;
        // Every op above writes its first operand.
        if (op != JIT_NOP && (ir[p + 1] == v || ir[p + 1] == bound)) return false;
        p += 1 + uint32_t(len);
    }
    return p == step;
}

// Ends at the back-edge that closes the loop starting at top, if it is one of
// the two counted shapes:
//   body; v += 1; CMP_LOOP v, bound, cmp -> top          (iter, foreach)
//   CMP_JUMP v, bound, cmp -> end; body; v += 1; LOOP -> top   (for, while)
bool FindCountedLoop(uint32_t top, CountedLoop* out) {
    const uint8_t* ir = g_x64.ir;
    const uint32_t length = g_x64.irLength;
    uint32_t last = 0;
    bool havePrev = false;
    int ops = 0;
    for (uint32_t p = top; p < length && ops <= kMaxBodyOps + 2; ops++) {
        const uint8_t op = ir[p];
        const int32_t len = JitIrInstructionLength(op, ir, p + 1, length);
        if (len < 0 || p + 1 + uint32_t(len) > length) return false;
        const uint32_t next = p + 1 + uint32_t(len);
        if (op == JIT_CMP_LOOP || op == JIT_LOOP) {
            const uint32_t distance = ReadJitU16(ir + p + (op == JIT_LOOP ? 1 : 4));
            if (distance > next || next - distance != top || !havePrev) return false;
            CountedLoop c = {};
            c.end = next;
            c.back = p;
            c.step = last;
            if (op == JIT_CMP_LOOP) {
                c.v = ir[p + 1];
                c.bound = ir[p + 2];
                c.cmp = ir[p + 3];
                c.body = top;
            } else {
                if (ir[top] != JIT_CMP_JUMP) return false;
                const int32_t guard = JitIrInstructionLength(JIT_CMP_JUMP, ir, top + 1, length);
                if (guard < 0) return false;
                const uint32_t after = top + 1 + uint32_t(guard);
                if (after + ReadJitU16(ir + top + 4) != next) return false;
                c.testAtTop = true;
                c.v = ir[top + 1];
                c.bound = ir[top + 2];
                c.cmp = ir[top + 3];
                c.body = after;
            }
            if ((c.cmp != JIT_LT && c.cmp != JIT_LE) || c.v == c.bound || c.body > c.step ||
                !IsStepOf(ir, c.step, c.v) ||
                !IsCopyableBody(ir, length, c.body, c.step, c.v, c.bound))
                return false;
            *out = c;
            return true;
        }
        // The first op may be the bound test of the for form; anything else
        // that is not straight-line ends the search.
        if (!(p == top && op == JIT_CMP_JUMP) && !IsStraightLineAt(ir, p)) return false;
        last = p;
        havePrev = true;
        p = next;
    }
    return false;
}

// Code for the IR ops in [from, to); the positions are not mapped (no jump
// may land inside a copied body: such a jump makes the compilation decline).
bool EmitRange(uint32_t from, uint32_t to) {
    const uint8_t* ir = g_x64.ir;
    for (uint32_t p = from; p < to;) {
        const uint8_t op = ir[p];
        const int32_t len = JitIrInstructionLength(op, ir, p + 1, g_x64.irLength);
        if (len < 0) return false;
        if (!LowerOne(op, p + 1, p + 1 + uint32_t(len)) || g_x64.failed) return false;
        p += 1 + uint32_t(len);
    }
    return true;
}

uint8_t ExitCond(uint8_t cmp) { return cmp == JIT_LT ? CC_GE : CC_G; }

// cmp v, bound; jump when the loop is over.  Returns the jump's field.
uint32_t EmitBoundExit(const CountedLoop& c) {
    JitCodeBuffer* b = Code();
    const uint8_t V = ReadInt(c.v, R11);
    EmitAluRR(b, ALU_CMP, V, ReadInt(c.bound, RDX));
    return EmitJccPlaceholder(b, ExitCond(c.cmp));
}

// dec/sub counter, n; jg guard; else the safe point, which resumes at guard.
void EmitCharge(int32_t n, uint32_t guard) {
    JitCodeBuffer* b = Code();
    EmitSubImm(b, g_x64.counterReg, n);
    EmitJcc(b, CC_G, int32_t(int64_t(guard) - (int64_t(b->length) + 6)));
    AddPatch(&g_x64.safePoints, EmitJmpPlaceholder(b), guard);
}

}  // namespace

// The loop at top, four turns at a time: 0 when top opens no such loop (the
// caller emits it as written), -1 on failure, else the IR position after it.
int64_t EmitUnrolledLoop(uint32_t top) {
    if (!g_x64.counterReg) return 0;
    CountedLoop c;
    if (!FindCountedLoop(top, &c)) return 0;
    JitCodeBuffer* b = Code();
    const uint8_t q = g_x64.counterReg;
    uint32_t loopExit = 0;  // the one bound test that leaves: at the top, or after the single turn
    uint32_t toSingle[3] = {};
    int singleCount = 0;
    EmitHoistedArrays(top);
    g_x64.positionMap[top] = b->length;
    // The body of the iter form runs once before any test: on entry a
    // counter already past the bound takes the one-turn path.
    if (!c.testAtTop) toSingle[singleCount++] = EmitBoundExit(c);
    const uint32_t guard = b->length;
    if (c.testAtTop) loopExit = EmitBoundExit(c);
    // A block needs the count to outlast its first three back-edges...
    EmitCmpImm32(b, q, kTurns);
    toSingle[singleCount++] = EmitJccPlaceholder(b, CC_L);
    // ...and three more turns after this one: v + 3 cmp bound.  v is on the
    // right side of the bound here, so bound - v is exact as unsigned.
    LoadIntInto(R11, c.bound);
    EmitAluRR(b, ALU_SUB, R11, ReadInt(c.v, RDX));
    EmitCmpImm32(b, R11, c.cmp == JIT_LT ? kTurns : kTurns - 1);
    toSingle[singleCount++] = EmitJccPlaceholder(b, CC_B);
    for (int k = 0; k < kTurns; k++)
        if (!EmitRange(c.body, c.back)) return -1;
    // In the iter form the last turn's back-edge is taken only if the loop
    // goes on; the three inside the block are charged either way.
    const uint32_t blockExit = c.testAtTop ? 0 : EmitBoundExit(c);
    EmitCharge(kTurns, guard);
    const uint32_t single = b->length;
    for (int i = 0; i < singleCount; i++) PatchRel32(b, toSingle[i], single);
    if (!EmitRange(c.body, c.back)) return -1;
    if (!c.testAtTop) loopExit = EmitBoundExit(c);
    EmitCharge(1, guard);
    if (blockExit) {
        PatchRel32(b, blockExit, b->length);
        EmitSubImm(b, q, kTurns - 1);
    }
    PatchRel32(b, loopExit, b->length);
    return int64_t(c.end);
}

// Arrays a loop only reads.  In a call-free function whose loop stores into
// no array, nothing inside the loop can resize an array or move its items
// (only an element store past the end does, through the interpreter's store,
// and then native code goes on), so the length and the items pointer of an
// array local the loop never writes hold for every turn: they are loaded
// once in front of the loop into callee-saved registers the plan left free,
// which the safe point keeps.
namespace {

struct HoistedArray {
    uint32_t top, end;  // the loop, [top, end)
    uint8_t array, length, items;
};
constexpr int kMaxHoisted = 2;
HoistedArray g_hoisted[kMaxHoisted];
int g_hoistedCount = 0;

// Element stores (past the end they grow the array through the interpreter's
// store) and float field stores (whose runtime path may release the old value
// and so run other code).
bool MayResizeArrays(uint8_t op) {
    return (op >= JIT_STORE_ARR && op <= JIT_STORE_BARRC) || op == JIT_STORE_FARR ||
           op == JIT_STORE_FARRC || op == JIT_STORE_THIS_F || op == JIT_STORE_OBJ_F;
}

// The operand byte of op that may name the array without changing it, -1
// if none (every operand before it is one byte): a bounds check's first, an
// element read's second (a string read's is no array).
int ArrayOperand(uint8_t op) {
    if (op == JIT_BOUNDS_CHECK || op == JIT_BOUNDS_CHECKC) return 0;
    if (IsJitElementRead(op) && op != JIT_LOAD_STR && op != JIT_LOAD_STRC) return 1;
    return -1;
}

// Byte offsets of the integer register operands of the op at p (fixed forms).
int IntOperands(const uint8_t* ir, uint32_t p, uint8_t* at) {
    const uint8_t* row = JIT_OP_TABLE[ir[p]];
    int n = 0, off = 0;
    for (int k = 0; k < 6 && row[k] != JOK_NONE; k++) {
        if (row[k] == JOK_REG) at[n++] = uint8_t(off);
        off += JIT_OPERAND_SIZE[row[k] & 7];
    }
    return n;
}

// Whether the loop [top, end) is entered only by falling into top and has
// no op that may resize an array, nor a variable-length (calling) op.
bool IsReadOnlyLoop(uint32_t top, uint32_t end) {
    const uint8_t* ir = g_x64.ir;
    const uint32_t length = g_x64.irLength;
    for (uint32_t p = 0; p < length;) {
        const uint8_t op = ir[p];
        const int32_t len = JitIrInstructionLength(op, ir, p + 1, length);
        if (len < 0 || p + 1 + uint32_t(len) > length) return false;
        const uint32_t next = p + 1 + uint32_t(len);
        const uint8_t* row = JIT_OP_TABLE[op];
        const bool inside = p >= top && p < end;
        if (inside && ((row[JIT_OP_FLAG_BYTE] & JIT_OPF_VARIABLE) || MayResizeArrays(op)))
            return false;
        if (uint32_t target;
            !inside && JitJumpTarget(ir, p, next, &target) && target >= top && target < end)
            return false;
        p = next;
    }
    return true;
}

// Whether array is read in [top, end) only as the array of bounds checks,
// element loads and lengths, and at least once as one needing its items or
// length.
bool IsReadOnlyArray(uint32_t top, uint32_t end, uint8_t array) {
    const uint8_t* ir = g_x64.ir;
    for (uint32_t p = top; p < end;) {
        const uint8_t op = ir[p];
        const int32_t len = JitIrInstructionLength(op, ir, p + 1, g_x64.irLength);
        if (len < 0) return false;
        uint8_t at[6];
        const int n = IntOperands(ir, p, at);
        const int allowed = ArrayOperand(op);
        for (int k = 0; k < n; k++)
            if (ir[p + 1 + at[k]] == array && at[k] != allowed) return false;
        p += 1 + uint32_t(len);
    }
    return true;
}

}  // namespace

int PlanHoistedArrays(const uint8_t* spare, int spareCount) {
    g_hoistedCount = 0;
    if (g_x64.hasCalls || !g_x64.counterReg) return 0;
    int used = 0;
    const uint8_t* ir = g_x64.ir;
    const uint32_t length = g_x64.irLength;
    for (uint32_t p = 0; p < length;) {
        const uint8_t op = ir[p];
        const int32_t len = JitIrInstructionLength(op, ir, p + 1, length);
        if (len < 0 || p + 1 + uint32_t(len) > length) break;
        const uint32_t next = p + 1 + uint32_t(len);
        p = next;
        if (op != JIT_LOOP && op != JIT_CMP_LOOP) continue;
        const uint32_t d = ReadJitU16(ir + next - 2);
        if (d == 0 || d > next) continue;
        const uint32_t top = next - d, end = next;
        // One loop of a nest: the registers hold for one range only.
        bool overlaps = false;
        for (int h = 0; h < g_hoistedCount; h++)
            overlaps = overlaps || (top < g_hoisted[h].end && g_hoisted[h].top < end);
        if (overlaps || !IsReadOnlyLoop(top, end)) continue;
        for (uint32_t q = top; q < end && used + 2 <= spareCount && g_hoistedCount < kMaxHoisted;) {
            const int32_t l = JitIrInstructionLength(ir[q], ir, q + 1, length);
            if (l < 0) break;
            if (ir[q] == JIT_BOUNDS_CHECK) {
                const uint8_t array = ir[q + 1];
                bool known = false;
                for (int h = 0; h < g_hoistedCount; h++)
                    known = known || (g_hoisted[h].top == top && g_hoisted[h].array == array);
                if (!known && array < 64 && IsReadOnlyArray(top, end, array)) {
                    g_hoisted[g_hoistedCount++] = {top, end, array, spare[used], spare[used + 1]};
                    used += 2;
                }
            }
            q += 1 + uint32_t(l);
        }
    }
    return used;
}

// A value that is not an array cell leaves length 0 and no items, so every
// checked access takes the bounds exit as the check in line would.
void EmitHoistedArrays(uint32_t top) {
    JitCodeBuffer* b = Code();
    for (int h = 0; h < g_hoistedCount; h++) {
        const HoistedArray& a = g_hoisted[h];
        if (a.top != top) continue;
        const uint8_t A = ReadInt(a.array, R11);
        EmitLoadImm(b, a.length, 0);
        EmitLoadImm(b, a.items, 0);
        EmitAluRR(b, ALU_TEST, A, A);
        const uint32_t none = EmitJccPlaceholder(b, CC_E);
        EmitAluRR(b, ALU_MOV, RAX, A);
        EmitByte(b, 0xA8);  // test al, 3
        EmitByte(b, 0x03);
        const uint32_t tagged = EmitJccPlaceholder(b, CC_NE);
        if (A >= 8) EmitByte(b, 0x41);
        EmitByte(b,
                 0xF7);  // test dword [A + 8], TYPE_ARRAY (an array's type has its element bit too)
        EmitModRm(b, 0, A, 8);
        EmitU32(b, TYPE_ARRAY);
        const uint32_t other = EmitJccPlaceholder(b, CC_E);
        EmitLoad32(b, a.length, A, 12);
        EmitLoad(b, a.items, A, 24);
        PatchRel32(b, none, b->length);
        PatchRel32(b, tagged, b->length);
        PatchRel32(b, other, b->length);
    }
}

bool HoistedArrayAt(uint8_t array, uint32_t pos, uint8_t* length, uint8_t* items) {
    for (int h = 0; h < g_hoistedCount; h++) {
        const HoistedArray& a = g_hoisted[h];
        if (a.array == array && pos >= a.top && pos < a.end) {
            *length = a.length;
            *items = a.items;
            return true;
        }
    }
    return false;
}

}  // namespace pelkor
