// Reads and stores by index (arrays of the three forms, blocks, plain objects,
// string bytes), the growth of arrays by a store, element arithmetic, the
// block element rule, and the container lookup of the this-field array forms.
#include "vm/index.h"

#include <cstring>

#include "core/class.h"
#include "core/error.h"
#include "core/log.h"
#include "core/ops.h"
#include "core/print.h"
#include "core/slab.h"
#include "core/string.h"
#include "core/sysmem.h"
#include "vm/arith_slow.h"
#include "vm/fiber.h"
#include "vm/stack.h"
#include "vm/vm.h"

namespace pelkor {

namespace {

// Gives 0 when no fiber is current or it has no frame, the same number a frame holds before its
// first LINE.
int CurrentLine() {
    Fiber* f = g_rt.currentFiber;
    const CallFrame* frame = f ? TopFrame(f) : nullptr;
    return frame ? frame->line : 0;
}

// The store proper at a position below MAX_ITEMS, after the checks: grows the
// array when p is at or past the end.  Takes over value.
int StoreArrayAt(Cell* a, uint32_t p, Value value) {
    const uint32_t count = a->aux;
    if (p >= count) {
        if (p >= ArrayCapacity(a)) {
            // Doubles from the position, not from the old capacity, so a far store grows once: p =
            // 10 asks for 22 slots. The sum is done in 64 bits so that it cannot wrap before the
            // clamp, and since p is below MAX_ITEMS the clamped size still covers it.
            uint64_t want = 2 * uint64_t(p) + 2;
            if (want > MAX_ITEMS) want = MAX_ITEMS;
            if (!ReserveArray(FromCell(a), uint32_t(want))) {
                ReleaseValue(value);  // the allocator raised
                return 0;
            }
        }
        // Slots past the count hold nothing owned: fill the gap, clear p.
        if (IsTypedArray(a)) {
            // Clears the gap and slot p together: with a count of 3 and p = 5 that is slots 3 to
            // 5, 24 bytes. All bits zero reads as 0 in an int array and as 0.0 in a float one.
            std::memset(static_cast<int64_t*>(a->payloadB.p) + count, 0, size_t(p + 1 - count) * 8);
        } else {
            Value* items = static_cast<Value*>(a->payloadB.p);
            // Skipped positions read as nil. Slot p gets VALUE_NONE instead, because the store
            // below takes whatever it finds there as the old value and releases it; a leftover
            // word would be released as if it were owned.
            for (uint32_t i = count; i < p; i++) items[i] = NilValue();
            items[p] = VALUE_NONE;
        }
        // The count moves only once every new slot holds something valid, so a failed reservation
        // above leaves the length as it was.
        a->aux = p + 1;
    }
    // A typed array keeps the bare number and no reference, so the value taken over is released
    // here.
    if (IsTypedArray(a)) {
        StoreRawElement(a, p, value);
        ReleaseValue(value);
        return 1;
    }
    // A float-typed array holds no ints: a stored 3 becomes 3.0 before it reaches the slot.
    if ((a->type & TYPE_FLOAT) && IsInt(value)) {
        Value asFloat = MakeFloat(double(ValueToInt(value)));
        ReleaseValue(value);
        value = asFloat;
    }
    value = UnshareScalar(value);
    Value* items = static_cast<Value*>(a->payloadB.p);
    // The new value is in the slot before the old one is released, so the array never holds a
    // released value, whatever the release sets off.
    Value old = items[p];
    items[p] = value;
    ReleaseValue(old);
    return 1;
}

// The checks every array store makes before its position.
bool ArrayStoreAllowed(const Cell* a, Value value) {
    // On false the error is raised but the value has not been released; that is left to the
    // caller.
    if (a->flags & CELL_CONST) {
        RaiseError(ERR_CONST_ASSIGN);
        return false;
    }
    if (!ElementKindAllowed(a, value)) {
        RaiseError(ERR_TYPE_MISMATCH);
        return false;
    }
    return true;
}

// Writes one byte of a string.  A string held by anyone besides its holder
// (a constant, a map key, another variable) or an immortal one is copied first,
// so that nobody else sees the change; without a holder the copy has no one to
// go to and the store ends there.
void StoreStringByte(Value s, Value* holder, Value key, Value value) {
    Cell* c = AsCell(s);
    uint32_t p;
    // The position and the byte are both worked out before key and value are released, since
    // nothing may read them afterwards. Only the low 8 bits of the number are kept: 321 stores 65.
    const bool inRange = ResolveReadPosition(ValueToInt(key), c->aux, &p);
    const char byte = char(uint8_t(ValueToInt(value)));
    ReleaseTwoValues(key, value);
    if (!inRange) return;
    // A count of 1 means the holder is the sole owner, and then the bytes are changed in place.
    if (c->refCount != 1 || (c->flags & CELL_STATIC)) {
        if (!holder) return;
        Value copy = NewStringLazyHash(StringBytes(c), c->aux);
        if (!IsString(copy)) return;  // raised by the constructor
        Value old = *holder;
        *holder = copy;
        // The holder already has the copy when the original loses its reference. That release may
        // free the original, so c must move on to the copy before any byte is written.
        ReleaseValue(old);
        c = AsCell(copy);
    }
    char* bytes = (c->flags & CELL_INLINE) ? c->payloadB.bytes : static_cast<char*>(c->payloadB.p);
    bytes[p] = byte;
    // The contents changed, so a hash computed earlier no longer matches them and has to be
    // computed again before use.
    c->flags |= CELL_HASH_STALE;
}

// Picks the store by the kinds of container and key. The container is borrowed, while key and
// value are taken over, so a new branch must dispose of both on success and on failure. An array
// wants an int key; a block or a string accepts any number and cuts it to an int.
void StoreByIndex(Value c, Value* holder, Value key, Value value) {
    if (IsCellValue(c) && (AsCell(c)->flags & CELL_CONST)) {
        RaiseError(ERR_CONST_ASSIGN);
        ReleaseTwoValues(key, value);
        return;
    }
    if (IsArray(c) && IsInt(key)) {
        // SetArrayElement takes over the value only, so the key is released here.
        SetArrayElement(c, key, value);
        ReleaseValue(key);
        return;
    }
    if (IsBlock(c) && IsNumber(key)) {
        BlockSetElement(c, key, value);
        return;
    }
    if (IsObject(c) && IsString(key)) {
        SetMember(c, key, UnshareScalar(value));
        return;
    }
    if (IsString(c) && IsNumber(key)) {
        StoreStringByte(c, holder, key, value);
        return;
    }
    RaiseErrorWithType(ERR_NULL_PTR, "Cannot assign by index into value", c);
    ReleaseTwoValues(key, value);
}

}  // namespace

// Negative indexes count from the end: with 5 elements -1 gives 4, while -6 gives -1 and raises.
// An index equal to the count raises too, so an empty container refuses every index. The error
// names the index as the program wrote it, and *p is written only on success.
bool ResolveReadPosition(int64_t index, uint32_t count, uint32_t* p) {
    const int64_t at = index < 0 ? index + int64_t(count) : index;
    if (at < 0 || at >= int64_t(count)) {
        RaiseIndexError(index, count);
        return false;
    }
    *p = uint32_t(at);
    return true;
}

void ReleaseTwoValues(Value a, Value b) {
    ReleaseValue(a);
    ReleaseValue(b);
}

// --- reads ---

void IndexGet(Value c, Value key) {
    // Container and key are borrowed here, unlike in the stores. One value is pushed on each path,
    // except when the position or the block read fails: then an error is raised and the stack
    // stays as it was.
    uint32_t p;
    if (IsArray(c) && IsInt(key)) {
        const Cell* a = AsCell(c);
        if (ResolveReadPosition(ValueToInt(key), a->aux, &p))
            PushOperandOwned(ReadArrayElement(a, p));
        return;
    }
    if (IsBlock(c) && IsNumber(key)) {
        const Cell* b = AsCell(c);
        int64_t n;
        if (ResolveReadPosition(ValueToInt(key), b->aux, &p) && ReadBlockElement(b, p, &n))
            PushOperandOwned(MakeInt(n));
        return;
    }
    if (IsObject(c) && IsString(key)) {
        Value v = GetMemberByValue(c, key);
        // The member still belongs to the object, so it is pushed with a count of its own; the
        // freshly made results of the other branches are handed over. A member that is not there
        // reads as nil.
        PushOperand(v ? v : NilValue());
        return;
    }
    if (IsString(c) && IsNumber(key)) {
        const Cell* s = AsCell(c);
        // The byte goes through uint8_t because char may be signed: 0xE9 must give 233, not -23.
        if (ResolveReadPosition(ValueToInt(key), s->aux, &p))
            PushOperandOwned(MakeChar(uint8_t(StringBytes(s)[p])));
        return;
    }
    // Indexing nil with any key quietly gives nil, so a chain of reads through a missing element
    // does not raise.
    if (IsNil(c)) {
        PushOperandOwned(NilValue());
        return;
    }
    // This only logs; no exception is raised, and the program goes on with nil.
    LogError("Attempt to index non-indexable type '%s' for key '%s' at line %d\n", GetTypeName(c),
             GetTypeName(key), CurrentLine());
    PushOperandOwned(NilValue());
}

// --- stores ---

void IndexSet(Value container, Value key, Value value) {
    StoreByIndex(container, nullptr, key, value);
}

// The holder must stay valid for the whole call: a shared string is replaced in it by its changed
// copy.
void IndexSetHeld(Value* holder, Value key, Value value) {
    StoreByIndex(*holder, holder, key, value);
}

// Returns 1 when stored and 0 when an error was raised. The value is taken over either way, the
// key never.
int SetArrayElement(Value array, Value key, Value value) {
    Cell* a = AsCell(array);
    if (!ArrayStoreAllowed(a, value)) {
        ReleaseValue(value);
        return 0;
    }
    const int64_t index = ValueToInt(key);
    // Unlike a read, a store may land past the end. With 4 elements, -1 is slot 3, 6 grows the
    // array to 7, and -5 raises. The sum stays in 64 bits until the range test, so a huge index
    // cannot wrap into a valid slot.
    const int64_t p = index < 0 ? index + int64_t(a->aux) : index;
    if (p < 0 || p >= int64_t(MAX_ITEMS)) {
        RaiseIndexError(index, p < 0 ? int64_t(a->aux) : int64_t(MAX_ITEMS));
        ReleaseValue(value);
        return 0;
    }
    return StoreArrayAt(a, uint32_t(p), value);
}

// For a position already resolved: nothing here tests p, so the caller must keep it below
// MAX_ITEMS.
int SetArrayElementAt(Value array, uint32_t p, Value value) {
    Cell* a = AsCell(array);
    if (!ArrayStoreAllowed(a, value)) {
        ReleaseValue(value);
        return 0;
    }
    return StoreArrayAt(a, p, value);
}

// --- element arithmetic ---

void RawElementArith(Value array, uint32_t p, Value operand, int op) {
    Cell* a = AsCell(array);
    // Tested before the element is boxed, so there is nothing to release on this way out.
    if (RefuseZeroDivisor(uint32_t(op), operand)) return;
    Value boxed = BoxRawElement(a, p);
    Value r = ApplyBinaryOpReusing(boxed, operand, op, 1);
    ReleaseValue(boxed);
    // A nil result means the operator raised: the element stays as it was.
    if (a->flags & CELL_INT_ARRAY) {
        // An int array takes only an int result; a float one raises and leaves the element alone.
        // A float array takes either kind and widens an int, 3 to 3.0.
        if (IsInt(r)) {
            static_cast<int64_t*>(a->payloadB.p)[p] = ValueToInt(r);
        } else if (!IsNil(r)) {
            RaiseError(ERR_TYPE_MISMATCH);
        }
    } else if (IsNumber(r)) {
        static_cast<double*>(a->payloadB.p)[p] = ValueToFloat(r);
    } else if (!IsNil(r)) {
        RaiseError(ERR_TYPE_MISMATCH);
    }
    ReleaseValue(r);
}

void ElementArithValue(Value array, uint32_t p, int op, Value operand) {
    Cell* a = AsCell(array);
    if (IsTypedArray(a)) {
        RawElementArith(array, p, operand, op);
        return;
    }
    Value current = static_cast<Value*>(a->payloadB.p)[p];
    if (op == BINOP_ADD && current && operand) {
        // When the append succeeds, the element's own cell has grown and the slot already refers
        // to it, so no store follows. Otherwise the general operator below runs.
        const int appended = IsSmallInt(operand) ? AppendIntInPlace(current, SmallIntValue(operand))
                                                 : AppendStringInPlace(current, operand);
        if (appended) return;
    }
    if (RefuseZeroDivisor(uint32_t(op), operand)) return;
    Value r = ApplyBinaryOp(current, operand, op);
    if (CurrentFiberHasException()) {
        ReleaseValue(r);  // a failed operator leaves the element as it was
        return;
    }
    r = UnshareScalar(r);
    // The payload pointer is read again after the operator instead of being kept across it, so the
    // store goes to where the elements are now.
    Value* items = static_cast<Value*>(a->payloadB.p);
    Value old = items[p];
    items[p] = r;
    ReleaseValue(old);
}

void ElementArithConst(Value array, uint32_t p, int op, int8_t constant) {
    ElementArithValue(array, p, op, MakeInt(constant));
}

// --- block elements ---

bool ReadBlockElement(const Cell* b, uint32_t p, int64_t* out) {
    *out = 0;
    const uint32_t w = BlockWidth(b);
    const char* data = static_cast<const char*>(b->payloadA.p);
    // The offset is computed in 64 bits: element 3 of width 4 starts at byte 12. A block without
    // data yields a null address for the check below.
    const char* at = data ? data + uint64_t(p) * w : nullptr;
    if (!CheckMemoryAccess(at, w)) return false;
    switch (w) {
        // The narrow widths go through signed types, so a byte of 0xFF reads as -1. memcpy is used
        // because the address need not be aligned for the type.
        case 1: {
            int8_t v;
            std::memcpy(&v, at, 1);
            *out = v;
            return true;
        }
        case 2: {
            int16_t v;
            std::memcpy(&v, at, 2);
            *out = v;
            return true;
        }
        case 4: {
            int32_t v;
            std::memcpy(&v, at, 4);
            *out = v;
            return true;
        }
        case 8:
            std::memcpy(out, at, 8);
            return true;
        default:
            RaiseError(ERR_RUNTIME);
            return false;
    }
}

// The number is cut to the element's width without an error: at width 1, 300 is stored as 44, and
// 200 reads back as -56.
bool WriteBlockElement(Cell* b, uint32_t p, int64_t n) {
    const uint32_t w = BlockWidth(b);
    char* data = static_cast<char*>(b->payloadA.p);
    char* at = data ? data + uint64_t(p) * w : nullptr;
    if (!CheckMemoryAccess(at, w)) return false;
    // Any other width is refused before the copy; one above 8 would read past the end of n.
    if (w != 1 && w != 2 && w != 4 && w != 8) {
        RaiseError(ERR_RUNTIME);
        return false;
    }
    // Little-endian: the low w bytes of the int64 come first.
    std::memcpy(at, &n, w);
    return true;
}

bool BlockIntArith(int64_t a, int64_t b, int op, int64_t* out) {
    if (op < 0 || op > BINOP_USHR) {
        RaiseError(ERR_RUNTIME);
        return false;
    }
    return IntArithRaw(op, a, b, out);
}

// Takes over key and value and releases them even when the position is refused. It does not look
// at CELL_CONST; StoreByIndex has done so before calling.
void BlockSetElement(Value block, Value key, Value value) {
    Cell* b = AsCell(block);
    uint32_t p;
    if (ResolveReadPosition(ValueToInt(key), b->aux, &p))
        WriteBlockElement(b, p, ValueToInt(value));
    ReleaseTwoValues(key, value);
}

// A failed read also returns 0, so a caller that must tell it from a stored 0 has to look for the
// raised error.
int64_t BlockGet(const Cell* b, int64_t index) {
    uint32_t p;
    int64_t n = 0;
    if (ResolveReadPosition(index, b->aux, &p)) ReadBlockElement(b, p, &n);
    return n;
}

bool BlockPut(Cell* b, int64_t index, int64_t n) {
    // Frozen blocks refuse writes as every other store does.
    if (b->flags & CELL_CONST) {
        RaiseError(ERR_CONST_ASSIGN);
        return false;
    }
    uint32_t p;
    return ResolveReadPosition(index, b->aux, &p) && WriteBlockElement(b, p, n);
}

bool BlockArithAt(Cell* b, int64_t index, int op, int64_t operand) {
    if (b->flags & CELL_CONST) {
        RaiseError(ERR_CONST_ASSIGN);
        return false;
    }
    uint32_t p;
    int64_t element, result;
    // The write comes last, so a bad index, a failed read or a refused operator leaves the element
    // untouched.
    if (!ResolveReadPosition(index, b->aux, &p) || !ReadBlockElement(b, p, &element) ||
        !BlockIntArith(element, operand, op, &result))
        return false;
    if (p >= b->aux) {
        RaiseIndexError(index, b->aux);
        return false;
    }
    return WriteBlockElement(b, p, result);
}

// --- the container of the this-field array forms ---

bool ThisArrayByName(Value self, uint64_t hash, bool store, Value* container, Value** holder,
                     int* quickenSlot) {
    *quickenSlot = -1;
    *holder = nullptr;
    *container = VALUE_NONE;
    if (self == VALUE_NONE || IsNil(self)) {
        RaiseError(ERR_NULL_PTR);
        return false;
    }
    if (!IsInstance(self)) {
        // A value that is not an instance has no slot to point at, so the holder stays NULL and
        // the quicken slot -1.
        Value v = GetMember(self, hash);
        if (CurrentFiberHasException()) return false;
        *container = v ? v : NilValue();
        return true;
    }
    const Cell* inst = AsCell(self);
    Cell* cls = ClassById(InstanceClassId(inst));
    ClassMember* m =
        cls && cls->type == TYPE_CLASS ? FindClassMember(FromCell(cls), hash) : nullptr;
    // A store needs a declared field. A read is lenient: a missing member gives nil, and a member
    // of another kind gives its value without a holder.
    if (store && (!m || m->kind != MEMBER_FIELD)) {
        RaiseError(ERR_FIELD_UNDECLARED);
        return false;
    }
    if (!m) {
        *container = NilValue();
        return true;
    }
    if (m->kind != MEMBER_FIELD) {
        *container = m->value ? m->value : NilValue();
        return true;
    }
    *holder = ThisFieldHolder(self, m->slot);
    if (!*holder) {
        if (store) {
            RaiseError(ERR_RUNTIME);
            return false;
        }
        *container = NilValue();
        return true;
    }
    // Only a layout without class flags is rewritten into its slot form.
    if (InstanceClassFlags(inst) == 0) *quickenSlot = m->slot;
    *container = **holder;
    return true;
}

void StoreBySlotKey(Value container, Value* holder, Value key, Value value) {
    if (IsArray(container) && IsInt(key)) {
        SetArrayElement(container, key, value);
        return;
    }
    // The key is borrowed here but StoreByIndex releases it, so it is retained first. The array
    // path above never releases the key and needs no such count.
    RetainValue(key);
    StoreByIndex(container, holder, key, value);
}

bool ElementArithTarget(Value c, Value key, bool keyed, uint32_t index, uint32_t* p) {
    if (!IsArray(c) || (keyed && !IsInt(key))) {
        RaiseErrorWithType(ERR_INVALID_ARGUMENTS,
                           "Indexed arithmetic requires an array and integer index",
                           IsArray(c) ? key : c);
        return false;
    }
    const Cell* a = AsCell(c);
    if (a->flags & CELL_CONST) {
        RaiseError(ERR_CONST_ASSIGN);
        return false;
    }
    // Arithmetic needs an element that exists, so unlike a store it never grows the array. A key
    // may be negative and count from the end; the plain index is unsigned, so only its upper bound
    // is tested.
    if (keyed) return ResolveReadPosition(ValueToInt(key), a->aux, p);
    if (index >= a->aux) {
        RaiseIndexError(index, a->aux);
        return false;
    }
    *p = index;
    return true;
}

// The pointer leads into the instance's own slot run and holds no reference, so it must not
// outlive that run. NULL stands for a value that is not an instance, a slot past the field count,
// or an instance without a run.
Value* ThisFieldHolder(Value self, uint32_t slot) {
    if (!IsInstance(self)) return nullptr;
    const Cell* inst = AsCell(self);
    if (slot >= InstanceFieldCount(inst) || !inst->payloadB.p) return nullptr;
    // Each field lives in the first payload word of its cell in the slot run.
    return &static_cast<Cell*>(inst->payloadB.p)[slot].payloadA.u;
}

bool ThisArrayBySlot(Value self, uint32_t slot, Value** holder) {
    // A missing or nil self raises a null error, and *holder is then left unwritten; a self
    // without such a slot raises a runtime error instead.
    if (self == VALUE_NONE || IsNil(self)) {
        RaiseError(ERR_NULL_PTR);
        return false;
    }
    *holder = ThisFieldHolder(self, slot);
    if (!*holder) {
        RaiseError(ERR_RUNTIME);
        return false;
    }
    return true;
}

}  // namespace pelkor
