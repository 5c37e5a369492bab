// libFuzzer target: arbitrary bytes through the package loader (header,
// signature field, regions, bundle table, string pool, chunk records and
// values, validation and linking).  A chunk it returns must be validated and
// linked; the sanitizers report crashes, leaks and undefined behaviour.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "bytecode/chunk.h"
#include "core/error.h"
#include "core/function.h"
#include "core/log.h"
#include "core/slab.h"
#include "host/package_bundle.h"
#include "host/package_format.h"
#include "host/package_loader.h"

namespace {

void IgnoreRaise(int, const char*) {}

void Setup() {
    if (pelkor::g_allocator) return;
    pelkor::g_allocator = pelkor::NewAllocatorState();
    pelkor::InitAllocatorRing(pelkor::g_allocator, 1024);
    pelkor::g_throwHook = IgnoreRaise;
    // Functions read from a package own their chunks, as the engine arranges.
    pelkor::g_functionHooks.freeChunk = pelkor::FreeChunk;
    pelkor::SetLogQuiet(true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Setup();
    pelkor::PackageHeader header;
    pelkor::Chunk* chunk = pelkor::LoadPackageFromMemory(data, size, &header);
    if (chunk && !(chunk->validated && chunk->linked)) std::abort();
    pelkor::FreeChunk(chunk);
    pelkor::FreeBundleTable();
    return 0;
}
