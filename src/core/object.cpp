// Key hashes, member access over the object-like kinds, the three array forms
// with their growth rule, and raw byte blocks.
#include "core/object.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/class.h"
#include "core/error.h"
#include "core/function.h"
#include "core/hashmap.h"
#include "core/print.h"
#include "core/statickeys.h"
#include "core/sysmem.h"

namespace pelkor {

namespace {

void RaiseNotObjectLike(Value v) {
    char message[96];
    std::snprintf(message, sizeof message, "Expected object/class/instance/exception but got %s",
                  GetTypeName(v));
    ThrowError(ERR_NULL_PTR, message);
}

// Objects and exceptions keep their member map in payloadB. The pointer may still be NULL when
// this is true, so stores go through MapForStore, while reads hand it on as it is.
inline bool HasMap(Value v) {
    return IsCellValue(v) && (AsCell(v)->type == TYPE_OBJECT || AsCell(v)->type == TYPE_EXCEPTION);
}

// The member map of an object or exception, made when it has none yet.
HashMap* MapForStore(Cell* c) {
    if (!c->payloadB.p) c->payloadB.p = NewHashMap();
    return static_cast<HashMap*>(c->payloadB.p);
}

// The element storage is allocated before the cell, so a failed allocation leaves no half-built
// array behind. The cell then holds the count in aux, the capacity in payloadA and the storage in
// payloadB, which is NULL for capacity 0.
Value MakeArrayCell(uint32_t type, uint32_t flags, uint32_t capacity, uint32_t count) {
    void* items = nullptr;
    if (capacity > 0) {
        items = AllocMemoryArray(8, capacity);
        if (!items) return NilValue();
    }
    Cell* c = AllocCell();
    c->flags |= flags;
    c->type = type;
    c->aux = count;
    c->payloadA.u = capacity;
    c->payloadB.p = items;
    return FromCell(c);
}

// Grows the element storage to exactly capacity slots, zero-filling the new ones.
bool GrowStorage(Cell* c, uint32_t capacity) {
    uint32_t old = ArrayCapacity(c);
    if (capacity <= old) return true;
    // The size is widened to size_t before the multiplication. Growing from 8 to 16 slots asks for
    // 128 bytes and then clears 64 bytes from offset 64.
    void* grown = ReallocMemory(c->payloadB.p, size_t(capacity) * 8);
    if (!grown) return false;  // raised by the allocator; the old storage stays
    std::memset(static_cast<char*>(grown) + size_t(old) * 8, 0, size_t(capacity - old) * 8);
    c->payloadB.p = grown;
    c->payloadA.u = capacity;
    return true;
}

}  // namespace

// The tagged form and the cell form of a value must give the same hash, or a key stored in one
// form would be missed in the other. Different kinds can share a hash: NULL, Int 0 and false all
// give 0, and Int 1 and true both give 1.
uint64_t ComputeKeyHashSlow(Value v) {
    if (v == 0) return 0;
    switch (v & TAG_MASK) {
        case TAG_INT:
            return uint64_t(SmallIntValue(v));
        case TAG_BOOL:
            return (v >> 2) & 1;
        case TAG_CHAR:
            return uint64_t(uint32_t(v >> 2));
        default:
            break;
    }
    Cell* c = AsCell(v);
    switch (c->type) {
        case TYPE_INT:
            return c->payloadA.u;
        case TYPE_CHAR:
            return uint64_t(uint32_t(c->payloadA.u));
        case TYPE_BOOL:
            return c->payloadA.u != 0 ? 1 : 0;
        // -0.0 has its sign bit set, so its raw bits differ from those of 0.0 although the two
        // compare equal; both are mapped to 0. Other floats use their bits, so 1.0 does not hash
        // like Int 1.
        case TYPE_FLOAT:
            return c->payloadA.f == 0.0 ? 0 : c->payloadA.u;
        case TYPE_STRING:
            return StringHash(c);
        case TYPE_FUNCTION:
            return FunctionKeyHash(v);
        default:
            return uint64_t(reinterpret_cast<uintptr_t>(c));
    }
}

// --- objects and members ---

Value NewObject() {
    HashMap* map = NewHashMap();
    if (!map) return NilValue();
    Cell* c = AllocCell();
    c->type = TYPE_OBJECT;
    c->aux = 0;
    c->payloadA.u = 0;
    c->payloadB.p = map;
    return FromCell(c);
}

HashMap* GetObjectMap(Value v) {
    if (HasMap(v)) return static_cast<HashMap*>(AsCell(v)->payloadB.p);
    if (v == 0 || IsClass(v) || IsInstance(v)) return nullptr;
    RaiseNotObjectLike(v);
    return nullptr;
}

Value GetMember(Value target, uint64_t keyHash) {
    if (target == 0) return VALUE_NONE;
    if (HasMap(target)) {
        return GetHashMapValue(static_cast<HashMap*>(AsCell(target)->payloadB.p), keyHash);
    }
    if (IsClass(target)) {
        ClassMember* m = FindClassMember(target, keyHash);
        return m ? m->value : VALUE_NONE;
    }
    if (IsInstance(target)) {
        Cell* inst = AsCell(target);
        // An instance's own field slot wins over a class member with the same hash.
        if (const int32_t slot = InstanceFieldSlot(inst, keyHash); slot >= 0)
            return GetInstanceSlot(target, slot);
        Value cls = ClassOfInstance(inst);
        if (!cls) return VALUE_NONE;
        ClassMember* m = FindClassMember(cls, keyHash);
        if (!m) return VALUE_NONE;
        // For a field, the class entry gives the slot number and the value lives in the instance;
        // the other kinds keep their value in the class entry itself.
        if (m->kind != MEMBER_FIELD) return m->value;
        return GetInstanceSlot(target, m->slot);
    }
    RaiseNotObjectLike(target);
    return VALUE_NONE;
}

Value GetMemberByValue(Value target, Value key) { return GetMember(target, ComputeKeyHash(key)); }

void SetMember(Value target, Value key, Value value) {
    if (HasMap(target)) {
        HashMap* map = MapForStore(AsCell(target));
        // A NULL map releases both and the allocator has raised.
        PutHashMapEntry(map, key, ComputeKeyHash(key), value, 1);
        return;
    }
    if (IsClass(target)) {
        MemberKind kind = IsCellValue(value) && (AsCell(value)->type == TYPE_FUNCTION ||
                                                 AsCell(value)->type == TYPE_BUILTIN ||
                                                 AsCell(value)->type == TYPE_FFI_FUNCTION)
                              ? MEMBER_METHOD
                              : MEMBER_CONST;
        DefineClassMember(target, ComputeKeyHash(key), kind, value, key);
        return;
    }
    if (IsInstance(target)) {
        // The hash is taken first because the key is released before the store: an instance field
        // is found by hash and needs no key.
        uint64_t hash = ComputeKeyHash(key);
        ReleaseValue(key);
        SetInstanceField(target, hash, value);
        return;
    }
    if (target != 0) RaiseNotObjectLike(target);
    ReleaseValue(value);
    ReleaseValue(key);
}

void SetMemberByHash(Value target, uint64_t keyHash, Value value) {
    // An instance stores into its field by hash alone: no key cell is looked for.
    if (IsInstance(target)) {
        SetInstanceField(target, keyHash, value);
        return;
    }
    // Without a predefined key string the entry is stored under its hash with a NULL key. It can
    // still be read by hash, but MergeObjectInto skips it.
    Cell* key = FindStaticKey(keyHash);
    Value keyValue = key ? FromCell(key) : VALUE_NONE;
    if (HasMap(target)) {
        PutHashMapEntry(MapForStore(AsCell(target)), keyValue, keyHash, value, 1);
        return;
    }
    if (IsClass(target)) {
        MemberKind kind = IsCellValue(value) && (AsCell(value)->type == TYPE_FUNCTION ||
                                                 AsCell(value)->type == TYPE_BUILTIN ||
                                                 AsCell(value)->type == TYPE_FFI_FUNCTION)
                              ? MEMBER_METHOD
                              : MEMBER_CONST;
        DefineClassMember(target, keyHash, kind, value, keyValue);
        return;
    }
    if (target != 0) RaiseNotObjectLike(target);
    ReleaseValue(value);
}

// Each refusal releases the key, which was taken over, but leaves value alone: value is retained
// only once both checks have passed, just before the map takes that reference.
void SetObjectStringKey(Value object, Value key, Value value) {
    if (!IsString(key)) {
        ReleaseValue(key);
        RaiseError(ERR_INVALID_ARGUMENTS);
        return;
    }
    if (!HasMap(object)) {
        ReleaseValue(key);
        RaiseNotObjectLike(object);
        return;
    }
    RetainValue(value);
    PutHashMapEntry(MapForStore(AsCell(object)), key, StringHash(AsCell(key)), value, 1);
}

// --- arrays ---

Value NewArray(uint32_t capacity) {
    if (capacity > MAX_ITEMS) capacity = MAX_ITEMS;
    return MakeArrayCell(TYPE_ARRAY, 0, capacity, 0);
}

Value NewIntArray(uint32_t count) {
    if (count > MAX_ITEMS) {
        RaiseError(ERR_SIZE_LIMIT);
        return NilValue();
    }
    return MakeArrayCell(TYPE_ARRAY | TYPE_INT, CELL_INT_ARRAY, count ? count : 1, count);
}

Value NewFloatArray(uint32_t count) {
    if (count > MAX_ITEMS) {
        RaiseError(ERR_SIZE_LIMIT);
        return NilValue();
    }
    return MakeArrayCell(TYPE_ARRAY | TYPE_FLOAT, CELL_FLOAT_ARRAY, count ? count : 1, count);
}

int ReserveArray(Value array, uint32_t n) {
    if (!IsArray(array)) return 0;
    if (n > MAX_ITEMS) n = MAX_ITEMS;
    return GrowStorage(AsCell(array), n) ? 1 : 0;
}

void AppendToArray(Value array, Value value, int retain) {
    if (!IsArray(array)) {
        if (!retain) ReleaseValue(value);
        return;
    }
    Cell* c = AsCell(array);
    bool typed = IsTypedArray(c);
    if (typed) {
        // An int array takes Ints only, while a float array takes any number and stores it as a
        // double. A value that does not fit is refused; the array does not turn generic.
        bool fits = (c->flags & CELL_INT_ARRAY) ? IsInt(value) : IsNumber(value);
        if (!fits) {
            RaiseError(ERR_TYPE_MISMATCH);
            if (!retain) ReleaseValue(value);
            return;
        }
    }
    // Growth doubles the capacity, with 8 as the least and MAX_ITEMS as the most: 0 becomes 8, 3
    // becomes 8, 8 becomes 16. A full array at MAX_ITEMS refuses the value.
    if (c->aux >= ArrayCapacity(c)) {
        uint32_t capacity = ArrayCapacity(c);
        if (capacity >= MAX_ITEMS) {
            RaiseError(ERR_SIZE_LIMIT);
            if (!retain) ReleaseValue(value);
            return;
        }
        uint64_t grown = uint64_t(capacity) * 2;
        if (grown < 8) grown = 8;
        if (grown > MAX_ITEMS) grown = MAX_ITEMS;
        if (!GrowStorage(c, uint32_t(grown))) {
            // Out of memory: after the allocator's 8 comes the array's own
            // error; nothing is appended.
            RaiseError(typed ? ERR_SIZE_LIMIT : ERR_RUNTIME);
            if (!retain) ReleaseValue(value);
            return;
        }
    }
    // Typed storage holds the bare number and no reference to the value's cell, so a reference
    // that was handed over is released here, and with retain set there is nothing to add.
    if (typed) {
        if (c->flags & CELL_INT_ARRAY) {
            static_cast<int64_t*>(c->payloadB.p)[c->aux] = ValueToInt(value);
        } else {
            static_cast<double*>(c->payloadB.p)[c->aux] = ValueToFloat(value);
        }
        c->aux++;
        if (!retain) ReleaseValue(value);
        return;
    }
    if (retain) RetainValue(value);
    static_cast<Value*>(c->payloadB.p)[c->aux++] = UnshareScalar(value);
}

// --- blocks ---

Value NewBlock(uint32_t count, uint32_t width) {
    if (width < 1 || width > 255) return NilValue();
    // The product is taken in 64 bits, since a count near the 32-bit limit times width 255 would
    // wrap in 32. Together with the block bytes already in use it must stay below
    // MAX_BLOCK_MEMORY; reaching the limit exactly is refused too.
    uint64_t bytes = uint64_t(count) * width;
    uint64_t inUse = g_allocator ? g_allocator->blockBytes : 0;
    if (bytes + inUse >= MAX_BLOCK_MEMORY) return NilValue();
    // An empty block still gets one byte, so its data pointer is not NULL and its registered
    // region is not empty.
    void* data = AllocMemory(size_t(bytes ? bytes : 1));
    if (!data) return NilValue();  // raised by the allocator; nothing registered
    Cell* c = AllocCell();
    c->type = TYPE_BLOCK;
    c->aux = count;
    c->payloadA.p = data;
    c->payloadB.u = width;
    RegisterBlockRegion(data, bytes ? bytes : 1);
    return FromCell(c);
}

}  // namespace pelkor
