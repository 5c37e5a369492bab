// HashMap: the insertion-ordered open-addressing map from 64-bit key hashes to
// Values behind object members, module export tables, globals, fiber tables and
// the compiler's tables.  Keys are compared by hash only.  Key hashing of Values
// lives with the objects; the hash functions in hash.h.
#pragma once

#include <cstdint>

#include "core/hash.h"
#include "core/value.h"

namespace pelkor {

enum HashMapEntryState : uint8_t {
    MAP_ENTRY_UNUSED = 0,
    MAP_ENTRY_USED = 1,
    MAP_ENTRY_DELETED = 2,
};

struct HashMapEntry {
    Value key;      // the key's string Cell for named members; may be NULL
    Value value;    // owned by the map's holder (see the release flags below)
    uint64_t hash;  // the key hash; the only thing lookups compare
    uint8_t state;  // HashMapEntryState
};
static_assert(sizeof(HashMapEntry) == 32);  // two entries per cache line

constexpr uint32_t MAP_SLOT_EMPTY = 0xFFFFFFFFu;
constexpr uint32_t MAP_SLOT_DELETED = 0xFFFFFFFEu;
constexpr uint32_t MAP_INLINE_ENTRIES = 6;
constexpr uint32_t MAP_INLINE_SLOTS = 8;
constexpr uint32_t MAP_MIN_REBUILD_SLOTS = 16;
constexpr uint32_t MAP_MAX_SLOTS = 1u << 24;

struct HashMap {
    uint32_t indexCapacity;  // slots in the index, a power of two (8 new, >= 16 rebuilt)
    uint32_t liveCount;      // used entries
    uint32_t usedEntries;    // entries appended so far, deleted ones included
    uint32_t entryCapacity;  // room in the entry array
    uint32_t growThreshold;  // indexCapacity * 0.75, truncated
    uint32_t storageOffset;  // bytes from the rebuilt block's start to entries
                             // (aligned to a cache line); 0 while inline
    uint32_t* index;         // per slot: MAP_SLOT_EMPTY, MAP_SLOT_DELETED, or a used
                             // entry's number (low 24 bits) under its slot tag
    HashMapEntry* entries;   // insertion order; inline storage until the first rebuild
    // A new map's 6 entries and 8 index slots follow the header in the same block.
};

// Slot function: the key hash mixed with HASH_SEED.  Its low bits pick the
// slot.  A slot word holds the entry number in its low 24 bits (entry numbers
// stay below 0.75 * 2^24) and, in bits 24..30, the slot tag: bits 24..30 of the
// mixed hash.  A probe skips colliding slots whose tag differs without touching
// their entries; bit 31 is clear in every tagged slot, so a tag never matches
// MAP_SLOT_EMPTY or MAP_SLOT_DELETED.
constexpr uint32_t MAP_SLOT_ENTRY_MASK = 0x00FFFFFFu;
constexpr uint32_t MAP_SLOT_TAG_MASK = 0x7F000000u;
inline uint64_t MixMapHash(uint64_t hash) {
    uint64_t h = hash ^ HASH_SEED;
    h = (h ^ (h >> 33)) * 0xff51afd7ed558ccdull;
    return h ^ (h >> 33);
}
inline uint32_t MapSlotTag(uint64_t mixed) { return uint32_t(mixed) & MAP_SLOT_TAG_MASK; }

// Caller-owned cursor over the used entries in insertion order.
struct HashMapIterator {
    HashMap* map;
    int32_t position;  // -1 before the first entry
    Value key;         // current entry, borrowed
    Value value;
    uint64_t hash;
    HashMapEntry* entry;  // NULL at the end
};

// Largest live count of a map (and of a scope).  MAX_ITEMS; tests lower it to
// reach the limit cheaply.
extern uint32_t g_maxItems;

// An empty map owned by the caller; NULL when memory runs out (error raised).
HashMap* NewHashMap();

// Inserts or replaces, taking over the key and value references.  With the
// release flag a replaced entry's old value and then old key are released.
// A new key that cannot be stored (item limit, no memory) raises the error and
// releases the key and value passed in, as does a NULL map.  1 when stored,
// else 0.
int PutHashMapEntry(HashMap* map, Value key, uint64_t hash, Value value, int release);

// The used entry of the key, or NULL (also for a NULL or empty map).  Lookups
// are inline: they are the hot path of member and global access.
// Stands in for a NULL map on the lookup path (one empty slot), so lookups
// need no branch on the map pointer and a caller's loop can keep the fields
// in registers.
extern const HashMap g_emptyHashMap;

inline const HashMapEntry* LookupHashMapEntry(const HashMap* map, uint64_t hash) {
    map = map ? map : &g_emptyHashMap;
    const uint32_t mask = map->indexCapacity - 1;
    const uint32_t* index = map->index;
    const HashMapEntry* entries = map->entries;
    uint64_t mixed = MixMapHash(hash);
    uint32_t slot = uint32_t(mixed) & mask;
    uint32_t tag = MapSlotTag(mixed);
    for (;;) {
        uint32_t w = index[slot];
        if ((w ^ tag) <= MAP_SLOT_ENTRY_MASK) {
            const HashMapEntry* e = &entries[w & MAP_SLOT_ENTRY_MASK];
            if (e->hash == hash) return e;
        } else if (w == MAP_SLOT_EMPTY) {
            return nullptr;
        }
        slot = (slot + 1) & mask;
    }
}

// Borrowed value of the key; NULL when absent, or the map is NULL or empty.
inline Value GetHashMapValue(const HashMap* map, uint64_t hash) {
    const HashMapEntry* e = LookupHashMapEntry(map, hash);
    return e ? e->value : VALUE_NONE;
}
// As GetHashMapValue; on a hit also writes the entry's number.
inline Value FindHashMapEntry(const HashMap* map, uint64_t hash, uint32_t* entryNumber) {
    const HashMapEntry* e = LookupHashMapEntry(map, hash);
    if (!e) return VALUE_NONE;
    if (entryNumber) *entryNumber = uint32_t(e - map->entries);
    return e->value;
}
// 1 when the key is present with a non-NULL value.
inline int HasHashMapValue(const HashMap* map, uint64_t hash) {
    return GetHashMapValue(map, hash) != VALUE_NONE ? 1 : 0;
}

// 1 when the key was present and is now deleted.  Never rebuilds the map, so
// entry positions stay put and removing during an iteration is safe; deleted
// entries are dropped by the next insert of a new key that needs room.
int RemoveHashMapEntry(HashMap* map, uint64_t hash, int release);

// Removes every entry (releasing values then keys with the flag); capacities kept.
void ClearHashMap(HashMap* map, int release);
uint32_t CountHashMapEntries(const HashMap* map);
// Makes room for n live entries without later growth.
void ReserveHashMap(HashMap* map, uint32_t n);
// Rebuilds with the given index capacity (rounded up to a power of two, at
// least 16 and large enough for the live entries); drops deleted entries and
// keeps order.  On allocation failure the map is unchanged (error raised).
void ResizeHashMap(HashMap* map, uint32_t capacity);

// Frees the storage and the map; releases no key or value.
void FreeHashMap(HashMap* map);
// Releases every used entry's value and key, then frees the map.
void ReleaseAndFreeHashMap(HashMap* map);
// Finaliser of Object and Exception cells: releases the member map in
// payloadB (entries, then the map) and clears the pointer.
void FreeObjectMap(Cell* cell);

void BeginHashMapIteration(HashMapIterator* it, HashMap* map);
// Next used entry in insertion order; 0 at the end.  Reads the entry array
// afresh each step, so removals and in-place replacements are safe while
// iterating; inserting a new key may rebuild and is not.
int AdvanceHashMapIterator(HashMapIterator* it);
// Next used entry at or after *cursor, setting *cursor one past it; NULL at the
// end or when the map, the cursor or the entries are NULL.
HashMapEntry* NextHashMapEntry(HashMap* map, uint32_t* cursor);

}  // namespace pelkor
