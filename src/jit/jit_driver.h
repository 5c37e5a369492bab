// When machine code is made: the chunk-tree compile after a top level ran, the
// per-function compile, and the routines through which the code generator
// resolves and checks the targets of direct calls and typed field accesses.
#pragma once

#include <cstdint>

#include "core/class.h"
#include "core/function.h"
#include "core/value.h"

namespace pelkor {

struct Chunk;

constexpr uint32_t MAX_JIT_IR_BYTES = 4096;

// Compiles every candidate function of a chunk tree (null is ignored).
void JitCompileChunkTree(Chunk* chunk);
// Compiles one function once (until a chunk-tree re-arm).
void JitCompileFunction(Value fn);

// Direct-call targets: the callee (borrowed) or VALUE_NONE after a JITNOCALL line.
Value ResolveGlobalCallTarget(Value caller, uint64_t nameHash, int argc, bool* self);
Value ResolveThisCallTarget(Value caller, uint64_t keyHash, int argc, bool* self);
Value ResolveStaticCallTarget(Value caller, uint64_t classHash, uint64_t keyHash, int argc);
Value ResolveSuperCallTarget(Value caller, uint64_t keyHash, int argc);
Value ResolveObjectCallTarget(Value caller, uint64_t classHash, uint64_t keyHash, int argc);
Value CheckDirectCallee(Value callee, int argc, const char* kind, uint32_t required,
                        uint32_t rejected, uint32_t rejectedResultMask, bool checkNoResult);
// A typed object's field: the member, recording the class as the parameter's
// required class when the object register is a parameter.
bool ResolveObjectFieldTarget(FunctionRecord* caller, uint64_t classHash, uint64_t fieldHash,
                              uint8_t objectReg, Value** paramClasses, ClassMember** out);
// The class named by hash in the function's scope (root scope when none), or VALUE_NONE.
Value LookupJitClass(const FunctionRecord* record, uint64_t classHash, bool rootWhenMissing);

// The native code compiler's record for the engine (JitHooks).
struct JitHooks;
const JitHooks* JitServiceHooks();

}  // namespace pelkor
