// Inlining of small leaf callees into their compiled callers (see inline.h).
//
// A call is replaced only when its callee has native code (the caller may
// call it natively) and its body holds only operations that run no other
// code.  The body's field reads, turned into reads of the receiver, become
// the caller's own: its entry checks their kinds as it checks those of its
// own reads, and where the caller cannot be compiled with them it is compiled
// from its own stream.  The receiver is the one the call would have passed:
// the caller's own receiver for a sibling method of the same class, the typed
// receiver register for a method of a named class (whose resolution already
// refuses overridden methods), whose class a parameter receiver must have as
// the call required.
#include "jit/inline.h"

#include <cstdlib>
#include <cstring>

#include "bytecode/chunk.h"
#include "jit/codegen.h"
#include "jit/ir.h"
#include "jit/jit_driver.h"

namespace pelkor {

namespace {

struct ByteOut {
    uint8_t* data;
    uint32_t length;
    uint32_t capacity;
    bool ok;
};

void Put(ByteOut* o, uint8_t byte) {
    if (!o->ok) return;
    if (o->length == o->capacity) {
        const uint32_t cap = o->capacity ? o->capacity * 2 : 256;
        auto* data = static_cast<uint8_t*>(std::realloc(o->data, cap));
        if (!data) {
            o->ok = false;
            return;
        }
        o->data = data;
        o->capacity = cap;
    }
    o->data[o->length++] = byte;
}

void PutBytes(ByteOut* o, const uint8_t* bytes, uint32_t n) {
    for (uint32_t i = 0; i < n; i++) Put(o, bytes[i]);
}

void PutU64(ByteOut* o, uint64_t v) {
    for (int i = 0; i < 8; i++) Put(o, uint8_t(v >> (8 * i)));
}

// A 16-bit jump field still to be written: its place in the output, the
// output position after its instruction, and the target in the numbering of
// the stream it came from.
struct JumpFix {
    uint32_t field;
    uint32_t next;
    uint32_t oldTarget;
    bool back;
};

struct FixList {
    JumpFix* items;
    uint32_t count;
    uint32_t capacity;
    bool ok;
};

void AddFix(FixList* l, JumpFix f) {
    if (!l->ok) return;
    if (l->count == l->capacity) {
        const uint32_t cap = l->capacity ? l->capacity * 2 : 16;
        auto* items = static_cast<JumpFix*>(std::realloc(l->items, cap * sizeof(JumpFix)));
        if (!items) {
            l->ok = false;
            return;
        }
        l->items = items;
        l->capacity = cap;
    }
    l->items[l->count++] = f;
}

// Writes each fix's distance from map (old position to output position,
// UINT32_MAX where no instruction starts); false when a target is not an
// instruction start or the distance does not fit.
bool ResolveFixes(const FixList& fixes, const uint32_t* map, uint32_t mapLength, ByteOut* out) {
    if (!fixes.ok || !out->ok) return false;
    for (uint32_t i = 0; i < fixes.count; i++) {
        const JumpFix& f = fixes.items[i];
        if (f.oldTarget >= mapLength || map[f.oldTarget] == UINT32_MAX) return false;
        const uint32_t target = map[f.oldTarget];
        if (f.back ? target > f.next : target < f.next) return false;
        const uint32_t distance = f.back ? f.next - target : target - f.next;
        if (distance > 0xFFFF) return false;
        out->data[f.field] = uint8_t(distance);
        out->data[f.field + 1] = uint8_t(distance >> 8);
    }
    return true;
}

// Operations an inlined body may hold: arithmetic, moves, forward branches,
// checked element and string reads, field reads and float or scalar field
// stores of the receiver, and returns.  Nothing that calls, releases, loops,
// reads the callee's own constants or reaches an object parameter's fields.
bool InlinableOp(uint8_t op) {
    // The operations that keep field copies, less the field reads (a method's
    // own are let through by its caller), and the element reads.
    const bool fieldRead = op == JIT_LOAD_THIS_I || op == JIT_LOAD_THIS_F || op == JIT_LOAD_OBJ_I ||
                           op == JIT_LOAD_OBJ_F;
    return ((JIT_OP_TABLE[op][JIT_OP_FLAG_BYTE] & JIT_OPF_KEEPS_FIELDS) && !fieldRead) ||
           IsJitElementRead(op) || op == JIT_RET;
}

bool IsThisFieldOp(uint8_t op) {
    return op == JIT_LOAD_THIS_I || op == JIT_LOAD_THIS_F || op == JIT_LOAD_THIS_OBJ ||
           op == JIT_STORE_THIS || op == JIT_STORE_THIS_F;
}

// One call being replaced.
struct Site {
    uint8_t op;        // JIT_CALL, JIT_THISCALL or JIT_OBJCALL
    uint8_t dest;      // the call's result register
    uint8_t receiver;  // the receiver register of JIT_OBJCALL
    int argc;
    const uint8_t* args;
    uint64_t classHash;  // the receiver's class of JIT_OBJCALL
    const FunctionRecord* callee;
};

uint32_t MaskOf(uint32_t m) { return m & ~uint32_t(PARAM_OPTIONAL); }

// Whether an op of the set writes its first register operand.
bool WritesFirst(uint8_t op) {
    switch (op) {
        case JIT_NOP:
        case JIT_CMP_JUMP:
        case JIT_FCMP_JUMP:
        case JIT_JUMP:
        case JIT_BOUNDS_CHECK:
        case JIT_BOUNDS_CHECKC:
        case JIT_RET:
        case JIT_STORE_THIS:
        case JIT_STORE_THIS_F:
            return false;
        default:
            return true;
    }
}

// What an inlinable body names: the highest integer and float register
// numbers, and the registers of each class it writes (bit v for v < 64).
struct BodyRegisters {
    int highestInt;
    int highestFloat;
    uint64_t writtenInts;
    uint64_t writtenFloats;
    bool readsThis;  // a field op of the receiver
};

// Fills *regs; false when the body cannot be inlined (an op outside the set,
// a this-field op without a receiver, a branch leaving the body or going
// back, no return at its end).
bool CheckCalleeBody(const uint8_t* ir, uint32_t length, bool method, BodyRegisters* regs) {
    *regs = {-1, -1, 0, 0, false};
    uint8_t lastOp = JIT_NOP;
    for (uint32_t p = 0; p < length;) {
        const uint8_t op = ir[p];
        const int32_t len = JitIrInstructionLength(op, ir, p + 1, length);
        if (len < 0 || p + 1 + uint32_t(len) > length) return false;
        if (!InlinableOp(op) && !(method && IsThisFieldOp(op))) return false;
        regs->readsThis = regs->readsThis || IsThisFieldOp(op);
        const uint32_t next = p + 1 + uint32_t(len);
        const int32_t jump = JitJumpOperandAt(op, len);
        if (jump >= 0) {
            // Forward only, and to an instruction inside the body: the body
            // ends with its return, so no path runs off its end.
            if (IsJitBackJump(op) || next + ReadJitU16(ir + p + 1 + jump) >= length) return false;
        }
        const uint8_t* row = JIT_OP_TABLE[op];
        uint32_t at = p + 1;
        for (int k = 0; k < 6 && row[k] != JOK_NONE; k++) {
            const uint8_t kind = row[k] & 7;
            const uint8_t v = ir[at];
            if (v >= 64 && (kind == JOK_REG || kind == JOK_FREG)) return false;
            if (kind == JOK_REG) {
                if (v > regs->highestInt) regs->highestInt = v;
                if (k == 0 && WritesFirst(op)) regs->writtenInts |= uint64_t(1) << v;
            } else if (kind == JOK_FREG) {
                if (v > regs->highestFloat) regs->highestFloat = v;
                if (k == 0 && WritesFirst(op)) regs->writtenFloats |= uint64_t(1) << v;
            }
            at += JIT_OPERAND_SIZE[kind];
        }
        lastOp = op;
        p = next;
    }
    return lastOp == JIT_RET;
}

// The registers of the caller: the highest integer and float numbers any
// operand names (a return's operand and every register of a call form count
// for both classes).
void CallerHighest(const uint8_t* ir, uint32_t length, int* highestInt, int* highestFloat) {
    *highestInt = *highestFloat = -1;
    auto both = [&](uint8_t v) {
        if (v > *highestInt) *highestInt = v;
        if (v > *highestFloat) *highestFloat = v;
    };
    for (uint32_t p = 0; p < length;) {
        const uint8_t op = ir[p];
        const int32_t len = JitIrInstructionLength(op, ir, p + 1, length);
        if (len < 0 || p + 1 + uint32_t(len) > length) {
            *highestInt = *highestFloat = MAX_JIT_VREGS;
            return;
        }
        const uint8_t* row = JIT_OP_TABLE[op];
        const uint8_t* o = ir + p + 1;
        if (row[JIT_OP_FLAG_BYTE] & JIT_OPF_VARIABLE) {
            // Result, receiver, count and registers: all read as registers.
            const int count = o[JitCallCountOffset(op)];
            both(o[0]);
            if (op == JIT_OBJCALL) both(o[1]);
            const int first = JitCallCountOffset(op) + 1;
            const int kinds = op == JIT_CALL_GENERIC || op == JIT_CALL_HOST ? count + 1 : 0;
            for (int i = 0; i < count; i++) both(o[first + kinds + i]);
        } else {
            uint32_t at = 0;
            for (int k = 0; k < 6 && row[k] != JOK_NONE; k++) {
                const uint8_t kind = row[k] & 7;
                if (kind == JOK_REG && op == JIT_RET)
                    both(o[at]);
                else if (kind == JOK_REG && o[at] > *highestInt)
                    *highestInt = o[at];
                else if (kind == JOK_FREG && o[at] > *highestFloat)
                    *highestFloat = o[at];
                at += JIT_OPERAND_SIZE[kind];
            }
        }
        p += 1 + uint32_t(len);
    }
}

// The callee of the direct call at p when it can be inlined, with the site
// filled in; null otherwise.
const FunctionRecord* InlinableCallee(Value caller, const uint8_t* ir, uint32_t p, uint32_t end,
                                      Site* site) {
    const uint8_t op = ir[p];
    if (op != JIT_CALL && op != JIT_THISCALL && op != JIT_OBJCALL) return nullptr;
    uint32_t q = p + 1;
    site->op = op;
    site->dest = ir[q++];
    site->receiver = op == JIT_OBJCALL ? ir[q++] : 0xFF;
    site->argc = ir[q++];
    site->args = ir + q;
    q += uint32_t(site->argc);
    if (q + 8 > end) return nullptr;
    const uint64_t h1 = ReadJitU64(ir + q);
    q += 8;
    const FunctionRecord* cr = GetFunctionRecord(caller);
    bool self = false;
    Value callee = VALUE_NONE;
    Value cls = VALUE_NONE;
    // Resolving may compile the callee, which reuses the one state.
    const X64CodegenState saved = g_x64;
    switch (op) {
        case JIT_CALL:
            callee = ResolveGlobalCallTarget(caller, h1, site->argc, &self);
            break;
        case JIT_THISCALL:
            callee = ResolveThisCallTarget(caller, h1, site->argc, &self);
            cls = cr->ownerClass;
            break;
        default:
            if (q + 8 > end) break;
            callee = ResolveObjectCallTarget(caller, h1, ReadJitU64(ir + q), site->argc);
            cls = LookupJitClass(cr, h1, true);
            site->classHash = h1;
            break;
    }
    g_x64 = saved;
    if (callee == VALUE_NONE || self || callee == caller) return nullptr;
    const FunctionRecord* r = GetFunctionRecord(callee);
    if (!r || !r->nativeInternalEntry) return nullptr;
    if (r->arity != site->argc || r->arity > MAX_CALL_ARGUMENTS) return nullptr;
    const bool method = (r->flags & FN_METHOD) && r->ownerClass;
    if ((op == JIT_CALL) == method) return nullptr;
    // The body names fields of its own class: the receiver must be of that
    // class itself, so each name means the same slot.
    if (method && (cls == VALUE_NONE || r->ownerClass != cls)) return nullptr;
    if (op == JIT_THISCALL && !GetClassRecord(cr->ownerClass)) return nullptr;
    const uint32_t result = MaskOf(uint32_t(r->resultType));
    if (r->resultType == -1 ||
        (result != TYPE_INT && result != TYPE_FLOAT && result != TYPE_BOOL && result != TYPE_CHAR))
        return nullptr;
    const Chunk* chunk = r->chunk;
    if (!chunk || !chunk->jitIr || chunk->irLength == 0 || chunk->irLength > MAX_INLINE_IR_BYTES)
        return nullptr;
    site->callee = r;
    return r;
}

// The caller's register for a register of the callee's body: a parameter
// the body never writes is the argument's own register, every other register
// moves up above the caller's.
struct Renumbering {
    uint8_t ints[64];
    uint8_t floats[64];
};

void MakeRenumbering(const Site& s, const BodyRegisters& regs, int intBase, int floatBase,
                     Renumbering* map) {
    for (int v = 0; v < 64; v++) {
        map->ints[v] = uint8_t(intBase + v);
        map->floats[v] = uint8_t(floatBase + v);
    }
    const FunctionRecord* r = s.callee;
    for (int i = 0; i < s.argc; i++) {
        const bool isFloat = MaskOf(r->paramTypes[i]) == TYPE_FLOAT;
        const uint64_t written = isFloat ? regs.writtenFloats : regs.writtenInts;
        if (!(written >> i & 1)) (isFloat ? map->floats : map->ints)[i] = s.args[i];
    }
}

// One op of the callee's body, with regs[k] in place of its register
// operand k (in the order of its row); this.f becomes receiver.f for a call
// on a typed receiver.  The output position of the op's operands.
uint32_t EmitBodyOp(const Site& s, uint8_t op, const uint8_t* o, int32_t len, const uint8_t* regs,
                    ByteOut* out) {
    if (s.op == JIT_OBJCALL && IsThisFieldOp(op)) {
        switch (op) {
            case JIT_LOAD_THIS_I:
            case JIT_LOAD_THIS_F:
            case JIT_LOAD_THIS_OBJ:
                Put(out, op == JIT_LOAD_THIS_I   ? JIT_LOAD_OBJ_I
                         : op == JIT_LOAD_THIS_F ? JIT_LOAD_OBJ_F
                                                 : JIT_LOAD_OBJ_OBJ);
                Put(out, regs[0]);
                Put(out, s.receiver);
                PutU64(out, s.classHash);
                PutU64(out, ReadJitU64(o + 1));
                break;
            case JIT_STORE_THIS:
                Put(out, JIT_STORE_OBJ);
                Put(out, s.receiver);
                Put(out, regs[0]);
                Put(out, o[1]);
                PutU64(out, s.classHash);
                PutU64(out, ReadJitU64(o + 2));
                break;
            default:  // JIT_STORE_THIS_F
                Put(out, JIT_STORE_OBJ_F);
                Put(out, s.receiver);
                Put(out, regs[0]);
                PutU64(out, s.classHash);
                PutU64(out, ReadJitU64(o + 1));
                break;
        }
        return out->length;
    }
    Put(out, op);
    const uint32_t start = out->length;
    PutBytes(out, o, uint32_t(len));
    const uint8_t* row = JIT_OP_TABLE[op];
    uint32_t at = 0;
    for (int k = 0; k < 6 && row[k] != JOK_NONE && out->ok; k++) {
        const uint8_t kind = row[k] & 7;
        if (kind == JOK_REG || kind == JOK_FREG) out->data[start + at] = regs[k];
        at += JIT_OPERAND_SIZE[kind];
    }
    return start;
}

// The callee's body in place of the call.
bool EmitInlinedBody(const Site& s, const Renumbering& map, ByteOut* out) {
    const FunctionRecord* r = s.callee;
    const uint8_t* ir = r->chunk->jitIr;
    const uint32_t length = r->chunk->irLength;
    const bool floatResult = MaskOf(uint32_t(r->resultType)) == TYPE_FLOAT;
    // The arguments into the parameters' registers, where the body writes them.
    for (int i = 0; i < s.argc; i++) {
        const bool isFloat = MaskOf(r->paramTypes[i]) == TYPE_FLOAT;
        const uint8_t to = (isFloat ? map.floats : map.ints)[i];
        if (to == s.args[i]) continue;
        Put(out, isFloat ? JIT_FMOV : JIT_MOV);
        Put(out, to);
        Put(out, s.args[i]);
    }
    auto* positions = static_cast<uint32_t*>(std::malloc((size_t(length) + 1) * sizeof(uint32_t)));
    if (!positions) return false;
    for (uint32_t i = 0; i <= length; i++) positions[i] = UINT32_MAX;
    FixList fixes = {nullptr, 0, 0, true};
    FixList exits = {nullptr, 0, 0, true};  // returns before the last: jumps to the end
    for (uint32_t p = 0; p < length;) {
        const uint8_t op = ir[p];
        const int32_t len = JitIrInstructionLength(op, ir, p + 1, length);
        const uint32_t next = p + 1 + uint32_t(len);
        const uint8_t* o = ir + p + 1;
        positions[p] = out->length;
        if (op == JIT_RET) {
            Put(out, floatResult ? JIT_FMOV : JIT_MOV);
            Put(out, s.dest);
            Put(out, (floatResult ? map.floats : map.ints)[o[0]]);
            if (next < length) {
                Put(out, JIT_JUMP);
                AddFix(&exits, {out->length, out->length + 2, 0, false});
                Put(out, 0);
                Put(out, 0);
            }
        } else {
            uint8_t regs[6] = {};
            const uint8_t* row = JIT_OP_TABLE[op];
            uint32_t at = 0;
            for (int k = 0; k < 6 && row[k] != JOK_NONE; k++) {
                const uint8_t kind = row[k] & 7;
                if (kind == JOK_REG) regs[k] = map.ints[o[at]];
                if (kind == JOK_FREG) regs[k] = map.floats[o[at]];
                at += JIT_OPERAND_SIZE[kind];
            }
            // A this-field op has its register first and no jump.
            const bool isFloatField = op == JIT_LOAD_THIS_F || op == JIT_STORE_THIS_F;
            if (IsThisFieldOp(op)) regs[0] = isFloatField ? map.floats[o[0]] : map.ints[o[0]];
            const uint32_t start = EmitBodyOp(s, op, o, len, regs, out);
            const int32_t jump = JitJumpOperandAt(op, len);
            if (jump >= 0)
                AddFix(&fixes,
                       {start + uint32_t(jump), out->length, next + ReadJitU16(o + jump), false});
        }
        p = next;
    }
    // The returns before the last leave for the position after the body.
    for (uint32_t i = 0; i < exits.count; i++) exits.items[i].oldTarget = length;
    positions[length] = out->length;
    const bool ok = exits.ok && ResolveFixes(fixes, positions, length + 1, out) &&
                    ResolveFixes(exits, positions, length + 1, out);
    std::free(fixes.items);
    std::free(exits.items);
    std::free(positions);
    return ok;
}

// A body without branches, emitted with each value in a register of its own
// while it lives (registers are shared once a value is dead): a float field
// read again after a store or a read of it takes the value it was given, so
// the stored value stays in a register instead of the body's one temporary
// being reused for every statement.  False, with nothing written, when the
// body has a branch or the registers run out.
constexpr int MAX_STRAIGHT_OPS = 48;

// The operations whose result may share a register with an operand that
// dies there, as the lowering's own temporaries do.
bool ReadsBeforeWriting(uint8_t op) {
    switch (op) {
        case JIT_MOV:
        case JIT_FMOV:
        case JIT_ARITH_II:
        case JIT_ARITH_IMM8:
        case JIT_ARITH_FF:
        case JIT_NEG_I:
        case JIT_NEG_F:
            return true;
        default:
            return false;
    }
}
constexpr int MAX_STRAIGHT_VALUES = 96;

struct StraightOp {
    uint32_t at;      // operand position in the callee's stream
    int16_t uses[6];  // value read at register operand k, -1 none
    int16_t def;      // value written by operand 0, -1 none
    bool dropped;     // a field read whose value is known
};

bool EmitStraightBody(const Site& s, int intBase, int floatBase, ByteOut* out) {
    const FunctionRecord* r = s.callee;
    const uint8_t* ir = r->chunk->jitIr;
    const uint32_t length = r->chunk->irLength;
    const bool floatResult = MaskOf(uint32_t(r->resultType)) == TYPE_FLOAT;
    StraightOp ops[MAX_STRAIGHT_OPS];
    int count = 0;
    // Values: their class, their last reading op, the caller register of an
    // argument (0xFF for a value the body makes).
    bool valueFloat[MAX_STRAIGHT_VALUES];
    int lastUse[MAX_STRAIGHT_VALUES];
    uint8_t external[MAX_STRAIGHT_VALUES];
    int values = 0;
    int16_t current[2][64];
    for (int c = 0; c < 2; c++)
        for (int v = 0; v < 64; v++) current[c][v] = -1;
    for (int i = 0; i < s.argc; i++) {
        const bool isFloat = MaskOf(r->paramTypes[i]) == TYPE_FLOAT;
        valueFloat[values] = isFloat;
        lastUse[values] = -1;
        external[values] = s.args[i];
        current[isFloat][i] = int16_t(values++);
    }
    // Float fields (by name hash) and the value each is known to hold.
    uint64_t knownField[8];
    int16_t knownValue[8];
    int known = 0;
    int16_t result = -1;
    for (uint32_t p = 0; p < length;) {
        const uint8_t op = ir[p];
        const int32_t len = JitIrInstructionLength(op, ir, p + 1, length);
        const uint8_t* o = ir + p + 1;
        if (JitJumpOperandAt(op, len) >= 0 || count == MAX_STRAIGHT_OPS) return false;
        StraightOp& x = ops[count];
        x.at = p + 1;
        x.def = -1;
        x.dropped = false;
        for (int k = 0; k < 6; k++) x.uses[k] = -1;
        const uint8_t* row = JIT_OP_TABLE[op];
        uint32_t at = 0;
        int defKind = -1;
        uint8_t defReg = 0;
        for (int k = 0; k < 6 && row[k] != JOK_NONE; k++) {
            const uint8_t kind = row[k] & 7;
            if (kind == JOK_REG || kind == JOK_FREG) {
                const bool isFloat = kind == JOK_FREG || (op == JIT_RET && floatResult);
                if (k == 0 && WritesFirst(op)) {
                    defKind = isFloat;
                    defReg = o[at];
                } else {
                    const int16_t v = current[isFloat][o[at]];
                    if (v < 0) return false;  // read before written: leave it to the plain copy
                    x.uses[k] = v;
                    lastUse[v] = count;
                }
            }
            at += JIT_OPERAND_SIZE[kind];
        }
        const bool fieldRead = op == JIT_LOAD_THIS_F;
        const bool fieldStore = op == JIT_STORE_THIS_F;
        const uint64_t field = fieldRead || fieldStore ? ReadJitU64(o + 1) : 0;
        int slot = -1;
        for (int i = 0; i < known; i++)
            if ((fieldRead || fieldStore) && knownField[i] == field) slot = i;
        if (fieldRead && slot >= 0) {
            x.dropped = true;
            current[1][defReg] = knownValue[slot];
        } else if (defKind >= 0) {
            if (values == MAX_STRAIGHT_VALUES) return false;
            valueFloat[values] = defKind == 1;
            lastUse[values] = -1;
            external[values] = 0xFF;
            x.def = int16_t(values);
            current[defKind][defReg] = int16_t(values++);
        }
        if ((fieldRead && slot < 0) || fieldStore) {
            const int16_t v = fieldRead ? x.def : x.uses[0];
            if (slot < 0 && known < 8) slot = known++;
            if (slot >= 0) {
                knownField[slot] = field;
                knownValue[slot] = v;
            }
        }
        if (op == JIT_RET) result = x.uses[0];
        count++;
        p += 1 + uint32_t(len);
    }
    if (result < 0) return false;
    // Registers: the lowest free one of its class above the caller's when a
    // value is made, free again after the op that reads it last (before it,
    // for the operations whose code reads their operands before writing).
    // The result goes straight into the call's register, which nothing in
    // the body reads unless it is an argument or the receiver.
    bool intoDest = external[result] == 0xFF && !(s.op == JIT_OBJCALL && s.dest == s.receiver);
    for (int i = 0; i < s.argc; i++) intoDest = intoDest && s.args[i] != s.dest;
    uint8_t reg[MAX_STRAIGHT_VALUES];
    uint64_t busy[2] = {0, 0};
    const int base[2] = {intBase, floatBase};
    ByteOut body = {nullptr, 0, 0, true};
    auto release = [&](const StraightOp& x, int i) {
        for (int k = 0; k < 6; k++) {
            const int16_t v = x.uses[k];
            if (v >= 0 && lastUse[v] == i && external[v] == 0xFF && v != result)
                busy[valueFloat[v]] &= ~(uint64_t(1) << reg[v]);
        }
    };
    for (int i = 0; i < count; i++) {
        const StraightOp& x = ops[i];
        const uint8_t op = ir[x.at - 1];
        if (x.dropped) continue;
        if (op == JIT_RET) {
            if (intoDest) continue;
            Put(&body, floatResult ? JIT_FMOV : JIT_MOV);
            Put(&body, s.dest);
            Put(&body, external[result] != 0xFF ? external[result] : reg[result]);
            continue;
        }
        uint8_t regs[6] = {};
        for (int k = 0; k < 6; k++) {
            const int16_t v = x.uses[k];
            if (v >= 0) regs[k] = external[v] != 0xFF ? external[v] : reg[v];
        }
        const bool readsFirst = ReadsBeforeWriting(op);
        if (readsFirst) release(x, i);
        if (x.def == result && intoDest) {
            reg[x.def] = s.dest;
            regs[0] = s.dest;
        } else if (x.def >= 0) {
            const int c = valueFloat[x.def];
            int n = base[c];
            while (n < MAX_JIT_VREGS && (busy[c] >> n & 1)) n++;
            if (n >= MAX_JIT_VREGS) {
                std::free(body.data);
                return false;
            }
            busy[c] |= uint64_t(1) << n;
            reg[x.def] = uint8_t(n);
            regs[0] = uint8_t(n);
            if (lastUse[x.def] < 0) busy[c] &= ~(uint64_t(1) << n);
        }
        const int32_t len = JitIrInstructionLength(op, ir, x.at, length);
        EmitBodyOp(s, op, ir + x.at, len, regs, &body);
        if (!readsFirst) release(x, i);
    }
    const bool ok = body.ok;
    if (ok) PutBytes(out, body.data, body.length);
    std::free(body.data);
    return ok;
}

}  // namespace

uint8_t* InlineLeafCalls(Value caller, const uint8_t* ir, uint32_t length, uint32_t* outLength,
                         Value* receiverClasses) {
    const FunctionRecord* cr = GetFunctionRecord(caller);
    if (!cr || !ir || length == 0) return nullptr;
    // The inlined bodies' registers start above every register of the caller.
    // Each body writes its registers before reading them, so all share them.
    int highestInt = -1, highestFloat = -1;
    CallerHighest(ir, length, &highestInt, &highestFloat);
    const int intBase = highestInt + 1, floatBase = highestFloat + 1;

    ByteOut out = {nullptr, 0, 0, true};
    FixList fixes = {nullptr, 0, 0, true};
    auto* map = static_cast<uint32_t*>(std::malloc((size_t(length) + 1) * sizeof(uint32_t)));
    bool ok = map != nullptr;
    int inlined = 0;
    for (uint32_t p = 0; ok && p < length;) {
        const uint8_t op = ir[p];
        const int32_t len = JitIrInstructionLength(op, ir, p + 1, length);
        if (len < 0 || p + 1 + uint32_t(len) > length) {
            ok = false;
            break;
        }
        const uint32_t next = p + 1 + uint32_t(len);
        map[p] = out.length;
        for (uint32_t q = p + 1; q < next; q++) map[q] = UINT32_MAX;
        Site site = {};
        const FunctionRecord* callee = InlinableCallee(caller, ir, p, next, &site);
        BodyRegisters regs = {};
        if (callee) {
            const bool method = site.op != JIT_CALL;
            const int arity = callee->arity;
            if (!CheckCalleeBody(callee->chunk->jitIr, callee->chunk->irLength, method, &regs) ||
                intBase + (regs.highestInt > arity - 1 ? regs.highestInt : arity - 1) >=
                    MAX_JIT_VREGS ||
                floatBase + (regs.highestFloat > arity - 1 ? regs.highestFloat : arity - 1) >=
                    MAX_JIT_VREGS)
                callee = nullptr;
        }
        if (callee) {
            // The receiver must be of the class the call resolved in, as the
            // call required (whether or not the body reads its fields).
            if (site.op == JIT_OBJCALL && site.receiver < cr->arity) {
                receiverClasses[site.receiver] = LookupJitClass(cr, site.classHash, true);
                // A body that reads none of its fields still reads the
                // receiver here, so the parameter keeps a home: the entry's
                // class check and the interpreted call it falls back on read it.
                if (!regs.readsThis) {
                    Put(&out, JIT_MOV);
                    Put(&out, uint8_t(intBase));
                    Put(&out, site.receiver);
                }
            }
            if (!EmitStraightBody(site, intBase, floatBase, &out)) {
                Renumbering renumbering;
                MakeRenumbering(site, regs, intBase, floatBase, &renumbering);
                ok = EmitInlinedBody(site, renumbering, &out);
            }
            inlined++;
        } else {
            Put(&out, op);
            const uint32_t start = out.length;
            PutBytes(&out, ir + p + 1, uint32_t(len));
            const int32_t jump = JitJumpOperandAt(op, len);
            if (jump >= 0) {
                const uint32_t d = ReadJitU16(ir + p + 1 + jump);
                const bool back = IsJitBackJump(op);
                if (back ? d > next : next + d > length) {
                    ok = false;
                    break;
                }
                AddFix(&fixes,
                       {start + uint32_t(jump), out.length, back ? next - d : next + d, back});
            }
        }
        p = next;
    }
    if (ok) {
        map[length] = out.length;
        ok = ResolveFixes(fixes, map, length + 1, &out);
    }
    std::free(fixes.items);
    std::free(map);
    if (!ok || !out.ok || inlined == 0) {
        std::free(out.data);
        return nullptr;
    }
    *outLength = out.length;
    return out.data;
}

}  // namespace pelkor
