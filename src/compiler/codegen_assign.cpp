// Code generation for assignments: plain, compound and `??=` stores to locals,
// globals, fields of `this`, members and elements, as statements (with the
// frame-slot read-modify-write forms) and as expressions whose value is used;
// and the statement forms of ++ and --.
#include <cstring>

#include "compiler/codegen.h"
#include "compiler/deadcode.h"
#include "core/log.h"
#include "core/ops.h"
#include "frontend/token.h"

namespace pelkor {

namespace {

// An int literal in -128..127.
bool Imm8Value(const AstNode* node, int64_t* value) {
    int64_t v = 0;
    if (!IntLiteralValue(node, &v) || v < -128 || v > 127) return false;
    *value = v;
    return true;
}

// An int literal in 0..255.
bool SmallIndex(const AstNode* node, int64_t* value) {
    int64_t v = 0;
    if (!IntLiteralValue(node, &v) || v < 0 || v > 255) return false;
    *value = v;
    return true;
}

int32_t CompoundSubop(int32_t op) {
    const OperatorInfo* info = FindCompoundOperator(op);
    return info != nullptr ? info->arithOp : -1;
}

void EmitCompoundOp(Codegen* c, int32_t op) {
    const OperatorInfo* info = FindCompoundOperator(op);
    if (info == nullptr) {
        LogError("Unknown compound assign operator %d\n", op);
        MarkCompileError();
        return;
    }
    EmitOp(c->chunk, info->opcode);
}

bool IsStringLiteralNode(const AstNode* node) {
    return node != nullptr && node->type == AST_LITERAL && node->literal.kind == LIT_STRING &&
           node->literal.text != nullptr;
}

void Emit3(Chunk* chunk, uint8_t op, int32_t a, int32_t b) {
    EmitBytes(chunk, op, uint8_t(a));
    EmitByte(chunk, uint8_t(b));
}

void Emit4(Chunk* chunk, uint8_t op, int32_t a, int32_t b, int32_t d) {
    EmitBytes(chunk, op, uint8_t(a));
    EmitBytes(chunk, uint8_t(b), uint8_t(d));
}

void Emit5(Chunk* chunk, uint8_t op, int32_t a, int32_t b, int32_t d, int32_t e) {
    Emit4(chunk, op, a, b, d);
    EmitByte(chunk, uint8_t(e));
}

void GetLocal2(Chunk* chunk, int32_t slot) { EmitOpU8(chunk, OP_GET_LOCAL, uint32_t(slot)); }
void SetLocal2(Chunk* chunk, int32_t slot) { EmitOpU8(chunk, OP_SET_LOCAL, uint32_t(slot)); }

// The test of `??=`: IS_NIL on the value on top, then the jump over the store.
int32_t EmitNilTestJump(Chunk* chunk) {
    EmitOp(chunk, OP_IS_NIL);
    return EmitJump(chunk, OP_JUMP_IF_FALSE);
}

bool IsIntTypedLocal(const AstNode* node, const LocalScope* scope) {
    return IsIntTyped(node) && LocalSlotOf(node, scope) >= 0;
}

// ---- references and append chains ----

struct NameSearch {
    const char* name;
    bool found;
};

void ReferencesVisit(AstNode* child, void* context) {
    NameSearch* search = static_cast<NameSearch*>(context);
    if (search->found) return;
    if (IsIdentifierNamed(child, search->name)) {
        search->found = true;
        return;
    }
    ForEachAstChild(child, ReferencesVisit, context);
}

bool ReferencesName(AstNode* node, const char* name) {
    if (node == nullptr || name == nullptr) return false;
    NameSearch search = {name, false};
    ReferencesVisit(node, &search);
    return search.found;
}

constexpr int MAX_APPEND_PARTS = 32;

// Flattens a + chain of String type into its leaves.  Only + nodes that are
// themselves String-typed are opened: `1 + 2 + "x"` keeps `1 + 2` as one part,
// so appending the parts one by one gives the same text as the whole value.
bool CollectAppendParts(AstNode* node, AstNode** parts, int* count) {
    if (node->type == AST_BINARY && node->binary.op == TOK_PLUS &&
        uint32_t(node->staticType) == TYPE_STRING) {
        return CollectAppendParts(node->binary.left, parts, count) &&
               CollectAppendParts(node->binary.right, parts, count);
    }
    uint32_t mask = uint32_t(node->staticType);
    if (mask != TYPE_STRING && mask != TYPE_INT) return false;
    if (*count >= MAX_APPEND_PARTS) return false;
    parts[(*count)++] = node;
    return true;
}

// ---- fused multiply-add into a local ----

// value is m1 * m2 + a (either order) over locals, all Number-typed.
bool TryFmaInto(Codegen* c, int32_t destination, AstNode* value) {
    if (!CodegenOptimizing(c) || value->type != AST_BINARY || value->binary.op != TOK_PLUS)
        return false;
    AstNode* left = value->binary.left;
    AstNode* right = value->binary.right;
    if (!IsNumberTyped(value) || !IsNumberTyped(left) || !IsNumberTyped(right)) return false;
    AstNode* sides[2] = {left, right};
    for (int i = 0; i < 2; i++) {
        AstNode* product = sides[i];
        if (product->type != AST_BINARY || product->binary.op != TOK_STAR) continue;
        int32_t m1 = LocalSlotOf(product->binary.left, c->scope);
        int32_t m2 = LocalSlotOf(product->binary.right, c->scope);
        int32_t a = LocalSlotOf(sides[1 - i], c->scope);
        if (m1 < 0 || m2 < 0 || a < 0) continue;
        Emit5(c->chunk, OP_ARITH_FMA_LLL, destination, m1, m2, a);
        return true;
    }
    return false;
}

// ---- local targets ----

bool IsArrayReadShortcut(const AstNode* value, const LocalScope* scope) {
    if (value->type != AST_INDEX || value->index.safeAccess) return false;
    const AstNode* array = value->index.object;
    uint32_t mask = uint32_t(array->staticType);
    if (LocalSlotOf(array, scope) < 0 || !(mask & TYPE_ARRAY) || (mask & 0xFFFF0000u)) return false;
    int64_t k = 0;
    return SmallIndex(value->index.index, &k) || IsIntTypedLocal(value->index.index, scope);
}

// An expression whose evaluation stores into no local of this frame: only
// reads, operators, calls and literals.  A closure binds copies of the values
// it captures, so nothing it calls can store into a slot of this frame.
bool StoresNoLocal(AstNode* node) {
    switch (node->type) {
        case AST_LITERAL:
        case AST_IDENTIFIER:
        case AST_THIS:
        case AST_BINARY:
        case AST_CALL:
        case AST_ARRAY:
        case AST_MEMBER:
        case AST_INDEX:
        case AST_CAST:
        case AST_TERNARY:
        case AST_OBJECT:
        case AST_NEW:
            break;
        case AST_UNARY:
            if (node->unary.op == TOK_INC || node->unary.op == TOK_DEC) return false;
            break;
        default:
            return false;
    }
    bool stores = false;
    ForEachAstChild(
        node,
        [](AstNode* child, void* context) {
            bool* flag = static_cast<bool*>(context);
            if (!*flag && child != nullptr && !StoresNoLocal(child)) *flag = true;
        },
        &stores);
    return !stores;
}

// Whether the operator's row has a one-instruction arithmetic form the
// updates below may use.  Division and remainder stay on the stack: their
// zero-divisor test covers operands the other forms leave to the operator.
bool HasUpdateForm(const OperatorInfo* info) {
    return info != nullptr && info->arithOp >= 0 && info->arithOp != BINOP_DIV &&
           info->arithOp != BINOP_MOD;
}

// The compound token of `x = x OP e` when OP has a local arithmetic form, or -1.
int32_t SelfUpdateCompound(int32_t op) {
    const OperatorInfo* info = FindOperator(op);
    return HasUpdateForm(info) ? info->compound : -1;
}

// `x = x OP e` into local x: e on the stack, then x updated in its slot (a
// literal or a local e has its own forms, as in `x OP= e`).  x is read after
// e instead of before, which nothing can tell apart as long as e stores into
// no local; an operator that raises leaves x as it was, as the stack form does.
bool TrySelfUpdate(Codegen* c, int32_t p, AstNode* value) {
    if (!CodegenOptimizing(c) || value->type != AST_BINARY) return false;
    const int32_t compound = SelfUpdateCompound(value->binary.op);
    const int32_t s = compound < 0 ? -1 : CompoundSubop(compound);
    AstNode* right = value->binary.right;
    // The left operand names the target when it is a local in the same slot.
    if (s < 0 || right == nullptr || LocalSlotOf(value->binary.left, c->scope) != p ||
        IsLeafNode(right) || !StoresNoLocal(right))
        return false;
    CompileNode(c, right);
    Emit3(c->chunk, OP_ARITH_L, p, s);
    return true;
}

void AssignLocalPlain(Codegen* c, int32_t p, AstNode* value) {
    if (value->type == AST_INDEX && !value->index.safeAccess) {
        AstNode* object = value->index.object;
        AstNode* index = value->index.index;
        int32_t b = LocalSlotOf(object, c->scope);
        int64_t k = 0;
        if (b >= 0 && uint32_t(object->staticType) == TYPE_BLOCK) {
            if (SmallIndex(index, &k)) {
                Emit4(c->chunk, OP_LOCAL_BLK_LC, p, b, int32_t(k));
                return;
            }
            if (IsIntTypedLocal(index, c->scope)) {
                Emit4(c->chunk, OP_LOCAL_BLK_LL, p, b, LocalSlotOf(index, c->scope));
                return;
            }
        }
        if (IsArrayReadShortcut(value, c->scope)) {
            if (SmallIndex(index, &k)) {
                Emit4(c->chunk, OP_LOCAL_ARR_LC, p, b, int32_t(k));
            } else {
                Emit4(c->chunk, OP_LOCAL_ARR_LL, p, b, LocalSlotOf(index, c->scope));
            }
            return;
        }
    }
    if (TryFmaInto(c, p, value)) return;
    if (TrySelfUpdate(c, p, value)) return;
    CompileNode(c, value);
    SetLocal2(c->chunk, p);
}

// One part of `s += a + b + ...` appended to local s: a local part or a small
// int literal through the slot forms, which try the same in-place append and
// apply the same operator as the popped-value form.
void AppendPart(Codegen* c, int32_t p, AstNode* part) {
    int64_t imm = 0;
    const int32_t v = LocalSlotOf(part, c->scope);
    if (v >= 0) {
        Emit4(c->chunk, OP_ARITH_LL, p, BINOP_ADD, v);
    } else if (Imm8Value(part, &imm)) {
        Emit4(c->chunk, OP_ARITH_LC, p, BINOP_ADD, int32_t(imm));
    } else {
        CompileNode(c, part);
        Emit3(c->chunk, OP_ARITH_L, p, BINOP_ADD);
    }
}

void AssignLocalCompound(Codegen* c, const AstNode* node, int32_t p) {
    AstNode* target = node->assign.target;
    AstNode* value = node->assign.value;
    const int32_t op = node->assign.op;
    int32_t s = CompoundSubop(op);
    if (s < 0) {
        LogError("Unknown local assign op\n");
        MarkCompileError();
        return;
    }
    int64_t imm = 0;
    bool isImm8 = Imm8Value(value, &imm);
    // INC_LOCAL and DEC_LOCAL only count: a string local must keep `s += 1`
    // an append, as `s += 2` is.  The optimiser's x += 1 for x = x + 1 must
    // also keep what + gives where a typed x holds nil (nil + 1 is "null1"),
    // so it counts only a local that can hold nothing but numbers.
    if ((op == TOK_PLUS_ASSIGN || op == TOK_MINUS_ASSIGN) && isImm8 && (imm == 1 || imm == -1) &&
        IsNumberTyped(target) &&
        (!node->assign.selfAssign || LocalHoldsOnlyNumbers(c, p, target->identifier.name))) {
        bool up = (op == TOK_PLUS_ASSIGN) == (imm == 1);
        EmitOpU8(c->chunk, up ? OP_INC_LOCAL : OP_DEC_LOCAL, uint32_t(p));
        return;
    }
    if (CodegenOptimizing(c) && op == TOK_PLUS_ASSIGN && IsNumberTyped(target) &&
        value->type == AST_BINARY && value->binary.op == TOK_STAR && IsNumberTyped(value) &&
        IsNumberTyped(value->binary.left) && IsNumberTyped(value->binary.right)) {
        int32_t m1 = LocalSlotOf(value->binary.left, c->scope);
        int32_t m2 = LocalSlotOf(value->binary.right, c->scope);
        if (m1 >= 0 && m2 >= 0) {
            Emit5(c->chunk, OP_ARITH_FMA_LLL, p, m1, m2, p);
            return;
        }
    }
    if (isImm8) {
        Emit4(c->chunk, OP_ARITH_LC, p, s, int32_t(imm));
        return;
    }
    int32_t v = LocalSlotOf(value, c->scope);
    if (v >= 0) {
        Emit4(c->chunk, OP_ARITH_LL, p, s, v);
        return;
    }
    if (CodegenOptimizing(c) && op == TOK_PLUS_ASSIGN && value->type == AST_BINARY &&
        value->binary.op == TOK_PLUS && uint32_t(value->staticType) == TYPE_STRING) {
        AstNode* parts[MAX_APPEND_PARTS];
        int count = 0;
        bool mentions = false;
        if (CollectAppendParts(value, parts, &count) && count > 1) {
            for (int i = 0; i < count && !mentions; i++)
                mentions = ReferencesName(parts[i], target->identifier.name);
            if (!mentions) {
                for (int i = 0; i < count; i++) AppendPart(c, p, parts[i]);
                return;
            }
        }
    }
    CompileNode(c, value);
    Emit3(c->chunk, OP_ARITH_L, p, s);
}

void AssignLocal(Codegen* c, const AstNode* node, int32_t p) {
    AstNode* value = node->assign.value;
    const int32_t op = node->assign.op;
    if (op == TOK_ASSIGN) {
        AssignLocalPlain(c, p, value);
    } else if (op == TOK_COALESCE_ASSIGN) {
        GetLocal2(c->chunk, p);
        int32_t end = EmitNilTestJump(c->chunk);
        CompileNode(c, value);
        SetLocal2(c->chunk, p);
        PatchJump(c->chunk, end);
    } else {
        AssignLocalCompound(c, node, p);
    }
}

// ---- fields of this and globals ----

void ThisFieldAssign(Codegen* c, AstNode* value, int32_t op, int32_t n) {
    Chunk* chunk = c->chunk;
    if (op == TOK_ASSIGN) {
        CompileNode(c, value);
        EmitOpU16(chunk, OP_SET_THIS_PROP, uint32_t(n));
        return;
    }
    if (op == TOK_COALESCE_ASSIGN) {
        EmitOpU16(chunk, OP_GET_THIS_PROP, uint32_t(n));
        int32_t end = EmitNilTestJump(chunk);
        CompileNode(c, value);
        EmitOpU16(chunk, OP_SET_THIS_PROP, uint32_t(n));
        PatchJump(chunk, end);
        return;
    }
    int32_t s = CompoundSubop(op);
    if (s < 0) {
        EmitOpU16(chunk, OP_GET_THIS_PROP, uint32_t(n));
        CompileNode(c, value);
        LogError("Unknown compound assign operator %d\n", op);
        MarkCompileError();
        return;
    }
    int64_t imm = 0;
    bool isImm = Imm8Value(value, &imm);
    int32_t v = LocalSlotOf(value, c->scope);
    if (isImm || v >= 0) {
        EmitOpU16(chunk, isImm ? OP_THIS_ARITH_C : OP_THIS_ARITH_L, uint32_t(n));
        EmitBytes(chunk, uint8_t(s), uint8_t(isImm ? int32_t(imm) : v));
        return;
    }
    EmitOpU16(chunk, OP_GET_THIS_PROP, uint32_t(n));
    CompileNode(c, value);
    EmitCompoundOp(c, op);
    EmitOpU16(chunk, OP_SET_THIS_PROP, uint32_t(n));
}

bool IsThisFieldName(Codegen* c, const char* name) {
    IdentifierKind kind = ClassifyIdentifier(c->state, name, c->scope, nullptr);
    return TreatsAsThisField(c->state, kind, c->scope);
}

// `g op= k` (or `o.f op= k`) with k an 8-bit literal: the operator and its
// constant in one instruction on the value just pushed, as `g op k` is
// compiled (division and remainder keep the stack form).
bool CompoundImm8(Codegen* c, int32_t op, AstNode* value) {
    const OperatorInfo* info = FindCompoundOperator(op);
    int64_t imm = 0;
    if (!CodegenOptimizing(c) || !HasUpdateForm(info) || !Imm8Value(value, &imm) ||
        (!info->negativeImm8 && imm < 0))
        return false;
    EmitBytes(c->chunk, OP_ARITH_IMM8, uint8_t(info->arithOp));
    EmitByte(c->chunk, uint8_t(imm));
    return true;
}

void AssignNamed(Codegen* c, AstNode* target, int32_t op, AstNode* value) {
    const char* name = target->identifier.name;
    int32_t n = NameConstant(c->chunk, name);
    if (IsThisFieldName(c, name)) {
        ThisFieldAssign(c, value, op, n);
        return;
    }
    if (op == TOK_ASSIGN) {
        CompileNode(c, value);
        EmitOpU16(c->chunk, OP_SET_GLOBAL, uint32_t(n));
    } else if (op == TOK_COALESCE_ASSIGN) {
        EmitOpU16(c->chunk, OP_GET_GLOBAL, uint32_t(n));
        int32_t end = EmitNilTestJump(c->chunk);
        CompileNode(c, value);
        EmitOpU16(c->chunk, OP_SET_GLOBAL, uint32_t(n));
        PatchJump(c->chunk, end);
    } else {
        EmitOpU16(c->chunk, OP_GET_GLOBAL, uint32_t(n));
        if (!CompoundImm8(c, op, value)) {
            CompileNode(c, value);
            EmitCompoundOp(c, op);
        }
        EmitOpU16(c->chunk, OP_SET_GLOBAL, uint32_t(n));
    }
}

// ---- member targets ----

// The object of a member or element target; a `?.` on the target itself
// (`o?.b = v`, `o?.[i] = v`) checks it for nil, and CompileAssign lets a nil
// skip the store.
bool SafeTarget(const AstNode* target) {
    return target->type == AST_MEMBER ? target->member.safeAccess != 0
                                      : target->type == AST_INDEX && target->index.safeAccess != 0;
}

void CompileTargetObject(Codegen* c, AstNode* target, AstNode* object) {
    CompileNode(c, object);
    if (SafeTarget(target)) EmitNilCheck(c);
}

// `this.f = this.f op v` with v a local or an 8-bit int literal: the field's
// own arithmetic form, which reads the field and v the same way.
bool IsThisFieldSelfUpdate(Codegen* c, const char* name, AstNode* value) {
    if (!CodegenOptimizing(c) || value->type != AST_BINARY ||
        SelfUpdateCompound(value->binary.op) < 0)
        return false;
    const AstNode* left = value->binary.left;
    AstNode* right = value->binary.right;
    if (left == nullptr || right == nullptr || left->type != AST_MEMBER ||
        left->member.safeAccess || !IsIdentifierNamed(left->member.object, "this") ||
        !IsStringLiteralNode(left->member.name) ||
        std::strcmp(left->member.name->literal.text, name) != 0)
        return false;
    int64_t imm = 0;
    return Imm8Value(right, &imm) || LocalSlotOf(right, c->scope) >= 0;
}

// `o.f op= e` on local o: the member is read from o's slot and stored back
// into o's slot, where the stack form keeps a copy of o on the stack.  o is
// read again after e, which nothing can tell apart while e stores into no
// local; the member itself is read before e in both forms.
bool LocalMemberCompound(Codegen* c, int32_t i, int32_t n, int32_t op, AstNode* value) {
    if (!CodegenOptimizing(c) || !StoresNoLocal(value)) return false;
    Chunk* chunk = c->chunk;
    EmitBytes(chunk, OP_GET_LOCAL_PROP, uint8_t(i));
    EmitU16(chunk, uint32_t(n));
    if (!CompoundImm8(c, op, value)) {
        CompileNode(c, value);
        EmitCompoundOp(c, op);
    }
    EmitBytes(chunk, OP_SET_OBJ_L, uint8_t(i));
    EmitU16(chunk, uint32_t(n));
    return true;
}

void AssignMember(Codegen* c, AstNode* target, int32_t op, AstNode* value) {
    AstNode* object = target->member.object;
    AstNode* nameNode = target->member.name;
    if (!IsStringLiteralNode(nameNode)) {
        LogError("[Compiler] Invalid member access target in assignment\n");
        MarkCompileError();
        return;
    }
    const char* name = nameNode->literal.text;
    bool onThis = IsIdentifierNamed(object, "this");
    if (onThis && value->type == AST_ARRAY) {
        uint32_t own = uint32_t(value->staticType) & 0xFFFF;
        TypeMask field = GetClassFieldType(c->state, name);
        if ((own == 0 || own == TYPE_ARRAY) && (field & TYPE_ARRAY) && (field & 0xFFBF) &&
            field != TYPE_ANY) {
            value->staticType = int32_t(field);
        }
    }
    Chunk* chunk = c->chunk;
    int32_t n = NameConstant(chunk, name);
    if (onThis && IsThisReceiver(c->scope)) {
        if (MayBeDeclaredField(c->state, name)) {
            if (op == TOK_ASSIGN && IsThisFieldSelfUpdate(c, name, value)) {
                // As the bare `name = name op v` is compiled.
                ThisFieldAssign(c, value->binary.right, SelfUpdateCompound(value->binary.op), n);
                return;
            }
            ThisFieldAssign(c, value, op, n);
        } else {
            const char* cls = GetCurrentClassName(c->state);
            LogError(
                "Instance field 'this.%s' is not declared in class '%s'. Declare it with var/let "
                "in "
                "the class body.\n",
                name, cls != nullptr ? cls : "?");
            MarkCompileError();
        }
        return;
    }
    // A checked object is compiled onto the stack, never read from its slot.
    int32_t i = SafeTarget(target) ? -1 : LocalSlotOf(object, c->scope);
    if (op == TOK_COALESCE_ASSIGN) {
        CompileTargetObject(c, target, object);
        EmitOp(chunk, OP_DUP);
        EmitOpU16(chunk, OP_GET_PROPERTY, uint32_t(n));
        int32_t present = EmitNilTestJump(chunk);
        CompileNode(c, value);
        EmitOpU16(chunk, OP_SET_PROPERTY, uint32_t(n));
        int32_t end = EmitJump(chunk, OP_JUMP);
        PatchJump(chunk, present);
        EmitOp(chunk, OP_POP);
        PatchJump(chunk, end);
        return;
    }
    int32_t v = LocalSlotOf(value, c->scope);
    if (op == TOK_ASSIGN) {
        if (i >= 0 && i < LOCAL_SCOPE_SLOTS) {
            if (v >= 0) {
                EmitBytes(chunk, OP_SET_OBJ_LL, uint8_t(i));
                EmitU16(chunk, uint32_t(n));
                EmitByte(chunk, uint8_t(v));
            } else {
                CompileNode(c, value);
                EmitBytes(chunk, OP_SET_OBJ_L, uint8_t(i));
                EmitU16(chunk, uint32_t(n));
            }
            return;
        }
        CompileTargetObject(c, target, object);
        CompileNode(c, value);
        EmitOpU16(chunk, OP_SET_PROPERTY, uint32_t(n));
        return;
    }
    int32_t s = CompoundSubop(op);
    if (i >= 0 && i < LOCAL_SCOPE_SLOTS && s >= 0 && v >= 0) {
        EmitBytes(chunk, OP_OBJ_ARITH_L, uint8_t(i));
        EmitU16(chunk, uint32_t(n));
        EmitBytes(chunk, uint8_t(s), uint8_t(v));
        return;
    }
    if (i >= 0 && i < LOCAL_SCOPE_SLOTS && s >= 0 && LocalMemberCompound(c, i, n, op, value))
        return;
    CompileTargetObject(c, target, object);
    EmitOp(chunk, OP_DUP);
    EmitOpU16(chunk, OP_GET_PROPERTY, uint32_t(n));
    CompileNode(c, value);
    EmitCompoundOp(c, op);
    EmitOpU16(chunk, OP_SET_PROPERTY, uint32_t(n));
}

// ---- index targets ----

int32_t IndexToTemp(Codegen* c, AstNode* index) {
    if (!IsIntTyped(index)) return -1;
    int32_t t = NewTempLocal(c->scope, &c->state->tempCounter);
    CompileNode(c, index);
    SetLocal2(c->chunk, t);
    return t;
}

// A slot holding the index: the index local itself (when `anyLocal`, or when
// it is Int-typed), a multiply-add temporary, or an Int-typed index copied
// into a temporary; -1 when there is none (and nothing was emitted).
int32_t IndexSlot(Codegen* c, AstNode* index, bool anyLocal) {
    int32_t x = LocalSlotOf(index, c->scope);
    if (x >= 0 && (anyLocal || IsIntTyped(index))) return x;
    x = TryFusedMultiplyAdd(c, index);
    if (x >= 0) return x;
    return IndexToTemp(c, index);
}

bool CompileBlockStore(Codegen* c, AstNode* value, AstNode* index, int32_t b) {
    int32_t v = LocalSlotOf(value, c->scope);
    int64_t k = 0;
    if (SmallIndex(index, &k)) {
        if (v >= 0) {
            Emit4(c->chunk, OP_SET_BLK_LLC, b, int32_t(k), v);
        } else {
            CompileNode(c, value);
            Emit3(c->chunk, OP_SET_BLK_LC, b, int32_t(k));
        }
        return true;
    }
    int32_t x = IndexSlot(c, index, false);
    if (x < 0) return false;
    if (v >= 0) {
        Emit4(c->chunk, OP_SET_BLK_LLL, b, x, v);
    } else {
        CompileNode(c, value);
        Emit3(c->chunk, OP_SET_BLK_LL, b, x);
    }
    return true;
}

// object.name while this is the receiver, or a bare field name of this.
bool ThisFieldObject(Codegen* c, const AstNode* object, const char** fieldName) {
    if (object->type == AST_IDENTIFIER) {
        if (!IsThisFieldName(c, object->identifier.name)) return false;
        *fieldName = object->identifier.name;
        return true;
    }
    if (object->type == AST_MEMBER && !object->member.safeAccess &&
        IsIdentifierNamed(object->member.object, "this") && IsThisReceiver(c->scope) &&
        IsStringLiteralNode(object->member.name)) {
        *fieldName = object->member.name->literal.text;
        return true;
    }
    return false;
}

void AssignIndexPlain(Codegen* c, AstNode* object, AstNode* index, AstNode* value, int32_t a) {
    Chunk* chunk = c->chunk;
    int32_t v = LocalSlotOf(value, c->scope);
    if (a >= 0) {
        if (uint32_t(object->staticType) == TYPE_BLOCK) {
            if (CompileBlockStore(c, value, index, a)) return;
        } else {
            int64_t k = 0;
            if (SmallIndex(index, &k)) {
                if (v >= 0) {
                    Emit4(chunk, OP_SET_ARR_LLC, a, int32_t(k), v);
                } else {
                    CompileNode(c, value);
                    Emit3(chunk, OP_SET_ARR_LC, a, int32_t(k));
                }
                return;
            }
            int32_t x = IndexSlot(c, index, true);
            if (x >= 0) {
                if (v >= 0) {
                    Emit4(chunk, OP_SET_ARR_LLL, a, x, v);
                } else {
                    CompileNode(c, value);
                    Emit3(chunk, OP_SET_ARR_LL, a, x);
                }
                return;
            }
        }
        CompileNode(c, index);
        CompileNode(c, value);
        EmitOpU8(chunk, OP_SET_INDEX_LOCAL, uint32_t(a));
        return;
    }
    const char* field = nullptr;
    int32_t x = LocalSlotOf(index, c->scope);
    if (x >= 0 && ThisFieldObject(c, object, &field)) {
        int32_t f = NameConstant(chunk, field);
        if (v >= 0) {
            EmitOpU16(chunk, OP_SET_THIS_ARR_LL, uint32_t(f));
            EmitBytes(chunk, uint8_t(x), uint8_t(v));
        } else {
            CompileNode(c, value);
            EmitOpU16(chunk, OP_SET_THIS_ARR_L, uint32_t(f));
            EmitByte(chunk, uint8_t(x));
        }
        return;
    }
    CompileNode(c, object);
    CompileNode(c, index);
    CompileNode(c, value);
    EmitOp(chunk, OP_SET_INDEX);
}

// index; SET ti; GET ti; GET_INDEX_LOCAL container — the old element on top.
int32_t LoadElementViaTemp(Codegen* c, AstNode* index, int32_t container) {
    int32_t ti = NewTempLocal(c->scope, &c->state->tempCounter);
    CompileNode(c, index);
    SetLocal2(c->chunk, ti);
    GetLocal2(c->chunk, ti);
    EmitOpU8(c->chunk, OP_GET_INDEX_LOCAL, uint32_t(container));
    return ti;
}

// SET tv; GET ti; GET tv; SET_INDEX_LOCAL container.
void StoreElementViaTemp(Codegen* c, int32_t ti, int32_t container) {
    int32_t tv = NewTempLocal(c->scope, &c->state->tempCounter);
    SetLocal2(c->chunk, tv);
    GetLocal2(c->chunk, ti);
    GetLocal2(c->chunk, tv);
    EmitOpU8(c->chunk, OP_SET_INDEX_LOCAL, uint32_t(container));
}

bool AssignIndexArith(Codegen* c, AstNode* object, AstNode* index, AstNode* value, int32_t a,
                      int32_t s) {
    Chunk* chunk = c->chunk;
    int64_t imm = 0;
    bool isImm = Imm8Value(value, &imm);
    int32_t v = LocalSlotOf(value, c->scope);
    if (!isImm && v < 0) return false;
    int32_t operand = isImm ? int32_t(imm) : v;
    bool block = uint32_t(object->staticType) == TYPE_BLOCK;
    int64_t k = 0;
    if (SmallIndex(index, &k)) {
        uint8_t op = block ? (isImm ? OP_ARITH_BLK_IC : OP_ARITH_BLK_IL)
                           : (isImm ? OP_ARITH_EIC : OP_ARITH_EIL);
        Emit5(chunk, op, a, int32_t(k), s, operand);
        return true;
    }
    int32_t x = IndexSlot(c, index, !block);
    if (x < 0) return false;
    uint8_t op =
        block ? (isImm ? OP_ARITH_BLK_LC : OP_ARITH_BLK_LL) : (isImm ? OP_ARITH_ELC : OP_ARITH_ELL);
    Emit5(chunk, op, a, x, s, operand);
    return true;
}

// `a[i] op= e` on local a, i a local or a literal: the index pushed once for
// the read and once for the store instead of being kept in a temporary (it is
// taken before e in both), and the result handed to the store instead of
// going through a second one.  While e stores into no local, the store reads
// i from its own slot again (SET_ARR_LL stores as SET_INDEX_LOCAL does).
bool ElementCompoundDirect(Codegen* c, AstNode* index, AstNode* value, int32_t a, int32_t op) {
    if (!CodegenOptimizing(c)) return false;
    const int32_t x = LocalSlotOf(index, c->scope);
    if (x < 0 && index->type != AST_LITERAL) return false;
    Chunk* chunk = c->chunk;
    const bool reread = x >= 0 && StoresNoLocal(value);
    if (!reread) CompileNode(c, index);
    CompileNode(c, index);
    EmitOpU8(chunk, OP_GET_INDEX_LOCAL, uint32_t(a));
    if (!CompoundImm8(c, op, value)) {
        CompileNode(c, value);
        EmitCompoundOp(c, op);
    }
    if (reread) {
        Emit3(chunk, OP_SET_ARR_LL, a, x);
    } else {
        EmitOpU8(chunk, OP_SET_INDEX_LOCAL, uint32_t(a));
    }
    return true;
}

void AssignIndex(Codegen* c, AstNode* target, int32_t op, AstNode* value) {
    AstNode* object = target->index.object;
    AstNode* index = target->index.index;
    bool safe = SafeTarget(target);
    int32_t a = safe ? -1 : LocalSlotOf(object, c->scope);
    Chunk* chunk = c->chunk;
    if (op == TOK_ASSIGN && safe) {
        CompileTargetObject(c, target, object);
        CompileNode(c, index);
        CompileNode(c, value);
        EmitOp(chunk, OP_SET_INDEX);
        return;
    }
    if (op == TOK_ASSIGN) {
        AssignIndexPlain(c, object, index, value, a);
        return;
    }
    if (op == TOK_COALESCE_ASSIGN) {
        int32_t u = a;
        if (u < 0) {
            u = NewTempLocal(c->scope, &c->state->tempCounter);
            CompileTargetObject(c, target, object);
            SetLocal2(chunk, u);
        }
        int32_t ti = LoadElementViaTemp(c, index, u);
        int32_t end = EmitNilTestJump(chunk);
        CompileNode(c, value);
        StoreElementViaTemp(c, ti, u);
        PatchJump(chunk, end);
        return;
    }
    if (a < 0) {
        int32_t to = NewTempLocal(c->scope, &c->state->tempCounter);
        CompileTargetObject(c, target, object);
        SetLocal2(chunk, to);
        int32_t ti = LoadElementViaTemp(c, index, to);
        CompileNode(c, value);
        EmitCompoundOp(c, op);
        StoreElementViaTemp(c, ti, to);
        return;
    }
    int32_t s = CompoundSubop(op);
    if (s >= 0 && AssignIndexArith(c, object, index, value, a, s)) return;
    if (s >= 0 && ElementCompoundDirect(c, index, value, a, op)) return;
    int32_t ti = LoadElementViaTemp(c, index, a);
    CompileNode(c, value);
    EmitCompoundOp(c, op);
    StoreElementViaTemp(c, ti, a);
}

// ---- the statement and value forms ----

void AssignStatement(Codegen* c, AstNode* node) {
    AstNode* target = node->assign.target;
    AstNode* value = node->assign.value;
    int32_t op = node->assign.op;
    switch (target->type) {
        case AST_IDENTIFIER: {
            int32_t p = LocalSlotOf(target, c->scope);
            if (p >= 0) {
                AssignLocal(c, node, p);
            } else {
                AssignNamed(c, target, op, value);
            }
            return;
        }
        case AST_MEMBER:
            AssignMember(c, target, op, value);
            return;
        case AST_INDEX:
            AssignIndex(c, target, op, value);
            return;
        default:
            LogError("[Compiler] Invalid assignment target on line %d\n", node->line);
            MarkCompileError();
            return;
    }
}

void AssignValueIndex(Codegen* c, AstNode* target, int32_t op, AstNode* value, int32_t r) {
    Chunk* chunk = c->chunk;
    int32_t to = NewTempLocal(c->scope, &c->state->tempCounter);
    int32_t ti = NewTempLocal(c->scope, &c->state->tempCounter);
    CompileTargetObject(c, target, target->index.object);
    SetLocal2(chunk, to);
    CompileNode(c, target->index.index);
    SetLocal2(chunk, ti);
    auto storeResult = [&]() {
        GetLocal2(chunk, to);
        GetLocal2(chunk, ti);
        GetLocal2(chunk, r);
        EmitOp(chunk, OP_SET_INDEX);
    };
    if (op == TOK_ASSIGN) {
        CompileNode(c, value);
        SetLocal2(chunk, r);
        storeResult();
    } else if (op == TOK_COALESCE_ASSIGN) {
        GetLocal2(chunk, to);
        GetLocal2(chunk, ti);
        EmitOp(chunk, OP_GET_INDEX);
        SetLocal2(chunk, r);
        GetLocal2(chunk, r);
        int32_t end = EmitNilTestJump(chunk);
        CompileNode(c, value);
        SetLocal2(chunk, r);
        storeResult();
        PatchJump(chunk, end);
    } else {
        GetLocal2(chunk, to);
        GetLocal2(chunk, ti);
        EmitOp(chunk, OP_GET_INDEX);
        CompileNode(c, value);
        EmitCompoundOp(c, op);
        SetLocal2(chunk, r);
        storeResult();
    }
    GetLocal2(chunk, r);
}

void AssignValueMember(Codegen* c, AstNode* target, int32_t op, AstNode* value, int32_t r) {
    Chunk* chunk = c->chunk;
    int32_t n = NameConstant(chunk, target->member.name->literal.text);
    CompileTargetObject(c, target, target->member.object);
    if (op == TOK_ASSIGN) {
        CompileNode(c, value);
        EmitOp(chunk, OP_DUP);
        SetLocal2(chunk, r);
        EmitOpU16(chunk, OP_SET_PROPERTY, uint32_t(n));
    } else if (op == TOK_COALESCE_ASSIGN) {
        EmitOp(chunk, OP_DUP);
        EmitOpU16(chunk, OP_GET_PROPERTY, uint32_t(n));
        SetLocal2(chunk, r);
        GetLocal2(chunk, r);
        int32_t present = EmitNilTestJump(chunk);
        CompileNode(c, value);
        EmitOp(chunk, OP_DUP);
        SetLocal2(chunk, r);
        EmitOpU16(chunk, OP_SET_PROPERTY, uint32_t(n));
        int32_t end = EmitJump(chunk, OP_JUMP);
        PatchJump(chunk, present);
        EmitOp(chunk, OP_POP);
        PatchJump(chunk, end);
    } else {
        EmitOp(chunk, OP_DUP);
        EmitOpU16(chunk, OP_GET_PROPERTY, uint32_t(n));
        CompileNode(c, value);
        EmitCompoundOp(c, op);
        EmitOp(chunk, OP_DUP);
        SetLocal2(chunk, r);
        EmitOpU16(chunk, OP_SET_PROPERTY, uint32_t(n));
    }
    GetLocal2(chunk, r);
}

void AssignValue(Codegen* c, AstNode* node) {
    AstNode* target = node->assign.target;
    AstNode* value = node->assign.value;
    int32_t op = node->assign.op;
    if (target->type == AST_IDENTIFIER) {
        AssignStatement(c, node);
        const char* name = target->identifier.name;
        int32_t slot = LocalSlotOf(target, c->scope);
        if (slot >= 0) {
            GetLocal2(c->chunk, slot);
        } else {
            uint8_t read = IsThisFieldName(c, name) ? OP_GET_THIS_PROP : OP_GET_GLOBAL;
            EmitOpU16(c->chunk, read, uint32_t(NameConstant(c->chunk, name)));
        }
        return;
    }
    if (target->type != AST_INDEX && target->type != AST_MEMBER) {
        LogError("[Compiler] Invalid assignment target on line %d\n", node->line);
        MarkCompileError();
        return;
    }
    if (target->type == AST_MEMBER && !IsStringLiteralNode(target->member.name)) {
        LogError("[Compiler] Invalid member access target in assignment\n");
        MarkCompileError();
        return;
    }
    if (c->scope == nullptr) {
        LogError(
            "[Compiler] An assignment used as a value needs a variable target at file scope (line "
            "%d). Assign to '%s' in a statement first.\n",
            node->line, target->type == AST_MEMBER ? "the member" : "the element");
        MarkCompileError();
        return;
    }
    int32_t r = NewTempLocal(c->scope, &c->state->tempCounter);
    if (target->type == AST_INDEX) {
        AssignValueIndex(c, target, op, value, r);
    } else {
        AssignValueMember(c, target, op, value, r);
    }
}

}  // namespace

void CompileAssign(Codegen* cg, AstNode* node) {
    if (node->assign.target == nullptr || node->assign.value == nullptr) {
        LogError("[Compiler] Invalid assignment target on line %d\n", node->line);
        MarkCompileError();
        return;
    }
    // A target inside a `?.` chain (`o?.a.b = v`) ends that chain: a nil on
    // the way leaves the store and the value undone.  The jumps come with the
    // nil on the stack, where the target's object would have been.
    int32_t mark = cg->state->nilChain.count;
    if (node->assign.valueUsed) {
        AssignValue(cg, node);
        // The nil is the value of the assignment.
        PatchNilChainFrom(cg, mark);
        return;
    }
    // Temporaries of a statement live only until its end.
    int32_t before = cg->scope != nullptr ? cg->scope->count : 0;
    AssignStatement(cg, node);
    ReleaseLocalsFrom(cg->scope, before);
    if (cg->state->nilChain.count > mark && !HasCompileError()) {
        int32_t over = EmitJump(cg->chunk, OP_JUMP);
        PatchNilChainFrom(cg, mark);
        EmitOp(cg->chunk, OP_POP);
        PatchJump(cg->chunk, over);
    }
}

void CompileIncDec(Codegen* cg, AstNode* node) {
    AstNode* operand = node->unary.operand;
    bool up = node->unary.op == TOK_INC;
    if (operand != nullptr && (operand->type == AST_MEMBER || operand->type == AST_INDEX)) {
        // The same statement as `operand += 1` (or -= 1), on nodes that live
        // only for this call.
        static char one[] = "1";
        AstNode literal = {};
        literal.line = node->line;
        literal.column = node->column;
        literal.type = AST_LITERAL;
        literal.staticType = int32_t(TYPE_INT);
        literal.literal.text = one;
        literal.literal.kind = LIT_INT;
        AstNode assign = {};
        assign.line = node->line;
        assign.column = node->column;
        assign.type = AST_ASSIGN;
        assign.assign.target = operand;
        assign.assign.value = &literal;
        assign.assign.op = up ? TOK_PLUS_ASSIGN : TOK_MINUS_ASSIGN;
        CompileAssign(cg, &assign);
        return;
    }
    if (operand == nullptr || operand->type != AST_IDENTIFIER) {
        LogError("[Compiler] ++/-- target must be a variable (line %d)\n", node->line);
        MarkCompileError();
        return;
    }
    const char* name = operand->identifier.name;
    int32_t slot = -1;
    IdentifierKind kind = ClassifyIdentifier(cg->state, name, cg->scope, &slot);
    if (kind == IDENT_LOCAL) {
        EmitOpU8(cg->chunk, up ? OP_INC_LOCAL : OP_DEC_LOCAL, uint32_t(slot));
        return;
    }
    int32_t n = NameConstant(cg->chunk, name);
    if (TreatsAsThisField(cg->state, kind, cg->scope)) {
        EmitOpU16(cg->chunk, OP_THIS_ARITH_C, uint32_t(n));
        EmitBytes(cg->chunk, up ? 0 : 1, 1);
        return;
    }
    EmitOpU16(cg->chunk, OP_GET_GLOBAL, uint32_t(n));
    EmitOp(cg->chunk, OP_ONE);
    EmitOp(cg->chunk, up ? OP_ADD : OP_SUB);
    EmitOpU16(cg->chunk, OP_SET_GLOBAL, uint32_t(n));
}

}  // namespace pelkor
