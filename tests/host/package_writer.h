// Test fixture: writes compiled chunks in the package format, so that the
// reader's tests can start from real programs and then damage exactly the
// bytes a case is about.  The library itself has no writer.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bytecode/chunk.h"
#include "core/class.h"
#include "core/function.h"
#include "core/hash.h"
#include "core/hashmap.h"
#include "core/object.h"
#include "core/string.h"
#include "crypto/primitives.h"
#include "crypto/sha256.h"
#include "host/package_format.h"

namespace pelkor::test {

using Bytes = std::vector<uint8_t>;

struct ByteWriter {
    Bytes out;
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
    void Tag(uint32_t tag) {
        U32(tag);
        U8(0);  // reserved
    }
    void String(const char* bytes, uint32_t length, uint64_t hash) {
        Tag(PKB_TAG_STRING);
        U64(hash);
        U32(length);
        Raw(bytes, length);
    }
    void String(const std::string& s) {
        String(s.data(), uint32_t(s.size()), Xxh64(s.data(), s.size(), 0));
    }
};

inline void WriteChunkRecord(ByteWriter& w, const Chunk* chunk, bool names = true);

inline void WriteValue(ByteWriter& w, Value v) {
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
    if (IsArray(v)) {
        Cell* a = AsCell(v);
        w.Tag(PKB_TAG_ARRAY);
        w.U32(a->aux);
        if (a->flags & (CELL_FLOAT_ARRAY | CELL_INT_ARRAY)) {
            w.U8((a->flags & CELL_FLOAT_ARRAY) ? PKB_ARRAY_FLOATS : PKB_ARRAY_INTS);
            return w.Raw(a->payloadB.p, size_t(a->aux) * 8);
        }
        w.U8(0);
        for (uint32_t i = 0; i < a->aux; i++) WriteValue(w, static_cast<Value*>(a->payloadB.p)[i]);
        return;
    }
    if (IsObject(v)) {
        HashMap* map = GetObjectMap(v);
        w.Tag(PKB_TAG_OBJECT);
        w.U32(map ? CountHashMapEntries(map) : 0);
        uint32_t cursor = 0;
        while (HashMapEntry* e = NextHashMapEntry(map, &cursor)) {
            WriteValue(w, e->key);
            WriteValue(w, e->value);
        }
        return;
    }
    if (FunctionRecord* f = GetFunctionRecord(v)) {
        w.Tag(PKB_TAG_FUNCTION);
        w.U8(f->arity);
        w.U8(f->localSlots);
        w.U32(f->flags);
        w.U32(uint32_t(f->resultType));
        for (uint32_t p : f->paramTypes) w.U32(p);
        WriteValue(w, f->name);
        return WriteChunkRecord(w, f->chunk);
    }
    if (ClassRecord* c = GetClassRecord(v)) {
        w.Tag(PKB_TAG_CLASS);
        w.U32(c->declaredCount);
        w.U64(c->parentHash);
        WriteValue(w, c->name);
        for (uint16_t i = 0; i < c->declaredCount; i++) {
            w.U8(c->declared[i].kind);
            WriteValue(w, c->declared[i].name);
            WriteValue(w, c->declared[i].value);
        }
        return;
    }
    w.Tag(KindOf(v));  // kinds a package stores as nil
}

inline void WriteChunkRecord(ByteWriter& w, const Chunk* chunk, bool names) {
    bool withNames = names && chunk->debugNames;
    w.U8(PKB_CHUNK_MARKER);
    w.U32(PKB_FORMAT_VERSION);
    w.U16(chunk->constantCount);
    w.U32(chunk->length);
    w.U8(withNames ? PKB_CHUNK_DEBUG_NAMES : 0);
    w.U8(0);
    for (uint32_t i = 0; i < chunk->constantCount; i++) WriteValue(w, chunk->constants[i]);
    w.Raw(chunk->code, chunk->length);
    if (withNames) {
        w.U8(chunk->debugNames->count);
        for (int i = 0; i < chunk->debugNames->count; i++) {
            const char* n = chunk->debugNames->names[i] ? chunk->debugNames->names[i] : "";
            w.U32(uint32_t(std::strlen(n)));
            w.Raw(n, std::strlen(n));
        }
    }
}

// A main section: an empty string pool, then the chunk.
inline Bytes MainSection(const Chunk* chunk) {
    ByteWriter w;
    w.U16(0);
    WriteChunkRecord(w, chunk);
    return w.out;
}

// A bundled dependency of a package being built.
struct Dependency {
    std::string name;
    uint32_t version;
    Bytes image;          // placed after the table
    int64_t offset = -1;  // when set, the entry names this offset instead
    int64_t size = -1;    // and this size
    uint8_t signedFlag = 0;
    Bytes digest;     // the stored SHA-256 (32 bytes); empty: zeros
    Bytes signerKey;  // 32 bytes; empty: zeros
};

struct PackageLayout {
    uint32_t packageVersion = 0x01000000;
    uint32_t formatVersion = PKB_FORMAT_VERSION;
    std::string name = "main";
    std::vector<Dependency> deps;  // non-empty: a bundle
    bool bundle = false;           // the bundle flag even without deps
    uint32_t gapAfterHeader = 0;   // bytes between the header (or table) and r0
};

inline void Put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) b[at + i] = uint8_t(v >> (8 * i));
}
inline void Put64(Bytes& b, size_t at, uint64_t v) {
    for (int i = 0; i < 8; i++) b[at + i] = uint8_t(v >> (8 * i));
}
inline uint32_t Get32(const Bytes& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
           uint32_t(b[at + 3]) << 24;
}

// An unsigned package around a main section.
inline Bytes BuildPackage(const Bytes& section, const PackageLayout& layout = {}) {
    Bytes image(PKB_HEADER_SIZE, 0);
    std::memcpy(image.data(), "PKB2", 4);
    Put32(image, 4, layout.packageVersion);
    Put32(image, 8, layout.formatVersion);
    std::memcpy(image.data() + 12, layout.name.data(), std::min<size_t>(layout.name.size(), 31));
    bool bundle = layout.bundle || !layout.deps.empty();
    Put32(image, 44, bundle ? PKB_FLAG_BUNDLE : 0);
    if (bundle) {
        ByteWriter table;
        table.U16(uint32_t(layout.deps.size()));
        size_t tableEnd = PKB_HEADER_SIZE + 2 + layout.deps.size() * PKB_BUNDLE_ENTRY_SIZE;
        uint64_t place = tableEnd;
        for (const Dependency& d : layout.deps) {
            uint8_t name[PKB_DEP_NAME_SIZE] = {};
            std::memcpy(name, d.name.data(), std::min<size_t>(d.name.size(), 64));
            table.Raw(name, sizeof name);
            table.U32(d.version);
            table.U64(d.offset >= 0 ? uint64_t(d.offset) : place);
            table.U32(d.size >= 0 ? uint32_t(d.size) : uint32_t(d.image.size()));
            uint8_t digest[32] = {};
            if (d.digest.size() == 32) std::memcpy(digest, d.digest.data(), 32);
            table.Raw(digest, 32);
            table.U8(d.signedFlag);
            uint8_t key[32] = {};
            if (d.signerKey.size() == 32) std::memcpy(key, d.signerKey.data(), 32);
            table.Raw(key, 32);
            uint8_t reserved[7] = {};
            table.Raw(reserved, 7);
            place += d.image.size();
        }
        image.insert(image.end(), table.out.begin(), table.out.end());
        for (const Dependency& d : layout.deps)
            image.insert(image.end(), d.image.begin(), d.image.end());
    }
    image.insert(image.end(), layout.gapAfterHeader, 0);
    uint32_t r0 = uint32_t(image.size());
    image.insert(image.end(), section.begin(), section.end());
    uint32_t r5 = uint32_t(image.size());
    uint32_t regions[6] = {r0, r0, r0, r5, r5, r5};
    for (int i = 0; i < 6; i++) Put32(image, 56 + 4 * i, regions[i]);
    return image;
}

// A key pair from a seed byte, for signing test packages.
struct SigningKey {
    uint8_t secret[64];
    uint8_t pub[32];
    explicit SigningKey(uint8_t seedByte) {
        uint8_t seed[32];
        std::memset(seed, seedByte, sizeof seed);
        crypto_eddsa_key_pair(secret, pub, seed);
    }
};

// Signs the image in place: sig_alg 2, the key, and the signature over
// "pelkor.pkb.sig.v1", a NUL and the SHA-256 of the image with the signature
// bytes zeroed.
inline void SignPackage(Bytes& image, const SigningKey& key) {
    image[PKB_SIG_ALG_OFFSET] = PKB_SIG_EDDSA;
    std::memcpy(image.data() + PKB_SIGNER_KEY_OFFSET, key.pub, 32);
    std::memset(image.data() + PKB_SIGNATURE_OFFSET, 0, 64);
    uint8_t message[50];
    std::memcpy(message, "pelkor.pkb.sig.v1", 18);
    Sha256Context ctx;
    Sha256Init(&ctx);
    Sha256Update(&ctx, image.data(), image.size());
    Sha256Final(&ctx, message + 18);
    crypto_eddsa_sign(image.data() + PKB_SIGNATURE_OFFSET, key.secret, message, sizeof message);
}

}  // namespace pelkor::test
