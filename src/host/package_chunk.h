// Reading the main section of a package (or a dependency image of a bundle):
// the string pool, then the top chunk record with its constants, code, local
// names and stored JIT IR, values nested at most 64 deep.  Every count and
// length is checked against its limit and against the bytes that are left
// before anything is allocated for it.
#pragma once

#include <cstdint>

#include "core/value.h"
#include "host/package_format.h"

namespace pelkor {

struct Chunk;

// The top chunk of the section at the reader's position; incomplete (and the
// reader failed) when the section is malformed; NULL only when no chunk could
// be allocated.  The pooled strings are released before and after.
Chunk* ReadMainSection(PackageReader* r);
// One chunk record at the given nesting depth; never NULL unless memory ran
// out.  A malformed record leaves the chunk incomplete and the reader failed;
// a complete one has been validated and linked.
Chunk* ReadChunkRecord(PackageReader* r, int depth);
// One value, owned; nil (reader failed) when it is malformed.
Value ReadPackageValue(PackageReader* r, int depth);
// Releases the pooled strings of the section being read (values that took one
// hold their own reference).
void ReleasePooledStrings();

}  // namespace pelkor
