// The bundle table of dependency packages.
#include "host/package_bundle.h"

#include <cstdlib>
#include <cstring>

#include "core/log.h"
#include "core/sysmem.h"

namespace pelkor {

BundleTable g_bundleTable = {nullptr, 0};

namespace {

// One entry and its image region (offset, size).
void ReadEntry(PackageReader* r, BundleTableEntry* e, uint64_t* offset, uint32_t* size) {
    std::memset(e, 0, sizeof *e);
    ReadPackageBytes(r, e->name, PKB_DEP_NAME_SIZE);
    e->name[PKB_DEP_NAME_SIZE - 1] = '\0';
    e->version = ReadPackageU32(r);
    *offset = ReadPackageU64(r);
    *size = ReadPackageU32(r);
    ReadPackageBytes(r, e->digest, sizeof e->digest);
    e->signedFlag = ReadPackageU8(r);
    ReadPackageBytes(r, e->signerKey, sizeof e->signerKey);
    SkipPackageBytes(r, 7);
}

// Copies the dependency's region out of the image, or reports why not.
void CopyImage(const uint8_t* image, uint64_t size, BundleTableEntry* e, uint64_t offset,
               uint32_t length) {
    if (offset > size || length > size - offset) {
        LogError("[Bundle] Dep '%s' region out of buffer bounds\n", e->name);
        return;
    }
    if (length == 0) {
        LogError("[Bundle] Dep '%s' has an empty chunk region\n", e->name);
        return;
    }
    auto* copy = static_cast<uint8_t*>(AllocMemory(length));
    if (!copy) {
        LogError("[Bundle] Out of memory for dep '%s' (%u bytes)\n", e->name, length);
        return;
    }
    std::memcpy(copy, image + offset, length);
    e->image = copy;
    e->imageSize = length;
}

}  // namespace

void ReadBundleTable(const uint8_t* image, uint64_t size, PackageReader* r, uint32_t count) {
    if (count == 0 || r->failed) return;
    if (count > PKB_MAX_BUNDLE_DEPS) {
        LogError("[Bundle] TOC declares %d deps, limit is %d\n", int(count),
                 int(PKB_MAX_BUNDLE_DEPS));
        r->failed = 1;
        return;
    }
    if (PackageBytesLeft(r) < uint64_t(count) * PKB_BUNDLE_ENTRY_SIZE) {
        // Reported by the read that runs out.
        TakePackageBytes(r, uint64_t(count) * PKB_BUNDLE_ENTRY_SIZE);
        return;
    }
    auto* entries =
        static_cast<BundleTableEntry*>(AllocMemoryArray(sizeof(BundleTableEntry), count));
    if (!entries) {
        r->failed = 1;
        return;
    }
    // Every entry is there (checked above), so each is read and its region
    // checked in one pass, in table order.
    for (uint32_t i = 0; i < count; i++) {
        uint64_t offset = 0;
        uint32_t length = 0;
        ReadEntry(r, &entries[i], &offset, &length);
        CopyImage(image, size, &entries[i], offset, length);
    }
    // Only the newest table is reachable; the one it replaces is freed.
    FreeBundleTable();
    g_bundleTable.entries = entries;
    g_bundleTable.count = count;
}

void FreeBundleTable() {
    for (uint32_t i = 0; i < g_bundleTable.count; i++) std::free(g_bundleTable.entries[i].image);
    std::free(g_bundleTable.entries);
    g_bundleTable.entries = nullptr;
    g_bundleTable.count = 0;
}

}  // namespace pelkor
