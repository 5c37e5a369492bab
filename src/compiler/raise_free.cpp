// What an expression gives and whether it can raise (see raise_free.h).
#include "compiler/raise_free.h"

#include "compiler/fold.h"
#include "frontend/infer_expr.h"
#include "frontend/token.h"

namespace pelkor {

namespace {

// Kinds whose equality never looks inside a value.
constexpr uint32_t SCALAR_KINDS =
    TYPE_NIL | TYPE_CHAR | TYPE_FLOAT | TYPE_INT | TYPE_STRING | TYPE_BOOL;

// With no table the answer is ANY_KIND, whose bits fit inside none of the narrower sets tested
// below, so an unknown name proves nothing.
uint32_t KindOfName(const NameKinds* names, const char* name) {
    return names != nullptr ? names->kindOf(names->context, name) : ANY_KIND;
}

}  // namespace

// Reads n without a null check. CannotRaise may call it on a right operand because a null operand
// has already made it return false.
bool IsNumberLiteral(const AstNode* n) {
    return n->type == AST_LITERAL && (n->literal.kind == LIT_INT || n->literal.kind == LIT_FLOAT ||
                                      n->literal.kind == LIT_BOOL);
}

// Works upwards from the leaves and returns a superset of the possible kinds, so widening a result
// is harmless while dropping a possible kind would let CannotRaise accept an expression that
// raises. It says nothing about whether e completes; CannotRaise checks that separately.
uint32_t ProvedKind(const AstNode* e, const NameKinds* names) {
    if (e == nullptr) return ANY_KIND;
    switch (e->type) {
        case AST_LITERAL: {
            uint32_t kind = InferLiteralType(e);
            // MASK_UNKNOWN becomes ANY_KIND so that an undetermined literal fails the KindsWithin
            // tests.
            return kind == MASK_UNKNOWN ? ANY_KIND : kind;
        }
        case AST_IDENTIFIER:
            return KindOfName(names, e->identifier.name);
        // Either arm may be chosen, so the kinds are united: c ? 1 : 2.5 gives TYPE_INT |
        // TYPE_FLOAT. The condition does not affect the kind.
        case AST_TERNARY:
            return ProvedKind(e->ternary.thenValue, names) |
                   ProvedKind(e->ternary.elseValue, names);
        case AST_UNARY:
            switch (e->unary.op) {
                case TOK_NOT:
                    return TYPE_BOOL;
                // An int operand still yields both number kinds, so -x | 1 is not proved by
                // CannotRaise even when x is known to be an int.
                case TOK_MINUS:
                    return KindsWithin(ProvedKind(e->unary.operand, names), INT_FLOAT_KINDS)
                               ? INT_FLOAT_KINDS
                               : ANY_KIND;
                case TOK_INC:
                case TOK_DEC:
                    // Anything but a number raises.
                    return KindsWithin(ProvedKind(e->unary.operand, names), INT_FLOAT_KINDS)
                               ? INT_FLOAT_KINDS
                               : NUMERIC_KINDS;
                // Falls here for TOK_TILDE too, so ~x + 1 is not proved even when x is an int.
                default:
                    return ANY_KIND;
            }
        case AST_BINARY: {
            const AstNode* l = e->binary.left;
            const AstNode* r = e->binary.right;
            switch (e->binary.op) {
                case TOK_EQ:
                case TOK_NE:
                case TOK_LT:
                case TOK_GT:
                case TOK_LE:
                case TOK_GE:
                case TOK_APPROX:
                    return TYPE_BOOL;
                // These give a number or raise, whatever their operands;
                // integer operands give an integer (wrapping, never a float).
                case TOK_MINUS:
                case TOK_STAR:
                case TOK_SLASH:
                case TOK_PERCENT:
                case TOK_POWER:
                    // For example, true * 3 is TYPE_INT, but 2 * 1.5 is INT_FLOAT_KINDS because
                    // the right side is not int-like.
                    return KindsWithin(ProvedKind(l, names), INT_LIKE_KINDS) &&
                                   KindsWithin(ProvedKind(r, names), INT_LIKE_KINDS)
                               ? uint32_t(TYPE_INT)
                               : INT_FLOAT_KINDS;
                case TOK_CARET:
                case TOK_PIPE:
                case TOK_AMP:
                case TOK_SHL:
                case TOK_SHR:
                case TOK_USHR:
                    return TYPE_INT;
                case TOK_PLUS: {
                    // Anything else may concatenate: nil + 1 is a string.
                    uint32_t kl = ProvedKind(l, names), kr = ProvedKind(r, names);
                    // Narrower than INT_LIKE_KINDS: a char operand is left out and ends at
                    // ANY_KIND. So true + 1 is TYPE_INT and 1 + 2.5 is INT_FLOAT_KINDS, while true
                    // + 2.5 is ANY_KIND because a bool fits only the first test.
                    if (KindsWithin(kl, TYPE_INT | TYPE_BOOL) &&
                        KindsWithin(kr, TYPE_INT | TYPE_BOOL))
                        return TYPE_INT;
                    return KindsWithin(kl, INT_FLOAT_KINDS) && KindsWithin(kr, INT_FLOAT_KINDS)
                               ? INT_FLOAT_KINDS
                               : ANY_KIND;
                }
                // The logical operators and TOK_COALESCE land here, so their result proves nothing
                // to an enclosing operator.
                default:
                    return ANY_KIND;
            }
        }
        default:
            return ANY_KIND;
    }
}

// False means only "not proved". Operands are checked recursively before their kinds are used,
// since ProvedKind describes values only for operands that complete.
bool CannotRaise(const AstNode* e, const NameKinds* names) {
    if (e == nullptr) return false;
    switch (e->type) {
        case AST_LITERAL:
        case AST_IDENTIFIER:
            return true;
        case AST_TERNARY:
            return CannotRaise(e->ternary.condition, names) &&
                   CannotRaise(e->ternary.thenValue, names) &&
                   CannotRaise(e->ternary.elseValue, names);
        case AST_UNARY: {
            const AstNode* o = e->unary.operand;
            if (!CannotRaise(o, names)) return false;
            switch (e->unary.op) {
                case TOK_NOT:
                    return true;
                // Stricter than binary minus, which also takes chars and bools: true - 1 is
                // proved, -true is not.
                case TOK_MINUS:
                    return KindsWithin(ProvedKind(o, names), INT_FLOAT_KINDS);
                case TOK_TILDE:
                    return KindsWithin(ProvedKind(o, names), TYPE_INT);
                // TOK_INC and TOK_DEC are refused even on a proved number, which makes every
                // enclosing expression unproved as well.
                default:
                    return false;
            }
        }
        case AST_BINARY: {
            const AstNode* l = e->binary.left;
            const AstNode* r = e->binary.right;
            // Both sides must pass even for operators that may skip the right one.
            if (!CannotRaise(l, names) || !CannotRaise(r, names)) return false;
            uint32_t kl = ProvedKind(l, names), kr = ProvedKind(r, names);
            switch (e->binary.op) {
                case TOK_AND:
                case TOK_OR:
                case TOK_COALESCE:
                    return true;
                case TOK_EQ:
                case TOK_NE:
                    // Two arrays or objects compare element by element and
                    // raise past the nesting limit; a scalar on one side
                    // keeps the comparison shallow.
                    return KindsWithin(kl, SCALAR_KINDS) || KindsWithin(kr, SCALAR_KINDS);
                case TOK_PLUS:
                case TOK_MINUS:
                case TOK_STAR:
                case TOK_POWER:
                    return KindsWithin(kl, NUMERIC_KINDS) && KindsWithin(kr, NUMERIC_KINDS);
                // So 10 / 4 is proved, but 10 / y is not, even when y is known to be an int.
                case TOK_SLASH:
                case TOK_PERCENT:
                    // A zero divisor raises, 0.0 and -0.0 included: only a
                    // literal that is not zero is sure.
                    return KindsWithin(kl, NUMERIC_KINDS) && IsNumberLiteral(r) &&
                           !IsZeroLiteral(r);
                case TOK_CARET:
                case TOK_PIPE:
                case TOK_AMP:
                case TOK_SHL:
                case TOK_SHR:
                case TOK_USHR:
                    return KindsWithin(kl, INT_LIKE_KINDS) && KindsWithin(kr, INT_LIKE_KINDS);
                // The ordering comparisons and TOK_APPROX arrive here. Chars and bools are not
                // accepted, so 1 < 2.5 is proved and true < 2 is not.
                default:
                    return KindsWithin(kl, INT_FLOAT_KINDS) && KindsWithin(kr, INT_FLOAT_KINDS);
            }
        }
        default:
            return false;
    }
}

}  // namespace pelkor
