// HashMap: insertion-ordered open addressing over 64-bit key hashes.  Entries
// are appended in order; a u32 index of slots points into them.  Deleted
// entries leave tombstones that a rebuild (in place, order kept) drops.
#include "core/hashmap.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

#include "core/error.h"
#include "core/hash.h"
#include "core/slab.h"
#include "core/sysmem.h"

namespace pelkor {

uint32_t g_maxItems = MAX_ITEMS;

namespace {

uint32_t g_emptySlot = MAP_SLOT_EMPTY;

// Entry numbers must fit below the slot tag.
static_assert(uint64_t(MAP_MAX_SLOTS) * 3 / 4 <= MAP_SLOT_ENTRY_MASK);
static_assert(MAX_ITEMS <= MAP_SLOT_ENTRY_MASK);

constexpr size_t CACHE_LINE = 64;
constexpr size_t HUGE_PAGE = size_t(2) << 20;

// A new map is one block: header, 6 entries, 8 index slots.
struct InlineHashMap {
    HashMap header;
    HashMapEntry entries[MAP_INLINE_ENTRIES];
    uint32_t index[MAP_INLINE_SLOTS];
};

inline HashMapEntry* InlineEntries(HashMap* m) {
    return reinterpret_cast<InlineHashMap*>(m)->entries;
}

// The rebuilt storage that holds m's entries and index.
inline void* StorageBlock(HashMap* m) {
    return reinterpret_cast<char*>(m->entries) - m->storageOffset;
}

inline bool IsInline(HashMap* m) { return m->entries == InlineEntries(m); }

inline uint32_t ThresholdOf(uint32_t capacity) { return uint32_t(uint64_t(capacity) * 3 / 4); }

// Where a new key goes: the first tombstone met on its probe, else the empty
// slot that ended it; entry is the key's entry number when it is present.
struct ProbeResult {
    uint32_t entry;  // MAP_SLOT_EMPTY when the key is absent
    uint32_t slot;
    uint32_t tag;  // the key's slot tag
};

inline ProbeResult Probe(const HashMap* m, uint64_t hash) {
    const uint32_t mask = m->indexCapacity - 1;
    uint64_t mixed = MixMapHash(hash);
    uint32_t slot = uint32_t(mixed) & mask;
    uint32_t tag = MapSlotTag(mixed);
    uint32_t firstDeleted = MAP_SLOT_EMPTY;
    for (;;) {
        uint32_t w = m->index[slot];
        if (w == MAP_SLOT_EMPTY) {
            return {MAP_SLOT_EMPTY, firstDeleted != MAP_SLOT_EMPTY ? firstDeleted : slot, tag};
        }
        if (w == MAP_SLOT_DELETED) {
            if (firstDeleted == MAP_SLOT_EMPTY) firstDeleted = slot;
        } else if ((w ^ tag) <= MAP_SLOT_ENTRY_MASK &&
                   m->entries[w & MAP_SLOT_ENTRY_MASK].hash == hash) {
            return {w & MAP_SLOT_ENTRY_MASK, slot, tag};
        }
        slot = (slot + 1) & mask;
    }
}

uint32_t RoundUpPow2(uint32_t n) {
    uint32_t c = MAP_MIN_REBUILD_SLOTS;
    while (c < n && c < MAP_MAX_SLOTS) c <<= 1;
    return c;
}

// Rebuilds into a fresh block with the given index capacity; false (map
// unchanged, error raised by the allocator) when the block cannot be had.
bool Rebuild(HashMap* m, uint32_t requested) {
    uint32_t capacity = RoundUpPow2(requested);
    // An index too small for the live entries could never end a probe.
    while (ThresholdOf(capacity) < m->liveCount && capacity < MAP_MAX_SLOTS) capacity <<= 1;
    uint32_t threshold = ThresholdOf(capacity);
    uint32_t entryCapacity = threshold > m->liveCount ? threshold : m->liveCount;
    size_t bytes =
        size_t(entryCapacity) * sizeof(HashMapEntry) + size_t(capacity) * sizeof(uint32_t);
    // Entries start on a cache line, so no entry straddles two lines.
    // Left uncleared: the index is filled below and an entry is read only once
    // it has been appended, so clearing the block would be wasted on every growth.
    char* block = static_cast<char*>(AllocMemoryUncleared(bytes + CACHE_LINE));
    if (!block) return false;
    uint32_t offset =
        uint32_t((CACHE_LINE - reinterpret_cast<uintptr_t>(block) % CACHE_LINE) % CACHE_LINE);
    if (bytes >= 2 * HUGE_PAGE) {
        // Large maps are probed at random: huge pages spare most TLB misses.
        uintptr_t lo = (reinterpret_cast<uintptr_t>(block) + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
        uintptr_t hi = (reinterpret_cast<uintptr_t>(block) + bytes) & ~(HUGE_PAGE - 1);
        if (hi > lo) madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);
    }
    HashMapEntry* entries = reinterpret_cast<HashMapEntry*>(block + offset);
    uint32_t* index = reinterpret_cast<uint32_t*>(entries + entryCapacity);
    std::memset(index, 0xFF, size_t(capacity) * sizeof(uint32_t));

    const uint32_t mask = capacity - 1;
    uint32_t count = 0;
    const HashMapEntry* old = m->entries;
    const uint32_t used = m->usedEntries;
    constexpr uint32_t PREFETCH_AHEAD = 16;
    // An index that stays in the first-level cache gains nothing from it.
    constexpr uint32_t PREFETCH_FROM_SLOTS = 8192;
    const uint32_t prefetchBelow = capacity >= PREFETCH_FROM_SLOTS ? used : 0;
    for (uint32_t i = 0; i < used; i++) {
        // Slots are scattered over the index: fetch the slot of a later entry
        // while this one is placed.
        if (i + PREFETCH_AHEAD < prefetchBelow) {
            uint32_t ahead = uint32_t(MixMapHash(old[i + PREFETCH_AHEAD].hash)) & mask;
            __builtin_prefetch(&index[ahead], 1);
        }
        if (old[i].state != MAP_ENTRY_USED) continue;
        uint64_t mixed = MixMapHash(old[i].hash);
        uint32_t slot = uint32_t(mixed) & mask;
        uint32_t tag = MapSlotTag(mixed);
        bool duplicate = false;
        for (uint32_t w; (w = index[slot]) != MAP_SLOT_EMPTY; slot = (slot + 1) & mask) {
            if ((w ^ tag) <= MAP_SLOT_ENTRY_MASK &&
                entries[w & MAP_SLOT_ENTRY_MASK].hash == old[i].hash) {
                duplicate = true;
                break;
            }
        }
        if (duplicate) continue;
        entries[count] = old[i];
        index[slot] = tag | count++;
    }
    if (!IsInline(m)) std::free(StorageBlock(m));
    m->entries = entries;
    m->index = index;
    m->storageOffset = offset;
    m->indexCapacity = capacity;
    m->entryCapacity = entryCapacity;
    m->growThreshold = threshold;
    m->liveCount = count;
    m->usedEntries = count;
    return true;
}

inline bool TooManyDeleted(const HashMap* m) {
    uint32_t deleted = m->usedEntries - m->liveCount;
    return deleted != 0 && (deleted > m->liveCount || uint64_t(deleted) * 4 > m->indexCapacity);
}

}  // namespace

const HashMap g_emptyHashMap = {1, 0, 0, 0, 0, 0, &g_emptySlot, nullptr};

HashMap* NewHashMap() {
    InitHashSeed();
    auto* block = static_cast<InlineHashMap*>(AllocMemory(sizeof(InlineHashMap)));
    if (!block) return nullptr;
    HashMap* m = &block->header;
    m->indexCapacity = MAP_INLINE_SLOTS;
    m->liveCount = 0;
    m->usedEntries = 0;
    m->entryCapacity = MAP_INLINE_ENTRIES;
    m->growThreshold = ThresholdOf(MAP_INLINE_SLOTS);
    m->storageOffset = 0;
    m->index = block->index;
    m->entries = block->entries;
    std::memset(block->index, 0xFF, sizeof block->index);
    return m;
}

int PutHashMapEntry(HashMap* m, Value key, uint64_t hash, Value value, int release) {
    if (!m) {
        ReleaseValue(value);
        ReleaseValue(key);
        return 0;
    }
    ProbeResult p = Probe(m, hash);
    if (p.entry != MAP_SLOT_EMPTY) {
        // Replacing never moves entries, so it is safe during an iteration.
        HashMapEntry* e = &m->entries[p.entry];
        Value oldValue = e->value;
        Value oldKey = e->key;
        e->key = key;
        e->value = value;
        if (release) {
            ReleaseValue(oldValue);
            ReleaseValue(oldKey);
        }
        return 1;
    }
    if (m->liveCount >= g_maxItems) {
        RaiseError(ERR_SIZE_LIMIT);
        ReleaseValue(value);
        ReleaseValue(key);
        return 0;
    }
    bool grow = m->usedEntries + 1 > m->growThreshold;
    if (grow || TooManyDeleted(m)) {
        uint32_t capacity = m->indexCapacity;
        if (grow && capacity < MAP_MAX_SLOTS) capacity <<= 1;
        if (Rebuild(m, capacity)) p = Probe(m, hash);
    }
    if (m->usedEntries >= m->entryCapacity || m->usedEntries + 1 > m->growThreshold) {
        // The rebuild that had to make room failed; the allocator raised the error.
        ReleaseValue(value);
        ReleaseValue(key);
        return 0;
    }
    uint32_t n = m->usedEntries++;
    HashMapEntry* e = &m->entries[n];
    e->key = key;
    e->value = value;
    e->hash = hash;
    e->state = MAP_ENTRY_USED;
    m->index[p.slot] = p.tag | n;
    m->liveCount++;
    return 1;
}

int RemoveHashMapEntry(HashMap* m, uint64_t hash, int release) {
    if (!m || m->liveCount == 0) return 0;
    ProbeResult p = Probe(m, hash);
    if (p.entry == MAP_SLOT_EMPTY) return 0;
    HashMapEntry* e = &m->entries[p.entry];
    Value oldValue = e->value;
    Value oldKey = e->key;
    e->key = VALUE_NONE;
    e->value = VALUE_NONE;
    e->hash = 0;
    e->state = MAP_ENTRY_DELETED;
    m->index[p.slot] = MAP_SLOT_DELETED;
    m->liveCount--;
    // No rebuild here: positions must not move under an open iteration.  The
    // next insert of a new key drops the tombstones when they pile up.
    if (release) {
        ReleaseValue(oldValue);
        ReleaseValue(oldKey);
    }
    return 1;
}

void ClearHashMap(HashMap* m, int release) {
    if (!m || m->usedEntries == 0) return;
    uint32_t used = m->usedEntries;
    for (uint32_t i = 0; i < used; i++) {
        HashMapEntry* e = &m->entries[i];
        if (release && e->state == MAP_ENTRY_USED) {
            ReleaseValue(e->value);
            ReleaseValue(e->key);
        }
        e->key = VALUE_NONE;
        e->value = VALUE_NONE;
        e->hash = 0;
        e->state = MAP_ENTRY_UNUSED;
    }
    std::memset(m->index, 0xFF, size_t(m->indexCapacity) * sizeof(uint32_t));
    m->liveCount = 0;
    m->usedEntries = 0;
}

uint32_t CountHashMapEntries(const HashMap* m) { return m ? m->liveCount : 0; }

void ReserveHashMap(HashMap* m, uint32_t n) {
    if (!m || m->growThreshold >= n) return;
    uint32_t capacity = m->indexCapacity;
    while (ThresholdOf(capacity) < n && capacity < MAP_MAX_SLOTS) capacity <<= 1;
    if (capacity != m->indexCapacity) Rebuild(m, capacity);
}

void ResizeHashMap(HashMap* m, uint32_t capacity) {
    if (m) Rebuild(m, capacity);
}

void FreeHashMap(HashMap* m) {
    if (!m) return;
    if (!IsInline(m)) std::free(StorageBlock(m));
    std::free(m);
}

void ReleaseAndFreeHashMap(HashMap* m) {
    if (!m) return;
    for (uint32_t i = 0; i < m->usedEntries; i++) {
        HashMapEntry* e = &m->entries[i];
        if (e->state != MAP_ENTRY_USED) continue;
        ReleaseValue(e->value);
        ReleaseValue(e->key);
    }
    FreeHashMap(m);
}

void FreeObjectMap(Cell* cell) {
    HashMap* m = static_cast<HashMap*>(cell->payloadB.p);
    cell->payloadB.p = nullptr;
    ReleaseAndFreeHashMap(m);
}

void BeginHashMapIteration(HashMapIterator* it, HashMap* map) {
    it->map = map;
    it->position = -1;
    it->key = VALUE_NONE;
    it->value = VALUE_NONE;
    it->hash = 0;
    it->entry = nullptr;
}

int AdvanceHashMapIterator(HashMapIterator* it) {
    HashMap* m = it->map;
    if (m) {
        for (uint32_t i = uint32_t(it->position + 1); i < m->usedEntries; i++) {
            HashMapEntry* e = &m->entries[i];
            if (e->state != MAP_ENTRY_USED) continue;
            it->position = int32_t(i);
            it->key = e->key;
            it->value = e->value;
            it->hash = e->hash;
            it->entry = e;
            return 1;
        }
        it->position = int32_t(m->usedEntries);
    }
    it->key = VALUE_NONE;
    it->value = VALUE_NONE;
    it->hash = 0;
    it->entry = nullptr;
    return 0;
}

HashMapEntry* NextHashMapEntry(HashMap* m, uint32_t* cursor) {
    if (!m || !cursor || !m->entries) return nullptr;
    for (uint32_t i = *cursor; i < m->usedEntries; i++) {
        if (m->entries[i].state == MAP_ENTRY_USED) {
            *cursor = i + 1;
            return &m->entries[i];
        }
    }
    return nullptr;
}

}  // namespace pelkor
