// The Class module: reflection over classes and instances (class of a value,
// base class, names, ancestry, fields and methods), field access and method
// invocation by name, creating instances, and defining classes at run time.
#include <cstdint>

#include "core/class.h"
#include "core/error.h"
#include "core/function.h"
#include "core/hash.h"
#include "core/hashmap.h"
#include "core/modules.h"
#include "core/object.h"
#include "core/ops.h"
#include "core/scope.h"
#include "core/slab.h"
#include "stdlib/data/script_call.h"

namespace pelkor {

namespace {

// An ancestry chain longer than this is taken to loop.
constexpr int MAX_ANCESTRY = 1 << 16;

// The class of x: x itself for a class, the class of an instance; else NULL.
Value ClassOf(Value x) {
    // The result is borrowed: callers that hand it to a script pass it through Retained first.
    if (IsClass(x)) return x;
    if (!IsInstance(x)) return VALUE_NONE;
    Cell* c = ClassById(InstanceClassId(AsCell(x)));
    return c ? FromCell(c) : VALUE_NONE;
}

// Binds the parent before reading the record, because the parent field is only looked at after
// BindParentClass has had its chance to fill it. The result is borrowed, and a root class gives
// VALUE_NONE, which ends the walk in IsAncestorClass.
Value ParentOf(Value cls) {
    BindParentClass(cls);
    ClassRecord* r = GetClassRecord(cls);
    return r && r->parent && IsClass(r->parent) ? r->parent : VALUE_NONE;
}

// Whether target is start or one of its ancestors, up to the root.
bool IsAncestorClass(Value start, Value target) {
    Value c = start;
    // The step limit makes a chain that loops back on itself end with false after 65536 classes
    // instead of running forever.
    for (int steps = 0; c && steps < MAX_ANCESTRY; steps++) {
        if (c == target) return true;
        c = ParentOf(c);
    }
    return false;
}

// Turns a borrowed value into an owned result for the script; VALUE_NONE becomes nil, so handlers
// can pass on a failed lookup directly.
Value Retained(Value v) {
    if (!v) return NilValue();
    RetainValue(v);
    return v;
}

bool IsStaticCallable(Value fn) { return (GetCallableFlags(fn) & FN_STATIC) != 0; }
// Both flags are masked and compared with FN_METHOD alone, so a callable that carries FN_STATIC as
// well does not count as a method. A function with neither flag is neither static nor a method.
bool IsMethodCallable(Value fn) {
    return (GetCallableFlags(fn) & (FN_METHOD | FN_STATIC)) == FN_METHOD;
}

// The resolved member of the class of x named by a string, of the kind asked.
const ClassMember* ResolvedMember(Value x, Value name, MemberKind kind) {
    Value cls = ClassOf(x);
    if (!cls || !IsString(name)) return nullptr;
    // Members are found by the hash of the name, and the kind is checked afterwards, so a field
    // that has the name of the wanted method gives NULL.
    const ClassMember* m = FindClassMember(cls, ComputeKeyHash(name));
    return m && m->kind == kind ? m : nullptr;
}

Value ClassOfMember(Value* args, int count) { return Retained(ClassOf(args[0])); }

// An instance yields its own class, not that class's parent. With Dog derived from Animal, an
// instance of Dog gives Dog, the class Dog gives Animal, and a class without a parent gives nil.
Value ClassGetBase(Value* args, int count) {
    const Value x = args[0];
    if (IsInstance(x)) return Retained(ClassOf(x));
    if (!IsClass(x)) return NilValue();
    return Retained(ParentOf(x));
}

Value ClassGetName(Value* args, int count) {
    Value cls = ClassOf(args[0]);
    ClassRecord* r = cls ? GetClassRecord(cls) : nullptr;
    return r && IsString(r->name) ? Retained(r->name) : NilValue();
}

Value ClassIsInstance(Value* args, int count) { return MakeBool(IsInstance(args[0])); }
Value ClassIsClass(Value* args, int count) { return MakeBool(IsClass(args[0])); }

Value ClassInstanceOf(Value* args, int count) {
    if (!IsInstance(args[0])) return VALUE_FALSE;
    Value cls = ClassOf(args[0]);
    if (!cls) return VALUE_FALSE;
    // Classes are compared by identity. The exact match is settled first, so ParentOf, which may
    // bind a parent, runs only when the answer depends on the ancestors.
    if (cls == args[1]) return VALUE_TRUE;
    Value parent = ParentOf(cls);
    return MakeBool(parent && IsAncestorClass(parent, args[1]));
}

Value ClassSubclassOf(Value* args, int count) {
    if (!IsClass(args[0]) || !IsClass(args[1])) return VALUE_FALSE;
    if (args[0] == args[1]) return VALUE_TRUE;
    Value parent = ParentOf(args[0]);
    return MakeBool(parent && IsAncestorClass(parent, args[1]));
}

// Names of members of a class; own: the declared ones, else the resolved ones.
template <typename Want>
Value MemberNames(Value cls, bool own, Want want) {
    Value out = NewArray(0);
    ClassRecord* r = GetClassRecord(cls);
    if (!r) return out;
    // The layout must be resolved before the resolved list and its count are read below. The
    // declared list is read as it stands.
    if (!own) ResolveClassLayout(cls);
    const ClassMember* members = own ? r->declared : r->resolved;
    const uint32_t n = own ? r->declaredCount : r->resolvedCount;
    for (uint32_t i = 0; i < n; i++)
        if (want(members[i])) AppendToArray(out, members[i].name ? members[i].name : NilValue(), 1);
    return out;
}

Value ClassFields(Value* args, int count) {
    if (!IsInstance(args[0])) return NilValue();
    Value cls = ClassOf(args[0]);
    if (!cls) return NewArray(0);
    return MemberNames(cls, false, [](const ClassMember& m) { return m.kind == MEMBER_FIELD; });
}

Value ClassStaticMethods(Value* args, int count) {
    if (!IsClass(args[0])) return NilValue();
    return MemberNames(args[0], true, [](const ClassMember& m) {
        return m.kind == MEMBER_METHOD && IsStaticCallable(m.value);
    });
}

Value ClassInstanceMethods(Value* args, int count) {
    if (!IsClass(args[0])) return NilValue();
    return MemberNames(args[0], true, [](const ClassMember& m) {
        return m.kind == MEMBER_METHOD && IsMethodCallable(m.value);
    });
}

Value ClassAllMethods(Value* args, int count) {
    Value cls = ClassOf(args[0]);
    if (!cls) return NilValue();
    // Only the member kind is tested, so static and instance methods are both listed, unlike in
    // the two functions above, which also look at the callable's flags.
    return MemberNames(cls, false, [](const ClassMember& m) { return m.kind == MEMBER_METHOD; });
}

// Looks at the member kind only, not at how the method may be called. A static method gives true
// through an instance too, while CallableMember turns that same pair down.
Value ClassHasMethod(Value* args, int count) {
    return MakeBool(ResolvedMember(args[0], args[1], MEMBER_METHOD) != nullptr);
}

Value ClassGetField(Value* args, int count) {
    if (!IsInstance(args[0])) return NilValue();
    const ClassMember* m = ResolvedMember(args[0], args[1], MEMBER_FIELD);
    // The instance keeps its own reference, so the caller gets a second one; an empty slot comes
    // out as nil through Retained.
    return m ? Retained(GetInstanceSlot(args[0], m->slot)) : NilValue();
}

Value ClassSetField(Value* args, int count) {
    // A constant instance is refused here, before any lookup, and the caller sees the same false
    // as for an unknown field.
    if (!IsInstance(args[0]) || !IsString(args[1]) || (AsCell(args[0])->flags & CELL_CONST))
        return VALUE_FALSE;
    const ClassMember* m = ResolvedMember(args[0], args[1], MEMBER_FIELD);
    if (!m) return VALUE_FALSE;
    // The argument still belongs to the caller, so the slot needs a reference of its own.
    RetainValue(args[2]);
    SetInstanceSlot(args[0], m->slot, args[2]);
    return VALUE_TRUE;
}

// The function named on x that may be called through x: static functions only
// through the class, methods only through an instance; NULL otherwise.
Value CallableMember(Value x, Value name) {
    if (!IsString(name) || !(IsClass(x) || IsInstance(x))) return VALUE_NONE;
    // The parent is bound before GetMember searches by hash. VALUE_NONE is false, so the binding
    // is skipped when no class is found.
    if (Value cls = ClassOf(x)) BindParentClass(cls);
    Value fn = GetMember(x, ComputeKeyHash(name));
    if (!fn || !(IsFunction(fn) || IsBuiltinFunction(fn))) return VALUE_NONE;
    // The two tests reject only the wrong pairings: static through an instance and method through
    // a class. A function with neither flag, such as one stored in a field, passes through both.
    if (IsInstance(x) && IsStaticCallable(fn)) return VALUE_NONE;
    if (IsClass(x) && IsMethodCallable(fn)) return VALUE_NONE;
    return fn;
}

// What a call through x goes to: a method bound to the instance, else the
// function itself (owned either way).
Value CallTarget(Value x, Value fn) {
    // A method needs its receiver bound in, while a static or plain function is retained instead.
    // Either way the caller owns one reference and must release it, as ClassInvoke does after the
    // call.
    if (IsInstance(x) && IsMethodCallable(fn)) return NewBoundMethod(x, fn);
    RetainValue(fn);
    return fn;
}

Value ClassGetMethod(Value* args, int count) {
    Value fn = CallableMember(args[0], args[1]);
    return fn ? CallTarget(args[0], fn) : NilValue();
}

Value ClassInvoke(Value* args, int count) {
    // Guards the subtraction below: with fewer than two arguments, count - 2 would wrap to a huge
    // unsigned number. Five arguments leave three for the target, starting at args + 2.
    if (count < 2) return NilValue();
    Value fn = CallableMember(args[0], args[1]);
    if (!fn) return NilValue();
    Value target = CallTarget(args[0], fn);
    Value r = CallScriptValue(target, args + 2, uint32_t(count - 2));
    ReleaseValue(target);
    // An empty result from the call is turned into nil, so the script is not handed VALUE_NONE.
    return r ? r : NilValue();
}

// The caller must have checked that name is a string. A name bound to something other than a class
// counts as not found, and the result is borrowed.
Value ClassByName(Value name) {
    Value v = LookupInScope(nullptr, ComputeKeyHash(name));
    return IsClass(v) ? v : VALUE_NONE;
}

// Takes a class name only and returns the new instance without calling a constructor; ClassNew is
// the one that does.
Value ClassInstantiate(Value* args, int count) {
    if (!IsString(args[0])) return NilValue();
    Value cls = ClassByName(args[0]);
    if (!cls) return NilValue();
    BindParentClass(cls);
    return NewInstance(cls);
}

Value ClassNew(Value* args, int count) {
    if (count < 1) return NilValue();
    // A string is looked up as a class name, and a class is used directly; both come out borrowed
    // and are not released here.
    Value cls = IsString(args[0]) ? ClassByName(args[0]) : args[0];
    if (!cls || !IsClass(cls)) return NilValue();
    BindParentClass(cls);
    Value instance = NewInstance(cls);
    // When no instance comes back, that result is handed on unchanged, because the steps below
    // need a real instance.
    if (!IsInstance(instance)) return instance;
    // The constructor is read from the record only after the layout has been resolved.
    ResolveClassLayout(cls);
    Value ctor = GetClassRecord(cls)->constructor;
    // Without a callable constructor the bare instance is the result, and any further arguments
    // are ignored.
    if (!ctor || !(IsFunction(ctor) || IsBuiltinFunction(ctor))) return instance;
    const uint32_t n = uint32_t(count - 1);
    if (const FunctionRecord* record = GetFunctionRecord(ctor)) {
        // The class itself is not counted in n. With required 1 and arity 2, New(cls, a, b, c) has
        // count 4 and n 3, so it is rejected, and the instance is released before the error is
        // raised. A constructor without a function record skips this check.
        if (n < record->required || n > record->arity) {
            ReleaseValue(instance);
            RaiseError(ERR_INVALID_ARGUMENTS);
            return NilValue();
        }
    }
    Value bound = NewBoundMethod(instance, ctor);
    Value r = CallScriptValue(bound, args + 1, n);
    ReleaseValue(bound);
    // VALUE_NONE means the call did not complete, so the half-built instance is dropped. Any other
    // result is released unused, since the instance is what the caller gets.
    if (r == VALUE_NONE) {
        ReleaseValue(instance);
        return NilValue();
    }
    ReleaseValue(r);
    return instance;
}

Value ClassDefine(Value* args, int count) {
    if (count < 2 || !IsString(args[0]) || !IsObject(args[1])) {
        RaiseError(ERR_INVALID_ARGUMENTS);
        return NilValue();
    }
    HashMap* map = static_cast<HashMap*>(AsCell(args[1])->payloadB.p);
    // Checked before the class is created, so a refusal has nothing to undo. Entries with
    // non-string keys count towards the limit although the loop below skips them.
    if (CountHashMapEntries(map) > uint32_t(MAX_CLASS_FIELDS)) {
        RaiseError(ERR_INVALID_ARGUMENTS);
        return NilValue();
    }
    Value cls = NewClass();
    if (!IsClass(cls)) return cls;
    RetainValue(args[0]);
    GetClassRecord(cls)->name = args[0];
    uint32_t cursor = 0;
    while (HashMapEntry* e = NextHashMapEntry(map, &cursor)) {
        if (!IsString(e->key)) continue;
        RetainValue(e->key);
        // The value is cloned rather than shared with the template object, and the key is retained
        // because the object keeps its own reference. The entry's stored hash serves directly as
        // the member hash.
        DefineClassMember(cls, e->hash, MEMBER_FIELD, CloneValue(e->value), e->key);
    }
    return cls;
}

// Types are bits, so a parameter that accepts several kinds is their union, as CI is for a class
// or an instance.
constexpr uint32_t INST = TYPE_INSTANCE, CLS = TYPE_CLASS, CI = TYPE_CLASS | TYPE_INSTANCE,
                   STR = TYPE_STRING, OB = TYPE_OBJECT, ANY = TYPE_ANY, BO = TYPE_BOOL,
                   AR = TYPE_ARRAY;
constexpr BuiltinSignature SigClassOf = {CLS, {CI, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigName = {STR, {CI, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigIs = {BO, {ANY, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigInstanceOf = {BO, {INST, CLS, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigSubclassOf = {BO, {CLS, CLS, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigFields = {AR, {INST, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigOwnMethods = {AR, {CLS, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigAllMethods = {AR, {CI, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigHasMethod = {BO, {CI, STR, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigGetField = {ANY, {INST, STR, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigSetField = {BO, {INST, STR, ANY, 0, 0, 0}, 0};
constexpr BuiltinSignature SigGetMethod = {ANY, {CI, STR, 0, 0, 0, 0}, 0};
// Lists only the receiver and the name; the arguments after them are covered by ARGS_VARIADIC in
// the member row.
constexpr BuiltinSignature SigInvoke = {ANY, {CI, STR, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigInstantiate = {INST, {STR, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigNew = {INST, {CLS | STR, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigDefine = {CLS, {STR, OB, 0, 0, 0, 0}, 0};

constexpr BuiltinMember Fn(BuiltinHandler h, uint8_t n, const BuiltinSignature& sig,
                           uint32_t flags = 0) {
    return BuiltinFn(h, n, 0, sig, flags);
}

// InstanceOf and SubclassOf are not marked pure: walking the ancestors goes through ParentOf,
// which may bind parent classes on the way.
constexpr BuiltinMemberRow kClassRows[] = {
    {"Of", Fn(ClassOfMember, 1, SigClassOf)},
    {"GetBase", Fn(ClassGetBase, 1, SigClassOf)},
    {"GetName", Fn(ClassGetName, 1, SigName)},
    {"Name", Fn(ClassGetName, 1, SigName)},
    {"IsInstance", Fn(ClassIsInstance, 1, SigIs, MEMBER_PURE)},
    {"IsClass", Fn(ClassIsClass, 1, SigIs, MEMBER_PURE)},
    {"InstanceOf", Fn(ClassInstanceOf, 2, SigInstanceOf, MEMBER_JIT_CALLABLE)},
    {"SubclassOf", Fn(ClassSubclassOf, 2, SigSubclassOf, MEMBER_JIT_CALLABLE)},
    {"Fields", Fn(ClassFields, 1, SigFields)},
    {"StaticMethods", Fn(ClassStaticMethods, 1, SigOwnMethods)},
    {"InstanceMethods", Fn(ClassInstanceMethods, 1, SigOwnMethods)},
    {"AllMethods", Fn(ClassAllMethods, 1, SigAllMethods)},
    {"HasMethod", Fn(ClassHasMethod, 2, SigHasMethod)},
    {"GetField", Fn(ClassGetField, 2, SigGetField)},
    {"SetField", Fn(ClassSetField, 3, SigSetField)},
    {"GetMethod", Fn(ClassGetMethod, 2, SigGetMethod)},
    {"Invoke", BuiltinFn(ClassInvoke, 2, ARGS_VARIADIC, SigInvoke)},
    {"Instantiate", Fn(ClassInstantiate, 1, SigInstantiate)},
    {"New", BuiltinFn(ClassNew, 1, ARGS_VARIADIC, SigNew)},
    {"Define", Fn(ClassDefine, 2, SigDefine)},
};
// Fails the build when a row is added or removed without updating this count.
static_assert(sizeof kClassRows / sizeof kClassRows[0] == 20);

constexpr auto kClassTable = MakeBuiltinMemberTable(kClassRows);

}  // namespace

extern const BuiltinModule kClassModule = MakeBuiltinModule(MOD_CLASS, kClassTable);

}  // namespace pelkor
