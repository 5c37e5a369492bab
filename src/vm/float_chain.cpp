// Runs of float statements (RunFloatStatements, float_chain.h).  The
// instructions of a run are decoded once, at the first entry at an ip, into
// steps kept with the chunk: the opcode and operand decoding, the checks that
// depend only on the code and the constants' doubles are done then.  What
// depends on the values (a local's kind, a cell's count, a zero divisor, the
// cache) is checked at every run.  A change in the chunk's length drops its
// decoded runs, and an entry whose run keeps ending before its first store
// is given up.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// Hidden, as in interp.cpp: the globals are read straight from their
// addresses, not through the global offset table.
#pragma GCC visibility push(hidden)
#include "vm/float_chain.h"
#include "bytecode/chunk.h"
#include "bytecode/opcodes.h"
#include "core/ops.h"
#include "core/slab.h"
#include "core/value.h"
#include "vm/arith.h"
#include "vm/fiber.h"
#include "vm/hooks.h"
#include "vm/locals.h"
#include "vm/vm.h"
#pragma GCC visibility pop

namespace pelkor {
namespace {

// One step of a run.  r0 is the top double, r1 the one under it.
enum RunStepKind : uint8_t {
    RUN_END,       // the run's end: what is done so far stands
    RUN_OP_LOCAL,  // r0 = r0 op (local a, a float or a small int); + op, as the next four
    RUN_OP_LOCAL_LAST = RUN_OP_LOCAL + BINOP_DIV,
    RUN_OP_K,  // r0 = r0 op k
    RUN_OP_K_LAST = RUN_OP_K + BINOP_DIV,
    RUN_K_OP_LOCAL,  // push k op (local a, a float or a small int): a push and an RUN_OP_LOCAL
    RUN_K_OP_LOCAL_LAST = RUN_K_OP_LOCAL + BINOP_DIV,
    RUN_LOCAL_OP_K,  // push (local a, a float) op k: a RUN_PUSH_LOCAL and an RUN_OP_K
    RUN_LOCAL_OP_K_LAST = RUN_LOCAL_OP_K + BINOP_DIV,
    RUN_PUSH_LOCAL,  // push local a, a float
    RUN_PUSH_K,      // push k
    RUN_PUSH_L_IMM,  // push (local a, a float) op k
    RUN_PUSH_LL,     // push local a op local b; + op
    RUN_PUSH_LL_LAST = RUN_PUSH_LL + BINOP_DIV,
    RUN_BINARY,  // r0 = r1 op r0
    RUN_BINARY_LAST = RUN_BINARY + BINOP_DIV,
    RUN_NEG,      // r0 = -r0
    RUN_STORE,    // local a = r0
    RUN_ARITH_L,  // local a = local a op r0; + op
    RUN_ARITH_L_LAST = RUN_ARITH_L + BINOP_DIV,
    RUN_NIL,   // local a cleared: a float or empty
    RUN_TURN,  // ITER_NEXT of counter a, bound b: a turn goes on at step `jump`
    RUN_KIND_COUNT
};

struct RunStep {
    const void* label;  // the kind's label in RunSteps, set once decoded
    double k;
    uint32_t next;      // code offset past the step's instructions
    uint16_t line;      // with lineAfter: the LINE after a statement's end
    uint8_t lineAfter;  // 1: a LINE follows the statement this step ends
    uint8_t kind;
    uint8_t op;  // a BinaryOpCode, + - * or /
    uint8_t a;
    uint8_t b;
    uint16_t jump;  // RUN_TURN: the step the body begins at, counted from the run's first
};

// Steps of one run at most (its END not counted): a longer one ends at the
// last statement that fits.
constexpr uint32_t MAX_RUN_STEPS = 64;
// Entry ips a chunk remembers at most; past them no run is decoded.
constexpr uint32_t MAX_RUN_ENTRIES = 1024;
constexpr uint32_t NO_RUN = UINT32_MAX;
constexpr uint32_t NO_ENTRY = UINT32_MAX;  // the offset of an unused entry
// Runs in a row an entry may end before its first store before it is given up.
constexpr uint32_t MAX_RUN_MISSES = 8;

struct RunEntry {
    uint32_t offset;  // the entry ip's code offset, NO_ENTRY for none
    uint32_t first;   // its first step; NO_RUN when no statement can be done, or given up
    uint32_t misses;  // runs in a row that ended before their first store
};

// Chunk::floatRuns: this header, then the entries, a hash table of
// entryCapacity (a power of two, at most half used), then stepCapacity
// steps, in one block.
struct RunTable {
    uint32_t codeLength;  // the chunk's length when the runs were decoded
    uint32_t entryCount;
    uint32_t entryCapacity;
    uint32_t entryShift;  // 32 - log2(entryCapacity)
    uint32_t stepCount;
    uint32_t stepCapacity;
};

RunEntry* EntriesOf(RunTable* t) { return reinterpret_cast<RunEntry*>(t + 1); }
RunStep* StepsOf(RunTable* t) {
    return reinterpret_cast<RunStep*>(EntriesOf(t) + t->entryCapacity);
}

// The entry for offset in t, or the unused one where it would go.
RunEntry* FindEntry(RunTable* t, uint32_t offset) {
    RunEntry* const entries = EntriesOf(t);
    uint32_t i = (offset * 2654435761u) >> t->entryShift;
    while (entries[i].offset != offset && entries[i].offset != NO_ENTRY)
        i = (i + 1) & (t->entryCapacity - 1);
    return &entries[i];
}

// The table with room for one more entry and `steps` more steps: t itself,
// a larger copy (t freed), or null when memory ran out (t kept).  Each part
// grows only when it lacks room.
RunTable* TableWithRoom(RunTable* t, uint32_t steps) {
    const uint32_t entryCount = t ? t->entryCount : 0, stepCount = t ? t->stepCount : 0;
    uint32_t entries = t ? t->entryCapacity : 8, shift = t ? t->entryShift : 29;
    uint32_t cap = t ? t->stepCapacity : 32;
    while ((entryCount + 1) * 2 > entries) {
        entries *= 2;
        shift--;
    }
    while (stepCount + steps > cap) cap *= 2;
    if (t && entries == t->entryCapacity && cap == t->stepCapacity) return t;
    // The steps aligned after the entries: the capacity is even.
    static_assert(sizeof(RunTable) % alignof(RunStep) == 0 &&
                  2 * sizeof(RunEntry) % alignof(RunStep) == 0);
    auto* n = static_cast<RunTable*>(
        std::malloc(sizeof(RunTable) + entries * sizeof(RunEntry) + cap * sizeof(RunStep)));
    if (!n) return nullptr;
    *n = RunTable{t ? t->codeLength : 0, 0, entries, shift, stepCount, cap};
    std::memset(EntriesOf(n), 0xff, entries * sizeof(RunEntry));  // all NO_ENTRY
    if (t) {
        // The entries hashed again for the new size.
        const RunEntry* const old = EntriesOf(t);
        for (uint32_t i = 0; i < t->entryCapacity; i++)
            if (old[i].offset != NO_ENTRY) *FindEntry(n, old[i].offset) = old[i];
        n->entryCount = entryCount;
        std::memcpy(StepsOf(n), StepsOf(t), stepCount * sizeof(RunStep));
        std::free(t);
    }
    return n;
}

// Whether the four operators the chain does: + - * /.
bool ChainOperator(uint32_t op) { return op <= BINOP_DIV; }

// An operator byte and its small-int operand byte into s: whether the chain
// can apply them (one of its four operators, and no divisor 0).
bool TakeSmallIntOperator(RunStep* s, uint8_t op, uint8_t operand) {
    s->op = op;
    s->k = double(int8_t(operand));
    return ChainOperator(op) && !(op == BINOP_DIV && s->k == 0.0);
}

// Decodes the run at ip into out: the steps of the statements that the code
// lets it finish, up to the last one's store and the LINE after it.  Their
// count, 0 for none.  The rules are those of float_chain.h; the chain begins
// empty, at a statement's start.
uint32_t DecodeRun(const Chunk* chunk, const uint8_t* ip, RunStep* out) {
    const uint8_t* const code = chunk->code;
    const uint8_t* const end = code + chunk->length;
    uint32_t count = 0, kept = 0;
    uint32_t n = 0;       // doubles the chain holds there
    int64_t loopAt = -1;  // the ITER_NEXT whose body is being decoded, by code offset
    uint32_t bodyStart = 0;
    while (ip < end && count < MAX_RUN_STEPS) {
        RunStep s{};
        bool stored = false;
        // A fused form is read as the instructions it stands for.
        const uint8_t opcode = kFirstReplacedOpcode[*ip];
        switch (opcode) {
            case OP_GET_LOCAL:
            case OP_GET_LOCAL0:
            case OP_GET_LOCAL1:
            case OP_GET_LOCAL2:
            case OP_GET_LOCAL3:
            case OP_CONSTANT:
            case OP_IMM8: {
                // An operand: a local, or a number known now.
                bool local = true, number = false, isFloat = false;
                const uint8_t* after;
                if (opcode == OP_GET_LOCAL) {
                    s.a = ip[1];
                    after = ip + 2;
                } else if (opcode == OP_CONSTANT) {
                    const Value v = chunk->constants[ReadU16(ip + 1)];
                    local = false;
                    number = FloatOperand(v, &s.k);
                    isFloat = number && !IsSmallInt(v);
                    after = ip + 3;
                } else if (opcode == OP_IMM8) {
                    local = false;
                    number = true;
                    s.k = double(int8_t(ip[1]));
                    after = ip + 2;
                } else {
                    s.a = uint8_t(*ip - OP_GET_LOCAL0);
                    after = ip + 1;
                }
                if (const uint32_t op = after < end ? uint32_t(*after - OP_ADD) : ~0u;
                    ChainOperator(op) && n != 0) {
                    // Applied at once to the double below it.
                    if (!local && (!number || (op == BINOP_DIV && s.k == 0.0))) return kept;
                    s.kind = uint8_t((local ? RUN_OP_LOCAL : RUN_OP_K) + op);
                    s.op = uint8_t(op);
                    ip = after + 1;
                } else {
                    if (n == 2 || (!local && !isFloat)) return kept;
                    s.kind = local ? RUN_PUSH_LOCAL : RUN_PUSH_K;
                    n++;
                    ip = after;
                }
                break;
            }
            case OP_ARITH_L_IMM8:
                if (n == 2 || !TakeSmallIntOperator(&s, ip[2], ip[3])) return kept;
                s.kind = RUN_PUSH_L_IMM;
                s.a = ip[1];
                n++;
                ip += 4;
                break;
            case OP_ARITH_LL_PUSH:
                s.op = ip[2];
                if (n == 2 || !ChainOperator(s.op)) return kept;
                s.kind = uint8_t(RUN_PUSH_LL + s.op);
                s.a = ip[1];
                s.b = ip[3];
                n++;
                ip += 4;
                break;
            case OP_ADD:
            case OP_SUB:
            case OP_MUL:
            case OP_DIV:
                if (n != 2) return kept;
                s.op = uint8_t(*ip - OP_ADD);
                s.kind = uint8_t(RUN_BINARY + s.op);
                n = 1;
                ip += 1;
                break;
            case OP_ARITH_IMM8:
                if (n == 0 || !TakeSmallIntOperator(&s, ip[1], ip[2])) return kept;
                s.kind = uint8_t(RUN_OP_K + s.op);
                ip += 3;
                break;
            case OP_NEG:
                if (n == 0) return kept;
                s.kind = RUN_NEG;
                ip += 1;
                break;
            case OP_SET_LOCAL:
            case OP_SET_LOCAL0:
            case OP_SET_LOCAL1:
            case OP_SET_LOCAL2:
            case OP_SET_LOCAL3:
                if (n != 1) return kept;
                s.kind = RUN_STORE;
                s.a = *ip == OP_SET_LOCAL ? ip[1] : uint8_t(*ip - OP_SET_LOCAL0);
                ip += *ip == OP_SET_LOCAL ? 2 : 1;
                stored = true;
                break;
            case OP_ARITH_L:
                s.op = ip[2];
                if (n != 1 || !ChainOperator(s.op)) return kept;
                s.kind = uint8_t(RUN_ARITH_L + s.op);
                s.a = ip[1];
                ip += 3;
                stored = true;
                break;
            case OP_NIL_LOCAL:
                // The end of a loop turn clearing a float temporary.
                if (n != 0) return kept;
                s.kind = RUN_NIL;
                s.a = ip[1];
                ip += 2;
                stored = true;
                break;
            case OP_ITER_NEXT: {
                // The loop's step: the first one met goes on to its body,
                // decoded whole up to this same ITER_NEXT, which goes back
                // to the body's first step.
                const int64_t at = ip - code;
                if (n != 0 || (loopAt >= 0 && at != loopAt)) return kept;
                s.kind = RUN_TURN;
                s.a = ip[1];
                s.b = ip[2];
                s.next = ReadU16(ip + 3);
                if (loopAt < 0) {
                    loopAt = at;
                    bodyStart = count + 1;
                }
                s.jump = uint16_t(bodyStart);
                ip = code + s.next;
                if (ip + 3 <= end && *ip == OP_LINE) {
                    s.lineAfter = 1;
                    s.line = ReadU16(ip + 1);
                    ip += 3;
                }
                out[count++] = s;
                kept = count;
                if (bodyStart != count) return kept;  // the body's end
                continue;
            }
            default:
                return kept;
        }
        s.next = uint32_t(ip - code);
        if (RunStep* const prev = count > kept ? &out[count - 1] : nullptr;
            prev && prev->kind == RUN_PUSH_K && s.kind >= RUN_OP_LOCAL &&
            s.kind <= RUN_OP_LOCAL_LAST) {
            // A pushed constant and the local applied to it: one step.
            prev->kind = uint8_t(RUN_K_OP_LOCAL + (s.kind - RUN_OP_LOCAL));
            prev->a = s.a;
            prev->next = s.next;
            continue;
        } else if (prev && prev->kind == RUN_PUSH_LOCAL && s.kind >= RUN_OP_K &&
                   s.kind <= RUN_OP_K_LAST) {
            // A pushed local and the constant applied to it.
            prev->kind = uint8_t(RUN_LOCAL_OP_K + (s.kind - RUN_OP_K));
            prev->k = s.k;
            prev->next = s.next;
            continue;
        }
        out[count++] = s;
        if (!stored) continue;
        // A statement done; the next one starts on an empty chain, after its
        // LINE.
        n = 0;
        if (ip + 3 <= end && *ip == OP_LINE) {
            out[count - 1].lineAfter = 1;
            out[count - 1].line = ReadU16(ip + 1);
            ip += 3;
        }
        kept = count;
    }
    return kept;
}

// A float cell, the case a run expects, or anything else (nullptr).
[[gnu::always_inline]] inline Cell* FloatCellOf(Value v) {
    if (__builtin_expect((v & TAG_MASK) != 0 || v == VALUE_NONE, 0)) return nullptr;
    Cell* const c = AsCell(v);
    if (__builtin_expect(c->type != TYPE_FLOAT, 0)) return nullptr;
    return c;
}

// Whether the cell is live with no other flag and held once: its first two
// words compared at once.
[[gnu::always_inline]] inline bool LiveAndHeldOnce(const Cell* c) {
    uint64_t head;
    std::memcpy(&head, c, sizeof head);
    return head == CELL_HEADER_LIVE;
}

// Runs the decoded steps of a run from its first, run; as
// RunFloatStatements.  Called with run null, it gives its table of step
// labels (StepLabels): the steps hold those addresses, so the function is
// never cloned.
[[gnu::noinline, gnu::noclone]] const uint8_t* RunSteps(const RunStep* const run, CallFrame* frame,
                                                        const Fiber* fiber, int32_t* quantum) {
    // In the order of RunStepKind.
    // clang-format off
    static const void* const kLabel[] = {
        &&end,
        &&op_local_add, &&op_local_sub, &&op_local_mul, &&op_local_div,
        &&op_k_add, &&op_k_sub, &&op_k_mul, &&op_k_div,
        &&k_op_local_add, &&k_op_local_sub, &&k_op_local_mul, &&k_op_local_div,
        &&local_op_k_add, &&local_op_k_sub, &&local_op_k_mul, &&local_op_k_div,
        &&push_local, &&push_k, &&push_l_imm,
        &&push_ll_add, &&push_ll_sub, &&push_ll_mul, &&push_ll_div,
        &&binary_add, &&binary_sub, &&binary_mul, &&binary_div,
        &&neg, &&store,
        &&arith_l_add, &&arith_l_sub, &&arith_l_mul, &&arith_l_div,
        &&nil, &&turn};
    // clang-format on
    static_assert(sizeof kLabel / sizeof kLabel[0] == RUN_KIND_COUNT);
    if (run == nullptr) return reinterpret_cast<const uint8_t*>(kLabel);
#define PELKOR_RUN_STEP() goto * st->label
#define PELKOR_RUN_NEXT()  \
    do {                   \
        ++st;              \
        PELKOR_RUN_STEP(); \
    } while (0)

// A statement or turn done (st), and the LINE after it unless a debugger
// has to see it; then the run goes on at step TO.  The frame's line is
// written once, when the run ends: nothing in a run reads it.
#define PELKOR_RUN_STORED_THEN(TO)           \
    do {                                     \
        last = st;                           \
        if (st->lineAfter) {                 \
            if (watched) goto leave_at_line; \
            lineFrom = st;                   \
        }                                    \
        st = (TO);                           \
        PELKOR_RUN_STEP();                   \
    } while (0)
#define PELKOR_RUN_STORED() PELKOR_RUN_STORED_THEN(st + 1)

    const uint8_t* const code = frame->chunk->code;
    Value* const slots = frame->slots;
    const RunStep* st = run;
    double r0 = 0.0, r1 = 0.0, x;
    const RunStep* last = nullptr;      // the last statement or turn done
    const RunStep* lineFrom = nullptr;  // the last one whose LINE was done
    // Whether a debugger watches lines: nothing in a run can change that, so
    // it is read at the start and again at each turn.
    bool watched = DebugHooksActive != 0;
    PELKOR_RUN_STEP();

    // The steps that apply an operator, one label for each operator and
    // form: r0 op local, r0 op k, r1 op r0, k op local pushed, local op k
    // pushed, local op local pushed (two numbers, one of them at least a
    // float: two small ints give an int), and local = local op r0 into the
    // local's own cell.  A divisor of 0 ends the run: the division
    // instruction raises.  k is never 0 there.
#define PELKOR_RUN_OPERATORS(NAME, OP, DIVIDES)                                                   \
    op_local_##NAME : if (!FloatOperand(slots[st->a], &x) || (DIVIDES && x == 0.0)) goto leave;   \
    r0 = r0 OP x;                                                                                 \
    PELKOR_RUN_NEXT();                                                                            \
    op_k_##NAME : r0 = r0 OP st->k;                                                               \
    PELKOR_RUN_NEXT();                                                                            \
    binary_##NAME : if (DIVIDES && r0 == 0.0) goto leave;                                         \
    r0 = r1 OP r0;                                                                                \
    PELKOR_RUN_NEXT();                                                                            \
    k_op_local_##NAME : if (!FloatOperand(slots[st->a], &x) || (DIVIDES && x == 0.0)) goto leave; \
    r1 = r0;                                                                                      \
    r0 = st->k OP x;                                                                              \
    PELKOR_RUN_NEXT();                                                                            \
    local_op_k_##NAME : {                                                                         \
        const Cell* const c = FloatCellOf(slots[st->a]);                                          \
        if (!c) goto leave;                                                                       \
        r1 = r0;                                                                                  \
        r0 = c->payloadA.f OP st->k;                                                              \
        PELKOR_RUN_NEXT();                                                                        \
    }                                                                                             \
    push_ll_##NAME : {                                                                            \
        double a, b;                                                                              \
        if (!FloatOperands(slots[st->a], slots[st->b], &a, &b) || (DIVIDES && b == 0.0))          \
            goto leave;                                                                           \
        r1 = r0;                                                                                  \
        r0 = a OP b;                                                                              \
        PELKOR_RUN_NEXT();                                                                        \
    }                                                                                             \
    arith_l_##NAME : {                                                                            \
        const uint32_t j = st->a;                                                                 \
        Cell* const c = FloatCellOf(slots[j]);                                                    \
        if (!c || j >= frame->slotsInUse || !LiveAndHeldOnce(c) || (DIVIDES && r0 == 0.0))        \
            goto leave;                                                                           \
        c->payloadA.f = c->payloadA.f OP r0;                                                      \
        PELKOR_RUN_STORED();                                                                      \
    }
    PELKOR_RUN_OPERATORS(add, +, false)
    PELKOR_RUN_OPERATORS(sub, -, false)
    PELKOR_RUN_OPERATORS(mul, *, false)
    PELKOR_RUN_OPERATORS(div, /, true)
#undef PELKOR_RUN_OPERATORS
push_local : {
    const Cell* const c = FloatCellOf(slots[st->a]);
    if (!c) goto leave;
    r1 = r0;
    r0 = c->payloadA.f;
    PELKOR_RUN_NEXT();
}
push_k:
    r1 = r0;
    r0 = st->k;
    PELKOR_RUN_NEXT();
push_l_imm : {
    // A float local's: an int one gives an int.
    const Cell* const c = FloatCellOf(slots[st->a]);
    if (!c) goto leave;
    r1 = r0;
    FloatQuickOp(st->op, c->payloadA.f, st->k, &r0);
    PELKOR_RUN_NEXT();
}
neg:
    r0 = NegatedFloat(r0);
    PELKOR_RUN_NEXT();
store : {
    // The local's own float cell takes r0 when the slot alone holds it.
    const uint32_t j = st->a;
    const Value old = slots[j];
    if (Cell* const c = FloatCellOf(old);
        __builtin_expect(c && j < frame->slotsInUse && LiveAndHeldOnce(c), 1)) {
        c->payloadA.f = r0;
        PELKOR_RUN_STORED();
    }
    // Else a new cell, as the store of the pushed result would keep; only
    // from the cache, where nothing can raise.
    if (old == VALUE_NONE) {
        // An empty slot, as a temporary's is at each turn's start.
        const Value r = CachedFloat(r0);
        if (r == VALUE_NONE) goto leave;
        if (frame->slotsInUse <= j) frame->slotsInUse = uint8_t(j + 1);
        slots[j] = r;
        PELKOR_RUN_STORED();
    }
    // An old value that is no number is left to the instruction: its
    // release may run a destructor.
    if (IsCellValue(old) && !IsNumber(old)) goto leave;
    const Value r = CachedFloat(r0);
    if (r == VALUE_NONE) goto leave;
    StoreLocalSlot(frame, slots, j, r);
    PELKOR_RUN_STORED();
}
nil : {
    const Value old = slots[st->a];
    if (Cell* const c = FloatCellOf(old); __builtin_expect(c && LiveAndHeldOnce(c), 1)) {
        // The temporary's last reference: its box goes back to the cache.
        SlabAllocator* const alloc = g_allocator;
        if (__builtin_expect(alloc && alloc->numberCacheTop < NUMBER_BOX_CACHE_SIZE, 1)) {
            slots[st->a] = VALUE_NONE;
            CacheNumberCell(alloc, c);
            PELKOR_RUN_STORED();
        }
    }
    if (IsCellValue(old) && AsCell(old)->type != TYPE_FLOAT) goto leave;
    slots[st->a] = VALUE_NONE;
    ReleaseNumber(old);
    PELKOR_RUN_STORED();
}
turn : {
    // As ITER_NEXT: a counter and bound not both small ints, the loop's end
    // and a safe point that has to stop are left to the instruction.
    Value* const counter = &slots[st->a];
    const Value bound = slots[st->b];
    if (!BothSmallInts(*counter, bound) || int64_t(*counter) >= int64_t(bound) ||
        (fiber->flags & FIBER_STOP_MASK) || *quantum <= 1)
        goto leave;
    *counter += Value(1) << 2;
    --*quantum;
    watched = DebugHooksActive != 0;
    const RunStep* const body = run + st->jump;
    PELKOR_RUN_STORED_THEN(body);
}
end:
leave:
    // What is done ends at the last statement or turn done, after its LINE
    // when that was done too.
    if (lineFrom) frame->line = lineFrom->line;
    if (!last) return nullptr;
    return code + last->next + (last->lineAfter ? 3 : 0);
leave_at_line:
    // st is done, and a debugger is to see the LINE after it.
    if (lineFrom) frame->line = lineFrom->line;
    return code + st->next;
#undef PELKOR_RUN_STORED_THEN
#undef PELKOR_RUN_STORED
#undef PELKOR_RUN_NEXT
#undef PELKOR_RUN_STEP
}

// The label of each step kind.
const void* const* StepLabels() {
    static const void* const* const labels =
        reinterpret_cast<const void* const*>(RunSteps(nullptr, nullptr, nullptr, nullptr));
    return labels;
}

// The run at ip decoded, remembered in the chunk's table, and run.  A table
// decoded for another length of the chunk is dropped first.  With no room
// left (too many entries, or no memory) nothing is done: runs are only a
// faster way through the instructions.  Out of line: it happens once an
// entry.
[[gnu::noinline]] const uint8_t* DecodeAndRun(const uint8_t* ip, CallFrame* frame,
                                              const Fiber* fiber, int32_t* quantum) {
    Chunk* const chunk = frame->chunk;
    auto* t = static_cast<RunTable*>(chunk->floatRuns);
    if (t && t->codeLength != chunk->length) {
        std::free(t);
        chunk->floatRuns = t = nullptr;
    }
    if (t && t->entryCount >= MAX_RUN_ENTRIES) return nullptr;
    RunStep steps[MAX_RUN_STEPS + 1];
    const uint32_t count = DecodeRun(chunk, ip, steps);
    steps[count] = RunStep{};  // RUN_END
    t = TableWithRoom(t, count ? count + 1 : 0);
    if (!t) return nullptr;
    t->codeLength = chunk->length;  // a new table's; a kept one has it already
    chunk->floatRuns = t;
    const uint32_t offset = uint32_t(ip - chunk->code);
    RunEntry* const e = FindEntry(t, offset);
    *e = RunEntry{offset, NO_RUN, 0};
    t->entryCount++;
    if (count == 0) return nullptr;
    const void* const* const labels = StepLabels();
    e->first = t->stepCount;
    RunStep* const run = StepsOf(t) + t->stepCount;
    for (uint32_t i = 0; i <= count; i++) {
        run[i] = steps[i];
        run[i].label = labels[steps[i].kind];
    }
    t->stepCount += count + 1;
    return RunSteps(run, frame, fiber, quantum);
}

}  // namespace

const uint8_t* RunFloatStatements(const uint8_t* ip, CallFrame* frame, const Fiber* fiber,
                                  int32_t* quantum) {
    Chunk* const chunk = frame->chunk;
    auto* const t = static_cast<RunTable*>(chunk->floatRuns);
    if (__builtin_expect(t == nullptr || t->codeLength != chunk->length, 0))
        return DecodeAndRun(ip, frame, fiber, quantum);
    RunEntry* const e = FindEntry(t, uint32_t(ip - chunk->code));
    if (__builtin_expect(e->offset == NO_ENTRY, 0)) return DecodeAndRun(ip, frame, fiber, quantum);
    if (e->first == NO_RUN) return nullptr;
    const RunStep* const run = StepsOf(t) + e->first;
    const uint8_t* const next = RunSteps(run, frame, fiber, quantum);
    // A statement that is not a float one, met again and again (an int
    // local read, a string operand): the entry is given up.  A loop's step
    // that ends the loop or stops at its safe point is no such miss.
    if (next) {
        e->misses = 0;
    } else if (run->kind != RUN_TURN && ++e->misses == MAX_RUN_MISSES) {
        e->first = NO_RUN;
    }
    return next;
}

}  // namespace pelkor
