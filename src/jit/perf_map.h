// The perf map: one "%llx %llx %s\n" line per compiled function in
// "/tmp/perf-%d.map" when PELKOR_JIT_PERFMAP is set, so that profilers can
// name machine code.
#pragma once

#include <cstdint>
#include <cstdio>

#include "core/value.h"

namespace pelkor {

// Appends the function's native code to the map (opened on first need).
void WritePerfMapEntry(Value function);
// Opens path for writing without following a link at the last component and
// only as a regular file; NULL on failure.
FILE* OpenPerfMapFile(const char* path);

}  // namespace pelkor
