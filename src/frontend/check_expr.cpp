// Expression checks of pass CHECK_TYPES, with the assignability rule and the
// structural tests they share.  Masks are those inference left in the nodes.
#include "frontend/check_expr.h"

#include <cstdio>
#include <cstring>

#include "core/print.h"
#include "frontend/analyser_scopes.h"
#include "frontend/check_call.h"
#include "frontend/check_stmt.h"
#include "frontend/infer_expr.h"
#include "frontend/literal.h"
#include "frontend/suggest.h"
#include "frontend/token.h"

namespace pelkor {

namespace {

constexpr uint32_t ARITH_OPERANDS = 0x8E;    // Char, Float, Int, Bool
// The two sets differ only in 0x04, the Float bit, which is why a float is accepted by `-` and
// refused by `&`.
constexpr uint32_t BITWISE_OPERANDS = 0x8A;  // Char, Int, Bool
constexpr size_t EXPR_TEXT_BYTES = 256;
constexpr size_t EXPR_OBJECT_BYTES = 96;  // the object part of a member chain: 95 bytes

uint32_t MaskOf(AnalyserState* state, AstNode* node) { return InferExprType(state, node); }

// Known: inferred, not any value and not unknown.
bool IsKnown(uint32_t mask) { return mask != 0 && mask != TYPE_ANY && !(mask & MASK_UNKNOWN); }

// A typed array reads as a plain array; the optional bit goes.
uint32_t Plain(uint32_t mask) {
    // The array bit overrides the others, so a mask of array or int reads as an array alone and
    // fails an operand test that int would pass.
    if (mask & TYPE_ARRAY) return TYPE_ARRAY;
    return mask & ~uint32_t(PARAM_OPTIONAL);
}

// This switch must cover the operators for which OperandSet returns a set, or an operand error
// would name the operator as "?".
const char* OperatorSpelling(int32_t op) {
    switch (op) {
        case TOK_MINUS:
            return "-";
        case TOK_STAR:
            return "*";
        case TOK_SLASH:
            return "/";
        case TOK_PERCENT:
            return "%";
        case TOK_POWER:
            return "^^";
        case TOK_CARET:
            return "^";
        case TOK_PIPE:
            return "|";
        case TOK_AMP:
            return "&";
        case TOK_SHL:
            return "<<";
        case TOK_SHR:
            return ">>";
        case TOK_USHR:
            return ">>>";
        default:
            return "?";
    }
}

// Zero means that the operands are not restricted, and CheckBinary then skips the operand tests.
// Comparison operators get 0 and are handled by CheckComparison.
uint32_t OperandSet(int32_t op) {
    switch (op) {
        case TOK_MINUS:
        case TOK_STAR:
        case TOK_SLASH:
        case TOK_PERCENT:
        case TOK_POWER:
            return ARITH_OPERANDS;
        case TOK_CARET:
        case TOK_PIPE:
        case TOK_AMP:
        case TOK_SHL:
        case TOK_SHR:
        case TOK_USHR:
            return BITWISE_OPERANDS;
        default:
            return 0;
    }
}

bool IsComparison(int32_t op) {
    return op == TOK_EQ || op == TOK_NE || op == TOK_LT || op == TOK_GT || op == TOK_LE ||
           op == TOK_GE;
}

void CheckOperand(AstNode* node, int32_t op, uint32_t mask, uint32_t set, const char* side) {
    if (mask == 0 || mask == TYPE_ANY || (mask & MASK_UNKNOWN)) return;
    // One accepted bit is enough: a value that is int or string passes for `-`, while a plain
    // string is reported.
    if (Plain(mask) & set) return;
    ReportError(node, DIAG_TYPE_ERROR, "Operator '%s' does not accept %s as its %s operand.\n",
                OperatorSpelling(op), TypeText(Plain(mask)).text, side);
}

// Which family of values a mask holds, for comparisons that can never match.
uint32_t CompareClass(uint32_t mask) {
    // The bits are private to this comparison and are not type masks. A mask can belong to several
    // classes: int or string gets both 0x1 and 0x2, and so can match either side.
    uint32_t c = 0;
    if (mask & ARITH_OPERANDS) c |= 0x1;
    if (mask & TYPE_STRING) c |= 0x2;
    if (mask & TYPE_ARRAY) c |= 0x8;
    if (mask & TYPE_OBJECT) c |= 0x10;
    // Types from 0x200 upward share one class, so two of them are not reported as mismatched with
    // each other.
    if (mask >= 0x200) c |= 0x40;
    return c;
}

void CheckComparison(AnalyserState* state, AstNode* node, uint32_t l, uint32_t r) {
    BinaryNode& b = node->binary;
    if (SameExpr(b.left, b.right)) {
        // A mask with the float bit 0x04 but without 0x40 gets no warning, since a NaN is unequal
        // to itself and the result is therefore not fixed.
        if (IsKnown(l) && (l & 0x44) != TYPE_FLOAT) {
            char text[EXPR_TEXT_BYTES];
            ExprText(b.left, text, sizeof text);
            // Comparing a value with itself holds for ==, <= and >=, and fails for the remaining
            // operators !=, < and >.
            bool alwaysTrue = b.op == TOK_EQ || b.op == TOK_LE || b.op == TOK_GE;
            ReportWarning(node, DIAG_SELF_COMPARE,
                          "'%s' is compared with itself; the result is always %s.\n", text,
                          alwaysTrue ? "true" : "false");
        }
    } else if (IsKnown(l) && IsKnown(r)) {
        uint32_t pl = Plain(l), pr = Plain(r);
        constexpr uint32_t NIL_OR_BLOCK = TYPE_NIL | TYPE_BLOCK;
        // A side that may be nil or a block is left alone. Otherwise the classes must have nothing
        // in common: int against string gives 0x1 and 0x2, so == is reported as always false and
        // != as always true, while int against int or string shares 0x1 and passes.
        if (!(pl & NIL_OR_BLOCK) && !(pr & NIL_OR_BLOCK) &&
            (CompareClass(pl) & CompareClass(pr)) == 0) {
            ReportWarning(node, DIAG_MISMATCHED_COMPARE,
                          "Comparing %s with %s is always %s; values of these types never "
                          "compare equal.\n",
                          TypeText(pl).text, TypeText(pr).text, b.op == TOK_NE ? "true" : "false");
        }
    }
    // This test stands outside the chain above, so it also covers `x == x` on floats, which the
    // self-comparison warning leaves out. Both masks must be exactly float; a value that is int or
    // float does not count.
    if (state->options.floatCompareChecks && (b.op == TOK_EQ || b.op == TOK_NE) &&
        l == TYPE_FLOAT && r == TYPE_FLOAT) {
        ReportWarning(node, DIAG_FLOAT_EQ,
                      "Exact float %s comparison; use the approximate operator (\xE2\x89\x88) "
                      "instead.\n",
                      b.op == TOK_EQ ? "==" : "!=");
    }
}

void CheckBinary(AnalyserState* state, AstNode* node) {
    BinaryNode& b = node->binary;
    CheckExpr(state, b.left);
    CheckExpr(state, b.right);
    uint32_t l = MaskOf(state, b.left);
    uint32_t r = MaskOf(state, b.right);
    uint32_t set = OperandSet(b.op);
    // The sides are tested separately, so one expression can give an error for the left operand
    // and another for the right.
    if (set != 0) {
        CheckOperand(node, b.op, l, set, "left");
        CheckOperand(node, b.op, r, set, "right");
    }
    if ((b.op == TOK_SLASH || b.op == TOK_PERCENT) && IsConstantZero(b.right)) {
        ReportError(node, DIAG_DIVISION_BY_ZERO, "%s by constant zero always raises.\n",
                    b.op == TOK_SLASH ? "Division" : "Modulo");
    }
    if (IsComparison(b.op)) CheckComparison(state, node, l, r);
}

bool HasNumber(uint32_t mask) { return (mask & TYPE_NUMBER) != 0; }

void CheckIncrement(AnalyserState* state, AstNode* node, uint32_t m) {
    const char* op = node->unary.op == TOK_INC ? "++" : "--";
    AstNode* operand = node->unary.operand;
    // A literal has no storage to change, and this is decided before its type, so `5++` is
    // reported here although 5 is a number.
    if (operand != nullptr && operand->type == AST_LITERAL) {
        ReportError(node, DIAG_TYPE_ERROR, "'%s' requires an lvalue.\n", op);
        return;
    }
    uint32_t mask = m;
    if (m == 0 || m == TYPE_ANY || m == MASK_UNKNOWN) {
        // Not known from the expression: the symbol's own type decides; a
        // member or element of unknown type is accepted.
        const AnalysisSymbol* s = IdentifierSymbol(state, operand);
        if (s == nullptr) return;
        // The declared type is preferred over the current one. A variable declared as string is
        // thus reported even when the mask of the expression is unknown, while one whose own type
        // is also open is accepted.
        mask = s->declaredMask != 0 ? s->declaredMask : s->currentMask;
        if (mask == 0 || mask == TYPE_ANY || (mask & MASK_UNKNOWN) || HasNumber(mask)) return;
    } else if (HasNumber(m)) {
        // One numeric bit is enough, so a value that is int or string may be incremented.
        return;
    }
    ReportError(node, DIAG_TYPE_ERROR, "'%s' operator requires numeric type, got %s.\n", op,
                TypeText(mask).text);
}

void CheckUnary(AnalyserState* state, AstNode* node) {
    UnaryNode& u = node->unary;
    CheckExpr(state, u.operand);
    uint32_t m = MaskOf(state, u.operand);
    bool known = m != 0 && m != TYPE_ANY && !(m & MASK_UNKNOWN);
    switch (u.op) {
        case TOK_MINUS:
            if (!u.isPostfix && known && !HasNumber(Plain(m))) {
                ReportError(node, DIAG_TYPE_ERROR,
                            "Operator '-' does not accept %s as its operand.\n",
                            TypeText(Plain(m)).text);
            }
            return;
        case TOK_TILDE:
            // The int bit itself is required. A char or bool alone is refused here, although the
            // binary bitwise operators accept both.
            if (known && !(Plain(m) & TYPE_INT)) {
                ReportError(node, DIAG_TYPE_ERROR,
                            "Operator '~' requires an int operand, got %s.\n",
                            TypeText(Plain(m)).text);
            }
            return;
        case TOK_INC:
        case TOK_DEC:
            CheckIncrement(state, node, m);
            return;
        default:
            return;
    }
}

void CheckThis(AnalyserState* state, AstNode* node) {
    // A static method lies within a class but has no instance, so both flags have to be tested.
    if (!state->inClass || state->inStaticMethod)
        ReportError(node, DIAG_CLASS_THIS_USAGE, "`this` is not available here.\n");
}

void CheckIdentifier(AnalyserState* state, AstNode* node) {
    const char* name = node->identifier.name;
    if (name == nullptr) return;
    // The parser's `this` may also arrive as an identifier, and it must be handled before the
    // symbol lookup, which would treat it as an ordinary name.
    if (std::strcmp(name, "this") == 0) {
        CheckThis(state, node);
        return;
    }
    if (std::strcmp(name, "super") == 0) {
        if (!state->inClass || state->inStaticMethod) {
            ReportError(node, DIAG_INVALID_CONTROL_FLOW, "`super` is not available here.\n");
        } else if (state->flow.inInitBlock) {
            ReportError(node, DIAG_INVALID_CONTROL_FLOW,
                        "`super` is not available in a `new ... { }` init block. Call the method "
                        "through `this`, or move the work into a constructor.\n");
        }
        return;
    }
    // An ordinary symbol is tried first, then the members of a class being built, and a name that
    // is neither is reported.
    if (IdentifierSymbol(state, node) != nullptr) return;
    if (IsInitBlockMember(state, name)) return;
    char hint[SUGGESTION_TEXT_BYTES];
    SuggestionText(SuggestName(state, name), hint, sizeof hint);
    ReportError(node, DIAG_UNDEFINED_SYMBOL, "'%s' is not defined.%s\n", name, hint);
}

void CheckObject(AnalyserState* state, AstNode* node) {
    ObjectNode& o = node->object;
    for (int32_t i = 0; i < o.count; i++) {
        CheckExpr(state, o.entries[i].value);
        const char* key = o.entries[i].key;
        if (key == nullptr) continue;
        // Looking back at earlier entries only, and stopping at the first match, gives one warning
        // for each repeat. For keys a, b, a, a the third and fourth entries are reported once
        // each, both matched against the first.
        for (int32_t j = 0; j < i; j++) {
            if (o.entries[j].key == nullptr || std::strcmp(o.entries[j].key, key) != 0) continue;
            ReportWarning(node, DIAG_DUPLICATE_KEY,
                          "Duplicate key '%s' in object literal; the first value is kept.\n", key);
            break;
        }
    }
}

// An int literal, or a minus sign directly before one.
bool ConstantIndex(const AstNode* node, int64_t* out) {
    bool negative = false;
    // A single prefix minus is folded, so `-1` is constant, but `-(-1)` is not, because its
    // operand is no literal.
    if (node != nullptr && node->type == AST_UNARY && node->unary.op == TOK_MINUS &&
        !node->unary.isPostfix) {
        negative = true;
        node = node->unary.operand;
    }
    if (node == nullptr || node->type != AST_LITERAL || node->literal.kind != LIT_INT ||
        node->literal.text == nullptr) {
        return false;
    }
    int64_t n = 0;
    // Text that does not parse makes the index non-constant and leaves `out` untouched, so
    // CheckIndex gives no warning.
    if (!ParseIntLiteral(node->literal.text, &n)) return false;
    *out = negative ? -n : n;
    return true;
}

void CheckIndex(AnalyserState* state, AstNode* node) {
    IndexNode& ix = node->index;
    CheckExpr(state, ix.object);
    CheckExpr(state, ix.index);
    // The length is certain only when the array literal itself is indexed, as in `[1, 2, 3][3]`;
    // an index into a variable is not judged.
    if (ix.object == nullptr || ix.object->type != AST_ARRAY) return;
    int64_t n = 0;
    if (!ConstantIndex(ix.index, &n)) return;
    int64_t length = ix.object->array.count;
    // Negative indexes are accepted down to minus the length. With three elements -3 to 2 pass,
    // while 3 and -4 are reported. For an empty array no index passes.
    if (n >= -length && n < length) return;
    ReportWarning(node, DIAG_OOB_INDEX, "Index %lld is out of bounds for an array of length %ld.\n",
                  static_cast<long long>(n), static_cast<long>(length));
}

void CheckGuard(AnalyserState* state, AstNode* node) {
    // The mask must be exactly nil. A value that merely may be nil gives no warning, as checking
    // that is what the guard is there for.
    if (MaskOf(state, node->guard.expression) == TYPE_NIL) {
        ReportWarning(node, DIAG_POSSIBLE_NIL_FLOW,
                      "guard expression is always nil; the guard will raise.\n");
    }
    CheckExpr(state, node->guard.expression);
}

void CheckAwait(AnalyserState* state, AstNode* node) {
    const AstNode* fn = state->currentFunction;
    // At top level there is no current function, and this counts as not being async.
    if (fn == nullptr || !fn->function.isAsync) {
        ReportError(node, DIAG_ASYNC_AWAIT_MISUSE, "`await` used outside async function.\n");
    }
    uint32_t m = MaskOf(state, node->await.operand);
    if (!(m & TYPE_FIBER) && m != MASK_UNKNOWN)
        ReportError(node, DIAG_ASYNC_AWAIT_MISUSE, "`await` expects a fiber value.\n");
    CheckExpr(state, node->await.operand);
}

// The identifier a member or index chain starts from.
const AstNode* TargetBase(const AstNode* node) {
    while (node != nullptr) {
        if (node->type == AST_MEMBER) {
            node = node->member.object;
        } else if (node->type == AST_INDEX) {
            node = node->index.object;
        } else {
            break;
        }
    }
    return node;
}

void CheckAssign(AnalyserState* state, AstNode* node) {
    AssignNode& a = node->assign;
    AstNode* target = a.target;
    const char* field =
        target != nullptr && target->type == AST_MEMBER && IsThisExpr(target->member.object)
            ? StringLiteralName(target->member.name)
            : nullptr;
    const ClassInfo* row = field != nullptr ? ClassOfExpr(state, target->member.object) : nullptr;
    // Assigning to `this.name` needs a declared field, so this branch replaces CheckExpr on the
    // target. CheckMemberExpr would also accept a method's name, and for an unknown name it would
    // report a second time. With an unresolved class the general check is used.
    if (row != nullptr && !row->unresolved) {
        if (!ClassHasField(row, field)) {
            ReportError(target, DIAG_UNDECLARED_FIELD,
                        "Instance field 'this.%s' is not declared in class '%s'. Declare it with "
                        "var/let in the class body.\n",
                        field, row->name);
        }
    } else {
        CheckExpr(state, target);
    }
    CheckExpr(state, a.value);
    // Only plain `=` counts: `x += x` changes the value and is not reported.
    if (a.op == TOK_ASSIGN && SameExpr(target, a.value)) {
        char text[EXPR_TEXT_BYTES];
        ExprText(target, text, sizeof text);
        ReportWarning(node, DIAG_SELF_ASSIGN, "'%s' is assigned to itself.\n", text);
    }
    // The constant protects whatever is reached through it: for a const `c`, assigning to `c.a[0]`
    // is reported as well as assigning to `c`.
    const AstNode* base = TargetBase(target);
    const AnalysisSymbol* baseSymbol = IdentifierSymbol(state, const_cast<AstNode*>(base));
    if (baseSymbol != nullptr && baseSymbol->readOnly) {
        ReportError(node, DIAG_CONST_ASSIGN, "Cannot modify const '%s' or its properties.\n",
                    baseSymbol->name);
    }
    // From here on the declared type of a variable is compared, which members and elements do not
    // have in this form.
    if (target == nullptr || target->type != AST_IDENTIFIER) return;
    const AnalysisSymbol* s = IdentifierSymbol(state, target);
    if (s == nullptr) return;
    uint32_t g = s->declaredMask;
    if (g == 0 || g == TYPE_ANY) return;
    // A cast states the wanted type explicitly, so a plain assignment of one is not compared with
    // the declared type.
    if (a.op == TOK_ASSIGN && a.value != nullptr && a.value->type == AST_CAST) return;
    // The operator takes part because a compound assignment stores the result of the operation and
    // not the right-hand value.
    uint32_t r = AssignResultType(a.op, g, MaskOf(state, a.value));
    if (PassesDeclaredType(r, g)) return;
    ReportError(node, DIAG_TYPE_ERROR, "Cannot assign %s to '%s' declared as %s.\n",
                TypeText(r).text, s->name, TypeText(g).text);
}

void CheckInitBlock(AnalyserState* state, AstNode* node) {
    // These four values are saved and put back after the block. Init blocks can be nested in one
    // another, and without the restore the rest of the outer block would be checked against the
    // inner class.
    int32_t inClass = state->inClass;
    int32_t inStatic = state->inStaticMethod;
    AstNode* currentClass = state->currentClass;
    int32_t inInit = state->flow.inInitBlock;
    state->inClass = 1;
    state->inStaticMethod = 0;
    // Here `this` means the object under construction, even when the `new` stands in a static
    // method or outside a class. The class can be null when it is not known, and IsInitBlockMember
    // then accepts bare names.
    state->currentClass = NewExprClass(state, node);
    state->flow.inInitBlock = 1;
    CheckTypes(state, node->newExpr.initializer);
    state->inClass = inClass;
    state->inStaticMethod = inStatic;
    state->currentClass = currentClass;
    state->flow.inInitBlock = inInit;
}

// The context pointer must be the AnalyserState, as the default case of CheckExpr passes it.
void CheckChild(AstNode* child, void* context) {
    CheckExpr(static_cast<AnalyserState*>(context), child);
}

}  // namespace

// The text is returned by value, so two calls in one message each have their own buffer. The
// `.text` of a temporary lasts until the end of the full expression; use it within the reporting
// call and do not store the pointer.
MaskText TypeText(uint32_t mask) {
    MaskText t;
    FormatTypeMask(mask, t.text, sizeof t.text);
    return t;
}

// Null stands for a computed name, which callers take as "cannot be checked". The returned pointer
// is the node's own text and not a copy.
const char* StringLiteralName(const AstNode* node) {
    if (node == nullptr || node->type != AST_LITERAL || node->literal.kind != LIT_STRING)
        return nullptr;
    return node->literal.text;
}

bool IsThisExpr(const AstNode* node) {
    if (node == nullptr) return false;
    if (node->type == AST_THIS) return true;
    return node->type == AST_IDENTIFIER && node->identifier.name != nullptr &&
           std::strcmp(node->identifier.name, "this") == 0;
}

void CheckExpr(AnalyserState* state, AstNode* node) {
    // Null is accepted, so callers can pass children that may be absent without testing them.
    if (node == nullptr) return;
    switch (node->type) {
        case AST_FUNCTION:
            CheckTypes(state, node);
            return;
        case AST_BINARY:
            CheckBinary(state, node);
            return;
        case AST_UNARY:
            CheckUnary(state, node);
            return;
        case AST_THIS:
            CheckThis(state, node);
            return;
        case AST_IDENTIFIER:
            CheckIdentifier(state, node);
            return;
        case AST_OBJECT:
            CheckObject(state, node);
            return;
        case AST_ARRAY:
            for (int32_t i = 0; i < node->array.count; i++)
                CheckExpr(state, node->array.elements[i]);
            return;
        case AST_INDEX:
            CheckIndex(state, node);
            return;
        case AST_GUARD:
            CheckGuard(state, node);
            return;
        case AST_CAST:
            CheckExpr(state, node->cast.operand);
            // The node takes the target type whatever the operand's own type is, and the two are
            // not compared here.
            node->staticType = node->cast.targetType;
            return;
        case AST_ASSIGN:
            CheckAssign(state, node);
            return;
        case AST_AWAIT:
            CheckAwait(state, node);
            return;
        case AST_CALL:
            CheckCallExpr(state, node);
            return;
        case AST_MEMBER:
            CheckMemberExpr(state, node);
            return;
        case AST_NEW:
            CheckNewExpr(state, node);
            // The init block comes after the class expression and the arguments, which belong to
            // the surrounding scope and must be checked before CheckInitBlock changes the state.
            if (node->newExpr.initializer != nullptr) CheckInitBlock(state, node);
            return;
        default:
            // Node types without a rule of their own are still walked, so that the expressions
            // inside them are checked.
            ForEachAstChild(node, CheckChild, state);
            return;
    }
}

bool IsAssignable(uint32_t v, uint32_t t) {
    if (t == TYPE_ANY || (v & MASK_UNKNOWN)) return true;
    if ((v & TYPE_ARRAY) || (t & TYPE_ARRAY)) {
        if (!(v & TYPE_ARRAY) || !(t & TYPE_ARRAY)) return false;
        uint32_t ve = v & ELEMENT_BITS, te = t & ELEMENT_BITS;
        // An array without element bits on either side is compatible; otherwise one common element
        // bit is enough.
        return ve == 0 || te == 0 || (ve & te) != 0;
    }
    // A char widens to int and an int to float, by dropping the source bit before the final test.
    // The steps do not chain: a char assigned to a float keeps its bit and is refused unless the
    // target also includes char or int.
    if ((v & TYPE_CHAR) && (t & TYPE_INT)) v &= ~uint32_t(TYPE_CHAR);
    if ((t & TYPE_FLOAT) && (v & TYPE_INT)) v &= ~uint32_t(TYPE_INT);
    // What is left of the value must lie wholly within the target, so int or string does not fit
    // int. IsArgumentCompatible is looser and asks for one shared bit.
    return (v & ~t) == 0;
}

bool PassesDeclaredType(uint32_t r, uint32_t g) {
    // The optional bit is no type.
    if (g != TYPE_ANY) g &= ~uint32_t(PARAM_OPTIONAL);
    if (r != TYPE_ANY) r &= ~uint32_t(PARAM_OPTIONAL);
    // A value that is nil alone may go into a target with a reference bit even when nil is not
    // listed. A mix such as nil or string does not get this and needs the nil bit in the target.
    if (r == TYPE_NIL) return (g & REFERENCE_BITS) != 0 || IsAssignable(TYPE_NIL, g);
    return IsAssignable(r, g);
}

bool HasNoEffect(const AstNode* e) {
    if (e == nullptr) return true;
    switch (e->type) {
        case AST_LITERAL:
        case AST_IDENTIFIER:
            return true;
        case AST_UNARY:
            // Increment and decrement change their operand, so they are ruled out before the
            // operand is looked at.
            if (e->unary.op == TOK_INC || e->unary.op == TOK_DEC) return false;
            return HasNoEffect(e->unary.operand);
        case AST_CAST:
            return HasNoEffect(e->cast.operand);
        case AST_MEMBER:
            return HasNoEffect(e->member.object);
        case AST_INDEX:
            return HasNoEffect(e->index.object) && HasNoEffect(e->index.index);
        case AST_BINARY:
            return HasNoEffect(e->binary.left) && HasNoEffect(e->binary.right);
        case AST_TERNARY:
            return HasNoEffect(e->ternary.condition) && HasNoEffect(e->ternary.thenValue) &&
                   HasNoEffect(e->ternary.elseValue);
        case AST_OBJECT:
            for (int32_t i = 0; i < e->object.count; i++)
                if (!HasNoEffect(e->object.entries[i].value)) return false;
            return true;
        case AST_ARRAY:
            for (int32_t i = 0; i < e->array.count; i++)
                if (!HasNoEffect(e->array.elements[i])) return false;
            return true;
        // Unlisted nodes, such as calls, assignments and `await`, count as having an effect. A new
        // node type is therefore treated as effective until it is added here.
        default:
            return false;
    }
}

bool SameExpr(const AstNode* a, const AstNode* b) {
    // Two missing expressions are not the same, so incomplete nodes do not lead to self-assignment
    // or self-comparison warnings.
    if (a == nullptr || b == nullptr || a->type != b->type) return false;
    if (a->type == AST_IDENTIFIER) {
        return a->identifier.name != nullptr && b->identifier.name != nullptr &&
               std::strcmp(a->identifier.name, b->identifier.name) == 0;
    }
    if (a->type == AST_MEMBER) {
        const char* x = StringLiteralName(a->member.name);
        const char* y = StringLiteralName(b->member.name);
        return x != nullptr && y != nullptr && std::strcmp(x, y) == 0 &&
               SameExpr(a->member.object, b->member.object);
    }
    // Only names and chains of fixed member names can match. `a.b` equals `a.b`, but two calls
    // `f()` do not, since they may return different values.
    return false;
}

void ExprText(const AstNode* node, char* buffer, size_t size) {
    // A buffer of no bytes has no room even for the terminator and is left untouched.
    if (size == 0) return;
    if (node != nullptr && node->type == AST_IDENTIFIER && node->identifier.name != nullptr) {
        std::snprintf(buffer, size, "%s", node->identifier.name);
        return;
    }
    const char* name = node != nullptr && node->type == AST_MEMBER
                           ? StringLiteralName(node->member.name)
                           : nullptr;
    if (name != nullptr) {
        // The chain is built from its base outward: "a", then "a.b", then "a.b.c". Every level
        // cuts its object part to this buffer, so a long chain is shortened rather than overrun. A
        // base that cannot be named gives "?", as in "?.x" for `f().x`.
        char object[EXPR_OBJECT_BYTES];
        ExprText(node->member.object, object, sizeof object);
        std::snprintf(buffer, size, "%s.%s", object, name);
        return;
    }
    std::snprintf(buffer, size, "?");
}

bool IsConstantZero(const AstNode* e) {
    // The literal must stand by itself. A negated zero is a unary node and is not recognised.
    if (e == nullptr || e->type != AST_LITERAL || e->literal.text == nullptr) return false;
    if (e->literal.kind == LIT_INT) {
        int64_t n = 0;
        // Text that fails to parse is not taken for zero, even though `n` starts at 0.
        return ParseIntLiteral(e->literal.text, &n) && n == 0;
    }
    return e->literal.kind == LIT_FLOAT && ParseFloatLiteral(e->literal.text) == 0.0;
}

}  // namespace pelkor
