// Stores into instance fields (of `this` and of locals whose class is known)
// and the look-ups field and element access share: the class of a receiver,
// the register of an indexed base and the element width of a block local.
#include <cstring>

#include "core/hash.h"
#include "frontend/token.h"
#include "jit/ir.h"
#include "jit/lower.h"

namespace pelkor {

namespace {

enum FieldKind { FIELD_UNTYPED, FIELD_FLOAT, FIELD_OBJECT, FIELD_SCALAR };

constexpr const char* kFieldReadReason =
    "field read: declared field types are not checked at run time";

FieldKind KindOf(TypeMask type, uint8_t* tag) {
    uint32_t t = type & ~uint32_t(PARAM_OPTIONAL);
    *tag = 0;
    if (t == TYPE_FLOAT) return FIELD_FLOAT;
    if (t == TYPE_STRING || t == TYPE_OBJECT || t == TYPE_INSTANCE ||
        (t & (TYPE_ARRAY | TYPE_BLOCK)))
        return FIELD_OBJECT;
    if (t == TYPE_INT)
        *tag = JIT_TAG_INT;
    else if (t == TYPE_BOOL)
        *tag = JIT_TAG_BOOL;
    else if (t == TYPE_CHAR)
        *tag = JIT_TAG_CHAR;
    return *tag != 0 ? FIELD_SCALAR : FIELD_UNTYPED;
}

bool IsOwnedSource(AstNode* value) {
    return IsStringConcat(value) || IsAllocatingBuiltinCall(value) ||
           IsObjectReturningCall(value) || IsConstructorlessNew(value);
}

// The value of an object-field store; -1 after a refusal.
int32_t ObjectFieldValue(int32_t op, AstNode* value, Chunk* chunk, const LocalScope* scope,
                         int32_t* counter) {
    if (op != TOK_ASSIGN) {
        JitRefuse("compound op has no JIT lowering for an object field");
        return -1;
    }
    if (IsLiteralOfKind(value, LIT_NIL)) {
        JitRefuse("nil store to an object field");
        return -1;
    }
    if (IsOwnedSource(value)) {
        JitRefuse("owned source in object field store (only borrowed values lower)");
        return -1;
    }
    return LowerCallArgument(value, chunk, scope, counter);
}

// The checked value register of a store of the given kind; -1 after a refusal.
// A float value is left in a float register.
int32_t FieldStoreValue(FieldKind kind, int32_t op, AstNode* value, Chunk* chunk,
                        const LocalScope* scope, int32_t* counter, const char* scalarCompoundReason,
                        const char* untypedReason) {
    switch (kind) {
        case FIELD_FLOAT:
            if (op != TOK_ASSIGN) {
                // A compound store reads the field first.
                JitRefuse(CompoundArithOp(op) >= 0 && CompoundArithOp(op) <= JIT_DIV
                              ? kFieldReadReason
                              : "compound op has no JIT lowering for a float field");
                return -1;
            }
            return EnsureFloatReg(LowerTypedExpr(value, chunk, scope, counter), chunk, counter);
        case FIELD_OBJECT:
            return ObjectFieldValue(op, value, chunk, scope, counter);
        case FIELD_SCALAR:
            if (IsFloatExpr(value, scope)) {
                JitRefuse("storing a float into an int/bool/char field");
                return -1;
            }
            if (op != TOK_ASSIGN) {
                JitRefuse(CompoundArithOp(op) >= 0 ? kFieldReadReason : scalarCompoundReason);
                return -1;
            }
            return LowerExpressionToIr(value, chunk, scope, counter);
        default:
            JitRefuse(untypedReason);
            return -1;
    }
}

}  // namespace

void LowerThisFieldStore(const char* field, TypeMask type, int32_t op, AstNode* value, Chunk* chunk,
                         const LocalScope* scope, int32_t* counter) {
    uint64_t h = HashName(field);
    uint8_t tag = 0;
    FieldKind kind = KindOf(type, &tag);
    int32_t v = FieldStoreValue(kind, op, value, chunk, scope, counter,
                                "compound op has no JIT lowering for this.<field>",
                                "store to an untyped this.<field>");
    if (v < 0) return;
    if (kind == FIELD_SCALAR) {
        EmitOp2(chunk, JIT_STORE_THIS, v, tag);
        EmitIrU64(chunk, h);
    } else {
        EmitRegHash(chunk, kind == FIELD_FLOAT ? JIT_STORE_THIS_F : JIT_STORE_THIS_BOX, v, h);
    }
}

void LowerObjFieldStore(const char* receiver, const char* className, const char* field,
                        TypeMask type, int32_t op, AstNode* value, Chunk* chunk,
                        const LocalScope* scope, int32_t* counter) {
    int32_t e = FindLocalSlot(scope, receiver);
    if (e < 0) {
        JitRefuse("field store on a non-local receiver");
        return;
    }
    uint8_t tag = 0;
    FieldKind kind = KindOf(type, &tag);
    int32_t v = FieldStoreValue(kind, op, value, chunk, scope, counter,
                                "compound op has no JIT lowering for <recv>.<field>",
                                "store to an untyped <recv>.<field>");
    if (v < 0) return;
    if (kind == FIELD_SCALAR)
        EmitOp3(chunk, JIT_STORE_OBJ, e, v, tag);
    else
        EmitOp2(chunk, kind == FIELD_FLOAT ? JIT_STORE_OBJ_F : JIT_STORE_OBJ_BOX, e, v);
    EmitIrU64(chunk, HashName(className));
    EmitIrU64(chunk, HashName(field));
}

const char* ReceiverClassName(const AstNode* node, const LocalScope* scope) {
    if (node == nullptr || node->type != AST_IDENTIFIER) return nullptr;
    int32_t slot = FindLocalSlot(scope, node->identifier.name);
    if (slot < 0) return nullptr;
    const AstNode* f = g_jitLowering.function;
    if (f != nullptr && slot < f->function.paramCount && f->function.paramTypeNames != nullptr &&
        f->function.paramTypeNames[slot] != nullptr)
        return f->function.paramTypeNames[slot];
    if (slot < JIT_MAX_VREGS) return g_jitLowering.slots[slot].className;
    return nullptr;
}

int32_t LowerIndexBase(AstNode* node, Chunk* chunk, const LocalScope* scope, int32_t* counter) {
    (void)chunk;
    (void)counter;
    if (node == nullptr) return -1;
    const char* field = nullptr;
    if (node->type == AST_MEMBER && IsThisNode(node->member.object) &&
        IsLiteralOfKind(node->member.name, LIT_STRING)) {
        if (node->member.safeAccess) JitRefuse("?. is interpreter-only");
        field = node->member.name->literal.text;
    } else if (node->type == AST_IDENTIFIER) {
        int32_t slot = FindLocalSlot(scope, node->identifier.name);
        if (slot >= 0) return slot;
        field = node->identifier.name;
    } else {
        return -1;
    }
    uint32_t t = JitClassFieldType(field);
    uint32_t element = t & 0xFFFFu & ~uint32_t(TYPE_ARRAY);
    bool ok = t == TYPE_STRING || (t & TYPE_BLOCK) ||
              ((t & TYPE_ARRAY) && (element & (TYPE_CHAR | TYPE_FLOAT | TYPE_INT | TYPE_BOOL)));
    if (!ok) return -1;
    // Loading the field would trust its declared type.
    JitRefuse(kFieldReadReason);
    return -1;
}

int32_t BlockElementWidth(const AstNode* node, const LocalScope* scope) {
    if (node == nullptr || node->type != AST_IDENTIFIER) return 1;
    int32_t slot = FindLocalSlot(scope, node->identifier.name);
    if (slot < 0 || slot >= JIT_MAX_VREGS || g_jitLowering.slots[slot].blockWidth == 0) return 1;
    return g_jitLowering.slots[slot].blockWidth;
}

}  // namespace pelkor
