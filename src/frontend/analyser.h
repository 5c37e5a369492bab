// The static analyser's entry point: the eight passes in their fixed order
// over a parsed program, with the pragma scan before them and the diagnostic
// report after them.
#pragma once

#include "frontend/ast.h"
#include "frontend/diagnostics.h"

namespace pelkor {

// True when compiling may go on.  The options (the defaults when null) are
// copied; the tree is annotated in place (scopes are not kept, types, call
// targets and flags are).  Findings count into the diagnostics state in use,
// so an analysis started during another one runs inside a compile of its own
// (CompileSource enters a state for each compile).
bool AnalyseProgram(AstNode* root, const char* sourceName, const AnalysisOptions* options);

}  // namespace pelkor
