// Writing compiled chunks in the package format: values and chunk records, a
// main section, the header and bundle table around it, and the signature.
// The library itself only reads packages; this is the writer the package tool
// and the package tests share, so the two cannot drift apart.  Nothing here
// checks what it is given beyond what the format can hold: the package tests
// build damaged packages with it on purpose.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bytecode/chunk.h"
#include "core/value.h"
#include "host/package_format.h"

namespace pelkor {

using PackageBytes = std::vector<uint8_t>;

// Little-endian output into a growing byte vector.
struct ByteWriter {
    PackageBytes out;
    void U8(uint32_t v) { out.push_back(uint8_t(v)); }
    void U16(uint32_t v) {
        for (int i = 0; i < 2; i++) out.push_back(uint8_t(v >> (8 * i)));
    }
    void U32(uint32_t v) {
        for (int i = 0; i < 4; i++) out.push_back(uint8_t(v >> (8 * i)));
    }
    void U64(uint64_t v) {
        for (int i = 0; i < 8; i++) out.push_back(uint8_t(v >> (8 * i)));
    }
    void F64(double d) {
        uint64_t bits;
        std::memcpy(&bits, &d, sizeof bits);
        U64(bits);
    }
    void Raw(const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        out.insert(out.end(), b, b + n);
    }
    // A value tag and its reserved byte.
    void Tag(uint32_t tag) {
        U32(tag);
        U8(0);
    }
    // A string value with the given stored hash (the reader uses it only for
    // an empty string).
    void String(const char* bytes, uint32_t length, uint64_t hash);
    void String(const std::string& s);
};

// One constant as a package value; kinds a package cannot hold are written
// with their own tag and read back as nil.
void WritePackageValue(ByteWriter& w, Value v, bool names = true, bool ir = true);
// A chunk record: header, constants, code, then the debug names (when the
// chunk has them and names is set) and the stored native-code IR (when it has
// some and ir is set).
void WriteChunkRecord(ByteWriter& w, const Chunk* chunk, bool names = true, bool ir = true);
// A main section (also the form of a bundled dependency): an empty string
// pool, then the chunk record.
PackageBytes MainSection(const Chunk* chunk, bool names = true, bool ir = true);

// A dependency carried in a bundle.
struct Dependency {
    std::string name;        // at most 63 bytes are kept
    uint32_t version = 0;    // packed a.b.c.d
    PackageBytes image;      // a main section, placed after the table
    int64_t offset = -1;     // when set, the entry names this offset instead
    int64_t size = -1;       // and this size
    uint8_t signedFlag = 0;  // the dependency was signed when bundled
    PackageBytes digest;     // the stored SHA-256 (32 bytes); empty: zeros
    PackageBytes signerKey;  // 32 bytes; empty: zeros
};

struct PackageLayout {
    uint32_t packageVersion = 0x01000000;
    uint32_t formatVersion = PKB_FORMAT_VERSION;
    std::string name = "main";     // at most 31 bytes are kept
    std::vector<Dependency> deps;  // non-empty: a bundle
    bool bundle = false;           // the bundle flag even without deps
    uint32_t gapAfterHeader = 0;   // bytes between the header (or table) and r0
};

void Put32(PackageBytes& b, size_t at, uint32_t v);
void Put64(PackageBytes& b, size_t at, uint64_t v);
uint32_t Get32(const PackageBytes& b, size_t at);

// An unsigned package around a main section.
PackageBytes BuildPackage(const PackageBytes& section, const PackageLayout& layout = {});

// The SHA-256 of a byte run.
PackageBytes Sha256Of(const uint8_t* bytes, size_t size);

// Signs the image in place with a 64-byte EdDSA secret key (seed, then public
// key): sig_alg 2, the public key, and the signature over "pelkor.pkb.sig.v1",
// a NUL and the SHA-256 of the image with the signature bytes zeroed.
void SignPackage(PackageBytes& image, const uint8_t secretKey[64]);

}  // namespace pelkor
