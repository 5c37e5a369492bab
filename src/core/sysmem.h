// System services: tracked heap wrappers, bounded C-string helpers, operating
// system random bytes, clocks, the tracked-file table and the block-region
// registry with the mem-guard check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace pelkor {

constexpr int MAX_TRACKED_FILES = 1000;

// Zeroed blocks of 1..2^31-1 bytes; raise 6 (bad size) or 8 (no memory) and give NULL.
void* AllocMemory(size_t size);
// As AllocMemory, for a block whose every byte the caller writes before reading:
// the block is not cleared.
void* AllocMemoryUncleared(size_t size);
void* AllocMemoryArray(size_t elementSize, size_t count);
// On failure NULL is returned and the old block stays valid and owned by the caller.
void* ReallocMemory(void* block, size_t size);

size_t MeasureCString(const char* text);
char* DupCString(const char* text);
char* DupCStringN(const char* text, size_t n);
// Both texts present and equal; a missing text equals nothing.
bool SameText(const char* a, const char* b);

int ReadOsRandom(void* buffer, size_t n);
void FillRandom(void* buffer, size_t n);

double GetMonotonicMs();
int64_t GetMonotonicNs();
double GetRealtimeMs();

FILE* OpenTrackedFile(const char* path, const char* mode);
void CloseTrackedFile(FILE* file);
void CloseLeakedFiles();
int TrackedFileCount();

void RegisterBlockRegion(void* start, uint64_t size);
// Removes the block-storage region starting exactly at start; 1 when there was one.
int UnregisterBlockRegion(void* start);
// The same with the owner given (owner values: RegionOwner in slab.h).  Removing
// a region that is not a pin also removes every pin overlapping it.
void RegisterOwnedRegion(void* start, uint64_t size, uint8_t owner);
int UnregisterOwnedRegion(void* start, uint8_t owner);
// Size of the region with that owner starting exactly at start, 0 when none.
uint64_t FindOwnedRegion(const void* start, uint8_t owner);
// Whether [start, start + size) overlaps a region that is not a pin without
// lying wholly inside it.
int StraddlesOwnedRegion(const void* start, uint64_t size);
int IsRegisteredMemory(const void* address, int64_t length);
int CheckMemoryAccess(const void* address, int64_t length);

// Name and line of the current fiber's top frame, for the mem-guard line.  The
// engine installs it; without it there is no frame ("<anon>", line 0).
using CurrentFrameHook = bool (*)(const char** functionName, const char** sourceName, int* line);
extern CurrentFrameHook g_currentFrameHook;

}  // namespace pelkor
