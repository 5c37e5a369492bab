// The analyser driver: one AnalyserState per analysis, the passes in order,
// the stop after too many errors, the report and the result.
#include "frontend/analyser.h"

#include <cstdio>
#include <cstdlib>

#include "core/log.h"
#include "core/sysmem.h"
#include "frontend/analyser_flow.h"
#include "frontend/analyser_purity.h"
#include "frontend/analyser_scopes.h"
#include "frontend/analyser_usage.h"
#include "frontend/check_stmt.h"
#include "frontend/infer_stmt.h"

namespace pelkor {

namespace {

// Runs the static analysis of one parsed program from start to result. AnalyseProgram builds an
// AnalyserState on its stack, opens the diagnostics, creates the node-to-scope map and the global
// scope, and hands the state to RunPasses. That walks the PASSES table, where each entry reads and
// extends the same state and tree, so the table order is part of the design. FreeState then drops
// the scopes, class table and return lists, while the annotations made on the tree stay.
constexpr const char* RULE = "==============================================";  // 46
// Also the declared size of PASSES: a table with fewer entries would still compile, but RunPasses
// would call a null function pointer for the missing ones.
constexpr int32_t PASS_COUNT = 8;

void RunCreateScopes(AnalyserState* state) { CreateScopes(state, state->root); }
void RunDeclareSymbols(AnalyserState* state) { DeclareSymbols(state, state->root); }
// The 1 says that control reaches the start of the program.
void RunFlow(AnalyserState* state) { CheckFlowReachability(state, state->root, 1); }

void RunInferTypes(AnalyserState* state) {
    state->currentScope = state->globalScope;
    InferTypes(state, state->root);
    PopNarrowing(state, 0);
}

void RunInferReturns(AnalyserState* state) {
    state->currentScope = state->globalScope;
    InferReturns(state, state->root);
}

void RunMarkPure(AnalyserState* state) { MarkPure(state, state->root); }
void RunCheckTypes(AnalyserState* state) { CheckTypes(state, state->root); }
void RunCheckUsage(AnalyserState* state) { CheckUsage(state); }

struct AnalysisPass {
    const char* name;
    void (*run)(AnalyserState* state);
};

// Scopes must exist before symbols are declared into them, and the purity pass looks names up in
// the global scope that DECLARE_SYMBOLS fills.
constexpr AnalysisPass PASSES[PASS_COUNT] = {
    {"CREATE_SCOPES", RunCreateScopes}, {"DECLARE_SYMBOLS", RunDeclareSymbols},
    {"FLOW_REACHABILITY", RunFlow},     {"INFER_TYPES", RunInferTypes},
    {"INFER_RETURNS", RunInferReturns}, {"MARK_PURE", RunMarkPure},
    {"CHECK_TYPES", RunCheckTypes},     {"CHECK_USAGE", RunCheckUsage},
};

void RunPasses(AnalyserState* state) {
    for (int32_t i = 0; i < PASS_COUNT; i++) {
        LogInfo("Pass %d/%d: %s\n", i + 1, PASS_COUNT, PASSES[i].name);
        // A pass moves currentScope while it walks, so each one starts again from the global
        // scope.
        state->currentScope = state->globalScope;
        PASSES[i].run(state);
        // Checked only between passes, so a pass that crosses the limit still finishes. If the
        // second pass reaches it, passes 3 to 8 do not run, but the caller still flushes and
        // summarises what was found.
        if (DiagnosticErrorCount() >= MAX_RECORDED_ERRORS) {
            LogReport(LOG_ERROR, "Too many errors, stopping analysis.\n");
            return;
        }
    }
}

void FreeState(AnalyserState* state) {
    FreeAnalysisScopes(state);
    FreeClassTable(state);
    std::free(state->inferredReturns.nodes);
    std::free(state->withdrawnReturns.nodes);
    state->inferredReturns = {};
    state->withdrawnReturns = {};
}

}  // namespace

bool AnalyseProgram(AstNode* root, const char* sourceName, const AnalysisOptions* options) {
    AnalyserState state = {};
    // The diagnostics get the address of this copy, not of the caller's options, so each return
    // path below ends them before the state goes out of scope.
    state.options = options != nullptr ? *options : DEFAULT_ANALYSIS_OPTIONS;
    state.root = root;
    BeginDiagnostics(&state.sink, sourceName, &state.options);
    if (root == nullptr || root->type != AST_BLOCK) {
        ReportError(root, DIAG_INVALID_CONTROL_FLOW, "Invalid AST root.\n");
        FlushDiagnostics(&state.sink);
        EndDiagnostics();
        return false;
    }
    state.nodeScopes = NewHashMap();
    state.globalScope =
        state.nodeScopes != nullptr ? NewAnalysisScope(&state, nullptr, 0) : nullptr;
    if (state.globalScope == nullptr) {
        // Out of memory before the first pass: nothing can be checked.
        FreeState(&state);
        FlushDiagnostics(&state.sink);
        EndDiagnostics();
        return false;
    }
    state.currentScope = state.globalScope;

    LogInfo("%s\n", RULE);
    LogInfo("Multi-Pass Static Analysis\n");
    LogInfo("%s\n", RULE);
    double start = GetMonotonicMs();
    RunPasses(&state);
    FlushDiagnostics(&state.sink);
    LogInfo("%s\n", RULE);
    LogInfo("Analysis complete in %.2f ms\n", GetMonotonicMs() - start);
    LogInfo("Nodes analyzed: %d\n", state.nodesAnalysed);
    PrintDiagnosticSummary();
    LogInfo("%s\n", RULE);
    FreeState(&state);
    // FreeState leaves the sink alone, so the verdict can still be read here, before the
    // diagnostics are ended.
    bool passed = DiagnosticsPassed(&state.sink);
    EndDiagnostics();
    return passed;
}

}  // namespace pelkor
