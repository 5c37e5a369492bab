// Type checks of expressions in pass CHECK_TYPES: operators, assignments,
// identifiers, literals, indexing, guards, casts and `await`, and the small
// routines the checks share (assignability, the no-effect test, structural
// equality and the text of an expression).  Calls, members and `new` are
// checked in check_call.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frontend/analyser_state.h"

namespace pelkor {

// String, Object, Array, Block, the callables, Module, Pointer, Fiber, Class,
// Instance and Stream: a nil value is acceptable where one of these is expected.
constexpr uint32_t REFERENCE_BITS = 0x7F70170;
// Element kinds of a typed array (everything of the low 16 bits but Array).
constexpr uint32_t ELEMENT_BITS = 0xFFBF;
constexpr size_t MASK_TEXT_BYTES = 256;

// A type mask as text, for messages.
struct MaskText {
    char text[MASK_TEXT_BYTES];
};
MaskText TypeText(uint32_t mask);

void CheckExpr(AnalyserState* state, AstNode* node);

// Whether a value of mask v may go where mask t is expected.
bool IsAssignable(uint32_t value, uint32_t expected);
// The test of declarations, returns and assignments: nil goes where a
// reference type is expected.
bool PassesDeclaredType(uint32_t value, uint32_t expected);
bool HasNoEffect(const AstNode* node);
bool SameExpr(const AstNode* a, const AstNode* b);
void ExprText(const AstNode* node, char* buffer, size_t size);
bool IsConstantZero(const AstNode* node);

// The text of a string literal, else null.
const char* StringLiteralName(const AstNode* node);
// `this`, written as the keyword or as the identifier.
bool IsThisExpr(const AstNode* node);

}  // namespace pelkor
