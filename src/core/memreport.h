// The slab allocator seen as a whole: compaction (empty slabs back to the
// system), the sweep at VM shutdown that frees every remaining cell with its
// leak, memory and slab reports, and the two listings of Debug.Pool.  The
// option word is passed in, since the core does not know the VM.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pelkor {

// Option bits read here (the VM's OptionBits word).
constexpr uint32_t MEMREPORT_OPT_STATS = 0x100;
constexpr uint32_t MEMREPORT_OPT_MEMORY_REPORT = 0x200;
constexpr uint32_t MEMREPORT_OPT_VERBOSE = 0x800;

// Rebuilds every slab's bitmap from the cell flags and frees the empty slabs.
void CompactSlabs();
// Reports and frees every cell, slab and table of the current allocator.  The
// caller has released everything it owns and forgotten the current fiber.
// No script code runs here: instances swept here do not run destructors.
void ShutdownMemory(uint32_t options);
// The slabs report (OPT_STATS) and the listing of live cells (OPT_VERBOSE).
void PrintSlabReports(uint32_t options);
// "Slab %d: capacity=%d, used=%d, free=%d\n" for each slab.
void PrintSlabs();
// "Slab %d: " and the debug line of every handed-out slot that is not a run slot.
void DumpLiveCells();
// "%.2f GB", "%.2f MB", "%.2f KB" or "0 B"; returns buffer.
const char* FormatMemorySize(uint64_t bytes, char* buffer, size_t size);

}  // namespace pelkor
