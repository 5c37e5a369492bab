// The main section of a package: string pool, chunk records and values.
#include "host/package_chunk.h"

#include <cstdlib>
#include <cstring>

#include "bytecode/chunk.h"
#include "bytecode/validate.h"
#include "core/class.h"
#include "core/function.h"
#include "core/hash.h"
#include "core/hashmap.h"
#include "core/log.h"
#include "core/object.h"
#include "core/slab.h"
#include "core/string.h"
#include "core/sysmem.h"
#include "host/package_ir.h"
#include "vm/vm.h"

namespace pelkor {

namespace {

// The string pool of the section being read.  Values refer to it by index;
// it lives only while one section is read (reading is not reentrant).
Value* g_pool = nullptr;
// Counts the strings really made, not the number the section declares, so index checks and the
// release touch only filled slots.
uint32_t g_poolCount = 0;

// The smallest stored value: a u32 tag and the reserved byte.
constexpr uint64_t MIN_VALUE_BYTES = 5;

// Logs and marks the reader as failed, but does not stop anything by itself: the caller must still
// leave its loop or return.
void Malformed(PackageReader* r, const char* what, unsigned long long n, unsigned long long limit) {
    LogError("Malformed bytecode: %s (%llu, limit %llu)\n", what, n, limit);
    r->failed = 1;
}

// Reports only the first failure, since the callers above may go on to another read before they
// notice the flag.
void TooDeep(PackageReader* r) {
    if (!r->failed) LogError("Nested levels for chunks/value too deep\n");
    r->failed = 1;
}

// The type code a refused key or name is reported with.
unsigned long long KindCode(Value v) {
    // VALUE_NONE has no kind to look up, so it gets a code of its own.
    if (v == VALUE_NONE) return 0xFFFFFFFFull;
    uint32_t kind = KindOf(v);
    // An array's kind may carry further bits beside TYPE_ARRAY; they are dropped so that every
    // array is reported with the same code.
    return (kind & TYPE_ARRAY) ? TYPE_ARRAY : kind;
}

// Fills the pool that PKB_TAG_POOLED_STRING values index. It expects an empty pool, which
// ReadMainSection ensures, and on failure leaves the strings made so far for ReleasePooledStrings.
void ReadPool(PackageReader* r) {
    uint16_t count = ReadPackageU16(r);
    if (r->failed || count == 0) return;
    g_pool = static_cast<Value*>(AllocMemoryArray(sizeof(Value), count));
    if (!g_pool) {
        r->failed = 1;
        return;
    }
    for (uint32_t i = 0; i < count && !r->failed; i++) {
        SkipPackageBytes(r, 1);
        uint64_t hash = ReadPackageU64(r);
        uint32_t length = ReadPackageU32(r);
        if (r->failed) break;
        if (length > PKB_MAX_STRING) {
            Malformed(r, "pooled string too long", length, PKB_STRING_LIMIT);
            break;
        }
        const uint8_t* bytes = TakePackageBytes(r, length);
        if (!bytes) break;
        Value s = NewStringWithHash(reinterpret_cast<const char*>(bytes), length, hash);
        if (!IsString(s)) {
            r->failed = 1;
            break;
        }
        // The pool keeps the reference the new string came with. The count moves only now, after
        // the slot is filled.
        g_pool[g_poolCount++] = s;
    }
}

// --- values ---

Value ReadStringValue(PackageReader* r) {
    uint64_t hash = ReadPackageU64(r);
    uint32_t length = ReadPackageU32(r);
    if (r->failed) return NilValue();
    if (length > PKB_MAX_STRING) {
        Malformed(r, "string constant too long", length, PKB_STRING_LIMIT);
        return NilValue();
    }
    const uint8_t* bytes = TakePackageBytes(r, length);
    if (!bytes) return NilValue();
    if (length == 0) return NewStringWithHash("", 0, hash);
    // The text ends at its first NUL, and its hash is that of what remains.
    const void* nul = std::memchr(bytes, 0, length);
    // Five stored bytes "ab", NUL, "cd" give n = 2. The stored hash would cover other text than
    // the string that is kept, so a new one is computed from "ab".
    uint32_t n = nul ? uint32_t(static_cast<const uint8_t*>(nul) - bytes) : length;
    const char* text = reinterpret_cast<const char*>(bytes);
    Value s = NewStringWithHash(text, n, Xxh64(text, n, 0));
    if (!IsString(s)) r->failed = 1;
    return s;
}

// Returns an owned object even when reading stops half-way; the caller sees the failure in
// r->failed and still has to release what it got.
Value ReadObjectValue(PackageReader* r, int depth) {
    uint32_t count = ReadPackageU32(r);
    if (r->failed) return NilValue();
    if (count > PKB_MAX_ITEMS) {
        Malformed(r, "object property count too large", count, PKB_ITEM_LIMIT);
        return NilValue();
    }
    Value object = NewObject();
    HashMap* map = IsObject(object) ? GetObjectMap(object) : nullptr;
    if (!map) {
        r->failed = 1;
        return object;
    }
    for (uint32_t i = 0; i < count && !r->failed; i++) {
        Value key = ReadPackageValue(r, depth + 1);
        if (r->failed) {
            ReleaseValue(key);
            break;
        }
        // Refused before the value is read, so only the key has to be released here.
        if (!IsString(key)) {
            Malformed(r, "object key is not a string", KindCode(key), 16);
            ReleaseValue(key);
            break;
        }
        Value value = ReadPackageValue(r, depth + 1);
        // The map takes over both key and value, so neither is released afterwards. A value whose
        // read failed is stored too and goes away with the object; the loop then ends on the
        // failed flag.
        if (!PutHashMapEntry(map, key, ComputeKeyHash(key), value, 1)) r->failed = 1;
    }
    return object;
}

// Numeric arrays are stored as raw 8-byte elements and copied in one block; other arrays hold one
// tagged value per element and are read recursively.
Value ReadArrayValue(PackageReader* r, int depth) {
    uint32_t count = ReadPackageU32(r);
    uint8_t form = ReadPackageU8(r);
    if (r->failed) return NilValue();
    if (count > PKB_MAX_ITEMS) {
        Malformed(r, "array constant too large", count, PKB_ITEM_LIMIT);
        return NilValue();
    }
    if (form == PKB_ARRAY_FLOATS || form == PKB_ARRAY_INTS) {
        // The raw elements must be there before their storage is allocated.
        const uint8_t* raw = TakePackageBytes(r, uint64_t(count) * 8);
        if (!raw) return NilValue();
        Value array = form == PKB_ARRAY_FLOATS ? NewFloatArray(count) : NewIntArray(count);
        if (!IsArray(array)) {
            r->failed = 1;
            return array;
        }
        // The bytes are taken as they stand, so the stored elements must have the memory layout of
        // the host.
        if (count) std::memcpy(AsCell(array)->payloadB.p, raw, size_t(count) * 8);
        return array;
    }
    // Room only for the elements the remaining bytes can hold.
    uint64_t fit = PackageBytesLeft(r) / MIN_VALUE_BYTES;
    // With 50 bytes left at most 10 values can follow, so a count of 1000000 reserves room for 10.
    // The loop below then fails when the bytes run out, without the large allocation.
    Value array = NewArray(uint32_t(count < fit ? count : fit));
    if (!IsArray(array)) {
        r->failed = 1;
        return array;
    }
    for (uint32_t i = 0; i < count && !r->failed; i++) {
        // Elements sit one level deeper than their array, which is what bounds the recursion for
        // nested arrays.
        AppendToArray(array, ReadPackageValue(r, depth + 1), 0);
    }
    return array;
}

// The fixed part is two bytes, two words and one word for each of the MAX_CALL_ARGUMENTS parameter
// slots, whatever the arity. The name value and the function's own chunk record follow.
Value ReadFunctionValue(PackageReader* r, int depth) {
    uint8_t arity = ReadPackageU8(r);
    uint8_t slots = ReadPackageU8(r);
    uint32_t flags = ReadPackageU32(r);
    uint32_t result = ReadPackageU32(r);
    uint32_t params[MAX_CALL_ARGUMENTS];
    for (uint32_t& p : params) p = ReadPackageU32(r);
    if (r->failed) return NilValue();
    Value name = ReadPackageValue(r, depth + 1);
    Chunk* chunk = ReadChunkRecord(r, depth + 1);
    // A failed chunk read may still return a chunk, so both parts are dropped here, whichever of
    // them failed.
    if (r->failed || !chunk) {
        ReleaseValue(name);
        FreeChunk(chunk);
        r->failed = 1;
        return NilValue();
    }
    // Clamped rather than refused, so the arity never exceeds the parameter types that the record
    // holds.
    if (arity > MAX_CALL_ARGUMENTS) arity = MAX_CALL_ARGUMENTS;
    // A name that is not a string is no error: the function is then made without a name.
    Value fn = NewFunction(IsString(name) ? StringBytes(AsCell(name)) : nullptr, arity, chunk);
    ReleaseValue(name);
    FunctionRecord* record = GetFunctionRecord(fn);
    if (!record) {
        r->failed = 1;
        return fn;
    }
    record->localSlots = slots < MAX_LOCALS ? slots : uint8_t(MAX_LOCALS);
    // These two bits are cleared whatever the package says, in step with closureSource, which is
    // set to none below: a function fresh from a file has no closure behind it.
    record->flags = flags & ~uint32_t(FN_CLOSURE_COPY | FN_OWNS_SCOPE);
    record->resultType = int32_t(result);
    std::memcpy(record->paramTypes, params, sizeof params);
    // Called only once the stored parameter types are in the record.
    UpdateParamSummary(record);
    record->closureSource = VALUE_NONE;
    return fn;
}

// Reads the parent as a hash only; no parent class is looked up here. As with objects, a class
// that was partly read is returned to the caller with r->failed set.
Value ReadClassValue(PackageReader* r, int depth) {
    uint32_t count = ReadPackageU32(r);
    uint64_t parentHash = ReadPackageU64(r);
    if (r->failed) return NilValue();
    if (count > PKB_MAX_CLASS_MEMBERS) {
        Malformed(r, "class member count too large", count, PKB_ITEM_LIMIT);
        return NilValue();
    }
    Value cls = NewClass();
    ClassRecord* record = GetClassRecord(cls);
    if (!record) {
        r->failed = 1;
        return cls;
    }
    record->parentHash = parentHash;
    Value name = ReadPackageValue(r, depth + 1);
    if (r->failed) {
        ReleaseValue(name);
        return cls;
    }
    if (!IsString(name)) {
        Malformed(r, "class name is not a string", KindCode(name), 16);
        ReleaseValue(name);
        return cls;
    }
    // The name the new class came with is released before the stored one takes its place. The
    // reference from ReadPackageValue moves into the record.
    ReleaseValue(record->name);
    record->name = name;
    for (uint32_t i = 0; i < count && !r->failed; i++) {
        uint8_t kind = ReadPackageU8(r);
        if (r->failed) break;
        // MEMBER_CONST is the highest kind accepted. The test comes before the cast to MemberKind
        // below, so the cast only sees values in range.
        if (kind > MEMBER_CONST) {
            Malformed(r, "invalid class member kind", kind, MEMBER_CONST);
            break;
        }
        Value memberName = ReadPackageValue(r, depth + 1);
        if (r->failed) {
            ReleaseValue(memberName);
            break;
        }
        if (!IsString(memberName)) {
            Malformed(r, "class member name is not a string", KindCode(memberName), 16);
            ReleaseValue(memberName);
            break;
        }
        Value value = ReadPackageValue(r, depth + 1);
        // Methods learn their class here. This is a plain assignment without a retain, so a method
        // does not keep its class alive through this field.
        if (FunctionRecord* fn = GetFunctionRecord(value)) fn->ownerClass = cls;
        // The member name and value are handed over with the call and not released here.
        if (!DefineClassMember(cls, ComputeKeyHash(memberName), MemberKind(kind), value,
                               memberName)) {
            r->failed = 1;
        }
    }
    return cls;
}

// --- chunk records ---

bool CheckChunkHeader(PackageReader* r, uint8_t marker, uint32_t version, uint32_t constants,
                      uint32_t codeSize) {
    // Tested first: without the marker the reader is not at a chunk record, and the other header
    // fields mean nothing.
    if (marker != PKB_CHUNK_MARKER) {
        LogError("Read chunk with invalid magic marker!\n");
        return false;
    }
    // Together with the next test this accepts exactly PKB_FORMAT_VERSION. The two are separate so
    // that the message can tell an old package, which needs recompiling, from one that is too new
    // for this VM.
    if (version < PKB_FORMAT_VERSION) {
        LogError(
            "Chunk bytecode version %d.%d.%d.%d is older than the minimum supported "
            "%d.%d.%d.%d - recompile the source\n",
            PKB_VERSION_PARTS(version), PKB_VERSION_PARTS(PKB_FORMAT_VERSION));
        return false;
    }
    if (version > PKB_FORMAT_VERSION) {
        LogError("Chunk bytecode version %d.%d.%d.%d is newer than this VM supports\n",
                 PKB_VERSION_PARTS(version));
        return false;
    }
    if (constants > PKB_MAX_CONSTANTS) {
        LogError("Chunk constant count %u exceeds limit %u\n", constants, PKB_MAX_CONSTANTS);
        return false;
    }
    // A chunk without code is refused as well, under the same message.
    if (codeSize == 0 || codeSize > PKB_MAX_CODE) {
        LogError("Chunk code size %u exceeds limit %u\n", codeSize, PKB_MAX_CODE);
        return false;
    }
    return true;
}

void ReadConstants(PackageReader* r, Chunk* chunk, uint32_t count, int depth) {
    if (count == 0) return;
    chunk->constants = static_cast<Value*>(AllocMemoryArray(sizeof(Value), count));
    if (!chunk->constants) {
        r->failed = 1;
        return;
    }
    // The count grows with each value read, so that a failure part-way
    // releases exactly what was made.
    for (uint32_t i = 0; i < count && !r->failed; i++) {
        // A failed read still returns a value, nil or a partly built one. It is stored and counted
        // like the others, so freeing the chunk releases it.
        chunk->constants[i] = ReadPackageValue(r, depth + 1);
        chunk->constantCount = uint16_t(i + 1);
    }
}

void ReadCode(PackageReader* r, Chunk* chunk, uint32_t size) {
    // The bytes are claimed from the reader before memory is allocated, so a size larger than the
    // rest of the package allocates nothing.
    const uint8_t* bytes = TakePackageBytes(r, size);
    if (!bytes) return;
    chunk->code = static_cast<uint8_t*>(AllocMemory(size));
    if (!chunk->code) {
        r->failed = 1;
        return;
    }
    // The chunk gets its own copy, so its code does not depend on how long the package image
    // lives.
    std::memcpy(chunk->code, bytes, size);
    chunk->length = size;
}

void ReadDebugNames(PackageReader* r, Chunk* chunk) {
    if (!chunk->debugNames) {
        chunk->debugNames = static_cast<ChunkDebugNames*>(AllocMemory(sizeof(ChunkDebugNames)));
        if (!chunk->debugNames) {
            r->failed = 1;
            return;
        }
    }
    ChunkDebugNames* names = chunk->debugNames;
    uint32_t count = ReadPackageU8(r);
    if (r->failed) return;
    if (count > uint32_t(MAX_LOCALS)) {
        LogError("Debug local count %u exceeds MAX_LOCALS %u\n", count, unsigned(MAX_LOCALS));
        names->count = 0;
        r->failed = 1;
        return;
    }
    // Names a compile may have left are replaced by the stored ones.
    for (int i = 0; i < names->count; i++) std::free(names->names[i]);
    // Reset before the new names are read: if one of them fails, the count covers only names
    // stored since, not the pointers just freed.
    names->count = 0;
    for (uint32_t i = 0; i < count; i++) {
        uint32_t length = ReadPackageU32(r);
        if (r->failed) return;
        if (length > PKB_STRING_LIMIT) {
            LogError("Debug name length %u exceeds MAX_STRING_SIZE %u\n", length, PKB_STRING_LIMIT);
            r->failed = 1;
            return;
        }
        const uint8_t* bytes = TakePackageBytes(r, length);
        if (!bytes) return;
        // The extra byte is the terminator. It is not written below, so the name relies on
        // AllocMemory returning cleared memory.
        char* text = static_cast<char*>(AllocMemory(size_t(length) + 1));
        if (!text) {
            r->failed = 1;
            return;
        }
        std::memcpy(text, bytes, length);
        names->names[i] = text;
        // Raised name by name, so after a failure the count covers just the names that are in
        // place.
        names->count = uint8_t(i + 1);
    }
}

void ReadStoredIr(PackageReader* r, Chunk* chunk) {
    SkipPackageBytes(r, 1);
    uint32_t length = ReadPackageU32(r);
    if (r->failed) return;
    if (length > PKB_MAX_IR) {
        LogError("JIT IR length %u exceeds limit\n", length);
        r->failed = 1;
        return;
    }
    // The bytes are taken even when they will not be used, so that the reader ends up behind the
    // IR in either case.
    const uint8_t* bytes = TakePackageBytes(r, length);
    if (!bytes || length == 0) return;
    // Without the JIT or debug option the IR is passed over; that is not a failure.
    if (!(CurrentOptions() & (OPT_JIT | OPT_DEBUG))) return;
    KeepStoredIr(chunk, bytes, length);
}

}  // namespace

// Drops only the pool's own references; constants that use a pooled string hold theirs. Calling it
// with no pool does nothing.
void ReleasePooledStrings() {
    for (uint32_t i = 0; i < g_poolCount; i++) ReleaseValue(g_pool[i]);
    std::free(g_pool);
    g_pool = nullptr;
    g_poolCount = 0;
}

// Reads one tagged value and recurses through the object, array, function and class readers, each
// passing a greater depth. The result is owned by the caller. nil is also a legal value, so only
// r->failed tells an error from a stored nil.
Value ReadPackageValue(PackageReader* r, int depth) {
    if (depth >= PKB_MAX_DEPTH) {
        TooDeep(r);
        return NilValue();
    }
    uint32_t tag = ReadPackageU32(r);
    if (r->failed) return NilValue();
    // Handled before the skip below because this form has no reserved byte: the u16 index follows
    // the tag directly, six bytes in all.
    if (tag == PKB_TAG_POOLED_STRING) {
        uint16_t index = ReadPackageU16(r);
        if (r->failed) return NilValue();
        // With three strings in the pool the valid indexes are 0 to 2. An empty pool refuses every
        // index, so g_pool is not read while it is NULL.
        if (index >= g_poolCount) {
            Malformed(r, "string pool index out of range", index, g_poolCount);
            return NilValue();
        }
        // The caller gets a reference of its own, which outlives the release of the pool at the
        // end of the section.
        RetainValue(g_pool[index]);
        return g_pool[index];
    }
    SkipPackageBytes(r, 1);
    if (r->failed) return NilValue();
    switch (tag) {
        // These tags are read as nil, and no payload is consumed beyond the tag and the reserved
        // byte.
        case PKB_TAG_NIL:
        case PKB_TAG_BLOCK:
        case PKB_TAG_BUILTIN:
        case PKB_TAG_MODULE:
        case PKB_TAG_EXCEPTION:
        case PKB_TAG_BOUND_METHOD:
        case PKB_TAG_POINTER:
            return NilValue();
        case PKB_TAG_CHAR:
            // The reader's state is not tested here: a char needs no release, and the caller
            // checks r->failed.
            return MakeChar(ReadPackageU32(r));
        case PKB_TAG_FLOAT: {
            double d = ReadPackageF64(r);
            return r->failed ? NilValue() : MakeFloat(d);
        }
        case PKB_TAG_INT: {
            int64_t n = ReadPackageI64(r);
            return r->failed ? NilValue() : MakeInt(n);
        }
        case PKB_TAG_BOOL:
            return MakeBool(ReadPackageU8(r) != 0);
        case PKB_TAG_STRING:
            return ReadStringValue(r);
        case PKB_TAG_OBJECT:
            return ReadObjectValue(r, depth);
        case PKB_TAG_ARRAY:
            return ReadArrayValue(r, depth);
        case PKB_TAG_FUNCTION:
            return ReadFunctionValue(r, depth);
        case PKB_TAG_CLASS:
            return ReadClassValue(r, depth);
        // The size of an unknown value cannot be known, so it cannot be stepped over and the whole
        // read has to fail.
        default:
            LogError("Unknown type %u while reading value\n", tag);
            r->failed = 1;
            return NilValue();
    }
}

// Reads a chunk with everything nested in it. The chunk may be returned even when the read failed,
// so callers must check r->failed and free it. Constants are read one level deeper, and a function
// among them reads its own chunk deeper again: a main chunk at depth 0 has constants at 1 and
// their functions' chunks at 2.
Chunk* ReadChunkRecord(PackageReader* r, int depth) {
    if (depth >= PKB_MAX_DEPTH) {
        TooDeep(r);
        return NewChunk();
    }
    Chunk* chunk = NewChunk();
    if (!chunk) {
        r->failed = 1;
        return nullptr;
    }
    uint8_t marker = ReadPackageU8(r);
    uint32_t version = ReadPackageU32(r);
    uint16_t constants = ReadPackageU16(r);
    uint32_t codeSize = ReadPackageU32(r);
    uint8_t flags = ReadPackageU8(r);
    ReadPackageU8(r);  // reserved
    // Checked before any constants or code are allocated, so the counts used below are within
    // their limits.
    if (!CheckChunkHeader(r, marker, version, constants, codeSize)) {
        r->failed = 1;
        return chunk;
    }
    // The parts follow each other in the package without offsets, so this order of reads is the
    // file layout: constants, code, debug names, then IR.
    ReadConstants(r, chunk, constants, depth);
    ReadCode(r, chunk, codeSize);
    if (!r->failed && (flags & PKB_CHUNK_DEBUG_NAMES)) ReadDebugNames(r, chunk);
    if (!r->failed && (flags & PKB_CHUNK_JIT_IR)) ReadStoredIr(r, chunk);
    if (r->failed) return chunk;
    // Runs last, when constants and code are both in place. Chunks of nested functions have been
    // through this step already, as they were read by this same method among the constants.
    if (!ValidateAndLinkChunk(chunk)) {
        LogError("Invalid bytecode chunk\n");
        r->failed = 1;
    }
    return chunk;
}

Chunk* ReadMainSection(PackageReader* r) {
    // Starts from an empty pool, so indexes in this section cannot reach strings of an earlier
    // one.
    ReleasePooledStrings();
    ReadPool(r);
    Chunk* chunk = ReadChunkRecord(r, 0);
    // Done on success and failure alike; the values in the chunk keep their own references to the
    // strings they use.
    ReleasePooledStrings();
    return chunk;
}

}  // namespace pelkor
