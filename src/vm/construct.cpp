// Construction of instances (script, builtin or no constructor), the parent
// constructor bound to this, calls with a given receiver, module exports, and
// the class-chain test that THROW applies.
#include "vm/construct.h"

#include "core/class.h"
#include "core/error.h"
#include "core/exception.h"
#include "core/function.h"
#include "core/hash.h"
#include "core/hashmap.h"
#include "core/modules.h"
#include "core/ops.h"
#include "core/scope.h"
#include "core/slab.h"
#include "core/string.h"
#include "vm/argcheck.h"
#include "vm/call.h"
#include "vm/fiber.h"
#include "vm/stack.h"

namespace pelkor {

namespace {

// Sizes the array in RunBuiltinConstructor, which needs one slot more for the instance;
// ConstructNew checks n against it before going there.
constexpr uint32_t MAX_CONSTRUCTOR_ARGUMENTS = 255;
// Counts the class itself, so IsThrowable sees it and up to seven ancestors; the bound also ends
// the walk should a parent chain loop.
constexpr int THROW_CLASS_CHAIN = 8;

// Hashed once, on the first call, and reused by every later SUPER lookup.
uint64_t ConstructorHash() {
    static const uint64_t hash = HashName("Constructor");
    return hash;
}

// A builtin constructor runs with the instance as argument 0; whatever it
// returns, the expression's value is the instance alone.
void RunBuiltinConstructor(Value ctor, Value inst, uint32_t n) {
    // Slot 0 only lends the instance: ConstructNew keeps that reference and later pushes or
    // releases it.
    Value args[MAX_CONSTRUCTOR_ARGUMENTS + 1];
    args[0] = inst;
    PopOperands(args + 1, n);
    // The check starts at args + 1 so that the instance is not counted as a script argument, while
    // the handler is given n + 1 values.
    CheckArgs(ctor, args + 1, int32_t(n));
    if (!CurrentFiberHasException()) {
        auto handler = reinterpret_cast<BuiltinHandler>(AsCell(ctor)->payloadA.p);
        ReleaseValue(handler(args, int(n + 1)));
    }
    ReleaseValues(args + 1, int(n));
}

}  // namespace

// The popped class reference is owned here, so every exit releases it. It has to outlive the last
// use of ctor, which is borrowed from the class record.
int ConstructNew(uint32_t n) {
    Value cls = PopOperand();
    if (!IsClass(cls)) {
        ReleaseValue(cls);
        RaiseError(ERR_RUNTIME);
        return CONSTRUCT_FAILED;
    }
    BindParentClass(cls);
    // An exception pending after the parent was bound skips the allocation; VALUE_NONE then takes
    // the same failure path as a failed NewInstance.
    Value inst = CurrentFiberHasException() ? VALUE_NONE : NewInstance(cls);
    if (!IsInstance(inst)) {
        ReleaseValue(inst);
        ReleaseValue(cls);
        return CONSTRUCT_FAILED;
    }
    const Value ctor = GetClassRecord(cls)->constructor;
    if (const FunctionRecord* record = GetFunctionRecord(ctor)) {
        // With required 1 and arity 3, one to three arguments pass, while 0 or 4 raise.
        if (n < record->required || n > record->arity) {
            ReleaseValue(inst);
            ReleaseValue(cls);
            RaiseError(ERR_INVALID_ARGUMENTS);
            return CONSTRUCT_FAILED;
        }
        // The frame takes over this instruction's reference to the instance.
        RetainValue(ctor);
        // The arguments stay on the operand stack for the new frame. The frame also takes over a
        // constructor reference, hence the retain before the class is released.
        PushMethodFrame(inst, ctor, n);
        ReleaseValue(cls);
        return CurrentFiberHasException() ? CONSTRUCT_FAILED : CONSTRUCT_FRAME;
    }
    if (IsBuiltinFunction(ctor) && n <= MAX_CONSTRUCTOR_ARGUMENTS && g_rt.stack.top >= n) {
        RunBuiltinConstructor(ctor, inst, n);
    } else {
        // A class without a constructor ends up here: its arguments are discarded and the bare
        // instance is the result.
        DropOperands(n);
    }
    ReleaseValue(cls);
    if (CurrentFiberHasException()) {
        ReleaseValue(inst);
        return CONSTRUCT_FAILED;
    }
    PushOperandOwned(inst);
    return CONSTRUCT_DONE;
}

// The search starts at the parent of homeClass, not of self's own class. For C derived from B
// derived from A, a B constructor running on a C instance thus reaches A's constructor instead of
// finding B's again.
bool PushSuperConstructor(Value self, Value homeClass) {
    if (self == VALUE_NONE || IsNil(self) || !IsClass(homeClass)) {
        RaiseError(ERR_NULL_PTR);
        return false;
    }
    BindParentClass(homeClass);
    Value parent = GetClassRecord(homeClass)->parent;
    ClassMember* m = IsClass(parent) ? FindClassMember(parent, ConstructorHash()) : nullptr;
    if (!m || m->kind != MEMBER_METHOD || !IsFunction(m->value)) {
        RaiseError(ERR_NULL_PTR);
        return false;
    }
    PushOperandOwned(NewBoundMethod(self, m->value));
    return !CurrentFiberHasException();
}

bool CallWithThis(uint32_t n) {
    OperandStackMirror& s = g_rt.stack;
    // Two extra slots are the receiver and the function; the sum is 64-bit so that a huge n cannot
    // wrap.
    if (uint64_t(s.top) < uint64_t(n) + 2) {
        RaiseError(ERR_STACK);
        return false;
    }
    if (!IsFunction(s.items[s.top - 1])) {
        RaiseError(ERR_TYPE_MISMATCH);
        return false;
    }
    Value fn = PopOperand();
    // The receiver lies below the arguments: take it out and close the gap.
    const uint32_t at = s.top - 1 - n;
    // With n = 2 the stack is receiver, a, b once the function is popped, so top is 3 and at is 0.
    // a and b move down one slot and top becomes 2. References move with the slots, so no counts
    // change.
    Value receiver = s.items[at];
    for (uint32_t i = at; i + 1 < s.top; i++) s.items[i] = s.items[i + 1];
    s.items[--s.top] = VALUE_NONE;
    PushMethodFrame(receiver, fn, n);
    return true;
}

void ExportGlobal(Value exportName, Value localName) {
    Scope* scope = g_rt.currentScope ? g_rt.currentScope : g_rootScope;
    Value value = IsString(exportName) && IsString(localName)
                      ? FindInScope(scope, StringHash(AsCell(localName)))
                      : VALUE_NONE;
    if (!value) {
        RaiseError(ERR_RUNTIME);
        return;
    }
    if (!scope->exports) {
        scope->exports = NewHashMap();
        if (!scope->exports) return;  // raised
    }
    // The key is cloned before the value is retained, so a failed clone has only the key to
    // release.
    Value key = CloneValue(exportName);
    if (CurrentFiberHasException()) {
        ReleaseValue(key);
        return;
    }
    RetainValue(value);
    PutHashMapEntry(scope->exports, key, StringHash(AsCell(exportName)), value, 1);
}

bool IsThrowable(Value v) {
    if (!IsInstance(v)) return false;
    const Value exception = ExceptionClassValue();
    Cell* c = ClassById(InstanceClassId(AsCell(v)));
    Value cls = c && c->type == TYPE_CLASS ? FromCell(c) : VALUE_NONE;
    for (int i = 0; i < THROW_CLASS_CHAIN && IsClass(cls); i++) {
        if (cls == exception) return true;
        // The parent link is read only after this call, which binds it.
        BindParentClass(cls);
        cls = GetClassRecord(cls)->parent;
    }
    return false;
}

}  // namespace pelkor
