// The Chunk record: one unit of compiled code (bytecode, constant pool, local
// names for debuggers, the JIT IR buffer), its creation and release, the byte
// emitters with their size limit and the constant pool with its string sharing.
// The instruction format is in opcodes.h; checking and linking in validate.h.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "core/value.h"

namespace pelkor {

constexpr int MAX_LOCALS = 128;                          // local slots of one frame
constexpr uint32_t MAX_CONSTANTS = 0x4000;               // entries of one constant pool
constexpr uint32_t MAX_STRING_CONSTANT_SIZE = 0x400000;  // bytes of one string constant
constexpr uint32_t MAX_CODE_SIZE = 0xA00000;             // code bytes of one chunk

struct Scope;
struct ScopeEntry;

// What a global-name instruction found for its name constant: the binding
// along the chain from scope (NULL for none), while the scope epoch is epoch.
struct NameBinding {
    uint64_t epoch;  // 0: nothing found yet
    const Scope* scope;
    ScopeEntry* entry;
};

// What a member instruction found for its name constant on instances of
// one class: the field's layout slot (-1 for no field), while the layout
// epoch is epoch.
struct FieldBinding {
    uint64_t epoch;  // 0: nothing found yet
    uint32_t classId;
    int32_t slot;
};

// Names of the local slots, for debuggers.
struct ChunkDebugNames {
    char* names[MAX_LOCALS];  // entry i names slot i; owned
    uint8_t count;            // entries in use
};

// The declared type of an object field that the JIT IR loads, by the load's
// position in the IR: the lowering notes it and the code generator checks at
// the function's entry that the field holds such a value.
struct ChunkFieldNote {
    uint32_t position;   // offset of the load in jitIr
    uint32_t type;       // the field's declared type mask
    uint64_t fieldHash;  // the field's name hash, as the load carries it
};

struct Chunk {
    uint8_t* code;                // instruction bytes, owned
    uint32_t length;              // code bytes in use
    uint32_t capacity;            // code bytes allocated (0 for a chunk read from an image)
    Value* constants;             // the pool; each entry holds one reference
    uint16_t constantCount;       // entries in use, at most MAX_CONSTANTS
    uint16_t constantCapacity;    // entries allocated
    uint16_t maxStackDepth;       // deepest operand stack the validator found; 0 until validated
    const char* sourceName;       // file or module name for log locations; borrowed, may be null
    char* ownedName;              // name copy freed with the chunk (often also sourceName)
    ChunkDebugNames* debugNames;  // owned; null unless debug information was on
    uint8_t validated;            // 1 once ValidateChunk accepted the chunk
    uint8_t hasHostCalls;         // 1 when the code holds PUSH_HOST or CALLn_HOST
    uint8_t linked;               // 1 once the linker patched the host calls
    uint8_t fused;                // 1 once the fuse pass looked at the code (fuse.h)
    uint8_t* jitIr;               // JitIr stream of this function, owned; may be null
    uint32_t irLength;            // IR bytes in use
    uint32_t irCapacity;          // IR bytes allocated
    uint8_t jitRegisterCount;     // virtual registers the IR uses
    // Notes on the IR's object-field loads, owned; none for IR read from a
    // package, whose loads the code generator then declines.
    ChunkFieldNote* jitFieldNotes;
    uint32_t jitFieldNoteCount;
    uint32_t jitFieldNoteCapacity;
    // The opening FILENAME, FUNCNAME and LINE run a frame entering the chunk
    // does at its push (vm/call.h EnterPrologue), found once: valid while
    // entryLength equals length.  entrySkip 0: no such opening.
    uint32_t entryLength;
    uint32_t entrySkip;     // code bytes of the opening
    int32_t entryLine;      // the last LINE's line; 0 for no LINE
    uint8_t entryHasLine;   // 1 when the opening holds a LINE
    const char* entryFile;  // FILENAME's text
    const char* entryName;  // FUNCNAME's text
    // One NameBinding per constant, made at the first global-name lookup,
    // and one FieldBinding per constant, made at the first instance-field
    // lookup; null until then, when memory ran out, or after a constant was
    // added.
    NameBinding* nameBindings;
    FieldBinding* fieldBindings;
};

// The chunk's per-constant memory at *table (its nameBindings or
// fieldBindings), made zero-filled at its first use; NULL when memory runs
// out, and the lookups then go on unremembered.  Freed with the chunk and
// whenever a constant is added.
template <typename T>
T* ConstantMemory(Chunk* chunk, T** table) {
    if (*table == nullptr) *table = static_cast<T*>(std::calloc(chunk->constantCount, sizeof(T)));
    return *table;
}

// Zero-filled chunk; with debug information on, an empty ChunkDebugNames too.
Chunk* NewChunk();
// The same on a record the caller allocated.
void InitChunk(Chunk* chunk);
// Releases the constants and frees everything the chunk owns; null is ignored.
// The chunks of function constants belong to their function records.
void FreeChunk(Chunk* chunk);

// Adds a constant and gives its index; equal strings share one entry.  The pool
// takes over the caller's reference in every case (kept, or released when shared
// or refused).  Refusals print their line, set the compile-error flag and give 0.
int AddConstant(Chunk* chunk, Value value);

// Appends code bytes; nothing while the compile-error flag is set.
void EmitByte(Chunk* chunk, uint8_t byte);
void EmitBytes(Chunk* chunk, uint8_t a, uint8_t b);

// The first Function constant whose name hashes to key, borrowed; null when none.
Value FindFunctionByHash(const Chunk* chunk, uint64_t key);

// The chunk behind a Function constant, or null.
Chunk* ChunkOfFunction(Value value);
// The chunk of a class constant's declared member i, or null; with methodsOnly the
// member must be a method.  *name receives the member's name (may be NULL).
Chunk* ChunkOfClassMember(Value cls, int index, bool methodsOnly, Value* name);
// Declared members of a class constant, 0 for anything else.
int ClassMemberCount(Value cls);

// --- seam ---

// Whether the running VM's option word has OPT_DEBUG_INFO; the VM installs it.
// Without it no chunk gets debug names.
using ChunkDebugInfoHook = bool (*)();
extern ChunkDebugInfoHook g_chunkDebugInfoHook;

}  // namespace pelkor
