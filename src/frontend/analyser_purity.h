// Pass MARK_PURE: script functions whose result depends only on their
// arguments and which change nothing outside themselves are marked pure, and
// so are the calls of such functions; the optimiser and the code generator
// read the marks.
#pragma once

#include <cstdint>

#include "frontend/analyser_state.h"

namespace pelkor {

constexpr int32_t MAX_PURITY_LOCALS = 256;
constexpr int32_t MAX_PURITY_ROUNDS = 8;

// The names a function may touch: its parameters and locals (borrowed texts).
struct PurityLocals {
    const char* names[MAX_PURITY_LOCALS];
    int32_t count;
    int32_t overflow;  // a 257th distinct name was met
};

void MarkPure(AnalyserState* state, AstNode* root);

// Adds each name once; a name beyond the limit sets the overflow flag.
void AddPurityLocal(PurityLocals* locals, const char* name);
bool HasPurityLocal(const PurityLocals* locals, const char* name);
// Every name a body declares, nested functions included.
void CollectLocalNames(AstNode* node, PurityLocals* locals);
bool IsPureBody(const AstNode* function, const AstNode* node, const PurityLocals* locals);

}  // namespace pelkor
