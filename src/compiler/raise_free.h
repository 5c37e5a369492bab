// Whether an expression can raise, and what kinds of value it gives when it
// completes, judged from what is known of the names it reads.  Constant
// folding asks knowing nothing of any name; loop-invariant code motion asks
// with the kinds every definition in a function gives its names.
#pragma once

#include <cstdint>

#include "core/value.h"
#include "frontend/ast.h"

namespace pelkor {

// Every kind: what a name may hold when nothing is known of it.
constexpr uint32_t ANY_KIND = 0xFFFFFFFFu;
constexpr uint32_t INT_FLOAT_KINDS = TYPE_INT | TYPE_FLOAT;
// Kinds an arithmetic operator accepts without raising.
constexpr uint32_t NUMERIC_KINDS = TYPE_INT | TYPE_FLOAT | TYPE_CHAR | TYPE_BOOL;
// Kinds integer arithmetic takes.
constexpr uint32_t INT_LIKE_KINDS = TYPE_INT | TYPE_CHAR | TYPE_BOOL;

// What is known of names: kindOf gives the kinds of value a name may hold
// (ANY_KIND for a name it knows nothing of).
struct NameKinds {
    uint32_t (*kindOf)(const void* context, const char* name);
    const void* context;
};

// Some kinds, all of them among bits.
inline bool KindsWithin(uint32_t kinds, uint32_t bits) {
    return kinds != 0 && (kinds & ~bits) == 0;
}

// An int, float or bool literal.
bool IsNumberLiteral(const AstNode* n);

// The kinds of e's value when its evaluation completes without raising.  A
// null names knows nothing of any name.
uint32_t ProvedKind(const AstNode* e, const NameKinds* names);

// Whether evaluating e can never raise: literals and names joined by the
// operators that accept every kind, and the operators that accept the kinds
// their operands are proved to have.  Calls might raise; a declared type
// does not keep nil out.
bool CannotRaise(const AstNode* e, const NameKinds* names = nullptr);

}  // namespace pelkor
