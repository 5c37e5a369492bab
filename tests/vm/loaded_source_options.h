// Test helpers: the analysis options of source loaded into a context (no
// entry point required, no unused-name warnings), and a compile whose
// analysis only types the tree.
#pragma once

#include "compiler/compile.h"
#include "core/log.h"
#include "frontend/analyser.h"
#include "frontend/diagnostics.h"

namespace pelkor::test {

inline const AnalysisOptions* LoadedSourceOptions() {
    static const AnalysisOptions options = [] {
        AnalysisOptions o;
        InitAnalysisOptions(&o);
        o.requireEntryPoint = 0;
        DisableWarningByName(&o, "unused-symbol");
        return o;
    }();
    return &options;
}

// An analysis that types the tree for the code generator without deciding
// whether it compiles: its findings are neither printed nor counted.  For
// tests of the engine's own handling of programs the analyser refuses
// (compiled packages reach the engine unanalysed), and for sources that name
// globals only the test defines at run time.
inline bool AnalyseForTyping(AstNode* root, const char* name, const AnalysisOptions* options) {
    bool quiet = SetLogQuiet(true);
    AnalyseProgram(root, name, options);
    SetLogQuiet(quiet);
    BeginDiagnostics(nullptr, name, options);
    EndDiagnostics();
    return true;
}

// Compiles with that analysis.
inline Chunk* CompileUnchecked(const char* source, const char* name, int32_t mode,
                               const AnalysisOptions* options = LoadedSourceOptions()) {
    auto saved = g_compilePassHooks.analyse;
    g_compilePassHooks.analyse = AnalyseForTyping;
    Chunk* chunk = CompileSource(source, name, mode, options);
    g_compilePassHooks.analyse = saved;
    return chunk;
}

}  // namespace pelkor::test
