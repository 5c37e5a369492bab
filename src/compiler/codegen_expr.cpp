// Code generation for expressions: literals, names, operators, conditions that
// feed jumps (with the fused compare-and-jump forms), casts, the conditional
// expression and member and index reads with their frame-slot forms.
#include <cstring>

#include "compiler/codegen.h"
#include "core/log.h"
#include "core/slab.h"
#include "frontend/token.h"

namespace pelkor {

// ---- the operator table ----

static const OperatorInfo OPERATORS[] = {
    {TOK_PLUS, TOK_PLUS_ASSIGN, OP_ADD, 0, 1},
    {TOK_MINUS, TOK_MINUS_ASSIGN, OP_SUB, 1, 1},
    {TOK_STAR, TOK_STAR_ASSIGN, OP_MUL, 2, 1},
    {TOK_SLASH, TOK_SLASH_ASSIGN, OP_DIV, 3, 1},
    {TOK_PERCENT, TOK_PERCENT_ASSIGN, OP_MOD, 4, 1},
    {TOK_POWER, TOK_POWER_ASSIGN, OP_POW, 5, 1},
    {TOK_SHL, TOK_SHL_ASSIGN, OP_SHL, 9, 1},
    {TOK_SHR, TOK_SHR_ASSIGN, OP_SHR, 10, 1},
    {TOK_USHR, TOK_USHR_ASSIGN, OP_USHR, 11, 1},
    {TOK_AMP, TOK_AMP_ASSIGN, OP_AND, 6, 0},
    {TOK_PIPE, TOK_PIPE_ASSIGN, OP_OR, 7, 0},
    {TOK_CARET, TOK_CARET_ASSIGN, OP_XOR, 8, 0},
    {TOK_EQ, -1, OP_EQUAL, -1, 0},
    {TOK_APPROX, -1, OP_APPROX_EQ, -1, 0},
    {TOK_NE, -1, OP_NOT_EQUAL, -1, 0},
    {TOK_LT, -1, OP_LESS, -1, 0},
    {TOK_GT, -1, OP_GREATER, -1, 0},
    {TOK_LE, -1, OP_LESS_EQUAL, -1, 0},
    {TOK_GE, -1, OP_GREATER_EQUAL, -1, 0},
};

// Maps a token to its table row by linear search. Null means the token has no row, as with
// TOK_AND, TOK_COALESCE or TOK_IN, which CompileBinary handles before it calls this.
const OperatorInfo* FindOperator(int32_t token) {
    for (const OperatorInfo& row : OPERATORS) {
        if (row.token == token) return &row;
    }
    return nullptr;
}

// The same table searched by the compound token, so x += y and x + y share one opcode and one
// arithOp.
const OperatorInfo* FindCompoundOperator(int32_t token) {
    for (const OperatorInfo& row : OPERATORS) {
        // Comparison rows hold -1 because they have no compound form. The sign test keeps a
        // caller's token of -1 from matching one of them.
        if (row.compound >= 0 && row.compound == token) return &row;
    }
    return nullptr;
}

// ---- literals and names ----

void EmitInt(Chunk* chunk, int64_t v) {
    // Picks the shortest encoding that holds v: -1 becomes OP_IMM8 with 0xFF, 200 needs OP_IMM16
    // with 0x00C8, and 40000 needs OP_IMM32. The masks keep the low bits of the two's complement
    // form, so these operands must be read back as signed.
    if (v >= -128 && v <= 127) {
        EmitOpU8(chunk, OP_IMM8, uint32_t(v) & 0xFF);
    } else if (v >= -32768 && v <= 32767) {
        EmitOpU16(chunk, OP_IMM16, uint32_t(v) & 0xFFFF);
    } else {
        EmitOp(chunk, OP_IMM32);
        // The cast drops everything above 32 bits, so v must already fit in an int32. EmitIntValue
        // makes that check for its callers.
        EmitU32(chunk, uint32_t(int32_t(v)));
    }
}

// Emits an integer of any 64-bit size. Values outside the int32 range go through the constant
// table, whose index is a 16-bit operand.
void EmitIntValue(Codegen* cg, int64_t v, int32_t line) {
    if (v >= INT32_MIN && v <= INT32_MAX) {
        EmitInt(cg->chunk, v);
        return;
    }
    EmitOpU16(cg->chunk, OP_CONSTANT, uint32_t(LiteralConstant(cg, MakeInt(v), line)));
}

void CompileLiteral(Codegen* cg, AstNode* node) {
    Chunk* chunk = cg->chunk;
    // A literal without text compiles to nil, and this is settled before LiteralToValue is asked
    // to convert anything.
    if (node->literal.text == nullptr) {
        EmitOp(chunk, OP_NIL);
        return;
    }
    Value value = LiteralToValue(node);
    if (IsInt(value)) {
        // The number is copied out before the value is released, and only the copy is used
        // afterwards.
        const int64_t v = ValueToInt(value);
        ReleaseValue(value);
        EmitIntValue(cg, v, node->line);
        return;
    }
    if (IsChar(value)) {
        EmitOp(chunk, OP_IMM_CHAR);
        EmitU32(chunk, GetCharCode(value));
        return;
    }
    if (IsBool(value)) {
        EmitOp(chunk, ValueToBool(value) ? OP_TRUE : OP_FALSE);
        return;
    }
    // Whatever is not an int, char or bool has no immediate form here and is loaded from the
    // constant table.
    EmitOpU16(chunk, OP_CONSTANT, uint32_t(LiteralConstant(cg, value, node->line)));
}

void CompileIdentifier(Codegen* cg, AstNode* node) {
    const char* name = node->identifier.name;
    if (name == nullptr) {
        LogError("[Compiler] Internal: identifier without a name on line %d.\n", node->line);
        MarkCompileError();
        return;
    }
    // Both keywords are matched before the name is classified, so no declaration in scope can
    // change what they compile to.
    if (std::strcmp(name, "this") == 0) {
        EmitOp(cg->chunk, OP_GET_LOCAL0);
        return;
    }
    if (std::strcmp(name, "super") == 0) {
        EmitOp(cg->chunk, OP_SUPER);
        return;
    }
    int32_t slot = -1;
    IdentifierKind kind = ClassifyIdentifier(cg->state, name, cg->scope, &slot);
    switch (kind) {
        case IDENT_LOCAL:
            EmitGetLocal(cg->chunk, slot);
            return;
        case IDENT_FIELD:
        // Fields and methods named without a receiver read from the current object, using the same
        // instruction that CompileMember emits for an explicit this.
        case IDENT_METHOD:
            EmitOpU16(cg->chunk, OP_GET_THIS_PROP, uint32_t(NameConstant(cg->chunk, name)));
            return;
        default:
            // Everything that is not a local, field or method is read as a global by name. This
            // switch reports no error for an undeclared name.
            EmitOpU16(cg->chunk, OP_GET_GLOBAL, uint32_t(NameConstant(cg->chunk, name)));
            return;
    }
}

// ---- binary operators ----

static bool IsStringConcat(const AstNode* node) {
    // Both operands must be string typed. A mixed sum such as text plus a number fails the test
    // and goes through the ordinary addition path.
    return node != nullptr && node->type == AST_BINARY && node->binary.op == TOK_PLUS &&
           IsStringTyped(node->binary.left) && IsStringTyped(node->binary.right);
}

// Counts the operands of a chain of string additions. For (a + b) + c the outer node gives 2 + 1 =
// 3. A node that is not itself a string concatenation counts as one leaf, however large it is.
static int32_t CountConcatLeaves(const AstNode* node) {
    if (!IsStringConcat(node)) return 1;
    return CountConcatLeaves(node->binary.left) + CountConcatLeaves(node->binary.right);
}

// Pushes the leaves from left to right. It must split nodes by the same test as CountConcatLeaves,
// because the count becomes the operand of OP_CONCAT_N and has to match the number of values
// pushed.
static void CompileConcatLeaves(Codegen* cg, AstNode* node) {
    if (!IsStringConcat(node)) {
        CompileNode(cg, node);
        return;
    }
    CompileConcatLeaves(cg, node->binary.left);
    CompileConcatLeaves(cg, node->binary.right);
}

static bool IsNilLiteral(const AstNode* node) {
    return node != nullptr && node->type == AST_LITERAL && node->literal.kind == LIT_NIL;
}

// Compiles a * b + c over three local slots into one instruction that writes to a new temporary
// local. It returns that slot and pushes nothing, so the caller must read the slot itself. A
// result of -1 means no code was emitted and the caller can compile the node another way.
int32_t TryFusedMultiplyAdd(Codegen* cg, AstNode* node) {
    if (!CodegenOptimizing(cg) || node == nullptr || node->type != AST_BINARY) return -1;
    if (node->binary.op != TOK_PLUS || uint32_t(node->staticType) != TYPE_INT) return -1;
    // Only a product on the left: the instruction adds the addend after the
    // product, and a typed local can still hold nil, for which a + b and b + a
    // are different texts.
    AstNode* product = node->binary.left;
    AstNode* addend = node->binary.right;
    if (product == nullptr || product->type != AST_BINARY || product->binary.op != TOK_STAR)
        return -1;
    int32_t m1 = LocalSlotOf(product->binary.left, cg->scope);
    int32_t m2 = LocalSlotOf(product->binary.right, cg->scope);
    int32_t a = LocalSlotOf(addend, cg->scope);
    if (m1 < 0 || m2 < 0 || a < 0) return -1;
    // The temporary is taken after all the checks, so a refusal uses up no slot. The encoding is
    // opcode, target, first factor, second factor, addend, each one byte.
    int32_t t = NewTempLocal(cg->scope, &cg->state->tempCounter);
    EmitBytes(cg->chunk, OP_ARITH_FMA_LLL, uint8_t(t));
    EmitBytes(cg->chunk, uint8_t(m1), uint8_t(m2));
    EmitByte(cg->chunk, uint8_t(a));
    return t;
}

// Leaves the right operand's value, or false.
static void CompileLogical(Codegen* cg, AstNode* node, bool isAnd) {
    CompileNode(cg, node->binary.left);
    // The jump consumes the left value, which is why the short-cut path has to push a result of
    // its own. That result is a plain bool, while the other path keeps the right operand as it is:
    // true && 5 leaves 5.
    int32_t shortCut = EmitJump(cg->chunk, isAnd ? OP_JUMP_IF_FALSE : OP_JUMP_IF_TRUE);
    CompileNode(cg, node->binary.right);
    int32_t end = EmitJump(cg->chunk, OP_JUMP);
    PatchJump(cg->chunk, shortCut);
    EmitOp(cg->chunk, isAnd ? OP_FALSE : OP_TRUE);
    PatchJump(cg->chunk, end);
}

void CompileBinary(Codegen* cg, AstNode* node) {
    AstNode* left = node->binary.left;
    AstNode* right = node->binary.right;
    int32_t op = node->binary.op;
    if (left == nullptr || right == nullptr) {
        LogError("[Compiler] Internal: binary operator without operands on line %d.\n", node->line);
        MarkCompileError();
        return;
    }
    // Flattening is tried first so that a chain becomes one instruction instead of a series of
    // pairwise joins. Chains of 3 to 16 leaves qualify; a single pair or a longer chain goes on to
    // the general path below.
    if (IsStringConcat(node)) {
        int32_t leaves = CountConcatLeaves(node);
        if (leaves >= 3 && leaves <= 16) {
            CompileConcatLeaves(cg, node);
            EmitOpU8(cg->chunk, OP_CONCAT_N, uint32_t(leaves));
            return;
        }
    }
    switch (op) {
        case TOK_AND:
            CompileLogical(cg, node, true);
            return;
        case TOK_OR:
            CompileLogical(cg, node, false);
            return;
        case TOK_COALESCE: {
            CompileNode(cg, left);
            // The test consumes the copy, so the original survives the jump. If it is not nil it
            // is already the result; otherwise it is popped and the right operand takes its place.
            // Either way one value remains on the stack.
            EmitOp(cg->chunk, OP_DUP);
            EmitOp(cg->chunk, OP_IS_NIL);
            int32_t notNil = EmitJump(cg->chunk, OP_JUMP_IF_FALSE);
            EmitOp(cg->chunk, OP_POP);
            CompileNode(cg, right);
            int32_t end = EmitJump(cg->chunk, OP_JUMP);
            PatchJump(cg->chunk, notNil);
            PatchJump(cg->chunk, end);
            return;
        }
        case TOK_IN:
        case TOK_IS:
            // The operands are compiled in reverse, which leaves the left one on top of the stack
            // for OP_HAS_KEY and OP_CMP_IS. Side effects of the right operand therefore run before
            // those of the left.
            CompileNode(cg, right);
            CompileNode(cg, left);
            EmitOp(cg->chunk, op == TOK_IN ? OP_HAS_KEY : OP_CMP_IS);
            return;
        default:
            break;
    }
    if (op == TOK_EQ || op == TOK_NE) {
        // Picks the side that is not the nil literal, so x == nil and nil == x give the same code.
        // With nil on both sides the left one is compiled and tested.
        AstNode* other = IsNilLiteral(right) ? left : IsNilLiteral(left) ? right : nullptr;
        if (other != nullptr) {
            CompileNode(cg, other);
            EmitOp(cg->chunk, op == TOK_EQ ? OP_IS_NIL : OP_IS_NOT_NIL);
            return;
        }
    }
    const OperatorInfo* info = FindOperator(op);
    // An arithOp of -1 marks the comparisons, which have no short arithmetic form and skip this
    // whole block.
    if (CodegenOptimizing(cg) && info != nullptr && info->arithOp >= 0) {
        int64_t imm = 0;
        // The literal must fit a signed byte, and rows with negativeImm8 of 0 (the and, or and xor
        // operators) also refuse negative values. So x + -1 can take the short form, while x & -1
        // is compiled in full.
        if (IntLiteralValue(right, &imm) && imm >= -128 && imm <= 127 &&
            (info->negativeImm8 || imm >= 0)) {
            int32_t slot = LocalSlotOf(left, cg->scope);
            if (slot >= 0) {
                // With x in slot 2, x + 5 becomes OP_ARITH_L_IMM8, 2, 0, 5, where 0 is the arithOp
                // of the plus row. Nothing is pushed for x beforehand.
                EmitBytes(cg->chunk, OP_ARITH_L_IMM8, uint8_t(slot));
                EmitBytes(cg->chunk, uint8_t(info->arithOp), uint8_t(imm));
            } else {
                CompileNode(cg, left);
                EmitBytes(cg->chunk, OP_ARITH_IMM8, uint8_t(info->arithOp));
                EmitByte(cg->chunk, uint8_t(imm));
            }
            return;
        }
        int32_t a = LocalSlotOf(left, cg->scope);
        int32_t b = LocalSlotOf(right, cg->scope);
        // Two string locals are held back here so that they reach OP_CONCAT at the end. For other
        // pairs, a * b with slots 1 and 3 becomes OP_ARITH_LL_PUSH, 1, 2, 3.
        if (a >= 0 && b >= 0 && !IsStringConcat(node)) {
            EmitBytes(cg->chunk, OP_ARITH_LL_PUSH, uint8_t(a));
            EmitBytes(cg->chunk, uint8_t(info->arithOp), uint8_t(b));
            return;
        }
        if (op == TOK_PLUS) {
            int32_t t = TryFusedMultiplyAdd(cg, node);
            if (t >= 0) {
                // The fused instruction left its sum in a temporary, but an expression must leave
                // its value on the stack, so the slot is pushed.
                EmitOpU8(cg->chunk, OP_GET_LOCAL, uint32_t(t));
                return;
            }
        }
    }
    // An unknown operator is reported before either operand is compiled.
    if (info == nullptr) {
        LogError("[Compiler] Unknown binary operator %d on line %d\n", op, node->line);
        MarkCompileError();
        return;
    }
    CompileNode(cg, left);
    CompileNode(cg, right);
    if (op == TOK_PLUS && IsStringConcat(node)) {
        EmitOp(cg->chunk, OP_CONCAT);
    } else {
        EmitOp(cg->chunk, info->opcode);
    }
}

// ---- unary, cast, conditional ----

void CompileUnary(Codegen* cg, AstNode* node) {
    int32_t op = node->unary.op;
    // Increment and decrement are rejected when they are used as a value, before the operand is
    // compiled.
    if (op == TOK_INC || op == TOK_DEC) {
        LogError(
            "[Compiler] ++/-- cannot be used as a value (line %d). Use a separate statement, "
            "or 'x += 1'.\n",
            node->line);
        MarkCompileError();
        return;
    }
    // The opcode is chosen before the operand is compiled, so an unknown operator emits nothing.
    uint8_t opcode;
    switch (op) {
        case TOK_MINUS:
            opcode = OP_NEG;
            break;
        case TOK_NOT:
            opcode = OP_NOT;
            break;
        case TOK_TILDE:
            opcode = OP_BITNOT;
            break;
        default:
            LogError("[Compiler] Unknown unary: %d on line %d\n", op, node->line);
            MarkCompileError();
            return;
    }
    CompileNode(cg, node->unary.operand);
    EmitOp(cg->chunk, opcode);
}

void CompileCast(Codegen* cg, AstNode* node) {
    CompileNode(cg, node->cast.operand);
    switch (uint32_t(node->cast.targetType)) {
        case TYPE_CHAR:
            EmitOp(cg->chunk, OP_TO_CHAR);
            break;
        case TYPE_FLOAT:
            EmitOp(cg->chunk, OP_TO_FLOAT);
            break;
        case TYPE_INT:
            EmitOp(cg->chunk, OP_TO_INT);
            break;
        case TYPE_STRING:
            EmitOp(cg->chunk, OP_TO_STRING);
            break;
        case TYPE_BOOL:
            // Two negations turn a value into a bool with the same truth: 5 becomes false, then
            // true.
            EmitOp(cg->chunk, OP_NOT);
            EmitOp(cg->chunk, OP_NOT);
            break;
        // Other target types emit no conversion, and the operand's value stays as it was.
        default:
            break;
    }
}

// Recognises conditions built from and, or and not, which the jump emitters can turn into control
// flow without first producing a bool.
static bool IsLogicalNode(const AstNode* node) {
    if (node == nullptr) return false;
    if (node->type == AST_BINARY) return node->binary.op == TOK_AND || node->binary.op == TOK_OR;
    return node->type == AST_UNARY && node->unary.op == TOK_NOT;
}

// Points every collected jump at the current end of the chunk, so it must be called exactly where
// the target code is about to be emitted. It frees the list as well.
static void PatchSites(Chunk* chunk, SiteList* sites) {
    for (int32_t i = 0; i < sites->count; i++) PatchJump(chunk, sites->items[i]);
    FreeSiteList(sites);
}

void CompileTernary(Codegen* cg, AstNode* node) {
    SiteList falseSites = {};
    AstNode* condition = node->ternary.condition;
    if (IsLogicalNode(condition)) {
        EmitJumpIfFalse(cg, condition, &falseSites);
    } else {
        CompileNode(cg, condition);
        int32_t site = EmitJump(cg->chunk, OP_JUMP_IF_FALSE);
        // After a compile error the site may not be a real position, so it is not recorded.
        if (!HasCompileError()) PushSite(&falseSites, site);
    }
    CompileNode(cg, node->ternary.thenValue);
    int32_t end = EmitJump(cg->chunk, OP_JUMP);
    // The false jumps are patched after the closing jump has been emitted, so they land on the
    // else value and not on that jump. Each path pushes one value.
    PatchSites(cg->chunk, &falseSites);
    CompileNode(cg, node->ternary.elseValue);
    PatchJump(cg->chunk, end);
}

// ---- conditions ----

bool TryFusedCompareJump(Codegen* cg, AstNode* left, AstNode* right, int32_t compareCode,
                         int32_t* site) {
    // Emits one instruction that compares and jumps when the comparison is false. On refusal it
    // returns false with no bytes emitted, so callers can fall back to a plain test. A negative
    // compareCode is refused, which covers operators without one.
    if (!CodegenOptimizing(cg) || compareCode < 0) return false;
    if (left == nullptr || right == nullptr || left->type != AST_IDENTIFIER) return false;
    if (right->type == AST_IDENTIFIER) {
        int32_t a = LocalSlotOf(left, cg->scope);
        int32_t b = LocalSlotOf(right, cg->scope);
        if (a < 0 || b < 0) return false;
        EmitBytes(cg->chunk, OP_CMP_JUMP_LL, uint8_t(a));
        EmitBytes(cg->chunk, uint8_t(b), uint8_t(compareCode));
        // The two bytes are a placeholder for the jump distance, and site is their offset. An
        // instruction starting at offset 10 is 6 bytes long, so the length becomes 16 and the site
        // is 14.
        EmitBytes(cg->chunk, 0xFF, 0xFF);
        *site = int32_t(cg->chunk->length) - 2;
        return true;
    }
    int64_t value = 0;
    int32_t slot = LocalSlotOf(left, cg->scope);
    if (slot < 0 || !IntLiteralValue(right, &value)) return false;
    // A small literal takes one byte and a larger one four. In both forms the compare code comes
    // before the value, unlike the two-local form, where it comes last. A literal beyond int32 is
    // refused before anything is written.
    if (value >= -128 && value <= 127) {
        EmitBytes(cg->chunk, OP_CMP_JUMP_LC, uint8_t(slot));
        EmitBytes(cg->chunk, uint8_t(compareCode), uint8_t(value));
    } else if (value >= INT32_MIN && value <= INT32_MAX) {
        EmitBytes(cg->chunk, OP_CMP_JUMP_LC32, uint8_t(slot));
        EmitByte(cg->chunk, uint8_t(compareCode));
        EmitU32(cg->chunk, uint32_t(int32_t(value)));
    } else {
        return false;
    }
    EmitBytes(cg->chunk, 0xFF, 0xFF);
    *site = int32_t(cg->chunk->length) - 2;
    return true;
}

static void PushJump(Chunk* chunk, uint8_t op, SiteList* sites) {
    int32_t site = EmitJump(chunk, op);
    if (!HasCompileError()) PushSite(sites, site);
}

// CompareOpCode of the negated comparison.
static int32_t NegateCompare(int32_t code) {
    // Codes pair up as 0 with 1, 2 with 5 and 3 with 4, so negating twice gives the first code
    // back. Anything outside 0 to 5 yields -1, which TryFusedCompareJump refuses.
    static const int32_t NEGATED[6] = {1, 0, 5, 4, 3, 2};
    return code >= 0 && code < 6 ? NEGATED[code] : -1;
}

// Emits code that falls through when the condition holds and jumps when it does not. The jumps are
// added to sites without a target, and the caller patches them. No value is left on the stack.
void EmitJumpIfFalse(Codegen* cg, AstNode* condition, SiteList* sites) {
    if (HasCompileError()) return;
    if (condition->type == AST_BINARY && condition->binary.op == TOK_AND) {
        // Either side being false makes the whole condition false, so both sides add to the same
        // list and the right side is skipped once the left has failed.
        EmitJumpIfFalse(cg, condition->binary.left, sites);
        EmitJumpIfFalse(cg, condition->binary.right, sites);
        return;
    }
    if (condition->type == AST_BINARY && condition->binary.op == TOK_OR) {
        // For a || b, a true left side must skip the test of b and continue where the condition
        // holds. Those jumps are local to this node and are patched just after the test of b,
        // while a false b leaves through sites.
        SiteList trueSites = {};
        EmitJumpIfTrue(cg, condition->binary.left, &trueSites);
        EmitJumpIfFalse(cg, condition->binary.right, sites);
        PatchSites(cg->chunk, &trueSites);
        return;
    }
    if (condition->type == AST_BINARY) {
        int32_t site = -1;
        // The compare code is passed unnegated because the fused instruction already jumps on
        // false. That makes orderings exact here too: with NaN, a < b is false and the jump is
        // taken.
        if (TryFusedCompareJump(cg, condition->binary.left, condition->binary.right,
                                CompareCodeOf(condition->binary.op), &site)) {
            if (!HasCompileError()) PushSite(sites, site);
            return;
        }
    } else if (condition->type == AST_UNARY && condition->unary.op == TOK_NOT) {
        // Negation swaps the two emitters and keeps the same list, so no OP_NOT is needed.
        EmitJumpIfTrue(cg, condition->unary.operand, sites);
        return;
    }
    CompileNode(cg, condition);
    PushJump(cg->chunk, OP_JUMP_IF_FALSE, sites);
}

// The mirror of EmitJumpIfFalse: it jumps when the condition holds and falls through otherwise.
// The two call each other for mixed conditions.
void EmitJumpIfTrue(Codegen* cg, AstNode* condition, SiteList* sites) {
    if (HasCompileError()) return;
    if (condition->type == AST_BINARY && condition->binary.op == TOK_OR) {
        EmitJumpIfTrue(cg, condition->binary.left, sites);
        EmitJumpIfTrue(cg, condition->binary.right, sites);
        return;
    }
    if (condition->type == AST_BINARY && condition->binary.op == TOK_AND) {
        // For a && b, a false left side must not reach the jump taken when b is true, so its jumps
        // are patched to just past that test.
        SiteList falseSites = {};
        EmitJumpIfFalse(cg, condition->binary.left, &falseSites);
        EmitJumpIfTrue(cg, condition->binary.right, sites);
        PatchSites(cg->chunk, &falseSites);
        return;
    }
    if (condition->type == AST_BINARY &&
        (condition->binary.op == TOK_EQ || condition->binary.op == TOK_NE) &&
        IsIntTyped(condition->binary.left) && IsIntTyped(condition->binary.right)) {
        // Negating == and != is exact for every kind.  An ordering's is not:
        // NaN, and a typed local that holds nil, make a < b and a >= b both
        // false, so those keep the plain jump.
        int32_t site = -1;
        // The fused instruction jumps on false, so it is given the opposite comparison: to jump
        // when a == b holds, it tests a != b and jumps when that fails.
        if (TryFusedCompareJump(cg, condition->binary.left, condition->binary.right,
                                NegateCompare(CompareCodeOf(condition->binary.op)), &site)) {
            if (!HasCompileError()) PushSite(sites, site);
            return;
        }
    } else if (condition->type == AST_UNARY && condition->unary.op == TOK_NOT) {
        EmitJumpIfFalse(cg, condition->unary.operand, sites);
        return;
    }
    CompileNode(cg, condition);
    PushJump(cg->chunk, OP_JUMP_IF_TRUE, sites);
}

void EmitConditionJump(Codegen* cg, AstNode* condition, SiteList* sites, bool allowFused) {
    // allowFused governs this direct attempt alone. A logical condition still goes to
    // EmitJumpIfFalse below, which may use fused jumps for its parts.
    if (allowFused && condition->type == AST_BINARY && IsComparisonOp(condition->binary.op)) {
        int32_t site = -1;
        if (TryFusedCompareJump(cg, condition->binary.left, condition->binary.right,
                                CompareCodeOf(condition->binary.op), &site)) {
            if (!HasCompileError()) PushSite(sites, site);
            return;
        }
    }
    if (IsLogicalNode(condition)) {
        EmitJumpIfFalse(cg, condition, sites);
        return;
    }
    CompileNode(cg, condition);
    PushJump(cg->chunk, OP_JUMP_IF_FALSE, sites);
}

// ---- index and member reads ----

static bool IsArrayLocalMask(const AstNode* object) {
    uint32_t mask = uint32_t(object->staticType);
    // The array bit must be set and the upper 16 bits must be clear. Other bits in the low half
    // are allowed, so the type need not be purely an array.
    return (mask & TYPE_ARRAY) != 0 && (mask & 0xFFFF0000u) == 0;
}

void CompileIndex(Codegen* cg, AstNode* node) {
    AstNode* object = node->index.object;
    AstNode* index = node->index.index;
    if (node->index.safeAccess) {
        CompileNode(cg, object);
        // The check comes directly after the object, before any index code.
        EmitNilCheck(cg);
        CompileNode(cg, index);
        EmitOp(cg->chunk, OP_GET_INDEX);
        return;
    }
    // An object in a local slot is named by an instruction operand and is not pushed. Any other
    // object is compiled onto the stack below its index.
    int32_t s = LocalSlotOf(object, cg->scope);
    if (s < 0) {
        CompileNode(cg, object);
        CompileNode(cg, index);
        EmitOp(cg->chunk, OP_GET_INDEX);
        return;
    }
    int64_t k = -1;
    // The literal is stored as an unsigned byte, so 255 qualifies, while 256 and -1 take a later
    // path.
    bool smallIndex = IntLiteralValue(index, &k) && k >= 0 && k <= 255;
    // An index local is used by slot only when it is int typed. Otherwise it is compiled as a
    // value and read through OP_GET_INDEX_LOCAL.
    int32_t indexSlot = IsIntTyped(index) ? LocalSlotOf(index, cg->scope) : -1;
    bool isBlock = uint32_t(object->staticType) == TYPE_BLOCK;
    if (isBlock) {
        if (smallIndex) {
            EmitBytes(cg->chunk, OP_GET_BLK_LC, uint8_t(s));
            EmitByte(cg->chunk, uint8_t(k));
            return;
        }
        // An index such as y * w + x over int locals is computed into a temporary, whose slot then
        // serves as the index slot. If fusion is refused, indexSlot stays negative and the index
        // is pushed.
        if (indexSlot < 0) indexSlot = TryFusedMultiplyAdd(cg, index);
        if (indexSlot >= 0) {
            EmitBytes(cg->chunk, OP_GET_BLK_LL, uint8_t(s));
            EmitByte(cg->chunk, uint8_t(indexSlot));
            return;
        }
        CompileNode(cg, index);
        // Only the index is on the stack here; the object's slot travels as the operand.
        EmitOpU8(cg->chunk, IsIntTyped(index) ? OP_GET_BLK_LI : OP_GET_INDEX_LOCAL, uint32_t(s));
        return;
    }
    // The array test applies to the literal form alone. The slot forms further down are used for
    // any local object whose static type is not exactly TYPE_BLOCK.
    if (smallIndex && IsArrayLocalMask(object)) {
        EmitBytes(cg->chunk, OP_GET_ARR_LC, uint8_t(s));
        EmitByte(cg->chunk, uint8_t(k));
        return;
    }
    if (indexSlot < 0) indexSlot = TryFusedMultiplyAdd(cg, index);
    if (indexSlot >= 0) {
        EmitBytes(cg->chunk, OP_GET_ARR_LL, uint8_t(s));
        EmitByte(cg->chunk, uint8_t(indexSlot));
        return;
    }
    CompileNode(cg, index);
    EmitOpU8(cg->chunk, IsIntTyped(index) ? OP_GET_ARR_LI : OP_GET_INDEX_LOCAL, uint32_t(s));
}

static bool IsStringLiteral(const AstNode* node) {
    return node != nullptr && node->type == AST_LITERAL && node->literal.kind == LIT_STRING &&
           node->literal.text != nullptr;
}

// Tries the most specific form first: builtin member, host function, this, local slot, then a
// general property read. The order matters, because an earlier match hides the later ones.
void CompileMember(Codegen* cg, AstNode* node) {
    AstNode* object = node->member.object;
    AstNode* name = node->member.name;
    if (!IsStringLiteral(name)) {
        // Reported, so that the aborted compile says why.
        LogError("[Compiler] Line: %d - member access invalid type RHS.\n", node->line);
        MarkCompileError();
        return;
    }
    const char* key = name->literal.text;
    // Safe access goes straight to the general read, so the builtin and host lookups are not tried
    // for it.
    if (node->member.safeAccess) {
        CompileNode(cg, object);
        EmitNilCheck(cg);
        EmitOpU16(cg->chunk, OP_GET_PROPERTY, uint32_t(NameConstant(cg->chunk, key)));
        return;
    }
    // A name rooted in local scope skips both lookups, so a local that shares a module's name is
    // read as the local.
    if (!IsLocallyRooted(cg->state, node, cg->scope)) {
        int module = -1, member = -1;
        if (ResolveBuiltinMember(node, &module, &member)) {
            EmitBytes(cg->chunk, OP_PUSH_BUILTIN, uint8_t(module));
            EmitByte(cg->chunk, uint8_t(member));
            return;
        }
        // A failed lookup can also mean that an error was reported. Stopping here keeps the later
        // forms from emitting code for a member already rejected.
        if (HasCompileError()) return;
        uint32_t moduleHash = 0, functionHash = 0;
        if (ResolveHostFunction(node, &moduleHash, &functionHash)) {
            // The function is identified by two 32-bit hashes instead of names, and the chunk is
            // marked as containing host calls.
            EmitOp(cg->chunk, OP_PUSH_HOST);
            EmitU32(cg->chunk, moduleHash);
            EmitU32(cg->chunk, functionHash);
            cg->chunk->hasHostCalls = 1;
            return;
        }
        if (HasCompileError()) return;
    }
    // The name alone is not enough; the scope must also have this as its receiver. Otherwise it is
    // handled like any other object below.
    if (IsIdentifierNamed(object, "this") && IsThisReceiver(cg->scope)) {
        EmitOpU16(cg->chunk, OP_GET_THIS_PROP, uint32_t(NameConstant(cg->chunk, key)));
        return;
    }
    int32_t slot = LocalSlotOf(object, cg->scope);
    // The slot must lie below LOCAL_SCOPE_SLOTS to use the short form. Other objects are compiled
    // onto the stack first.
    if (slot >= 0 && slot < LOCAL_SCOPE_SLOTS) {
        EmitBytes(cg->chunk, OP_GET_LOCAL_PROP, uint8_t(slot));
        EmitU16(cg->chunk, uint32_t(NameConstant(cg->chunk, key)));
        return;
    }
    CompileNode(cg, object);
    EmitOpU16(cg->chunk, OP_GET_PROPERTY, uint32_t(NameConstant(cg->chunk, key)));
}

}  // namespace pelkor
