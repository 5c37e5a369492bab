// Loop-invariant code motion: invariant `let` declarations move before their
// loop, and invariant subexpressions are computed once into "__cse_%d"
// temporaries declared before it.  Runs with optimisation on.
#pragma once

#include <cstdint>

#include "frontend/ast.h"

namespace pelkor {

// Walks the declarations under node and treats the loops of every function
// declared at block level or as a class method.  The temporaries are numbered
// by the compile's temporary counter, which code generation goes on with.
void HoistLoopInvariants(AstNode* node, int32_t* tempCounter);

}  // namespace pelkor
