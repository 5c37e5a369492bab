// The package loader: header, signature policy, regions, bundle, main section.
#include "host/package_loader.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bytecode/chunk.h"
#include "bytecode/validate.h"
#include "core/log.h"
#include "core/sysmem.h"
#include "host/package_bundle.h"
#include "host/package_chunk.h"
#include "host/package_signature.h"
#include "vm/vm.h"

namespace pelkor {

namespace {

// Turns a package image into a linked chunk by passing it through a row of gates, each of which
// can stop the load. Magic and format version come first, then the signature policy, then the
// region bounds; only after these are the bundle table and the main section read, through one
// shared reader. The file entry point reads the whole file into a buffer, hands it to the memory
// entry point and frees it.
constexpr char SIGN_HINT[] = "  Sign it with a trusted key, or drop --require-signed.\n";

bool CheckVersion(uint32_t version) {
    if (version > PKB_FORMAT_VERSION) {
        LogError("File was compiled for a newer system! %d.%d.%d.%d < %d.%d.%d.%d\n",
                 PKB_VERSION_PARTS(PKB_FORMAT_VERSION), PKB_VERSION_PARTS(version));
        return false;
    }
    if (version < PKB_FORMAT_VERSION) {
        LogError(
            "File was compiled by %d.%d.%d.%d, older than the minimum supported "
            "%d.%d.%d.%d - recompile the source\n",
            PKB_VERSION_PARTS(version), PKB_VERSION_PARTS(PKB_FORMAT_VERSION));
        return false;
    }
    return true;
}

// The signature policy: whether loading goes on.
bool AcceptSignature(const uint8_t* image, uint64_t size, const PackageHeader* header) {
    // 64 hex digits and a NUL. Both buffers start empty because the check fills in the key only
    // once the signature has verified.
    char keyHex[65] = "";
    char name[TRUSTED_NAME_SIZE] = "";
    bool requireSigned = (CurrentOptions() & OPT_REQUIRE_SIGNED) != 0;
    // The option matters only for the unsigned and untrusted cases; an invalid, stripped or
    // unsupported signature is refused even when signing is not required.
    switch (CheckPackageSignature(image, size, header, keyHex, name)) {
        case SIG_UNSIGNED:
            if (!requireSigned) return true;
            LogError("Package is unsigned\n");
            LogError("%s", SIGN_HINT);
            return false;
        case SIG_UNTRUSTED:
            if (requireSigned) {
                LogError("Package signed by untrusted key %s\n", keyHex);
                LogError("%s", SIGN_HINT);
                return false;
            }
            LogDebug("Package signature valid (untrusted signer %s)\n", keyHex);
            return true;
        case SIG_TRUSTED:
            LogDebug("Package signature trusted: %s (%s)\n", name[0] ? name : "unnamed", keyHex);
            return true;
        case SIG_INVALID:
            LogError("Package signature is INVALID - file may be tampered or corrupt\n");
            return false;
        case SIG_STRIPPED:
            LogError(
                "Package signature was STRIPPED - sig_alg is cleared but the public key and "
                "signature are still present\n");
            return false;
        case SIG_UNSUPPORTED:
        default:
            LogError(
                "Package uses an unsupported signature scheme (sig_alg=%u) - recompile and "
                "re-sign with this toolchain\n",
                unsigned(header->sigAlg));
            return false;
    }
}

bool CheckRegions(const PackageHeader* h, uint64_t size) {
    const uint32_t* r = h->regions;
    if (r[0] < PKB_HEADER_SIZE) {
        LogError("Main section starts inside the header\n");
        return false;
    }
    // Equal neighbours are allowed and make an empty region. Once the order holds, r[5] is the
    // largest offset, so the single test against size bounds all six, and r[5] - r[0] below cannot
    // wrap.
    for (int i = 0; i < 5; i++) {
        if (r[i] > r[i + 1]) {
            LogError("Main section regions are out of order\n");
            return false;
        }
    }
    if (r[5] > size) {
        LogError("Main section extends past end of file\n");
        return false;
    }
    if (!(h->flags & PKB_FLAG_BUNDLE) && r[0] != PKB_HEADER_SIZE) {
        LogError("Non-bundle main section must start at the header end\n");
        return false;
    }
    if (r[5] == r[0] || r[5] - r[0] > PKB_MAX_SECTION) {
        LogError("Invalid main section length\n");
        return false;
    }
    return true;
}

}  // namespace

Chunk* LoadPackageFromMemory(const uint8_t* image, uint64_t size, PackageHeader* out) {
    PackageHeader local;
    PackageHeader* header = out ? out : &local;
    // Cleared before the first check, so a caller sees zeros for an image that is too small. After
    // a later failure the header keeps its parsed values although the result is NULL.
    std::memset(header, 0, sizeof *header);
    if (!image || size < PKB_HEADER_SIZE) {
        LogError("Invalid bytecode file (too small)\n");
        return nullptr;
    }
    PackageReader r;
    InitPackageReader(&r, image, size);
    if (!ParsePackageHeader(&r, header)) {
        LogError("Invalid bytecode header\n");
        return nullptr;
    }
    if (header->magic != PKB_MAGIC) {
        LogError("Invalid bytecode signature\n");
        return nullptr;
    }
    if (!CheckVersion(header->formatVersion)) return nullptr;
    if (!AcceptSignature(image, size, header)) return nullptr;
    if (!CheckRegions(header, size)) return nullptr;
    if (header->flags & PKB_FLAG_BUNDLE) {
        SeekPackage(&r, PKB_HEADER_SIZE);
        uint16_t count = ReadPackageU16(&r);
        ReadBundleTable(image, size, &r, count);
    }
    SeekPackage(&r, header->regions[0]);
    Chunk* chunk = ReadMainSection(&r);
    if (!chunk) {
        LogError("Failed to read chunk\n");
        return nullptr;
    }
    // A malformed section still yields a chunk, only an incomplete one, so the failed flag decides
    // and the chunk must be freed here.
    if (r.failed) {
        FreeChunk(chunk);
        return nullptr;
    }
    if (!ValidateAndLinkChunk(chunk)) {
        LogError("Bytecode validation failed\n");
        FreeChunk(chunk);
        return nullptr;
    }
    return chunk;
}

Chunk* LoadPackageFile(const char* path, PackageHeader* header) {
    if (header) std::memset(header, 0, sizeof *header);
    FILE* f = path ? OpenTrackedFile(path, "rb") : nullptr;
    if (!f) {
        LogError("Failed to open file: %s\n", path ? path : "");
        return nullptr;
    }
    long size = -1;
    if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
    // A failed seek or tell leaves size at -1 and ends here too. The cast keeps the comparison
    // signed where long is 32 bits wide; as unsigned, -1 would look huge.
    if (size < long(PKB_HEADER_SIZE) || std::fseek(f, 0, SEEK_SET) != 0) {
        CloseTrackedFile(f);
        LogError("Invalid bytecode file (too small)\n");
        return nullptr;
    }
    auto* image = static_cast<uint8_t*>(AllocMemory(size_t(size)));
    bool read = image && std::fread(image, 1, size_t(size), f) == size_t(size);
    CloseTrackedFile(f);
    if (!read) {
        std::free(image);
        LogError("Failed to read bytecode file\n");
        return nullptr;
    }
    Chunk* chunk = LoadPackageFromMemory(image, uint64_t(size), header);
    // Freed whether or not loading worked, so the chunk must not keep pointers into the image.
    std::free(image);
    return chunk;
}

}  // namespace pelkor
