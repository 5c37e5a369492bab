// Deep equality, comparison, the binary operators, object merging and deep
// copies, with the process-wide depth counters that stop runaway nesting.
#include "core/ops.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/class.h"
#include "core/error.h"
#include "core/function.h"
#include "core/hash.h"
#include "core/hashmap.h"
#include "core/object.h"
#include "core/print.h"
#include "core/slab.h"
#include "core/string.h"
#include "core/sysmem.h"
#include "core/utf8.h"

namespace pelkor {

// Every deep copy counts here.
int g_cloneDepth = 0;

namespace {

// Shared by ValuesEqual and CompareValues.
int g_compareDepth = 0;

// Indexed by operator number, so the order here must follow the BINOP constants. BinaryOpSpelling
// guards the range 0 to 11.
constexpr const char* kSpellings[12] = {"+", "-", "*", "/",  "%",  "^^",
                                        "&", "|", "^", "<<", ">>", ">>>"};

// Kind for operators: the tag's kind, or the cell's type with every array as Array.
inline uint32_t OpKind(Value v) {
    // NULL has kind 0. Typed arrays carry an element type beside the array bit, so they are
    // reduced to plain Array; this lets an int array meet a generic array in the same branch.
    if (v == 0) return 0;
    if (IsTagged(v)) return TAG_KIND[v & TAG_MASK];
    uint32_t t = AsCell(v)->type;
    return (t & TYPE_ARRAY) ? TYPE_ARRAY : t;
}
inline bool IsIntLike(uint32_t kind) {
    return kind == TYPE_INT || kind == TYPE_CHAR || kind == TYPE_BOOL;
}
inline bool IsNumericKind(uint32_t kind) { return IsIntLike(kind) || kind == TYPE_FLOAT; }

inline bool FiberHasException() {
    return g_cellHooks.fiberHasException && g_cellHooks.fiberHasException();
}

// Turns a three-way result into the answer of one operator: -1 gives 1 for CMP_LE and 0 for
// CMP_GE. Float pairs do not come through here, because a NaN pair has no order and a 0 would read
// as equal.
inline int Order(int cmp, int op) {
    switch (op) {
        case CMP_EQ:
            return cmp == 0;
        case CMP_NE:
            return cmp != 0;
        case CMP_LT:
            return cmp < 0;
        case CMP_GT:
            return cmp > 0;
        case CMP_LE:
            return cmp <= 0;
        case CMP_GE:
            return cmp >= 0;
        default:
            return 0;
    }
}

void RaiseOperatorError(const char* format, int op, Value a, Value b) {
    char message[160];
    std::snprintf(message, sizeof message, format, BinaryOpSpelling(op), GetTypeName(a),
                  GetTypeName(b));
    ThrowError(ERR_INVALID_ARGUMENTS, message);
}

// --- equality and comparison ---

int EqualInner(Value a, Value b);

// Element i as a Value; typed elements become numbers owned through *temp.
inline Value ElementAt(const Cell* array, uint32_t i, Value* temp) {
    // A typed slot holds a bare number, so a Value is made for it and the caller owns it through
    // temp. A generic element is borrowed and temp is NULL, so callers release temp in both cases,
    // after their last use of the element.
    if (IsTypedArray(array)) {
        *temp = GetArrayItem(FromCell(array), i);
        return *temp;
    }
    *temp = VALUE_NONE;
    return static_cast<const Value*>(array->payloadB.p)[i];
}

// Two int arrays or two float arrays compare raw storage without making Values. Mixed forms go
// through ValuesEqual, so an int array equals a generic array of the same Ints, but not a float
// array of the same numbers unless both are empty, since Int and Float are different kinds there.
int ArraysEqual(const Cell* a, const Cell* b) {
    if (a->aux != b->aux) return 0;
    uint32_t n = a->aux;
    if ((a->flags & b->flags & CELL_INT_ARRAY) != 0) {
        const auto* x = static_cast<const int64_t*>(a->payloadB.p);
        const auto* y = static_cast<const int64_t*>(b->payloadB.p);
        for (uint32_t i = 0; i < n; i++) {
            if (x[i] != y[i]) return 0;
        }
        return 1;
    }
    if ((a->flags & b->flags & CELL_FLOAT_ARRAY) != 0) {
        const auto* x = static_cast<const double*>(a->payloadB.p);
        const auto* y = static_cast<const double*>(b->payloadB.p);
        for (uint32_t i = 0; i < n; i++) {
            if (!(x[i] == y[i])) return 0;
        }
        return 1;
    }
    for (uint32_t i = 0; i < n && i < a->aux && i < b->aux; i++) {
        Value ta, tb;
        Value x = ElementAt(a, i, &ta), y = ElementAt(b, i, &tb);
        int equal = ValuesEqual(x, y);
        ReleaseValue(ta);
        ReleaseValue(tb);
        if (!equal) return 0;
    }
    return 1;
}

// With equal counts it is enough to look up the entries of one map in the other, and their order
// does not matter. Entries are matched by hash; the key Values are not compared.
int MapsEqual(const HashMap* a, const HashMap* b) {
    if (CountHashMapEntries(a) != CountHashMapEntries(b)) return 0;
    if (!a) return 1;
    uint32_t cursor = 0;
    while (HashMapEntry* e = NextHashMapEntry(const_cast<HashMap*>(a), &cursor)) {
        uint32_t at = MAP_SLOT_EMPTY;
        Value other = FindHashMapEntry(b, e->hash, &at);
        // The slot index, not the returned value, tells whether the entry exists: a stored NULL
        // would look the same as a missing entry.
        if (at == MAP_SLOT_EMPTY) return 0;
        if (!ValuesEqual(e->value, other)) return 0;
    }
    return 1;
}

int InstancesEqual(const Cell* a, const Cell* b) {
    if (InstanceClassId(a) != InstanceClassId(b)) return 0;
    uint32_t n = InstanceFieldCount(a);
    if (n != InstanceFieldCount(b)) return 0;
    const auto* x = static_cast<const Cell*>(a->payloadB.p);
    const auto* y = static_cast<const Cell*>(b->payloadB.p);
    for (uint32_t i = 0; i < n && x && y; i++) {
        if (!ValuesEqual(x[i].payloadA.u, y[i].payloadA.u)) return 0;
    }
    return 1;
}

// String equality on up-to-date hashes: a hash left stale by an in-place append
// is computed again first, so equal texts never differ by an old hash.
int StringsEqual(Cell* a, Cell* b) {
    // Lengths decide first, then the hashes. A hash of 0 proves nothing and falls through to the
    // bytes, as do equal hashes, so a collision cannot make two different texts equal.
    if (a->aux != b->aux) return 0;
    uint64_t ha = StringHash(a), hb = StringHash(b);
    if (ha != 0 && hb != 0 && ha != hb) return 0;
    return std::memcmp(StringBytes(a), StringBytes(b), a->aux) == 0;
}

// Byte order with length as the tie-break: "ab" comes before "abc" because the first 2 bytes match
// and 2 < 3, while "b" comes after "abc" on the first byte.
int StringOrder(const Cell* a, const Cell* b) {
    uint32_t n = a->aux < b->aux ? a->aux : b->aux;
    int c = std::memcmp(StringBytes(a), StringBytes(b), n);  // unsigned bytes
    if (c != 0) return c < 0 ? -1 : 1;
    return a->aux < b->aux ? -1 : (a->aux > b->aux ? 1 : 0);
}

int BlockOrder(const Cell* a, const Cell* b) {
    uint64_t sa = BlockByteSize(a), sb = BlockByteSize(b);
    uint64_t n = sa < sb ? sa : sb;
    int c = n ? std::memcmp(a->payloadA.p, b->payloadA.p, size_t(n)) : 0;
    if (c != 0) return c < 0 ? -1 : 1;
    return sa < sb ? -1 : (sa > sb ? 1 : 0);
}

// Strict by kind: Int 1 and Float 1.0 are unequal here, though CompareInner compares them as
// numbers. Identity comes first, so a NaN cell equals itself while two separate NaN cells do not.
// Kinds not listed, such as blocks and functions, are equal by identity alone.
int EqualInner(Value a, Value b) {
    if (a == b) return 1;
    if (a == 0 || b == 0) return 0;
    uint32_t kind = OpKind(a);
    if (kind != OpKind(b)) return 0;
    switch (kind) {
        case TYPE_INT:
        case TYPE_BOOL:
            return ValueToInt(a) == ValueToInt(b);
        case TYPE_CHAR:
            return GetCharCode(a) == GetCharCode(b);
        case TYPE_FLOAT:
            return AsCell(a)->payloadA.f == AsCell(b)->payloadA.f;
        case TYPE_STRING:
            return StringsEqual(AsCell(a), AsCell(b));
        case TYPE_ARRAY:
            return ArraysEqual(AsCell(a), AsCell(b));
        case TYPE_OBJECT:
        case TYPE_EXCEPTION:
            return MapsEqual(static_cast<HashMap*>(AsCell(a)->payloadB.p),
                             static_cast<HashMap*>(AsCell(b)->payloadB.p));
        case TYPE_INSTANCE:
            return InstancesEqual(AsCell(a), AsCell(b));
        case TYPE_STREAM:
            return uint32_t(AsCell(a)->payloadA.u) == uint32_t(AsCell(b)->payloadA.u);
        case TYPE_NIL:
            return 1;
        default:
            return 0;
    }
}

int OrderOf(Value a, Value b);

// Lexicographic order of two arrays: the first element pair where one is below
// the other decides; otherwise the shorter array is smaller.
int ArrayOrder(const Cell* a, const Cell* b) {
    // A pair with no order, such as a NaN with a number or a String with an Int, gives 0 and the
    // next pair decides: [NaN, 1] is below [5, 2] because 1 < 2.
    for (uint32_t i = 0; i < a->aux && i < b->aux; i++) {
        Value ta, tb;
        Value x = ElementAt(a, i, &ta), y = ElementAt(b, i, &tb);
        int cmp = OrderOf(x, y);
        ReleaseValue(ta);
        ReleaseValue(tb);
        if (cmp) return cmp;
    }
    return a->aux < b->aux ? -1 : (a->aux > b->aux ? 1 : 0);
}

// The three-way form of CompareValues' "<": -1 when a < b holds, 1 when b < a
// holds, 0 when neither does.  One call per element pair keeps the ordering of
// nested arrays linear where asking "<" both ways would double at every level.
int OrderInner(Value a, Value b) {
    if (a == b && !(IsFloat(a) && std::isnan(AsCell(a)->payloadA.f))) return 0;
    uint32_t ka = OpKind(a), kb = OpKind(b);
    if (IsNumericKind(ka) && IsNumericKind(kb)) {
        // Two int-like operands stay 64-bit integers, because a double cannot hold them all:
        // 9007199254740993 would turn into 9007199254740992 and the two would look equal.
        if (ka != TYPE_FLOAT && kb != TYPE_FLOAT) {
            int64_t x = ValueToInt(a), y = ValueToInt(b);
            return x < y ? -1 : (x > y ? 1 : 0);
        }
        double x = ValueToFloat(a), y = ValueToFloat(b);
        return x < y ? -1 : (y < x ? 1 : 0);
    }
    if (ka != kb || ka == 0) return 0;
    switch (ka) {
        case TYPE_STRING:
            return StringOrder(AsCell(a), AsCell(b));
        case TYPE_ARRAY:
            return ArrayOrder(AsCell(a), AsCell(b));
        case TYPE_BLOCK:
            return BlockOrder(AsCell(a), AsCell(b));
        default:
            return 0;
    }
}

int OrderOf(Value a, Value b) {
    if (g_compareDepth >= MAX_COMPARE_DEPTH) {
        RaiseError(ERR_NESTING);
        return 0;
    }
    g_compareDepth++;
    int r = OrderInner(a, b);
    g_compareDepth--;
    return r;
}

int CompareInner(Value a, Value b, int op) {
    // A Value is equal to itself without a walk through its contents. A NaN cell is left out and
    // goes on to the float comparison, since NaN is not equal even to itself.
    if (a == b && !(IsFloat(a) && std::isnan(AsCell(a)->payloadA.f))) {
        return op == CMP_EQ || op == CMP_LE || op == CMP_GE;
    }
    uint32_t ka = OpKind(a), kb = OpKind(b);
    if (IsNumericKind(ka) && IsNumericKind(kb)) {
        if (ka != TYPE_FLOAT && kb != TYPE_FLOAT) {
            int64_t x = ValueToInt(a), y = ValueToInt(b);
            return Order(x < y ? -1 : (x > y ? 1 : 0), op);
        }
        double x = ValueToFloat(a), y = ValueToFloat(b);
        return CompareByOp(op, x, y);
    }
    // Values of different kinds are unequal and have no order: != gives 1 and the other operators
    // give 0, so neither "a" < 1 nor "a" >= 1 holds.
    if (ka != kb || ka == 0) return op == CMP_NE;
    bool equality = op == CMP_EQ || op == CMP_NE;
    switch (ka) {
        case TYPE_STRING: {
            if (equality) return StringsEqual(AsCell(a), AsCell(b)) == (op == CMP_EQ);
            return Order(StringOrder(AsCell(a), AsCell(b)), op);
        }
        case TYPE_ARRAY: {
            if (equality) return ArraysEqual(AsCell(a), AsCell(b)) == (op == CMP_EQ);
            return Order(ArrayOrder(AsCell(a), AsCell(b)), op);
        }
        case TYPE_BLOCK: {
            const Cell* x = AsCell(a);
            const Cell* y = AsCell(b);
            if (equality) {
                // Equality needs the same count and width, not just the same bytes: 4 items of
                // width 2 and 8 of width 1 differ even when all 8 bytes match. BlockOrder ignores
                // the shape, so neither < nor > holds for that pair.
                bool same = x->aux == y->aux && BlockWidth(x) == BlockWidth(y) &&
                            (BlockByteSize(x) == 0 ||
                             std::memcmp(x->payloadA.p, y->payloadA.p, BlockByteSize(x)) == 0);
                return same == (op == CMP_EQ);
            }
            return Order(BlockOrder(x, y), op);
        }
        case TYPE_NIL:
            return op == CMP_EQ;
        // The remaining kinds compare by identity, and identical Values were answered above. Two
        // objects with the same members are therefore unequal here, while ValuesEqual looks inside
        // them.
        default:
            return op == CMP_NE;
    }
}

// --- operators ---

Value FloatOp(Value a, Value b, int op, int reuse, double x, double y) {
    double r;
    switch (op) {
        case BINOP_ADD:
            r = x + y;
            break;
        case BINOP_SUB:
            r = x - y;
            break;
        case BINOP_MUL:
            r = x * y;
            break;
        case BINOP_DIV:
            // A zero divisor raises instead of giving infinity or NaN; the test catches -0.0 as
            // well, because it compares equal to 0.0.
            if (y == 0.0) {
                RaiseError(ERR_DIV_BY_ZERO);
                return NilValue();
            }
            r = x / y;
            break;
        case BINOP_MOD:
            if (y == 0.0) {
                RaiseError(ERR_MOD_BY_ZERO);
                return NilValue();
            }
            r = std::fmod(x, y);
            break;
        default:
            r = std::pow(x, y);
            break;
    }
    return MakeFloatReusing(a, b, reuse, r);
}

}  // namespace

int64_t IntPower(int64_t base, int64_t exponent) {
    // A negative exponent gives the reciprocal cut to an integer: 1 stays 1, -1 gives -1 or 1 by
    // the exponent's lowest bit, and any other base gives 0, so 2 to the -1 is 0. A base of 0
    // raises no error.
    if (exponent < 0) {
        if (base == 1) return 1;
        if (base == -1) return (exponent & 1) ? -1 : 1;
        return 0;
    }
    uint64_t result = 1, b = uint64_t(base);
    // Square and multiply, one step per exponent bit. For 3 to the 5 (binary 101) the result takes
    // 3, b goes to 9 and then 81, and the last bit gives 3 * 81 = 243. Unsigned arithmetic makes
    // overflow wrap modulo 2^64 instead of being undefined.
    for (uint64_t e = uint64_t(exponent); e; e >>= 1) {
        if (e & 1) result *= b;
        b *= b;
    }
    return int64_t(result);
}

// Two's-complement arithmetic: unsigned where the signed form could overflow.
bool IntArithRaw(int op, int64_t x, int64_t y, int64_t* out) {
    const uint64_t ux = uint64_t(x), uy = uint64_t(y);
    switch (op) {
        case BINOP_ADD:
            *out = int64_t(ux + uy);
            return true;
        case BINOP_SUB:
            *out = int64_t(ux - uy);
            return true;
        case BINOP_MUL:
            *out = int64_t(ux * uy);
            return true;
        // INT64_MIN divided by -1 does not fit in 64 bits and is undefined in C++, so that pair is
        // answered by hand: the quotient wraps to INT64_MIN and the remainder is 0. After a zero
        // divisor out is left unset, so callers must check the returned bool.
        case BINOP_DIV:
            if (y == 0) {
                RaiseError(ERR_DIV_BY_ZERO);
                return false;
            }
            *out = (x == INT64_MIN && y == -1) ? INT64_MIN : x / y;
            return true;
        case BINOP_MOD:
            if (y == 0) {
                RaiseError(ERR_MOD_BY_ZERO);
                return false;
            }
            *out = (x == INT64_MIN && y == -1) ? 0 : x % y;
            return true;
        case BINOP_POW:
            *out = IntPower(x, y);
            return true;
        case BINOP_AND:
            *out = x & y;
            return true;
        case BINOP_OR:
            *out = x | y;
            return true;
        case BINOP_XOR:
            *out = x ^ y;
            return true;
        // Shift counts use their low 6 bits, since shifting a 64-bit value by 64 or more is
        // undefined: 1 << 65 gives 2. The signed >> keeps the sign, so -8 >> 1 is -4, while >>> in
        // the default case gives 9223372036854775804.
        case BINOP_SHL:
            *out = int64_t(ux << (uy & 63));
            return true;
        case BINOP_SHR:
            *out = x >> (uy & 63);
            return true;
        default:
            *out = int64_t(ux >> (uy & 63));
            return true;
    }
}

namespace {

Value IntOp(int64_t x, int64_t y, int op) {
    int64_t r;
    return IntArithRaw(op, x, y, &r) ? MakeInt(r) : NilValue();
}

Value CharConcat(Value a, Value b) {
    // UTF-8 takes at most 4 bytes a character, so two fit in the 8 bytes of the joined buffer.
    // That text is not terminated; its length is passed along instead.
    char first[5], second[5], both[8];
    int n1 = EncodeUtf8(GetCharCode(a), first);
    int n2 = EncodeUtf8(GetCharCode(b), second);
    std::memcpy(both, first, size_t(n1));
    std::memcpy(both + n1, second, size_t(n2));
    uint32_t n = uint32_t(n1 + n2);
    return NewStringWithHash(both, n, Xxh64(both, n, 0));
}

Value ArrayPlus(Value a, Value b) {
    // The left array is copied deeply, while generic elements of b are shared by reference; a
    // right side that is not an array is appended as one element. The copy keeps the left array's
    // form, so an int array plus a String raises a type mismatch in AppendToArray.
    Value copy = CloneValue(a);
    if (!IsArray(copy)) return copy;
    if (!IsArray(b)) {
        AppendToArray(copy, b, 1);
        return copy;
    }
    const Cell* source = AsCell(b);
    for (uint32_t i = 0; i < source->aux; i++) {
        if (IsTypedArray(source)) {
            // GetArrayItem returns an owned number, so the append takes it over (0); a generic
            // element is borrowed and needs a reference of its own (1).
            AppendToArray(copy, GetArrayItem(b, i), 0);
        } else {
            AppendToArray(copy, static_cast<const Value*>(source->payloadB.p)[i], 1);
        }
    }
    return copy;
}

// A text operand's bytes: a string's (or a named function's) own, else the text form.
void OperandText(Value v, char* buffer, const char** text, uint64_t* length) {
    // The text is borrowed and may point into a string cell or into buffer, so the operand and the
    // buffer must both outlive its use. The buffer needs at least 24 bytes.
    Value named = v;
    if (FunctionRecord* f = GetFunctionRecord(v)) {
        if (IsString(f->name)) named = f->name;
    }
    if (IsString(named)) {
        *text = StringBytes(AsCell(named));
        *length = AsCell(named)->aux;
        return;
    }
    *text = ValueToText(v, buffer, 24);
    *length = std::strlen(*text);
}

Value Concatenate(Value a, Value b) {
    char bufferA[24], bufferB[24];
    const char *ta, *tb;
    uint64_t la, lb;
    OperandText(a, bufferA, &ta, &la);
    OperandText(b, bufferB, &tb, &lb);
    // The sum is 64 bits wide, so two long texts cannot wrap it before the limit check. The extra
    // byte allocated below is for the terminator and is left out of the length and the hash.
    uint64_t total = la + lb;
    if (total > MAX_STRING_SIZE) {
        RaiseError(ERR_RUNTIME);
        return NilValue();
    }
    auto* bytes = static_cast<char*>(AllocMemory(size_t(total) + 1));
    if (!bytes) return NilValue();
    std::memcpy(bytes, ta, size_t(la));
    std::memcpy(bytes + la, tb, size_t(lb));
    bytes[total] = '\0';
    return NewStringAdopt(bytes, int32_t(total), Xxh64(bytes, size_t(total), 0));
}

inline bool Reusable(Value v) {
    return IsFloat(v) && AsCell(v)->refCount == 1 &&
           !(AsCell(v)->flags & (CELL_CONST | CELL_STATIC));
}

// --- deep copies ---

Value RefuseCopyAtLimit() {
    // Building the exception may itself copy field defaults: give it room.
    int saved = g_cloneDepth;
    g_cloneDepth = 0;
    RaiseError(ERR_NESTING);
    // The saved depth must come back, since the CloneValue calls still on the stack each take one
    // off when they return.
    g_cloneDepth = saved;
    return NilValue();
}

Value CloneTypedArray(const Cell* s) {
    Value copy = (s->flags & CELL_INT_ARRAY) ? NewIntArray(s->aux) : NewFloatArray(s->aux);
    if (!IsArray(copy)) return copy;
    Cell* c = AsCell(copy);
    c->type = s->type;
    if (s->aux) std::memcpy(c->payloadB.p, s->payloadB.p, size_t(s->aux) * 8);
    return copy;
}

Value CloneGenericArray(const Cell* s) {
    Value copy = NewArray(s->aux);
    if (!IsArray(copy)) return copy;
    Cell* c = AsCell(copy);
    // An exception already pending before the copy does not stop it; a new one does, and the array
    // returned then holds the elements done so far.
    bool pendingBefore = FiberHasException();
    // The source is read afresh each step: a copy may run destructors.
    for (uint32_t i = 0; i < s->aux && i < ArrayCapacity(c); i++) {
        Value element = CloneValue(static_cast<const Value*>(s->payloadB.p)[i]);
        static_cast<Value*>(c->payloadB.p)[i] = element;
        // The count goes up only after the slot is filled, so the copy is a valid array whenever
        // copying the next element runs other code.
        c->aux = i + 1;
        if (!pendingBefore && FiberHasException()) break;
    }
    return copy;
}

Value CloneObject(Value v) {
    Value copy = NewObject();
    if (!IsObject(copy)) return copy;
    auto* source = static_cast<HashMap*>(AsCell(v)->payloadB.p);
    auto* target = static_cast<HashMap*>(AsCell(copy)->payloadB.p);
    bool pendingBefore = FiberHasException();
    uint32_t cursor = 0;
    while (HashMapEntry* e = NextHashMapEntry(source, &cursor)) {
        // Key and hash are read out first and e is not touched once the value is copied, as that
        // copy may run destructors that change the source map.
        Value key = e->key;
        uint64_t hash = e->hash;
        Value value = CloneValue(e->value);
        if (!pendingBefore && FiberHasException()) {
            ReleaseValue(value);
            break;
        }
        // The entry's own hash: an entry without a key string keeps its key.
        Value keyCopy = key ? CloneValue(key) : VALUE_NONE;
        PutHashMapEntry(target, keyCopy, hash, value, 1);
    }
    return copy;
}

// The copy gets its own declared members, each defined again under its old hash and kind, with a
// NULL value becoming nil. The parent is shared through one more reference, not copied.
Value CloneClass(Value v) {
    Value copy = NewClass();
    ClassRecord* d = GetClassRecord(copy);
    ClassRecord* s = GetClassRecord(v);
    if (!d || !s) return copy;
    for (uint32_t i = 0; i < s->declaredCount; i++) {
        ClassMember m = s->declared[i];
        Value value = CloneValue(m.value ? m.value : NilValue());
        Value name = m.name ? CloneValue(m.name) : VALUE_NONE;
        DefineClassMember(copy, m.keyHash, MemberKind(m.kind), value, name);
    }
    d->parentHash = s->parentHash;
    d->classFlags = s->classFlags;
    RetainValue(s->parent);
    d->parent = s->parent;
    d->name = s->name ? CloneValue(s->name) : VALUE_NONE;
    return copy;
}

Value CloneInstance(Value v) {
    // The class is found by id and shared with the original; when the lookup finds no class, the
    // copy is nil.
    Cell* cls = ClassById(InstanceClassId(AsCell(v)));
    if (!cls || cls->type != TYPE_CLASS) return NilValue();
    Value copy = NewInstance(FromCell(cls));
    if (!IsInstance(copy)) return copy;
    bool pendingBefore = FiberHasException();
    uint32_t n = InstanceFieldCount(AsCell(v));
    if (InstanceFieldCount(AsCell(copy)) < n) n = InstanceFieldCount(AsCell(copy));
    for (uint32_t i = 0; i < n; i++) {
        const auto* slots = static_cast<const Cell*>(AsCell(v)->payloadB.p);
        Value field = slots ? slots[i].payloadA.u : VALUE_NONE;
        SetInstanceSlot(copy, int(i), CloneValue(field));
        if (!pendingBefore && FiberHasException()) break;
    }
    return copy;
}

// Blocks copy their bytes.
Value CloneBlock(const Cell* s) {
    Value copy = NewBlock(s->aux, BlockWidth(s));
    if (!IsBlock(copy)) return copy;
    uint64_t bytes = BlockByteSize(s);
    if (bytes && s->payloadA.p) std::memcpy(AsCell(copy)->payloadA.p, s->payloadA.p, size_t(bytes));
    return copy;
}

}  // namespace

const char* BinaryOpSpelling(int op) { return op >= 0 && op < 12 ? kSpellings[op] : "?"; }

// Elements, map values and fields come back through here, so the counter follows the nesting.
// Comparing two separate arrays that each contain themselves ends in a nesting error and 0 instead
// of a stack overflow.
int ValuesEqual(Value a, Value b) {
    if (g_compareDepth >= MAX_COMPARE_DEPTH) {
        RaiseError(ERR_NESTING);
        return 0;
    }
    g_compareDepth++;
    int r = EqualInner(a, b);
    g_compareDepth--;
    return r;
}

// Uses the strict ValuesEqual, so Float 1.0 is not found in an int array holding 1.
int ArrayContains(Value array, Value value) {
    if (!IsArray(array)) return 0;
    const Cell* c = AsCell(array);
    for (uint32_t i = 0; i < c->aux; i++) {
        Value temp;
        Value element = ElementAt(c, i, &temp);
        int equal = ValuesEqual(element, value);
        ReleaseValue(temp);
        if (equal) return 1;
    }
    return 0;
}

int CompareValuesSlow(Value a, Value b, int op) {
    if (g_compareDepth >= MAX_COMPARE_DEPTH) {
        RaiseError(ERR_NESTING);
        return 0;
    }
    if (op < CMP_EQ || op > CMP_GE) return 0;
    g_compareDepth++;
    int r = CompareInner(a, b, op);
    g_compareDepth--;
    return r;
}

Value ApplyBinaryOpReusing(Value a, Value b, int op, int reuse) {
    if (op < 0 || op > BINOP_USHR) {
        RaiseOperatorError("Operator '%s' is not supported between %s and %s", op, a, b);
        return NilValue();
    }
    if (op <= BINOP_POW && IsFloat(a) && IsFloat(b)) {
        return FloatOp(a, b, op, reuse, AsCell(a)->payloadA.f, AsCell(b)->payloadA.f);
    }
    uint32_t ka = OpKind(a), kb = OpKind(b);
    // The order of these cases matters. Two Chars join into a String, although Char plus Int adds
    // as integers. An array on the left takes any right side, but a String plus an array falls
    // through to Concatenate.
    if (op == BINOP_ADD) {
        if (ka == TYPE_CHAR && kb == TYPE_CHAR) return CharConcat(a, b);
        if (ka == TYPE_OBJECT && kb == TYPE_OBJECT) {
            Value copy = CloneValue(a);
            MergeObjectInto(copy, b);
            return copy;
        }
        if (ka == TYPE_ARRAY) return ArrayPlus(a, b);
    }
    if (IsIntLike(ka) && IsIntLike(kb)) return IntOp(ValueToInt(a), ValueToInt(b), op);
    // Int-like pairs have been handled above, so a Float operand of a bitwise or shift operator
    // ends in an error here rather than being cut to an integer.
    if (op >= BINOP_AND) {
        RaiseOperatorError("Operator '%s' requires integer operands (got %s and %s)", op, a, b);
        return NilValue();
    }
    if (IsNumericKind(ka) && IsNumericKind(kb)) {
        return FloatOp(a, b, op, reuse, ValueToFloat(a), ValueToFloat(b));
    }
    if (op == BINOP_ADD) return Concatenate(a, b);
    RaiseOperatorError("Operator '%s' is not supported between %s and %s", op, a, b);
    return NilValue();
}

Value MakeFloatReusing(Value a, Value b, int reuse, double d) {
    // Bit 1 of reuse offers a as the result cell and bit 2 offers b, with a tried first. The same
    // cell passed as both operands is not reused.
    if (a != b && reuse) {
        Value target = VALUE_NONE;
        if ((reuse & 1) && Reusable(a)) {
            target = a;
        } else if ((reuse & 2) && Reusable(b)) {
            target = b;
        }
        if (target) {
            AsCell(target)->payloadA.f = d;
            // One reference is the operand's, which its holder still releases, and one is the
            // result's. With a count of 1 that release would free the result.
            AsCell(target)->refCount = 2;
            return target;
        }
    }
    return MakeFloat(d);
}

void MergeObjectInto(Value target, Value source) {
    if (!IsObject(target) || !IsObject(source)) return;
    auto* from = static_cast<HashMap*>(AsCell(source)->payloadB.p);
    if (!from) return;
    Cell* t = AsCell(target);
    if (!t->payloadB.p) t->payloadB.p = NewHashMap();
    auto* to = static_cast<HashMap*>(t->payloadB.p);
    if (!to) return;
    uint32_t cursor = 0;
    while (HashMapEntry* e = NextHashMapEntry(from, &cursor)) {
        // Entries without a key or value are not merged. The others are shared, not copied: the
        // target gets its own reference to both before PutHashMapEntry takes them over.
        if (!e->key || !e->value) continue;
        Value key = e->key, value = e->value;
        RetainValue(key);
        RetainValue(value);
        PutHashMapEntry(to, key, e->hash, value, 1);
    }
}

// Guards clone_object with the depth counter. Containers copy their parts through here and not
// through clone_object, so each nesting level is counted.
Value CloneValue(Value v) {
    if (g_cloneDepth >= MAX_CLONE_DEPTH) return RefuseCopyAtLimit();
    g_cloneDepth++;
    Value copy = clone_object(v);
    g_cloneDepth--;
    return copy;
}

Value clone_object(Value v) {
    if (v == 0) return NilValue();
    switch (v & TAG_MASK) {
        case TAG_INT:
            return v;
        case TAG_BOOL:
            return MakeBool(ValueToBool(v));
        case TAG_CHAR:
            return MakeChar(GetCharCode(v));
        default:
            break;
    }
    Cell* c = AsCell(v);
    // Tested before the switch, because a typed array's type combines the array bit with the
    // element kind and would match none of the cases below.
    if (c->type & TYPE_ARRAY) return IsTypedArray(c) ? CloneTypedArray(c) : CloneGenericArray(c);
    switch (c->type) {
        case TYPE_NIL:
            return NilValue();
        case TYPE_BOOL:
            return MakeBool(ValueToBool(v));
        case TYPE_CHAR:
            return MakeChar(GetCharCode(v));
        case TYPE_INT:
            return MakeInt(c->payloadA.i);
        case TYPE_FLOAT:
            return MakeFloat(c->payloadA.f);
        case TYPE_STRING:
            return NewStringWithHash(StringBytes(c), c->aux, StringHash(c));
        case TYPE_OBJECT:
            return CloneObject(v);
        case TYPE_CLASS:
            return CloneClass(v);
        case TYPE_INSTANCE:
            return CloneInstance(v);
        case TYPE_BLOCK:
            return CloneBlock(c);
        // These are shared instead of copied: the caller gets one more reference to the same cell,
        // so a member set on a "copied" exception shows in the original too.
        case TYPE_FUNCTION:
        case TYPE_BUILTIN:
        case TYPE_MODULE:
        case TYPE_EXCEPTION:
            RetainValue(v);
            return v;
        default:
            std::printf("clone_object: unknown or unsupported type %d\n", int(c->type));
            return NilValue();
    }
}

}  // namespace pelkor
