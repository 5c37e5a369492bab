// Script function records: the FunctionRecord behind a Function cell, its flags,
// creation, the parameter summary, closure copies and release.  Chunks belong to
// the compiler and machine code to the JIT; both are reached through the hooks
// below, which those subsystems fill.
#pragma once

#include <cstdint>

#include "core/value.h"

namespace pelkor {

struct Chunk;
struct Scope;

constexpr int MAX_CALL_ARGUMENTS = 16;

enum FunctionFlags : uint32_t {
    FN_ASYNC = 0x1,
    FN_METHOD = 0x2,  // read as a property of an object-like value: a bound method
    FN_STATIC = 0x4,  // callable through the class itself
    FN_JIT_ATTEMPTED = 0x10,
    FN_CLOSURE_COPY = 0x20,  // made by CloneFunction; shares name, chunk and native code
    FN_OWNS_SCOPE = 0x40,    // the closure owns its captured scope
    FN_JIT_ELIGIBLE = 0x80,
    FN_TYPED_PARAMS = 0x100,  // some parameter mask is neither unchecked nor any
    FN_OVERRIDDEN = 0x200,    // a subclass overrides this method
    FN_JIT_CALL_FREE = 0x400,
    FN_CONSTRUCTOR = 0x800,  // the class's Constructor
};

// Behind a Function cell's payloadB, owned by the cell.
struct FunctionRecord {
    Value forward;          // callable that calls are redirected to; owned; NULL normally
    Value name;             // String or NULL; owned unless a closure copy
    Scope* scope;           // globals scope at creation; a closure copy's captured scope
    Chunk* chunk;           // compiled code; owned unless a closure copy
    uint8_t arity;          // declared parameters, at most MAX_CALL_ARGUMENTS
    uint8_t required;       // parameters without PARAM_OPTIONAL
    uint8_t optional;       // parameters with PARAM_OPTIONAL
    uint8_t localSlots;     // frame slots the code uses, at most 128
    uint32_t flags;         // FunctionFlags
    int32_t reservedIndex;  // -1 at creation; not read here
    int32_t resultType;     // declared result TypeMask, -1 when none is declared
    uint32_t paramTypes[MAX_CALL_ARGUMENTS];  // 0 unchecked, 0xFFFFFFFF any, | PARAM_OPTIONAL
    uint64_t reserved;                        // 0 at creation; not read here
    Value ownerClass;           // class of a method (borrowed: the class owns the method)
    Value closureSource;        // in a closure copy, the function copied from (retained)
    void* nativeEntry;          // machine code start, NULL when none
    void* nativeInternalEntry;  // entry for direct calls between compiled functions
    uint64_t nativeSize;        // mapped size of the machine code
    uint64_t nativeReserved;    // a further word of the native code compiler
    Value* nativeConstants;     // heap array the machine code refers to; freed with the record
    uint8_t jitRegisterCount;   // virtual registers of the JIT IR (0..64)
    Value* paramClasses;        // NULL, or arity required classes (borrowed; NULL entry: any)
};

inline FunctionRecord* GetFunctionRecord(Value v) {
    return IsFunction(v) ? static_cast<FunctionRecord*>(AsCell(v)->payloadB.p) : nullptr;
}

// A Function cell (owned) named by a new string (NULL name: anonymous), taking
// over the chunk; its scope is the current globals scope.  An arity above
// MAX_CALL_ARGUMENTS raises 3; failures give nil and free the chunk.
Value NewFunction(const char* name, int arity, Chunk* chunk);
// Recomputes required, optional and FN_TYPED_PARAMS from the arity and masks.
void UpdateParamSummary(FunctionRecord* record);
// A closure copy (owned) sharing name, chunk and native code with the source,
// which it retains; forwarding target and scope cleared.  nil for a non-function.
Value CloneFunction(Value function);
// A function's FunctionFlags, the low byte of a builtin's signature flag word,
// else 0.
uint32_t GetCallableFlags(Value v);
// The key hash of a function: its name's hash, 0 without a name.
uint64_t FunctionKeyHash(Value function);
// Releases a Function cell's record and what it owns (the allocator calls it).
void FinalizeFunction(Cell* c);

// Seams to the subsystems that own what a function record points at.  A NULL
// entry skips that work.
struct FunctionHooks {
    void (*freeChunk)(Chunk* chunk);                      // the compiler's FreeChunk
    void (*unmapNativeCode)(void* entry, uint64_t size);  // the JIT's executable memory
    Scope* (*currentScope)();                             // the engine's current globals scope
};
extern FunctionHooks g_functionHooks;

// The current globals scope (NULL means the root scope to the scope lookups).
Scope* CurrentGlobalsScope();

}  // namespace pelkor
