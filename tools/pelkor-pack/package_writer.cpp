// The package writer shared by the package tool and the package tests.
#include "pelkor-pack/package_writer.h"

#include <algorithm>

#include "core/class.h"
#include "core/function.h"
#include "core/hash.h"
#include "core/hashmap.h"
#include "core/object.h"
#include "core/string.h"
#include "crypto/primitives.h"
#include "crypto/sha256.h"

namespace pelkor {

// The length counts bytes and no terminator follows, so a string may contain NUL bytes. The
// caller's hash is written as given, without being checked against the bytes.
void ByteWriter::String(const char* bytes, uint32_t length, uint64_t hash) {
    Tag(PKB_TAG_STRING);
    U64(hash);
    U32(length);
    Raw(bytes, length);
}

// Computes the hash here with seed 0, for text that has no string cell to take a stored hash from.
void ByteWriter::String(const std::string& s) {
    String(s.data(), uint32_t(s.size()), Xxh64(s.data(), s.size(), 0));
}

namespace {

// Calls back into WritePackageValue for each element, as the object, function and class writers
// do, so nesting is followed by recursion and a value must not contain itself.
void WriteArray(ByteWriter& w, Cell* a, bool names, bool ir) {
    w.Tag(PKB_TAG_ARRAY);
    w.U32(a->aux);
    // Typed arrays hold bare 8-byte numbers, not Values, so they are copied as one block: three
    // elements give 24 bytes with no tags between them.
    if (a->flags & (CELL_FLOAT_ARRAY | CELL_INT_ARRAY)) {
        w.U8((a->flags & CELL_FLOAT_ARRAY) ? PKB_ARRAY_FLOATS : PKB_ARRAY_INTS);
        w.Raw(a->payloadB.p, size_t(a->aux) * 8);
        return;
    }
    w.U8(0);
    for (uint32_t i = 0; i < a->aux; i++)
        WritePackageValue(w, static_cast<Value*>(a->payloadB.p)[i], names, ir);
}

void WriteObject(ByteWriter& w, Value v, bool names, bool ir) {
    HashMap* map = GetObjectMap(v);
    w.Tag(PKB_TAG_OBJECT);
    // The count goes out before the entries and must equal the number of pairs the loop below
    // writes, because nothing marks the end of an object.
    w.U32(map ? CountHashMapEntries(map) : 0);
    uint32_t cursor = 0;
    while (HashMapEntry* e = NextHashMapEntry(map, &cursor)) {
        WritePackageValue(w, e->key, names, ir);
        WritePackageValue(w, e->value, names, ir);
    }
}

void WriteFunction(ByteWriter& w, FunctionRecord* f, bool names, bool ir) {
    w.Tag(PKB_TAG_FUNCTION);
    w.U8(f->arity);
    w.U8(f->localSlots);
    w.U32(f->flags);
    w.U32(uint32_t(f->resultType));
    // No count is written before the parameter types.
    for (uint32_t p : f->paramTypes) w.U32(p);
    WritePackageValue(w, f->name, names, ir);
    // A function's body is a full chunk record with its own marker, version and flags, and its
    // constants may hold further functions.
    WriteChunkRecord(w, f->chunk, names, ir);
}

void WriteClass(ByteWriter& w, ClassRecord* c, bool names, bool ir) {
    w.Tag(PKB_TAG_CLASS);
    w.U32(c->declaredCount);
    // The parent is recorded only by its hash; its record is not written here.
    w.U64(c->parentHash);
    WritePackageValue(w, c->name, names, ir);
    for (uint16_t i = 0; i < c->declaredCount; i++) {
        w.U8(c->declared[i].kind);
        WritePackageValue(w, c->declared[i].name, names, ir);
        WritePackageValue(w, c->declared[i].value, names, ir);
    }
}

}  // namespace

void WritePackageValue(ByteWriter& w, Value v, bool names, bool ir) {
    if (v == VALUE_NONE || IsNil(v)) return w.Tag(PKB_TAG_NIL);
    if (IsChar(v)) {
        w.Tag(PKB_TAG_CHAR);
        return w.U32(GetCharCode(v));
    }
    if (IsBool(v)) {
        w.Tag(PKB_TAG_BOOL);
        return w.U8(ValueToBool(v));
    }
    if (IsInt(v)) {
        w.Tag(PKB_TAG_INT);
        // The cast keeps the two's complement bits, so -1 is written as eight 0xFF bytes.
        return w.U64(uint64_t(ValueToInt(v)));
    }
    if (IsFloat(v)) {
        w.Tag(PKB_TAG_FLOAT);
        return w.F64(ValueToFloat(v));
    }
    if (IsString(v)) {
        Cell* s = AsCell(v);
        return w.String(StringBytes(s), StringLength(s), StringHash(s));
    }
    if (IsArray(v)) return WriteArray(w, AsCell(v), names, ir);
    if (IsObject(v)) return WriteObject(w, v, names, ir);
    if (FunctionRecord* f = GetFunctionRecord(v)) return WriteFunction(w, f, names, ir);
    if (ClassRecord* c = GetClassRecord(v)) return WriteClass(w, c, names, ir);
    // Only the tag is written, with no payload after it.
    w.Tag(KindOf(v));  // kinds a package stores as nil
}

void WriteChunkRecord(ByteWriter& w, const Chunk* chunk, bool names, bool ir) {
    // Both choices are settled before anything is written, because the flags byte precedes the
    // constants while the parts it announces come after the code.
    bool withNames = names && chunk->debugNames;
    bool withIr = ir && chunk->jitIr && chunk->irLength > 0;
    w.U8(PKB_CHUNK_MARKER);
    w.U32(PKB_FORMAT_VERSION);
    w.U16(chunk->constantCount);
    w.U32(chunk->length);
    w.U8((withNames ? PKB_CHUNK_DEBUG_NAMES : 0) | (withIr ? PKB_CHUNK_JIT_IR : 0));
    w.U8(0);
    for (uint32_t i = 0; i < chunk->constantCount; i++)
        WritePackageValue(w, chunk->constants[i], names, ir);
    w.Raw(chunk->code, chunk->length);
    if (withNames) {
        w.U8(chunk->debugNames->count);
        for (int i = 0; i < chunk->debugNames->count; i++) {
            // A missing name is written with length 0, not skipped, so later names keep their
            // index and the count stays right.
            const char* n = chunk->debugNames->names[i] ? chunk->debugNames->names[i] : "";
            w.U32(uint32_t(std::strlen(n)));
            w.Raw(n, std::strlen(n));
        }
    }
    if (withIr) {
        w.U8(0);
        w.U32(chunk->irLength);
        w.Raw(chunk->jitIr, chunk->irLength);
    }
}

PackageBytes MainSection(const Chunk* chunk, bool names, bool ir) {
    ByteWriter w;
    w.U16(0);
    WriteChunkRecord(w, chunk, names, ir);
    return w.out;
}

// Overwrites four bytes already in the vector, lowest first: 0x01020304 becomes 04 03 02 01. It
// never grows the vector, so at + 4 must not exceed its size.
void Put32(PackageBytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) b[at + i] = uint8_t(v >> (8 * i));
}
void Put64(PackageBytes& b, size_t at, uint64_t v) {
    for (int i = 0; i < 8; i++) b[at + i] = uint8_t(v >> (8 * i));
}
uint32_t Get32(const PackageBytes& b, size_t at) {
    // Each byte is widened to unsigned before shifting; otherwise a top byte of 0x80 or more would
    // be shifted into the sign bit of an int.
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
           uint32_t(b[at + 3]) << 24;
}

namespace {

void WriteBundleEntry(ByteWriter& table, const Dependency& d, uint64_t place) {
    uint8_t name[PKB_DEP_NAME_SIZE] = {};
    // Copies at most one byte less than the field, so a cut name still ends in a zero.
    std::memcpy(name, d.name.data(), std::min<size_t>(d.name.size(), PKB_DEP_NAME_SIZE - 1));
    table.Raw(name, sizeof name);
    table.U32(d.version);
    // An explicit offset or size is written unchecked, even when it disagrees with where the image
    // really lies.
    table.U64(d.offset >= 0 ? uint64_t(d.offset) : place);
    table.U32(d.size >= 0 ? uint32_t(d.size) : uint32_t(d.image.size()));
    uint8_t digest[32] = {};
    // A digest of any length other than 32 is stored as zeros; the signer key below follows the
    // same rule.
    if (d.digest.size() == 32) std::memcpy(digest, d.digest.data(), 32);
    table.Raw(digest, 32);
    table.U8(d.signedFlag);
    uint8_t key[32] = {};
    if (d.signerKey.size() == 32) std::memcpy(key, d.signerKey.data(), 32);
    table.Raw(key, 32);
    uint8_t reserved[7] = {};
    table.Raw(reserved, 7);
}

}  // namespace

PackageBytes BuildPackage(const PackageBytes& section, const PackageLayout& layout) {
    // The header starts as zeros, so each field not set below, the signature fields included,
    // reads as zero.
    PackageBytes image(PKB_HEADER_SIZE, 0);
    std::memcpy(image.data(), "PKB2", 4);
    Put32(image, 4, layout.packageVersion);
    Put32(image, 8, layout.formatVersion);
    std::memcpy(image.data() + 12, layout.name.data(),
                std::min<size_t>(layout.name.size(), PKB_NAME_SIZE - 1));
    bool bundle = layout.bundle || !layout.deps.empty();
    Put32(image, 44, bundle ? PKB_FLAG_BUNDLE : 0);
    if (bundle) {
        ByteWriter table;
        table.U16(uint32_t(layout.deps.size()));
        // Offsets count from the start of the file: past the header, the 2-byte count and the
        // whole table. With images of 100 and 50 bytes, the second entry's offset is 100 more than
        // the first's. WriteBundleEntry must therefore write exactly PKB_BUNDLE_ENTRY_SIZE bytes.
        uint64_t place = PKB_HEADER_SIZE + 2 + layout.deps.size() * PKB_BUNDLE_ENTRY_SIZE;
        for (const Dependency& d : layout.deps) {
            WriteBundleEntry(table, d, place);
            place += d.image.size();
        }
        image.insert(image.end(), table.out.begin(), table.out.end());
        // The images follow in table order with no padding, which the offsets computed above rely
        // on.
        for (const Dependency& d : layout.deps)
            image.insert(image.end(), d.image.begin(), d.image.end());
    }
    image.insert(image.end(), layout.gapAfterHeader, 0);
    // Taken after the gap, so r0 is the section's first byte and r5 is one past its last.
    uint32_t r0 = uint32_t(image.size());
    image.insert(image.end(), section.begin(), section.end());
    uint32_t r5 = uint32_t(image.size());
    // Six boundaries delimit five regions. Only the one between the third and fourth has any
    // length, and it holds the whole section.
    uint32_t regions[6] = {r0, r0, r0, r5, r5, r5};
    for (int i = 0; i < 6; i++) Put32(image, 56 + 4 * i, regions[i]);
    return image;
}

PackageBytes Sha256Of(const uint8_t* bytes, size_t size) {
    PackageBytes digest(SHA256_DIGEST_BYTES);
    Sha256Context ctx;
    Sha256Init(&ctx);
    Sha256Update(&ctx, bytes, size);
    Sha256Final(&ctx, digest.data());
    return digest;
}

// Call this last, on a finished image: the digest covers the whole file, so changing any byte
// afterwards makes the signature invalid.
void SignPackage(PackageBytes& image, const uint8_t secretKey[64]) {
    // The scheme and public key are set before hashing, so the signature covers them too.
    image[PKB_SIG_ALG_OFFSET] = PKB_SIG_EDDSA;
    std::memcpy(image.data() + PKB_SIGNER_KEY_OFFSET, secretKey + 32, 32);
    // The signature cannot cover itself, so its bytes are zeroed first. This also makes signing an
    // already signed image hash the same input as the first time.
    std::memset(image.data() + PKB_SIGNATURE_OFFSET, 0, 64);
    // 18 bytes of prefix plus 32 of digest.
    uint8_t message[50];
    std::memcpy(message, "pelkor.pkb.sig.v1", 18);  // the prefix and its NUL
    PackageBytes digest = Sha256Of(image.data(), image.size());
    std::memcpy(message + 18, digest.data(), 32);
    crypto_eddsa_sign(image.data() + PKB_SIGNATURE_OFFSET, secretKey, message, sizeof message);
}

}  // namespace pelkor
