// System services: tracked heap wrappers, bounded C-string helpers, random bytes,
// clocks, the tracked-file table and the block-region registry with the mem-guard.
#include "core/sysmem.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/error.h"
#include "core/log.h"
#include "core/slab.h"

namespace pelkor {

// Wraps the process's heap, random, clock and file calls, and keeps an ordered list of the memory
// ranges that guarded accesses may touch. Heap requests pass a size check, then malloc, calloc or
// realloc, and successful ones are added to the allocator's byte count; failures are raised as
// errors and give NULL. Opened files sit in a fixed table so that leftovers can be closed in one
// sweep. Regions live in the shared g_allocator, sorted by start address; registering inserts,
// unregistering removes, and the access checks search the same array, so each change must keep
// that order.
CurrentFrameHook g_currentFrameHook = nullptr;

namespace {

constexpr size_t MAX_BLOCK = 0x7FFFFFFF;
// The largest size that is cleared by hand: 1024 bytes take malloc plus memset, 1025 bytes take
// calloc.
constexpr size_t SMALL_BLOCK = 1024;

// Adds the requested size to the running total; before the allocator exists the block is simply
// not counted.
inline void CountHeap(size_t size) {
    if (g_allocator) g_allocator->heapBytes += size;
}

// A block size outside 1..MAX_BLOCK raises 6 (bad size), naming the limit.
void RaiseBlockSizeError(uint64_t size) {
    char message[128];
    std::snprintf(message, sizeof message,
                  "Memory block of %llu bytes is outside the limit of 1 to %zu bytes",
                  static_cast<unsigned long long>(size), MAX_BLOCK);
    ThrowError(ERR_RUNTIME, message);
}

inline bool BlockSizeAllowed(size_t size) {
    if (size != 0 && size <= MAX_BLOCK) return true;
    RaiseBlockSizeError(size);
    return false;
}

// A block from malloc or calloc, counted; NULL after raising 8 (no memory).
inline void* CountedBlock(void* block, size_t size) {
    if (!block) {
        RaiseError(ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    CountHeap(size);
    return block;
}

struct TrackedFile {
    FILE* file;
    int32_t inUse;
};
// open equals the number of slots in use. Opening and closing both rely on that count, so a slot
// and the count must change together.
struct TrackedFileTable {
    TrackedFile slots[MAX_TRACKED_FILES];
    int open;
    // Slot tried first by the next open; it may be occupied, in which case the table is scanned.
    int hint;
};
TrackedFileTable g_files;

}  // namespace

void* AllocMemory(size_t size) {
    if (!BlockSizeAllowed(size)) return nullptr;
    // Small blocks come from malloc's per-thread cache and are cleared here
    // (calloc never takes that cache); large ones stay with calloc, whose
    // fresh pages need no clearing and are not touched until used.
    if (size > SMALL_BLOCK) return CountedBlock(std::calloc(1, size), size);
    void* block = std::malloc(size);
    if (block) {
        // Opaque to the optimiser, which would fold malloc + memset into calloc.
        asm volatile("" : "+r"(block));
        std::memset(block, 0, size);
    }
    return CountedBlock(block, size);
}

void* AllocMemoryUncleared(size_t size) {
    if (!BlockSizeAllowed(size)) return nullptr;
    return CountedBlock(std::malloc(size), size);
}

void* AllocMemoryArray(size_t elementSize, size_t count) {
    // Dividing the limit instead of multiplying the arguments keeps the test free of overflow: for
    // 16-byte elements the largest accepted count is 2147483647 / 16 = 134217727.
    if (elementSize == 0 || count == 0 || count > MAX_BLOCK / elementSize) {
        RaiseBlockSizeError(uint64_t(elementSize) * count);
        return nullptr;
    }
    return AllocMemory(elementSize * count);
}

// Size 0 is refused before realloc sees it, since realloc may free the block for that size. A NULL
// block behaves like malloc, and bytes gained by growing are not cleared.
void* ReallocMemory(void* block, size_t size) {
    if (!BlockSizeAllowed(size)) return nullptr;
    return CountedBlock(std::realloc(block, size), size);
}

size_t MeasureCString(const char* text) {
    if (!text) {
        RaiseError(ERR_RUNTIME);
        return 0;
    }
    // Looking one byte past the limit tells a text of exactly MAX_STRING_SIZE bytes, which is
    // accepted, from a longer one, and bounds the scan when the NUL is far away.
    size_t n = strnlen(text, size_t(MAX_STRING_SIZE) + 1);
    if (n > MAX_STRING_SIZE) {
        RaiseError(ERR_RUNTIME);
        return MAX_STRING_SIZE;
    }
    return n;
}

// A NULL text raises the error yet still yields an owned one-byte empty string. An overlong text
// also raises, through MeasureCString, and the copy is cut at MAX_STRING_SIZE bytes.
char* DupCString(const char* text) {
    if (!text) {
        RaiseError(ERR_RUNTIME);
        return static_cast<char*>(AllocMemory(1));
    }
    size_t n = MeasureCString(text);
    char* copy = static_cast<char*>(AllocMemory(n + 1));
    if (!copy) return nullptr;
    std::memcpy(copy, text, n);
    copy[n] = '\0';
    return copy;
}

// Unlike DupCString, gives NULL for a NULL text and clips an overlong n without raising. The copy
// ends at the first NUL or after n bytes, so the source needs no terminator within those n bytes.
char* DupCStringN(const char* text, size_t n) {
    if (!text) {
        RaiseError(ERR_RUNTIME);
        return nullptr;
    }
    if (n > MAX_STRING_SIZE) n = MAX_STRING_SIZE;
    size_t len = strnlen(text, n);
    char* copy = static_cast<char*>(AllocMemory(len + 1));
    if (!copy) return nullptr;
    std::memcpy(copy, text, len);
    copy[len] = '\0';
    return copy;
}

bool SameText(const char* a, const char* b) {
    return a != nullptr && b != nullptr && std::strcmp(a, b) == 0;
}

// Returns 1 only when all n bytes were filled; on 0 the buffer may be partly written.
int ReadOsRandom(void* buffer, size_t n) {
    if (n == 0) return 1;
    if (!buffer) return 0;
    auto* out = static_cast<unsigned char*>(buffer);
    size_t got = 0;
    while (got < n) {
        // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
        // continues from the bytes already received; another error leaves for the device file
        // below.
        ssize_t r = getrandom(out + got, n - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            break;
        }
        got += size_t(r);
    }
    if (got == n) return 1;
    FILE* f = std::fopen("/dev/urandom", "rb");
    if (!f) return 0;
    // The fallback refills the buffer from its start, overwriting whatever getrandom had
    // delivered.
    size_t read = std::fread(out, 1, n, f);
    std::fclose(f);
    return read == n ? 1 : 0;
}

void FillRandom(void* buffer, size_t n) {
    if (!ReadOsRandom(buffer, n) && n > 0) RaiseError(ERR_RUNTIME);
}

double GetMonotonicMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) / 1e6;
}

int64_t GetMonotonicNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

double GetRealtimeMs() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) / 1e6;
}

// A full table raises ERR_IO, but a failed fopen only returns NULL and raises nothing, leaving the
// reason in errno.
FILE* OpenTrackedFile(const char* path, const char* mode) {
    if (g_files.open >= MAX_TRACKED_FILES) {
        RaiseError(ERR_IO);
        return nullptr;
    }
    FILE* f = std::fopen(path, mode);
    if (!f) return nullptr;
    int slot = g_files.hint;
    if (g_files.slots[slot].inUse) {
        // This scan needs no bound because the count check above guarantees a free slot.
        slot = 0;
        while (g_files.slots[slot].inUse) slot++;
    } else {
        // The hint moves on only when its slot was free, wrapping from the last slot to 0, so
        // consecutive opens fill the table without scanning.
        g_files.hint = (g_files.hint + 1) % MAX_TRACKED_FILES;
    }
    g_files.slots[slot].file = f;
    g_files.slots[slot].inUse = 1;
    g_files.open++;
    return f;
}

void CloseTrackedFile(FILE* file) {
    if (!file) return;
    for (int i = 0; i < MAX_TRACKED_FILES; i++) {
        if (g_files.slots[i].inUse && g_files.slots[i].file == file) {
            g_files.slots[i].inUse = 0;
            g_files.slots[i].file = nullptr;
            g_files.open--;
            // The freed slot becomes the hint, so the next open takes it at once.
            g_files.hint = i;
            std::fclose(file);
            return;
        }
    }
    // A file missing from the table is logged but closed all the same; the caller's pointer is
    // dead after either path.
    LogError("Closing untracked file pointer\n");
    std::fclose(file);
}

void CloseLeakedFiles() {
    int closed = 0;
    for (int i = 0; i < MAX_TRACKED_FILES; i++) {
        if (g_files.slots[i].inUse) {
            std::fclose(g_files.slots[i].file);
            g_files.slots[i].file = nullptr;
            g_files.slots[i].inUse = 0;
            closed++;
        }
    }
    if (closed) LogWarning("Force-closed %d leaked file(s)\n", closed);
    g_files.open = 0;
    g_files.hint = 0;
}

int TrackedFileCount() { return g_files.open; }

void RegisterBlockRegion(void* start, uint64_t size) {
    RegisterOwnedRegion(start, size, REGION_BLOCK);
}

// Inserts the range in start order. A NULL start is ignored, and ranges may overlap or share a
// start, since nothing is merged or rejected.
void RegisterOwnedRegion(void* start, uint64_t size, uint8_t owner) {
    if (!start) return;
    SlabAllocator* a = g_allocator;
    if (!a) {
        // Block regions belong to the VM's allocator; make sure it exists.
        ReleaseValue(FromCell(AllocCell()));
        a = g_allocator;
    }
    if (a->blockRegionCount == a->regionCapacity) {
        // Capacity starts at 64 entries and doubles, and the old array stays in place if realloc
        // fails.
        uint32_t cap = a->regionCapacity ? a->regionCapacity * 2 : 64;
        void* grown = std::realloc(a->regions, size_t(cap) * sizeof(BlockRegion));
        if (!grown || cap < a->regionCapacity) {
            // The block stays unregistered: accesses to it are refused, and
            // the code that made it sees OutOfMemory.
            LogError("cannot grow the block-region registry (%u entries).\n", cap);
            RaiseError(ERR_OUT_OF_MEMORY);
            return;
        }
        a->regions = static_cast<BlockRegion*>(grown);
        a->regionCapacity = cap;
    }
    uintptr_t s = reinterpret_cast<uintptr_t>(start);
    uint32_t lo = 0, hi = a->blockRegionCount;
    // Finds the first entry starting above s, so an equal start goes after the existing ones:
    // adding 20 to starts 10, 20, 20, 30 gives index 3.
    while (lo < hi) {
        uint32_t mid = (lo + hi) / 2;
        if (a->regions[mid].start <= s) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    std::memmove(&a->regions[lo + 1], &a->regions[lo],
                 size_t(a->blockRegionCount - lo) * sizeof(BlockRegion));
    a->regions[lo] = {s, size, owner};
    a->blockRegionCount++;
    a->blockBytes += size;
}

int UnregisterBlockRegion(void* start) { return UnregisterOwnedRegion(start, REGION_BLOCK); }

namespace {

// Ranges are half-open, so neighbours do not overlap: [100, 200) and [200, 210) share no byte.
inline bool Overlaps(const BlockRegion& r, uintptr_t begin, uintptr_t end) {
    return r.start < end && begin < r.start + r.size;
}

// Drops the entries for which drop(entry) holds, keeping the order of the rest.
template <typename Pred>
void DropRegions(SlabAllocator* a, Pred drop) {
    uint32_t kept = 0;
    for (uint32_t i = 0; i < a->blockRegionCount; i++) {
        if (drop(a->regions[i])) {
            a->blockBytes -= a->regions[i].size;
        } else {
            // Compacts in place; kept never exceeds i, so no entry is overwritten before it has
            // been examined.
            a->regions[kept++] = a->regions[i];
        }
    }
    a->blockRegionCount = kept;
}

}  // namespace

// Removes the first entry matching both start and owner, because different owners can register the
// same start. Returns 0 when none matches.
int UnregisterOwnedRegion(void* start, uint8_t owner) {
    SlabAllocator* a = g_allocator;
    if (!a || !start) return 0;
    uintptr_t s = reinterpret_cast<uintptr_t>(start);
    for (uint32_t i = 0; i < a->blockRegionCount; i++) {
        // A copy, not a reference: the memmove below overwrites this slot while the range is still
        // needed to find its pins.
        const BlockRegion r = a->regions[i];
        if (r.start != s || r.owner != owner) continue;
        a->blockBytes -= r.size;
        std::memmove(&a->regions[i], &a->regions[i + 1],
                     size_t(a->blockRegionCount - i - 1) * sizeof(BlockRegion));
        a->blockRegionCount--;
        // Pins must not outlive the memory they lie in, otherwise accesses through them would
        // still pass the check. Removing a pin leaves other pins alone.
        if (owner != REGION_PIN) {
            const uintptr_t end = r.start + r.size;
            DropRegions(a, [&](const BlockRegion& p) {
                return p.owner == REGION_PIN && Overlaps(p, r.start, end);
            });
        }
        return 1;
    }
    return 0;
}

uint64_t FindOwnedRegion(const void* start, uint8_t owner) {
    SlabAllocator* a = g_allocator;
    if (!a || !start) return 0;
    uintptr_t s = reinterpret_cast<uintptr_t>(start);
    for (uint32_t i = 0; i < a->blockRegionCount; i++) {
        if (a->regions[i].start == s && a->regions[i].owner == owner) return a->regions[i].size;
    }
    return 0;
}

int StraddlesOwnedRegion(const void* start, uint64_t size) {
    SlabAllocator* a = g_allocator;
    if (!a) return 0;
    uintptr_t begin = reinterpret_cast<uintptr_t>(start);
    uintptr_t end = begin + size;
    for (uint32_t i = 0; i < a->blockRegionCount; i++) {
        const BlockRegion& r = a->regions[i];
        if (r.owner == REGION_PIN || !Overlaps(r, begin, end)) continue;
        // For a region [100, 200), 20 bytes from 190 end at 210 and straddle it, while 20 bytes
        // from 150 lie inside and the loop goes on to the next region.
        if (begin < r.start || end > r.start + r.size) return 1;
    }
    return 0;
}

namespace {
// The last test rejects an entry whose end wraps around the address space.
inline bool RegionHolds(const BlockRegion& r, uintptr_t begin, uintptr_t end) {
    return begin >= r.start && end <= r.start + r.size && r.start + r.size >= r.start;
}

bool InAnyRegion(uintptr_t begin, uintptr_t end) {
    SlabAllocator* a = g_allocator;
    if (!a || a->blockRegionCount == 0) return false;
    // Last region starting at or below the address.
    uint32_t lo = 0, hi = a->blockRegionCount;
    while (lo < hi) {
        uint32_t mid = (lo + hi) / 2;
        if (a->regions[mid].start <= begin) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    if (lo > 0 && RegionHolds(a->regions[lo - 1], begin, end)) return true;
    // The nearest start is not enough when regions nest. With a block [100, 200) and a pin [120,
    // 130), the search for [150, 160) lands on the pin, and only this scan finds the block.
    for (uint32_t i = 0; i < a->blockRegionCount; i++) {
        if (RegionHolds(a->regions[i], begin, end)) return true;
    }
    return false;
}
}  // namespace

// The silent counterpart of CheckMemoryAccess: the same range test, without the watchpoint and
// without raising.
int IsRegisteredMemory(const void* address, int64_t length) {
    if (!address || length <= 0) return 0;
    uintptr_t begin = reinterpret_cast<uintptr_t>(address);
    uintptr_t end = begin + uintptr_t(length);
    if (end < begin) return 0;
    return InAnyRegion(begin, end) ? 1 : 0;
}

int CheckMemoryAccess(const void* address, int64_t length) {
    SlabAllocator* a = g_allocator;
    // The watch compares only the first address of the access and runs before validation, so it
    // also reports accesses that are refused afterwards.
    if (a && a->watchAddress != -1 &&
        int64_t(reinterpret_cast<intptr_t>(address)) == a->watchAddress) {
        const char* name = nullptr;
        const char* source = nullptr;
        int line = 0;
        if (!g_currentFrameHook || !g_currentFrameHook(&name, &source, &line)) line = 0;
        std::printf("[Mem-guard] R/W-operation on memory address %p in function %s, line %d\n",
                    address, name ? name : "<anon>", line);
        // Waits for a key only when standard input is a terminal, so piped or background runs do
        // not block here.
        if (isatty(STDIN_FILENO)) {
            std::printf("Press Enter to continue...\n");
            std::fflush(stdout);
            std::getchar();
        }
        std::fflush(stdout);
        // Disarms the watch, so it reports one access each time it is set.
        a->watchAddress = -1;
    }
    if (!address) {
        RaiseError(ERR_NULL_PTR);
        return 0;
    }
    uintptr_t begin = reinterpret_cast<uintptr_t>(address);
    // The sum can wrap for a huge or negative length, which is why length and end are both tested
    // before the search.
    uintptr_t end = begin + uintptr_t(length);
    if (length <= 0 || end < begin) {
        RaiseError(ERR_INVALID_MEMORY_ACCESS);
        return 0;
    }
    if (InAnyRegion(begin, end)) return 1;
    RaiseError(ERR_INVALID_MEMORY_ACCESS);
    return 0;
}

}  // namespace pelkor
