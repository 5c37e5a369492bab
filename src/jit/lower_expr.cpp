// Lowering of expressions: literals, names, operators (with constant
// division, fused multiply-add and string comparison), element reads, casts,
// the conditional operator, assignments used as values, typed array literals
// and `new`.  Calls are in lower_call.cpp.
#include <cstring>

#include "core/hash.h"
#include "frontend/literal.h"
#include "frontend/token.h"
#include "jit/ir.h"
#include "jit/lower.h"

namespace pelkor {

namespace {

constexpr uint32_t kScalarMask = TYPE_CHAR | TYPE_FLOAT | TYPE_INT | TYPE_BOOL;
constexpr const char* kMemberReason =
    "member access (only this.<field> and typed <param>.<field> are JIT-lowered)";

// Relies on the comparison tokens being consecutive and in the same order as the JIT_EQ family,
// because the result is emitted unchanged as the jump condition. Returns -1 for other tokens.
int32_t CompareOp(int32_t token) {
    return token >= TOK_EQ && token <= TOK_GE ? token - TOK_EQ : -1;
}

// The element kind (Char or Bool) of a read of a char or bool array, else 0.
uint32_t TaggedElementKind(const AstNode* node) {
    if (node == nullptr || node->type != AST_INDEX || node->index.safeAccess) return 0;
    const uint32_t m = StaticMask(node->index.object);
    // Blocks and float arrays do not hold tagged char or bool words.
    if (!(m & TYPE_ARRAY) || (m & (TYPE_BLOCK | TYPE_FLOAT))) return 0;
    // The element kind must be exactly char or exactly bool; an array that mixes kinds yields 0
    // and is not treated as tagged.
    const uint32_t e = m & 0xFFFFu & ~uint32_t(TYPE_ARRAY);
    return e == TYPE_CHAR || e == TYPE_BOOL ? e : 0;
}

// An operand whose value is only tested for truth (a bool element is tested
// as a word by the callers).
int32_t LowerTruthOperand(AstNode* node, Chunk* chunk, const LocalScope* scope, int32_t* counter) {
    // Tells LowerIndex that this very node is wanted for its truth. The mark is the node's
    // address, so another element read inside the expression does not match it.
    if (TaggedElementKind(node) == TYPE_CHAR) g_jitLowering.truthUse = node;
    const int32_t r = LowerExpressionToIr(node, chunk, scope, counter);
    g_jitLowering.truthUse = nullptr;
    return r;
}

// == or != with a char or bool element on one side and a value of the same
// kind on the other: both sides as tagged words, so that a gap (nil) equals
// only another gap.
bool IsWordEquality(int32_t cmp, const AstNode* left, const AstNode* right) {
    // Ordering comparisons need the plain values; only equality can be decided on whole words.
    if (cmp != JIT_EQ && cmp != JIT_NEQ) return false;
    if (IsLiteralOfKind(left, LIT_NIL) || IsLiteralOfKind(right, LIT_NIL)) return false;
    const uint32_t kl = TaggedElementKind(left), kr = TaggedElementKind(right);
    if (kl == 0 && kr == 0) return false;
    const uint32_t k = kl ? kl : kr;
    // The other side must have the same kind and nothing else: a char element against 'a' compares
    // as words, against the int 97 it does not.
    const uint32_t other = (kl ? StaticMask(right) : StaticMask(left)) & ~uint32_t(PARAM_OPTIONAL);
    return other == k;
}

// Yields the operand in the form the array stores. An element is read raw through the wordUse
// mark, a literal is tagged while lowering, and other values are tagged by emitted code.
int32_t LowerWordOperand(AstNode* node, Chunk* chunk, const LocalScope* scope, int32_t* counter) {
    const uint32_t k = TaggedElementKind(node);
    if (k) {
        g_jitLowering.wordUse = node;
        const int32_t r = LowerExpressionToIr(node, chunk, scope, counter);
        g_jitLowering.wordUse = nullptr;
        return r;
    }
    // A char or bool value tagged as the array holds it; a literal is tagged
    // here.
    if (IsLiteralOfKind(node, LIT_CHAR) || IsLiteralOfKind(node, LIT_BOOL)) {
        const char* text = node->literal.text != nullptr ? node->literal.text : "";
        // A bool literal is false when its text begins with 'f' and true otherwise.
        const int64_t word =
            int64_t(IsLiteralOfKind(node, LIT_CHAR) ? MakeChar(DecodeCharLiteral(text))
                                                    : MakeBool(text[0] != 'f'));
        const int32_t t = NextReg(counter);
        EmitImm(chunk, t, word);
        return t;
    }
    const int32_t v = LowerExpressionToIr(node, chunk, scope, counter);
    const int32_t t = NextReg(counter);
    // Tagging is value * 4 plus 3 for a char or 2 for a bool: 'A' (65) becomes 263, true becomes
    // 6. It is done in a new register because v may be a local's own.
    EmitOp4(chunk, JIT_ARITH_IMM8, t, JIT_SHL, v, 2);
    EmitOp4(chunk, JIT_ARITH_IMM8, t, JIT_OR, t, (StaticMask(node) & TYPE_CHAR) ? 3 : 2);
    return t;
}

// The two sides of a comparison: as tagged words when one is a char or bool
// element (IsWordEquality), else as values.
void LowerComparedOperands(int32_t cmp, AstNode* left, AstNode* right, Chunk* chunk,
                           const LocalScope* scope, int32_t* counter, int32_t* a, int32_t* b) {
    // Decided once for both sides, since a tagged word compared with a plain value would never
    // match properly.
    const bool words = IsWordEquality(cmp, left, right);
    *a = words ? LowerWordOperand(left, chunk, scope, counter)
               : LowerExpressionToIr(left, chunk, scope, counter);
    *b = words ? LowerWordOperand(right, chunk, scope, counter)
               : LowerExpressionToIr(right, chunk, scope, counter);
}

// Each refused kind still loads 0 into the register, so the enclosing expression can be lowered to
// its end.
int32_t LowerLiteral(AstNode* node, Chunk* chunk, int32_t* counter) {
    int32_t t = NextReg(counter);
    const char* text = node->literal.text != nullptr ? node->literal.text : "";
    switch (node->literal.kind) {
        case LIT_INT: {
            int64_t v = 0;
            if (!ParseIntLiteral(text, &v)) JitRefuse("unparseable int literal");
            EmitImm(chunk, t, v);
            return t;
        }
        case LIT_FLOAT: {
            double d = ParseFloatLiteral(text);
            uint64_t bits;
            // Copies the bit pattern; a cast would convert the number to an integer instead.
            std::memcpy(&bits, &d, 8);
            EmitRegHash(chunk, JIT_FIMM, t, bits);
            return t;
        }
        case LIT_CHAR:
            EmitImm(chunk, t, int64_t(DecodeCharLiteral(text)));
            return t;
        case LIT_BOOL:
            EmitImm8(chunk, t, text[0] == 'f' ? 0 : 1);
            return t;
        case LIT_NIL:
            // Comparing a parameter with nil is settled in LowerBinary before the literal gets
            // here.
            JitRefuse("nil literal");
            EmitImm8(chunk, t, 0);
            return t;
        default:
            JitRefuse("string/reference literal");
            EmitImm8(chunk, t, 0);
            return t;
    }
}

// Looks for a local first, then a field of the current class, so a local hides a field of the same
// name. For a local the result is its own register, not a copy: callers that change the value must
// write to another register.
int32_t LowerIdentifier(AstNode* node, Chunk* chunk, const LocalScope* scope, int32_t* counter) {
    const char* name = node->identifier.name;
    int32_t slot = FindLocalSlot(scope, name);
    if (slot >= 0) return slot;
    if (TypeMask t = JitClassFieldType(name); t != 0)
        return LowerFieldRead(nullptr, nullptr, name, t, chunk, scope, counter);
    if (std::strcmp(name, "this") == 0)
        return LowerRefused(
            "uses `this` as a value (e.g. `return this`) - an object result stays at "
            "the interpreter boundary",
            chunk, counter);
    return LowerRefused("reads a global variable", chunk, counter);
}

bool StoreStepResult(AstNode* operand, int32_t t, bool f, Chunk* chunk, const LocalScope* scope);

// The result goes to a new register, because the operand's register may belong to a local. The
// exceptions are postfix steps, which hand back the value from before the step.
int32_t LowerUnary(AstNode* node, Chunk* chunk, const LocalScope* scope, int32_t* counter) {
    AstNode* operand = node->unary.operand;
    int32_t op = node->unary.op;
    // '!' of a bool element tests its word against the tagged true.
    const bool boolWord = op == TOK_NOT && TaggedElementKind(operand) == TYPE_BOOL;
    int32_t o = boolWord        ? LowerWordOperand(operand, chunk, scope, counter)
                : op == TOK_NOT ? LowerTruthOperand(operand, chunk, scope, counter)
                                : LowerExpressionToIr(operand, chunk, scope, counter);
    bool f = IsFloatExpr(operand, scope);
    int32_t t = NextReg(counter);
    switch (op) {
        case TOK_MINUS:
            EmitOp2(chunk, f ? JIT_NEG_F : JIT_NEG_I, t, o);
            return t;
        case TOK_NOT: {
            if (f) JitRefuse("'!' on a float operand");
            int32_t z = NextReg(counter);
            EmitImm8(chunk, z, boolWord ? int32_t(VALUE_TRUE) : 0);
            EmitImm8(chunk, t, 1);
            // t already holds 1 and is kept when the jump is taken, that is when the comparison
            // fails. For a plain operand that means it is 0. For a bool word it means anything but
            // the tagged true, so both false and a gap give 1.
            uint32_t p = EmitCmpJump(chunk, JIT_CMP_JUMP, o, z, boolWord ? JIT_EQ : JIT_NEQ);
            EmitImm8(chunk, t, 0);
            PatchIrJump(chunk, p);
            return t;
        }
        case TOK_TILDE:
            if (f) JitRefuse("'~' on a float operand");
            // The immediate is a signed byte, so 0xFF acts as -1 and flips all 64 bits.
            EmitOp4(chunk, JIT_ARITH_IMM8, t, JIT_XOR, o, 0xFF);
            return t;
        case TOK_INC:
        case TOK_DEC: {
            uint8_t arith = op == TOK_INC ? JIT_ADD : JIT_SUB;
            if (f) {
                int32_t c = NextReg(counter);
                // These are the bits of the double 1.0.
                EmitRegHash(chunk, JIT_FIMM, c, 0x3FF0000000000000ull);
                EmitOp4(chunk, JIT_ARITH_FF, t, arith, o, c);
            } else {
                EmitOp4(chunk, JIT_ARITH_IMM8, t, arith, o, 1);
            }
            if (operand == nullptr ||
                (operand->type != AST_IDENTIFIER && operand->type != AST_MEMBER)) {
                JitRefuse("++/-- on an unsupported operand");
                return t;
            }
            // A name that is not a local gives -1 and is handled as a field of the current class
            // below.
            int32_t s = operand->type == AST_IDENTIFIER
                            ? FindLocalSlot(scope, operand->identifier.name)
                            : -1;
            if (s >= 0) {
                int32_t result = t;
                if (node->unary.isPostfix) {
                    // The old value must be copied before the slot is overwritten. With i = 5, i++
                    // copies 5 to result, then moves 6 into i; without the copy the expression
                    // would read 6.
                    result = NextReg(counter);
                    EmitOp2(chunk, f ? JIT_FMOV : JIT_MOV, result, s);
                }
                EmitOp2(chunk, f ? JIT_FMOV : JIT_MOV, s, t);
                return result;
            }
            // A field: the operand's register o keeps the value from before the step.
            StoreStepResult(operand, t, f, chunk, scope);
            return node->unary.isPostfix ? o : t;
        }
        default:
            JitRefuse("unary operator has no JIT lowering");
            return t;
    }
}

// Tells whether a comparison operand is a string, so that LowerBinary uses the helper and
// LowerFalseJump does not compare registers. The field case comes first because the class
// declaration can know more than the node's static type.
bool IsStringLike(AstNode* node, const LocalScope* scope) {
    if (node != nullptr && node->type == AST_MEMBER && !node->member.safeAccess &&
        node->member.object != nullptr && node->member.object->type == AST_IDENTIFIER &&
        IsLiteralOfKind(node->member.name, LIT_STRING)) {
        // A string field of a typed local.
        const char* cls = ReceiverClassName(node->member.object, scope);
        if (cls != nullptr &&
            (uint32_t(JitFieldTypeInHierarchy(cls, node->member.name->literal.text)) &
             ~uint32_t(PARAM_OPTIONAL)) == TYPE_STRING)
            return true;
    }
    return StringFieldName(node, scope) != nullptr || StaticMask(node) == TYPE_STRING ||
           IsLiteralOfKind(node, LIT_STRING);
}

// The method a call `recv.name(...)` reaches when recv's class is known
// (the same look-up as the call lowering's), else null.
const AstNode* ResolvedMethodOfCall(const AstNode* node, const LocalScope* scope) {
    // Covers a plain name as receiver. A chained receiver or ?. gives null, and the caller falls
    // back on the static type.
    if (node == nullptr || node->type != AST_CALL || node->call.callee == nullptr) return nullptr;
    const AstNode* callee = node->call.callee;
    if (callee->type != AST_MEMBER || callee->member.safeAccess ||
        callee->member.object == nullptr || callee->member.object->type != AST_IDENTIFIER ||
        !IsLiteralOfKind(callee->member.name, LIT_STRING))
        return nullptr;
    const AstNode* object = callee->member.object;
    const char* cls = ReceiverClassName(object, scope);
    // The current class is used for `this` only when no local has that name, as a local would be
    // the real receiver.
    if (cls == nullptr && FindLocalSlot(scope, object->identifier.name) < 0 && IsThisNode(object))
        cls = JitCurrentClassName();
    if (cls == nullptr) return nullptr;
    const AstNode* method = JitMethodInHierarchy(cls, callee->member.name->literal.text);
    return method != nullptr && method->type == AST_FUNCTION ? method : nullptr;
}

// True when the operand may hold something other than a char, int, float or bool, for which a
// register comparison or arithmetic would be wrong. A declared method result or field type
// replaces the static type. A type of which nothing is known counts as scalar here.
bool IsNonScalarOperand(const AstNode* node, const LocalScope* scope) {
    if (IsLiteralOfKind(node, LIT_NIL)) return false;
    uint32_t m = StaticMask(node);
    // A call of a known method has the method's declared result.
    if (const AstNode* method = ResolvedMethodOfCall(node, scope))
        m = uint32_t(method->function.returnType);
    // A field of a known class has its declared type.
    if (node != nullptr && node->type == AST_MEMBER && !node->member.safeAccess &&
        node->member.object != nullptr && node->member.object->type == AST_IDENTIFIER &&
        IsLiteralOfKind(node->member.name, LIT_STRING)) {
        const char* field = node->member.name->literal.text;
        const char* cls = IsThisNode(node->member.object)
                              ? nullptr
                              : ReceiverClassName(node->member.object, scope);
        TypeMask t = IsThisNode(node->member.object) ? JitClassFieldType(field)
                     : cls != nullptr                ? JitFieldTypeInHierarchy(cls, field)
                                                     : 0;
        if (t != 0) m = uint32_t(t);
    }
    // The unknown bit beside known kinds (a local also given a value of
    // unknown type) adds no kind: the lowering keeps the local's own.
    return (m & ~uint32_t(TYPE_UNUSED)) != 0 &&
           (m & ~(kScalarMask | uint32_t(TYPE_UNUSED) | uint32_t(PARAM_OPTIONAL))) != 0;
}

// One float factor is enough, because LowerFloatOperand converts the other.
bool IsFloatProduct(AstNode* node, const LocalScope* scope) {
    return node != nullptr && node->type == AST_BINARY && node->binary.op == TOK_STAR &&
           (IsFloatExpr(node->binary.left, scope) || IsFloatExpr(node->binary.right, scope));
}

int32_t LowerFloatOperand(AstNode* node, Chunk* chunk, const LocalScope* scope, int32_t* counter) {
    int32_t r = LowerExpressionToIr(node, chunk, scope, counter);
    return EnsureFloatExpr(node, r, scope, chunk, counter);
}

// Both operands reduced to 0 or 1 so that the value is a real bool.
int32_t LowerLogical(AstNode* node, Chunk* chunk, const LocalScope* scope, int32_t* counter) {
    bool isAnd = node->binary.op == TOK_AND;
    AstNode* left = node->binary.left;
    AstNode* right = node->binary.right;
    if (IsFloatExpr(left, scope) || IsFloatExpr(right, scope))
        JitRefuse("&&/|| on a float operand");
    // The interpreter yields the right operand itself, which is a bool only
    // when the operand is one.
    if (StaticMask(right) != TYPE_BOOL || StaticMask(left) != TYPE_BOOL)
        JitRefuse("&&/|| on a non-bool operand (the interpreter yields the operand's value)");
    // The left value decides whether the right one runs. With true && false, r starts at 0, the
    // left test passes, the right is evaluated, and r stays 0. With a false left the jump skips
    // the right operand and keeps that first 0.
    int32_t a = LowerExpressionToIr(left, chunk, scope, counter);
    int32_t r = NextReg(counter);
    int32_t z = NextReg(counter);
    EmitImm8(chunk, z, 0);
    EmitImm8(chunk, r, isAnd ? 0 : 1);
    // The jump is taken when the test fails: for && when a is 0, for || when a is not 0. In both
    // cases r already holds the final result.
    uint32_t p = EmitCmpJump(chunk, JIT_CMP_JUMP, a, z, isAnd ? JIT_NEQ : JIT_EQ);
    int32_t b = LowerExpressionToIr(right, chunk, scope, counter);
    // Needed for ||, where r still holds the 1 meant for the skipped case.
    EmitImm8(chunk, r, 0);
    uint32_t q = EmitCmpJump(chunk, JIT_CMP_JUMP, b, z, JIT_NEQ);
    EmitImm8(chunk, r, 1);
    PatchIrJump(chunk, q);
    // Both jumps land here, after the last write to r.
    PatchIrJump(chunk, p);
    return r;
}

// Replaces division or remainder by a constant with shifts or a multiplication. The caller must
// have ruled out 0 and INT64_MIN, and op must be JIT_DIV or JIT_MOD. Results round toward zero, as
// integer division does in C++.
int32_t LowerConstantDivision(int32_t op, int64_t c, AstNode* left, Chunk* chunk,
                              const LocalScope* scope, int32_t* counter) {
    int32_t x = LowerExpressionToIr(left, chunk, scope, counter);
    // The limit is 128 because c - 1 has to fit a signed immediate byte, and 127 is the largest
    // that does.
    if (c >= 2 && c <= 128 && (c & (c - 1)) == 0) {
        int k = 0;
        while ((int64_t(1) << k) != c) k++;
        // t = c - 1 for a negative x, else 0: both results round toward zero.
        int32_t t = NextReg(counter);
        // An arithmetic shift by 63 gives -1 for a negative x and 0 otherwise; the AND turns -1
        // into c - 1.
        EmitOp4(chunk, JIT_ARITH_IMM8, t, JIT_SHR, x, 63);
        EmitOp4(chunk, JIT_ARITH_IMM8, t, JIT_AND, t, int32_t(c - 1));
        if (op == JIT_DIV) {
            // For -7 / 4, t is 3, the sum is -4, and shifting by 2 gives -1. Shifting -7 directly
            // would give -2.
            EmitOp4(chunk, JIT_ARITH_II, t, JIT_ADD, x, t);
            EmitOp4(chunk, JIT_ARITH_IMM8, t, JIT_SHR, t, k);
            return t;
        }
        int32_t u = NextReg(counter);
        // For -7 % 4, t is 3: (-7 + 3) & 3 is 0, and taking t off again gives -3, with the sign of
        // the dividend. For 7, t is 0 and the result is 3.
        EmitOp4(chunk, JIT_ARITH_II, u, JIT_ADD, x, t);
        EmitOp4(chunk, JIT_ARITH_IMM8, u, JIT_AND, u, int32_t(c - 1));
        EmitOp4(chunk, JIT_ARITH_II, u, JIT_SUB, u, t);
        return u;
    }
    // The multiplier method does not cover these divisors. Dividing by 1 returns x's own register,
    // which may be a local's; a remainder by either is 0.
    if (c == -1 || c == 1) {
        if (op == JIT_DIV && c == 1) return x;
        int32_t t = NextReg(counter);
        if (op == JIT_DIV)
            EmitOp2(chunk, JIT_NEG_I, t, x);
        else
            EmitImm8(chunk, t, 0);
        return t;
    }
    int64_t magic = 0;
    int32_t s = 0;
    SignedDivisionMagic(c, &magic, &s);
    int32_t m = NextReg(counter);
    EmitIrByte(chunk, JIT_IMM);
    EmitIrReg(chunk, m);
    EmitIrU64(chunk, uint64_t(magic));
    int32_t q = NextReg(counter);
    // Takes the high 64 bits of the signed product. For 100 / 7 the multiplier is
    // 0x4924924924924925 with shift 1: the high half is 28, and the shift leaves 14.
    EmitOp3(chunk, JIT_MULHI, q, x, m);
    // A multiplier of 2^63 or more reads as negative, which makes the high half too small by x;
    // adding x corrects it. A negative divisor has the opposite case below. For 9 / -3 the high
    // half is 2, minus 9 is -7, the shift gives -4 and the sign step -3.
    if (magic < 0 && c > 0) EmitOp4(chunk, JIT_ARITH_II, q, JIT_ADD, q, x);
    if (magic > 0 && c < 0) EmitOp4(chunk, JIT_ARITH_II, q, JIT_SUB, q, x);
    if (s > 0) EmitOp4(chunk, JIT_ARITH_IMM8, q, JIT_SHR, q, s);
    int32_t t = NextReg(counter);
    // Adds 1 to a negative quotient, since the shifts round down. For -100 / 7 the high half is
    // -29, the shift gives -15, and this step makes it -14. The AND is needed because the shift
    // yields -1, not 1.
    EmitOp4(chunk, JIT_ARITH_IMM8, t, JIT_SHR, q, 63);
    EmitOp4(chunk, JIT_ARITH_IMM8, t, JIT_AND, t, 1);
    EmitOp4(chunk, JIT_ARITH_II, q, JIT_ADD, q, t);
    if (op == JIT_DIV) return q;
    // The remainder is x - q * c: for 100 % 7, 100 - 14 * 7 = 2. The multiplication uses the
    // immediate form when c fits a signed byte.
    int32_t p = NextReg(counter);
    if (c >= -128 && c <= 127) {
        EmitOp4(chunk, JIT_ARITH_IMM8, p, JIT_MUL, q, int32_t(c));
    } else {
        int32_t kreg = NextReg(counter);
        EmitImm(chunk, kreg, c);
        EmitOp4(chunk, JIT_ARITH_II, p, JIT_MUL, q, kreg);
    }
    int32_t r = NextReg(counter);
    EmitOp4(chunk, JIT_ARITH_II, r, JIT_SUB, x, p);
    return r;
}

// The cases are tried in order and the order matters. Nil tests and string operands must be taken
// out before the scalar check, which would refuse strings, and the constant forms come before the
// general one, which would accept them less efficiently.
int32_t LowerBinary(AstNode* node, Chunk* chunk, const LocalScope* scope, int32_t* counter) {
    AstNode* left = node->binary.left;
    AstNode* right = node->binary.right;
    int32_t token = node->binary.op;
    if (left == nullptr || right == nullptr)
        return LowerRefused("operator has no JIT lowering", chunk, counter);
    // 1. A parameter compared with nil: native parameters are never nil.
    if (token == TOK_EQ || token == TOK_NE) {
        bool nilLeft = IsLiteralOfKind(left, LIT_NIL), nilRight = IsLiteralOfKind(right, LIT_NIL);
        if ((nilLeft && IsParameterName(right, scope)) ||
            (nilRight && IsParameterName(left, scope))) {
            // The operand is not lowered at all: `p == nil` becomes the constant 0 and `p != nil`
            // the constant 1.
            int32_t t = NextReg(counter);
            EmitImm8(chunk, t, token == TOK_EQ ? 0 : 1);
            return t;
        }
    }
    // 2. Concatenation.
    if (IsStringConcat(node)) {
        if (!g_jitLowering.allocationAllowed)
            return LowerRefused(
                "string concatenation is only JIT-lowered as a local initializer or a "
                "return value",
                chunk, counter);
        // The permission is used up here, so an allocation deeper in the operands is not covered
        // by it; LowerConcatOperand grants it again for calls that return a new object.
        g_jitLowering.allocationAllowed = 0;
        return LowerStringConcat(node, chunk, scope, counter);
    }
    int32_t cmp = CompareOp(token);
    // 3. String comparison through the generic helper.
    if (cmp >= 0 && IsStringLike(left, scope) && IsStringLike(right, scope)) {
        bool ownedA = false, ownedB = false;
        int32_t a = LowerConcatOperand(left, chunk, scope, counter, &ownedA);
        int32_t b = LowerConcatOperand(right, chunk, scope, counter, &ownedB);
        int32_t c = NextReg(counter);
        // The helper takes the comparison code as a value in a register, not as an operand byte.
        EmitImm8(chunk, c, cmp);
        int32_t d = NextReg(counter);
        EmitOp4(chunk, JIT_HELPER3, d, a, b, c);
        // The helper's number follows the four registers as a separate byte.
        EmitIrByte(chunk, 12);
        // The comparison has already been made, so the temporaries can go.
        if (ownedA) EmitReleaseLocal(chunk, a, counter);
        if (ownedB) EmitReleaseLocal(chunk, b, counter);
        return d;
    }
    // 4. Scalars only.
    if (IsNonScalarOperand(left, scope) || IsNonScalarOperand(right, scope))
        return LowerRefused(
            "operator on a non-scalar operand (string/array/object comparison beyond "
            "string==string)",
            chunk, counter);
    // 5. Logical operators.
    if (token == TOK_AND || token == TOK_OR) return LowerLogical(node, chunk, scope, counter);
    // -1 for comparisons and other tokens; the general form below uses it to tell arithmetic from
    // comparison.
    int32_t op = BinaryArithOp(token);
    bool isFloat = IsFloatExpr(left, scope) || IsFloatExpr(right, scope);
    // 7. Fused multiply-add.
    if (token == TOK_PLUS && isFloat) {
        AstNode* product = nullptr;
        AstNode* addend = nullptr;
        // In a * b + c * d the left product is fused and the right one is computed on its own as
        // the addend. Being rounded once, a fused result can differ in the last bit from a
        // separate multiply and add.
        if (IsFloatProduct(left, scope)) {
            product = left;
            addend = right;
        } else if (IsFloatProduct(right, scope)) {
            product = right;
            addend = left;
        }
        if (product != nullptr) {
            int32_t x = LowerFloatOperand(product->binary.left, chunk, scope, counter);
            int32_t y = LowerFloatOperand(product->binary.right, chunk, scope, counter);
            int32_t z = LowerFloatOperand(addend, chunk, scope, counter);
            int32_t d = NextReg(counter);
            EmitOp4(chunk, JIT_FFMA, d, x, y, z);
            return d;
        }
    }
    // 8. Integer constant right operand.
    int64_t c = 0;
    if (op >= 0 && !isFloat && IsLiteralOfKind(right, LIT_INT) && IntLiteralValue(right, &c)) {
        bool division = op == JIT_DIV || op == JIT_MOD;
        // Zero has no multiplier, as SignedDivisionMagic would take a remainder by zero. It goes
        // to the immediate form instead, and INT64_MIN to the general one.
        if (division && c != 0 && c != INT64_MIN)
            return LowerConstantDivision(op, c, left, chunk, scope, counter);
        if (c >= -128 && c <= 127) {
            int32_t x = LowerExpressionToIr(left, chunk, scope, counter);
            // A new register, since x may be a local that must keep its value.
            int32_t d = NextReg(counter);
            EmitOp4(chunk, JIT_ARITH_IMM8, d, op, x, int32_t(c));
            return d;
        }
    }
    // 9. General form.
    int32_t a = 0, b = 0;
    // For arithmetic cmp is -1, so both sides are lowered as plain values.
    LowerComparedOperands(cmp, left, right, chunk, scope, counter, &a, &b);
    if (isFloat) {
        a = EnsureFloatExpr(left, a, scope, chunk, counter);
        b = EnsureFloatExpr(right, b, scope, chunk, counter);
    }
    if (op >= 0) {
        int32_t locals = g_jitLowering.localCount;
        // Gives back temporaries at the top of the register stack, b first because it was taken
        // last. With 3 locals, a = 3, b = 4 and the counter at 5, the result goes to 3 and the
        // counter ends at 4. Registers below localCount are locals and must not be reused. Without
        // this, long expressions would run out of registers.
        if (b >= locals && b + 1 == *counter) *counter = b;
        int32_t d = (a >= locals && a + 1 == *counter) ? a : *counter;
        *counter = d + 1;
        EmitOp4(chunk, isFloat ? JIT_ARITH_FF : JIT_ARITH_II, d, op, a, b);
        return d;
    }
    if (cmp >= 0) {
        int32_t t = NextReg(counter);
        EmitImm8(chunk, t, 0);
        // Skips the write of 1 when the comparison fails, leaving the 0 set before it.
        uint32_t p = EmitCmpJump(chunk, isFloat ? JIT_FCMP_JUMP : JIT_CMP_JUMP, a, b, uint8_t(cmp));
        EmitImm8(chunk, t, 1);
        PatchIrJump(chunk, p);
        return t;
    }
    return LowerRefused("operator has no JIT lowering", chunk, counter);
}

// Needs a plain name before the dot and a class known while lowering, because the field is looked
// up in that class's declaration. Chains such as a.b.c are refused.
int32_t LowerMember(AstNode* node, Chunk* chunk, const LocalScope* scope, int32_t* counter) {
    if (node->member.safeAccess) return LowerRefused("?. is interpreter-only", chunk, counter);
    if (node->member.object == nullptr || node->member.object->type != AST_IDENTIFIER ||
        !IsLiteralOfKind(node->member.name, LIT_STRING))
        return LowerRefused(kMemberReason, chunk, counter);
    const char* field = node->member.name->literal.text;
    if (IsThisNode(node->member.object)) {
        TypeMask t = JitClassFieldType(field);
        // A field the class look-up does not know falls back on the type attached to the node.
        if (t == 0) t = StaticMask(node);
        return LowerFieldRead(nullptr, nullptr, field, t, chunk, scope, counter);
    }
    const char* cls = ReceiverClassName(node->member.object, scope);
    if (cls == nullptr) return LowerRefused(kMemberReason, chunk, counter);
    return LowerFieldRead(node->member.object->identifier.name, cls, field,
                          JitFieldTypeInHierarchy(cls, field), chunk, scope, counter);
}

// Where ++ or -- writes its result: a local, or a float or int/char field
// of this or of a typed local; false after a refusal.
bool StoreStepResult(AstNode* operand, int32_t t, bool f, Chunk* chunk, const LocalScope* scope) {
    const char* receiver = nullptr;
    const char* cls = nullptr;
    const char* field = nullptr;
    TypeMask type = 0;
    if (operand->type == AST_IDENTIFIER) {
        // A bare name gets here when it is not a local, so it is looked up as a field of the
        // current class.
        field = operand->identifier.name;
        type = JitClassFieldType(field);
    } else if (operand->type == AST_MEMBER && !operand->member.safeAccess &&
               operand->member.object != nullptr &&
               operand->member.object->type == AST_IDENTIFIER &&
               IsLiteralOfKind(operand->member.name, LIT_STRING)) {
        field = operand->member.name->literal.text;
        if (IsThisNode(operand->member.object)) {
            type = JitClassFieldType(field);
        } else {
            receiver = operand->member.object->identifier.name;
            cls = ReceiverClassName(operand->member.object, scope);
            if (cls != nullptr) type = JitFieldTypeInHierarchy(cls, field);
        }
    }
    const uint32_t m = uint32_t(type) & ~uint32_t(PARAM_OPTIONAL);
    // A char plus one is an int: only an int field keeps its kind.
    const uint8_t tag = m == TYPE_INT ? JIT_TAG_INT : 0;
    // Refuses a field that could not be resolved, a receiver of unknown class, and a field whose
    // declared type differs from the kind of the new value. With a non-float value only an int
    // field passes, because the other kinds have tag 0.
    if (field == nullptr || (receiver != nullptr && cls == nullptr) ||
        (f ? m != TYPE_FLOAT : tag == 0)) {
        JitRefuse("++/-- on an unsupported operand");
        return false;
    }
    const uint64_t h = HashName(field);
    // No receiver means the field belongs to `this`; those instructions carry the field's hash but
    // no class hash.
    if (receiver == nullptr) {
        if (f) {
            EmitRegHash(chunk, JIT_STORE_THIS_F, t, h);
        } else {
            EmitOp2(chunk, JIT_STORE_THIS, t, tag);
            EmitIrU64(chunk, h);
        }
        return true;
    }
    const int32_t e = FindLocalSlot(scope, receiver);
    if (f) {
        EmitOp2(chunk, JIT_STORE_OBJ_F, e, t);
    } else {
        EmitOp3(chunk, JIT_STORE_OBJ, e, t, tag);
    }
    // Class hash first, then field hash, for the float and the tagged form alike.
    EmitIrU64(chunk, HashName(cls));
    EmitIrU64(chunk, h);
    return true;
}

// A copy of index x in a fresh register, counted from the end when negative,
// as the interpreter reads it.
int32_t NormaliseIndex(int32_t base, int32_t x, Chunk* chunk, int32_t* counter) {
    // The copy protects a local used as index: the addition below would otherwise change the
    // variable itself.
    int32_t y = NextReg(counter);
    EmitOp2(chunk, JIT_MOV, y, x);
    int32_t z = NextReg(counter);
    EmitImm8(chunk, z, 0);
    // Skips the addition when y is not negative. For length 5, index -1 becomes 4, while -6
    // becomes -1 and is left for the bounds check that LowerIndex emits next.
    uint32_t p = EmitCmpJump(chunk, JIT_CMP_JUMP, y, z, JIT_LT);
    int32_t n = NextReg(counter);
    EmitOp2(chunk, JIT_LEN, n, base);
    EmitOp4(chunk, JIT_ARITH_II, y, JIT_ADD, y, n);
    PatchIrJump(chunk, p);
    return y;
}

}  // namespace

// Returns the index ready for a bounds check. The result is the local's own register when the
// index is a local marked nonNegative, so it must not be written to; otherwise it is the copy made
// by NormaliseIndex. Comparing x with the slot makes sure the name really was lowered as that
// local.
int32_t LowerElementIndex(int32_t base, AstNode* index, Chunk* chunk, const LocalScope* scope,
                          int32_t* counter) {
    int32_t x = LowerExpressionToIr(index, chunk, scope, counter);
    // A counter that cannot be negative needs no counting from the end.
    const bool nonNegative = index->type == AST_IDENTIFIER &&
                             x == FindLocalSlot(scope, index->identifier.name) &&
                             x < JIT_MAX_VREGS && g_jitLowering.slots[x].nonNegative;
    return nonNegative ? x : NormaliseIndex(base, x, chunk, counter);
}

namespace {

// Picks a load instruction from the static type of the base: block, string, or array of int,
// float, char or bool. After a refusal it goes on with harmless operands so that the IR keeps its
// shape.
int32_t LowerIndex(AstNode* node, Chunk* chunk, const LocalScope* scope, int32_t* counter) {
    // The marks are read and cleared before the base and the index are lowered, so they apply to
    // this read and not to one nested in it, such as b[i] in a[b[i]].
    const bool truthUse = node == g_jitLowering.truthUse;
    const bool wordUse = node == g_jitLowering.wordUse;
    g_jitLowering.truthUse = nullptr;
    g_jitLowering.wordUse = nullptr;
    int32_t t = NextReg(counter);
    if (node->index.safeAccess) JitRefuse("?.[ ] is interpreter-only");
    AstNode* object = node->index.object;
    AstNode* index = node->index.index;
    int32_t base = LowerIndexBase(object, chunk, scope, counter);
    if (base < 0) {
        JitRefuse("indexing an unsupported base");
        base = 0;
    }
    if (IsFloatExpr(index, scope)) JitRefuse("float array index");
    uint32_t m = StaticMask(object);
    bool isString = m == TYPE_STRING;
    // What remains of the low 16 bits without the array bit is the element kind; 0 means it is
    // unknown.
    uint32_t e = m & 0xFFFFu & ~uint32_t(TYPE_ARRAY);
    if (!isString) {
        if (e == 0) JitRefuse("indexing an array of unknown element type");
    }
    if (m & TYPE_BLOCK) {
        int32_t x = LowerExpressionToIr(index, chunk, scope, counter);
        int32_t w = BlockElementWidth(object, scope);
        // HoistLoopBlocks has put this block's pointer and length in registers for the current
        // loop, and the load takes them from there. It hoists byte-wide blocks, hence the width
        // test.
        if (w == 1 && base < JIT_MAX_VREGS &&
            g_jitLowering.slots[base].hoistPointer != JIT_NO_HOIST) {
            EmitOp4(chunk, JIT_BLOCK_LDH, t, base, g_jitLowering.slots[base].hoistPointer,
                    g_jitLowering.slots[base].hoistLength);
            EmitIrReg(chunk, x);
            EmitIrByte(chunk, 1);
        } else {
            EmitOp4(chunk, JIT_BLOCK_LD, t, base, x, w);
        }
        return t;
    }
    if (!isString && !(m & TYPE_ARRAY)) {
        JitRefuse("indexing an unsupported base");
    } else if (!isString && e != 0 && e != TYPE_INT && e != TYPE_FLOAT && e != TYPE_CHAR &&
               e != TYPE_BOOL) {
        // Strings, arrays and objects held in an array are Values, not integers.
        JitRefuse("indexing an array whose elements are not int/float/char/bool");
    }
    // The two choices must stay in step: constOp takes the index as an operand byte, regOp takes
    // it from a register, and both must read the same element kind.
    uint8_t constOp = isString           ? JIT_LOAD_STRC
                      : (m & TYPE_FLOAT) ? JIT_LOAD_FARRC
                      : e == TYPE_INT    ? JIT_LOAD_IARRC
                                         : JIT_LOAD_ARRC;
    uint8_t regOp = isString           ? JIT_LOAD_STR
                    : (m & TYPE_FLOAT) ? JIT_LOAD_FARR
                    : e == TYPE_INT    ? JIT_LOAD_IARR
                                       : JIT_LOAD_ARR;
    // A char or bool element: nil (a gap) has no untagged form, so the word
    // is read raw for the uses that can tell nil apart, and any other use
    // stays interpreted.
    const uint32_t tagged = regOp == JIT_LOAD_ARR ? e : 0;
    const bool truth = tagged == TYPE_CHAR && truthUse;
    if (tagged) {
        if (truth || wordUse) {
            // The int load delivers the stored word with its tag still on, which
            // LowerWordOperand's callers and the truth test below depend on.
            constOp = JIT_LOAD_IARRC;
            regOp = JIT_LOAD_IARR;
        } else {
            JitRefuse(
                "char/bool element used other than as a condition, '!' operand or == / != "
                "operand (a gap holds nil)");
        }
    }
    int64_t constant = 0;
    // A literal from 0 to 255 fits an operand byte and cannot be negative, so it needs neither an
    // index register nor counting from the end.
    if (IsLiteralOfKind(index, LIT_INT) && IntLiteralValue(index, &constant) && constant >= 0 &&
        constant <= 255) {
        EmitOp2(chunk, JIT_BOUNDS_CHECKC, base, int32_t(constant));
        EmitOp3(chunk, constOp, t, base, int32_t(constant));
    } else {
        int32_t y = LowerElementIndex(base, index, chunk, scope, counter);
        // The check has to come before the load, and it must test the adjusted index y, not the
        // original.
        EmitOp2(chunk, JIT_BOUNDS_CHECK, base, y);
        EmitOp3(chunk, regOp, t, base, y);
    }
    if (!truth) return t;
    // The truth of a char word, non-zero when it is true: tagged (bit 0) and
    // not NUL.  A cell (tag 0, nil) is false.
    const int32_t u = NextReg(counter);
    const int32_t d = NextReg(counter);
    // Multiplies the character by its tag bit. The word 263 ('A') gives 65 * 1 = 65, NUL (word 3)
    // gives 0 * 1 = 0, and a gap has bit 0 clear and gives 0 whatever its other bits are.
    EmitOp4(chunk, JIT_ARITH_IMM8, u, JIT_AND, t, 1);
    EmitOp4(chunk, JIT_ARITH_IMM8, d, JIT_SHR, t, 2);
    EmitOp4(chunk, JIT_ARITH_II, d, JIT_MUL, d, u);
    return d;
}

// The value goes to a new register even when nothing is converted, so the result does not share a
// register with a local. The Float bit of the target is tested first and wins over other kinds.
int32_t LowerCast(AstNode* node, Chunk* chunk, const LocalScope* scope, int32_t* counter) {
    AstNode* operand = node->cast.operand;
    int32_t o = LowerExpressionToIr(operand, chunk, scope, counter);
    bool f = IsFloatExpr(operand, scope);
    int32_t t = NextReg(counter);
    uint32_t target = uint32_t(node->cast.targetType);
    if (target & TYPE_FLOAT) {
        EmitOp2(chunk, f ? JIT_FMOV : JIT_I2F, t, o);
    } else if (target & (TYPE_CHAR | TYPE_INT | TYPE_BOOL)) {
        EmitOp2(chunk, f ? JIT_F2I : JIT_MOV, t, o);
    } else {
        if (f) JitRefuse("cast of a float to a non-numeric type");
        EmitOp2(chunk, JIT_MOV, t, o);
    }
    return t;
}

// Both arms write the same register r, which is taken before anything else so that it lies below
// the temporaries of the condition and the arms.
int32_t LowerTernary(AstNode* node, Chunk* chunk, const LocalScope* scope, int32_t* counter) {
    TernaryNode* tn = &node->ternary;
    // One float arm makes the whole value a float; IsFloatExpr answers the same way for the node,
    // and the two must agree or later code would misread r.
    bool isFloat = IsFloatExpr(tn->thenValue, scope) || IsFloatExpr(tn->elseValue, scope);
    CheckScalarCondition(tn->condition, "float ternary condition", scope);
    int32_t r = NextReg(counter);
    int32_t c = LowerExpressionToIr(tn->condition, chunk, scope, counter);
    uint32_t p = EmitFalseJump(chunk, c, counter);
    // The arms never both run, so each starts from the same register number. Their temporaries
    // overlap, and the counter is finally set back to r + 1.
    int32_t branch = *counter;
    int32_t v = LowerExpressionToIr(tn->thenValue, chunk, scope, &branch);
    if (isFloat) v = EnsureFloatExpr(tn->thenValue, v, scope, chunk, &branch);
    EmitOp2(chunk, isFloat ? JIT_FMOV : JIT_MOV, r, v);
    uint32_t j = EmitIrJump(chunk);
    // The false jump lands after the jump that ends the first arm, at the start of the second.
    PatchIrJump(chunk, p);
    branch = *counter;
    v = LowerExpressionToIr(tn->elseValue, chunk, scope, &branch);
    if (isFloat) v = EnsureFloatExpr(tn->elseValue, v, scope, chunk, &branch);
    EmitOp2(chunk, isFloat ? JIT_FMOV : JIT_MOV, r, v);
    PatchIrJump(chunk, j);
    *counter = r + 1;
    return r;
}

// Handles a plain `=` to a local and returns the local's own register as the value. Compound
// assignments and other targets are refused here.
int32_t LowerAssignValue(AstNode* node, Chunk* chunk, const LocalScope* scope, int32_t* counter) {
    AstNode* target = node->assign.target;
    if (node->assign.op != TOK_ASSIGN || target == nullptr || target->type != AST_IDENTIFIER)
        return LowerRefused("expression has no JIT lowering", chunk, counter);
    int32_t s = FindLocalSlot(scope, target->identifier.name);
    if (s < 0) return LowerRefused("expression has no JIT lowering", chunk, counter);
    // Overwriting the slot would lose the reference it owns without releasing it.
    if (s < JIT_MAX_VREGS && g_jitLowering.slots[s].owned) {
        JitRefuse("assignment to a local holding an owned buffer");
        return s;
    }
    // The flag in the result carries the value's kind and has to be read before the mask strips
    // it.
    int32_t r = LowerTypedExpr(node->assign.value, chunk, scope, counter);
    bool floatLocal = s < JIT_MAX_VREGS && g_jitLowering.slots[s].isFloat;
    bool floatValue = (r & JIT_FLOAT_FLAG) != 0;
    r &= 0xFF;
    if (floatLocal && !floatValue) {
        EmitOp2(chunk, JIT_I2F, s, r);
    } else if (!floatLocal && floatValue) {
        // A slot is either float or not for the whole function, so a float cannot be stored in an
        // integer local; the opposite case converts.
        JitRefuse("assignment changes a local's numeric type");
    } else if (r != s) {
        EmitOp2(chunk, floatLocal ? JIT_FMOV : JIT_MOV, s, r);
    }
    return s;
}

// Creates the array through a helper that takes its arguments in registers, then stores the
// elements one by one with the constant index forms.
int32_t LowerArrayLiteral(AstNode* node, Chunk* chunk, const LocalScope* scope, int32_t* counter) {
    if (!IsTypedArrayLiteral(node) || !g_jitLowering.allocationAllowed)
        return LowerRefused(
            "array literal is only JIT-lowered as `let a = [..]` for a homogeneous "
            "int/float/char/bool array",
            chunk, counter);
    // Withdrawn before the elements are lowered, so an element cannot make an allocation of its
    // own under this permission.
    g_jitLowering.allocationAllowed = 0;
    bool isFloat = (uint32_t(node->staticType) & 0xFFFFu & ~uint32_t(TYPE_ARRAY)) == TYPE_FLOAT;
    int32_t count = node->array.count;
    int32_t c = NextReg(counter);
    EmitImm(chunk, c, count);
    int32_t k = NextReg(counter);
    EmitImm8(chunk, k, isFloat ? 4 : 8);
    int32_t z = NextReg(counter);
    EmitImm8(chunk, z, 0);
    int32_t a = NextReg(counter);
    EmitOp4(chunk, JIT_HELPER3, a, c, k, z);
    EmitIrByte(chunk, 11);
    for (int32_t i = 0; i < count; i++) {
        AstNode* element = node->array.elements[i];
        // Each element starts from the same register again, because its temporaries are dead once
        // it is stored. A long literal therefore needs no more registers than its most demanding
        // element.
        int32_t elementCounter = *counter;
        int32_t v = LowerExpressionToIr(element, chunk, scope, &elementCounter);
        if (isFloat) {
            v = EnsureFloatExpr(element, v, scope, chunk, &elementCounter);
        } else if (IsFloatExpr(element, scope)) {
            JitRefuse("float element in a non-float array literal");
        }
        // Indexes past 255 do not fit the constant forms.
        if (i > 255)
            JitRefuse(
                "array literal is only JIT-lowered as `let a = [..]` for a homogeneous "
                "int/float/char/bool array");
        // The mask keeps the operand a single byte after the refusal for indexes past 255; without
        // it EmitIrReg would refuse a second time.
        EmitOp2(chunk, JIT_BOUNDS_CHECKC, a, i & 0xFF);
        EmitOp3(chunk, isFloat ? JIT_STORE_FARRC : JIT_STORE_ARRC, a, i & 0xFF, v);
    }
    return a;
}

// The class is named by the hash of its name. No constructor call is emitted, which is why a class
// with a constructor is not accepted.
int32_t LowerNew(AstNode* node, Chunk* chunk, int32_t* counter) {
    const char* cls = ConstructorlessNewClass(node);
    if (cls == nullptr || !g_jitLowering.allocationAllowed)
        return LowerRefused(
            "new is only JIT-lowered as `let x = new C()` for a constructor-less class", chunk,
            counter);
    g_jitLowering.allocationAllowed = 0;
    int32_t t = NextReg(counter);
    EmitRegHash(chunk, JIT_NEW, t, HashName(cls));
    return t;
}

}  // namespace

// Drops the optional bit so that callers can compare the mask with one exact type. A null node
// gives 0, the same as a type of which nothing is known.
uint32_t StaticMask(const AstNode* node) {
    return node == nullptr ? 0 : uint32_t(node->staticType) & ~uint32_t(PARAM_OPTIONAL);
}

bool IsLiteralOfKind(const AstNode* node, int32_t kind) {
    return node != nullptr && node->type == AST_LITERAL && node->literal.kind == kind;
}

// `this` may come as its own node type or as a plain identifier, so both must be tested.
bool IsThisNode(const AstNode* node) {
    return node != nullptr && (node->type == AST_THIS || IsIdentifier(node, "this"));
}

bool IsIdentifier(const AstNode* node, const char* name) {
    return node != nullptr && node->type == AST_IDENTIFIER && node->identifier.name != nullptr &&
           std::strcmp(node->identifier.name, name) == 0;
}

// Also used to tell arithmetic from other operators: comparisons, && and || give -1.
int32_t BinaryArithOp(int32_t token) {
    switch (token) {
        case TOK_PLUS:
            return JIT_ADD;
        case TOK_MINUS:
            return JIT_SUB;
        case TOK_STAR:
            return JIT_MUL;
        case TOK_SLASH:
            return JIT_DIV;
        case TOK_PERCENT:
            return JIT_MOD;
        case TOK_CARET:
            return JIT_XOR;
        case TOK_PIPE:
            return JIT_OR;
        case TOK_AMP:
            return JIT_AND;
        case TOK_SHL:
            return JIT_SHL;
        case TOK_SHR:
            return JIT_SHR;
        case TOK_USHR:
            return JIT_USHR;
        default:
            return -1;
    }
}

// Jumps when reg holds 0, since the comparison with 0 then fails. The caller has to patch the
// returned position. It takes one register for the zero.
uint32_t EmitFalseJump(Chunk* chunk, int32_t reg, int32_t* counter) {
    int32_t z = NextReg(counter);
    EmitImm8(chunk, z, 0);
    return EmitCmpJump(chunk, JIT_CMP_JUMP, reg, z, JIT_NEQ);
}

// Emits the jump that leaves a condition when it is false and returns the placeholder to patch.
// Comparisons are folded into the jump, which saves building a 0/1 value and testing it.
uint32_t LowerFalseJump(AstNode* condition, Chunk* chunk, const LocalScope* scope,
                        int32_t* counter) {
    // A comparison of two scalars jumps on its own result: the jump when
    // false is what testing its 0/1 value against 0 would do.
    if (condition != nullptr && condition->type == AST_BINARY) {
        AstNode* left = condition->binary.left;
        AstNode* right = condition->binary.right;
        const int32_t cmp = CompareOp(condition->binary.op);
        // Nil, string pairs and non-scalar operands are left to LowerBinary, which folds them,
        // calls the helper or refuses; a direct comparison would only compare register contents.
        if (cmp >= 0 && left != nullptr && right != nullptr && !IsLiteralOfKind(left, LIT_NIL) &&
            !IsLiteralOfKind(right, LIT_NIL) &&
            !(IsStringLike(left, scope) && IsStringLike(right, scope)) &&
            !IsNonScalarOperand(left, scope) && !IsNonScalarOperand(right, scope)) {
            const bool isFloat = IsFloatExpr(left, scope) || IsFloatExpr(right, scope);
            int32_t a = 0, b = 0;
            LowerComparedOperands(cmp, left, right, chunk, scope, counter, &a, &b);
            if (isFloat) {
                a = EnsureFloatExpr(left, a, scope, chunk, counter);
                b = EnsureFloatExpr(right, b, scope, chunk, counter);
            }
            // The jump is taken when the comparison fails, so the condition code is passed on
            // without being inverted.
            return EmitCmpJump(chunk, isFloat ? JIT_FCMP_JUMP : JIT_CMP_JUMP, a, b, uint8_t(cmp));
        }
    }
    // A bool element is true only as the tagged true: a gap (nil) is false.
    if (TaggedElementKind(condition) == TYPE_BOOL) {
        const int32_t w = LowerWordOperand(condition, chunk, scope, counter);
        const int32_t z = NextReg(counter);
        EmitImm8(chunk, z, int32_t(VALUE_TRUE));
        return EmitCmpJump(chunk, JIT_CMP_JUMP, w, z, JIT_EQ);
    }
    // Reached by the remaining conditions, among them char elements, for which LowerTruthOperand
    // asks LowerIndex for a word reduced to zero or non-zero.
    int32_t r = LowerTruthOperand(condition, chunk, scope, counter);
    return EmitFalseJump(chunk, r, counter);
}

// Only refuses and emits nothing. A missing condition is accepted. The floatReason text lets each
// caller name the construct it was checking.
void CheckScalarCondition(AstNode* condition, const char* floatReason, const LocalScope* scope) {
    if (condition == nullptr) return;
    if (IsFloatExpr(condition, scope)) {
        JitRefuse(floatReason);
        return;
    }
    // Native code tests a register against 0; the interpreter's truth of a
    // string, array or object (empty or not) is something else.
    uint32_t m = StaticMask(condition);
    // Both an empty mask, where the kind is not known, and a mask with any kind besides char, int
    // and bool are refused.
    if ((m & 0xE7FFFFFFu) == 0 || (m & ~uint32_t(TYPE_CHAR | TYPE_INT | TYPE_BOOL)) != 0)
        JitRefuse("condition on a value that is not an int, char or bool");
}

// Parameters take the first slots: with two parameters, slots 0 and 1 are parameters and slot 2 is
// an ordinary local.
bool IsParameterName(const AstNode* node, const LocalScope* scope) {
    if (node == nullptr || node->type != AST_IDENTIFIER || g_jitLowering.function == nullptr)
        return false;
    int32_t slot = FindLocalSlot(scope, node->identifier.name);
    return slot >= 0 && slot < g_jitLowering.function->function.paramCount;
}

// Lowers any expression and returns the register with its value. That register can be a local's
// own, so callers must not write to it unless they know it is a temporary. A null node or a
// refused expression still yields a register holding a defined value, so callers need no error
// path.
int32_t LowerExpressionToIr(AstNode* node, Chunk* chunk, const LocalScope* scope,
                            int32_t* counter) {
    if (node == nullptr) return LowerPlaceholder(chunk, counter);
    switch (node->type) {
        case AST_LITERAL:
            return LowerLiteral(node, chunk, counter);
        case AST_IDENTIFIER:
            return LowerIdentifier(node, chunk, scope, counter);
        case AST_UNARY:
            return LowerUnary(node, chunk, scope, counter);
        case AST_BINARY:
            return LowerBinary(node, chunk, scope, counter);
        case AST_MEMBER:
            return LowerMember(node, chunk, scope, counter);
        case AST_INDEX:
            return LowerIndex(node, chunk, scope, counter);
        case AST_CAST:
            return LowerCast(node, chunk, scope, counter);
        case AST_TERNARY:
            return LowerTernary(node, chunk, scope, counter);
        case AST_ASSIGN:
            return LowerAssignValue(node, chunk, scope, counter);
        case AST_ARRAY:
            return LowerArrayLiteral(node, chunk, scope, counter);
        case AST_NEW:
            return LowerNew(node, chunk, counter);
        case AST_CALL:
            return LowerCall(node, chunk, scope, counter);
        default:
            return LowerRefused("expression has no JIT lowering", chunk, counter);
    }
}

// Adds the float flag above the register number. LowerAssignValue and EnsureFloatReg strip it
// again with 0xFF; the flagged number must not be used as a register before that.
int32_t LowerTypedExpr(AstNode* node, Chunk* chunk, const LocalScope* scope, int32_t* counter) {
    int32_t r = LowerExpressionToIr(node, chunk, scope, counter);
    return IsFloatExpr(node, scope) ? (r | JIT_FLOAT_FLAG) : r;
}

// A type whose values are floats: one with the Float bit, but for an array
// of floats, whose value is the array.
bool IsFloatValueMask(uint32_t m) {
    if ((m & ~uint32_t(PARAM_OPTIONAL)) == (TYPE_ARRAY | TYPE_FLOAT)) return false;
    return (m & TYPE_FLOAT) != 0;
}

// Predicts, without emitting IR, whether lowering the node leaves a float in its register.
// EnsureFloatExpr and the choice of instructions trust the answer, so a change in how a node is
// lowered has to be matched here. It can also refuse the function, on ?. accesses.
bool IsFloatExpr(AstNode* node, const LocalScope* scope) {
    if (node == nullptr) return false;
    switch (node->type) {
        case AST_BINARY: {
            int32_t op = node->binary.op;
            // Comparisons and logical operators yield 0 or 1 in an integer register even when
            // their operands are floats.
            if (CompareOp(op) >= 0 || op == TOK_AND || op == TOK_OR) return false;
            return IsFloatExpr(node->binary.left, scope) || IsFloatExpr(node->binary.right, scope);
        }
        case AST_UNARY:
            if (node->unary.op == TOK_NOT || node->unary.op == TOK_TILDE) return false;
            return IsFloatExpr(node->unary.operand, scope);
        case AST_LITERAL:
            return node->literal.kind == LIT_FLOAT;
        case AST_IDENTIFIER: {
            int32_t slot = FindLocalSlot(scope, node->identifier.name);
            // For a local the slot's own record decides, not the static type of the node.
            if (slot >= 0 && slot < JIT_MAX_VREGS) return g_jitLowering.slots[slot].isFloat != 0;
            return IsFloatValueMask(uint32_t(JitClassFieldType(node->identifier.name)));
        }
        case AST_CALL: {
            AstNode* callee = node->call.callee;
            if (callee == nullptr) return false;
            if (callee->type == AST_MEMBER) {
                if (callee->member.safeAccess) {
                    JitRefuse("?. is interpreter-only");
                    return false;
                }
                AstNode* object = callee->member.object;
                if (object == nullptr || object->type != AST_IDENTIFIER ||
                    !IsLiteralOfKind(callee->member.name, LIT_STRING))
                    return IsFloatValueMask(StaticMask(node));
                const char* member = callee->member.name->literal.text;
                const char* cls = ReceiverClassName(object, scope);
                // With no typed local as receiver, the name may be `this` or `super`, both looked
                // up from the current class, or the name of a class itself.
                if (cls == nullptr && FindLocalSlot(scope, object->identifier.name) < 0) {
                    if (IsThisNode(object) || IsIdentifier(object, "super"))
                        cls = JitCurrentClassName();
                    else if (JitIsKnownClass(object->identifier.name))
                        cls = object->identifier.name;
                }
                AstNode* method = cls != nullptr ? JitMethodInHierarchy(cls, member) : nullptr;
                // The test for -1 has to come first: as an unsigned mask it has all bits set, so
                // the Float bit would seem present.
                if (method != nullptr && method->type == AST_FUNCTION)
                    return method->function.returnType != -1 &&
                           IsFloatValueMask(uint32_t(method->function.returnType));
                // Intrinsics are tried before the builtin match, and only for calls of up to three
                // arguments. In both look-ups a result of 1 stands for float.
                if (node->call.argCount <= 3) {
                    const JitIntrinsic* row = FindJitIntrinsic(
                        object->identifier.name, member, node->call.argCount, node->call.args);
                    if (row != nullptr) return IntrinsicResultKind(row) == 1;
                }
                uint8_t kinds[6];
                int32_t mi, me;
                uint32_t hm, hf;
                return MatchJitBuiltinCall(node, scope, kinds, &mi, &me, &hm, &hf) == 1;
            }
            if (callee->type == AST_IDENTIFIER) {
                if (IsIdentifier(callee, "len") && node->call.argCount == 1) return false;
                AstNode* target = node->call.target;
                bool function = target != nullptr && target->type == AST_FUNCTION;
                if (!function) {
                    if (node->call.argCount != 1) return false;
                    // A call whose target is not a known function counts as float only when it is
                    // the conversion float(x).
                    return IsIdentifier(callee, "float");
                }
                return target->function.returnType != -1 &&
                       IsFloatValueMask(uint32_t(target->function.returnType));
            }
            return IsFloatValueMask(StaticMask(node));
        }
        case AST_ARRAY:
            return false;
        case AST_MEMBER: {
            if (node->member.safeAccess) {
                JitRefuse("?. is interpreter-only");
                return false;
            }
            const char* cls = ReceiverClassName(node->member.object, scope);
            // The declared field type takes precedence over the static type when the receiver's
            // class is known.
            if (cls != nullptr && IsLiteralOfKind(node->member.name, LIT_STRING))
                return IsFloatValueMask(
                    uint32_t(JitFieldTypeInHierarchy(cls, node->member.name->literal.text)));
            return IsFloatValueMask(StaticMask(node));
        }
        case AST_INDEX: {
            if (node->index.safeAccess) {
                JitRefuse("?.[ ] is interpreter-only");
                return false;
            }
            uint32_t m = StaticMask(node->index.object);
            // An element of a string or of a block is loaded as an integer, so only arrays with
            // the Float bit give floats.
            return m != TYPE_STRING && (m & TYPE_FLOAT) && !(m & TYPE_BLOCK);
        }
        case AST_CAST:
            return IsFloatValueMask(uint32_t(node->cast.targetType));
        case AST_TERNARY:
            // Either arm suffices, matching LowerTernary, which converts the other one.
            return IsFloatExpr(node->ternary.thenValue, scope) ||
                   IsFloatExpr(node->ternary.elseValue, scope);
        case AST_ASSIGN: {
            AstNode* target = node->assign.target;
            if (target == nullptr || target->type != AST_IDENTIFIER) return false;
            int32_t slot = FindLocalSlot(scope, target->identifier.name);
            // The value of an assignment is the local's register, so it has the local's kind even
            // when an int was assigned and converted.
            return slot >= 0 && slot < JIT_MAX_VREGS && g_jitLowering.slots[slot].isFloat;
        }
        default:
            return IsFloatValueMask(StaticMask(node));
    }
}

}  // namespace pelkor
