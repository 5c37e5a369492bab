// The bounds-checked package reader and the header parse.
#include "host/package_format.h"

#include <cstring>

#include "core/log.h"

namespace pelkor {

// Walks a package image with a cursor that is kept inside it. Byte runs, copies and fixed-width
// reads all pass through TakePackageBytes, which checks the length, moves the position and sets
// the failed flag when the image is too short; skips and seeks make their own checks and set the
// same flag. A reader must be initialised before use, and a null image becomes one of size 0. The
// header parse takes one 192-byte block and decodes it by offset.
void InitPackageReader(PackageReader* r, const uint8_t* data, uint64_t size) {
    r->data = data;
    r->size = data ? size : 0;
    r->position = 0;
    r->failed = 0;
}

uint64_t PackageBytesLeft(const PackageReader* r) {
    if (r->failed || r->position > r->size) return 0;
    return r->size - r->position;
}

const uint8_t* TakePackageBytes(PackageReader* r, uint64_t n) {
    if (r->failed) return nullptr;
    // Comparing n with the bytes left, not position + n with size, keeps a huge n from wrapping:
    // at position 10, n = 2^64 - 5 would sum to 5 and pass.
    if (n > PackageBytesLeft(r)) {
        LogError("Unexpected end of buffer while reading bytecode (%zu/%zu)\n", size_t(r->position),
                 size_t(r->size));
        r->failed = 1;
        return nullptr;
    }
    const uint8_t* at = r->data + r->position;
    r->position += n;
    return at;
}

int ReadPackageBytes(PackageReader* r, void* out, uint64_t n) {
    const uint8_t* at = TakePackageBytes(r, n);
    if (!at) {
        if (n) std::memset(out, 0, size_t(n));
        return 0;
    }
    if (n) std::memcpy(out, at, size_t(n));
    return 1;
}

namespace {

// Little-endian whatever the host: assembled byte by byte.
uint64_t ReadLittle(PackageReader* r, unsigned bytes) {
    const uint8_t* at = TakePackageBytes(r, bytes);
    if (!at) return 0;
    uint64_t v = 0;
    // The first byte is the lowest, so 00 03 gives 0x0300. The cast comes before the shift because
    // a promoted int could not be shifted by up to 56 bits.
    for (unsigned i = 0; i < bytes; i++) v |= uint64_t(at[i]) << (8 * i);
    return v;
}

uint32_t LittleU32(const uint8_t* at) {
    return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

}  // namespace

uint8_t ReadPackageU8(PackageReader* r) { return uint8_t(ReadLittle(r, 1)); }
uint16_t ReadPackageU16(PackageReader* r) { return uint16_t(ReadLittle(r, 2)); }
uint32_t ReadPackageU32(PackageReader* r) { return uint32_t(ReadLittle(r, 4)); }
uint64_t ReadPackageU64(PackageReader* r) { return ReadLittle(r, 8); }
int64_t ReadPackageI64(PackageReader* r) { return int64_t(ReadLittle(r, 8)); }

double ReadPackageF64(PackageReader* r) {
    uint64_t bits = ReadLittle(r, 8);
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

int SkipPackageBytes(PackageReader* r, uint64_t n) {
    if (r->failed) return 0;
    if (n > PackageBytesLeft(r)) {
        LogError("Skip out of bounds in bytecode buffer (%zu+%zu > %zu)\n", size_t(r->position),
                 size_t(n), size_t(r->size));
        r->failed = 1;
        return 0;
    }
    r->position += n;
    return 1;
}

int SeekPackage(PackageReader* r, uint64_t position) {
    if (r->failed) return 0;
    if (position > r->size) {
        LogError("Seek out of bounds in bytecode buffer (%zu > %zu)\n", size_t(position),
                 size_t(r->size));
        r->failed = 1;
        return 0;
    }
    r->position = position;
    return 1;
}

int ParsePackageHeader(PackageReader* r, PackageHeader* header) {
    std::memset(header, 0, sizeof *header);
    // Checked before taking, so a short image returns 0 without an error line and without setting
    // the failed flag.
    if (PackageBytesLeft(r) < PKB_HEADER_SIZE) return 0;
    const uint8_t* h = TakePackageBytes(r, PKB_HEADER_SIZE);
    header->magic = LittleU32(h);
    header->packageVersion = LittleU32(h + 4);
    header->formatVersion = LittleU32(h + 8);
    std::memcpy(header->name, h + 12, PKB_NAME_SIZE);
    // A name that fills all 32 bytes loses its last character here, so that the field can be used
    // as a C string.
    header->name[PKB_NAME_SIZE - 1] = '\0';
    header->flags = LittleU32(h + 44);
    header->unused = uint64_t(LittleU32(h + 48)) | uint64_t(LittleU32(h + 52)) << 32;
    for (int i = 0; i < 6; i++) header->regions[i] = LittleU32(h + 56 + 4 * i);
    header->sigAlg = h[PKB_SIG_ALG_OFFSET];
    std::memcpy(header->signerKey, h + PKB_SIGNER_KEY_OFFSET, sizeof header->signerKey);
    std::memcpy(header->signature, h + PKB_SIGNATURE_OFFSET, sizeof header->signature);
    return 1;
}

int ReadPackageHeader(const uint8_t* image, uint64_t size, PackageHeader* header) {
    if (!image || size < PKB_HEADER_SIZE) {
        std::memset(header, 0, sizeof *header);
        return 0;
    }
    PackageReader r;
    InitPackageReader(&r, image, size);
    // Magic, version and signature go unchecked on this path, so a result of 1 says only that 192
    // bytes were present.
    return ParsePackageHeader(&r, header);
}

}  // namespace pelkor
