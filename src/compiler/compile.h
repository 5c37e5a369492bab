// The compile driver: source text in, one validated and linked Chunk out (the
// loader that reads a file and decides on script mode is in source.h).  The
// passes that other parts of the system supply (the analyser, the tree
// optimisations, the native code compiler's lowering, the bytecode passes) are
// reached through the hook tables below; an empty entry skips that pass.
#pragma once

#include <cstdint>

#include "bytecode/chunk.h"
#include "compiler/localscope.h"
#include "frontend/ast.h"
#include "frontend/diagnostics.h"

namespace pelkor {

// Compile mode of CompileSource: script mode turns loose top-level statements
// into a generated Main; any other value is module mode.
constexpr int32_t COMPILE_SCRIPT = 1;
constexpr int32_t COMPILE_MODULE = 0;

// The option bits the driver reads itself.
constexpr uint32_t COMPILE_OPT_OPTIMIZE = 0x1;
constexpr uint32_t COMPILE_OPT_JIT = 0x4;
constexpr uint32_t COMPILE_OPT_JIT_REPORT = 0x8;
// The option word a new VM starts with; the driver's default without a VM.
constexpr uint32_t COMPILE_DEFAULT_OPTIONS = 0x35;

// The source text (measured up to MAX_STRING_SIZE) must stay alive for the
// call.  Null on every failure, after its message; the caller frees the chunk
// with FreeChunk.  A compile may start while another one runs (from a host
// callback, an import, VM.Eval): each keeps its own state and leaves the
// other's alone.
Chunk* CompileSource(const char* source, const char* sourceName, int32_t mode,
                     const AnalysisOptions* options);

// ---- the option word ----

// The running VM's option word; the engine installs it.  Without it the driver
// uses the default set below.
using CompileOptionsSource = uint32_t (*)();
extern CompileOptionsSource g_compileOptionsHook;
void SetDefaultCompileOptions(uint32_t bits);
// The word the next compile reads (the hook's, else the default).
uint32_t CurrentCompileOptions();

// ---- passes supplied by other parts of the system ----

struct CompilePassHooks {
    // Stands in for the static analyser (tests): true when compiling may go
    // on.  Empty: AnalyseProgram runs.
    bool (*analyse)(AstNode* root, const char* sourceName, const AnalysisOptions* options);
};
extern CompilePassHooks g_compilePassHooks;

// The native code compiler's side of a compile.
struct JitCompileHooks {
    // Marks signature-eligible function nodes and empties the lowering queue.
    void (*markSignatures)(AstNode* root);
    // Lowers a freshly compiled body into the chunk's JIT IR (irLength stays 0
    // on failure).
    void (*lowerFunction)(AstNode* function, Chunk* chunk, const LocalScope* scope);
    // Queues a lowered function; the queue keeps its own copy of the scope.
    void (*queueCandidate)(AstNode* function, Chunk* chunk, Value functionValue,
                           const LocalScope* scope, AstNode* classNode);
    void (*lowerQueued)();
    void (*printEligibility)();
};
extern JitCompileHooks g_jitCompileHooks;

}  // namespace pelkor
