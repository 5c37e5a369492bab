// Stores into instance fields (of `this` and of locals whose class is known)
// and the look-ups field and element access share: the class of a receiver,
// the register of an indexed base and the element width of a block local.
#include <cstdlib>
#include <cstring>

#include "core/hash.h"
#include "frontend/token.h"
#include "jit/ir.h"
#include "jit/lower.h"

namespace pelkor {

namespace {

enum FieldKind { FIELD_UNTYPED, FIELD_FLOAT, FIELD_OBJECT, FIELD_SCALAR };

constexpr const char* kObjectFieldReadReason =
    "object field read of a type native code does not read (only string, block, object, "
    "instance and int/float array fields)";
// A class's default array of chars or bools is an array of plain values,
// which the entry's check of the element kind would send to the interpreter
// on every call.
constexpr const char* kTaggedArrayFieldReason =
    "char or bool array field read (interpreter-only: the class's default array does not "
    "carry its element kind)";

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

// Whether the value's static type is exactly the scalar kind of tag.
bool OfScalarKind(const AstNode* value, uint8_t tag) {
    const uint32_t m = StaticMask(value) & ~uint32_t(PARAM_OPTIONAL);
    return m == (tag == JIT_TAG_INT ? TYPE_INT : tag == JIT_TAG_BOOL ? TYPE_BOOL : TYPE_CHAR);
}

// The field load of a compound store into a fresh register: of this when
// receiver is -1, else of that local.
int32_t LoadForCompound(bool isFloat, int32_t receiver, uint64_t classHash, uint64_t fieldHash,
                        Chunk* chunk, int32_t* counter) {
    int32_t c = NextReg(counter);
    if (receiver < 0) {
        EmitRegHash(chunk, isFloat ? JIT_LOAD_THIS_F : JIT_LOAD_THIS_I, c, fieldHash);
    } else {
        EmitOp2(chunk, isFloat ? JIT_LOAD_OBJ_F : JIT_LOAD_OBJ_I, c, receiver);
        EmitIrU64(chunk, classHash);
        EmitIrU64(chunk, fieldHash);
    }
    return c;
}

// The checked value register of a store of the given kind; -1 after a refusal.
// A float value is left in a float register.  A compound operator reads the
// field first and stores the result.
int32_t FieldStoreValue(FieldKind kind, uint8_t tag, int32_t op, AstNode* value, Chunk* chunk,
                        const LocalScope* scope, int32_t* counter, int32_t receiver,
                        uint64_t classHash, uint64_t fieldHash, const char* scalarCompoundReason,
                        const char* untypedReason) {
    switch (kind) {
        case FIELD_FLOAT: {
            if (op == TOK_ASSIGN) {
                // The interpreter stores an int as an int.
                if (!IsFloatExpr(value, scope)) {
                    JitRefuse("storing a non-float value into a float field");
                    return -1;
                }
                return EnsureFloatReg(LowerTypedExpr(value, chunk, scope, counter), chunk, counter);
            }
            const int32_t arith = CompoundArithOp(op);
            if (arith < 0 || arith > JIT_DIV) {
                JitRefuse("compound op has no JIT lowering for a float field");
                return -1;
            }
            int32_t c = LoadForCompound(true, receiver, classHash, fieldHash, chunk, counter);
            int32_t v =
                EnsureFloatReg(LowerTypedExpr(value, chunk, scope, counter), chunk, counter);
            int32_t d = NextReg(counter);
            EmitOp4(chunk, JIT_ARITH_FF, d, arith, c, v);
            return d;
        }
        case FIELD_OBJECT:
            return ObjectFieldValue(op, value, chunk, scope, counter);
        case FIELD_SCALAR: {
            if (IsFloatExpr(value, scope)) {
                JitRefuse("storing a float into an int/bool/char field");
                return -1;
            }
            // Native registers do not keep the kind: the value must be of the
            // field's own, as the interpreter stores the value as it is (a
            // char plus one is an int).
            if (!OfScalarKind(value, tag)) {
                JitRefuse("storing a value of another kind into an int/bool/char field");
                return -1;
            }
            if (op == TOK_ASSIGN) return LowerExpressionToIr(value, chunk, scope, counter);
            const int32_t arith = CompoundArithOp(op);
            if (arith < 0 || tag != JIT_TAG_INT) {
                JitRefuse(scalarCompoundReason);
                return -1;
            }
            int32_t c = LoadForCompound(false, receiver, classHash, fieldHash, chunk, counter);
            int32_t v = LowerExpressionToIr(value, chunk, scope, counter);
            int32_t d = NextReg(counter);
            EmitOp4(chunk, JIT_ARITH_II, d, arith, c, v);
            return d;
        }
        default:
            JitRefuse(untypedReason);
            return -1;
    }
}

// The object fields native code reads: a string, block, object or instance,
// or an array of ints or floats (whose raw items it loads).
bool IsReadableObjectType(uint32_t t) {
    return t == TYPE_STRING || t == TYPE_OBJECT || t == TYPE_INSTANCE || t == TYPE_BLOCK ||
           t == (TYPE_ARRAY | TYPE_INT) || t == (TYPE_ARRAY | TYPE_FLOAT);
}

// The field's declared type, by the position of its load in the chunk's IR:
// the code generator checks at entry that the field holds a value of that
// type.  No note (memory ran out) makes the code generator decline.
void NoteObjectField(Chunk* chunk, uint32_t position, uint64_t fieldHash, uint32_t type) {
    if (chunk->jitFieldNoteCount == chunk->jitFieldNoteCapacity) {
        const uint32_t cap = chunk->jitFieldNoteCapacity ? chunk->jitFieldNoteCapacity * 2 : 8;
        auto* grown = static_cast<ChunkFieldNote*>(
            std::realloc(chunk->jitFieldNotes, size_t(cap) * sizeof(ChunkFieldNote)));
        if (grown == nullptr) return;
        chunk->jitFieldNotes = grown;
        chunk->jitFieldNoteCapacity = cap;
    }
    chunk->jitFieldNotes[chunk->jitFieldNoteCount++] = {position, type, fieldHash};
}

// Fields of a parameter are checked when the call starts (the code
// generator's entry guards): a parameter the body assigns is another object
// by the time it is read.
bool ReadableReceiver(const char* receiver, int32_t slot) {
    const AstNode* f = g_jitLowering.function;
    if (f != nullptr && slot < f->function.paramCount &&
        IsAssignedInBody(f->function.body, receiver)) {
        JitRefuse("field read through a parameter the body reassigns");
        return false;
    }
    return true;
}

}  // namespace

int32_t LowerFieldRead(const char* receiver, const char* className, const char* field,
                       TypeMask type, Chunk* chunk, const LocalScope* scope, int32_t* counter) {
    uint8_t tag = 0;
    FieldKind kind = KindOf(type, &tag);
    int32_t e = -1;
    if (receiver != nullptr) {
        e = FindLocalSlot(scope, receiver);
        if (e < 0 || !ReadableReceiver(receiver, e)) {
            if (e < 0) JitRefuse("field read on a non-local receiver");
            return LowerPlaceholder(chunk, counter);
        }
    }
    switch (kind) {
        case FIELD_FLOAT:
        case FIELD_SCALAR:
            return LoadForCompound(kind == FIELD_FLOAT, e, className ? HashName(className) : 0,
                                   HashName(field), chunk, counter);
        case FIELD_OBJECT: {
            // The value as the field holds it, borrowed: the entry checks its
            // kind, and the body neither stores an object field nor calls
            // compiled code while a register holds it.
            const uint32_t t = uint32_t(type) & ~uint32_t(PARAM_OPTIONAL);
            if (t == (TYPE_ARRAY | TYPE_CHAR) || t == (TYPE_ARRAY | TYPE_BOOL))
                return LowerRefused(kTaggedArrayFieldReason, chunk, counter);
            if (!IsReadableObjectType(t))
                return LowerRefused(kObjectFieldReadReason, chunk, counter);
            if (t == TYPE_STRING)
                g_jitLowering.readsStringField = 1;
            else
                g_jitLowering.readsObjectField = 1;
            int32_t r = NextReg(counter);
            NoteObjectField(chunk, chunk->irLength, HashName(field), t);
            if (e < 0) {
                EmitRegHash(chunk, JIT_LOAD_THIS_OBJ, r, HashName(field));
            } else {
                EmitOp2(chunk, JIT_LOAD_OBJ_OBJ, r, e);
                EmitIrU64(chunk, HashName(className));
                EmitIrU64(chunk, HashName(field));
            }
            return r;
        }
        default:
            return LowerRefused(receiver == nullptr ? "this.<field> read of an untyped field"
                                                    : "member access (only this.<field> and typed "
                                                      "<param>.<field> are JIT-lowered)",
                                chunk, counter);
    }
}

void LowerThisFieldStore(const char* field, TypeMask type, int32_t op, AstNode* value, Chunk* chunk,
                         const LocalScope* scope, int32_t* counter) {
    uint64_t h = HashName(field);
    uint8_t tag = 0;
    FieldKind kind = KindOf(type, &tag);
    int32_t v = FieldStoreValue(kind, tag, op, value, chunk, scope, counter, -1, 0, h,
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
    if (op != TOK_ASSIGN && (kind == FIELD_FLOAT || kind == FIELD_SCALAR) &&
        !ReadableReceiver(receiver, e))
        return;
    int32_t v = FieldStoreValue(
        kind, tag, op, value, chunk, scope, counter, e, HashName(className), HashName(field),
        "compound op has no JIT lowering for <recv>.<field>", "store to an untyped <recv>.<field>");
    if (v < 0) return;
    if (kind == FIELD_SCALAR)
        EmitOp3(chunk, JIT_STORE_OBJ, e, v, tag);
    else
        EmitOp2(chunk, kind == FIELD_FLOAT ? JIT_STORE_OBJ_F : JIT_STORE_OBJ_BOX, e, v);
    EmitIrU64(chunk, HashName(className));
    EmitIrU64(chunk, HashName(field));
}

uint32_t JitNotedObjectFieldType(const Chunk* chunk, uint32_t position, uint64_t fieldHash) {
    if (chunk == nullptr) return 0;
    for (uint32_t i = 0; i < chunk->jitFieldNoteCount; i++) {
        const ChunkFieldNote& n = chunk->jitFieldNotes[i];
        if (n.position == position) return n.fieldHash == fieldHash ? n.type : 0;
    }
    return 0;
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
    const uint32_t t = uint32_t(JitClassFieldType(field));
    const uint32_t element = t & 0xFFFFu & ~uint32_t(TYPE_ARRAY);
    bool ok = t == TYPE_STRING || (t & TYPE_BLOCK) ||
              ((t & TYPE_ARRAY) && (element & (TYPE_CHAR | TYPE_FLOAT | TYPE_INT | TYPE_BOOL)));
    if (!ok) return -1;
    return LowerFieldRead(nullptr, nullptr, field, TypeMask(t), chunk, scope, counter);
}

int32_t BlockElementWidth(const AstNode* node, const LocalScope* scope) {
    if (node == nullptr || node->type != AST_IDENTIFIER) return 1;
    int32_t slot = FindLocalSlot(scope, node->identifier.name);
    if (slot < 0 || slot >= JIT_MAX_VREGS || g_jitLowering.slots[slot].blockWidth == 0) return 1;
    return g_jitLowering.slots[slot].blockWidth;
}

}  // namespace pelkor
