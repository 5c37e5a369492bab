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

const OperatorInfo* FindOperator(int32_t token) {
    for (const OperatorInfo& row : OPERATORS) {
        if (row.token == token) return &row;
    }
    return nullptr;
}

const OperatorInfo* FindCompoundOperator(int32_t token) {
    for (const OperatorInfo& row : OPERATORS) {
        if (row.compound >= 0 && row.compound == token) return &row;
    }
    return nullptr;
}

// ---- literals and names ----

void CompileLiteral(AstNode* node, Chunk* chunk) {
    if (node->literal.text == nullptr) {
        EmitOp(chunk, OP_NIL);
        return;
    }
    Value value = LiteralToValue(node);
    if (IsInt(value)) {
        int64_t v = ValueToInt(value);
        if (v >= -128 && v <= 127) {
            EmitOpU8(chunk, OP_IMM8, uint32_t(v) & 0xFF);
        } else if (v >= -32768 && v <= 32767) {
            EmitOpU16(chunk, OP_IMM16, uint32_t(v) & 0xFFFF);
        } else if (v >= INT32_MIN && v <= INT32_MAX) {
            EmitOp(chunk, OP_IMM32);
            EmitU32(chunk, uint32_t(int32_t(v)));
        } else {
            EmitOpU16(chunk, OP_CONSTANT, uint32_t(AddConstant(chunk, value)));
            return;
        }
        ReleaseValue(value);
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
    EmitOpU16(chunk, OP_CONSTANT, uint32_t(AddConstant(chunk, value)));
}

void CompileIdentifier(AstNode* node, Chunk* chunk, LocalScope* scope) {
    const char* name = node->identifier.name;
    if (name == nullptr) {
        LogError("[Compiler] Internal: identifier without a name on line %d.\n", node->line);
        MarkCompileError();
        return;
    }
    if (std::strcmp(name, "this") == 0) {
        EmitOp(chunk, OP_GET_LOCAL0);
        return;
    }
    if (std::strcmp(name, "super") == 0) {
        EmitOp(chunk, OP_SUPER);
        return;
    }
    int32_t slot = -1;
    IdentifierKind kind = ClassifyIdentifier(name, scope, &slot);
    switch (kind) {
        case IDENT_LOCAL:
            EmitGetLocal(chunk, slot);
            return;
        case IDENT_FIELD:
        case IDENT_METHOD:
            EmitOpU16(chunk, OP_GET_THIS_PROP, uint32_t(NameConstant(chunk, name)));
            return;
        default:
            EmitOpU16(chunk, OP_GET_GLOBAL, uint32_t(NameConstant(chunk, name)));
            return;
    }
}

// ---- binary operators ----

static bool IsStringConcat(const AstNode* node) {
    return node != nullptr && node->type == AST_BINARY && node->binary.op == TOK_PLUS &&
           IsStringTyped(node->binary.left) && IsStringTyped(node->binary.right);
}

static int32_t CountConcatLeaves(const AstNode* node) {
    if (!IsStringConcat(node)) return 1;
    return CountConcatLeaves(node->binary.left) + CountConcatLeaves(node->binary.right);
}

static void CompileConcatLeaves(AstNode* node, Chunk* chunk, LocalScope* scope, LoopContext* loop,
                                const char* src) {
    if (!IsStringConcat(node)) {
        CompileNode(node, chunk, scope, loop, src);
        return;
    }
    CompileConcatLeaves(node->binary.left, chunk, scope, loop, src);
    CompileConcatLeaves(node->binary.right, chunk, scope, loop, src);
}

static bool IsNilLiteral(const AstNode* node) {
    return node != nullptr && node->type == AST_LITERAL && node->literal.kind == LIT_NIL;
}

int32_t TryFusedMultiplyAdd(AstNode* node, Chunk* chunk, LocalScope* scope) {
    if (!CodegenOptimizing() || node == nullptr || node->type != AST_BINARY) return -1;
    if (node->binary.op != TOK_PLUS || uint32_t(node->staticType) != TYPE_INT) return -1;
    AstNode* sides[2] = {node->binary.left, node->binary.right};
    for (int i = 0; i < 2; i++) {
        AstNode* product = sides[i];
        AstNode* addend = sides[1 - i];
        if (product == nullptr || product->type != AST_BINARY || product->binary.op != TOK_STAR)
            continue;
        int32_t m1 = LocalSlotOf(product->binary.left, scope);
        int32_t m2 = LocalSlotOf(product->binary.right, scope);
        int32_t a = LocalSlotOf(addend, scope);
        if (m1 < 0 || m2 < 0 || a < 0) continue;
        int32_t t = NewTempLocal(scope);
        EmitBytes(chunk, OP_ARITH_FMA_LLL, uint8_t(t));
        EmitBytes(chunk, uint8_t(m1), uint8_t(m2));
        EmitByte(chunk, uint8_t(a));
        return t;
    }
    return -1;
}

// Leaves the right operand's value, or false.
static void CompileLogical(AstNode* node, Chunk* chunk, LocalScope* scope, LoopContext* loop,
                           const char* src, bool isAnd) {
    CompileNode(node->binary.left, chunk, scope, loop, src);
    int32_t shortCut = EmitJump(chunk, isAnd ? OP_JUMP_IF_FALSE : OP_JUMP_IF_TRUE);
    CompileNode(node->binary.right, chunk, scope, loop, src);
    int32_t end = EmitJump(chunk, OP_JUMP);
    PatchJump(chunk, shortCut);
    EmitOp(chunk, isAnd ? OP_FALSE : OP_TRUE);
    PatchJump(chunk, end);
}

void CompileBinary(AstNode* node, Chunk* chunk, LocalScope* scope, LoopContext* loop,
                   const char* src) {
    AstNode* left = node->binary.left;
    AstNode* right = node->binary.right;
    int32_t op = node->binary.op;
    if (left == nullptr || right == nullptr) {
        LogError("[Compiler] Internal: binary operator without operands on line %d.\n", node->line);
        MarkCompileError();
        return;
    }
    if (IsStringConcat(node)) {
        int32_t leaves = CountConcatLeaves(node);
        if (leaves >= 3 && leaves <= 16) {
            CompileConcatLeaves(node, chunk, scope, loop, src);
            EmitOpU8(chunk, OP_CONCAT_N, uint32_t(leaves));
            return;
        }
    }
    switch (op) {
        case TOK_AND:
            CompileLogical(node, chunk, scope, loop, src, true);
            return;
        case TOK_OR:
            CompileLogical(node, chunk, scope, loop, src, false);
            return;
        case TOK_COALESCE: {
            CompileNode(left, chunk, scope, loop, src);
            EmitOp(chunk, OP_DUP);
            EmitOp(chunk, OP_IS_NIL);
            int32_t notNil = EmitJump(chunk, OP_JUMP_IF_FALSE);
            EmitOp(chunk, OP_POP);
            CompileNode(right, chunk, scope, loop, src);
            int32_t end = EmitJump(chunk, OP_JUMP);
            PatchJump(chunk, notNil);
            PatchJump(chunk, end);
            return;
        }
        case TOK_IN:
        case TOK_IS:
            CompileNode(right, chunk, scope, loop, src);
            CompileNode(left, chunk, scope, loop, src);
            EmitOp(chunk, op == TOK_IN ? OP_HAS_KEY : OP_CMP_IS);
            return;
        default:
            break;
    }
    if (op == TOK_EQ || op == TOK_NE) {
        AstNode* other = IsNilLiteral(right) ? left : IsNilLiteral(left) ? right : nullptr;
        if (other != nullptr) {
            CompileNode(other, chunk, scope, loop, src);
            EmitOp(chunk, op == TOK_EQ ? OP_IS_NIL : OP_IS_NOT_NIL);
            return;
        }
    }
    const OperatorInfo* info = FindOperator(op);
    if (CodegenOptimizing() && info != nullptr && info->arithOp >= 0) {
        int64_t imm = 0;
        if (IntLiteralValue(right, &imm) && imm >= -128 && imm <= 127 &&
            (info->negativeImm8 || imm >= 0)) {
            int32_t slot = LocalSlotOf(left, scope);
            if (slot >= 0) {
                EmitBytes(chunk, OP_ARITH_L_IMM8, uint8_t(slot));
                EmitBytes(chunk, uint8_t(info->arithOp), uint8_t(imm));
            } else {
                CompileNode(left, chunk, scope, loop, src);
                EmitBytes(chunk, OP_ARITH_IMM8, uint8_t(info->arithOp));
                EmitByte(chunk, uint8_t(imm));
            }
            return;
        }
        int32_t a = LocalSlotOf(left, scope);
        int32_t b = LocalSlotOf(right, scope);
        if (a >= 0 && b >= 0 && !IsStringConcat(node)) {
            EmitBytes(chunk, OP_ARITH_LL_PUSH, uint8_t(a));
            EmitBytes(chunk, uint8_t(info->arithOp), uint8_t(b));
            return;
        }
        if (op == TOK_PLUS) {
            int32_t t = TryFusedMultiplyAdd(node, chunk, scope);
            if (t >= 0) {
                EmitOpU8(chunk, OP_GET_LOCAL, uint32_t(t));
                return;
            }
        }
    }
    if (info == nullptr) {
        LogError("[Compiler] Unknown binary operator %d on line %d\n", op, node->line);
        MarkCompileError();
        return;
    }
    CompileNode(left, chunk, scope, loop, src);
    CompileNode(right, chunk, scope, loop, src);
    if (op == TOK_PLUS && IsStringConcat(node)) {
        EmitOp(chunk, OP_CONCAT);
    } else {
        EmitOp(chunk, info->opcode);
    }
}

// ---- unary, cast, conditional ----

void CompileUnary(AstNode* node, Chunk* chunk, LocalScope* scope, LoopContext* loop,
                  const char* src) {
    int32_t op = node->unary.op;
    if (op == TOK_INC || op == TOK_DEC) {
        LogError(
            "[Compiler] ++/-- cannot be used as a value (line %d). Use a separate statement, "
            "or 'x += 1'.\n",
            node->line);
        MarkCompileError();
        return;
    }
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
    CompileNode(node->unary.operand, chunk, scope, loop, src);
    EmitOp(chunk, opcode);
}

void CompileCast(AstNode* node, Chunk* chunk, LocalScope* scope, LoopContext* loop,
                 const char* src) {
    CompileNode(node->cast.operand, chunk, scope, loop, src);
    switch (uint32_t(node->cast.targetType)) {
        case TYPE_CHAR:
            EmitOp(chunk, OP_TO_CHAR);
            break;
        case TYPE_FLOAT:
            EmitOp(chunk, OP_TO_FLOAT);
            break;
        case TYPE_INT:
            EmitOp(chunk, OP_TO_INT);
            break;
        case TYPE_STRING:
            EmitOp(chunk, OP_TO_STRING);
            break;
        case TYPE_BOOL:
            EmitOp(chunk, OP_NOT);
            EmitOp(chunk, OP_NOT);
            break;
        default:
            break;
    }
}

static bool IsLogicalNode(const AstNode* node) {
    if (node == nullptr) return false;
    if (node->type == AST_BINARY) return node->binary.op == TOK_AND || node->binary.op == TOK_OR;
    return node->type == AST_UNARY && node->unary.op == TOK_NOT;
}

static void PatchSites(Chunk* chunk, SiteList* sites) {
    for (int32_t i = 0; i < sites->count; i++) PatchJump(chunk, sites->items[i]);
    FreeSiteList(sites);
}

void CompileTernary(AstNode* node, Chunk* chunk, LocalScope* scope, LoopContext* loop,
                    const char* src) {
    SiteList falseSites = {};
    AstNode* condition = node->ternary.condition;
    if (IsLogicalNode(condition)) {
        EmitJumpIfFalse(condition, chunk, scope, loop, src, &falseSites);
    } else {
        CompileNode(condition, chunk, scope, loop, src);
        int32_t site = EmitJump(chunk, OP_JUMP_IF_FALSE);
        if (!HasCompileError()) PushSite(&falseSites, site);
    }
    CompileNode(node->ternary.thenValue, chunk, scope, loop, src);
    int32_t end = EmitJump(chunk, OP_JUMP);
    PatchSites(chunk, &falseSites);
    CompileNode(node->ternary.elseValue, chunk, scope, loop, src);
    PatchJump(chunk, end);
}

// ---- conditions ----

bool TryFusedCompareJump(AstNode* left, AstNode* right, int32_t compareCode, Chunk* chunk,
                         LocalScope* scope, int32_t* site) {
    if (!CodegenOptimizing() || compareCode < 0) return false;
    if (left == nullptr || right == nullptr || left->type != AST_IDENTIFIER) return false;
    if (right->type == AST_IDENTIFIER) {
        int32_t a = LocalSlotOf(left, scope);
        int32_t b = LocalSlotOf(right, scope);
        if (a < 0 || b < 0) return false;
        EmitBytes(chunk, OP_CMP_JUMP_LL, uint8_t(a));
        EmitBytes(chunk, uint8_t(b), uint8_t(compareCode));
        EmitBytes(chunk, 0xFF, 0xFF);
        *site = int32_t(chunk->length) - 2;
        return true;
    }
    int64_t value = 0;
    int32_t slot = LocalSlotOf(left, scope);
    if (slot < 0 || !IntLiteralValue(right, &value)) return false;
    if (value >= -128 && value <= 127) {
        EmitBytes(chunk, OP_CMP_JUMP_LC, uint8_t(slot));
        EmitBytes(chunk, uint8_t(compareCode), uint8_t(value));
    } else if (value >= INT32_MIN && value <= INT32_MAX) {
        EmitBytes(chunk, OP_CMP_JUMP_LC32, uint8_t(slot));
        EmitByte(chunk, uint8_t(compareCode));
        EmitU32(chunk, uint32_t(int32_t(value)));
    } else {
        return false;
    }
    EmitBytes(chunk, 0xFF, 0xFF);
    *site = int32_t(chunk->length) - 2;
    return true;
}

static void PushJump(Chunk* chunk, uint8_t op, SiteList* sites) {
    int32_t site = EmitJump(chunk, op);
    if (!HasCompileError()) PushSite(sites, site);
}

// CompareOpCode of the negated comparison.
static int32_t NegateCompare(int32_t code) {
    static const int32_t NEGATED[6] = {1, 0, 5, 4, 3, 2};
    return code >= 0 && code < 6 ? NEGATED[code] : -1;
}

void EmitJumpIfFalse(AstNode* condition, Chunk* chunk, LocalScope* scope, LoopContext* loop,
                     const char* src, SiteList* sites) {
    if (HasCompileError()) return;
    if (condition->type == AST_BINARY && condition->binary.op == TOK_AND) {
        EmitJumpIfFalse(condition->binary.left, chunk, scope, loop, src, sites);
        EmitJumpIfFalse(condition->binary.right, chunk, scope, loop, src, sites);
        return;
    }
    if (condition->type == AST_BINARY && condition->binary.op == TOK_OR) {
        SiteList trueSites = {};
        EmitJumpIfTrue(condition->binary.left, chunk, scope, loop, src, &trueSites);
        EmitJumpIfFalse(condition->binary.right, chunk, scope, loop, src, sites);
        PatchSites(chunk, &trueSites);
        return;
    }
    if (condition->type == AST_BINARY) {
        int32_t site = -1;
        if (TryFusedCompareJump(condition->binary.left, condition->binary.right,
                                CompareCodeOf(condition->binary.op), chunk, scope, &site)) {
            if (!HasCompileError()) PushSite(sites, site);
            return;
        }
    } else if (condition->type == AST_UNARY && condition->unary.op == TOK_NOT) {
        EmitJumpIfTrue(condition->unary.operand, chunk, scope, loop, src, sites);
        return;
    }
    CompileNode(condition, chunk, scope, loop, src);
    PushJump(chunk, OP_JUMP_IF_FALSE, sites);
}

void EmitJumpIfTrue(AstNode* condition, Chunk* chunk, LocalScope* scope, LoopContext* loop,
                    const char* src, SiteList* sites) {
    if (HasCompileError()) return;
    if (condition->type == AST_BINARY && condition->binary.op == TOK_OR) {
        EmitJumpIfTrue(condition->binary.left, chunk, scope, loop, src, sites);
        EmitJumpIfTrue(condition->binary.right, chunk, scope, loop, src, sites);
        return;
    }
    if (condition->type == AST_BINARY && condition->binary.op == TOK_AND) {
        SiteList falseSites = {};
        EmitJumpIfFalse(condition->binary.left, chunk, scope, loop, src, &falseSites);
        EmitJumpIfTrue(condition->binary.right, chunk, scope, loop, src, sites);
        PatchSites(chunk, &falseSites);
        return;
    }
    if (condition->type == AST_BINARY && IsComparisonOp(condition->binary.op) &&
        IsIntTyped(condition->binary.left) && IsIntTyped(condition->binary.right)) {
        // Negating the comparison is exact only for integers (NaN breaks it).
        int32_t site = -1;
        if (TryFusedCompareJump(condition->binary.left, condition->binary.right,
                                NegateCompare(CompareCodeOf(condition->binary.op)), chunk, scope,
                                &site)) {
            if (!HasCompileError()) PushSite(sites, site);
            return;
        }
    } else if (condition->type == AST_UNARY && condition->unary.op == TOK_NOT) {
        EmitJumpIfFalse(condition->unary.operand, chunk, scope, loop, src, sites);
        return;
    }
    CompileNode(condition, chunk, scope, loop, src);
    PushJump(chunk, OP_JUMP_IF_TRUE, sites);
}

void EmitConditionJump(AstNode* condition, Chunk* chunk, LocalScope* scope, LoopContext* loop,
                       const char* src, SiteList* sites, bool allowFused) {
    if (allowFused && condition->type == AST_BINARY && IsComparisonOp(condition->binary.op)) {
        int32_t site = -1;
        if (TryFusedCompareJump(condition->binary.left, condition->binary.right,
                                CompareCodeOf(condition->binary.op), chunk, scope, &site)) {
            if (!HasCompileError()) PushSite(sites, site);
            return;
        }
    }
    if (IsLogicalNode(condition)) {
        EmitJumpIfFalse(condition, chunk, scope, loop, src, sites);
        return;
    }
    CompileNode(condition, chunk, scope, loop, src);
    PushJump(chunk, OP_JUMP_IF_FALSE, sites);
}

// ---- index and member reads ----

static bool IsArrayLocalMask(const AstNode* object) {
    uint32_t mask = uint32_t(object->staticType);
    return (mask & TYPE_ARRAY) != 0 && (mask & 0xFFFF0000u) == 0;
}

void CompileIndex(AstNode* node, Chunk* chunk, LocalScope* scope, LoopContext* loop,
                  const char* src) {
    AstNode* object = node->index.object;
    AstNode* index = node->index.index;
    if (node->index.safeAccess) {
        CompileNode(object, chunk, scope, loop, src);
        EmitNilCheck(chunk);
        CompileNode(index, chunk, scope, loop, src);
        EmitOp(chunk, OP_GET_INDEX);
        return;
    }
    int32_t s = LocalSlotOf(object, scope);
    if (s < 0) {
        CompileNode(object, chunk, scope, loop, src);
        CompileNode(index, chunk, scope, loop, src);
        EmitOp(chunk, OP_GET_INDEX);
        return;
    }
    int64_t k = -1;
    bool smallIndex = IntLiteralValue(index, &k) && k >= 0 && k <= 255;
    int32_t indexSlot = IsIntTyped(index) ? LocalSlotOf(index, scope) : -1;
    bool isBlock = uint32_t(object->staticType) == TYPE_BLOCK;
    if (isBlock) {
        if (smallIndex) {
            EmitBytes(chunk, OP_GET_BLK_LC, uint8_t(s));
            EmitByte(chunk, uint8_t(k));
            return;
        }
        if (indexSlot < 0) indexSlot = TryFusedMultiplyAdd(index, chunk, scope);
        if (indexSlot >= 0) {
            EmitBytes(chunk, OP_GET_BLK_LL, uint8_t(s));
            EmitByte(chunk, uint8_t(indexSlot));
            return;
        }
        CompileNode(index, chunk, scope, loop, src);
        EmitOpU8(chunk, IsIntTyped(index) ? OP_GET_BLK_LI : OP_GET_INDEX_LOCAL, uint32_t(s));
        return;
    }
    if (smallIndex && IsArrayLocalMask(object)) {
        EmitBytes(chunk, OP_GET_ARR_LC, uint8_t(s));
        EmitByte(chunk, uint8_t(k));
        return;
    }
    if (indexSlot < 0) indexSlot = TryFusedMultiplyAdd(index, chunk, scope);
    if (indexSlot >= 0) {
        EmitBytes(chunk, OP_GET_ARR_LL, uint8_t(s));
        EmitByte(chunk, uint8_t(indexSlot));
        return;
    }
    CompileNode(index, chunk, scope, loop, src);
    EmitOpU8(chunk, IsIntTyped(index) ? OP_GET_ARR_LI : OP_GET_INDEX_LOCAL, uint32_t(s));
}

static bool IsStringLiteral(const AstNode* node) {
    return node != nullptr && node->type == AST_LITERAL && node->literal.kind == LIT_STRING &&
           node->literal.text != nullptr;
}

void CompileMember(AstNode* node, Chunk* chunk, LocalScope* scope, LoopContext* loop,
                   const char* src) {
    AstNode* object = node->member.object;
    AstNode* name = node->member.name;
    if (!IsStringLiteral(name)) {
        // Reported, so that the aborted compile says why.
        LogError("[Compiler] Line: %d - member access invalid type RHS.\n", node->line);
        MarkCompileError();
        return;
    }
    const char* key = name->literal.text;
    if (node->member.safeAccess) {
        CompileNode(object, chunk, scope, loop, src);
        EmitNilCheck(chunk);
        EmitOpU16(chunk, OP_GET_PROPERTY, uint32_t(NameConstant(chunk, key)));
        return;
    }
    if (!IsLocallyRooted(node, scope)) {
        int module = -1, member = -1;
        if (ResolveBuiltinMember(node, &module, &member)) {
            EmitBytes(chunk, OP_PUSH_BUILTIN, uint8_t(module));
            EmitByte(chunk, uint8_t(member));
            return;
        }
        if (HasCompileError()) return;
        uint32_t moduleHash = 0, functionHash = 0;
        if (ResolveHostFunction(node, &moduleHash, &functionHash)) {
            EmitOp(chunk, OP_PUSH_HOST);
            EmitU32(chunk, moduleHash);
            EmitU32(chunk, functionHash);
            chunk->hasHostCalls = 1;
            return;
        }
        if (HasCompileError()) return;
    }
    if (IsIdentifierNamed(object, "this") && IsThisReceiver(scope)) {
        EmitOpU16(chunk, OP_GET_THIS_PROP, uint32_t(NameConstant(chunk, key)));
        return;
    }
    int32_t slot = LocalSlotOf(object, scope);
    if (slot >= 0 && slot < LOCAL_SCOPE_SLOTS) {
        EmitBytes(chunk, OP_GET_LOCAL_PROP, uint8_t(slot));
        EmitU16(chunk, uint32_t(NameConstant(chunk, key)));
        return;
    }
    CompileNode(object, chunk, scope, loop, src);
    EmitOpU16(chunk, OP_GET_PROPERTY, uint32_t(NameConstant(chunk, key)));
}

}  // namespace pelkor
