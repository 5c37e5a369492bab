// The bundle table: the dependency packages a bundle carries, copied out of
// the last package read with the bundle flag and kept (process-wide) until the
// next such package or VM teardown, for the registration of those packages as
// deferred modules.
#pragma once

#include <cstdint>

#include "host/package_format.h"

namespace pelkor {

enum BundleLoadState : uint8_t { BUNDLE_IDLE = 0, BUNDLE_LOADING = 1, BUNDLE_LOADED = 2 };

struct BundleTableEntry {
    char name[PKB_DEP_NAME_SIZE];  // dependency module name, NUL-terminated
    uint32_t version;              // packed
    uint8_t digest[32];            // SHA-256 of the dependency: its pin
    uint8_t signedFlag;            // non-zero: signed when the bundle was built
    uint8_t signerKey[32];
    uint8_t* image;      // heap copy of the dependency image; NULL when unusable or loaded
    uint32_t imageSize;  // 0 with no image
    uint8_t loadState;   // BundleLoadState
};

struct BundleTable {
    BundleTableEntry* entries;
    uint32_t count;
};
// The table of the last bundle read.
extern BundleTable g_bundleTable;

// Reads count entries at the reader's position (just after the u16 count) of
// the image and replaces the bundle table with them.  A count above 1024, or
// entries cut short, fail the reader and leave the table as it was.  An entry
// whose image lies outside the file, is empty, or cannot be copied is kept
// without an image after its error line.
void ReadBundleTable(const uint8_t* image, uint64_t size, PackageReader* r, uint32_t count);
// Frees every image still held, then the table; the count becomes 0.
void FreeBundleTable();

}  // namespace pelkor
