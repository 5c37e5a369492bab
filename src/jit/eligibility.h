// Which function declarations native code can take: the signature test run
// on the syntax tree before code generation, and the report of it.
#pragma once

#include <cstdint>

#include "frontend/ast.h"

namespace pelkor {

struct JitEligibilityEntry {
    AstNode* node;     // borrowed from the tree
    const char* name;  // borrowed; "<anon>" without a name
    int32_t line;
    const char* reason;  // static text; null when the signature passed
};

// Whether a mask is a type native code keeps in a register or passes as a reference.
bool IsJitType(int32_t mask);

// Marks the functions of one parsed file (its top-level block).
void MarkJitSignatures(AstNode* root);
// Frees the report rows and the lowering queue.
void ResetJitFrontEnd();
void AddJitEligibilityEntry(AstNode* node, const char* reason);
void SetJitEligibilityReason(AstNode* node, const char* reason);
void PrintJitEligibility();

// The rows of the report (for tests).
const JitEligibilityEntry* JitEligibilityRows(int32_t* count);

}  // namespace pelkor
