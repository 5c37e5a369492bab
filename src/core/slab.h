// The slab allocator behind every Cell, reference counting and the per-kind
// release of a cell's contents.  Compaction, the shutdown sweep and the memory
// reports are in memreport.h; tracked heap wrappers and block regions in sysmem.h.
#pragma once

#include <cstdint>

#include "core/value.h"

namespace pelkor {

constexpr uint32_t SLAB_REGION_BYTES = 0x80000;  // 512 KiB, the slab alignment
constexpr uint32_t SLAB_CELLS = 4096;
constexpr int NUMBER_BOX_CACHE_SIZE = 512;
constexpr int FREE_RUN_LISTS = 256;

struct Slab {
    uint32_t capacity;   // cells in this slab (4096 for every slab of the list)
    uint32_t used;       // cells handed out, run slots included
    uint32_t highWater;  // slots below it have been handed out at least once
    Slab* next;          // next slab of the list
    uint64_t* bitmap;    // free bitmap, 1 = free (points into this header)
    Cell* cells;         // first cell
    uint64_t bits[SLAB_CELLS / 64];
    uint32_t freeBits;  // set bits of the bitmap, so full slabs are skipped at once
    // Slots a host may still name: cells that were live when an earlier VM on
    // this slab was torn down.  They are never handed out again (malloc'd
    // bitmap of capacity bits, NULL when there are none).
    uint64_t* held;
};

// Who registered a region: block storage (everything the core registers), a
// script's Memory.Alloc region, or a range a script pinned.  Pins never outlive
// the storage they lie on: removing a block or allocated region drops them.
enum RegionOwner : uint8_t {
    REGION_BLOCK = 0,
    REGION_ALLOC = 1,
    REGION_PIN = 2,
};

struct BlockRegion {
    uintptr_t start;
    uint64_t size;
    uint8_t owner;  // RegionOwner
};

struct SlabAllocator {
    int64_t watchAddress;       // mem-guard's one-shot watch address, -1 when none
    uint16_t ringCapacity;      // capacity of the deferred-free ring (power of two)
    Cell** ring;                // the ring's slots; NULL until InitAllocatorRing
    uint16_t maxSlabs;          // most slabs the list may hold
    int32_t liveCells;          // cells handed out and not yet freed
    int32_t peakLiveCells;      // highest live count
    uint64_t cellsCreated;      // every hand-out counts one
    uint64_t heapBytes;         // cumulative bytes of the tracked wrappers
    uint32_t blockRegionCount;  // registered block regions
    uint64_t blockBytes;        // their total size
    uint16_t slabCount;         // slabs in the list
    uint8_t emergency;          // set while the reserve slab is being prepared
    Slab* reserve;              // reserve slab, outside the list
    Slab* slabs;                // list head: the slab that served last
    int32_t ringHead;           // oldest queued cell
    int32_t ringCount;          // cells queued
    int32_t ringHits;           // allocations served from the ring
    int32_t ringMisses;         // allocations that found the ring empty
    BlockRegion* regions;       // block-region registry, sorted by start
    uint32_t regionCapacity;
    Cell* numberCache[NUMBER_BOX_CACHE_SIZE];  // NumberBoxCache, a stack
    int32_t numberCacheTop;
    Cell** classIds;  // ClassIdTable: id -> class cell; id 0 unused
    uint32_t classIdCount;
    uint32_t classIdCapacity;
    Cell* freeRuns[FREE_RUN_LISTS];  // [n]: free runs of n slots; [1] single cells
    uint32_t reserveCells;           // size of the reserve slab, from the frame limit
    // Set once a slab could not be had (no memory, or the limit with nothing
    // left to give): the error was raised; PelkorInitVM refuses such a VM.
    uint8_t exhausted;
};

// The allocator of the running VM (process-wide; the VM owns it).
extern SlabAllocator* g_allocator;

SlabAllocator* NewAllocatorState();
void FreeAllocatorState(SlabAllocator* a);
// Allocates the deferred-free ring; capacity must be a power of two.  0 on failure.
int InitAllocatorRing(SlabAllocator* a, uint16_t capacity);
// Reserve slab size from the VM's frame limit per fiber.
uint32_t ReserveSlabSize(int maxFrames);

Cell* AllocCell();
Cell* AllocNumberCell();
void FreeCell(Cell* c);
void FinalizeCell(Cell* c);
void FlushNumberCache();
void FlushFreeLists();
Cell* AllocSlotRun(int n);
void FreeSlotRun(Cell* first, int n);
uint32_t RegisterClassId(Cell* classCell);
void UnregisterClassId(uint32_t id);
// A zeroed slab of capacity cells, entered in the process-wide slab registry.
Slab* NewSlab(uint32_t capacity);
// Takes a slab out of the registry and frees it (NULL does nothing).
void FreeSlab(Slab* s);
// Takes a slab of a VM being torn down out of the registry.  A slab that held
// no cell at the teardown is freed; one that did keeps its address (its pages
// given back) and serves a later VM with those slots left out, so a handle
// the host kept never meets a new cell, and restarts cost only what was held.
void RetireSlab(Slab* s);
// Turns on the reuse of retired slabs by later VMs (the embedding interface,
// whose hosts restart VMs, does; until then a retired slab that held cells
// only keeps its address).
void EnableSlabReuse();
// Whether c is a handed-out cell of a slab the process still holds; false for
// static cells and for cells of a VM that was shut down, whose memory is gone
// and is not read.
bool IsLiveSlabCell(const Cell* c);
int FindFreeSlot(const uint64_t* bitmap);

inline Slab* SlabOf(const Cell* c) {
    return reinterpret_cast<Slab*>(reinterpret_cast<uintptr_t>(c) &
                                   ~uintptr_t(SLAB_REGION_BYTES - 1));
}

// The class cell registered under id, NULL for none.
[[gnu::always_inline]] inline Cell* ClassById(uint32_t id) {
    SlabAllocator* a = g_allocator;
    if (!a || !a->classIds || id == 0 || id >= a->classIdCount) return nullptr;
    return a->classIds[id];
}

// The number-box cache's two moves, shared by AllocNumberCell and FreeCell
// and their inline forms below.  Hands out the box on top of the cache (the
// caller has seen it is not empty).
[[gnu::always_inline]] inline Cell* TakeCachedNumberCell(SlabAllocator* a) {
    Cell* c = a->numberCache[--a->numberCacheTop];
    a->cellsCreated++;
    if (++a->liveCells > a->peakLiveCells) a->peakLiveCells = a->liveCells;
    SlabOf(c)->used++;
    c->flags = CELL_LIVE;
    c->refCount = 1;
    return c;
}
// Puts a dead number box on the cache (the caller has seen there is room).
[[gnu::always_inline]] inline void CacheNumberCell(SlabAllocator* a, Cell* c) {
    c->flags = CELL_FREE;
    c->refCount = 0;
    a->liveCells--;
    Slab* s = SlabOf(c);
    if (s->used) s->used--;
    a->numberCache[a->numberCacheTop++] = c;
}

// A float box for d from the number-box cache, or VALUE_NONE when the cache
// is empty: then the allocating path (MakeFloat, which may raise) is the
// caller's.
[[gnu::always_inline]] inline Value CachedFloat(double d) {
    SlabAllocator* a = g_allocator;
    if (__builtin_expect(!a || a->numberCacheTop <= 0, 0)) return VALUE_NONE;
    Cell* c = TakeCachedNumberCell(a);
    c->type = TYPE_FLOAT;
    c->payloadA.f = d;
    return FromCell(c);
}
// Drops one reference of a cell that is no container (a number box): a box
// whose count ends goes back to the cache inline.
[[gnu::always_inline]] inline void ReleaseNumberCell(Cell* c) {
    if (c->flags & CELL_STATIC) return;
    if (c->refCount-- != 1) return;
    SlabAllocator* a = g_allocator;
    if (a && c->flags == CELL_LIVE && (c->type == TYPE_FLOAT || c->type == TYPE_INT) &&
        a->numberCacheTop < NUMBER_BOX_CACHE_SIZE) {
        CacheNumberCell(a, c);
        return;
    }
    FreeCell(c);
}
// The same for a value that is no container: a number box or a tagged value.
[[gnu::always_inline]] inline void ReleaseNumber(Value v) {
    if (IsCellValue(v)) ReleaseNumberCell(AsCell(v));
}

// Drops one reference; frees the cell when the count was 1.
[[gnu::always_inline]] inline void ReleaseValue(Value v) {
    if (!IsCellValue(v)) return;
    Cell* c = AsCell(v);
    if (c->flags & CELL_STATIC) return;
    if (c->refCount-- == 1) FreeCell(c);
}
void ReleaseValues(Value* values, int count);

// Work that subsystems outside the core do when a cell of their kind is
// finalised.  Each entry may be NULL while its subsystem is not linked in; the
// allocator then releases only what it knows of the kind.
struct CellKindHooks {
    void (*finalizeModule)(Cell* c);       // Module record
    void (*finalizeFiber)(Cell* c);        // Fiber record, frames, stack
    void (*finalizeFfiFunction)(Cell* c);  // plug-in function record
    void (*closeTlsHandle)(Cell* c);       // TLS stream handle
    // Whether the current fiber has an exception pending (reserve-slab path).
    bool (*fiberHasException)();
};
extern CellKindHooks g_cellHooks;

// False while the shutdown sweep frees what is left: no script destructor may
// run once the program's code and globals are gone.
extern bool g_runDestructors;

}  // namespace pelkor
