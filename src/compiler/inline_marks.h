// Inline marking: functions whose body returns one simple expression keep a
// copy of it, which call sites may expand in place of the call.
#pragma once

#include "frontend/ast.h"

namespace pelkor {

// Marks the functions declared at block level and the class methods under node.
void MarkInlineFunctions(AstNode* node);

}  // namespace pelkor
