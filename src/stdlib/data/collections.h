// What the two files of the Collections module share: hidden-field access of
// the collection objects and the constructors of the kinds in the second file.
#pragma once

#include <cstdint>

#include "core/value.h"

namespace pelkor {

// The XXH64 hash of a hidden field's name, computed once.
#define PELKOR_FIELD_HASH(fn, text)                  \
    inline uint64_t fn() {                           \
        static const uint64_t hash = HashName(text); \
        return hash;                                 \
    }

// The hidden field, borrowed; NULL when the receiver is not object-like or
// has no such member.
Value HiddenField(Value self, uint64_t hash);
// The hidden field when it is a generic (not raw) array; else RuntimeError
// is raised and NULL returned.
Value ArrayField(Value self, uint64_t hash);
// The hidden field when it is a plain object with a map; else RuntimeError
// is raised and NULL returned.
Value ObjectField(Value self, uint64_t hash);
// The receiver with one more reference, for methods that return it.
Value ReturnSelf(Value self);

inline uint32_t ItemCount(Value array) { return AsCell(array)->aux; }
inline Value* Items(Value array) { return static_cast<Value*>(AsCell(array)->payloadB.p); }

Value CollectionsPriorityQueue(Value* args, int count);
Value CollectionsMaxPriorityQueue(Value* args, int count);
Value CollectionsLinkedList(Value* args, int count);
Value CollectionsOrderedMap(Value* args, int count);

}  // namespace pelkor
