// Compaction, the shutdown sweep and the memory reports of the slab allocator.
#include "core/memreport.h"

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/class.h"
#include "core/log.h"
#include "core/print.h"
#include "core/slab.h"

namespace pelkor {

namespace {

// Walks the allocator's linked slabs and decides from each cell's flag word what to count, print,
// free or give back. The work is done on the shared g_allocator, and the public functions that use
// it return at once when it is null. Shutdown depends on its order: the reserve slab joins the
// list, caches are flushed, reports read the cells, the sweep frees them, class ids are cleared,
// and only then do slabs and block regions go. Compaction uses the same flushes but keeps a slab
// that still has a used cell.
constexpr uint32_t LEAK_MASK = CELL_RUN | CELL_LIVE | CELL_STATIC | CELL_CONST;  // 0x100B
// Tested as (flags & mask) against CELL_LIVE, so a cell passes only if it is live and has none of
// the mask's other bits. CELL_CONST is left out here, so live constants are listed as active
// although LEAK_MASK passes over them.
constexpr uint32_t ACTIVE_MASK = CELL_RUN | CELL_LIVE | CELL_STATIC;             // 0x100A
// Static and constant cells are not exempt from the sweep; only run cells are.
constexpr uint32_t SWEEP_MASK = CELL_RUN | CELL_LIVE;                            // 0x1008

// A queued cell waits for its deferred free and still occupies its slot, so it counts as used even
// without CELL_LIVE.
inline bool IsUsed(const Cell& c) { return (c.flags & (CELL_LIVE | CELL_QUEUED)) != 0; }

// Marks each cell of the slab used or free from its flags; the used count.
uint32_t RebuildSlabBitmap(Slab* s) {
    // A set bit means free, so bits past the capacity stay zero and do not read as free slots.
    std::memset(s->bits, 0, sizeof(s->bits));
    uint32_t used = 0;
    for (uint32_t i = 0; i < s->capacity; i++) {
        if (IsUsed(s->cells[i])) {
            used++;
        } else {
            // Cell 70 goes to word 1 (70 >> 6), bit 6 (70 & 63). The one must be 64 bits wide, as
            // the shift goes up to 63.
            s->bits[i >> 6] |= uint64_t(1) << (i & 63);
        }
    }
    s->freeBits = s->capacity - used;
    s->used = used;
    return used;
}

// Prints a line for each leaked cell and returns their number. It has to run before SweepCells,
// which frees the cells read here.
int CountLeaks() {
    int leaks = 0;
    for (Slab* s = g_allocator->slabs; s; s = s->next) {
        for (uint32_t i = 0; i < s->capacity; i++) {
            Cell* c = &s->cells[i];
            if ((c->flags & LEAK_MASK) != CELL_LIVE || c->type == TYPE_BUILTIN) continue;
            std::printf("Leak: %p type=%d refs=%d ", static_cast<void*>(c), int(c->type),
                        int(c->refCount));
            DebugDumpValue(FromCell(c));
            leaks++;
        }
    }
    return leaks;
}

void PrintMemoryReport(int leaks) {
    const SlabAllocator* a = g_allocator;
    // One buffer serves several lines, because each printf has finished with it before the next
    // call overwrites it.
    char text[64];
    std::printf("\n=== Memory Report ===\n");
    rusage usage;
    // Linux gives ru_maxrss in kilobytes, hence the factor 1024. The line is left out if the call
    // fails or yields nothing.
    if (getrusage(RUSAGE_SELF, &usage) == 0 && usage.ru_maxrss > 0) {
        std::printf("  Peak RSS (OS):           %s\n",
                    FormatMemorySize(uint64_t(usage.ru_maxrss) * 1024, text, sizeof text));
    }
    // Covers the cell arrays only, at SLAB_CELLS per slab, without slab headers or the allocator's
    // other tables.
    std::printf(
        "  Slab pool footprint:     %s  (%u slabs x %d objects x %zu bytes)\n",
        FormatMemorySize(uint64_t(a->slabCount) * SLAB_CELLS * sizeof(Cell), text, sizeof text),
        unsigned(a->slabCount), int(SLAB_CELLS), sizeof(Cell));
    std::printf("  Peak live objects:       %d\n", int(a->peakLiveCells));
    std::printf("  Total objects created:   %llu\n",
                static_cast<unsigned long long>(a->cellsCreated));
    std::printf("  Heap allocated:          %s  (malloc cumulative)\n",
                FormatMemorySize(a->heapBytes, text, sizeof text));
    char blocks[64];
    std::printf("  Block regions at exit:   %u  (%s)\n", unsigned(a->blockRegionCount),
                FormatMemorySize(a->blockBytes, blocks, sizeof blocks));
    std::printf("  Leaked objects:          %d\n\n", leaks);
}

// Frees every cell still handed out.  Destructors are switched off: the
// program's code, globals and scopes are gone, so no script may run now.
void SweepCells() {
    // Saved here and put back at the end, so the switch leaves the sweep as the caller had it.
    bool destructors = g_runDestructors;
    g_runDestructors = false;
    for (Slab* s = g_allocator->slabs; s; s = s->next) {
        for (uint32_t i = 0; i < s->capacity; i++) {
            Cell* c = &s->cells[i];
            // Flags are read afresh at each cell, so one that an earlier FreeCell already took out
            // of the live state is not freed twice.
            if ((c->flags & SWEEP_MASK) != CELL_LIVE) continue;
            // With the static flag off and the count at zero, FreeCell receives an ordinary
            // unreferenced cell, whatever still points at it.
            c->flags &= ~uint32_t(CELL_STATIC);
            c->refCount = 0;
            FreeCell(c);
        }
    }
    // The flushes work off what the loop above left in the caches; the second loop finalizes by
    // hand the cells still marked queued.
    FlushNumberCache();
    FlushFreeLists();
    for (Slab* s = g_allocator->slabs; s; s = s->next) {
        for (uint32_t i = 0; i < s->capacity; i++) {
            Cell* c = &s->cells[i];
            if (!(c->flags & CELL_QUEUED)) continue;
            c->flags &= ~uint32_t(CELL_STATIC);
            FinalizeCell(c);
            c->flags = (c->flags | CELL_FREE) & ~uint32_t(CELL_QUEUED | CELL_LIVE);
        }
    }
    g_runDestructors = destructors;
}

// The built-in classes outlive the VM: their ids are cleared for the next one.
void ReleaseClassIds(SlabAllocator* a) {
    // Entry 0 is not looked at, and a null table skips the loop.
    for (uint32_t id = 1; a->classIds && id < a->classIdCount; id++) {
        Cell* cls = a->classIds[id];
        // Needs the slabs still in place, since an entry may point into one. SweepCells took
        // CELL_STATIC off the cells it freed, so they are skipped here and their class records are
        // not touched.
        if (!cls || !(cls->flags & CELL_STATIC)) continue;
        if (ClassRecord* record = GetClassRecord(FromCell(cls))) record->classId = 0;
    }
    std::free(a->classIds);
    a->classIds = nullptr;
    a->classIdCount = 0;
    a->classIdCapacity = 0;
}

void FreeSlabs(SlabAllocator* a) {
    // Must come before the first RetireSlab, because cached and queued cells lie in the slabs.
    FlushNumberCache();
    FlushFreeLists();
    for (Slab* s = a->slabs; s;) {
        // Read before RetireSlab, after which the slab must not be touched.
        Slab* next = s->next;
        RetireSlab(s);
        s = next;
    }
    RetireSlab(a->reserve);
    a->slabs = nullptr;
    a->reserve = nullptr;
    a->slabCount = 0;
    a->liveCells = 0;
    a->peakLiveCells = 0;
    a->cellsCreated = 0;
    a->ringHead = 0;
    a->ringCount = 0;
    a->ringHits = 0;
    a->ringMisses = 0;
    a->numberCacheTop = 0;
    for (Cell*& run : a->freeRuns) run = nullptr;
    std::free(a->ring);
    a->ring = nullptr;
}

}  // namespace

// Divides by powers of 1024. KB covers everything from one byte up to 1 MB, so 512 gives "0.50 KB"
// and 1536 gives "1.50 KB"; only zero reaches the last branch.
const char* FormatMemorySize(uint64_t bytes, char* buffer, size_t size) {
    const double b = double(bytes);
    if (bytes >= (uint64_t(1) << 30)) {
        std::snprintf(buffer, size, "%.2f GB", b / double(uint64_t(1) << 30));
    } else if (bytes >= (uint64_t(1) << 20)) {
        std::snprintf(buffer, size, "%.2f MB", b / double(uint64_t(1) << 20));
    } else if (bytes > 0) {
        std::snprintf(buffer, size, "%.2f KB", b / 1024.0);
    } else {
        std::snprintf(buffer, size, "%llu B", static_cast<unsigned long long>(bytes));
    }
    return buffer;
}

void CompactSlabs() {
    SlabAllocator* a = g_allocator;
    if (!a) return;
    FlushNumberCache();
    int32_t before;
    // Freeing a cell can release others that it held, which may then queue in turn, so the flush
    // repeats until the live count no longer changes.
    do {
        before = a->liveCells;
        FlushFreeLists();
    } while (a->liveCells != before);
    // Queued cells still sit in their slabs, so no slab is removed while one is waiting.
    if (a->ringCount > 0) {
        LogWarning("Compact aborted: %d object(s) still queued for deferred free\n",
                   int(a->ringCount));
        return;
    }
    // Holds the address of the pointer that leads to the current slab, so unlinking the first slab
    // and a later one is the same assignment.
    Slab** link = &a->slabs;
    while (Slab* s = *link) {
        uint32_t used = RebuildSlabBitmap(s);
        // A single used cell keeps the whole slab: cells are not moved, so pointers to them stay
        // valid.
        if (used > 0) {
            LogInfo(" - Compact kept slab %d (used %d)\n", int(s->capacity), int(used));
            link = &s->next;
            continue;
        }
        *link = s->next;
        // The slab is already off the list, but its capacity must be read before FreeSlab.
        LogInfo(" - Compact removed an empty slab of %d items\n", int(s->capacity));
        FreeSlab(s);
        a->slabCount--;
    }
}

void PrintSlabReports(uint32_t options) {
    SlabAllocator* a = g_allocator;
    if (!a) return;
    if (options & MEMREPORT_OPT_STATS) {
        std::printf("\n=== Slabs Report ===\n");
        std::printf("Cache size %d\n", int(a->ringCapacity));
        std::printf("Cache hits %d\n", int(a->ringHits));
        std::printf("Cache miss %d\n", int(a->ringMisses));
        // Without lookups the rate line is left out, which avoids a division by zero. Three hits
        // and one miss print 75.00.
        int64_t lookups = int64_t(a->ringHits) + a->ringMisses;
        if (lookups > 0)
            std::printf("Cache hit rate %.2f\n", double(a->ringHits) * 100.0 / double(lookups));
        int index = 0, capacity = 0, used = 0;
        for (Slab* s = a->slabs; s; s = s->next, index++) {
            // Counted from CELL_LIVE and not taken from s->used, so a cell that is queued but no
            // longer live counts as free here.
            int live = 0;
            for (uint32_t i = 0; i < s->capacity; i++)
                live += (s->cells[i].flags & CELL_LIVE) ? 1 : 0;
            std::printf("Slab %d: capacity=%d, used=%d, free=%d\n", index, int(s->capacity), live,
                        int(s->capacity) - live);
            capacity += int(s->capacity);
            used += live;
        }
        std::printf("Total slabs %d\n", index);
        std::printf("  Total capacity: %d\n", capacity);
        std::printf("  Total used:     %d\n", used);
        std::printf("  Total free:     %d\n\n", capacity - used);
    }
    // LogInfo tests the same bit in the log's own option bits, so these lines appear only if it is
    // set there too.
    if (options & MEMREPORT_OPT_VERBOSE) {
        LogInfo("\n");
        LogInfo("=== Memory Report (before cleanup) ===\n");
        int index = 0, active = 0;
        for (Slab* s = a->slabs; s; s = s->next, index++) {
            LogInfo("Slab %d: capacity=%d, used=%d, free=%d\n", index, int(s->capacity),
                    int(s->used), int(s->capacity) - int(s->used));
            for (uint32_t i = 0; i < s->capacity; i++) {
                Cell* c = &s->cells[i];
                // Constants and builtin-typed cells pass this test, so the total can exceed the
                // one from CountLeaks.
                if ((c->flags & ACTIVE_MASK) != CELL_LIVE) continue;
                LogInfo(
                    "  Leak/active object at slab %d index %d: flags=%X type=%d, ref_count=%x, "
                    "is_static=%d\n",
                    index, int(i), unsigned(c->flags), int(c->type), unsigned(c->refCount),
                    int(c->flags & CELL_STATIC));
                DebugDumpValue(FromCell(c));
                active++;
            }
        }
        if (active > 0) LogInfo("Detected %d leaked or active objects.\n", active);
    }
}

// Relies on each slab's used counter and does not scan the cells.
void PrintSlabs() {
    if (!g_allocator) return;
    int index = 0;
    for (Slab* s = g_allocator->slabs; s; s = s->next, index++) {
        std::printf("Slab %d: capacity=%d, used=%d, free=%d\n", index, int(s->capacity),
                    int(s->used), int(s->capacity) - int(s->used));
    }
}

void DumpLiveCells() {
    if (!g_allocator) return;
    int index = 0;
    for (Slab* s = g_allocator->slabs; s; s = s->next, index++) {
        // Slots above the high-water mark were never handed out and hold nothing.
        for (uint32_t i = 0; i < s->highWater && i < s->capacity; i++) {
            Cell* c = &s->cells[i];
            if (c->flags & CELL_RUN) continue;
            // A nil slot without references is taken as empty.
            if (c->type == TYPE_NIL && c->refCount == 0) continue;
            std::printf("Slab %d: ", index);
            DebugDumpValue(FromCell(c));
        }
    }
}

void ShutdownMemory(uint32_t options) {
    SlabAllocator* a = g_allocator;
    if (!a) return;
    // The reports and the sweep walk only the slab list, so the reserve slab has to be on it to be
    // covered.
    if (a->reserve) {
        a->reserve->next = a->slabs;
        a->slabs = a->reserve;
        a->reserve = nullptr;
    }
    // Done before the leak count, so that cells merely held in a cache or awaiting release are not
    // reported.
    FlushNumberCache();
    FlushFreeLists();
    const bool report = (options & MEMREPORT_OPT_MEMORY_REPORT) != 0;
    int leaks = 0;
    if (report) {
        leaks = CountLeaks();
        PrintMemoryReport(leaks);
    }
    // Printed while the cells it lists still exist.
    PrintSlabReports(options);
    SweepCells();
    ReleaseClassIds(a);
    FreeSlabs(a);
    // Read after the cells are gone, so it can differ from the figure in the memory report, which
    // is printed before the sweep.
    const uint32_t regions = a->blockRegionCount;
    LogInfo("Blocks remaining on free: %u of total size %llu\n", unsigned(regions),
            static_cast<unsigned long long>(a->blockBytes));
    // Regions a script allocated and never freed are the VM's to give back.
    for (uint32_t i = 0; i < regions; i++) {
        // Regions with another owner are not freed here; they only drop out of the table.
        if (a->regions[i].owner == REGION_ALLOC)
            std::free(reinterpret_cast<void*>(a->regions[i].start));
    }
    std::free(a->regions);
    a->regions = nullptr;
    a->regionCapacity = 0;
    a->blockRegionCount = 0;
    a->blockBytes = 0;
    // Uses the count taken before the sweep. Without the report bit neither error line is written.
    if (report && leaks > 0) LogError("Detected %d leaked objects at shutdown.\n", leaks);
    if (report && regions > 0)
        LogError("Detected %u leaked block region(s) at shutdown.\n", unsigned(regions));
    std::fflush(stdout);
}

}  // namespace pelkor
