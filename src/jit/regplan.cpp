// The IR analyses before code generation and the register plan.  Every walk
// reads the op byte, refuses an op above JIT_CALL_HOST, takes the operand
// length from JitIrInstructionLength and refuses an instruction that runs past
// the end; what a refusal means is each routine's own.
#include "jit/regplan.h"

#include <cstdlib>
#include <cstring>

#include "bytecode/chunk.h"
#include "core/function.h"
#include "core/string.h"
#include "jit/ir.h"
#include "jit/runtime_helpers.h"

namespace pelkor {

namespace {

// The instruction at pos: its op and operand length; false when it is refused.
bool NextInstruction(const uint8_t* ir, uint32_t length, uint32_t pos, uint8_t* op,
                     int32_t* operands) {
    *op = ir[pos];
    // The op indexes JIT_OP_TABLE and JIT_OP_ROLES later on, so this bound has to hold before an
    // operand is decoded.
    if (*op > JIT_LAST_OP) return false;
    *operands = JitIrInstructionLength(*op, ir, pos + 1, length);
    // The sum is taken in 64 bits so that a position near the top of uint32_t cannot wrap. With
    // length 10 and pos 7, two operand bytes end at 10 and pass, three end at 11 and are refused.
    return *operands >= 0 && uint64_t(pos) + 1 + uint64_t(*operands) <= length;
}

// How an operand is counted: a typed integer or float use, or a use whose
// class the typed uses decide (returns, call destinations and arguments).
enum OperandClass { USE_INT, USE_FLOAT, USE_UNTYPED };

// Calls visit(vreg, class, object) for every register operand of the
// instruction at p (its first operand byte); object marks the register whose
// elements or fields the instruction reaches.  Untyped operands stay untyped;
// the measure treats them as integers.
template <typename Visit>
void ForEachRegister(uint8_t op, const uint8_t* p, Visit visit) {
    // Calls carry a variable number of registers and are decoded by hand; the remaining ops are
    // described by their table row.
    switch (op) {
        case JIT_CALL:
        case JIT_THISCALL:
        case JIT_SCALL:
        case JIT_SUPERCALL:
            // Layout: destination, argument count, then one register byte per argument.
            visit(p[0], USE_UNTYPED, false);
            for (int i = 0; i < p[1]; i++) visit(p[2 + i], USE_UNTYPED, false);
            return;
        case JIT_CALL_GENERIC:
        case JIT_CALL_HOST: {
            // Layout: result register, count n, result kind, n argument kinds, n argument
            // registers. For n = 2 the kinds are p[3] and p[4] and their registers p[5] and p[6].
            const int n = p[1];
            for (int i = 0; i < n; i++)
                visit(p[3 + n + i], p[3 + i] == JIT_ARG_FLOAT ? USE_FLOAT : USE_INT, false);
            visit(p[0], p[2] == JIT_RESULT_FLOAT ? USE_FLOAT : USE_INT, false);
            return;
        }
        case JIT_OBJCALL:
            visit(p[0], USE_UNTYPED, false);
            // The receiver sits between destination and count, so the arguments start at p[3]
            // here, and it is reported as an object base.
            visit(p[1], USE_INT, true);
            for (int i = 0; i < p[2]; i++) visit(p[3 + i], USE_UNTYPED, false);
            return;
        default:
            break;
    }
    // A row lists up to six operand kinds, ended early by JOK_NONE. The roles string runs parallel
    // to it: 'a' makes a register untyped, 'o' marks it as the object that is reached into.
    const uint8_t* row = JIT_OP_TABLE[op];
    const char* roles = JIT_OP_ROLES[op];
    int at = 0;
    for (int k = 0; k < 6 && row[k] != JOK_NONE; k++) {
        if (row[k] == JOK_REG || row[k] == JOK_FREG) {
            const OperandClass c = roles[k] == 'a'     ? USE_UNTYPED
                                   : row[k] == JOK_REG ? USE_INT
                                                       : USE_FLOAT;
            visit(p[at], c, roles[k] == 'o');
        }
        // k counts operands while at counts bytes, so operands that are not registers must advance
        // it too, or the next register would be read from the wrong byte.
        at += JIT_OPERAND_SIZE[row[k] & 7];
    }
}

// Counts the recorded ranges that contain pos. With loops [10, 50) and [20, 40), position 25 has
// depth 2, 45 has depth 1 and 50 has depth 0.
int LoopDepth(const VRegUseTable* t, uint32_t pos) {
    int d = 0;
    for (int i = 0; i < t->loopCount; i++) d += t->loops[i].start <= pos && pos < t->loops[i].end;
    return d;
}

// A use weighs 1, 2, 4, 8 or 16 for depths 0 to 4 and stays at 16 below that. One use at depth 3
// (8) thus outranks seven uses outside loops (7) when registers are handed out.
void AddUse(VRegUse* u, bool isFloat, int depth) {
    u->seen = 1;
    u->isFloat = isFloat;
    if (u->uses < 0xFFFF) u->uses++;
    // Saturating matters here: a counter wrapped to 0 would make a heavily used vreg look as if it
    // had no loop uses.
    if (depth > 0 && u->loopUses < 0xFFFF) u->loopUses++;
    const int capped = depth > 255 ? 255 : depth;
    if (capped > u->maxDepth) u->maxDepth = uint8_t(capped);
    u->weight += 1 << (depth < 4 ? depth : 4);
}

// The seen vregs of one class (base 0 integers, 64 floats) in ascending number.
int SeenVRegs(const VRegUseTable& t, int base, uint8_t* list) {
    // The caller's list must have room for 64 entries, since every vreg of the class may have been
    // seen.
    int n = 0;
    for (int v = 0; v < 64; v++) {
        if (t.uses[base + v].seen) list[n++] = uint8_t(v);
    }
    return n;
}

}  // namespace

// The search starts from the caller's values and can only raise them. Results stay in locals until
// the first walk has accepted the whole stream.
int MeasureJitIr(const uint8_t* ir, uint32_t length, int* highestFloat, int* highestInt) {
    int hiFloat = *highestFloat, hiInt = *highestInt;
    for (uint32_t pos = 0; pos < length;) {
        uint8_t op;
        int32_t n;
        // A refused stream returns 0, just like one without calls, so the return value alone does
        // not tell the two apart.
        if (!NextInstruction(ir, length, pos, &op, &n)) return 0;
        ForEachRegister(op, ir + pos + 1, [&](uint8_t v, OperandClass c, bool) {
            // Untyped operands land in the integer maximum, even when the register turns out to
            // hold a float.
            int& hi = c == USE_FLOAT ? hiFloat : hiInt;
            if (int(v) > hi) hi = v;
        });
        pos += 1 + uint32_t(n);
    }
    int calls = 0;
    // The first walk has already accepted these same bytes, so the checks here only repeat what it
    // established.
    for (uint32_t pos = 0; pos < length;) {
        const uint8_t op = ir[pos];
        if (op > JIT_LAST_OP) break;
        const int32_t n = JitIrInstructionLength(op, ir, pos + 1, length);
        if (n < 0) break;
        if (JIT_OP_TABLE[op][JIT_OP_FLAG_BYTE] & JIT_OPF_CALLS) calls = 1;
        pos += 1 + uint32_t(n);
    }
    *highestFloat = hiFloat;
    *highestInt = hiInt;
    return calls;
}

// Unlike the other walks, this one reports no malformed stream: it stops there and returns what it
// has gathered so far.
int CollectReleasedVRegs(const uint8_t* ir, uint32_t length, uint64_t* out) {
    uint64_t set = 0;
    for (uint32_t pos = 0; pos < length;) {
        uint8_t op;
        int32_t n;
        if (!NextInstruction(ir, length, pos, &op, &n)) break;
        const uint8_t* p = ir + pos + 1;
        // The helper id is the last of the four operand bytes and the released vreg the second.
        // The limit of 64 keeps the shift within the width of the set.
        if (op == JIT_HELPER2 && n == 4 && p[3] == JIT_HELPER_RELEASE && p[1] < 64)
            set |= uint64_t(1) << p[1];
        pos += 1 + uint32_t(n);
    }
    if (out) *out = set;
    // A vreg released at several places sets the same bit and counts once.
    return __builtin_popcountll(set);
}

// Vreg v is taken as parameter v for the whole stream, so a parameter's register that is reused
// later for another object is still judged by the parameter's mask.
int CheckObjectBaseParams(const uint8_t* ir, uint32_t length, const uint32_t* paramMasks,
                          int arity) {
    // Without masks or parameters there is nothing to check, and the stream is accepted without
    // being walked, malformed or not.
    if (!paramMasks || arity <= 0) return 1;
    constexpr uint32_t OBJECT_BASES =
        TYPE_STRING | TYPE_OBJECT | TYPE_ARRAY | TYPE_BLOCK | TYPE_CLASS | TYPE_INSTANCE;
    for (uint32_t pos = 0; pos < length;) {
        uint8_t op;
        int32_t n;
        if (!NextInstruction(ir, length, pos, &op, &n)) return 0;
        bool refused = false;
        ForEachRegister(op, ir + pos + 1, [&](uint8_t v, OperandClass, bool object) {
            if (!object || v >= arity || v >= MAX_CALL_ARGUMENTS) return;
            const uint32_t m = paramMasks[v];
            // A mask that is empty apart from PARAM_OPTIONAL means untyped and passes. TYPE_INT
            // alone is refused, while TYPE_INT | TYPE_ARRAY passes because one object-like kind is
            // enough.
            if ((m & ~uint32_t(PARAM_OPTIONAL)) != 0 && (m & OBJECT_BASES) == 0) refused = true;
        });
        // The visitor cannot leave the walk itself, so the refusal is carried out in a flag and
        // acted on after the instruction.
        if (refused) return 0;
        pos += 1 + uint32_t(n);
    }
    return 1;
}

// Typed uses are booked in pass 1 and untyped ones in pass 2, because an untyped use may stand
// before the typed use that decides its class. Vregs from 64 up are ignored, as they would index
// the other class or run past the table.
void RecordVRegUse(VRegUseTable* t, uint32_t position, uint8_t vreg, int kind) {
    if (vreg >= 64) return;
    const int depth = LoopDepth(t, position);
    VRegUse* asInt = &t->uses[vreg];
    VRegUse* asFloat = &t->uses[64 + vreg];
    if (kind == VREG_USE_INT || kind == VREG_USE_FLOAT) {
        if (t->pass != 1) return;
        if (kind == VREG_USE_INT)
            AddUse(asInt, false, depth);
        else
            AddUse(asFloat, true, depth);
        return;
    }
    if (t->pass != 2) return;
    // Both flags are read before either AddUse, which sets seen itself. A vreg typed as one class
    // gets the use there only; one typed as both or as neither gets it in both. Reading intSeen
    // after the first call would lose the float record in the last case.
    const bool intSeen = asInt->seen, floatSeen = asFloat->seen;
    if (intSeen || !floatSeen) AddUse(asInt, false, depth);
    if (floatSeen || !intSeen) AddUse(asFloat, true, depth);
}

// Needs t->loops filled and t->pass set beforehand. All operands of an instruction take the loop
// depth of its op byte.
int CountVRegUses(const uint8_t* ir, uint32_t length, VRegUseTable* t) {
    for (uint32_t pos = 0; pos < length;) {
        uint8_t op;
        int32_t n;
        if (!NextInstruction(ir, length, pos, &op, &n)) return 0;
        ForEachRegister(op, ir + pos + 1, [&](uint8_t v, OperandClass c, bool) {
            RecordVRegUse(t, pos, v,
                          c == USE_INT     ? VREG_USE_INT
                          : c == USE_FLOAT ? VREG_USE_FLOAT
                                           : VREG_USE_TYPED_LATER);
        });
        pos += 1 + uint32_t(n);
    }
    return 1;
}

int AnalyseVRegUses(const uint8_t* ir, uint32_t length, VRegUseTable* t) {
    std::memset(t, 0, sizeof *t);
    // An empty stream is well formed: it has no loops and leaves the table zeroed.
    if (length == 0) return 0;
    for (uint32_t pos = 0; pos < length;) {
        uint8_t op;
        int32_t n;
        if (!NextInstruction(ir, length, pos, &op, &n)) return -1;
        const uint32_t end = pos + 1 + uint32_t(n);
        // The loop distance is held in the last two operand bytes, so n > 1 makes sure both belong
        // to this instruction.
        if ((op == JIT_LOOP || op == JIT_CMP_LOOP) && n > 1) {
            // The distance counts back from the end of the instruction: one that ends at 40 with d
            // = 30 gives the range [10, 40).
            const uint32_t d = ReadJitU16(ir + end - 2);
            // A zero distance, or one reaching before the stream, records no loop. Loops past
            // MAX_JIT_LOOPS are dropped, which only lowers the depth and weight of the uses inside
            // them.
            if (d > 0 && d <= end && t->loopCount < MAX_JIT_LOOPS)
                t->loops[t->loopCount++] = {end - d, end};
        }
        pos = end;
    }
    // The loop op stands at the end of its range, so all loops must be known before counting
    // starts; a single forward walk would meet the body first and book it too shallow.
    t->pass = 1;
    if (!CountVRegUses(ir, length, t)) return -1;
    t->pass = 2;
    if (!CountVRegUses(ir, length, t)) return -1;
    return t->loopCount;
}

// Only a return of 1 leaves a usable plan. A malformed stream leaves it untouched, and running out
// of slots leaves the maps partly filled and the counts unset.
int PlanRegisters(const uint8_t* ir, uint32_t length, int intRegisters, int floatRegisters,
                  RegisterPlan* plan) {
    VRegUseTable t;
    if (AnalyseVRegUses(ir, length, &t) < 0) return 0;
    // 0 is a valid register index and slot number, so the maps are filled with 255 to mark vregs
    // without a home.
    std::memset(plan->intRegister, JIT_NO_HOME, sizeof plan->intRegister);
    std::memset(plan->floatRegister, JIT_NO_HOME, sizeof plan->floatRegister);
    std::memset(plan->intSpill, JIT_NO_HOME, sizeof plan->intSpill);
    std::memset(plan->floatSpill, JIT_NO_HOME, sizeof plan->floatSpill);
    int spills = 0;
    int assigned[2] = {0, 0};
    // Each class is ranked on its own, so a vreg seen in both gets a home in both maps.
    for (int cls = 0; cls < 2; cls++) {
        const int base = cls * 64;
        uint8_t list[64];
        const int n = SeenVRegs(t, base, list);
        // Stable insertion sort by descending weight: equal weights keep
        // ascending vreg order.
        for (int i = 1; i < n; i++) {
            const uint8_t v = list[i];
            int j = i;
            // With weights r0 = 3, r1 = 17 and r2 = 3 the order becomes r1, r0, r2. Given two
            // registers, r1 takes index 0, r0 takes index 1 and r2 goes to a spill slot.
            while (j > 0 && t.uses[base + list[j - 1]].weight < t.uses[base + v].weight) {
                list[j] = list[j - 1];
                j--;
            }
            list[j] = v;
        }
        int avail = cls == 0 ? intRegisters : floatRegisters;
        if (avail > 64) avail = 64;
        // With no register available, every seen vreg of the class is spilled.
        if (avail < 0) avail = 0;
        uint8_t* regs = cls == 0 ? plan->intRegister : plan->floatRegister;
        uint8_t* slots = cls == 0 ? plan->intSpill : plan->floatSpill;
        for (int i = 0; i < n; i++) {
            if (i < avail) {
                regs[list[i]] = uint8_t(i);
                assigned[cls]++;
            } else {
                // The limit covers both classes together, integers first: 40 integer spills leave
                // room for 24 float spills, and the next one fails the plan.
                if (spills >= 64) return 0;
                slots[list[i]] = uint8_t(spills++);
            }
        }
    }
    plan->intsAssigned = assigned[0];
    plan->floatsAssigned = assigned[1];
    plan->spillCount = spills;
    return 1;
}

// --- register pressure projections (statistics only) ---

namespace {

struct Spilled {
    int vregs;     // spilled vregs
    int hot;       // of which with loop uses
    unsigned acc;  // their uses
    unsigned loopAcc;
};

// Adds to the running totals, so one Spilled can collect the integer and then the float class.
void AddSpilled(Spilled& s, const VRegUse& u) {
    s.vregs++;
    s.hot += u.loopUses > 0;
    s.acc += u.uses;
    s.loopAcc += u.loopUses;
}

// Spilled when the vreg number reaches the class's register count.
void ProjectNow(const VRegUseTable& t, int base, int regs, Spilled& s) {
    // Gaps in the numbering cost registers here: with two registers and only vregs 0 and 5 seen, 5
    // counts as spilled, while ProjectList would spill neither.
    for (int v = 0; v < 64; v++) {
        if (t.uses[base + v].seen && v >= regs) AddSpilled(s, t.uses[base + v]);
    }
}

// Spilled when the list position reaches the register count; hot orders the
// list by descending weight first.
void ProjectList(const VRegUseTable& t, int base, int regs, bool hot, Spilled& s) {
    uint8_t list[64];
    const int n = SeenVRegs(t, base, list);
    // This exchange sort is not stable, so vregs of equal weight may come out in another order
    // than in PlanRegisters.
    if (hot) {
        for (int i = 0; i < n; i++) {
            for (int j = i + 1; j < n; j++) {
                if (t.uses[base + list[j]].weight > t.uses[base + list[i]].weight) {
                    const uint8_t x = list[i];
                    list[i] = list[j];
                    list[j] = x;
                }
            }
        }
    }
    for (int i = regs < 0 ? 0 : regs; i < n; i++) AddSpilled(s, t.uses[base + list[i]]);
}

// Register counts tried for the integer class only; the float class keeps its real count in both
// projections.
constexpr int HOT_PROJECTION_BUDGETS[] = {8, 10, 12, 14, 16, 20, 24, 32};
constexpr int NUMBER_PROJECTION_BUDGETS[] = {5, 6, 7, 8, 10, 14};

}  // namespace

void WriteRegisterPressure(FILE* out, bool perVreg, const char* name, uint32_t registerCount,
                           const uint8_t* ir, uint32_t length, int hasCalls, int intRegisters,
                           int floatRegisters, int spillCount) {
    VRegUseTable t;
    const int loops = AnalyseVRegUses(ir, length, &t);
    if (loops < 0) return;
    int nInt = 0, nFloat = 0, maxDepth = 0;
    // A vreg seen in both classes is counted in nInt and in nFloat.
    for (int i = 0; i < 128; i++) {
        if (!t.uses[i].seen) continue;
        (i < 64 ? nInt : nFloat)++;
        if (t.uses[i].maxDepth > maxDepth) maxDepth = t.uses[i].maxDepth;
    }
    if (perVreg) {
        for (int i = 0; i < 128; i++) {
            const VRegUse& u = t.uses[i];
            if (!u.seen) continue;
            // Index 70, for example, is float vreg 6. The reg or SPILL word compares that number
            // with the register count and does not consult the register plan.
            const int v = i & 63;
            const int regs = i < 64 ? intRegisters : floatRegisters;
            std::fprintf(out, "JITVREG\t%s\tr%d\t%s\t%s\tacc=%u\tloopAcc=%u\tdepth=%u\n", name, v,
                         i < 64 ? "int" : "float", v < regs ? "reg" : "SPILL", unsigned(u.uses),
                         unsigned(u.loopUses), unsigned(u.maxDepth));
        }
    }
    // Three policies are compared on the same counts: by vreg number, by position among the seen
    // vregs, and by position after sorting by weight.
    Spilled now{}, dense{}, hot{};
    ProjectNow(t, 0, intRegisters, now);
    ProjectNow(t, 64, floatRegisters, now);
    ProjectList(t, 0, intRegisters, false, dense);
    ProjectList(t, 64, floatRegisters, false, dense);
    ProjectList(t, 0, intRegisters, true, hot);
    ProjectList(t, 64, floatRegisters, true, hot);
    std::fprintf(
        out,
        "JITDENSE\t%s\thasCall=%d\tnInt=%d\tnFloat=%d\tspillNow=%d\tdenseSpill=%d\thotSpill=%d\t"
        "loopAccNow=%d\tdenseLoopAcc=%d\thotLoopAcc=%d\thotVregsNow=%d\thotVregsDense=%d\t"
        "hotVregsHot=%d\n",
        name, hasCalls, nInt, nFloat, now.vregs, dense.vregs, hot.vregs, int(now.loopAcc),
        int(dense.loopAcc), int(hot.loopAcc), now.hot, dense.hot, hot.hot);
    for (int budget : HOT_PROJECTION_BUDGETS) {
        Spilled s{};
        ProjectList(t, 0, budget, true, s);
        ProjectList(t, 64, floatRegisters, true, s);
        std::fprintf(
            out,
            "JITHOTPROJ\t%s\tbudget=%d\tspillVregs=%d\tspillHot=%d\tspillAcc=%d\tspillLoopAcc=%d\n",
            name, budget, s.vregs, s.hot, int(s.acc), int(s.loopAcc));
    }
    for (int budget : NUMBER_PROJECTION_BUDGETS) {
        Spilled s{};
        ProjectNow(t, 0, budget, s);
        // With 64 or more float registers no vreg number could reach the limit, so skipping the
        // call changes no total.
        if (floatRegisters <= 63) ProjectNow(t, 64, floatRegisters, s);
        std::fprintf(out,
                     "JITPROJ\t%s\thasCall=%d\tbudget=%d\tspillVregs=%d\tspillHot=%d\tspillAcc=%d\t"
                     "spillLoopAcc=%d\n",
                     name, hasCalls, budget, s.vregs, s.hot, int(s.acc), int(s.loopAcc));
    }
    // nSpill is the caller's figure, while the spill totals after it come from the by-number
    // projection, so they need not agree.
    std::fprintf(
        out,
        "JITSTAT\t%s\thasCall=%d\tregCount=%u\tnphysInt=%d\tnphysFloat=%d\tnSpill=%d\t"
        "spillVregs=%d\tspillHot=%d\tspillAcc=%d\tspillLoopAcc=%d\tloops=%d\tmaxDepth=%d\n",
        name, hasCalls, registerCount, intRegisters, floatRegisters, spillCount, now.vregs, now.hot,
        int(now.acc), int(now.loopAcc), loops, maxDepth);
}

void ProjectRegisterPressure(Value function, const uint8_t* ir, uint32_t length, int hasCalls,
                             int intRegisters, int floatRegisters, int spillCount) {
    static int statsMode = -1;  // 0 off, 1 on, 2 with the per-vreg lines
    // The environment is read once per process. A value starting with 2 adds the per-vreg lines;
    // any other value, even 0, turns on the plain statistics.
    if (statsMode < 0) {
        const char* v = std::getenv("PELKOR_JIT_STATS");
        statsMode = !v ? 0 : v[0] == '2' ? 2 : 1;
    }
    if (statsMode == 0) return;
    char name[129] = "<anon>";
    uint32_t registerCount = 0;
    if (const FunctionRecord* fn = GetFunctionRecord(function)) {
        if (fn->name && IsString(fn->name)) {
            const Cell* s = AsCell(fn->name);
            uint32_t n = StringLength(s);
            // Longer names are cut to 128 bytes, which leaves the last byte of the buffer for the
            // terminator.
            if (n > 128) n = 128;
            std::memcpy(name, StringBytes(s), n);
            name[n] = '\0';
        }
        if (fn->chunk) registerCount = fn->chunk->jitRegisterCount;
    }
    WriteRegisterPressure(stderr, statsMode == 2, name, registerCount, ir, length, hasCalls,
                          intRegisters, floatRegisters, spillCount);
}

}  // namespace pelkor
