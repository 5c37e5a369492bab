// Passes INFER_TYPES and INFER_RETURNS: the inference walk over statements
// that keeps each symbol's current type, nil narrowing inside `if` branches,
// and return inference for functions without a declared result, repeated
// until the inferred types no longer change.
#pragma once

#include <cstdint>

#include "frontend/analyser_state.h"

namespace pelkor {

constexpr int32_t MAX_NIL_FACTS = 8;
constexpr int32_t MAX_NIL_FACT_DEPTH = 16;
// Re-inference rounds before every inferred return type is withdrawn.
constexpr int32_t MAX_INFERENCE_ROUNDS = 16;

struct LoopExitScan {
    int32_t kind;  // 0 looks for break, 1 for continue
    int32_t found;
    const char* label;  // the loop's label, or null
    int32_t depth;      // nesting inside the scanned loop
};

void InferTypes(AnalyserState* state, AstNode* node);
void InferReturns(AnalyserState* state, AstNode* root);

// The symbols the condition proves non-nil when it is true (polarity 1) or
// false (polarity 0); at most MAX_NIL_FACTS.
void CollectNilFacts(AnalyserState* state, AstNode* condition, int32_t polarity,
                     AnalysisSymbol** list, int32_t* count, int32_t depth);
void ApplyNarrowing(AnalyserState* state, AstNode* condition, int32_t polarity);
// Restores the masks of every narrowing entry above the depth, last first.
void PopNarrowing(AnalyserState* state, int32_t depth);

bool AlwaysExits(const AstNode* statement);
void FindLoopExit(const AstNode* node, LoopExitScan* scan);

void InferFunctionReturns(AnalyserState* state, AstNode* node);
void ClearInferredTypes(AstNode* node);

}  // namespace pelkor
