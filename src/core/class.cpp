// Class records and instances: declared members, parent binding by name hash
// with a cycle guard, layout resolution with field slots and override checks,
// overridden-method marking, instances in slot runs, field access, destructor
// chains and release of a class record.
//
// A subclass layout borrows member values from its ancestors' declared arrays.
// Whenever a resolved layout is invalidated the layout epoch moves on; a layout
// checked at an older epoch compares its resolution stamp with its parent's and
// resolves again when an ancestor was resolved after it, so no layout keeps a
// value that an ancestor has since released.
#include "core/class.h"

#include <cstdlib>
#include <cstring>

#include "core/error.h"
#include "core/function.h"
#include "core/hash.h"
#include "core/log.h"
#include "core/ops.h"
#include "core/scope.h"
#include "core/slab.h"
#include "core/sysmem.h"

namespace pelkor {

DestructorHooks g_destructorHooks = {};

uint64_t g_layoutEpoch = 1;
FieldLookup g_fieldLookups[FIELD_LOOKUP_ENTRIES];

namespace {

uint64_t g_layoutStamps = 0;
// Moves on every member definition, parent binding and freed class: what a
// class remembers about its declared chain holds while it stays.
uint64_t g_memberEpoch = 1;

constexpr uint32_t MAX_CLASS_MEMBERS = 0xFFFF;  // counts are u16

uint64_t ConstructorHash() {
    static const uint64_t hash = HashName("Constructor");
    return hash;
}
uint64_t DestructorHash() {
    static const uint64_t hash = HashName("Destructor");
    return hash;
}

inline ClassRecord* RecordOf(Value cls) { return GetClassRecord(cls); }
inline Value ParentOf(Value cls) {
    ClassRecord* r = RecordOf(cls);
    return r ? r->parent : VALUE_NONE;
}

void ClassError(const char* line) {
    LogError("%s", line);
    RaiseError(ERR_RUNTIME);
}

void RaiseCycle() { ClassError("Class inheritance cycle: a class cannot be its own ancestor.\n"); }

ClassMember* FindIn(ClassMember* members, uint32_t count, uint64_t hash) {
    for (uint32_t i = 0; i < count; i++) {
        if (members[i].keyHash == hash) return &members[i];
    }
    return nullptr;
}

void DropResolved(ClassRecord* r) {
    std::free(r->resolved);
    r->resolved = nullptr;
    r->resolvedCount = 0;
    r->fieldCount = 0;
    r->fieldsBegin = 0;
    r->fieldsEnd = 0;
    r->constructor = VALUE_NONE;
    r->isResolved = 0;
}

// Drops the layout so that the next use resolves again, and tells every
// descendant to check its own.
void InvalidateLayout(ClassRecord* r) {
    if (!r->isResolved && !r->resolved) return;
    DropResolved(r);
    g_layoutEpoch++;
}

// Whether binding candidate as the parent of cls would make cls its own ancestor.
// Bound chains never loop (this test refuses every link that would close one),
// so the walk ends.
bool WouldCycle(Value cls, Value candidate) {
    for (Value p = candidate; p; p = ParentOf(p)) {
        if (p == cls) return true;
    }
    return false;
}

// Sets FN_OVERRIDDEN on the ancestor methods that cls's declared methods override.
void MarkFrom(Value cls) {
    ClassRecord* r = RecordOf(cls);
    if (!r) return;
    for (uint32_t i = 0; i < r->declaredCount; i++) {
        const ClassMember& d = r->declared[i];
        if (d.kind != MEMBER_METHOD) continue;
        for (Value a = r->parent; a; a = ParentOf(a)) {
            ClassRecord* ar = RecordOf(a);
            if (!ar) break;
            ClassMember* m = FindIn(ar->declared, ar->declaredCount, d.keyHash);
            if (!m || m->kind != MEMBER_METHOD) continue;
            if (FunctionRecord* f = GetFunctionRecord(m->value)) f->flags |= FN_OVERRIDDEN;
        }
    }
}

// Binds every missing parent link from cls upward that the current globals scope
// can supply; each class bound here gets its overridden methods marked.  The
// marking runs after the whole chain is bound, so a method also marks the
// ancestors found on the way, and nothing recurses once per level.
void BindChain(Value cls) {
    constexpr int LOCAL = 16;
    Value localBound[LOCAL];
    Value* bound = localBound;
    int boundCount = 0, boundCapacity = LOCAL;
    for (Value c = cls; c; c = ParentOf(c)) {
        ClassRecord* r = RecordOf(c);
        if (!r || r->parent || !r->parentHash) continue;
        Value candidate = LookupInScope(CurrentGlobalsScope(), r->parentHash);
        if (!IsClass(candidate)) break;
        if (WouldCycle(c, candidate)) {
            RaiseCycle();
            break;
        }
        RetainValue(candidate);
        r->parent = candidate;
        g_memberEpoch++;
        // A layout made without the parent is stale now.
        InvalidateLayout(r);
        if (boundCount == boundCapacity) {
            auto* grown =
                static_cast<Value*>(AllocMemoryArray(sizeof(Value), size_t(boundCapacity) * 2));
            if (!grown) continue;  // raised; this link goes unmarked
            std::memcpy(grown, bound, sizeof(Value) * size_t(boundCount));
            if (bound != localBound) std::free(bound);
            bound = grown;
            boundCapacity *= 2;
        }
        bound[boundCount++] = c;
    }
    for (int i = 0; i < boundCount; i++) MarkFrom(bound[i]);
    if (bound != localBound) std::free(bound);
}

// Builds r's layout on top of its parent's resolved one (already fresh).
void ResolveOne(ClassRecord* r, ClassRecord* parent) {
    uint32_t inherited = parent ? parent->resolvedCount : 0;
    uint32_t capacity = inherited + r->declaredCount;
    ClassMember* out = nullptr;
    if (capacity > 0) {
        out = static_cast<ClassMember*>(AllocMemoryArray(sizeof(ClassMember), capacity));
        if (!out) return;  // raised; the next use tries again
    }
    uint32_t count = 0, fields = 0;
    if (parent && inherited) {
        std::memcpy(out, parent->resolved, sizeof(ClassMember) * inherited);
        count = inherited;
        fields = parent->fieldCount;
    }
    bool tooManyFields = false;  // said once, not once per field past the limit
    for (uint32_t i = 0; i < r->declaredCount; i++) {
        const ClassMember& d = r->declared[i];
        if (ClassMember* m = FindIn(out, count, d.keyHash)) {
            if (m->kind != d.kind) {
                ClassError("Class member override changes kind (field/method/const mismatch).\n");
                continue;
            }
            m->value = d.value;  // a field keeps the parent's slot
            m->name = d.name;
            continue;
        }
        if (count >= MAX_CLASS_MEMBERS) {
            RaiseError(ERR_SIZE_LIMIT);
            continue;
        }
        uint16_t slot = 0;
        if (d.kind == MEMBER_FIELD) {
            if (fields >= uint32_t(MAX_CLASS_FIELDS)) {
                if (!tooManyFields) ClassError("Class exceeds the maximum of 255 fields.\n");
                tooManyFields = true;
                continue;
            }
            slot = uint16_t(fields++);
        }
        out[count++] = {d.keyHash, d.value, d.name, slot, d.kind};
    }
    r->resolved = out;
    r->resolvedCount = uint16_t(count);
    r->fieldCount = uint16_t(fields);
    r->constructor = VALUE_NONE;
    uint32_t begin = count, end = 0;
    for (uint32_t i = 0; i < count; i++) {
        if (out[i].kind != MEMBER_FIELD) continue;
        if (begin == count) begin = i;
        end = i + 1;
    }
    r->fieldsBegin = uint16_t(end ? begin : 0);
    r->fieldsEnd = uint16_t(end);
    for (uint32_t i = 0; i < count; i++) {
        if (out[i].keyHash == ConstructorHash() && out[i].kind == MEMBER_METHOD) {
            r->constructor = out[i].value;
            break;
        }
    }
    r->isResolved = 1;
}

void ResolveSlow(Value cls) {
    ClassRecord* r = RecordOf(cls);
    if (!r->isResolved) BindChain(cls);
    int depth = 0;
    for (Value c = cls; c && RecordOf(c); c = ParentOf(c)) depth++;
    constexpr int LOCAL = 32;
    ClassRecord* localChain[LOCAL];
    ClassRecord** chain = localChain;
    if (depth > LOCAL) {
        chain = static_cast<ClassRecord**>(AllocMemoryArray(sizeof(ClassRecord*), size_t(depth)));
        if (!chain) return;
    }
    int n = 0;
    for (Value c = cls; c && n < depth; c = ParentOf(c)) chain[n++] = RecordOf(c);
    // Ancestors first, so each layout is built on a fresh parent layout.
    for (int i = n - 1; i >= 0; i--) {
        ClassRecord* rec = chain[i];
        ClassRecord* parent = i + 1 < n ? chain[i + 1] : nullptr;
        bool stale = !rec->isResolved || (parent && rec->layoutStamp < parent->layoutStamp);
        if (stale) {
            DropResolved(rec);
            if (parent && !parent->isResolved) break;  // could not resolve the parent
            ResolveOne(rec, parent);
            if (!rec->isResolved) break;
            rec->layoutStamp = ++g_layoutStamps;
        }
        rec->checkedEpoch = g_layoutEpoch;
    }
    if (chain != localChain) std::free(chain);
}

inline Cell* SlotsOf(Value instance) { return static_cast<Cell*>(AsCell(instance)->payloadB.p); }

// Stores into slot i of an instance, taking over the value; refused: released.
void StoreSlot(Value instance, uint32_t slot, Value value) {
    Cell* slots = SlotsOf(instance);
    if (!slots || slot >= InstanceFieldCount(AsCell(instance))) {
        ReleaseValue(value);
        return;
    }
    Value old = slots[slot].payloadA.u;
    slots[slot].payloadA.u = value;
    ReleaseValue(old);
}

// Takes back the reference a destructor's bound method holds on the instance,
// so that it dies with the call instead of waiting in the deferred-free ring.
void DropBoundMethod(Value bound, Cell* instance) {
    Cell* b = AsCell(bound);
    auto* pair = static_cast<BoundMethodPair*>(b->payloadB.p);
    if (b->refCount == 1 && pair && pair->receiver == FromCell(instance)) {
        pair->receiver = VALUE_NONE;
        instance->refCount--;
    }
    ReleaseValue(bound);
}

}  // namespace

Value NewClass() {
    auto* record = static_cast<ClassRecord*>(AllocMemory(sizeof(ClassRecord)));
    if (!record) return NilValue();
    Cell* c = AllocCell();
    c->type = TYPE_CLASS;
    c->aux = 0;
    c->payloadA.u = 0;
    c->payloadB.p = record;
    record->classId = int32_t(RegisterClassId(c));
    return FromCell(c);
}

ClassMember* DefineClassMember(Value cls, uint64_t keyHash, MemberKind kind, Value value,
                               Value name) {
    ClassRecord* r = RecordOf(cls);
    if (!r) {
        ReleaseValue(value);
        ReleaseValue(name);
        return nullptr;
    }
    Value oldValue = VALUE_NONE, oldName = VALUE_NONE;
    ClassMember* m = FindIn(r->declared, r->declaredCount, keyHash);
    if (m) {
        // The old references go last: releasing them may run script code.
        oldValue = m->value;
        oldName = m->name;
        m->value = value;
        m->name = name;
        m->kind = kind;
    } else {
        if (r->declaredCount >= MAX_CLASS_MEMBERS) {
            RaiseError(ERR_SIZE_LIMIT);
            ReleaseValue(value);
            ReleaseValue(name);
            return nullptr;
        }
        auto* grown = static_cast<ClassMember*>(
            ReallocMemory(r->declared, sizeof(ClassMember) * (size_t(r->declaredCount) + 1)));
        if (!grown) {
            ReleaseValue(value);
            ReleaseValue(name);
            return nullptr;
        }
        r->declared = grown;
        m = &grown[r->declaredCount++];
        *m = {keyHash, value, name, 0, kind};
    }
    InvalidateLayout(r);
    g_memberEpoch++;
    ReleaseValue(oldValue);
    ReleaseValue(oldName);
    return m;
}

ClassMember* DeclareClassField(Value cls, uint64_t keyHash) {
    return DefineClassMember(cls, keyHash, MEMBER_FIELD, NilValue(), VALUE_NONE);
}

ClassMember* FindDeclaredMember(Value cls, uint64_t keyHash) {
    ClassRecord* r = RecordOf(cls);
    return r ? FindIn(r->declared, r->declaredCount, keyHash) : nullptr;
}

void ResolveClassLayout(Value cls) {
    ClassRecord* r = RecordOf(cls);
    if (!r || (r->isResolved && r->checkedEpoch == g_layoutEpoch)) return;
    ResolveSlow(cls);
}

ClassMember* FindClassMember(Value cls, uint64_t keyHash) {
    ClassRecord* r = RecordOf(cls);
    if (!r) return nullptr;
    ResolveClassLayout(cls);
    return FindIn(r->resolved, r->resolvedCount, keyHash);
}

ClassMember* GetClassMemberAt(Value cls, int index) {
    ClassRecord* r = RecordOf(cls);
    if (!r) return nullptr;
    ResolveClassLayout(cls);
    if (index < 0 || index >= int(r->resolvedCount)) return nullptr;
    return &r->resolved[index];
}

void BindParentClass(Value cls) {
    ClassRecord* r = RecordOf(cls);
    if (!r || r->parent || !r->parentHash) return;
    BindChain(cls);
}

void MarkOverriddenMethods(Value cls) {
    if (!RecordOf(cls)) return;
    BindChain(cls);
    MarkFrom(cls);
}

Value NewInstance(Value cls) {
    ClassRecord* r = RecordOf(cls);
    if (!r) {
        RaiseError(ERR_INVALID_ARGUMENTS);
        return NilValue();
    }
    ResolveClassLayout(cls);
    if (r->classId == 0) {
        r->classId = int32_t(RegisterClassId(AsCell(cls)));
        if (r->classId == 0) return NilValue();  // raised; an instance needs an id
    }
    uint32_t fields = r->fieldCount;
    Cell* slots = fields ? AllocSlotRun(int(fields)) : nullptr;
    for (uint32_t i = 0; i < fields; i++) slots[i].payloadA.u = NilValue();
    Cell* c = AllocCell();
    c->type = TYPE_INSTANCE;
    c->aux = 0;
    c->payloadA.u =
        uint64_t(uint32_t(r->classId)) | (uint64_t(fields) << 32) | (uint64_t(r->classFlags) << 40);
    c->payloadB.p = slots;
    RetainValue(cls);
    Value instance = FromCell(c);
    // Re-read the layout each step: copying a default may run code that redefines it.
    // No field lies outside [fieldsBegin, fieldsEnd) of the layout in place.
    for (uint32_t i = r->fieldsBegin; r->resolved && i < r->resolvedCount && i < r->fieldsEnd;
         i++) {
        if (r->resolved[i].kind != MEMBER_FIELD || r->resolved[i].slot >= fields) continue;
        uint32_t slot = r->resolved[i].slot;
        Value defaultValue = r->resolved[i].value;
        // A nil default is what the slot holds already, and a small integer
        // is its own copy (the copy at the depth limit raises: not taken here).
        if (g_cloneDepth < MAX_CLONE_DEPTH) {
            if (!defaultValue || defaultValue == NilValue()) continue;
            if (IsSmallInt(defaultValue)) {
                StoreSlot(instance, slot, defaultValue);
                continue;
            }
        }
        StoreSlot(instance, slot, CloneValue(defaultValue));
    }
    return instance;
}

void SetInstanceField(Value instance, uint64_t keyHash, Value value) {
    if (IsInstance(instance)) {
        const int32_t slot = InstanceFieldSlot(AsCell(instance), keyHash);
        if (slot >= 0) {
            StoreSlot(instance, uint32_t(slot), value);
            return;
        }
    }
    Value cls = IsInstance(instance) ? ClassOfInstance(AsCell(instance)) : VALUE_NONE;
    ClassMember* m = cls ? FindClassMember(cls, keyHash) : nullptr;
    if (!m || m->kind != MEMBER_FIELD) {
        ReleaseValue(value);
        RaiseError(ERR_FIELD_UNDECLARED);
        return;
    }
    StoreSlot(instance, m->slot, value);
}

void SetInstanceSlot(Value instance, int slot, Value value) {
    if (!IsInstance(instance) || slot < 0) {
        ReleaseValue(value);
        return;
    }
    StoreSlot(instance, uint32_t(slot), value);
}

Value GetInstanceSlot(Value instance, int slot) {
    if (!IsInstance(instance) || slot < 0) return NilValue();
    Cell* slots = SlotsOf(instance);
    if (!slots || uint32_t(slot) >= InstanceFieldCount(AsCell(instance))) return NilValue();
    Value v = slots[slot].payloadA.u;
    return v ? v : NilValue();
}

int32_t LookUpInstanceFieldSlow(const Cell* instance, uint64_t keyHash) {
    const uint32_t id = InstanceClassId(instance);
    Cell* clsCell = ClassById(id);
    if (!clsCell || clsCell->type != TYPE_CLASS) return -1;
    const ClassMember* m = FindClassMember(FromCell(clsCell), keyHash);
    const int32_t slot = m && m->kind == MEMBER_FIELD ? int32_t(m->slot) : -1;
    // Remembered only for a layout that is fresh now (the lookup resolved it).
    const ClassRecord* r = RecordOf(FromCell(clsCell));
    if (r && r->isResolved && r->checkedEpoch == g_layoutEpoch) {
        g_fieldLookups[FieldLookupIndex(id, keyHash)] = {g_layoutEpoch, keyHash, id, slot};
    }
    return slot;
}

int GetFieldCount(Value v) {
    if (IsClass(v)) {
        ResolveClassLayout(v);
        return RecordOf(v)->fieldCount;
    }
    if (IsInstance(v)) {
        Value cls = ClassOfInstance(AsCell(v));
        if (!cls) return int(InstanceFieldCount(AsCell(v)));
        ResolveClassLayout(cls);
        return RecordOf(cls)->fieldCount;
    }
    return -1;
}

int GetFieldAt(Value v, int slot, Value* name, Value* value) {
    if (name) *name = NilValue();
    if (value) *value = NilValue();
    Value cls = IsInstance(v) ? ClassOfInstance(AsCell(v)) : (IsClass(v) ? v : VALUE_NONE);
    if (!cls || slot < 0) return 0;
    ResolveClassLayout(cls);
    ClassRecord* r = RecordOf(cls);
    for (uint32_t i = 0; i < r->resolvedCount; i++) {
        const ClassMember& m = r->resolved[i];
        if (m.kind != MEMBER_FIELD || m.slot != uint32_t(slot)) continue;
        if (name && IsString(m.name)) *name = m.name;
        if (value) {
            if (IsInstance(v)) {
                *value = GetInstanceSlot(v, slot);
            } else if (m.value) {
                *value = m.value;
            }
        }
        return 1;
    }
    return 0;
}

void RunDestructor(Cell* instance) {
    if (instance->payloadA.u & INSTANCE_DESTRUCTED) return;
    Cell* clsCell = ClassById(InstanceClassId(instance));
    if (!clsCell || clsCell->type != TYPE_CLASS) return;
    Value cls = FromCell(clsCell);
    ClassRecord* own = RecordOf(cls);
    if (!own) return;
    if (own->destructorEpoch != g_memberEpoch) {
        bool any = false;
        for (Value c = cls; c && !any; c = ParentOf(c))
            any = FindDeclaredMember(c, DestructorHash());
        own->hasDestructor = any;
        own->destructorEpoch = g_memberEpoch;
    }
    if (!own->hasDestructor || !g_destructorHooks.callValueSwallowing) return;
    // Once per instance: one that a destructor kept alive dies later without a rerun.
    instance->payloadA.u |= INSTANCE_DESTRUCTED;
    Value keptException = VALUE_NONE;
    uint32_t keptBits = 0;
    int kept = g_destructorHooks.takePendingState
                   ? g_destructorHooks.takePendingState(&keptException, &keptBits)
                   : 0;
    Value self = FromCell(instance);
    for (Value c = cls; c; c = ParentOf(c)) {
        ClassRecord* r = RecordOf(c);
        if (!r) break;
        ClassMember* d = FindIn(r->declared, r->declaredCount, DestructorHash());
        if (!d || !IsCallable(d->value)) continue;
        Value bound = NewBoundMethod(self, d->value);
        if (!IsBoundMethod(bound)) break;  // out of memory, raised
        Value result = g_destructorHooks.callValueSwallowing(bound, nullptr, 0, "Destructor");
        ReleaseValue(result);
        DropBoundMethod(bound, instance);
    }
    if (kept && g_destructorHooks.restorePendingState) {
        g_destructorHooks.restorePendingState(keptException, keptBits);
    }
}

void FinalizeClass(Cell* c) {
    auto* r = static_cast<ClassRecord*>(c->payloadB.p);
    c->payloadB.p = nullptr;
    if (!r) return;
    // Remembered field lookups of its id end here.
    g_layoutEpoch++;
    g_memberEpoch++;
    if (r->classId > 0) UnregisterClassId(uint32_t(r->classId));
    for (uint32_t i = 0; i < r->declaredCount; i++) {
        ReleaseValue(r->declared[i].value);
        ReleaseValue(r->declared[i].name);
    }
    std::free(r->declared);
    std::free(r->resolved);  // entries borrowed from the declaring classes
    ReleaseValue(r->parent);
    ReleaseValue(r->name);
    std::free(r);
}

}  // namespace pelkor
