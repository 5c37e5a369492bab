// Float fields a loop keeps in registers (see loop_fields.h).
//
// A loop qualifies when it is entered only at its top, every back-edge in it
// goes to that top, and its operations run no other code: register
// arithmetic, branches, checks whose exits leave the function, field reads,
// and float field stores to fields it also reads.  All its field operations
// reach one receiver: this, or a parameter no operation of the function
// writes, whose class the entry checks.  Then only the loop's own stores can
// change those fields while it runs, and the value each store writes is the
// value a read after it finds: reads become register copies.  The entry's
// kind checks still cover the fields, since the read in front of the loop is
// one of the function's reads.
#include "jit/loop_fields.h"

#include <cstdlib>
#include <cstring>

#include "jit/ir.h"
#include "jit/regplan.h"

namespace pelkor {

namespace {

constexpr int kMaxCarried = 4;
constexpr int kMaxLoops = 8;
constexpr uint8_t kThis = CARRIED_THIS;
constexpr uint8_t kNoObject = 0xFE;
// Bytes of the read put in front of a loop: op, register, receiver, two hashes.
constexpr uint32_t kPreludeBytes = 19;

struct Carried {
    uint64_t classHash;  // 0 for a field of this
    uint64_t fieldHash;
    uint8_t vreg;  // the float register that holds the field in the loop
    bool read, stored;
};

struct Loop {
    uint32_t top, end;  // [top, end), entered only at top
    uint8_t object;     // a parameter register, or kThis
    int count;
    Carried fields[kMaxCarried];
};

int32_t LengthAt(const uint8_t* ir, uint32_t length, uint32_t p) {
    const int32_t len = JitIrInstructionLength(ir[p], ir, p + 1, length);
    if (len < 0 || p + 1 + uint32_t(len) > length) return -1;
    return len;
}

// Whether the op at p (operand length len) jumps; *target is where, or
// UINT32_MAX for a back-edge reaching before the stream.
bool JumpOf(const uint8_t* ir, uint32_t p, int32_t len, uint32_t* target) {
    return JitJumpTarget(ir, p, p + 1 + uint32_t(len), target);
}

// Operations that call nothing, release nothing and store no field (the
// table's flag), the back-edges, and the float field stores, which the loop
// check limits to carried fields.
bool RunsNothingElse(uint8_t op) {
    return (JIT_OP_TABLE[op][JIT_OP_FLAG_BYTE] & JIT_OPF_KEEPS_FIELDS) || IsJitBackJump(op) ||
           op == JIT_STORE_THIS_F || op == JIT_STORE_OBJ_F;
}

// The field an access op at p names: its receiver (kThis for this), class
// hash (0 for this) and field hash.  False for other ops.
bool FieldOf(const uint8_t* ir, uint32_t p, uint8_t* object, uint64_t* cls, uint64_t* field) {
    const uint8_t* o = ir + p + 1;
    switch (ir[p]) {
        case JIT_LOAD_THIS_I:
        case JIT_LOAD_THIS_F:
        case JIT_STORE_THIS_F:
            *object = kThis;
            *cls = 0;
            *field = ReadJitU64(o + 1);
            return true;
        case JIT_LOAD_OBJ_I:
        case JIT_LOAD_OBJ_F:
            *object = o[1];
            *cls = ReadJitU64(o + 2);
            *field = ReadJitU64(o + 10);
            return true;
        case JIT_STORE_OBJ_F:
            *object = o[0];
            *cls = ReadJitU64(o + 2);
            *field = ReadJitU64(o + 10);
            return true;
        default:
            return false;
    }
}

bool IsFloatRead(uint8_t op) { return op == JIT_LOAD_THIS_F || op == JIT_LOAD_OBJ_F; }
bool IsFloatStore(uint8_t op) { return op == JIT_STORE_THIS_F || op == JIT_STORE_OBJ_F; }

// The register a float store writes (its value operand).
uint8_t StoredValue(const uint8_t* ir, uint32_t p) {
    return ir[p] == JIT_STORE_THIS_F ? ir[p + 1] : ir[p + 2];
}

int FindCarried(const Loop& l, uint64_t cls, uint64_t field) {
    for (int i = 0; i < l.count; i++)
        if (l.fields[i].classHash == cls && l.fields[i].fieldHash == field) return i;
    return -1;
}

// Bit v set when some op of the stream writes integer register v (a call
// form counts as writing its first operand, its result).
bool WrittenIntRegisters(const uint8_t* ir, uint32_t length, uint64_t* written) {
    *written = 0;
    for (uint32_t p = 0; p < length;) {
        const int32_t len = LengthAt(ir, length, p);
        if (len < 0) return false;
        const uint8_t op = ir[p];
        const uint8_t* row = JIT_OP_TABLE[op];
        if (row[JIT_OP_FLAG_BYTE] & JIT_OPF_VARIABLE) {
            if (len >= 1 && ir[p + 1] < 64) *written |= uint64_t(1) << ir[p + 1];
        } else {
            const char* roles = JIT_OP_ROLES[op];
            uint32_t off = 0;
            for (int k = 0; k < 6 && row[k] != JOK_NONE && roles[k]; k++) {
                const uint8_t v = ir[p + 1 + off];
                if (row[k] == JOK_REG && roles[k] == 'd' && v < 64) *written |= uint64_t(1) << v;
                off += JIT_OPERAND_SIZE[row[k] & 7];
            }
        }
        p += 1 + uint32_t(len);
    }
    return true;
}

// Fills l's receiver and fields from the ops of [l.top, l.end); false when
// the loop does not qualify (the entry rule is checked by the caller).
bool CheckLoopBody(const uint8_t* ir, uint32_t length, uint8_t arity, uint64_t written, Loop* l) {
    l->object = kNoObject;
    l->count = 0;
    uint64_t intFields[8];
    int intCount = 0;
    for (uint32_t p = l->top; p < l->end;) {
        const int32_t len = LengthAt(ir, length, p);
        if (len < 0 || !RunsNothingElse(ir[p])) return false;
        uint32_t target = 0;
        if (IsJitBackJump(ir[p]) && (!JumpOf(ir, p, len, &target) || target != l->top))
            return false;
        uint8_t object = 0;
        uint64_t cls = 0, field = 0;
        if (FieldOf(ir, p, &object, &cls, &field)) {
            if (l->object == kNoObject) l->object = object;
            if (object != l->object) return false;  // two receivers may be one instance
            if (ir[p] == JIT_LOAD_THIS_I || ir[p] == JIT_LOAD_OBJ_I) {
                if (intCount == 8) return false;
                intFields[intCount++] = field;
            } else {
                int i = FindCarried(*l, cls, field);
                if (i < 0) {
                    if (l->count == kMaxCarried) return false;
                    i = l->count++;
                    l->fields[i] = {cls, field, 0, false, false};
                }
                if (IsFloatRead(ir[p])) l->fields[i].read = true;
                if (IsFloatStore(ir[p])) l->fields[i].stored = true;
            }
        }
        p += 1 + uint32_t(len);
    }
    if (l->count == 0) return false;
    if (l->object != kThis && (l->object >= arity || (written >> l->object & 1))) return false;
    for (int i = 0; i < l->count; i++) {
        // A store to a field the loop never reads is not covered by an
        // entry check: what it releases may be anything.
        if (!l->fields[i].read) return false;
        for (int j = 0; j < l->count; j++)
            if (j != i && l->fields[j].fieldHash == l->fields[i].fieldHash) return false;
        for (int k = 0; k < intCount; k++)
            if (intFields[k] == l->fields[i].fieldHash) return false;
    }
    return true;
}

// The loops of the stream that qualify, innermost regions entered only at
// their top; their count.
int FindLoops(const uint8_t* ir, uint32_t length, uint8_t arity, Loop* loops) {
    uint64_t written = 0;
    if (!WrittenIntRegisters(ir, length, &written)) return 0;
    int count = 0;
    for (uint32_t p = 0; p < length && count < kMaxLoops;) {
        const int32_t len = LengthAt(ir, length, p);
        if (len < 0) return 0;
        uint32_t top = 0;
        const uint32_t next = p + 1 + uint32_t(len);
        if (IsJitBackJump(ir[p]) && JumpOf(ir, p, len, &top) && top != UINT32_MAX) {
            // The region of a top ends after its last back-edge.
            uint32_t end = next;
            for (uint32_t q = next; q < length;) {
                const int32_t l = LengthAt(ir, length, q);
                if (l < 0) return 0;
                uint32_t t = 0;
                if (IsJitBackJump(ir[q]) && JumpOf(ir, q, l, &t) && t == top)
                    end = q + 1 + uint32_t(l);
                q += 1 + uint32_t(l);
            }
            bool known = false;
            for (int i = 0; i < count; i++) known = known || loops[i].top == top;
            Loop l = {};
            l.top = top;
            l.end = end;
            if (!known && CheckLoopBody(ir, length, arity, written, &l)) loops[count++] = l;
        }
        p = next;
    }
    // Entered only at the top: no jump from outside lands inside.
    int kept = 0;
    for (int i = 0; i < count; i++) {
        bool entered = false;
        for (uint32_t p = 0; p < length && !entered;) {
            const int32_t len = LengthAt(ir, length, p);
            uint32_t t = 0;
            const bool inside = p >= loops[i].top && p < loops[i].end;
            if (!inside && JumpOf(ir, p, len, &t) && t > loops[i].top && t < loops[i].end)
                entered = true;
            p += 1 + uint32_t(len);
        }
        if (!entered) loops[kept++] = loops[i];
    }
    return kept;
}

struct Fix {
    uint32_t field;  // output position of the 16-bit distance
    uint32_t next;   // output position after the jump
    uint32_t target;
    bool back;
    int loop;  // the carrying loop the jump lies in, -1 for none
};

void PutU64(uint8_t* out, uint32_t* n, uint64_t v) {
    for (int i = 0; i < 8; i++) out[(*n)++] = uint8_t(v >> (8 * i));
}

void PutPrelude(uint8_t* out, uint32_t* n, const Loop& l, const Carried& c) {
    if (l.object == kThis) {
        out[(*n)++] = JIT_LOAD_THIS_F;
        out[(*n)++] = c.vreg;
        PutU64(out, n, c.fieldHash);
        return;
    }
    out[(*n)++] = JIT_LOAD_OBJ_F;
    out[(*n)++] = c.vreg;
    out[(*n)++] = l.object;
    PutU64(out, n, c.classHash);
    PutU64(out, n, c.fieldHash);
}

int LoopAt(const Loop* loops, int count, uint32_t p) {
    for (int i = 0; i < count; i++)
        if (p >= loops[i].top && p < loops[i].end) return i;
    return -1;
}

// The copy: the reads in front of each loop at its top, reads in the loop
// as copies of the carried register, and each store followed by a copy
// into it.  Jumps from inside a loop to its top skip the reads in front.
uint8_t* Rewrite(const uint8_t* ir, uint32_t length, const Loop* loops, int count,
                 uint32_t* outLength, CarriedFields* carried) {
    uint32_t stores = 0;
    for (uint32_t p = 0; p < length;) {
        const int32_t len = LengthAt(ir, length, p);
        if (IsFloatStore(ir[p])) stores++;
        p += 1 + uint32_t(len);
    }
    const uint32_t capacity = length + 3 * stores + kPreludeBytes * kMaxCarried * kMaxLoops;
    auto* out = static_cast<uint8_t*>(std::malloc(capacity));
    auto* map = static_cast<uint32_t*>(std::malloc((size_t(length) + 1) * sizeof(uint32_t)));
    auto* fixes = static_cast<Fix*>(std::malloc((size_t(length) + 1) * sizeof(Fix)));
    uint32_t prelude[kMaxLoops] = {}, endAt[kMaxLoops] = {};
    if (!out || !map || !fixes) {
        std::free(out);
        std::free(map);
        std::free(fixes);
        return nullptr;
    }
    for (uint32_t i = 0; i <= length; i++) map[i] = UINT32_MAX;
    uint32_t n = 0, fixCount = 0;
    for (uint32_t p = 0; p < length;) {
        const int32_t len = LengthAt(ir, length, p);
        const uint32_t next = p + 1 + uint32_t(len);
        for (int i = 0; i < count; i++)
            if (loops[i].end == p) endAt[i] = n;
        for (int i = 0; i < count; i++) {
            if (loops[i].top != p) continue;
            prelude[i] = n;
            for (int k = 0; k < loops[i].count; k++)
                PutPrelude(out, &n, loops[i], loops[i].fields[k]);
        }
        map[p] = n;
        const int in = LoopAt(loops, count, p);
        uint8_t object = 0;
        uint64_t cls = 0, field = 0;
        const int carried = in >= 0 && FieldOf(ir, p, &object, &cls, &field)
                                ? FindCarried(loops[in], cls, field)
                                : -1;
        if (carried >= 0 && IsFloatRead(ir[p])) {
            out[n++] = JIT_FMOV;
            out[n++] = ir[p + 1];
            out[n++] = loops[in].fields[carried].vreg;
        } else {
            std::memcpy(out + n, ir + p, 1 + uint32_t(len));
            n += 1 + uint32_t(len);
            uint32_t target = 0;
            if (JumpOf(ir, p, len, &target))
                fixes[fixCount++] = {n - 2, n, target, IsJitBackJump(ir[p]), in};
            if (carried >= 0) {
                out[n++] = JIT_FMOV;
                out[n++] = loops[in].fields[carried].vreg;
                out[n++] = StoredValue(ir, p);
            }
        }
        p = next;
    }
    map[length] = n;
    for (int i = 0; i < count; i++)
        if (loops[i].end == length) endAt[i] = n;
    bool ok = true;
    for (uint32_t i = 0; i < fixCount && ok; i++) {
        const Fix& f = fixes[i];
        uint32_t target = f.target <= length ? map[f.target] : UINT32_MAX;
        for (int k = 0; k < count; k++)
            if (loops[k].top == f.target && f.loop != k) target = prelude[k];
        ok = target != UINT32_MAX && (f.back ? target <= f.next : target >= f.next);
        const uint32_t distance = f.back ? f.next - target : target - f.next;
        ok = ok && distance <= 0xFFFF;
        out[f.field] = uint8_t(distance);
        out[f.field + 1] = uint8_t(distance >> 8);
    }
    carried->count = 0;
    for (int i = 0; i < count; i++) {
        uint32_t at = prelude[i];
        for (int k = 0; k < loops[i].count; k++) {
            const Carried& c = loops[i].fields[k];
            carried->items[carried->count++] = {
                at,     map[loops[i].top], endAt[i],    loops[i].object,
                c.vreg, c.stored,          c.classHash, c.fieldHash};
            at += loops[i].object == kThis ? 10 : kPreludeBytes;
        }
    }
    std::free(map);
    std::free(fixes);
    if (!ok) {
        std::free(out);
        return nullptr;
    }
    *outLength = n;
    return out;
}

}  // namespace

uint8_t* CarryLoopFields(const uint8_t* ir, uint32_t length, uint8_t arity, uint32_t* outLength,
                         CarriedFields* carried) {
    static_assert(kMaxCarried * kMaxLoops <= MAX_CARRIED_FIELDS);
    carried->count = 0;
    if (!ir || length == 0) return nullptr;
    Loop loops[kMaxLoops];
    const int count = FindLoops(ir, length, arity, loops);
    if (count == 0) return nullptr;
    // Registers no op of the stream names.
    int highestFloat = -1, highestInt = -1;
    MeasureJitIr(ir, length, &highestFloat, &highestInt);
    int fresh = (highestFloat > highestInt ? highestFloat : highestInt) + 1;
    int used = 0;
    for (int i = 0; i < count; i++) {
        if (fresh + loops[i].count > MAX_JIT_VREGS) break;
        for (int k = 0; k < loops[i].count; k++) loops[i].fields[k].vreg = uint8_t(fresh++);
        used++;
    }
    if (used == 0) return nullptr;
    return Rewrite(ir, length, loops, used, outLength, carried);
}

}  // namespace pelkor
