// Indexing and block elements of the interpreter.  The inline halves here are
// the fast paths the handlers use directly; index.cpp (reads, stores, element
// arithmetic, block elements) holds the rest.  Every routine raises on the
// running fiber instead of returning an error code.
#pragma once

#include <cstdint>

#include "core/object.h"
#include "core/value.h"
#include "vm/frame.h"

namespace pelkor {

// --- array elements ---

// The element as an owned Value (raw arrays only).
inline Value BoxRawElement(const Cell* a, uint32_t p) {
    if (a->flags & CELL_INT_ARRAY) return MakeInt(static_cast<const int64_t*>(a->payloadB.p)[p]);
    return MakeFloat(static_cast<const double*>(a->payloadB.p)[p]);
}

// Converts the borrowed value into a raw array's element.
inline void StoreRawElement(Cell* a, uint32_t p, Value v) {
    if (a->flags & CELL_INT_ARRAY) {
        static_cast<int64_t*>(a->payloadB.p)[p] = ValueToInt(v);
    } else {
        static_cast<double*>(a->payloadB.p)[p] = ValueToFloat(v);
    }
}

// Element p of any array (p < count) as an owned Value; an empty element is NULL.
[[gnu::always_inline]] inline Value ReadArrayElement(const Cell* a, uint32_t p) {
    if (a->flags & CELL_INT_ARRAY) return MakeInt(static_cast<const int64_t*>(a->payloadB.p)[p]);
    if (a->flags & CELL_FLOAT_ARRAY) return MakeFloat(static_cast<const double*>(a->payloadB.p)[p]);
    Value v = static_cast<const Value*>(a->payloadB.p)[p];
    RetainValue(v);
    return v;
}

// Whether a typed array accepts the value: its allowed kinds are its type
// without the Array bit; NULL and untyped arrays accept anything, and a Float
// kind accepts ints as well.
inline bool ElementKindAllowed(const Cell* a, Value v) {
    const uint32_t kinds = a->type & 0xFFBF;
    if (kinds == 0 || v == VALUE_NONE) return true;
    uint32_t kind = KindOf(v);
    if (kind & TYPE_ARRAY) kind = TYPE_ARRAY;
    if (kind & kinds) return true;
    return (kinds & TYPE_FLOAT) && kind == TYPE_INT;
}

// An index as a position below count, negatives counted from the end; false
// after raising OutOfBounds with the index as given.
bool ResolveReadPosition(int64_t index, uint32_t count, uint32_t* p);

// Pushes container[key] (both borrowed); logs and pushes nil for containers
// that cannot be read by index.
void IndexGet(Value container, Value key);
// Stores value at container[key]; takes over key and value on every path.
void IndexSet(Value container, Value key, Value value);
// The same for a container held in *holder (a frame slot or a field): a shared
// string is copied into the holder before its byte is written.
void IndexSetHeld(Value* holder, Value key, Value value);
// The array case of IndexSet for an int key: const and kind checks, position,
// growth, store.  1 on success, 0 after raising (value released).
int SetArrayElement(Value array, Value key, Value value);
// The store of the constant-index forms: position p >= 0, same checks.
int SetArrayElementAt(Value array, uint32_t p, Value value);
// The store of the forms whose key is a frame slot (borrowed): SetArrayElement
// for an array and an int key, else the store by index; takes over value.
void StoreBySlotKey(Value container, Value* holder, Value key, Value value);
// The checks of ARITH_ELC .. ARITH_EIL: an array (frozen ones refused), an int
// key when keyed, else the constant index; the position below the count.
// false after raising.
bool ElementArithTarget(Value c, Value key, bool keyed, uint32_t index, uint32_t* p);
// ADD or SUB of a small int to an int array element that is a small int itself
// (nothing can overflow): done inline; false hands over to the full path.
inline bool FastIntElementArith(Value c, uint64_t p, int op, Value operand) {
    if (!IsCellValue(c) || !IsSmallInt(operand)) return false;
    Cell* a = AsCell(c);
    if ((a->flags & (CELL_INT_ARRAY | CELL_CONST)) != CELL_INT_ARRAY || p >= a->aux) return false;
    int64_t* e = static_cast<int64_t*>(a->payloadB.p) + p;
    if (!FitsSmallInt(*e)) return false;
    if (op == 0) {
        *e += SmallIntValue(operand);
    } else if (op == 1) {
        *e -= SmallIntValue(operand);
    } else {
        return false;
    }
    return true;
}
// A store by an in-range position into an unfrozen int array of a small int,
// or into an untyped array of a tagged value: done inline; false hands over.
[[gnu::always_inline]] inline bool FastArrayStore(Value c, uint64_t p, Value v) {
    Cell* a = AsCell(c);
    if ((a->flags & CELL_CONST) || p >= a->aux || !IsTagged(v)) return false;
    if (a->flags & CELL_INT_ARRAY) {
        if (!IsSmallInt(v)) return false;
        static_cast<int64_t*>(a->payloadB.p)[p] = SmallIntValue(v);
        return true;
    }
    if (a->type != TYPE_ARRAY) return false;
    Value* slot = static_cast<Value*>(a->payloadB.p) + p;
    Value old = *slot;
    *slot = v;
    ReleaseValue(old);
    return true;
}
// An index as a position of the array, negatives from the end; false when out
// of range.
[[gnu::always_inline]] inline bool ArrayPosition(const Cell* a, int64_t index, uint32_t* p) {
    const int64_t at = index < 0 ? index + int64_t(a->aux) : index;
    if (uint64_t(at) >= a->aux) return false;
    *p = uint32_t(at);
    return true;
}
// Releases the key and the value of a failed store.
void ReleaseTwoValues(Value a, Value b);

// Element arithmetic on a checked position: element = element OP operand.
void ElementArithConst(Value array, uint32_t p, int op, int8_t constant);
void ElementArithValue(Value array, uint32_t p, int op, Value operand);
void RawElementArith(Value array, uint32_t p, Value operand, int op);

// --- block elements ---

// Reads element p (p < count) by the block rule into *out; false after raising
// (a failed access check, or a width other than 1, 2, 4 or 8), *out then 0.
bool ReadBlockElement(const Cell* b, uint32_t p, int64_t* out);
// Writes the low bytes of n into element p (p < count); false after raising.
bool WriteBlockElement(Cell* b, uint32_t p, int64_t n);
// The integer operator of the block arithmetic (wrapping, shifts by n & 63);
// false after raising DivByZero, ModByZero or RuntimeError for a bad operator.
bool BlockIntArith(int64_t a, int64_t b, int op, int64_t* out);
// The block opcodes' element access, index negatives from the end.  A failed
// read raises and gives 0; the writes refuse frozen blocks (ConstAssign) and
// give false after raising.
int64_t BlockGet(const Cell* b, int64_t index);
bool BlockPut(Cell* b, int64_t index, int64_t n);
bool BlockArithAt(Cell* b, int64_t index, int op, int64_t operand);
// The block store of IndexSet: takes over key and value.
void BlockSetElement(Value block, Value key, Value value);

// --- the this-field array forms ---

// this.name as the container (borrowed): an instance's field, method or
// constant (nil when absent; stores require a field, else FieldUndeclared),
// or GetMember of any other this.  *holder is the field's place (NULL for
// anything but a field); *quickenSlot its slot when the instruction may be
// rewritten into its slot form, else -1.  false after raising.
bool ThisArrayByName(Value self, uint64_t hash, bool store, Value* container, Value** holder,
                     int* quickenSlot);
// The field slot of the rewritten forms: NullPtr for a NULL or nil this,
// RuntimeError when this is not an instance with that many fields.
bool ThisArrayBySlot(Value self, uint32_t slot, Value** holder);
// Where an instance keeps field slot i; NULL when it has no such field.
Value* ThisFieldHolder(Value self, uint32_t slot);

// --- frame slots ---

// Stores an owned value into slot i of the frame: slotsInUse raised to cover
// it, the previous value released (the very same word keeps one reference).
inline void StoreFrameSlot(CallFrame* frame, uint8_t i, Value v) {
    if (frame->slotsInUse <= i) frame->slotsInUse = uint8_t(i + 1);
    Value old = frame->slots[i];
    if (old == v) {
        ReleaseValue(v);
        return;
    }
    frame->slots[i] = v;
    ReleaseValue(old);
}

}  // namespace pelkor
