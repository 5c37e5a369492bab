// The compiled package file (".pkb"): its layout constants, the 192-byte
// header record, and the bounds-checked little-endian reader every package
// read goes through.  A package image is outside input: no read, skip or seek
// may leave the image, and the reader's sticky error flag turns every later
// read into a harmless zero.  Chunk and value records are read in
// package_chunk.h; the loader's checks and policy are in package_loader.h.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pelkor {

// --- layout ---

constexpr uint32_t PKB_HEADER_SIZE = 192;
// "PKB2" as the little-endian word the header parse yields.
constexpr uint32_t PKB_MAGIC = 0x32424B50;
// The one format version this library reads, in the header and every chunk.
constexpr uint32_t PKB_FORMAT_VERSION = 0x01000300;  // 1.0.3.0
constexpr uint32_t PKB_FLAG_BUNDLE = 0x1;            // a bundle table follows the header
constexpr uint32_t PKB_MAX_SECTION = 0xA00000;       // largest main section
constexpr uint32_t PKB_NAME_SIZE = 32;               // recorded module name, NUL-padded

// Header offsets of the signature field.
constexpr uint32_t PKB_SIG_ALG_OFFSET = 82;
constexpr uint32_t PKB_SIGNER_KEY_OFFSET = 84;
constexpr uint32_t PKB_SIGNATURE_OFFSET = 116;
constexpr uint32_t PKB_SIGNATURE_END = 180;
constexpr uint8_t PKB_SIG_NONE = 0;
constexpr uint8_t PKB_SIG_EDDSA = 2;

// Bundle table: a u16 count at offset 192, then 152-byte entries.
constexpr uint32_t PKB_BUNDLE_ENTRY_SIZE = 152;
constexpr uint32_t PKB_MAX_BUNDLE_DEPS = 1024;
constexpr uint32_t PKB_DEP_NAME_SIZE = 64;

// Chunk records and values.
constexpr uint8_t PKB_CHUNK_MARKER = 0xA5;
constexpr uint8_t PKB_CHUNK_DEBUG_NAMES = 0x1;  // chunk flags
constexpr uint8_t PKB_CHUNK_JIT_IR = 0x2;
constexpr uint32_t PKB_MAX_CONSTANTS = 16384;
constexpr uint32_t PKB_MAX_CODE = 0xA00000;
constexpr uint32_t PKB_MAX_IR = 0xA00000;
constexpr uint32_t PKB_MAX_STRING = 0x0FFFFFFF;    // longest stored string
constexpr uint32_t PKB_STRING_LIMIT = 0x10000000;  // the limit the messages name
constexpr uint32_t PKB_MAX_ITEMS = 9999999;        // object members, array elements
constexpr uint32_t PKB_ITEM_LIMIT = 10000000;
constexpr uint32_t PKB_MAX_CLASS_MEMBERS = 10000000;
constexpr int PKB_MAX_DEPTH = 64;  // nesting of chunk records and values

// Value tags: the TypeMask bits of the kinds, and the pooled-string reference.
enum PackageValueTag : uint32_t {
    PKB_TAG_NIL = 1,
    PKB_TAG_CHAR = 2,
    PKB_TAG_FLOAT = 4,
    PKB_TAG_INT = 8,
    PKB_TAG_STRING = 16,
    PKB_TAG_OBJECT = 32,
    PKB_TAG_ARRAY = 64,
    PKB_TAG_BOOL = 128,
    PKB_TAG_BLOCK = 256,
    PKB_TAG_FUNCTION = 0x10000,
    PKB_TAG_BUILTIN = 0x20000,
    PKB_TAG_MODULE = 0x40000,
    PKB_TAG_EXCEPTION = 0x80000,
    PKB_TAG_BOUND_METHOD = 0x100000,
    PKB_TAG_POINTER = 0x200000,
    PKB_TAG_CLASS = 0x1000000,
    PKB_TAG_POOLED_STRING = 0xFFFFFF01,
};
// Element forms of an array value.
constexpr uint8_t PKB_ARRAY_FLOATS = 1;
constexpr uint8_t PKB_ARRAY_INTS = 2;

// The parts a.b.c.d of a packed version, top byte first, for "%d.%d.%d.%d".
#define PKB_VERSION_PARTS(v) \
    int(((v) >> 24) & 0xFF), int(((v) >> 16) & 0xFF), int(((v) >> 8) & 0xFF), int((v)&0xFF)

// --- the header record ---

struct PackageHeader {
    uint32_t magic;            // the four bytes at offset 0, little-endian
    uint32_t packageVersion;   // packed; the module's version
    uint32_t formatVersion;    // packed
    char name[PKB_NAME_SIZE];  // recorded module name; last byte always NUL
    uint32_t flags;            // PKB_FLAG_BUNDLE
    uint64_t unused;           // offset 48, not interpreted
    uint32_t regions[6];       // r0 start of the main section .. r5 its end
    uint8_t sigAlg;            // PKB_SIG_NONE, PKB_SIG_EDDSA, or unsupported
    uint8_t signerKey[32];
    uint8_t signature[64];
};

// --- the reader ---

// One read of one image, on the caller's stack.  Once failed is set nothing
// more is read: reads give zeros and skips and seeks do nothing.
struct PackageReader {
    const uint8_t* data;
    uint64_t size;
    uint64_t position;
    int32_t failed;  // sticky; set by the first failed read or malformed record
};

void InitPackageReader(PackageReader* r, const uint8_t* data, uint64_t size);
// Bytes left after the position (0 once failed).
uint64_t PackageBytesLeft(const PackageReader* r);

uint8_t ReadPackageU8(PackageReader* r);
uint16_t ReadPackageU16(PackageReader* r);
uint32_t ReadPackageU32(PackageReader* r);
uint64_t ReadPackageU64(PackageReader* r);
int64_t ReadPackageI64(PackageReader* r);
double ReadPackageF64(PackageReader* r);
// n bytes into out; out is zero-filled when they are not there.  1 on success.
int ReadPackageBytes(PackageReader* r, void* out, uint64_t n);
// The next n bytes in place (advancing past them), or NULL after the
// end-of-buffer error.  Lets long runs be copied once, straight to their owner.
const uint8_t* TakePackageBytes(PackageReader* r, uint64_t n);
int SkipPackageBytes(PackageReader* r, uint64_t n);
int SeekPackage(PackageReader* r, uint64_t position);

// Fills the header from the reader's next 192 bytes; 1 when they were there,
// else 0 with nothing read.
int ParsePackageHeader(PackageReader* r, PackageHeader* header);
// A module's name and version without loading it: 0 for fewer than 192 bytes,
// else ParsePackageHeader on a fresh reader.
int ReadPackageHeader(const uint8_t* image, uint64_t size, PackageHeader* header);

}  // namespace pelkor
