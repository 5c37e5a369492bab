// Pass CHECK_TYPES over statements: declarations against their declared
// types, returns against the function's result, conditions that assign,
// empty bodies, expressions without effect, throws, duplicate case values,
// export type lists, and the classes' methods and fields.
#pragma once

#include "frontend/analyser_state.h"

namespace pelkor {

// The pass when called on the root.
void CheckTypes(AnalyserState* state, AstNode* statement);

}  // namespace pelkor
