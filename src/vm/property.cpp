// Member access of the interpreter: property reads with method binding,
// checked stores, member and field arithmetic, the this-field family with its
// rewrites into slot forms, and the object and array literals.
#include "vm/property.h"

#include "bytecode/opcodes.h"
#include "core/class.h"
#include "core/error.h"
#include "core/function.h"
#include "core/hashmap.h"
#include "core/log.h"
#include "core/object.h"
#include "core/ops.h"
#include "core/slab.h"
#include "core/string.h"
#include "vm/arith_slow.h"
#include "vm/fiber.h"
#include "vm/hooks.h"
#include "vm/stack.h"

namespace pelkor {

// Finds the field slot that the name in constants[index] has in inst's class. The shared lookup
// table is asked first; on a miss the slow lookup runs and the table is asked again. A constant
// that is not a string gives -1.
int32_t ChunkFieldSlotSlow(Chunk* chunk, uint32_t index, const Cell* inst) {
    const Value name = chunk->constants[index];
    if (!IsString(name)) return -1;
    const uint64_t keyHash = StringHash(AsCell(name));
    const uint32_t id = InstanceClassId(inst);
    const FieldLookup* e = FreshFieldLookup(id, keyHash);
    if (e == nullptr) {
        const int32_t slot = LookUpInstanceFieldSlow(inst, keyHash);
        // Kept only when the shared table kept it: the layout was fresh.
        e = FreshFieldLookup(id, keyHash);
        if (e == nullptr) return slot;
    }
    // The binding is stamped with the layout epoch and class id it was resolved under, so it can
    // be told apart from one made for another class or layout. Without binding memory the slot is
    // still returned, just not remembered in the chunk.
    if (FieldBinding* b = ConstantMemory(chunk, &chunk->fieldBindings)) {
        b[index] = {g_layoutEpoch, id, e->slot};
    }
    return e->slot;
}

namespace {

// A name that is not a string hashes to 0, so lookups go on with that hash instead of reading
// string bytes.
inline uint64_t NameHash(Value name) { return IsString(name) ? StringHash(AsCell(name)) : 0; }

// A class with any flag set keeps its sites in the by-name form, so they go through the full
// lookup on each run.
inline bool Rewritable(Value instance) { return InstanceClassFlags(AsCell(instance)) == 0; }

// Overwrites a three-byte instruction in place: the opcode, then a 16-bit operand with the low
// byte first. Slot 300 (0x012C) is written as 0x2C, 0x01.
inline void Rewrite(uint8_t* site, uint8_t opcode, uint32_t operand) {
    site[0] = opcode;
    site[1] = uint8_t(operand & 0xFF);
    site[2] = uint8_t((operand >> 8) & 0xFF);
}

inline bool IsConst(Value v) { return IsCellValue(v) && (AsCell(v)->flags & CELL_CONST); }

// The declared field of an instance for a store, or NULL after raising.
ClassMember* FieldForStore(Value instance, uint64_t hash) {
    Value cls = ClassOfInstance(AsCell(instance));
    // A method or constant of that name is refused like a missing one: a store needs a declared
    // field.
    ClassMember* m = cls ? FindClassMember(cls, hash) : nullptr;
    if (!m || m->kind != MEMBER_FIELD) {
        RaiseError(ERR_FIELD_UNDECLARED);
        return nullptr;
    }
    return m;
}

// The store checks shared by every member store; false after raising.
bool StoreAllowed(Value obj, uint64_t hash) {
    if (!IsObjectLike(obj)) {
        RaiseErrorWithType(ERR_NULL_PTR, "Cannot set property on non-object", obj);
        return false;
    }
    if (IsConst(obj)) {
        RaiseError(ERR_CONST_ASSIGN);
        return false;
    }
    // Only instances have their names checked against the class; other object-like values may gain
    // new members by a store.
    return !IsInstance(obj) || FieldForStore(obj, hash) != nullptr;
}

// Integer arithmetic of two tagged operands; false for an operator the general
// path must refuse.  Division by zero raises and leaves no value.
bool IntArith(int64_t x, int64_t y, int op, Value* out) {
    // True means the operator was dealt with here, even when it raised; the caller tells the two
    // apart by *out being VALUE_NONE.
    if (op < 0 || op > BINOP_USHR) return false;
    int64_t r;
    *out = IntArithRaw(op, x, y, &r) ? MakeInt(r) : VALUE_NONE;
    return true;
}

// cur op operand for a member or entry: appends in place when it can (true,
// nothing to store), else *out is the new value (VALUE_NONE after raising).
bool AppendOrApply(Value cur, Value operand, int op, bool constant, Value* out) {
    *out = VALUE_NONE;
    // A small integer operand may be appended in place even when it is a constant, but a constant
    // string operand always takes the general path below.
    if (op == BINOP_ADD && cur && operand) {
        if (IsSmallInt(operand) ? AppendIntInPlace(cur, SmallIntValue(operand)) != 0
                                : !constant && AppendStringInPlace(cur, operand) != 0)
            return true;
    }
    // A missing operand counts as nil here and in the operation below. A refusal returns false
    // with *out still empty, which callers read as "raised, store nothing".
    if (RefuseZeroDivisor(uint32_t(op), operand ? operand : NilValue())) return false;
    Value r = ApplyBinaryOp(cur ? cur : NilValue(), operand ? operand : NilValue(), op);
    if (CurrentFiberHasException()) {
        ReleaseValue(r);
        return false;
    }
    *out = UnshareScalar(r);
    return false;
}

// A member through GET_PROPERTY's rules: methods come bound to obj.
void PushMemberValue(Value obj, Value m) {
    if (!m) {
        PushOperandOwned(NilValue());
        return;
    }
    if (IsCallable(m) && (GetCallableFlags(m) & FN_METHOD)) {
        // A class has no instance to bind, so reading a non-static method through it raises and
        // pushes nothing.
        if (IsClass(obj) && !(GetCallableFlags(m) & FN_STATIC)) {
            RaiseError(ERR_CLASS_NON_STATIC_CALL);
            return;
        }
        PushOperandOwned(NewBoundMethod(obj, m));
        return;
    }
    PushOperand(m);
}

// An object's or exception's map entry op operand (the member-map case of the
// this-arithmetic, also used for a class this).
void MemberArith(Value obj, Value name, int op, Value operand, bool constant) {
    // The name is borrowed while the member is read and computed; it is retained just before
    // SetMember, which takes over the references of both name and value.
    Value cur = GetMember(obj, NameHash(name));
    if (CurrentFiberHasException()) return;
    Value r;
    // Stops in two cases: the append already changed the member in place, or the operation raised
    // and the old member must stay.
    if (AppendOrApply(cur, operand, op, constant, &r) || !r) return;
    RetainValue(name);
    SetMember(obj, name, r);
}

}  // namespace

HashMap* ModuleExportTable(Value module) {
    return g_moduleHooks.moduleExports ? g_moduleHooks.moduleExports(module) : nullptr;
}

// A missing member of an object reads as nil, but a missing export of a module raises. Exports are
// pushed as they are, without method binding, and any other kind of value reads as nil.
void PushProperty(Value obj, Value name) {
    if (IsObjectLike(obj)) {
        PushMemberValue(obj, GetMember(obj, NameHash(name)));
        return;
    }
    if (IsModule(obj)) {
        HashMap* exports = ModuleExportTable(obj);
        if (!exports) {
            RaiseError(ERR_RUNTIME);
            return;
        }
        Value v = GetHashMapValue(exports, NameHash(name));
        if (!v) {
            LogError("Import error: symbol '%s' not found in library\n",
                     IsString(name) ? StringBytes(AsCell(name)) : "?");
            RaiseError(ERR_RUNTIME);
            return;
        }
        PushOperand(v);
        return;
    }
    PushOperandOwned(NilValue());
}

// Takes over the reference to v: it is released when the store is refused and handed to SetMember
// otherwise.
void StoreProperty(Value obj, Value name, Value v) {
    if (!StoreAllowed(obj, NameHash(name))) {
        ReleaseValue(v);
        return;
    }
    v = UnshareScalar(v);
    RetainValue(name);
    SetMember(obj, name, v);
}

void ObjectArith(Value obj, Value name, int op, Value operand) {
    // The checks must come before the arithmetic, because an in-place append changes the member
    // without passing through a store.
    if (!StoreAllowed(obj, NameHash(name))) return;
    MemberArith(obj, name, op, operand, false);
}

// Resolves the member by name and, for an instance of a rewritable class, turns the instruction at
// site into a slot or constant form, so its next run skips the name lookup. Unlike PushProperty,
// it raises on nil.
void GetThisProperty(uint8_t* site, Value self, Value name) {
    if (self == VALUE_NONE || IsNil(self)) {
        RaiseError(ERR_NULL_PTR);
        return;
    }
    const uint64_t hash = NameHash(name);
    if (IsInstance(self)) {
        Value cls = ClassOfInstance(AsCell(self));
        ClassMember* m = cls ? FindClassMember(cls, hash) : nullptr;
        if (!m) {
            PushOperandOwned(NilValue());
            return;
        }
        switch (m->kind) {
            case MEMBER_FIELD: {
                if (Rewritable(self)) Rewrite(site, OP_GET_THIS_SLOT, m->slot);
                // An emptied field reads as nil, as every other member read does.
                PushOperand(GetInstanceSlot(self, m->slot));
                return;
            }
            case MEMBER_CONST:
                // The operand is the member's index in the class's resolved table: the entry at
                // resolved[5] is written as 5, and GetThisConst finds it again by that index.
                if (Rewritable(self))
                    Rewrite(site, OP_GET_THIS_CONST, uint32_t(m - GetClassRecord(cls)->resolved));
                PushOperand(m->value ? m->value : NilValue());
                return;
            // Methods stay in the by-name form, since each read makes a new bound method for this
            // self.
            default:
                if (IsCallable(m->value) && (GetCallableFlags(m->value) & FN_METHOD)) {
                    PushOperandOwned(NewBoundMethod(self, m->value));
                } else {
                    PushOperand(m->value ? m->value : NilValue());
                }
                return;
        }
    }
    if (IsClass(self)) {
        // A static method's this is its class: its own members, as a read
        // through the class name gives them.
        PushProperty(self, name);
        return;
    }
    HashMap* map = GetObjectMap(self);
    if (CurrentFiberHasException()) return;
    Value v = map ? GetHashMapValue(map, hash) : VALUE_NONE;
    PushOperand(v ? v : NilValue());
}

// Owns v on entry: each path either releases it or hands it to the slot or member store.
void SetThisProperty(uint8_t* site, Value self, Value name, Value v) {
    if (self == VALUE_NONE || IsNil(self)) {
        ReleaseValue(v);
        RaiseError(ERR_NULL_PTR);
        return;
    }
    if (IsConst(self)) {
        ReleaseValue(v);
        RaiseError(ERR_CONST_ASSIGN);
        return;
    }
    v = UnshareScalar(v);
    if (IsInstance(self)) {
        ClassMember* m = FieldForStore(self, NameHash(name));
        if (!m) {
            ReleaseValue(v);
            return;
        }
        // Rewritten only once the name has proved to be a declared field, because the slot form no
        // longer carries the name to check.
        if (Rewritable(self)) Rewrite(site, OP_SET_THIS_SLOT, m->slot);
        SetInstanceSlot(self, m->slot, v);
        return;
    }
    if (IsClass(self)) {
        // A static method's store lands in its class, as one through the class name does.
        RetainValue(name);
        SetMember(self, name, v);
        return;
    }
    // Called for its check alone: a self without an object map raises here, before SetMember is
    // reached.
    GetObjectMap(self);
    if (CurrentFiberHasException()) {
        ReleaseValue(v);
        return;
    }
    RetainValue(name);
    SetMember(self, name, v);
}

void ThisArith(uint8_t* site, Value self, Value name, int op, Value operand, bool constant) {
    if (self == VALUE_NONE || IsNil(self)) {
        RaiseError(ERR_NULL_PTR);
        return;
    }
    if (IsConst(self)) {
        RaiseError(ERR_CONST_ASSIGN);
        return;
    }
    if (IsInstance(self)) {
        ClassMember* m = FieldForStore(self, NameHash(name));
        if (!m) return;
        // The rewritten opcode keeps the operand's origin, since a constant operand must not take
        // the in-place string append.
        if (Rewritable(self))
            Rewrite(site, constant ? OP_THIS_ARITH_SLOT_C : OP_THIS_ARITH_SLOT_L, m->slot);
        if (CheckThisSlot(self, m->slot)) FieldArith(self, m->slot, op, operand, constant);
        return;
    }
    if (!IsClass(self)) {
        GetObjectMap(self);
        if (CurrentFiberHasException()) return;
    }
    MemberArith(self, name, op, operand, constant);
}

// The slot forms hold just a number, so the instance, the range and the field storage are tested
// before use. With three fields, slots 0 to 2 pass.
bool CheckThisSlot(Value self, uint32_t slot) {
    if (IsInstance(self) && slot < InstanceFieldCount(AsCell(self)) && AsCell(self)->payloadB.p)
        return true;
    RaiseError(self == VALUE_NONE || IsNil(self) ? ERR_NULL_PTR : ERR_RUNTIME);
    return false;
}

// The slot must have passed CheckThisSlot, as the field is reached by reference without a further
// test.
void FieldArith(Value self, uint32_t slot, int op, Value operand, bool constant) {
    Value& field = InstanceSlotRef(self, slot);
    if (IsSmallInt(field) && IsSmallInt(operand)) {
        Value r;
        if (IntArith(SmallIntValue(field), SmallIntValue(operand), op, &r)) {
            // A small integer holds no reference, so it can be overwritten directly: 7 plus 2
            // simply stores 9. An empty r means division by zero raised, and the field keeps its
            // value.
            if (r) field = r;
            return;
        }
    }
    Value r;
    if (AppendOrApply(field, operand, op, constant, &r) || !r) return;
    SetInstanceSlot(self, int(slot), r);
}

void GetThisConst(Value self, uint32_t index) {
    if (!IsInstance(self)) {
        RaiseError(self == VALUE_NONE || IsNil(self) ? ERR_NULL_PTR : ERR_RUNTIME);
        return;
    }
    ClassMember* m = GetClassMemberAt(ClassOfInstance(AsCell(self)), int(index));
    if (!m) {
        RaiseError(ERR_RUNTIME);
        return;
    }
    PushOperand(m->value ? m->value : NilValue());
}

namespace {

inline bool Nests(Value v) { return IsArray(v) || IsObject(v); }

// Whether a literal element matches the element kinds of a typed literal.
bool ElementMatches(Value v, uint32_t kinds) {
    if (v == VALUE_NONE) return true;
    uint32_t kind = KindOf(v);
    // BuildArray adds element kinds to an array's type, so an array is judged as TYPE_ARRAY alone
    // and not by what it holds.
    if (IsArray(v)) kind = TYPE_ARRAY;
    return (kind & kinds) != 0;
}

// Takes the top count values off the stack without releasing them: the
// caller has taken their references over.
void ForgetTop(uint32_t count) {
    OperandStackMirror& s = g_rt.stack;
    for (uint32_t i = 0; i < count; i++) s.items[--s.top] = VALUE_NONE;
}

bool TooDeep(Value literal) {
    // A depth equal to the limit is already refused. On true the literal has been released, so the
    // caller must not touch it again.
    if (MeasureNestingDepth(literal, MAX_LITERAL_NESTING) < MAX_LITERAL_NESTING) return false;
    ReleaseValue(literal);
    RaiseError(ERR_NESTING);
    return true;
}

}  // namespace

void BuildObject(uint32_t pairs) {
    OperandStackMirror& s = g_rt.stack;
    // Counted in 64 bits: 0x80000000 pairs doubled in 32 bits would wrap to 0 and pass the height
    // test.
    const uint64_t count = uint64_t(pairs) * 2;
    if (s.top < count) {
        RaiseError(ERR_STACK);
        return;
    }
    Value obj = NewObject();
    if (!IsObject(obj)) return;  // raised
    // The pairs lie key first from base upwards. With top 10 and three pairs, base is 4, and the
    // second pair has its key at 6 and its value at 7.
    const uint32_t base = s.top - uint32_t(count);
    bool nested = false;
    for (uint32_t i = 0; i < pairs; i++) {
        Value key = UnshareScalar(s.items[base + 2 * i]);
        Value value = UnshareScalar(s.items[base + 2 * i + 1]);
        nested = nested || Nests(value);
        // The slots are emptied before SetMember takes the references, so an unwind of the stack
        // cannot release them a second time.
        s.items[base + 2 * i] = s.items[base + 2 * i + 1] = VALUE_NONE;
        SetMember(obj, key, value);
    }
    ForgetTop(uint32_t(count));
    if (nested && TooDeep(obj)) return;
    PushOperandOwned(obj);
}

// Elements are popped from the top, so the operand pushed last becomes element 0. A kinds of 0
// means an untyped array.
void BuildArray(uint32_t count, uint32_t kinds) {
    if (g_rt.stack.top < count) {
        RaiseError(ERR_STACK);
        return;
    }
    // Exactly one of these two kinds gives packed raw numbers; a mix of kinds uses the general
    // array below. Float literals convert their elements, while int literals refuse anything that
    // is not an integer.
    if (kinds == TYPE_FLOAT || kinds == TYPE_INT) {
        Value array = kinds == TYPE_FLOAT ? NewFloatArray(count) : NewIntArray(count);
        if (!IsArray(array)) return;  // raised
        void* storage = AsCell(array)->payloadB.p;
        for (uint32_t i = 0; i < count; i++) {
            Value v = PopOperand();
            if (kinds == TYPE_FLOAT) {
                static_cast<double*>(storage)[i] = ValueToFloat(v);
            } else if (IsInt(v)) {
                static_cast<int64_t*>(storage)[i] = ValueToInt(v);
            } else {
                ReleaseValue(v);
                ReleaseValue(array);
                RaiseError(ERR_TYPE_MISMATCH);
                return;
            }
            // The packed storage holds the bare number, so the popped value's reference is given
            // back.
            ReleaseValue(v);
        }
        PushOperandOwned(array);
        return;
    }
    Value array = NewArray(count);
    if (!IsArray(array)) return;  // raised
    Cell* c = AsCell(array);
    if (count > ArrayCapacity(c)) {
        ReleaseValue(array);
        RaiseError(ERR_SIZE_LIMIT);
        return;
    }
    if (kinds) c->type = TYPE_ARRAY | kinds;
    auto* items = static_cast<Value*>(c->payloadB.p);
    bool nested = false;
    for (uint32_t i = 0; i < count; i++) {
        Value v = PopOperand();
        if (kinds && !ElementMatches(v, kinds)) {
            ReleaseValue(v);
            ReleaseValue(array);
            RaiseError(ERR_TYPE_MISMATCH);
            return;
        }
        v = UnshareScalar(v);
        nested = nested || Nests(v);
        items[i] = v;
        // The length grows with each stored item, so releasing a half-built array covers just the
        // filled part: a mismatch at i = 2 leaves a length of 2.
        c->aux = i + 1;
    }
    if (nested && TooDeep(array)) return;
    PushOperandOwned(array);
}

}  // namespace pelkor
