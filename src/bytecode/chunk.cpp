// Chunk creation and release, the constant pool and the byte emitters.
#include "bytecode/chunk.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/class.h"
#include "core/function.h"
#include "core/log.h"
#include "core/object.h"
#include "core/slab.h"
#include "core/string.h"
#include "core/sysmem.h"

namespace pelkor {

// Builds and frees the bytecode container of a compile: a growing array of code bytes and a pool
// of constants that instructions name by index. A chunk is set up by NewChunk or InitChunk, filled
// through AddConstant and the emitters, and ended by FreeChunk. Failures while filling are not
// returned but recorded with MarkCompileError; EmitByte then adds nothing more, so the compiler
// has to check that flag before using the result. The lookups at the end find function chunks
// through class members or constants.
ChunkDebugInfoHook g_chunkDebugInfoHook = nullptr;

// Leaves debugNames as it is when no hook is set or the hook declines, so the field must already
// be null. A failed allocation leaves the chunk usable without names.
static void AttachDebugNames(Chunk* chunk) {
    if (g_chunkDebugInfoHook == nullptr || !g_chunkDebugInfoHook()) return;
    chunk->debugNames = static_cast<ChunkDebugNames*>(AllocMemory(sizeof(ChunkDebugNames)));
}

Chunk* NewChunk() {
    Chunk* chunk = static_cast<Chunk*>(AllocMemory(sizeof(Chunk)));
    if (chunk != nullptr) AttachDebugNames(chunk);
    return chunk;
}

// Overwrites the record without freeing anything it pointed to, so it is for raw storage or a
// chunk whose buffers are owned elsewhere.
void InitChunk(Chunk* chunk) {
    if (chunk == nullptr) return;
    std::memset(chunk, 0, sizeof(Chunk));
    AttachDebugNames(chunk);
}

// The pointers are cleared because AddConstant calls this on a live chunk, and FreeChunk will free
// them again.
static void FreeConstantMemories(Chunk* chunk) {
    std::free(chunk->nameBindings);
    chunk->nameBindings = nullptr;
    std::free(chunk->fieldBindings);
    chunk->fieldBindings = nullptr;
}

void FreeChunk(Chunk* chunk) {
    if (chunk == nullptr) return;
    if (chunk->constants != nullptr) {
        // The pool owns one reference to each constant.
        for (uint32_t i = 0; i < chunk->constantCount; i++) ReleaseValue(chunk->constants[i]);
    }
    std::free(chunk->constants);
    std::free(chunk->code);
    std::free(chunk->ownedName);
    if (chunk->debugNames != nullptr) {
        int count = chunk->debugNames->count < MAX_LOCALS ? chunk->debugNames->count : MAX_LOCALS;
        for (int i = 0; i < count; i++) std::free(chunk->debugNames->names[i]);
        std::free(chunk->debugNames);
    }
    std::free(chunk->jitIr);
    std::free(chunk->jitFieldNotes);
    FreeConstantMemories(chunk);
    std::free(chunk);
}

// Index of an equal string already in the pool, or -1.
static int FindEqualString(const Chunk* chunk, const Cell* s) {
    uint32_t length = StringLength(s);
    const char* bytes = StringBytes(s);
    for (uint32_t i = 0; i < chunk->constantCount; i++) {
        Value c = chunk->constants[i];
        if (!IsString(c)) continue;
        const Cell* other = AsCell(c);
        // Comparing lengths first keeps memcmp within both strings, and strings with embedded NUL
        // bytes compare correctly.
        if (StringLength(other) == length && std::memcmp(StringBytes(other), bytes, length) == 0) {
            return int(i);
        }
    }
    return -1;
}

// Takes over the caller's reference on every path: it is either stored in the pool or released.
// The 0 returned on failure is also a valid index, so only the compile error mark tells the two
// apart.
int AddConstant(Chunk* chunk, Value value) {
    if (chunk == nullptr) {
        ReleaseValue(value);
        return 0;
    }
    if (IsString(value)) {
        uint32_t length = StringLength(AsCell(value));
        if (length > MAX_STRING_CONSTANT_SIZE) {
            std::fprintf(stderr, "Error: String constant too large (%u bytes, max %d)\n", length,
                         int(MAX_STRING_CONSTANT_SIZE));
            ReleaseValue(value);
            MarkCompileError();
            return 0;
        }
        // Only strings are shared; any other value gets a new entry even when an equal one exists.
        int shared = FindEqualString(chunk, AsCell(value));
        if (shared >= 0) {
            ReleaseValue(value);
            return shared;
        }
    }
    if (chunk->constantCount >= MAX_CONSTANTS) {
        std::fprintf(stderr, "Error: Too many constants %d : %d.\n", int(chunk->constantCount),
                     int(MAX_CONSTANTS));
        ReleaseValue(value);
        MarkCompileError();
        return 0;
    }
    if (chunk->constantCount >= chunk->constantCapacity) {
        // With capacity 0 and 100 entries in use, the size goes 8, 16, 32, 64, 128.
        uint32_t capacity = chunk->constantCapacity < 8 ? 8 : uint32_t(chunk->constantCapacity) * 2;
        // A pool read from an image has capacity 0 but entries in use.
        while (capacity <= chunk->constantCount) capacity *= 2;
        // The result goes to a separate pointer so that a failure leaves the old pool in place for
        // FreeChunk.
        void* grown = ReallocMemory(chunk->constants, capacity * sizeof(Value));
        if (grown == nullptr) {
            // The wrapper has raised the memory error; the compile must not
            // go on with an instruction naming the wrong constant.
            ReleaseValue(value);
            MarkCompileError();
            return 0;
        }
        chunk->constants = static_cast<Value*>(grown);
        chunk->constantCapacity = uint16_t(capacity);
    }
    chunk->constants[chunk->constantCount] = value;
    // The remembered lookups cover the constants there were.
    FreeConstantMemories(chunk);
    return chunk->constantCount++;
}

// After a compile error the byte is dropped and length stays put, so offsets taken from then on
// mean nothing.
void EmitByte(Chunk* chunk, uint8_t byte) {
    if (chunk == nullptr || HasCompileError()) return;
    if (chunk->length >= MAX_CODE_SIZE) {
        std::fprintf(stderr, "Error: Bytecode too large. %d : %d\n", int(chunk->length),
                     int(MAX_CODE_SIZE));
        MarkCompileError();
        return;
    }
    if (chunk->length >= chunk->capacity) {
        uint32_t capacity = chunk->capacity < 8 ? 8 : chunk->capacity * 2;
        while (capacity <= chunk->length) capacity *= 2;
        void* grown = ReallocMemory(chunk->code, capacity);
        if (grown == nullptr) {
            MarkCompileError();
            return;
        }
        chunk->code = static_cast<uint8_t*>(grown);
        chunk->capacity = capacity;
    }
    chunk->code[chunk->length++] = byte;
}

void EmitBytes(Chunk* chunk, uint8_t a, uint8_t b) {
    EmitByte(chunk, a);
    EmitByte(chunk, b);
}

Chunk* ChunkOfFunction(Value value) {
    FunctionRecord* record = GetFunctionRecord(value);
    return record ? record->chunk : nullptr;
}

// Gives 0 for a value that is no class and for a class without a declared array, so an index below
// this count can be used on declared directly.
int ClassMemberCount(Value cls) {
    ClassRecord* record = GetClassRecord(cls);
    return record && record->declared ? record->declaredCount : 0;
}

Chunk* ChunkOfClassMember(Value cls, int index, bool methodsOnly, Value* name) {
    if (index < 0 || index >= ClassMemberCount(cls)) return nullptr;
    const ClassMember& member = GetClassRecord(cls)->declared[index];
    // The name is set before the kind test, so a caller asking for methods only still learns the
    // name of a skipped member. A bad index leaves it untouched.
    if (name != nullptr) *name = member.name;
    if (methodsOnly && member.kind != MEMBER_METHOD) return nullptr;
    return ChunkOfFunction(member.value);
}

// Scans from the start, so the first function with a matching hash wins. No reference is added:
// the result stays owned by the pool.
Value FindFunctionByHash(const Chunk* chunk, uint64_t key) {
    if (chunk == nullptr || chunk->constants == nullptr) return VALUE_NONE;
    for (uint32_t i = 0; i < chunk->constantCount; i++) {
        Value c = chunk->constants[i];
        if (IsFunction(c) && ComputeKeyHash(c) == key) return c;
    }
    return VALUE_NONE;
}

}  // namespace pelkor
