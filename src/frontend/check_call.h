// Type checks of calls, member accesses and `new` in pass CHECK_TYPES: script
// functions, methods of known classes, static methods and the functions of
// builtin and host modules are checked for existence, argument counts and
// argument types; member reads against classes and modules; constructors for
// their argument counts.
#pragma once

#include <cstdint>

#include "frontend/analyser_state.h"

namespace pelkor {

// A call node: its callee's parts and its arguments are checked first.
void CheckCallExpr(AnalyserState* state, AstNode* call);
// A member read: the object, then the module and class member tests.
void CheckMemberExpr(AnalyserState* state, AstNode* member);
// The class expression, the arguments and the constructor's argument count
// (the init block is checked by the caller).
void CheckNewExpr(AnalyserState* state, AstNode* node);

// The class row an expression is known to hold an instance of, or null.
ClassInfo* ClassOfExpr(const AnalyserState* state, AstNode* node);
bool ClassHasMember(const ClassInfo* row, const char* name);
bool ClassHasField(const ClassInfo* row, const char* name);
// True when it reported a missing member of a builtin or host module.
bool CheckModuleMember(AnalyserState* state, const AstNode* nameNode, const AstNode* object,
                       const char* name);
// Inside a `new ... { }` init block: a name the class being built declares.
bool IsInitBlockMember(const AnalyserState* state, const char* name);
bool IsArgumentCompatible(uint32_t argument, uint32_t parameter);

}  // namespace pelkor
