// The slab allocator: cell hand-out and reuse through the deferred-free ring, the
// number-box cache and the free lists; slot runs; the class-id table; reference
// counting and the per-kind release of a cell's contents.
#include "core/slab.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "core/class.h"
#include "core/error.h"
#include "core/function.h"
#include "core/hashmap.h"
#include "core/log.h"
#include "core/sysmem.h"

namespace pelkor {

SlabAllocator* g_allocator = nullptr;
CellKindHooks g_cellHooks = {};
bool g_runDestructors = true;

namespace {

constexpr size_t SlabHeaderBytes() { return (sizeof(Slab) + 63) & ~size_t(63); }

// Cells whose contents are waiting to be released while another release is in
// progress.  Releasing through this worklist keeps the C stack flat however deep
// the structure being freed is.
struct PendingFinalize {
    Cell** items = nullptr;
    size_t count = 0;
    size_t capacity = 0;
    bool active = false;
};
PendingFinalize g_pending;

// Every slab the process holds, by base address (sorted), so that a handle of
// a VM that is gone is told from a live cell without touching its memory.
struct SlabRegistry {
    uintptr_t* bases = nullptr;
    uint32_t count = 0;
    uint32_t capacity = 0;
};
SlabRegistry g_slabRegistry;

// The first index whose base is not below base.
uint32_t RegistryIndex(uintptr_t base) {
    uint32_t lo = 0, hi = g_slabRegistry.count;
    while (lo < hi) {
        const uint32_t mid = (lo + hi) / 2;
        if (g_slabRegistry.bases[mid] < base) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

bool RegisterSlab(const Slab* s) {
    SlabRegistry& r = g_slabRegistry;
    if (r.count == r.capacity) {
        const uint32_t capacity = r.capacity ? r.capacity * 2 : 64;
        void* grown = std::realloc(r.bases, capacity * sizeof(uintptr_t));
        if (!grown) return false;
        r.bases = static_cast<uintptr_t*>(grown);
        r.capacity = capacity;
    }
    const uintptr_t base = reinterpret_cast<uintptr_t>(s);
    const uint32_t at = RegistryIndex(base);
    std::memmove(r.bases + at + 1, r.bases + at, (r.count - at) * sizeof(uintptr_t));
    r.bases[at] = base;
    r.count++;
    return true;
}

void UnregisterSlab(const Slab* s) {
    SlabRegistry& r = g_slabRegistry;
    const uintptr_t base = reinterpret_cast<uintptr_t>(s);
    const uint32_t at = RegistryIndex(base);
    if (at < r.count && r.bases[at] == base) {
        std::memmove(r.bases + at, r.bases + at + 1, (r.count - at - 1) * sizeof(uintptr_t));
        r.count--;
    }
}

// Slabs of a VM that was torn down while some of their cells were still held
// keep their addresses, with their pages given back, and their held slots
// are never handed out again; a later VM takes them before new blocks.
struct RetiredSlab {
    Slab* slab;
    uint64_t* held;  // the slots left out
    uint32_t capacity;
};
struct RetiredSlabs {
    RetiredSlab* items = nullptr;
    uint32_t count = 0;
    uint32_t capacity = 0;
};
RetiredSlabs g_retiredSlabs;

constexpr size_t HELD_WORDS = SLAB_CELLS / 64;

// The sweep at a teardown frees what was still live: each such slot is one a
// host may name (a value it kept), so it is left out from then on.  A slab
// whose map cannot be made counts as wholly held.
// A slab whose map could not be made counts as wholly held.
uint64_t* AllHeld() {
    static uint64_t bits[HELD_WORDS];
    static const bool filled = [] {
        for (uint64_t& w : bits) w = ~uint64_t(0);
        return true;
    }();
    (void)filled;
    return bits;
}

void NoteHeldAtTeardown(Cell* c) {
    Slab* s = SlabOf(c);
    if (!s->held) {
        s->held = static_cast<uint64_t*>(std::calloc(HELD_WORDS, sizeof(uint64_t)));
        if (!s->held) s->held = AllHeld();
    }
    if (s->held == AllHeld()) return;
    const uint32_t i = uint32_t(c - s->cells);
    s->held[i >> 6] |= uint64_t(1) << (i & 63);
}

// A retired slab of this capacity made ready for a new VM, or NULL.
Slab* ReuseRetiredSlab(uint32_t capacity, size_t bytes);
// A new slab; with reuse, a retired one when there is one of the capacity.
Slab* NewSlabBlock(uint32_t capacity, bool reuse);

bool IsRegisteredSlab(const Slab* s) {
    const uintptr_t base = reinterpret_cast<uintptr_t>(s);
    const uint32_t at = RegistryIndex(base);
    return at < g_slabRegistry.count && g_slabRegistry.bases[at] == base;
}

inline SlabAllocator* Allocator() {
    if (__builtin_expect(!g_allocator, 0)) {
        // Cells can be used before a VM starts (tests, host value constructors).
        g_allocator = NewAllocatorState();
        NoteAllocatorSelected(nullptr);
        if (!g_allocator || !InitAllocatorRing(g_allocator, 1024)) {
            std::fputs("Error: cannot create the cell allocator\n", stderr);
            std::_Exit(8);
        }
    }
    return g_allocator;
}

// Kinds whose cells own something that must be released when they are reused.
constexpr uint32_t KINDS_WITH_CONTENTS = TYPE_ARRAY | TYPE_STRING | TYPE_OBJECT | TYPE_EXCEPTION |
                                         TYPE_BLOCK | TYPE_FUNCTION | TYPE_MODULE |
                                         TYPE_BOUND_METHOD | TYPE_FIBER | TYPE_FFI_FUNCTION |
                                         TYPE_CLASS | TYPE_INSTANCE | TYPE_STREAM;

inline void CountCreated(SlabAllocator* a) {
    a->cellsCreated++;
    if (++a->liveCells > a->peakLiveCells) a->peakLiveCells = a->liveCells;
}

inline void SetBit(Slab* s, uint32_t i) {
    uint64_t m = uint64_t(1) << (i & 63);
    if (!(s->bitmap[i >> 6] & m)) {
        s->bitmap[i >> 6] |= m;
        s->freeBits++;
    }
}
inline void ClearBit(Slab* s, uint32_t i) {
    uint64_t m = uint64_t(1) << (i & 63);
    if (s->bitmap[i >> 6] & m) {
        s->bitmap[i >> 6] &= ~m;
        s->freeBits--;
    }
}
inline uint32_t SlotIndex(const Slab* s, const Cell* c) { return uint32_t(c - s->cells); }

inline void HandOut(Cell* c) {
    Slab* s = SlabOf(c);
    s->used++;
    c->flags = CELL_LIVE;
    c->refCount = 1;
}

void MoveToHead(SlabAllocator* a, Slab* prev, Slab* s) {
    if (!prev) return;
    prev->next = s->next;
    s->next = a->slabs;
    a->slabs = s;
}

[[noreturn]] void OutOfCells(SlabAllocator* a, bool noMemory) {
    if (noMemory) {
        LogError("Failed to allocate slab region (%zu bytes). Out of memory.\n",
                 size_t(SLAB_REGION_BYTES));
    } else {
        LogError("Maximum number of slabs reached (%d). Cannot allocate more objects.\n",
                 int(a->maxSlabs));
    }
    std::fflush(nullptr);
    std::_Exit(8);
}

// Takes a slot from the slab list (bump first, then bitmap); NULL when all are full.
Cell* TakeFromSlabs(SlabAllocator* a) {
    Slab* prev = nullptr;
    for (Slab* s = a->slabs; s; prev = s, s = s->next) {
        if (s->freeBits == 0) continue;
        uint32_t index;
        if (s->highWater < s->capacity) {
            index = s->highWater++;
        } else {
            int found = FindFreeSlot(s->bitmap);
            if (found < 0) continue;
            index = uint32_t(found);
        }
        ClearBit(s, index);
        if (index >= s->highWater) s->highWater = index + 1;
        MoveToHead(a, prev, s);
        Cell* c = &s->cells[index];
        // A slot given back through the bitmap may still hold released contents.
        c->flags |= CELL_QUEUED;
        FinalizeCell(c);
        return c;
    }
    return nullptr;
}

void GiveRunsBackToBitmaps(SlabAllocator* a) {
    for (int n = 1; n < FREE_RUN_LISTS; n++) {
        while (Cell* run = a->freeRuns[n]) {
            a->freeRuns[n] = static_cast<Cell*>(run->payloadA.p);
            Slab* s = SlabOf(run);
            uint32_t first = SlotIndex(s, run);
            for (int k = 0; k < n; k++) SetBit(s, first + uint32_t(k));
        }
    }
}

// Marks every cell of a slab used or free from its flags; returns the used count.
uint32_t RebuildBitmap(Slab* s) {
    std::memset(s->bitmap, 0, sizeof(s->bits));
    s->freeBits = 0;
    uint32_t used = 0;
    for (uint32_t i = 0; i < s->capacity; i++) {
        if (s->cells[i].flags & (CELL_LIVE | CELL_QUEUED)) {
            used++;
        } else {
            SetBit(s, i);
        }
    }
    for (uint32_t i = s->capacity; i < SLAB_CELLS; i++) ClearBit(s, i);
    return used;
}

Cell* ReservePath(SlabAllocator* a) {
    if (!a->reserve) {
        a->reserve = NewSlab(a->reserveCells ? a->reserveCells : ReserveSlabSize(64));
        if (!a->reserve) return nullptr;
    }
    a->emergency = 1;
    FlushNumberCache();
    GiveRunsBackToBitmaps(a);
    Slab* r = a->reserve;
    r->used = RebuildBitmap(r);
    r->highWater = r->capacity;
    bool pending = g_cellHooks.fiberHasException && g_cellHooks.fiberHasException();
    if (!pending) {
        r->next = a->slabs;
        a->slabs = r;
        RaiseError(ERR_OUT_OF_MEMORY);
        // Take the reserve slab off the list again, wherever it has moved to.
        Slab** link = &a->slabs;
        while (*link && *link != r) link = &(*link)->next;
        if (*link) *link = r->next;
        r->next = nullptr;
    }
    a->emergency = 0;
    int found = FindFreeSlot(r->bitmap);
    if (found < 0) return nullptr;
    ClearBit(r, uint32_t(found));
    Cell* c = &r->cells[found];
    c->flags |= CELL_QUEUED;
    FinalizeCell(c);
    return c;
}

// One slab the process keeps in hand, made while memory is there: a VM that
// can get neither a slab nor a reserve of its own takes it, so that it can
// finish what it was doing and report (PelkorInitVM then refuses the VM).
Slab* g_standby = nullptr;

bool ErrorPending() { return g_cellHooks.fiberHasException && g_cellHooks.fiberHasException(); }

// A new slab for the list.  Past the limit, or with no memory for a block,
// the reserve raises OutOfMemory and serves; when it is full too, while that
// error unwinds the script, further slabs are taken beyond the limit (what
// the unwinding frees comes back), so the host is never ended for a script's
// appetite.  Only when no block at all can be had and the reserve is full
// does the process end.
Cell* NewSlabCell(SlabAllocator* a) {
    const bool atLimit = a->slabCount >= a->maxSlabs;
    Slab* s = atLimit && !ErrorPending() ? nullptr : NewSlab(SLAB_CELLS);
    if (s && !g_standby) g_standby = NewSlabBlock(SLAB_CELLS, false);
    if (!s) {
        a->exhausted = 1;
        if (!a->emergency) {
            if (Cell* c = ReservePath(a)) return c;
        }
        if (atLimit) s = NewSlab(SLAB_CELLS);
        if (!s) {
            // The block kept in hand, when the reserve is full as well.
            s = g_standby;
            g_standby = nullptr;
        }
        if (!s) OutOfCells(a, !atLimit);
    }
    a->slabCount++;
    s->next = a->slabs;
    a->slabs = s;
    if (s->held) {
        // A slab of an earlier VM: its free slots are in the bitmap only.
        if (Cell* c = TakeFromSlabs(a)) return c;
        return NewSlabCell(a);  // every slot held: the next one
    }
    ClearBit(s, 0);
    s->highWater = 1;
    return &s->cells[0];
}

void PushPending(Cell* c) {
    if (g_pending.count == g_pending.capacity) {
        size_t cap = g_pending.capacity ? g_pending.capacity * 2 : 256;
        void* grown = std::realloc(g_pending.items, cap * sizeof(Cell*));
        if (!grown) {
            // No room to defer: release now, on the C stack.
            FinalizeCell(c);
            c->flags |= CELL_FREE;
            c->payloadA.p = Allocator()->freeRuns[1];
            Allocator()->freeRuns[1] = c;
            return;
        }
        g_pending.items = static_cast<Cell**>(grown);
        g_pending.capacity = cap;
    }
    g_pending.items[g_pending.count++] = c;
}

void FinalizeContents(Cell* c);

// A cell that has stopped being live: queue it in the ring while there is room,
// else release its contents now (or after the release in progress) and put it on
// the single-cell free list.
void RetireCell(SlabAllocator* a, Cell* c) {
    if (a->ring && a->ringCount < a->ringCapacity) {
        c->flags |= CELL_QUEUED;
        a->ring[(a->ringHead + a->ringCount) & (a->ringCapacity - 1)] = c;
        a->ringCount++;
        return;
    }
    if (g_pending.active) {
        PushPending(c);
        return;
    }
    FinalizeCell(c);
    c->flags |= CELL_FREE;
    c->payloadA.p = a->freeRuns[1];
    a->freeRuns[1] = c;
}

}  // namespace

SlabAllocator* NewAllocatorState() {
    auto* a = static_cast<SlabAllocator*>(std::calloc(1, sizeof(SlabAllocator)));
    if (!a) return nullptr;
    a->watchAddress = -1;
    a->ringCapacity = 1024;
    a->maxSlabs = 1024;
    return a;
}

void FreeAllocatorState(SlabAllocator* a) {
    if (!a) return;
    if (g_allocator == a) {
        g_allocator = nullptr;
        NoteAllocatorSelected(a);
    }
    std::free(a->ring);
    std::free(a->regions);
    std::free(a->classIds);
    RetireSlab(a->reserve);
    a->reserve = nullptr;
    for (Slab* s = a->slabs; s;) {
        Slab* next = s->next;
        RetireSlab(s);
        s = next;
    }
    std::free(a);
}

int InitAllocatorRing(SlabAllocator* a, uint16_t capacity) {
    if (capacity == 0 || (capacity & (capacity - 1)) != 0) return 0;
    auto* ring = static_cast<Cell**>(std::calloc(capacity, sizeof(Cell*)));
    if (!ring) return 0;
    std::free(a->ring);
    a->ring = ring;
    a->ringCapacity = capacity;
    a->ringHead = 0;
    a->ringCount = 0;
    return 1;
}

uint32_t ReserveSlabSize(int maxFrames) {
    if (maxFrames >= 4032) return SLAB_CELLS;
    uint32_t want = uint32_t(maxFrames > 0 ? maxFrames : 0) + 64;
    uint32_t size = 128;
    while (size < want) size <<= 1;
    return size;
}

Slab* NewSlab(uint32_t capacity) { return NewSlabBlock(capacity, true); }

namespace {

Slab* NewSlabBlock(uint32_t capacity, bool reuse) {
    size_t bytes = SlabHeaderBytes() + size_t(capacity) * sizeof(Cell);
    if (bytes > SLAB_REGION_BYTES || capacity > SLAB_CELLS) {
        LogError("Slab block (%zu B) exceeds SLAB_REGION_BYTES (%u)\n", bytes, SLAB_REGION_BYTES);
        return nullptr;
    }
    if (Slab* again = reuse ? ReuseRetiredSlab(capacity, bytes) : nullptr) return again;
    void* block = nullptr;
    if (posix_memalign(&block, SLAB_REGION_BYTES, bytes) != 0) return nullptr;
    std::memset(block, 0, bytes);
    Slab* s = static_cast<Slab*>(block);
    if (!RegisterSlab(s)) {
        std::free(block);
        return nullptr;
    }
    s->capacity = capacity;
    s->bitmap = s->bits;
    s->cells = reinterpret_cast<Cell*>(static_cast<char*>(block) + SlabHeaderBytes());
    for (uint32_t i = 0; i < capacity; i++) SetBit(s, i);
    return s;
}

}  // namespace

void FreeSlab(Slab* s) {
    if (!s) return;
    if (s->held) {
        RetireSlab(s);  // its held slots must keep their address
        return;
    }
    UnregisterSlab(s);
    std::free(s);
}

void RetireSlab(Slab* s) {
    if (!s) return;
    UnregisterSlab(s);
    uint64_t* held = s->held;
    bool any = false;
    for (size_t w = 0; held && w < HELD_WORDS && !any; w++) any = held[w] != 0;
    if (held && !any) {
        std::free(held);
        held = nullptr;
    }
    // Nothing was held: no handle can name a cell of it, and the block goes.
    if (!held) {
        std::free(s);
        return;
    }
    RetiredSlabs& r = g_retiredSlabs;
    if (r.count == r.capacity) {
        const uint32_t capacity = r.capacity ? r.capacity * 2 : 64;
        void* grown = std::realloc(r.items, capacity * sizeof(RetiredSlab));
        if (!grown) {
            // No room to remember it: its address stays taken, unused.
            if (held != AllHeld()) std::free(held);
            return;
        }
        r.items = static_cast<RetiredSlab*>(grown);
        r.capacity = capacity;
    }
    const uint32_t capacity = s->capacity;
    // Only whole pages inside the slab's own bytes go back.
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    const size_t bytes = (SlabHeaderBytes() + size_t(capacity) * sizeof(Cell)) & ~(page - 1);
    if (bytes) madvise(s, bytes, MADV_DONTNEED);
    r.items[r.count++] = RetiredSlab{s, held, capacity};
}

namespace {

bool g_slabReuse = false;

Slab* ReuseRetiredSlab(uint32_t capacity, size_t bytes) {
    if (!g_slabReuse) return nullptr;
    RetiredSlabs& r = g_retiredSlabs;
    uint32_t at = r.count;
    for (uint32_t i = 0; i < r.count; i++) {
        if (r.items[i].capacity == capacity && r.items[i].held != AllHeld()) {
            at = i;
            break;
        }
    }
    if (at == r.count) return nullptr;
    const RetiredSlab kept = r.items[at];
    Slab* s = kept.slab;
    if (!RegisterSlab(s)) return nullptr;
    r.items[at] = r.items[--r.count];
    std::memset(static_cast<void*>(s), 0, bytes);
    s->capacity = capacity;
    s->bitmap = s->bits;
    s->cells = reinterpret_cast<Cell*>(reinterpret_cast<char*>(s) + SlabHeaderBytes());
    s->held = kept.held;
    uint32_t held = 0;
    for (uint32_t i = 0; i < capacity; i++) {
        if (kept.held[i >> 6] & (uint64_t(1) << (i & 63))) {
            // Never free, never live: counted as used, so neither the bump
            // pointer, the bitmap, compaction nor the sweep hands it out.
            s->cells[i].flags = CELL_QUEUED;
            held++;
        } else {
            SetBit(s, i);
        }
    }
    s->used = held;
    s->highWater = capacity;
    return s;
}

}  // namespace

void EnableSlabReuse() { g_slabReuse = true; }

bool IsLiveSlabCell(const Cell* c) {
    const Slab* s = SlabOf(c);
    if (!IsRegisteredSlab(s)) return false;
    const uintptr_t at = reinterpret_cast<uintptr_t>(c);
    const uintptr_t first = reinterpret_cast<uintptr_t>(s->cells);
    if (at < first || (at - first) % sizeof(Cell) != 0 ||
        (at - first) / sizeof(Cell) >= s->capacity)
        return false;
    return (c->flags & CELL_LIVE) != 0;
}

int FindFreeSlot(const uint64_t* bitmap) {
    for (uint32_t w = 0; w < SLAB_CELLS / 64; w++) {
        if (bitmap[w]) return int(w * 64 + uint32_t(__builtin_ctzll(bitmap[w])));
    }
    return -1;
}

// Slabs taken past the limit while an OutOfMemory unwound stay in the list;
// the limit then holds by the count of live cells: reaching it raises again.
static void CheckOverdraft(SlabAllocator* a) {
    if (a->emergency || ErrorPending()) return;
    const uint64_t limit = uint64_t(a->maxSlabs) * SLAB_CELLS;
    if (uint64_t(a->liveCells) < limit) return;
    // A released container waiting in the ring still holds its contents,
    // which count as live: let them go before calling the heap full.
    if (a->ringCount > 0) {
        FlushFreeLists();
        if (uint64_t(a->liveCells) < limit) return;
    }
    a->emergency = 1;
    RaiseError(ERR_OUT_OF_MEMORY);
    a->emergency = 0;
}

Cell* AllocCell() {
    SlabAllocator* a = Allocator();
    if (__builtin_expect(a->slabCount > a->maxSlabs, 0)) CheckOverdraft(a);
    CountCreated(a);
    Cell* c;
    if (a->ringCount > 0) {
        c = a->ring[a->ringHead];
        a->ringHead = (a->ringHead + 1) & (a->ringCapacity - 1);
        a->ringCount--;
        a->ringHits++;
        // Head and count move first, so a cell freed by this release can take the slot.
        if (c->type & KINDS_WITH_CONTENTS) FinalizeCell(c);
    } else {
        a->ringMisses++;
        if ((c = a->freeRuns[1]) != nullptr) {
            a->freeRuns[1] = static_cast<Cell*>(c->payloadA.p);
        } else if ((c = TakeFromSlabs(a)) == nullptr) {
            if (a->slabCount >= a->maxSlabs && !a->emergency) {
                c = ReservePath(a);
                if (c) {
                    HandOut(c);
                    return c;
                }
            }
            c = NewSlabCell(a);
        }
    }
    HandOut(c);
    return c;
}

Cell* AllocNumberCell() {
    SlabAllocator* a = Allocator();
    if (a->numberCacheTop > 0) return TakeCachedNumberCell(a);
    return AllocCell();
}

void ReleaseValues(Value* values, int count) {
    for (int i = 0; i < count; i++) {
        ReleaseValue(values[i]);
        values[i] = 0;
    }
}

void FreeCell(Cell* c) {
    // A cell that is no longer handed out was freed already: a second free must not
    // rerun destructors or cache a number box twice.
    if (!(c->flags & CELL_LIVE)) return;
    // The teardown sweep frees each cell still live; one it meets at first
    // hand (not one the release of another's contents frees, which held no
    // reference from outside) may be a value the host kept.
    if (__builtin_expect(!g_runDestructors, 0) && !g_pending.active) NoteHeldAtTeardown(c);
    SlabAllocator* a = Allocator();
    if ((c->type == TYPE_INT || c->type == TYPE_FLOAT) &&
        !(c->flags & (CELL_CONST | CELL_STATIC)) && a->numberCacheTop < NUMBER_BOX_CACHE_SIZE) {
        CacheNumberCell(a, c);
        return;
    }
    if (c->type == TYPE_INSTANCE && g_runDestructors) {
        // The destructor sees a live instance; a reference it keeps keeps it alive.
        c->refCount = 1;
        RunDestructor(c);
        if (!(c->flags & CELL_LIVE)) return;
        if (--c->refCount > 0) return;
    }
    c->flags &= ~uint32_t(CELL_LIVE);
    a->liveCells--;
    Slab* s = SlabOf(c);
    if (s->used) s->used--;
    RetireCell(a, c);
}

void FinalizeCell(Cell* c) {
    if (g_pending.active) {
        FinalizeContents(c);
        return;
    }
    g_pending.active = true;
    FinalizeContents(c);
    while (g_pending.count > 0) {
        Cell* p = g_pending.items[--g_pending.count];
        FinalizeContents(p);
        p->flags |= CELL_FREE;
        SlabAllocator* a = Allocator();
        p->payloadA.p = a->freeRuns[1];
        a->freeRuns[1] = p;
    }
    g_pending.active = false;
}

namespace {

void FinalizeArray(Cell* c) {
    if (!(c->flags & (CELL_INT_ARRAY | CELL_FLOAT_ARRAY))) {
        auto* items = static_cast<Value*>(c->payloadB.p);
        for (uint32_t i = 0; items && i < c->aux; i++) {
            Value v = items[i];
            items[i] = 0;
            ReleaseValue(v);
        }
    }
    std::free(c->payloadB.p);
    c->payloadB.p = nullptr;
    c->aux = 0;
    c->payloadA.u = 0;
}

void FinalizeInstance(Cell* c) {
    uint32_t classId = uint32_t(c->payloadA.u);
    int fields = int((c->payloadA.u >> 32) & 0xFF);
    auto* slots = static_cast<Cell*>(c->payloadB.p);
    if (slots) {
        for (int i = 0; i < fields; i++) {
            Value v = slots[i].payloadA.u;
            slots[i].payloadA.u = 0;
            ReleaseValue(v);
        }
        FreeSlotRun(slots, fields);
        c->payloadB.p = nullptr;
    }
    Cell* cls = ClassById(classId);
    if (cls && !(cls->flags & CELL_STATIC)) ReleaseValue(FromCell(cls));
}

void FinalizeStream(Cell* c) {
    int32_t fd = int32_t(uint32_t(c->payloadA.u));
    uint8_t kind = uint8_t(c->payloadA.u >> 32);
    if (fd >= 0) {
        if (kind == STREAM_TLS) {
            if (g_cellHooks.closeTlsHandle) g_cellHooks.closeTlsHandle(c);
        } else {
            close(fd);
        }
    }
    c->payloadA.u = uint64_t(uint32_t(-1)) | (uint64_t(kind) << 32);
}

inline void CallHook(void (*hook)(Cell*), Cell* c) {
    if (hook) hook(c);
}

void FinalizeContents(Cell* c) {
    if (!c || c->type == TYPE_NIL) return;
    uint32_t type = c->type;
    if (type & TYPE_ARRAY) {
        FinalizeArray(c);
    } else {
        switch (type) {
            case TYPE_STRING:
                if (!(c->flags & CELL_INLINE)) std::free(c->payloadB.p);
                c->payloadB.p = nullptr;
                break;
            case TYPE_OBJECT:
            case TYPE_EXCEPTION:
                FreeObjectMap(c);
                break;
            case TYPE_BLOCK:
                if (c->payloadA.p) {
                    UnregisterBlockRegion(c->payloadA.p);
                    std::free(c->payloadA.p);
                }
                c->payloadA.p = nullptr;
                c->payloadB.u = 0;
                c->aux = 0;
                break;
            case TYPE_FUNCTION:
                FinalizeFunction(c);
                break;
            case TYPE_MODULE:
                CallHook(g_cellHooks.finalizeModule, c);
                break;
            case TYPE_BOUND_METHOD: {
                auto* pair = static_cast<BoundMethodPair*>(c->payloadB.p);
                if (pair) {
                    ReleaseValue(pair->receiver);
                    ReleaseValue(pair->callable);
                    std::free(pair);
                }
                c->payloadB.p = nullptr;
                break;
            }
            case TYPE_FIBER:
                CallHook(g_cellHooks.finalizeFiber, c);
                break;
            case TYPE_FFI_FUNCTION:
                c->payloadA.u = 0;
                CallHook(g_cellHooks.finalizeFfiFunction, c);
                break;
            case TYPE_CLASS:
                FinalizeClass(c);
                break;
            case TYPE_INSTANCE:
                FinalizeInstance(c);
                break;
            case TYPE_STREAM:
                FinalizeStream(c);
                break;
            default:
                break;
        }
    }
    c->flags = (c->flags & ~uint32_t(CELL_LIVE)) | CELL_FREE;
    c->refCount = 0;
    c->type = TYPE_UNUSED;
}

}  // namespace

void FlushNumberCache() {
    SlabAllocator* a = Allocator();
    // A cached box is already counted as freed; it only skips the cache this time.
    while (a->numberCacheTop > 0) {
        Cell* c = a->numberCache[--a->numberCacheTop];
        c->flags = 0;
        RetireCell(a, c);
    }
}

void FlushFreeLists() {
    SlabAllocator* a = Allocator();
    GiveRunsBackToBitmaps(a);
    while (a->ringCount > 0) {
        Cell* c = a->ring[a->ringHead];
        a->ringHead = (a->ringHead + 1) & (a->ringCapacity - 1);
        a->ringCount--;
        if (c->flags & CELL_QUEUED) {
            FinalizeCell(c);
            c->flags = (c->flags | CELL_FREE) & ~uint32_t(CELL_QUEUED | CELL_LIVE);
            Slab* s = SlabOf(c);
            SetBit(s, SlotIndex(s, c));
        }
    }
    // Releasing queued contents may have filled the single-cell list again.
    GiveRunsBackToBitmaps(a);
}

Cell* AllocSlotRun(int n) {
    if (n <= 0) return nullptr;
    if (n >= FREE_RUN_LISTS) n = FREE_RUN_LISTS - 1;
    SlabAllocator* a = Allocator();
    Cell* first = a->freeRuns[n];
    Slab* s = nullptr;
    if (first) {
        a->freeRuns[n] = static_cast<Cell*>(first->payloadA.p);
        s = SlabOf(first);
    } else {
        Slab* prev = nullptr;
        for (Slab* t = a->slabs; t && !first; prev = t, t = t->next) {
            if (t->capacity - t->highWater >= uint32_t(n)) {
                first = &t->cells[t->highWater];
                for (int k = 0; k < n; k++) ClearBit(t, t->highWater + uint32_t(k));
                t->highWater += uint32_t(n);
                s = t;
                MoveToHead(a, prev, t);
            }
        }
        prev = nullptr;
        for (Slab* t = a->slabs; t && !first; prev = t, t = t->next) {
            if (t->freeBits < uint32_t(n)) continue;
            uint32_t runStart = 0, runLength = 0;
            for (uint32_t i = 0; i < t->capacity; i++) {
                if (t->bitmap[i >> 6] & (uint64_t(1) << (i & 63))) {
                    if (runLength++ == 0) runStart = i;
                    if (runLength == uint32_t(n)) break;
                } else {
                    runLength = 0;
                }
            }
            if (runLength == uint32_t(n)) {
                for (int k = 0; k < n; k++) ClearBit(t, runStart + uint32_t(k));
                if (runStart + uint32_t(n) > t->highWater) t->highWater = runStart + uint32_t(n);
                first = &t->cells[runStart];
                s = t;
                MoveToHead(a, prev, t);
                // Slots handed back through the bitmap may still hold released contents.
                for (int k = 0; k < n; k++) {
                    if (first[k].flags & CELL_QUEUED) FinalizeCell(&first[k]);
                }
            }
        }
        if (!first) {
            // As for single cells: the limit raises OutOfMemory and the
            // unwinding may go past it; only a block that cannot be had ends.
            const bool atLimit = a->slabCount >= a->maxSlabs;
            if (atLimit && !ErrorPending()) {
                a->exhausted = 1;
                RaiseError(ERR_OUT_OF_MEMORY);
            }
            Slab* t = NewSlabBlock(SLAB_CELLS, false);  // a run needs a fresh slab
            if (!t) {
                a->exhausted = 1;
                t = g_standby;  // the block kept in hand
                g_standby = nullptr;
            }
            if (!t) OutOfCells(a, !atLimit);
            a->slabCount++;
            t->next = a->slabs;
            a->slabs = t;
            for (int k = 0; k < n; k++) ClearBit(t, uint32_t(k));
            t->highWater = uint32_t(n);
            first = t->cells;
            s = t;
        }
    }
    for (int k = 0; k < n; k++) first[k].flags = CELL_LIVE | CELL_RUN;
    s->used += uint32_t(n);
    return first;
}

void FreeSlotRun(Cell* first, int n) {
    if (!first || n <= 0) return;
    if (n >= FREE_RUN_LISTS) n = FREE_RUN_LISTS - 1;
    SlabAllocator* a = Allocator();
    for (int k = 0; k < n; k++) first[k].flags = CELL_FREE;
    Slab* s = SlabOf(first);
    s->used = s->used >= uint32_t(n) ? s->used - uint32_t(n) : 0;
    first->payloadA.p = a->freeRuns[n];
    a->freeRuns[n] = first;
}

uint32_t RegisterClassId(Cell* classCell) {
    SlabAllocator* a = Allocator();
    if (!a->classIds) {
        a->classIds = static_cast<Cell**>(std::calloc(256, sizeof(Cell*)));
        if (!a->classIds) {
            RaiseError(ERR_OUT_OF_MEMORY);
            return 0;
        }
        a->heapBytes += 256 * sizeof(Cell*);
        a->classIdCapacity = 256;
        a->classIdCount = 1;
    }
    if (a->classIdCount >= a->classIdCapacity) {
        uint64_t cap = uint64_t(a->classIdCapacity) * 2;
        uint64_t bytes = cap * sizeof(Cell*);
        if (bytes == 0 || bytes > 0x7FFFFFFFu) {
            RaiseError(ERR_RUNTIME);
            return 0;
        }
        void* grown = std::realloc(a->classIds, size_t(bytes));
        if (!grown) {
            RaiseError(ERR_OUT_OF_MEMORY);
            return 0;
        }
        a->classIds = static_cast<Cell**>(grown);
        std::memset(a->classIds + a->classIdCapacity, 0,
                    size_t(cap - a->classIdCapacity) * sizeof(Cell*));
        a->heapBytes += bytes;
        a->classIdCapacity = uint32_t(cap);
    }
    uint32_t id = a->classIdCount++;
    a->classIds[id] = classCell;
    return id;
}

void UnregisterClassId(uint32_t id) {
    SlabAllocator* a = Allocator();
    if (a->classIds && id > 0 && id < a->classIdCount) a->classIds[id] = nullptr;
}

}  // namespace pelkor
