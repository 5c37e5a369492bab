// Loading a package file or image into a validated, linked top-level chunk:
// the header checks in a fixed order, the signature policy of
// OPT_REQUIRE_SIGNED, the region rules, the bundle table and the main
// section.  Every failure is logged and gives NULL, never a partly built
// chunk; the image is not changed or taken over.
#pragma once

#include <cstdint>

#include "host/package_format.h"

namespace pelkor {

struct Chunk;

// The package's top chunk (owned by the caller), or NULL.  header (optional)
// receives the parsed header.
Chunk* LoadPackageFromMemory(const uint8_t* image, uint64_t size, PackageHeader* header);
// The same for a file, read whole through the tracked-file table.
Chunk* LoadPackageFile(const char* path, PackageHeader* header);

}  // namespace pelkor
