// Constant folding and propagation over the analysed syntax tree, and the
// small literal helpers that dead-code elimination and loop-invariant code
// motion share with it.
#pragma once

#include <cstdint>

#include "frontend/ast.h"

namespace pelkor {

// Folds the whole tree and gives the root that replaces it (possibly the
// same).  Local constants are propagated only with optimisation on.
AstNode* FoldConstants(AstNode* root);

// Whether the truth of a literal is known; *truth receives it.
bool LiteralTruthiness(const AstNode* node, bool* truth);
// Literals, identifiers and operators over them that have no effect; a
// division needs a non-zero literal divisor.
bool IsPureSimpleExpr(const AstNode* node);
bool IsZeroLiteral(const AstNode* node);
int64_t LiteralAsInt(const AstNode* node);
int64_t IntPow(int64_t base, int64_t exponent);
AstNode* NewIntLiteral(int64_t value);
AstNode* NewBoolLiteral(bool value);
AstNode* NewFloatLiteral(double value);
// Whether x, once evaluated without raising, is surely an int or a float:
// what its operator gives, not its declared type.
bool SurelyNumber(const AstNode* x);
// A number literal's value as a double (int, float or bool); false for others.
bool NumericLiteralAsDouble(const AstNode* node, double* value);

}  // namespace pelkor
