// Classes and instances: the ClassRecord with its declared members and resolved
// layout (parent binding by name hash, overrides, numbered field slots, the
// Constructor), instances in slot runs, field access and the destructor chain.
// Script calls made by destructors go through hooks that the engine fills.
#pragma once

#include <cstdint>

#include "core/slab.h"
#include "core/value.h"

namespace pelkor {

enum MemberKind : uint8_t {
    MEMBER_FIELD = 0,
    MEMBER_METHOD = 1,
    MEMBER_CONST = 2,
};

struct ClassMember {
    uint64_t keyHash;
    Value value;    // a field's default, a method, or a constant
    Value name;     // String or NULL
    uint16_t slot;  // field slot (fields only)
    uint8_t kind;   // MemberKind
};

// Behind a Class cell's payloadB, owned by the cell.
struct ClassRecord {
    Value name;             // String, owned
    uint64_t parentHash;    // HashName of the parent's name, 0 without a parent
    Value parent;           // the parent once bound (retained), else NULL
    ClassMember* declared;  // the class body's members in order; owns values and names
    uint16_t declaredCount;
    ClassMember* resolved;  // parent's resolved members, then this class's new ones;
                            // values and names borrowed from the declaring classes
    uint16_t resolvedCount;
    uint8_t isResolved;   // 1 once the layout is resolved
    uint8_t classFlags;   // no flag defined; copied into each instance
    Value constructor;    // resolved Constructor method, else NULL (borrowed)
    uint16_t fieldCount;  // fields in the layout, at most MAX_CLASS_FIELDS
    int32_t classId;      // index in the class-id table; 0 until registered
    // Bookkeeping that keeps a subclass layout from outliving an ancestor's.
    uint64_t layoutStamp;   // resolution order: an ancestor resolved later is newer
    uint64_t checkedEpoch;  // layout epoch at which this layout was last known fresh
    // The resolved members from fieldsBegin up to fieldsEnd hold every field
    // (set with the layout, empty without one), so making an instance skips
    // the methods and constants around them.
    uint16_t fieldsBegin;
    uint16_t fieldsEnd;
    // Whether the class or an ancestor declares a Destructor, as found at
    // member epoch destructorEpoch (0: not yet looked at).
    uint8_t hasDestructor;
    uint64_t destructorEpoch;
};

inline ClassRecord* GetClassRecord(Value v) {
    return IsClass(v) ? static_cast<ClassRecord*>(AsCell(v)->payloadB.p) : nullptr;
}

// Instance payloadA: u32 class id, u8 field count, u8 class flags; bit 48 is
// set once the destructors have run.
inline uint32_t InstanceClassId(const Cell* i) { return uint32_t(i->payloadA.u); }
inline uint32_t InstanceFieldCount(const Cell* i) { return uint32_t(i->payloadA.u >> 32) & 0xFF; }
inline uint8_t InstanceClassFlags(const Cell* i) { return uint8_t(i->payloadA.u >> 40); }
constexpr uint64_t INSTANCE_DESTRUCTED = uint64_t(1) << 48;
// The class value an instance was made from (borrowed), VALUE_NONE when its
// class is gone.
inline Value ClassOfInstance(const Cell* i) {
    Cell* cls = ClassById(InstanceClassId(i));
    return cls && cls->type == TYPE_CLASS ? FromCell(cls) : VALUE_NONE;
}

// Field lookups of instance member reads and writes, remembered by class id
// and key.  An entry holds while the layout epoch has not moved: every
// dropped layout, every freed class and every change of the current
// allocator (the VM, whose class ids the entries name) moves it.
// One entry per half cache line, never split across two.
struct alignas(32) FieldLookup {
    uint64_t epoch;  // 0: empty
    uint64_t keyHash;
    uint32_t classId;
    int32_t slot;  // the field's layout slot; -1 when the key names no field
};
constexpr uint32_t FIELD_LOOKUP_ENTRIES = 512;
extern uint64_t g_layoutEpoch;
extern FieldLookup g_fieldLookups[FIELD_LOOKUP_ENTRIES];

// Called whenever g_allocator is set: lookups remembered for another
// allocator's class ids end.
inline void NoteAllocatorSelected(const SlabAllocator* previous) {
    if (g_allocator != previous) g_layoutEpoch++;
}

inline uint32_t FieldLookupIndex(uint32_t classId, uint64_t keyHash) {
    // The key hash is a full-width hash: its low bits are as good as any.
    return (classId * 0x9E3779B9u ^ uint32_t(keyHash)) & (FIELD_LOOKUP_ENTRIES - 1);
}
// The remembered lookup of class id and keyHash while it holds, else NULL.
[[gnu::always_inline]] inline const FieldLookup* FreshFieldLookup(uint32_t id, uint64_t keyHash) {
    const FieldLookup& e = g_fieldLookups[FieldLookupIndex(id, keyHash)];
    return e.epoch == g_layoutEpoch && e.classId == id && e.keyHash == keyHash ? &e : nullptr;
}
// The layout slot of the field keyHash names in the instance's class (its
// layout resolved first); -1 when it names a method or constant, or nothing,
// or the class is gone.  Remembers the answer.
int32_t LookUpInstanceFieldSlow(const Cell* instance, uint64_t keyHash);
[[gnu::always_inline]] inline int32_t InstanceFieldSlot(const Cell* instance, uint64_t keyHash) {
    if (const FieldLookup* e = FreshFieldLookup(InstanceClassId(instance), keyHash)) return e->slot;
    return LookUpInstanceFieldSlow(instance, keyHash);
}
// The field cell array of an instance (one cell per slot, the value in
// payloadA), NULL for none; InstanceFieldCount cells.
inline Cell* InstanceFieldCells(const Cell* instance) {
    return static_cast<Cell*>(instance->payloadB.p);
}

// A Class cell (owned) with an empty record and a new class id.
Value NewClass();
// Adds or replaces a declared member, taking over value and name; the member,
// or NULL (the references released) when the target is not a class or the
// declared array cannot grow.  Invalidates the layout.
ClassMember* DefineClassMember(Value cls, uint64_t keyHash, MemberKind kind, Value value,
                               Value name);
// A FIELD with default nil and no name.
ClassMember* DeclareClassField(Value cls, uint64_t keyHash);
// The declared member with the key, or NULL (the layout is not resolved).
ClassMember* FindDeclaredMember(Value cls, uint64_t keyHash);
// The resolved member with the key, or NULL (the layout resolved first).
ClassMember* FindClassMember(Value cls, uint64_t keyHash);
// The i-th resolved member, or NULL (the layout resolved first).
ClassMember* GetClassMemberAt(Value cls, int index);
// Resolves the layout once; later member definitions here or in an ancestor
// make the next call resolve again.
void ResolveClassLayout(Value cls);
// Binds the parent by its name hash in the current globals scope, then marks
// overridden methods.  A parent chain that would lead back to the class is
// refused with error 6.
void BindParentClass(Value cls);
// Sets FN_OVERRIDDEN on the ancestor methods that the class's methods override.
void MarkOverriddenMethods(Value cls);

// A new Instance (owned) with every field a deep copy of its default; nil for a
// non-class (error 3).
Value NewInstance(Value cls);
// Stores into the named field, taking over the value; an undeclared field raises
// 24 and releases the value.
void SetInstanceField(Value instance, uint64_t keyHash, Value value);
// Stores into slot i, taking over the value and releasing the previous one; a
// bad slot or non-instance releases the value.
void SetInstanceSlot(Value instance, int slot, Value value);
// The slot's value, borrowed; nil when empty, out of range, or not an instance.
Value GetInstanceSlot(Value instance, int slot);
// Fields in the layout of a class or an instance's class; -1 for other values.
int GetFieldCount(Value v);
// The FIELD at a slot: its name (nil unless a string) and value (the instance's
// or the class default), both borrowed; 1 when found, else 0.
int GetFieldAt(Value v, int slot, Value* name, Value* value);

// Runs the destructors of an instance's class chain, most derived first, once
// per instance.  The caller (FreeCell) holds the instance at count 1; a
// destructor that keeps a reference leaves the count above 1.
void RunDestructor(Cell* instance);
// Releases a Class cell's record (the allocator calls it).
void FinalizeClass(Cell* c);

// Calls into script code made by destructors; the engine fills these.  Without
// callValueSwallowing no destructor runs.
struct DestructorHooks {
    // A native-to-script call whose exception is reported and dropped; owned result.
    Value (*callValueSwallowing)(Value callee, Value* args, int count, const char* name);
    // Takes the pending exception and the exception and yield flags off the current
    // fiber; 1 when something was kept.
    int (*takePendingState)(Value* exception, uint32_t* flagBits);
    // Releases any exception now pending and puts the kept state back.
    void (*restorePendingState)(Value exception, uint32_t flagBits);
};
extern DestructorHooks g_destructorHooks;

}  // namespace pelkor
