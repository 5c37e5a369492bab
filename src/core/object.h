// Objects, members and arrays: the key hash of any Value, uniform member access
// over objects, exceptions, classes and instances, the three array forms
// (Values, raw int64, raw doubles) with growth, reads and appends, and raw byte
// blocks.  The class layout behind class and instance members is in class.h.
#pragma once

#include <cstdint>

#include "core/slab.h"
#include "core/string.h"
#include "core/value.h"

namespace pelkor {

struct HashMap;

// --- key hashes ---

uint64_t ComputeKeyHashSlow(Value v);
// The u64 key of any Value for maps and member access: ints, chars and bools
// by value, floats by bits (both zeros 0), strings by XXH64, functions by their
// name's hash, every other cell by address.
inline uint64_t ComputeKeyHash(Value v) {
    if (IsSmallInt(v)) return uint64_t(SmallIntValue(v));
    if (IsCellValue(v) && AsCell(v)->type == TYPE_STRING) return StringHash(AsCell(v));
    return ComputeKeyHashSlow(v);
}

// --- objects and members ---

// An empty Object with its own map (owned); nil when memory runs out.
Value NewObject();
// The member map of an Object or Exception, borrowed (may be NULL when it has
// none yet); NULL for classes, instances and NULL; any other kind raises 0.
HashMap* GetObjectMap(Value v);
// Borrowed member value; NULL when absent.  An instance field never assigned
// gives nil.  Non-object-like values raise 0 and give NULL.
Value GetMember(Value target, uint64_t keyHash);
Value GetMemberByValue(Value target, Value key);
// Sets a member, taking over key and value; whatever is not stored is released.
void SetMember(Value target, Value key, Value value);
// As SetMember with a precomputed hash, taking over the value; the entry's key
// (or a class member's name) is the predefined key string for the hash, if any.
void SetMemberByHash(Value target, uint64_t keyHash, Value value);
// Stores value (retained) under a String key (taken over) in an object's map,
// making the map on demand.  A key that is not a String raises 3.
void SetObjectStringKey(Value object, Value key, Value value);

// --- arrays ---

inline uint32_t ArrayCapacity(const Cell* a) { return uint32_t(a->payloadA.u); }
inline bool IsTypedArray(const Cell* a) {
    return (a->flags & (CELL_INT_ARRAY | CELL_FLOAT_ARRAY)) != 0;
}

// An empty generic array with room for n Values (no storage for 0); nil when
// memory runs out.  n is capped at MAX_ITEMS.
Value NewArray(uint32_t capacity);
// An int-typed array of n zeros, capacity max(n, 1); above MAX_ITEMS raises 10.
Value NewIntArray(uint32_t count);
// The same for a float-typed array of n zeros.
Value NewFloatArray(uint32_t count);
// Grows the storage to min(n, MAX_ITEMS) slots, zero-filling new ones; 1, or 0
// when the storage could not be allocated (the array then unchanged).
int ReserveArray(Value array, uint32_t n);
// Appends; with the retain flag the array adds its own reference, otherwise it
// takes over the caller's.  A refused append releases what it took over.
void AppendToArray(Value array, Value value, int retain);

// The element as an owned Value; the index is not checked.
inline Value GetArrayItem(Value array, uint32_t index) {
    const Cell* c = AsCell(array);
    if (c->flags & CELL_INT_ARRAY)
        return MakeInt(static_cast<const int64_t*>(c->payloadB.p)[index]);
    if (c->flags & CELL_FLOAT_ARRAY)
        return MakeFloat(static_cast<const double*>(c->payloadB.p)[index]);
    Value v = static_cast<const Value*>(c->payloadB.p)[index];
    RetainValue(v);
    return v;
}

// --- blocks ---

inline uint32_t BlockWidth(const Cell* b) { return uint32_t(b->payloadB.u & 0xFF); }
inline uint64_t BlockByteSize(const Cell* b) { return uint64_t(b->aux) * BlockWidth(b); }
// A Block of count x width zeroed bytes in a registered block region.  nil
// without an error for a width outside 1..255 or when all block regions would
// reach MAX_BLOCK_MEMORY; nil after the allocator's error when the data cannot
// be allocated.
Value NewBlock(uint32_t count, uint32_t width);

}  // namespace pelkor
