// Type inference of one expression: the static TypeMask of every kind of
// expression node, the result rules of the arithmetic and assignment
// operators, and the lookups inference shares with the checking passes
// (identifiers, class fields and methods, the class a `new` builds, the
// signatures of builtin and host module functions).
#pragma once

#include <cstdint>

#include "frontend/analyser_state.h"

namespace pelkor {

// Masks of the analysis: 0 not yet inferred, TYPE_ANY any value, TYPE_UNUSED unknown.
constexpr uint32_t MASK_UNKNOWN = 0x8000000;

// The mask of one expression, cached in its staticType; unknown for null.
uint32_t InferExprType(AnalyserState* state, AstNode* node);

// The mask of a literal of each kind, unknown for any other kind.
uint32_t InferLiteralType(const AstNode* node);

uint32_t PlusResultType(uint32_t left, uint32_t right);
uint32_t ArithResultType(uint32_t left, uint32_t right);
uint32_t AssignResultType(int32_t op, uint32_t target, uint32_t value);

// The class declaration a `new` expression builds, or null.
AstNode* NewExprClass(const AnalyserState* state, const AstNode* node);
// The mask of a class's field, 0 when the class has no such field.
uint32_t ClassFieldType(const AstNode* classNode, const char* name);
AstNode* FindClassMethod(const ClassInfo* row, const char* name);

// The symbol an identifier names (never for "this" and "super"), or null.
AnalysisSymbol* IdentifierSymbol(const AnalyserState* state, AstNode* node);
// True for names the program declares (kinds 0 to 8).
bool IsProgramSymbol(const AnalyserState* state, const char* name);

struct MemberSignature {
    uint32_t flags;  // the member's flag word
    uint32_t result;
    const uint32_t* params;  // parameter masks, null when none are required
    int32_t required;
    int32_t maximum;  // required plus optional (64 more for a variadic member)
};
bool LookupMemberSignature(const char* module, const char* member, MemberSignature* out);

}  // namespace pelkor
