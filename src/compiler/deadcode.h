// Dead-code elimination and self-assignment canonicalisation: two tree passes
// that run with optimisation on, after the first constant folding.
#pragma once

#include "frontend/ast.h"

namespace pelkor {

// Removes statements that can never run or have no effect and collapses
// control statements with literal conditions; may replace the root in its slot.
void EliminateDeadCode(AstNode** rootSlot);
void EliminateDeadCodeAt(AstNode** slot, int depth);

// Turns statement-level x = x op y into x op= y where that computes the same.
void CanonicalizeSelfAssignments(AstNode* root);
void CanonicalizeAssignment(AstNode* node);
bool IsSameIdentifier(const AstNode* a, const AstNode* b);
// A literal or a bare name.
bool IsLeafNode(const AstNode* n);

}  // namespace pelkor
