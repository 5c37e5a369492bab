// The compile driver: source text through the parser, the analyser, the tree
// optimisations, code generation, the native code compiler's hooks and the
// bytecode passes to a validated and linked chunk, in one fixed order, with
// the syntax tree owned for the length of the call.
#include "compiler/compile.h"

#include "compiler/bytecode_passes.h"
#include "compiler/codegen.h"
#include "compiler/deadcode.h"
#include "compiler/fold.h"
#include "compiler/inline_marks.h"
#include "compiler/loop_invariants.h"
#include "bytecode/opcodes.h"
#include "compiler/source.h"
#include "bytecode/validate.h"
#include "core/function.h"
#include "core/log.h"
#include "core/sysmem.h"
#include "frontend/analyser.h"
#include "frontend/parser.h"

namespace pelkor {

CompileOptionsSource g_compileOptionsHook = nullptr;
CompilePassHooks g_compilePassHooks = {};
JitCompileHooks g_jitCompileHooks = {};
CodegenState* g_activeCodegenState = nullptr;

namespace {

uint32_t g_defaultOptions = COMPILE_DEFAULT_OPTIONS;

// Compiles in progress: more than one while a compile was started from inside
// another (an import, VM.Eval, a host callback).
int32_t g_runningCompiles = 0;

// The front-end state of one compile (node budget, diagnostics), put in use
// for the length of one CompileSource call, and what the compile it
// interrupted needs back at its end.
struct RunningCompile {
    AstBudget budget;
    DiagnosticState diagnostics;
    bool nested;             // another compile was running when this one began
    bool outerCompileError;  // that compile's error flag

    explicit RunningCompile(const char* sourceName) {
        nested = g_runningCompiles > 0;
        outerCompileError = HasCompileError();
        g_runningCompiles++;
        BeginAstBudget(&budget, sourceName);
        EnterDiagnosticState(&diagnostics);
    }
    ~RunningCompile() {
        LeaveDiagnosticState(&diagnostics);
        EndAstBudget(&budget);
        g_runningCompiles--;
        // The outermost compile leaves the flag as it ended; a nested one
        // gives the interrupted compile its own flag back.
        if (nested) {
            if (outerCompileError) {
                MarkCompileError();
            } else {
                ClearCompileError();
            }
        }
    }
    RunningCompile(const RunningCompile&) = delete;
    RunningCompile& operator=(const RunningCompile&) = delete;
};

// Parse and analysis failures end here.
Chunk* StopCompile(AstNode* root, Parser* parser) {
    LogError("Compilation stopped due to non-recoverable errors\n");
    FreeAst(root);
    FreeParser(parser);
    return nullptr;
}

bool Analyse(AstNode* root, const char* name, const AnalysisOptions* options) {
    // The counters start from zero, so that a finding the analysis could not
    // store still fails the compile.
    BeginDiagnostics(nullptr, name, options);
    EndDiagnostics();
    bool passed = g_compilePassHooks.analyse != nullptr
                      ? g_compilePassHooks.analyse(root, name, options)
                      : AnalyseProgram(root, name, options);
    return passed && DiagnosticErrorCount() == 0;
}

AstNode* OptimiseTree(AstNode* root, bool optimise, int32_t* tempCounter) {
    LogInfo(" - [Optimization] Folding constants\n");
    root = FoldConstants(root);
    if (!optimise) return root;
    LogInfo(" - [Optimization] Dead Code Elimination (DCE)\n");
    EliminateDeadCode(&root);
    root = FoldConstants(root);
    LogInfo(" - [Optimization] Canonicalizing self-assignments\n");
    CanonicalizeSelfAssignments(root);
    LogInfo(" - [Optimization] Loop Invariant Code Motion (LICM)\n");
    HoistLoopInvariants(root, tempCounter);
    LogInfo(" - [Optimization] Marking functions for inlining\n");
    MarkInlineFunctions(root);
    return root;
}

void RunBytecodePasses(Chunk* chunk) {
    double t1 = GetMonotonicMs();
    LogInfo("Running post-compile optimizations\n");
    LogInfo("  - Analyzing tail-call optimizations\n");
    OptimizeTailCalls(chunk);
    LogInfo("  - Running peephole optimizations\n");
    RunPeephole(chunk);
    LogInfo("Done in %g ms.\n", GetMonotonicMs() - t1);
}

}  // namespace

void SetDefaultCompileOptions(uint32_t bits) { g_defaultOptions = bits; }

uint32_t CurrentCompileOptions() {
    return g_compileOptionsHook != nullptr ? g_compileOptionsHook() : g_defaultOptions;
}

Chunk* CompileSource(const char* source, const char* sourceName, int32_t mode,
                     const AnalysisOptions* options) {
    double t0 = GetMonotonicMs();
    if (source == nullptr) {
        LogError("No source provided\n");
        return nullptr;
    }
    size_t length = MeasureCString(source);
    // Refused without a message: the file loader reports its own.
    if (!IsValidUtf8(source, length)) return nullptr;
    if (length >= MAX_CODE_SIZE) {
        LogError("Source file too large (%d > %d)\n", int(length), int(MAX_CODE_SIZE));
        return nullptr;
    }
    uint32_t optionBits = CurrentCompileOptions();
    bool optimise = (optionBits & COMPILE_OPT_OPTIMIZE) != 0;

    RunningCompile running(sourceName);
    Parser parser = {};
    ClearCompileError();
    InitParser(&parser, source, sourceName);

    double t1 = GetMonotonicMs();
    LogInfo("Parsing source: %s (%d bytes)...\n", sourceName != nullptr ? sourceName : "",
            int(length));
    AstNode* root = mode == COMPILE_SCRIPT ? ParseScript(&parser) : ParseProgram(&parser);
    LogInfo("Parsing complete in %g ms.\n", GetMonotonicMs() - t1);
    SetPragmaSource(source);
    // The node budget also stops the parser, through the compile-error flag.
    if (parser.hadError || root == nullptr || HasCompileError()) {
        SetPragmaSource(nullptr);
        return StopCompile(root, &parser);
    }
    bool analysed = Analyse(root, sourceName, options);
    SetPragmaSource(nullptr);
    if (!analysed) return StopCompile(root, &parser);

    // The loop-invariant temporaries and code generation's share one counter.
    int32_t temporaries = 0;
    root = OptimiseTree(root, optimise, &temporaries);
    if (g_jitCompileHooks.markSignatures != nullptr) g_jitCompileHooks.markSignatures(root);

    Chunk* chunk = NewChunk();
    // This compile's own code-generation state: a compile started from inside
    // this one (a callback) gets its own and leaves this one alone.
    CodegenState codegen;
    InitCodegenState(&codegen, optionBits, root);
    // Put back when this compile ends, so that a compile it interrupted finds its own.
    struct ActiveState {
        CodegenState* outer;
        explicit ActiveState(CodegenState* state) : outer(g_activeCodegenState) {
            g_activeCodegenState = state;
        }
        ~ActiveState() { g_activeCodegenState = outer; }
    } active(&codegen);
    codegen.tempCounter = temporaries;
    BuildClassRegistry(&codegen, root);
    LogInfo("Compiling...\n");
    t1 = GetMonotonicMs();
    if (chunk != nullptr && root != nullptr) {
        Codegen top = {&codegen, chunk, nullptr, nullptr, sourceName};
        CompileNode(&top, root);
        EmitByte(chunk, OP_RETURN_NONE);
    } else {
        MarkCompileError();
    }
    if (HasCompileError()) {
        FreeCodegenState(&codegen);
        FreeChunk(chunk);
        FreeAst(root);
        FreeParser(&parser);
        LogError("Compilation aborted\n");
        return nullptr;
    }
    if ((optionBits & COMPILE_OPT_JIT) && g_jitCompileHooks.lowerQueued != nullptr)
        g_jitCompileHooks.lowerQueued();
    if ((CurrentCompileOptions() & COMPILE_OPT_JIT_REPORT) &&
        g_jitCompileHooks.printEligibility != nullptr) {
        g_jitCompileHooks.printEligibility();
    }
    FreeCodegenState(&codegen);
    LogInfo("Compilation done in %g ms.\n", GetMonotonicMs() - t1);
    if (optimise) RunBytecodePasses(chunk);
    LogInfo("Total processing-time of %d bytes: %g ms\n", int(length), GetMonotonicMs() - t0);
    FreeAst(root);
    FreeParser(&parser);
    if (ValidateAndLinkChunk(chunk)) return chunk;
    LogError("Internal compiler error: generated invalid bytecode\n");
    FreeChunk(chunk);
    return nullptr;
}

}  // namespace pelkor
