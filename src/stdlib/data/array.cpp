// The Array module: typed-array creation, growth, insertion and removal,
// copies, slices and pieces, searching and equality, aggregates, the members
// that call a callback per element, the process-callback bridge members, and
// ordering (default order, predicate merge sort, keyed sort, binary search),
// distinct elements and shuffling.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/error.h"
#include "core/function.h"
#include "core/hash.h"
#include "core/hashmap.h"
#include "core/modules.h"
#include "core/object.h"
#include "core/ops.h"
#include "core/print.h"
#include "core/slab.h"
#include "core/string.h"
#include "core/sysmem.h"
#include "core/value.h"
#include "stdlib/data/callback.h"
#include "stdlib/data/process_bridge.h"
#include "vm/fiber.h"

namespace pelkor {

namespace {

// ---------------------------------------------------------------------------
// Array kinds and slots
// ---------------------------------------------------------------------------

constexpr uint32_t ELEMENT_MASK = ~uint32_t(TYPE_ARRAY);

// Raw arrays store plain int64 or double words with no tags and no references; the other arrays
// store Values that each own a reference. Most members below split on this.
inline bool IsIntArray(const Cell* c) { return (c->flags & CELL_INT_ARRAY) != 0; }
inline bool IsFloatArray(const Cell* c) { return (c->flags & CELL_FLOAT_ARRAY) != 0; }
inline bool IsRaw(const Cell* c) { return (c->flags & (CELL_INT_ARRAY | CELL_FLOAT_ARRAY)) != 0; }
// Four views of one store. Each slot is 8 bytes wide whatever the kind, so RawSlots can move or
// swap elements of any array, while the typed views need the kind checked first. The store can be
// null once ArrayShrinkToFit has run on an empty array.
inline int64_t* IntSlots(const Cell* c) { return static_cast<int64_t*>(c->payloadB.p); }
inline double* FloatSlots(const Cell* c) { return static_cast<double*>(c->payloadB.p); }
inline Value* ValueSlots(const Cell* c) { return static_cast<Value*>(c->payloadB.p); }
inline uint64_t* RawSlots(const Cell* c) { return static_cast<uint64_t*>(c->payloadB.p); }

// The element count; a nil (or any non-array) in place of an array is empty.
inline uint32_t CountOf(Value a) { return IsArray(a) ? AsCell(a)->aux : 0; }
// Zero means a generic array with no restriction on its elements.
inline uint32_t ElementKind(const Cell* c) { return c->type & ELEMENT_MASK; }

// The kind of a value for the element-kind test and the ordering: every
// array counts as Array alone.
inline uint32_t KindForTest(Value v) {
    // An empty slot counts as nil. This test has to come before the others so that VALUE_NONE is
    // not followed as a cell pointer.
    if (v == VALUE_NONE) return TYPE_NIL;
    if (IsTagged(v)) return TAG_KIND[v & TAG_MASK];
    const uint32_t t = AsCell(v)->type;
    return (t & TYPE_ARRAY) ? uint32_t(TYPE_ARRAY) : t;
}

// Whether v may be stored into an array of c's kind.
bool FitsElementKind(const Cell* c, Value v) {
    // The kind is a bit mask. A float array also takes ints, which RawFrom converts when they are
    // stored.
    const uint32_t kind = ElementKind(c);
    if (kind == 0) return true;
    if (IsFloatArray(c)) return IsNumber(v);
    return (KindForTest(v) & kind) != 0;
}

// A raw slot's value as a Value for storing into the other kind.
inline uint64_t RawFrom(const Cell* c, Value v) {
    // The result is the bit pattern to put into a raw slot, copied with memcpy since reading a
    // double through an integer pointer is undefined. The caller has already checked that v is a
    // number.
    if (IsIntArray(c)) {
        const int64_t n = ValueToInt(v);
        uint64_t bits;
        std::memcpy(&bits, &n, 8);
        return bits;
    }
    const double d = ValueToFloat(v);
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    return bits;
}

// The caller's argument keeps its own reference, so returning the same array needs one more.
inline Value ReturnSame(Value a) {
    RetainValue(a);
    return a;
}

// A new empty array of the same raw kind with room for n slots (at least 1).
Value NewRawLike(const Cell* c, uint32_t n) {
    // NewIntArray and NewFloatArray give an array whose count is already n, as ArrayCreate uses
    // them, so the count is reset here. On failure the non-array result is passed on for the
    // caller to test.
    Value r = IsIntArray(c) ? NewIntArray(n) : NewFloatArray(n);
    if (IsArray(r)) AsCell(r)->aux = 0;
    return r;
}

// A new array of the elements [from, to) of a: raw arrays give raw arrays of
// their kind, every other kind a generic array holding new references.  The
// store has room for max(to - from, minimum) elements.
Value CopyRange(Value a, uint32_t from, uint32_t to, uint32_t minimum = 0) {
    // Without the comparison, from above to would wrap around to a huge unsigned count.
    const uint32_t n = to > from ? to - from : 0;
    const uint32_t room = n > minimum ? n : minimum;
    if (!IsArray(a)) return NewArray(room);
    const Cell* c = AsCell(a);
    if (IsRaw(c)) {
        Value r = NewRawLike(c, room);
        if (!IsArray(r)) return r;
        // Copying nothing is skipped, as the source's store may be null.
        if (n) std::memcpy(RawSlots(AsCell(r)), RawSlots(c) + from, size_t(n) * 8);
        AsCell(r)->aux = n;
        return r;
    }
    Value r = NewArray(room);
    if (!IsArray(r)) return r;
    // The copy has the plain array type even when the source has an element kind; ArrayClone puts
    // the kind back. The count is set after the loop, once the slots up to it are filled.
    Value* dst = ValueSlots(AsCell(r));
    const Value* src = ValueSlots(c);
    for (uint32_t i = 0; i < n; i++) {
        dst[i] = src[from + i];
        RetainValue(dst[i]);
    }
    AsCell(r)->aux = n;
    return r;
}

// Normalises a position: negative counts from the end, then clamped to 0..count.
inline uint32_t ClampPosition(int64_t p, uint32_t count) {
    // With 5 elements, -2 becomes 3, -9 becomes -4 and then 0, and 7 becomes 5.
    if (p < 0) p += int64_t(count);  // count < 2^32: no overflow for negative p
    if (p < 0) return 0;
    if (p > int64_t(count)) return count;
    return uint32_t(p);
}

// The growth rule of an insertion into a full array.
bool GrowForOne(Value a) {
    // A store of 0 grows to 8, one of 8 to 16, and so on up to MAX_ITEMS. The doubling is done in
    // 64 bits so that it cannot wrap. An array already at the limit gives false. Success may have
    // moved the store, so slot pointers must be fetched afterwards.
    const Cell* c = AsCell(a);
    const uint32_t capacity = ArrayCapacity(c);
    if (c->aux < capacity) return true;
    uint64_t grown = capacity < 8 ? 8 : uint64_t(capacity) * 2;
    if (grown > MAX_ITEMS) grown = MAX_ITEMS;
    if (grown <= capacity) return false;
    return ReserveArray(a, uint32_t(grown)) == 1;
}

// Clamps a whole 64-bit count to 0..MAX_ITEMS.
inline uint32_t ClampItems(int64_t n) {
    if (n < 0) return 0;
    return n > int64_t(MAX_ITEMS) ? MAX_ITEMS : uint32_t(n);
}

// ---------------------------------------------------------------------------
// Creation and growth
// ---------------------------------------------------------------------------

Value ArrayCreate(Value* args, int count) {
    // A non-int, negative or too large size gives nil without raising. A second argument that is
    // missing or not an int means kind 0, a generic array.
    if (!IsInt(args[0])) return NilValue();
    const int64_t n = ValueToInt(args[0]);
    if (n < 0 || n > int64_t(MAX_ITEMS)) return NilValue();
    const int64_t kind = count > 1 && IsInt(args[1]) ? ValueToInt(args[1]) : 0;
    const uint32_t items = uint32_t(n);
    // The raw arrays are returned as they come, with their count already at items.
    if (kind == TYPE_INT) return NewIntArray(items);
    if (kind == TYPE_FLOAT) return NewFloatArray(items);
    Value fill = NilValue();
    uint32_t type = TYPE_ARRAY;
    switch (kind) {
        case TYPE_CHAR:
            fill = MakeChar(0);
            type |= TYPE_CHAR;
            break;
        case TYPE_STRING:
            fill = EmptyStringValue();
            type |= TYPE_STRING;
            break;
        case TYPE_BOOL:
            fill = VALUE_FALSE;
            type |= TYPE_BOOL;
            break;
        // A kind number without a case gives a generic array filled with nil.
        default:
            break;
    }
    Value r = NewArray(items);
    if (!IsArray(r)) return r;
    Cell* c = AsCell(r);
    // The element kind set here is what FitsElementKind later checks, so an append of another kind
    // to this array raises.
    c->type = type;
    Value* slots = ValueSlots(c);
    for (uint32_t i = 0; i < items; i++) slots[i] = fill;
    // The count goes up after the slots are filled, so it covers no unset slot.
    c->aux = items;
    return r;
}

Value ArrayReserve(Value* args, int) {
    const Value a = args[0];
    const int64_t n = ValueToInt(args[1]);
    if (!IsArray(a) || n < 0) return NilValue();
    // A request above MAX_ITEMS is cut to the limit rather than refused. The array's count does
    // not change.
    const uint32_t want = ClampItems(n);
    if (!ReserveArray(a, want)) return NilValue();
    const Cell* c = AsCell(a);
    // Spare slots from the count up to the requested room turn from VALUE_NONE into nil. The loop
    // stops at the smaller of capacity and request; raw arrays have no such marker and are
    // skipped.
    if (!IsRaw(c)) {
        const uint32_t capacity = ArrayCapacity(c);
        const uint32_t end = capacity < want ? capacity : want;
        Value* slots = ValueSlots(c);
        for (uint32_t i = c->aux; i < end; i++)
            if (slots[i] == VALUE_NONE) slots[i] = NilValue();
    }
    return VALUE_TRUE;
}

Value ArrayAppend(Value* args, int) {
    const Value a = args[0];
    if (!IsArray(a)) return NilValue();
    Cell* const c = AsCell(a);
    const Value v = args[1];
    // The common case on its own: an array of plain Values with room, and a
    // tagged value, which takes no reference and has nothing to unshare.
    if (c->type == TYPE_ARRAY && !IsRaw(c) && IsTagged(v) && c->aux < ArrayCapacity(c)) {
        // Writing the slot directly skips the kind check and the growth test, which the condition
        // above has already settled.
        ValueSlots(c)[c->aux++] = v;
        return ReturnSame(a);
    }
    // Checked before the append, so a refused value leaves the array unchanged.
    if (!FitsElementKind(c, v)) {
        RaiseError(ERR_TYPE_MISMATCH);
        return NilValue();
    }
    // The 1 goes with a borrowed value: args still owns v. Places that hand over an owned value,
    // such as AppendAllBoxed, pass 0.
    AppendToArray(a, args[1], 1);
    return ReturnSame(a);
}

// Stores v into an array slot that holds nothing.
void StoreNew(Cell* c, uint32_t i, Value v) {
    // Nothing is released, so calling this on a slot that still holds a reference would leak it.
    // The value must already fit the array's kind.
    if (IsRaw(c)) {
        RawSlots(c)[i] = RawFrom(c, v);
        return;
    }
    RetainValue(v);
    ValueSlots(c)[i] = UnshareScalar(v);
}

// Shared by InsertAt and SortedInsert. Position 0 to count is allowed, and inserting at count
// appends. Refusals come before any change, so the array is either fully updated or keeps its
// elements.
Value InsertValueAt(Value a, int64_t i, Value v) {
    if (!IsArray(a)) return NilValue();
    Cell* c = AsCell(a);
    if (i < 0 || i > int64_t(c->aux)) return NilValue();
    if (!FitsElementKind(c, v)) {
        RaiseError(ERR_TYPE_MISMATCH);
        return NilValue();
    }
    if (c->aux >= MAX_ITEMS) return NilValue();
    if (!GrowForOne(a)) return NilValue();
    // Fetched after GrowForOne, which may have moved the store.
    uint64_t* slots = RawSlots(c);
    const uint32_t at = uint32_t(i);
    // With 5 elements and at = 2 the last three slots move up by one. The references move with the
    // bits, so no counts change.
    std::memmove(slots + at + 1, slots + at, size_t(c->aux - at) * 8);
    // After the move this slot still has the bits of the element now at at + 1. Clearing it gives
    // StoreNew the empty slot it expects.
    slots[at] = 0;
    StoreNew(c, at, v);
    c->aux++;
    return ReturnSame(a);
}

Value ArrayInsertAt(Value* args, int) {
    return InsertValueAt(args[0], ValueToInt(args[1]), args[2]);
}

// Here i must be below the count, unlike in an insertion. Removing index 1 of 5 moves three slots
// down.
Value ArrayRemoveAt(Value* args, int) {
    const Value a = args[0];
    const int64_t i = ValueToInt(args[1]);
    if (!IsArray(a) || i < 0 || i >= int64_t(AsCell(a)->aux)) return NilValue();
    Cell* c = AsCell(a);
    uint64_t* slots = RawSlots(c);
    const uint32_t at = uint32_t(i);
    // Raw slots hold no reference, so there is nothing to release for them.
    const Value old = IsRaw(c) ? VALUE_NONE : ValueSlots(c)[at];
    std::memmove(slots + at, slots + at + 1, size_t(c->aux - at - 1) * 8);
    c->aux--;
    // The vacated last slot would otherwise repeat the bits of the element that moved down, a
    // reference the array does not own.
    slots[c->aux] = 0;
    // Released last, when the count and the slots are consistent again, since the release may free
    // the element.
    ReleaseValue(old);
    return VALUE_TRUE;
}

Value ArraySwap(Value* args, int) {
    const Value a = args[0];
    const int64_t i = ValueToInt(args[1]);
    const int64_t j = ValueToInt(args[2]);
    const int64_t n = CountOf(a);
    if (!IsArray(a) || i < 0 || j < 0 || i >= n || j >= n) return NilValue();
    uint64_t* slots = RawSlots(AsCell(a));
    // Swapping whole 8-byte slots works for each kind and changes no reference counts; i equal to
    // j is harmless.
    std::swap(slots[i], slots[j]);
    return ReturnSame(a);
}

// Releases every element and empties the array; the store is kept.
void ClearElements(Cell* c) {
    const uint32_t n = c->aux;
    // The count drops to 0 first and each slot is emptied before its value is released, so the
    // array does not show an element that is already being freed.
    c->aux = 0;
    // An empty array may have no store after ArrayShrinkToFit.
    if (!c->payloadB.p) return;
    if (!IsRaw(c)) {
        Value* slots = ValueSlots(c);
        for (uint32_t i = 0; i < n; i++) {
            const Value v = slots[i];
            slots[i] = VALUE_NONE;
            ReleaseValue(v);
        }
        return;
    }
    std::memset(c->payloadB.p, 0, size_t(n) * 8);
}

Value ArrayClear(Value* args, int) {
    if (IsArray(args[0])) ClearElements(AsCell(args[0]));
    return VALUE_TRUE;
}

Value ArrayShrinkToFit(Value* args, int) {
    const Value a = args[0];
    if (!IsArray(a)) return VALUE_TRUE;
    Cell* c = AsCell(a);
    // An empty array gives up its store altogether: null pointer, capacity 0. The next insertion
    // starts again at 8 through GrowForOne.
    if (c->aux == 0) {
        std::free(c->payloadB.p);
        c->payloadB.p = nullptr;
        c->payloadA.u = 0;
        return VALUE_TRUE;
    }
    if (ArrayCapacity(c) > c->aux) {
        void* smaller = ReallocMemory(c->payloadB.p, size_t(c->aux) * 8);
        // A failed reallocation leaves the old block valid, so the array just keeps it and the
        // member still answers true.
        if (smaller) {
            c->payloadB.p = smaller;
            c->payloadA.u = c->aux;
        }
    }
    return VALUE_TRUE;
}

Value ArrayCapacityMember(Value* args, int) {
    return MakeInt(IsArray(args[0]) ? int64_t(ArrayCapacity(AsCell(args[0]))) : 0);
}

// ---------------------------------------------------------------------------
// Copies, slices and pieces
// ---------------------------------------------------------------------------

Value ArraySubset(Value* args, int) {
    // Strict where ArraySlice clamps: a range that is empty or not wholly inside gives nil.
    // Comparing count - start with n avoids the overflow start + n could have. With 5 elements,
    // start 3 and n 3, the test 2 < 3 refuses.
    const Value a = args[0];
    const int64_t start = ValueToInt(args[1]);
    const int64_t n = ValueToInt(args[2]);
    const int64_t count = CountOf(a);
    if (!IsArray(a) || start < 0 || n < 1 || start >= count || count - start < n ||
        n > int64_t(MAX_ITEMS))
        return NilValue();
    return CopyRange(a, uint32_t(start), uint32_t(start + n));
}

Value ArraySlice(Value* args, int count) {
    const Value a = args[0];
    const uint32_t n = CountOf(a);
    // On 5 elements the positions -3 and -1 become 2 and 4, so elements 2 and 3 are copied. A
    // missing or nil end means the count.
    const uint32_t start = ClampPosition(ValueToInt(args[1]), n);
    const bool hasEnd = count > 2 && !IsNil(args[2]);
    const uint32_t end = hasEnd ? ClampPosition(ValueToInt(args[2]), n) : n;
    if (!IsArray(a)) return NewArray(0);
    // An end before the start gives an empty array, not an error.
    return CopyRange(a, start, end > start ? end : start);
}

Value ArrayTake(Value* args, int) {
    const Value a = args[0];
    const uint32_t n = CountOf(a);
    const int64_t want = ValueToInt(args[1]);
    // A count of zero or less takes nothing, and one past the end takes everything.
    const uint32_t keep = want <= 0 ? 0 : (want >= int64_t(n) ? n : uint32_t(want));
    return CopyRange(a, 0, keep);
}

// The capacity a result reaches when it starts at 8 and doubles while it is
// filled with n elements.
uint32_t DoublingCapacity(uint32_t n) {
    // For n = 20 the steps are 8, 16, 32; for n = 8 the result stays 8. The 64-bit variable keeps
    // the doubling from wrapping before the cap applies.
    uint64_t capacity = 8;
    while (capacity < n) capacity *= 2;
    return capacity > MAX_ITEMS ? MAX_ITEMS : uint32_t(capacity);
}

Value ArraySkip(Value* args, int) {
    const Value a = args[0];
    const uint32_t n = CountOf(a);
    const int64_t skip = ValueToInt(args[1]);
    // Clamping to 0..n keeps n - from below from wrapping.
    const uint32_t from = skip <= 0 ? 0 : (skip >= int64_t(n) ? n : uint32_t(skip));
    if (IsArray(a) && IsRaw(AsCell(a))) return CopyRange(a, from, n);
    // Generic results get spare room for later appends, raw ones just what they need. A nil
    // argument ends here with n = 0 and gives an empty array with room for 8.
    return CopyRange(a, from, n, DoublingCapacity(n - from));
}

Value ArrayChunk(Value* args, int) {
    const Value a = args[0];
    const int64_t size = ValueToInt(args[1]);
    if (!IsArray(a) || size < 1) {
        RaiseError(ERR_INVALID_ARGUMENTS);
        return NilValue();
    }
    const uint32_t n = AsCell(a)->aux;
    // A size past the count is one piece; this also keeps the arithmetic in range.
    const uint32_t piece = size >= int64_t(n) ? (n ? n : 1) : uint32_t(size);
    // Rounds up: 10 elements in pieces of 4 give (10 + 3) / 4 = 3 pieces of 4, 4 and 2. The sum is
    // formed in 64 bits so that it cannot wrap.
    const uint32_t pieces = n == 0 ? 0 : uint32_t((uint64_t(n) + piece - 1) / piece);
    Value r = NewArray(pieces);
    if (!IsArray(r)) return r;
    for (uint32_t k = 0; k < pieces; k++) {
        const uint32_t from = k * piece;  // below n
        const uint32_t to = n - from > piece ? from + piece : n;
        Value part = CopyRange(a, from, to);
        if (!IsArray(part)) {
            // Releasing r also releases the pieces already stored, as its count covers exactly
            // those.
            ReleaseValue(r);
            return NilValue();
        }
        ValueSlots(AsCell(r))[k] = part;
        // Raised step by step so that the count matches the filled slots whenever r has to be
        // released.
        AsCell(r)->aux = k + 1;
    }
    return r;
}

Value ArrayClone(Value* args, int) {
    const Value a = args[0];
    const uint32_t n = CountOf(a);
    Value r = CopyRange(a, 0, n);
    // CopyRange leaves the element kind off, so it is carried over here and the clone refuses the
    // same values as the source. The elements themselves are shared, not copied.
    if (IsArray(a) && IsArray(r) && !IsRaw(AsCell(a))) AsCell(r)->type = AsCell(a)->type;
    return r;
}

// Appends every element of a to the generic array r, raw elements boxed.
void AppendAllBoxed(Value r, Value a) {
    const uint32_t n = CountOf(a);
    // GetArrayItem returns an owned value and the 0 hands that reference to r. The count of a is
    // read again each round, so the index stays inside it.
    for (uint32_t i = 0; i < n && i < AsCell(a)->aux; i++) AppendToArray(r, GetArrayItem(a, i), 0);
}

// A result over MAX_ITEMS gives nil without raising, whereas ArrayFlatten raises for it.
Value ArrayConcat(Value* args, int) {
    const Value a = args[0];
    const Value b = args[1];
    const uint64_t total = uint64_t(CountOf(a)) + CountOf(b);
    if (total > MAX_ITEMS) return NilValue();
    if (IsArray(a) && IsArray(b) && IsRaw(AsCell(a)) &&
        (AsCell(a)->flags & (CELL_INT_ARRAY | CELL_FLOAT_ARRAY)) ==
            (AsCell(b)->flags & (CELL_INT_ARRAY | CELL_FLOAT_ARRAY))) {
        // Two raw arrays of the same kind are joined by copying their words. An int array with a
        // float array takes the generic path below, where the elements are boxed and stay ints and
        // floats.
        const Cell* ca = AsCell(a);
        Value r = NewRawLike(ca, uint32_t(total));
        if (!IsArray(r)) return r;
        Cell* cr = AsCell(r);
        // An empty side may have a null store, so its copy is skipped.
        if (ca->aux) std::memcpy(RawSlots(cr), RawSlots(ca), size_t(ca->aux) * 8);
        if (AsCell(b)->aux)
            std::memcpy(RawSlots(cr) + ca->aux, RawSlots(AsCell(b)), size_t(AsCell(b)->aux) * 8);
        cr->aux = uint32_t(total);
        return r;
    }
    Value r = NewArray(uint32_t(total));
    if (!IsArray(r)) return r;
    AppendAllBoxed(r, a);
    AppendAllBoxed(r, b);
    return r;
}

// Flattens one level: an array inside an inner array stays an element. The first pass sizes the
// result, the second fills it.
Value ArrayFlatten(Value* args, int) {
    const Value a = args[0];
    const uint32_t n = CountOf(a);
    uint64_t total = 0;
    for (uint32_t i = 0; i < n; i++) {
        const Value e = IsRaw(AsCell(a)) ? VALUE_NONE : ValueSlots(AsCell(a))[i];
        // An inner array counts its elements and anything else counts 1: [1, [2, 3], []] gives 1 +
        // 2 + 0 = 3. The sum is 64-bit because the same big array may appear many times.
        total += IsArray(e) ? AsCell(e)->aux : 1;
    }
    if (total > MAX_ITEMS) {
        RaiseError(ERR_SIZE_LIMIT);
        return NilValue();
    }
    Value r = NewArray(uint32_t(total));
    if (!IsArray(r)) return r;
    for (uint32_t i = 0; i < n; i++) {
        Value e = GetArrayItem(a, i);
        if (IsArray(e)) {
            AppendAllBoxed(r, e);
            // AppendAllBoxed took references of its own for the inner elements, so the one on the
            // inner array is dropped here; a plain element is handed over instead.
            ReleaseValue(e);
        } else {
            AppendToArray(r, e, 0);
        }
    }
    return r;
}

Value ArrayZip(Value* args, int) {
    const Value a = args[0];
    const Value b = args[1];
    const uint32_t na = CountOf(a), nb = CountOf(b);
    // The surplus of the longer array is ignored, so zipping 3 elements with 5 gives 3 pairs. A
    // nil argument counts as empty.
    const uint32_t n = na < nb ? na : nb;
    Value r = NewArray(n);
    if (!IsArray(r)) return r;
    for (uint32_t i = 0; i < n; i++) {
        Value pair = NewArray(2);
        if (!IsArray(pair)) {
            ReleaseValue(r);
            return NilValue();
        }
        ValueSlots(AsCell(pair))[0] = GetArrayItem(a, i);
        ValueSlots(AsCell(pair))[1] = GetArrayItem(b, i);
        // Both slots are filled before the count says so, and the pair then passes to r without
        // another reference.
        AsCell(pair)->aux = 2;
        ValueSlots(AsCell(r))[i] = pair;
        AsCell(r)->aux = i + 1;
    }
    return r;
}

Value ArrayReverse(Value* args, int) {
    const Value a = args[0];
    if (!IsArray(a)) return NilValue();
    const Cell* c = AsCell(a);
    // Reverses in place by swapping words, which needs no reference changes. The test also skips
    // an empty array, whose store may be null.
    if (c->aux > 1) std::reverse(RawSlots(c), RawSlots(c) + c->aux);
    return ReturnSame(a);
}

Value ArrayFill(Value* args, int count) {
    const Value a = args[0];
    const Value v = args[1];
    if (!IsArray(a)) return NilValue();
    Cell* c = AsCell(a);
    const uint32_t n = c->aux;
    uint32_t start = 0, end = n;
    // An end is looked at just when a start is given. Both follow ClampPosition, so negative
    // positions count from the end, and an end at or before the start fills nothing.
    if (count > 2 && !IsNil(args[2])) {
        start = ClampPosition(ValueToInt(args[2]), n);
        end = count > 3 && !IsNil(args[3]) ? ClampPosition(ValueToInt(args[3]), n) : n;
    }
    if (IsRaw(c)) {
        // The value is checked and converted once, before any slot changes. An int array takes
        // ints alone; a float array takes either number.
        if (IsIntArray(c) ? !IsInt(v) : !IsNumber(v)) {
            RaiseError(ERR_TYPE_MISMATCH);
            return NilValue();
        }
        const uint64_t bits = RawFrom(c, v);
        for (uint32_t i = start; i < end; i++) RawSlots(c)[i] = bits;
        return ReturnSame(a);
    }
    for (uint32_t i = start; i < end; i++) {
        const Value old = ValueSlots(c)[i];
        // The new reference is taken before the old value is released, which keeps v alive when
        // the slot already held it.
        RetainValue(v);
        ValueSlots(c)[i] = UnshareScalar(v);
        ReleaseValue(old);
    }
    return ReturnSame(a);
}

// ---------------------------------------------------------------------------
// Search, equality and aggregates
// ---------------------------------------------------------------------------

// Index of the first element equal to v by the module's equality, -1 for none.
int64_t FindIndex(Value a, Value v) {
    if (!IsArray(a)) return -1;
    const Cell* c = AsCell(a);
    if (IsIntArray(c)) {
        // No conversion takes place: searching an int array for 2.0 finds nothing, and neither
        // does searching a float array for the int 2.
        if (!IsInt(v)) return -1;
        const int64_t x = ValueToInt(v);
        for (uint32_t i = 0; i < c->aux; i++)
            if (IntSlots(c)[i] == x) return i;
        return -1;
    }
    if (IsFloatArray(c)) {
        if (!IsFloat(v)) return -1;
        const double x = ValueToFloat(v);
        for (uint32_t i = 0; i < c->aux; i++)
            if (FloatSlots(c)[i] == x) return i;
        return -1;
    }
    for (uint32_t i = 0; i < c->aux; i++)
        if (ValuesEqual(ValueSlots(c)[i], v)) return i;
    return -1;
}

Value ArrayContains(Value* args, int) { return MakeBool(FindIndex(args[0], args[1]) >= 0); }
Value ArrayIndexOf(Value* args, int) { return MakeInt(FindIndex(args[0], args[1])); }

Value ArraySequenceEqual(Value* args, int) {
    const Value a = args[0];
    const Value b = args[1];
    const uint32_t n = CountOf(a);
    // A nil and an empty array both count 0 and so are equal. Past the next line both arguments
    // are known to be arrays, which the casts rely on.
    if (n != CountOf(b)) return VALUE_FALSE;
    if (n == 0) return VALUE_TRUE;
    const Cell* ca = AsCell(a);
    const Cell* cb = AsCell(b);
    if (IsIntArray(ca) && IsIntArray(cb))
        return MakeBool(std::memcmp(ca->payloadB.p, cb->payloadB.p, size_t(n) * 8) == 0);
    if (IsFloatArray(ca) && IsFloatArray(cb)) {
        // Compared as numbers, not bytes: 0.0 equals -0.0 and a NaN differs even from itself, and
        // memcmp would answer both the other way.
        for (uint32_t i = 0; i < n; i++)
            if (!(FloatSlots(ca)[i] == FloatSlots(cb)[i])) return VALUE_FALSE;
        return VALUE_TRUE;
    }
    // Reached for generic arrays and for mixed kinds, where elements are compared as boxed Values.
    // Both counts are read again each round and compared once more at the end, so a change of
    // either cannot lead the index out of range.
    for (uint32_t i = 0; i < n && i < ca->aux && i < cb->aux; i++) {
        Value x = GetArrayItem(a, i);
        Value y = GetArrayItem(b, i);
        const int same = ValuesEqual(x, y);
        ReleaseValue(x);
        ReleaseValue(y);
        if (!same) return VALUE_FALSE;
    }
    return MakeBool(ca->aux == cb->aux);
}

Value ArrayFirst(Value* args, int) {
    const Value a = args[0];
    return CountOf(a) ? GetArrayItem(a, 0) : NilValue();
}

Value ArrayLast(Value* args, int) {
    const Value a = args[0];
    const uint32_t n = CountOf(a);
    return n ? GetArrayItem(a, n - 1) : NilValue();
}

Value ArrayAverage(Value* args, int) {
    const Value a = args[0];
    const uint32_t n = CountOf(a);
    // An empty array has no average; the early nil also avoids dividing by zero.
    if (n == 0) return NilValue();
    const Cell* c = AsCell(a);
    double sum = 0;
    if (IsIntArray(c)) {
        for (uint32_t i = 0; i < n; i++) sum += double(IntSlots(c)[i]);
    } else if (IsFloatArray(c)) {
        for (uint32_t i = 0; i < n; i++) sum += FloatSlots(c)[i];
    } else {
        for (uint32_t i = 0; i < n; i++) {
            const Value e = ValueSlots(c)[i];
            // One element that is not a number makes the whole result nil.
            if (!IsNumber(e)) return NilValue();
            sum += ValueToFloat(e);
        }
    }
    return MakeFloat(sum / double(n));
}

// Whether every element of a generic array passes the test.
template <typename Test>
bool EveryValue(const Cell* c, Test test) {
    // True for an empty array, which is why an empty generic array is both all-int and all-float.
    for (uint32_t i = 0; i < c->aux; i++)
        if (!test(ValueSlots(c)[i])) return false;
    return true;
}

Value ArrayIsAllInt(Value* args, int) {
    if (!IsArray(args[0])) return VALUE_FALSE;
    const Cell* c = AsCell(args[0]);
    if (IsIntArray(c)) return VALUE_TRUE;
    // The answer goes by element kind, not by value: a float array holding 1.0 is not all-int,
    // though an empty one is, like an empty generic array.
    if (IsFloatArray(c)) return MakeBool(c->aux == 0);
    return MakeBool(EveryValue(c, [](Value v) { return IsInt(v); }));
}

Value ArrayIsAllFloat(Value* args, int) {
    if (!IsArray(args[0])) return VALUE_FALSE;
    const Cell* c = AsCell(args[0]);
    if (IsFloatArray(c)) return VALUE_TRUE;
    if (IsIntArray(c)) return MakeBool(c->aux == 0);
    return MakeBool(EveryValue(c, [](Value v) { return IsFloat(v); }));
}

// Counts elements by their text, so elements with the same text share one entry.
Value ArrayTally(Value* args, int) {
    const Value a = args[0];
    if (!IsArray(a)) {
        RaiseError(ERR_INVALID_ARGUMENTS);
        return NilValue();
    }
    Value result = NewObject();
    if (!IsObject(result)) return result;
    for (uint32_t i = 0; i < AsCell(a)->aux; i++) {
        Value e = GetArrayItem(a, i);
        // The key is made before the element is released, because the text may belong to it.
        Value key = NewString(ValueToCString(e));
        ReleaseValue(e);
        if (!IsString(key)) break;
        const Value seen = GetHashMapValue(GetObjectMap(result), StringHash(AsCell(key)));
        // A zero lookup result means the text is new and starts at 1; otherwise the stored count
        // goes up by one.
        const Value n = MakeInt(seen ? ValueToInt(seen) + 1 : 1);
        SetObjectStringKey(result, key, n);
        ReleaseValue(n);
    }
    return result;
}

// ---------------------------------------------------------------------------
// Callback members
// ---------------------------------------------------------------------------

void RaiseNotArray() { RaiseError(ERR_INVALID_ARGUMENTS); }

// The element at i as an owned value, nil past the current end.
inline Value ElementOrNil(Value a, uint32_t i) {
    // For loops with a fixed length: if a callback shortens the array, the remaining rounds see
    // nil instead of reading past the end.
    return i < AsCell(a)->aux ? GetArrayItem(a, i) : NilValue();
}

// Whether a callback's result fits a raw array: an int for Int, a number for Float.
inline bool FitsRaw(const Cell* c, Value v) { return IsIntArray(c) ? IsInt(v) : IsNumber(v); }

// Process and ProcessIdx: each element replaced by the callback's result.
Value ProcessElements(Value* args, bool withIndex) {
    const Value a = args[0];
    if (!IsArray(a)) {
        RaiseNotArray();
        return NilValue();
    }
    const bool raw = IsRaw(AsCell(a));
    const uint8_t paths =
        raw ? uint8_t(CALL_STACK) : (withIndex ? uint8_t(CALL_NATIVE | CALL_STACK) : CALL_ANY_PATH);
    const Callback cb = PrepareCallback(args[1], withIndex ? 2 : 1, paths);
    // The count is read again each round, so elements the callback appends are processed too and a
    // shortened array ends the loop.
    for (uint32_t i = 0; i < AsCell(a)->aux; i++) {
        Value call[2] = {GetArrayItem(a, i), MakeInt(i)};
        Value r = VALUE_NONE;
        const bool ok = RunCallback(cb, call, &r);
        ReleaseValue(call[0]);
        // Elements replaced before the failure keep their new values, as the work is done in
        // place.
        if (!ok) return NilValue();
        Cell* c = AsCell(a);  // the callback may have moved the store
        // The callback removed the slot its result was meant for, so the result is dropped.
        if (i >= c->aux) {
            ReleaseValue(r);
            continue;
        }
        if (raw) {
            if (!FitsRaw(c, r)) {
                ReleaseValue(r);
                RaiseError(ERR_TYPE_MISMATCH);
                return NilValue();
            }
            // A raw slot takes the converted number, so the boxed result is released; a generic
            // slot takes over the reference itself.
            RawSlots(c)[i] = RawFrom(c, r);
            ReleaseValue(r);
        } else {
            const Value old = ValueSlots(c)[i];
            // The new value is in place before the old one is released, so the slot does not point
            // at a freed cell.
            ValueSlots(c)[i] = r;
            ReleaseValue(old);
        }
    }
    return ReturnSame(a);
}

Value ArrayProcess(Value* args, int) { return ProcessElements(args, false); }
Value ArrayProcessIdx(Value* args, int) { return ProcessElements(args, true); }

Value ArrayForEach(Value* args, int) {
    const Value a = args[0];
    if (!IsArray(a)) {
        RaiseNotArray();
        return NilValue();
    }
    const Callback cb =
        PrepareCallback(args[1], 1, IsRaw(AsCell(a)) ? uint8_t(CALL_STACK) : CALL_ANY_PATH);
    // Results are dropped and the array is returned, which allows chaining. A failed call ends the
    // loop with nil.
    for (uint32_t i = 0; i < AsCell(a)->aux; i++) {
        Value e = GetArrayItem(a, i);
        Value r = VALUE_NONE;
        const bool ok = RunCallback(cb, &e, &r);
        ReleaseValue(e);
        if (!ok) return NilValue();
        ReleaseValue(r);
    }
    return ReturnSame(a);
}

// Turns a raw result array into a generic one holding its elements boxed.
bool MakeGeneric(Value r) {
    // On success the array keeps its identity and count while its store, capacity, flags and type
    // change. On false nothing has changed.
    Cell* c = AsCell(r);
    const uint32_t n = c->aux;
    auto* store = static_cast<Value*>(AllocMemoryArray(8, n ? n : 1));
    if (!store) return false;
    // The old store and flags must still be in place here, because GetArrayItem reads the raw
    // elements through r.
    for (uint32_t i = 0; i < n; i++) store[i] = GetArrayItem(r, i);
    std::free(c->payloadB.p);
    c->payloadB.p = store;
    c->payloadA.u = n ? n : 1;
    c->flags &= ~uint32_t(CELL_INT_ARRAY | CELL_FLOAT_ARRAY);
    c->type = TYPE_ARRAY;
    return true;
}

Value ArraySelect(Value* args, int) {
    const Value a = args[0];
    if (!IsArray(a)) {
        RaiseNotArray();
        return NilValue();
    }
    const bool raw = IsRaw(AsCell(a));
    // A raw source starts with a raw result of its kind, in the hope that the callback keeps to
    // it. A generic source gets its full room at once.
    Value result = raw ? NewRawLike(AsCell(a), 0) : NewArray(AsCell(a)->aux);
    if (!IsArray(result)) return result;
    const Callback cb =
        PrepareCallback(args[1], 1, raw ? uint8_t(CALL_NATIVE | CALL_STACK) : CALL_ANY_PATH);
    for (uint32_t i = 0; i < AsCell(a)->aux; i++) {
        Value e = GetArrayItem(a, i);
        Value r = VALUE_NONE;
        const bool ok = RunCallback(cb, &e, &r);
        ReleaseValue(e);
        if (!ok) {
            ReleaseValue(result);
            return NilValue();
        }
        // Fetched in each round, because the append of an earlier round may have changed the
        // result's store.
        Cell* rc = AsCell(result);
        if (!IsRaw(rc) && rc->aux < ArrayCapacity(rc)) {
            ValueSlots(rc)[rc->aux++] = UnshareScalar(r);  // the room made at the start
            continue;
        }
        // The first result that does not fit turns the array generic. Mapping ints to 1, "x", 3
        // stores a raw 1, boxes it when "x" arrives and appends the rest as Values. An int from a
        // float array fits and is stored as a double.
        if (IsRaw(rc) && !FitsRaw(rc, r) && !MakeGeneric(result)) {
            ReleaseValue(r);
            ReleaseValue(result);
            return NilValue();
        }
        // Takes over r. Raw results come here, and so do generic ones that outgrew their room
        // because the source got longer during the loop.
        AppendToArray(result, r, 0);
    }
    return result;
}

Value ArrayWhere(Value* args, int) {
    const Value a = args[0];
    if (!IsArray(a)) {
        RaiseNotArray();
        return NilValue();
    }
    const bool raw = IsRaw(AsCell(a));
    // Half the source's count is just a starting size; AppendToArray has to grow the store when
    // more elements pass.
    Value result = raw ? NewRawLike(AsCell(a), 0) : NewArray(AsCell(a)->aux / 2);
    if (!IsArray(result)) return result;
    const Callback cb =
        PrepareCallback(args[1], 1, raw ? uint8_t(CALL_NATIVE | CALL_STACK) : CALL_ANY_PATH);
    for (uint32_t i = 0; i < AsCell(a)->aux; i++) {
        Value e = GetArrayItem(a, i);
        Value r = VALUE_NONE;
        if (!RunCallback(cb, &e, &r)) {
            ReleaseValue(e);
            ReleaseValue(result);
            return NilValue();
        }
        const bool keep = IsTruthy(r);
        ReleaseValue(r);
        if (keep) {
            // The reference from GetArrayItem moves into the result; a rejected element releases
            // it instead.
            AppendToArray(result, e, 0);
        } else {
            ReleaseValue(e);
        }
    }
    return result;
}

Value ArrayReduce(Value* args, int count) {
    const Value a = args[0];
    if (!IsArray(a)) {
        RaiseNotArray();
        return NilValue();
    }
    uint32_t i = 0;
    Value acc;
    // With a start value an empty array gives that value back. Without one the first element is
    // the start, the calls begin at index 1, and an empty array gives nil.
    if (count > 2) {
        acc = args[2];
        // The loop releases acc after each call, so a borrowed start value needs a reference of
        // its own.
        RetainValue(acc);
    } else {
        if (AsCell(a)->aux == 0) return NilValue();
        acc = GetArrayItem(a, 0);
        i = 1;
    }
    const Callback cb = PrepareCallback(args[1], 2, CALL_ANY_PATH);
    for (; i < AsCell(a)->aux; i++) {
        Value call[2] = {acc, GetArrayItem(a, i)};
        Value r = VALUE_NONE;
        const bool ok = RunCallback(cb, call, &r);
        // The old accumulator is dropped and r takes its place with its reference. After a failed
        // call nothing is left to release, since acc was call[0].
        ReleaseValue(call[0]);
        ReleaseValue(call[1]);
        if (!ok) return NilValue();
        acc = r;
    }
    return acc;
}

Value ArrayFind(Value* args, int) {
    const Value a = args[0];
    // The length is fixed at the start, so elements added by the callback are not visited and
    // removed ones are offered as nil. A nil array counts 0 and gives nil without raising, unlike
    // in ArrayCount.
    const uint32_t n = CountOf(a);
    const Callback cb = PrepareCallback(args[1], 1, CALL_STACK);
    for (uint32_t i = 0; i < n; i++) {
        Value e = ElementOrNil(a, i);
        Value r = VALUE_NONE;
        if (!RunCallback(cb, &e, &r)) {
            ReleaseValue(e);
            return NilValue();
        }
        const bool match = IsTruthy(r);
        ReleaseValue(r);
        // The reference held during the call becomes the caller's.
        if (match) return e;
        ReleaseValue(e);
    }
    return NilValue();
}

Value ArrayCount(Value* args, int) {
    const Value a = args[0];
    if (!IsArray(a)) {
        RaiseNotArray();
        return NilValue();
    }
    const Callback cb = PrepareCallback(args[1], 1, CALL_STACK);
    int64_t hits = 0;
    // Follows the live count, so elements the callback appends are tested as well.
    for (uint32_t i = 0; i < AsCell(a)->aux; i++) {
        Value e = GetArrayItem(a, i);
        Value r = VALUE_NONE;
        const bool ok = RunCallback(cb, &e, &r);
        ReleaseValue(e);
        if (!ok) return NilValue();
        hits += IsTruthy(r) ? 1 : 0;
        ReleaseValue(r);
    }
    return MakeInt(hits);
}

// ---------------------------------------------------------------------------
// The process-callback bridge
// ---------------------------------------------------------------------------

constexpr uint32_t PARAM_KIND_BITS = 0xFFBF;  // low 16 bits without Array

// Whether the array suits the callable's declared first parameter.
bool ArrayMatchesCallbackParam(Value a, Value callable) {
    if (!IsArray(a)) return false;
    const FunctionRecord* record = GetFunctionRecord(callable);
    // Zero stands for a callable without a record or without a kind on its first parameter once
    // Array is masked out.
    const uint32_t p = record ? record->paramTypes[0] & PARAM_KIND_BITS : 0;
    const Cell* c = AsCell(a);
    // A raw array suits a parameter that names its own kind alone or no kind at all; any other bit
    // refuses it.
    if (IsFloatArray(c)) return (p & ~uint32_t(TYPE_FLOAT)) == 0;
    if (IsIntArray(c)) return (p & ~uint32_t(TYPE_INT)) == 0;
    // An empty generic array has no elements to check, so just a parameter of exactly Float
    // refuses it.
    if (c->aux == 0) return p != TYPE_FLOAT;
    uint64_t tag = 0;
    if (p == TYPE_CHAR) tag = TAG_CHAR;
    if (p == TYPE_INT) tag = TAG_INT;
    if (p == TYPE_BOOL) tag = TAG_BOOL;
    // For a single Char, Int or Bool parameter each element must carry that tag in its low bits.
    // An int boxed in a cell has no tag and so refuses the array.
    if (tag) return EveryValue(c, [tag](Value v) { return (v & TAG_MASK) == tag; });
    // For the remaining parameters but Float, any mix of tagged values passes, while one element
    // held in a cell refuses the array.
    return p != TYPE_FLOAT && EveryValue(c, [](Value v) { return IsTagged(v); });
}

// The callables and the event slot are tested by the shared bridge.
Value ArrayProcessCallback(Value* args, int) {
    // The callable is tested first because the array check reads its function record. A refusal
    // gives nil without raising.
    if (!IsBridgeCallable(args[0]) || !ArrayMatchesCallbackParam(args[1], args[0]))
        return NilValue();
    const int64_t n = ValueToInt(args[2]);
    return RunBridgeCallback(args[0], args[1], &n, 1, args[3]);
}

Value ArrayProcessEvent(Value* args, int) {
    // The same checks as ArrayProcessCallback; the fourth argument is an event slot instead of a
    // second callable.
    if (!IsBridgeCallable(args[0]) || !ArrayMatchesCallbackParam(args[1], args[0]))
        return NilValue();
    const int64_t n = ValueToInt(args[2]);
    return RunBridgeEvent(args[0], args[1], &n, 1, args[3]);
}

// ---------------------------------------------------------------------------
// Ordering
// ---------------------------------------------------------------------------

// Ranks of the kinds by the lowest set bit 0..15; higher bits rank 6.
constexpr uint8_t kKindRank[16] = {0, 4, 3, 2, 5, 6, 6, 1, 6, 6, 6, 6, 6, 6, 6, 6};

int KindRank(uint32_t kind) {
    // Tested first, since __builtin_ctz is undefined for 0.
    if (kind == 0) return 6;
    // The lowest set bit decides: a kind with lowest bit 3 has rank 2 and sorts before one with
    // lowest bit 1, rank 4.
    const int bit = __builtin_ctz(kind);
    return bit < 16 ? kKindRank[bit] : 6;
}

// Doubles with NaN above every number and NaNs equal.
inline int CompareDoubles(double x, double y) {
    // Plain < answers false for each comparison with NaN, which breaks the strict weak ordering
    // std::sort requires. This order puts NaN last and treats 0.0 and -0.0 as equal.
    const bool nx = std::isnan(x), ny = std::isnan(y);
    if (nx || ny) return nx == ny ? 0 : (nx ? 1 : -1);
    return x < y ? -1 : (x > y ? 1 : 0);
}

// Comparing instead of subtracting avoids overflow with numbers far apart.
inline int CompareInts(int64_t x, int64_t y) { return x < y ? -1 : (x > y ? 1 : 0); }

int CompareStrings(Value a, Value b) {
    const auto* x = reinterpret_cast<const unsigned char*>(StringBytes(AsCell(a)));
    const auto* y = reinterpret_cast<const unsigned char*>(StringBytes(AsCell(b)));
    for (;; x++, y++) {
        // Bytes compare as unsigned, so those above 0x7F come after ASCII. A text that is a prefix
        // of the other is smaller, because its 0 is below any other byte. Nothing after the first
        // NUL is looked at, the same as in StringPrefix.
        if (*x != *y) return *x < *y ? -1 : 1;
        if (*x == 0) return 0;
    }
}

int CompareDefaultOrder(Value a, Value b) {
    // Identical words are equal without a look at the cells, which also covers one boxed NaN
    // compared with itself.
    if (a == b) return 0;
    if (IsSmallInt(a) && IsSmallInt(b)) return CompareInts(SmallIntValue(a), SmallIntValue(b));
    const uint32_t ka = KindForTest(a), kb = KindForTest(b);
    if (ka == kb) {
        switch (ka) {
            case TYPE_CHAR:
                return CompareInts(GetCharCode(a), GetCharCode(b));
            case TYPE_INT:
                return CompareInts(ValueToInt(a), ValueToInt(b));
            case TYPE_FLOAT:
                return CompareDoubles(ValueToFloat(a), ValueToFloat(b));
            case TYPE_STRING:
                return CompareStrings(a, b);
            case TYPE_BOOL:
                return CompareInts(ValueToBool(a), ValueToBool(b));
            default:
                break;
        }
    } else if ((ka | kb) == (TYPE_INT | TYPE_FLOAT)) {
        // An int beside a float is compared as a double, so ints beyond 2^53 may round and tie
        // with a neighbour.
        return CompareDoubles(ValueToFloat(a), ValueToFloat(b));
    }
    // Different kinds sort by rank. Kinds that share a rank, and equal kinds without a case above,
    // go to CompareValues, and when neither is less the result is a tie.
    const int ra = KindRank(ka), rb = KindRank(kb);
    if (ra != rb) return ra < rb ? -1 : 1;
    if (CompareValues(a, b, CMP_LT)) return -1;
    return CompareValues(a, b, CMP_GT) ? 1 : 0;
}

// Bottom-up merge sort of n values with a three-way comparison; the scratch
// holds n slots.  Any comparison, consistent or not, keeps every access in range.
template <typename T, typename Compare>
void MergeSortBy(T* values, uint32_t n, T* scratch, Compare compare) {
    // First, runs of 16 are put in order by insertion, then merged in pairs of doubling width. For
    // n = 40 the runs are 0-16, 16-32 and 32-40; width 16 merges the first two, width 32 merges
    // the result with the last.
    constexpr uint32_t RUN = 16;
    for (uint32_t lo = 0; lo < n; lo += RUN) {
        const uint32_t hi = n - lo > RUN ? lo + RUN : n;
        for (uint32_t i = lo + 1; i < hi; i++) {
            T v = values[i];
            uint32_t j = i;
            // Moves past strictly greater values only, so equal ones keep their order. The test j
            // > lo bounds the loop even when the comparison contradicts itself.
            while (j > lo && compare(v, values[j - 1]) < 0) {
                values[j] = values[j - 1];
                j--;
            }
            values[j] = v;
        }
    }
    // The widths are 64-bit so that lo + 2 * w cannot wrap for a large n.
    for (uint64_t w = RUN; w < n; w *= 2) {
        for (uint64_t lo = 0; lo < n; lo += 2 * w) {
            const uint32_t mid = uint32_t(std::min<uint64_t>(lo + w, n));
            const uint32_t hi = uint32_t(std::min<uint64_t>(lo + 2 * w, n));
            // Nothing to merge when there is no right run, or when the last of the left is not
            // above the first of the right. Sorted input thus costs one comparison per pair.
            if (mid >= hi || compare(values[mid - 1], values[mid]) <= 0) continue;
            uint32_t i = uint32_t(lo), j = mid, k = uint32_t(lo);
            while (i < mid && j < hi)
                scratch[k++] = compare(values[j], values[i]) < 0 ? values[j++] : values[i++];
            while (i < mid) scratch[k++] = values[i++];
            while (j < hi) scratch[k++] = values[j++];
            // The right value was taken only when strictly smaller, which keeps the sort stable.
            // The merged range is then copied back, so values holds the data after each merge.
            std::memcpy(values + lo, scratch + lo, size_t(hi - lo) * sizeof(T));
        }
    }
}

// 1 when less(a, b) holds, 0 when it does not, when it gave no result, or
// when an exception is pending (before or after the call).
int CallLessPredicate(Value a, Value b, const Callback& less) {
    // With an exception pending the predicate is not called, so a search loop still runs out
    // quickly and its caller checks for the exception afterwards.
    if (CurrentFiberHasException()) return 0;
    const Value call[2] = {a, b};
    Value r = VALUE_NONE;
    if (!RunCallback(less, call, &r)) return 0;
    const int truthy = IsTruthy(r) ? 1 : 0;
    ReleaseValue(r);
    return truthy;
}

// Whether less(a, b) answers truthy, with a failed or missing call counting
// as truthy, for the merge decisions.
bool LessOrStop(Value a, Value b, const Callback& less) {
    // Truthy means "keep the left one", so after a failure the merge copies what remains in its
    // current order.
    if (CurrentFiberHasException()) return true;
    const Value call[2] = {a, b};
    Value r = VALUE_NONE;
    if (!RunCallback(less, call, &r)) return true;
    const bool truthy = IsTruthy(r);
    ReleaseValue(r);
    return truthy;
}

void MergeSortWithPredicate(Value* values, uint32_t n, const Callback& less, Value* scratch) {
    if (n < 2) return;
    // Starts with runs of one element and calls the predicate through LessOrStop. The values are
    // just moved around, so each reference is still held exactly once at the end, also after a
    // failure.
    for (uint64_t w = 1; w < n; w *= 2) {
        for (uint64_t lo = 0; lo < n; lo += 2 * w) {
            const uint32_t mid = uint32_t(std::min<uint64_t>(lo + w, n));
            const uint32_t hi = uint32_t(std::min<uint64_t>(lo + 2 * w, n));
            // After an exception or a stop the remaining pairs are passed over without calling the
            // predicate.
            if (mid == hi || CurrentFiberHasException() || less.stopped) continue;
            // The last of the left run already precedes the first of the right one, so the pair is
            // in order as it stands.
            if (LessOrStop(values[mid - 1], values[mid], less)) continue;
            uint32_t i = uint32_t(lo), j = mid, k = uint32_t(lo);
            while (i < mid && j < hi) {
                // The state is tested before each call, so a predicate that failed is not run
                // again; the rest of the left run is then copied first and the right run after it.
                const bool left = CurrentFiberHasException() || less.stopped ||
                                  LessOrStop(values[i], values[j], less);
                scratch[k++] = left ? values[i++] : values[j++];
            }
            while (i < mid) scratch[k++] = values[i++];
            while (j < hi) scratch[k++] = values[j++];
            std::memcpy(values + lo, scratch + lo, size_t(hi - lo) * sizeof(Value));
        }
    }
}

// Puts the n owned values back as the array's whole contents: what the array
// holds now is released (a callback may have changed it meanwhile), raw
// arrays store the values converted and release them.  false when the store
// cannot grow (the values are released).
bool StoreSorted(Value a, Value* values, uint32_t n) {
    // The room is secured before anything is cleared, so a failure leaves the array's present
    // elements alone. The buffer itself is freed by the caller in both cases.
    if (!ReserveArray(a, n)) {
        ReleaseValues(values, int(n));
        return false;
    }
    Cell* c = AsCell(a);
    // The references dropped here are the array's own; values holds separate ones, so elements in
    // both stay alive.
    ClearElements(c);
    if (IsRaw(c)) {
        for (uint32_t i = 0; i < n; i++) RawSlots(c)[i] = RawFrom(c, values[i]);
        ReleaseValues(values, int(n));
    } else {
        // The references move with the words, so the caller must not release the values again.
        std::memcpy(ValueSlots(c), values, size_t(n) * 8);
    }
    c->aux = n;
    return true;
}

// A snapshot of the elements as owned values (raw elements boxed).
Value* SnapshotElements(Value a, uint32_t n) {
    // Twice the room is taken: the first n slots hold the snapshot, the second n are left unset as
    // scratch space for the merge.
    auto* values = static_cast<Value*>(AllocMemoryArray(8, size_t(n) * 2));
    if (!values) return nullptr;
    for (uint32_t i = 0; i < n; i++) values[i] = GetArrayItem(a, i);
    return values;
}

// The predicate sort works on a snapshot, so a predicate that changes the
// array can neither free nor move the values being merged.
Value SortWithPredicate(Value a, Value predicate) {
    // Takes over the reference on a that ArraySort added: it is returned on success and released
    // on each path that gives nil.
    const uint32_t n = AsCell(a)->aux;
    Value* values = SnapshotElements(a, n);
    if (!values) {
        ReleaseValue(a);
        return NilValue();
    }
    const Callback less = PrepareCallback(predicate, 2, CALL_NATIVE | CALL_STACK);
    MergeSortWithPredicate(values, n, less, values + n);
    // A predicate that raised, or yielded where nothing can resume it, leaves
    // the array as it was and the member gives nil.
    const bool raised = CurrentFiberHasException() || less.stopped;
    if (raised) {
        // The array was not touched during the sort, so dropping the snapshot is all the undoing
        // needed.
        ReleaseValues(values, int(n));
    } else if (!StoreSorted(a, values, n)) {
        std::free(values);
        ReleaseValue(a);
        return NilValue();
    }
    std::free(values);
    if (raised) {
        ReleaseValue(a);
        return NilValue();
    }
    return a;
}

// The first 8 bytes of a string up to its first NUL, big-endian and zero
// padded, so that comparing two prefixes as integers orders them as the bytes do.
inline uint64_t StringPrefix(Value s) {
    const auto* p = reinterpret_cast<const unsigned char*>(StringBytes(AsCell(s)));
    uint64_t key = 0;
    int i = 0;
    // "ab" collects 0x6162 and is then shifted by 8 * 6 = 48 bits to 0x6162000000000000, which
    // puts it below "abc".
    for (; i < 8 && p[i]; i++) key = (key << 8) | p[i];
    // An empty text is all padding (a shift by 64 would be undefined).
    return i == 0 ? 0 : key << (8 * (8 - i));
}

// The string is borrowed: the reference stays with the array being sorted.
struct StringSortRecord {
    uint64_t prefix;
    Value string;
};

// Sorts an array of strings by their bytes.  The prefixes sit beside the
// values, so most comparisons touch neither the cells nor their bytes.
bool SortStrings(Value* values, uint32_t n) {
    auto* records = static_cast<StringSortRecord*>(AllocMemoryArray(sizeof(StringSortRecord), n));
    // Values are untouched at this point, so SortDefaultOrder can go on to the merge sort.
    if (!records) return false;
    for (uint32_t i = 0; i < n; i++) records[i] = {StringPrefix(values[i]), values[i]};
    std::sort(records, records + n, [](const StringSortRecord& x, const StringSortRecord& y) {
        // Different prefixes settle the order. Equal ones with a zero last byte mean both texts
        // ended within seven bytes and are equal, so the bytes are read again just for texts of
        // eight bytes or more.
        if (x.prefix != y.prefix) return x.prefix < y.prefix;
        // Equal prefixes without a zero byte: the texts go on past them.
        return (x.prefix & 0xFF) != 0 && CompareStrings(x.string, y.string) < 0;
    });
    // The same words come back in another order, so no reference counts change.
    for (uint32_t i = 0; i < n; i++) values[i] = records[i].string;
    std::free(records);
    return true;
}

// The default order of a generic array, with faster forms for the arrays of
// one common kind; any mix of kinds goes through the merge sort, which stays
// in range whatever the comparisons answer.
void SortDefaultOrder(Value* values, uint32_t n) {
    bool smallInts = true, strings = true;
    // One pass tests for both kinds and stops as soon as neither is possible.
    for (uint32_t i = 0; i < n && (smallInts || strings); i++) {
        smallInts = smallInts && IsSmallInt(values[i]);
        strings = strings && IsString(values[i]);
    }
    // Tagged small ints order as their words read as signed integers.
    if (smallInts) {
        // These words hold the number above the same low tag bits, so a larger number is a larger
        // word and nothing has to be decoded.
        std::sort(values, values + n, [](Value x, Value y) { return int64_t(x) < int64_t(y); });
        return;
    }
    if (strings && SortStrings(values, n)) return;
    auto* scratch = static_cast<Value*>(AllocMemoryArray(8, n));
    // Without scratch memory the elements keep their present order.
    if (!scratch) return;
    MergeSortBy(values, n, scratch, CompareDefaultOrder);
    std::free(scratch);
}

Value ArraySort(Value* args, int count) {
    const Value a = args[0];
    if (!IsArray(a)) return NilValue();
    // This is the reference the result carries; the paths below return a or pass the duty on to
    // SortWithPredicate.
    RetainValue(a);
    Cell* c = AsCell(a);
    const uint32_t n = c->aux;
    if (n < 2) return a;
    // A nil predicate means the default order.
    if (count > 1 && !IsNil(args[1])) return SortWithPredicate(a, args[1]);
    if (IsIntArray(c)) {
        std::sort(IntSlots(c), IntSlots(c) + n);
    } else if (IsFloatArray(c)) {
        // CompareDoubles gives std::sort a consistent order with NaNs at the end.
        std::sort(FloatSlots(c), FloatSlots(c) + n,
                  [](double x, double y) { return CompareDoubles(x, y) < 0; });
    } else {
        SortDefaultOrder(ValueSlots(c), n);
    }
    return a;
}

struct SortPair {
    Value element;  // owned
    Value key;      // owned
};

// Sorts by a key computed once per element, so the callback runs n times and not once per
// comparison. The pairs live outside the array, so a callback that changes the array does not
// disturb them.
Value ArraySortBy(Value* args, int) {
    const Value a = args[0];
    if (!IsArray(a)) {
        RaiseNotArray();
        return NilValue();
    }
    RetainValue(a);
    const uint32_t n = AsCell(a)->aux;
    if (n == 0) return a;
    // Room for 2n pairs: the first half holds the data, the second serves as merge scratch and
    // later as the list of sorted elements.
    auto* pairs = static_cast<SortPair*>(AllocMemoryArray(sizeof(SortPair), size_t(n) * 2));
    if (!pairs) {
        ReleaseValue(a);
        return NilValue();
    }
    const Callback cb =
        PrepareCallback(args[1], 1, IsRaw(AsCell(a)) ? uint8_t(CALL_STACK) : CALL_ANY_PATH);
    for (uint32_t i = 0; i < n; i++) {
        // n is fixed, so an array shortened by the callback supplies nil for the missing
        // positions.
        Value e = ElementOrNil(a, i);
        Value key = VALUE_NONE;
        if (!RunCallback(cb, &e, &key)) {
            ReleaseValue(e);
            // Pairs 0 to i - 1 are complete and own two references each; the current element was
            // released just above.
            for (uint32_t k = 0; k < i; k++) {
                ReleaseValue(pairs[k].element);
                ReleaseValue(pairs[k].key);
            }
            std::free(pairs);
            ReleaseValue(a);
            return NilValue();
        }
        pairs[i] = {e, key};
    }
    // The merge is stable, so elements with equal keys stay in their original order.
    MergeSortBy(pairs, n, pairs + n, [](const SortPair& x, const SortPair& y) {
        return CompareDefaultOrder(x.key, y.key);
    });
    // The elements move back in sorted order; the keys are dropped.
    auto* values = reinterpret_cast<Value*>(pairs + n);
    for (uint32_t i = 0; i < n; i++) {
        // Writing goes to the scratch half and reading to the first half, so no pair is
        // overwritten before it is read.
        ReleaseValue(pairs[i].key);
        values[i] = pairs[i].element;
    }
    // From here on StoreSorted answers for the elements, whether it stores or releases them; just
    // the buffer is left to free.
    const bool stored = StoreSorted(a, values, n);
    std::free(pairs);
    if (!stored) {
        ReleaseValue(a);
        return NilValue();
    }
    return a;
}

// The count may change while a predicate runs: every probe reads it again.
inline uint32_t Bound(Value a, uint32_t hi) {
    // If hi is 8 and the predicate cut the array to 3 elements, the search goes on with hi = 3.
    const uint32_t n = CountOf(a);
    return hi < n ? hi : n;
}

// The first index (lo) whose element does not precede the value by the
// predicate; -1 when an exception is pending.
int64_t PredicateLowerBound(Value a, Value v, const Callback& less) {
    uint32_t lo = 0, hi = CountOf(a);
    // The bound is lowered before each probe, so mid lies inside the array as it is now.
    while (lo < (hi = Bound(a, hi))) {
        const uint32_t mid = lo + (hi - lo) / 2;
        // The element is held by a reference during the call, so a predicate that removes it from
        // the array does not free it.
        Value e = GetArrayItem(a, mid);
        const int before = CallLessPredicate(e, v, less);
        ReleaseValue(e);
        if (CurrentFiberHasException()) return -1;
        if (before) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

Value BinarySearchWithPredicate(Value a, Value v, Value predicate) {
    if (CurrentFiberHasException()) return NilValue();
    const Callback less = PrepareCallback(predicate, 2, CALL_NATIVE | CALL_STACK);
    const int64_t lo = PredicateLowerBound(a, v, less);
    if (lo < 0) return NilValue();
    // The value belongs after the last element. Misses are reported as -(position + 1).
    if (lo >= int64_t(CountOf(a))) return MakeInt(-(lo + 1));
    Value e = GetArrayItem(a, uint32_t(lo));
    // The search already showed that the element does not precede v. If v does not precede the
    // element either, the two are equal. In [10, 20, 30], 20 gives 1, while 25 stops at 30 (index
    // 2) and gives -3.
    const int after = CallLessPredicate(v, e, less);
    ReleaseValue(e);
    if (CurrentFiberHasException()) return NilValue();
    return MakeInt(after ? -(lo + 1) : lo);
}

Value ArrayBinarySearch(Value* args, int count) {
    const Value a = args[0];
    const Value v = args[1];
    if (count > 2 && !IsNil(args[2])) return BinarySearchWithPredicate(a, v, args[2]);
    const uint32_t n = CountOf(a);
    // An empty array is a miss at position 0, that is -(0 + 1).
    if (n == 0) return MakeInt(-1);
    const Cell* c = AsCell(a);
    uint32_t lo = 0, hi = n;
    bool equal = false;
    if (IsIntArray(c)) {
        if (!IsInt(v)) {
            RaiseError(ERR_INVALID_ARGUMENTS);
            return NilValue();
        }
        const int64_t x = ValueToInt(v);
        // The array must already be in ascending order; this is not checked. The first of several
        // equal elements is found.
        lo = uint32_t(std::lower_bound(IntSlots(c), IntSlots(c) + n, x) - IntSlots(c));
        equal = lo < n && IntSlots(c)[lo] == x;
    } else if (IsFloatArray(c)) {
        if (!IsNumber(v)) {
            RaiseError(ERR_INVALID_ARGUMENTS);
            return NilValue();
        }
        const double x = ValueToFloat(v);
        while (lo < hi) {
            const uint32_t mid = lo + (hi - lo) / 2;
            // A NaN in the array makes this false, so the search moves left, which suits
            // ArraySort's order with NaNs at the end.
            if (x > FloatSlots(c)[mid]) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        equal = lo < n && FloatSlots(c)[lo] == x;
    } else {
        while (lo < hi) {
            const uint32_t mid = lo + (hi - lo) / 2;
            // Uses the same order as the default sort, so a generic array sorted by ArraySort can
            // be searched here.
            if (CompareDefaultOrder(ValueSlots(c)[mid], v) < 0) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        equal = lo < n && CompareDefaultOrder(ValueSlots(c)[lo], v) == 0;
    }
    // The extra 1 keeps a miss at position 0 (-1) apart from a hit at index 0. A caller gets the
    // insertion point back as -(result + 1).
    return MakeInt(equal ? int64_t(lo) : -(int64_t(lo) + 1));
}

// The insertion point after every element not greater than v; -1 after a
// refused value or a raising predicate.
int64_t InsertionPoint(Value a, Value v, Value predicate) {
    // With [1, 2, 2, 3] and v = 2 the result is 3, behind the equal elements, so repeated
    // insertions keep their order.
    uint32_t lo = 0, hi = CountOf(a);
    if (predicate != VALUE_NONE) {
        const Callback less = PrepareCallback(predicate, 2, CALL_NATIVE | CALL_STACK);
        while (lo < (hi = Bound(a, hi))) {
            const uint32_t mid = lo + (hi - lo) / 2;
            Value e = GetArrayItem(a, mid);
            // The arguments are swapped compared with PredicateLowerBound: asking whether v
            // precedes the element moves the search past the equal ones.
            const int before = CallLessPredicate(v, e, less);
            ReleaseValue(e);
            if (before) {
                hi = mid;
            } else {
                lo = mid + 1;
            }
        }
        // After an exception each further probe answers 0 without a call, the loop runs out, and
        // the -1 is given here.
        return CurrentFiberHasException() ? -1 : int64_t(lo);
    }
    // Position 0 is the only choice; the kind of v and whether a is an array are left to
    // InsertValueAt.
    if (hi == 0) return 0;
    const Cell* c = AsCell(a);
    if (IsIntArray(c)) {
        if (!IsInt(v)) {
            RaiseError(ERR_TYPE_MISMATCH);
            return -1;
        }
        const int64_t x = ValueToInt(v);
        return std::upper_bound(IntSlots(c), IntSlots(c) + hi, x) - IntSlots(c);
    }
    if (IsFloatArray(c)) {
        if (!IsNumber(v)) {
            RaiseError(ERR_TYPE_MISMATCH);
            return -1;
        }
        const double x = ValueToFloat(v);
        while (lo < hi) {
            const uint32_t mid = lo + (hi - lo) / 2;
            if (x >= FloatSlots(c)[mid]) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        return lo;
    }
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (CompareDefaultOrder(v, ValueSlots(c)[mid]) >= 0) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

Value ArraySortedInsert(Value* args, int count) {
    const Value a = args[0];
    const Value v = args[1];
    // VALUE_NONE stands for "no predicate" from here on, so a nil argument and a missing one act
    // alike.
    const Value predicate = count > 2 && !IsNil(args[2]) ? args[2] : VALUE_NONE;
    const int64_t at = InsertionPoint(a, v, predicate);
    if (at < 0) return NilValue();
    // InsertValueAt checks the position against the count again, so an array that a predicate
    // shortened below it gives nil.
    Value r = InsertValueAt(a, at, v);
    if (!IsArray(r)) return NilValue();
    // InsertValueAt returned the array with an extra reference; the member answers with the index,
    // so it is dropped.
    ReleaseValue(r);
    return MakeInt(at);
}

// ---------------------------------------------------------------------------
// Distinct and shuffle
// ---------------------------------------------------------------------------

// The seen-set key of a scalar: "i<n>", "c<code>", "b1"/"b0", "n" or
// "s<bytes>"; false for any other kind.
bool DistinctKey(Value v, StringBuilder* key) {
    // The builder is reused for each element, so the old text is cleared first. The leading letter
    // keeps kinds apart: the int 1 gives "i1", the string "1" gives "s1" and the string "i1" gives
    // "si1".
    key->length = 0;
    if (key->data) key->data[0] = '\0';
    char text[48];
    if (IsInt(v)) {
        std::snprintf(text, sizeof text, "i%lld", static_cast<long long>(ValueToInt(v)));
    } else if (IsChar(v)) {
        std::snprintf(text, sizeof text, "c%lld", static_cast<long long>(GetCharCode(v)));
    } else if (IsBool(v)) {
        std::snprintf(text, sizeof text, "b%d", ValueToBool(v) ? 1 : 0);
    } else if (v == VALUE_NONE || IsNil(v)) {
        std::snprintf(text, sizeof text, "n");
    } else if (IsString(v)) {
        // Strings go straight into the builder, as they may be longer than text.
        AppendBuilderChar(key, 's');
        AppendBuilderString(key, StringBytes(AsCell(v)));
        return true;
    } else {
        return false;
    }
    AppendBuilderString(key, text);
    return true;
}

// Whether v is new to the seen set (which then records it).
bool FirstSighting(HashMap* seen, Value v, StringBuilder* key) {
    // A value without a key is reported as new each time and is not recorded.
    if (!DistinctKey(v, key)) return true;
    // The set is keyed by the hash of the text; the text itself is not stored, so the builder can
    // be reused at once.
    const uint64_t hash = Xxh64(key->data ? key->data : "", size_t(key->length), 0);
    if (HasHashMapValue(seen, hash)) return false;
    PutHashMapEntry(seen, VALUE_NONE, hash, VALUE_TRUE, 1);
    return true;
}

// Whether some element needs the pairwise comparison: an array, or a cell
// whose kind has none of the bits Nil, Char, Int, String and Bool.
bool NeedsPairwise(const Cell* c) {
    constexpr uint32_t KEYED = TYPE_NIL | TYPE_CHAR | TYPE_INT | TYPE_STRING | TYPE_BOOL;
    // Tagged values all have a key. A float cell has none of the keyed bits, so a single one in
    // the array sends all of it to the pairwise path.
    return !EveryValue(c, [](Value v) {
        if (!IsCellValue(v)) return true;
        const uint32_t t = AsCell(v)->type;
        return !(t & TYPE_ARRAY) && (t & KEYED) != 0;
    });
}

Value DistinctFloats(const Cell* c) {
    // Room for the whole source is made at once, so the loop stores without a growth check.
    Value r = NewFloatArray(c->aux);
    if (!IsArray(r)) return r;
    Cell* cr = AsCell(r);
    cr->aux = 0;
    for (uint32_t i = 0; i < c->aux; i++) {
        const double x = FloatSlots(c)[i];
        bool seen = false;
        // Each element is compared with those kept so far, which takes quadratic time when many
        // differ. A NaN equals nothing, so each one stays; of 0.0 and -0.0 just the first is kept.
        for (uint32_t k = 0; k < cr->aux && !seen; k++) seen = FloatSlots(cr)[k] == x;
        if (!seen) FloatSlots(cr)[cr->aux++] = x;
    }
    return r;
}

// Also quadratic, with ValuesEqual deciding, for elements that DistinctKey cannot describe. The
// elements are borrowed from c, hence the 1 in the append.
Value DistinctPairwise(const Cell* c) {
    Value r = NewArray(8);
    if (!IsArray(r)) return r;
    for (uint32_t i = 0; i < c->aux; i++) {
        const Value e = ValueSlots(c)[i];
        bool seen = false;
        for (uint32_t k = 0; k < AsCell(r)->aux && !seen; k++)
            seen = ValuesEqual(ValueSlots(AsCell(r))[k], e) != 0;
        if (!seen) AppendToArray(r, e, 1);
    }
    return r;
}

Value ArrayDistinct(Value* args, int) {
    const Value a = args[0];
    if (!IsArray(a)) return NewArray(8);
    const Cell* c = AsCell(a);
    if (IsFloatArray(c)) return DistinctFloats(c);
    // Int arrays skip the check, since an int has a key. They also get a raw result below.
    if (!IsIntArray(c) && NeedsPairwise(c)) return DistinctPairwise(c);
    Value r = IsIntArray(c) ? NewRawLike(c, 0) : NewArray(8);
    if (!IsArray(r)) return r;
    HashMap* seen = NewHashMap();
    if (!seen) {
        ReleaseValue(r);
        return NilValue();
    }
    StringBuilder key;
    InitStringBuilder(&key, 64);
    for (uint32_t i = 0; i < c->aux; i++) {
        Value e = GetArrayItem(a, i);
        // The first of equal elements is kept, so the result follows the source's order. Its
        // reference moves into r; a repeated one is released.
        if (FirstSighting(seen, e, &key)) {
            AppendToArray(r, e, 0);
        } else {
            ReleaseValue(e);
        }
    }
    FreeStringBuilder(&key);
    ReleaseAndFreeHashMap(seen);
    return r;
}

// Unsigned 32-bit draws from operating-system random bytes, fetched in
// batches; false once the system gives none (the error is raised).
struct RandomDraws {
    uint32_t batch[64];
    // Counts the unread draws in batch, which are handed out from the end down to index 0.
    uint32_t left = 0;
    uint32_t wanted;  // draws still expected, to size the next batch
    bool Next(uint32_t* out) {
        if (left == 0) {
            // Asks for no more than is expected, at most 64. It asks for at least 1, because draws
            // rejected by ArrayShuffle can use up the expected number early.
            const uint32_t n = wanted < 64 ? (wanted ? wanted : 1) : 64;
            // An exception that was pending before the call says nothing about the random source,
            // so just a newly raised one counts as failure.
            bool before = CurrentFiberHasException();
            FillRandom(batch, size_t(n) * 4);
            if (!before && CurrentFiberHasException()) return false;
            left = n;
        }
        *out = batch[--left];
        if (wanted) wanted--;
        return true;
    }
};

Value ArrayShuffle(Value* args, int) {
    const Value a = args[0];
    if (!IsArray(a)) return NilValue();
    const Cell* c = AsCell(a);
    RandomDraws draws;
    draws.wanted = c->aux;
    // Goes from the last slot down and swaps each with a random slot at or below it, which makes
    // each order equally likely given uniform draws.
    for (uint32_t i = c->aux; i >= 2; i--) {
        // Draws below 2^32 mod i are rejected so that r % i is even. For i = 6 the remainder is 4:
        // dropping 0 to 3 leaves 4294967292 values, a multiple of 6.
        const uint32_t floor = uint32_t((uint64_t(1) << 32) % i);
        uint32_t r = 0;
        do {
            // When no random bytes come, the array is returned as far as it was shuffled; swaps
            // alone were made, so no element is lost.
            if (!draws.Next(&r)) return ReturnSame(a);
        } while (r < floor);
        std::swap(RawSlots(c)[i - 1], RawSlots(c)[r % i]);
    }
    return ReturnSame(a);
}

// ---------------------------------------------------------------------------
// The member table
// ---------------------------------------------------------------------------

constexpr uint32_t ANY = TYPE_ANY;
constexpr uint32_t ARR = TYPE_ARRAY;
constexpr uint32_t INT = TYPE_INT;
constexpr uint32_t FN = TYPE_CALLABLE;
// The bridge members use this mask for their callables, so bound methods are not part of the
// declared type.
constexpr uint32_t FN_NOT_BOUND = TYPE_CALLABLE & ~uint32_t(TYPE_BOUND_METHOD);

constexpr BuiltinSignature Sig(uint32_t result, uint32_t a0 = 0, uint32_t a1 = 0, uint32_t a2 = 0,
                               uint32_t a3 = 0) {
    // The result kind comes first, then the argument kinds; a 0 marks an argument that is not
    // declared. There are six slots, of which this helper can fill four.
    return {result, {a0, a1, a2, a3, 0, 0}, 0};
}

constexpr BuiltinSignature SigArrayOfArray = Sig(ARR, ARR);
constexpr BuiltinSignature SigAnyOfArray = Sig(ANY, ARR);
constexpr BuiltinSignature SigBoolOfArray = Sig(TYPE_BOOL, ARR);
constexpr BuiltinSignature SigIntOfArray = Sig(INT, ARR);
constexpr BuiltinSignature SigFloatOfArray = Sig(TYPE_FLOAT, ARR);
constexpr BuiltinSignature SigObjectOfArray = Sig(TYPE_OBJECT, ARR);
constexpr BuiltinSignature SigArrayOfArrayAny = Sig(ARR, ARR, ANY);
constexpr BuiltinSignature SigBoolOfArrayAny = Sig(TYPE_BOOL, ARR, ANY);
constexpr BuiltinSignature SigIntOfArrayAny = Sig(INT, ARR, ANY);
constexpr BuiltinSignature SigArrayOfArrayFn = Sig(ARR, ARR, FN);
constexpr BuiltinSignature SigAnyOfArrayFn = Sig(ANY, ARR, FN);
constexpr BuiltinSignature SigIntOfArrayFn = Sig(INT, ARR, FN);
constexpr BuiltinSignature SigReduce = Sig(ANY, ARR, FN, ANY);
constexpr BuiltinSignature SigArrayOfArrayInt = Sig(ARR, ARR, INT);
constexpr BuiltinSignature SigBoolOfArrayInt = Sig(TYPE_BOOL, ARR, INT);
constexpr BuiltinSignature SigArrayOfArrayIntInt = Sig(ARR, ARR, INT, INT);
constexpr BuiltinSignature SigInsertAt = Sig(ARR, ARR, INT, ANY);
constexpr BuiltinSignature SigCreate = Sig(ARR, INT, INT);
constexpr BuiltinSignature SigArrayOfArrays = Sig(ARR, ARR, ARR);
constexpr BuiltinSignature SigBoolOfArrays = Sig(TYPE_BOOL, ARR, ARR);
constexpr BuiltinSignature SigFill = Sig(ARR, ARR, ANY, INT, INT);
// Shared by BinarySearch and SortedInsert, whose third argument is the optional predicate.
constexpr BuiltinSignature SigSearch = Sig(INT, ARR, ANY, FN);
constexpr BuiltinSignature SigProcessCallback = Sig(TYPE_NIL, FN_NOT_BOUND, ARR, INT, FN_NOT_BOUND);
constexpr BuiltinSignature SigProcessEvent = Sig(TYPE_NIL, FN_NOT_BOUND, ARR, INT, INT);

// The handlers rely on required: they read that many arguments without looking at count. Optional
// ones are read after a test of count, as ArraySort does with count > 1.
constexpr BuiltinMember Fn(BuiltinHandler h, uint8_t required, uint8_t optional,
                           const BuiltinSignature& sig, uint32_t flags = 0) {
    return BuiltinFn(h, required, optional, sig, flags);
}

// Binds each script-visible name to its handler, argument counts and declared kinds. The numbers
// must match what the handler reads: ArrayInsertAt uses args[2], so its row requires 3. The rows
// flagged MEMBER_JIT_CALLABLE belong to handlers that take no callback.
constexpr BuiltinMemberRow kArrayRows[] = {
    {"Append", Fn(ArrayAppend, 2, 0, SigArrayOfArrayAny)},
    {"Select", Fn(ArraySelect, 2, 0, SigArrayOfArrayFn)},
    {"Where", Fn(ArrayWhere, 2, 0, SigArrayOfArrayFn)},
    {"Sort", Fn(ArraySort, 1, 1, SigArrayOfArrayFn)},
    {"Reduce", Fn(ArrayReduce, 2, 1, SigReduce)},
    {"First", Fn(ArrayFirst, 1, 0, SigAnyOfArray)},
    {"Last", Fn(ArrayLast, 1, 0, SigAnyOfArray)},
    {"Distinct", Fn(ArrayDistinct, 1, 0, SigArrayOfArray)},
    {"Take", Fn(ArrayTake, 2, 0, SigArrayOfArrayInt)},
    {"Skip", Fn(ArraySkip, 2, 0, SigArrayOfArrayInt)},
    {"Reserve", Fn(ArrayReserve, 2, 0, SigBoolOfArrayInt)},
    {"Create", Fn(ArrayCreate, 1, 1, SigCreate)},
    {"RemoveAt", Fn(ArrayRemoveAt, 2, 0, SigBoolOfArrayInt)},
    {"InsertAt", Fn(ArrayInsertAt, 3, 0, SigInsertAt)},
    {"Subset", Fn(ArraySubset, 3, 0, SigArrayOfArrayIntInt)},
    {"Swap", Fn(ArraySwap, 3, 0, SigArrayOfArrayIntInt)},
    {"Clear", Fn(ArrayClear, 1, 0, SigBoolOfArray)},
    {"Contains", Fn(ArrayContains, 2, 0, SigBoolOfArrayAny, MEMBER_JIT_CALLABLE)},
    {"IndexOf", Fn(ArrayIndexOf, 2, 0, SigIntOfArrayAny, MEMBER_JIT_CALLABLE)},
    {"Concat", Fn(ArrayConcat, 2, 0, SigArrayOfArrays)},
    {"Reverse", Fn(ArrayReverse, 1, 0, SigArrayOfArray)},
    {"Shuffle", Fn(ArrayShuffle, 1, 0, SigArrayOfArray)},
    {"ShrinkToFit", Fn(ArrayShrinkToFit, 1, 0, SigBoolOfArray)},
    {"Capacity", Fn(ArrayCapacityMember, 1, 0, SigIntOfArray, MEMBER_JIT_CALLABLE)},
    {"Average", Fn(ArrayAverage, 1, 0, SigFloatOfArray, MEMBER_JIT_CALLABLE)},
    {"Fill", Fn(ArrayFill, 2, 2, SigFill)},
    {"Flatten", Fn(ArrayFlatten, 1, 0, SigArrayOfArray)},
    {"Zip", Fn(ArrayZip, 2, 0, SigArrayOfArrays)},
    {"Process", Fn(ArrayProcess, 2, 0, SigArrayOfArrayFn)},
    {"ProcessIdx", Fn(ArrayProcessIdx, 2, 0, SigArrayOfArrayFn)},
    {"ForEach", Fn(ArrayForEach, 2, 0, SigArrayOfArrayFn)},
    {"SortBy", Fn(ArraySortBy, 2, 0, SigArrayOfArrayFn)},
    {"Tally", Fn(ArrayTally, 1, 0, SigObjectOfArray)},
    {"Chunk", Fn(ArrayChunk, 2, 0, SigArrayOfArrayInt)},
    {"BinarySearch", Fn(ArrayBinarySearch, 2, 1, SigSearch)},
    {"SortedInsert", Fn(ArraySortedInsert, 2, 1, SigSearch)},
    {"IsAllInt", Fn(ArrayIsAllInt, 1, 0, SigBoolOfArray)},
    {"IsAllFloat", Fn(ArrayIsAllFloat, 1, 0, SigBoolOfArray)},
    {"ProcessCallback", Fn(ArrayProcessCallback, 4, 0, SigProcessCallback)},
    {"ProcessEvent", Fn(ArrayProcessEvent, 4, 0, SigProcessEvent)},
    {"Find", Fn(ArrayFind, 2, 0, SigAnyOfArrayFn)},
    {"Count", Fn(ArrayCount, 2, 0, SigIntOfArrayFn)},
    {"Slice", Fn(ArraySlice, 2, 1, SigArrayOfArrayIntInt)},
    {"Clone", Fn(ArrayClone, 1, 0, SigArrayOfArray)},
    {"SequenceEqual", Fn(ArraySequenceEqual, 2, 0, SigBoolOfArrays)},
};
// Adding or removing a row fails to compile until this number is changed with it.
static_assert(sizeof(kArrayRows) / sizeof(kArrayRows[0]) == 45);

constexpr auto kArrayTable = MakeBuiltinMemberTable(kArrayRows);

}  // namespace

// A const object at namespace scope has internal linkage by default; extern makes it visible to
// other source files.
extern const BuiltinModule kArrayModule = MakeBuiltinModule(MOD_ARRAY, kArrayTable);

}  // namespace pelkor
