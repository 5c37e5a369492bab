// The Collections module: the table of its eight constructors, and the Stack,
// Queue, HashMap and Set kinds.  Each kind is a nameless built-in class whose
// methods take the receiver first and whose state lives in hidden fields;
// priority queues, the linked list and the ordered map are in
// collections_lists.cpp.
#include "stdlib/data/collections.h"

#include <cstring>

#include "core/error.h"
#include "core/hash.h"
#include "core/hashmap.h"
#include "core/modules.h"
#include "core/object.h"
#include "core/slab.h"
#include "stdlib/data/prototype.h"

namespace pelkor {

// The result is borrowed from the receiver. A receiver that cannot hold members gives VALUE_NONE
// without an error; raising is left to the two checked accessors below.
Value HiddenField(Value self, uint64_t hash) {
    return IsObjectLike(self) ? GetMember(self, hash) : VALUE_NONE;
}

// Scripts can reach and replace the field, so it is checked on each use. Typed arrays are refused
// because the callers work on the items directly as Value slots. After VALUE_NONE the error is
// already raised, and the caller only has to return.
Value ArrayField(Value self, uint64_t hash) {
    Value a = HiddenField(self, hash);
    if (a && IsArray(a) && !IsTypedArray(AsCell(a))) return a;
    RaiseError(ERR_RUNTIME);
    return VALUE_NONE;
}

Value ObjectField(Value self, uint64_t hash) {
    Value o = HiddenField(self, hash);
    // The map pointer is tested as well, so callers may pass the result straight to MapOf and use
    // the map.
    if (o && IsObject(o) && AsCell(o)->payloadB.p) return o;
    RaiseError(ERR_RUNTIME);
    return VALUE_NONE;
}

Value ReturnSelf(Value self) {
    RetainValue(self);
    return self;
}

namespace {

// ArrayKey() and MapKey() stand for these field names in every access below. The same names appear
// in kArrayFields and kMapFields and have to stay in step.
PELKOR_FIELD_HASH(ArrayKey, "_array")
PELKOR_FIELD_HASH(MapKey, "_map")

HashMap* MapOf(Value object) { return static_cast<HashMap*>(AsCell(object)->payloadB.p); }

// --- Stack and Queue: the elements in _array ---

// Queues keep the index of their front element in the instance's count word,
// so that dequeuing is O(1); the slots before it hold nil and are dropped in
// one move once they are half of the array.
constexpr uint32_t QUEUE_COMPACT_MIN = 16;

// Gives the index of the first live element without correcting the stored count word. Only the
// slot just before the front is checked for nil: with a stored front of 3, an array of 2 items or
// a non-nil item at index 2 both give 0.
uint32_t QueueFront(Value self, Value array) {
    uint32_t front = AsCell(self)->aux;
    const uint32_t n = ItemCount(array);
    // A front that the array cannot have (the script replaced or shortened
    // it) starts again at its first element.
    if (front > n || (front > 0 && !IsNil(Items(array)[front - 1]))) front = 0;
    return front;
}

void CompactQueue(Value self, Value array) {
    const uint32_t front = QueueFront(self, array);
    if (front > 0) {
        Value* items = Items(array);
        const uint32_t n = ItemCount(array);
        // The slots being overwritten hold only nil, so nothing is released. With front 16 and 20
        // items, the last 4 move to slots 0 to 3, slots 4 to 19 are emptied, and the count becomes
        // 4. The emptied slots are not released either, since their references have moved.
        std::memmove(items, items + front, (n - front) * sizeof(Value));
        for (uint32_t i = n - front; i < n; i++) items[i] = VALUE_NONE;
        AsCell(array)->aux = n - front;
    }
    // Runs even when nothing was moved, so a stored front that QueueFront has rejected is cleared
    // too.
    AsCell(self)->aux = 0;
}

// Serves both Push and Enqueue, because both add at the end of the array. The receiver is returned
// so that calls can be chained.
Value Append(Value* args, int count) {
    Value array = ArrayField(args[0], ArrayKey());
    if (!array) return NilValue();
    AppendToArray(array, count > 1 ? args[1] : NilValue(), 1);
    return ReturnSelf(args[0]);
}

Value StackPop(Value* args, int count) {
    Value array = ArrayField(args[0], ArrayKey());
    if (!array || ItemCount(array) == 0) return NilValue();
    Cell* a = AsCell(array);
    // Lowers the count first and reads the slot it now names: with 3 items the count becomes 2 and
    // index 2 is taken. The slot's reference passes to the caller, so there is no retain, and the
    // slot is emptied so that it no longer names the value.
    Value v = Items(array)[--a->aux];
    Items(array)[a->aux] = VALUE_NONE;
    return v;
}

Value StackPeek(Value* args, int count) {
    Value array = ArrayField(args[0], ArrayKey());
    if (!array || ItemCount(array) == 0) return NilValue();
    Value v = Items(array)[ItemCount(array) - 1];
    // The element stays on the stack, so the caller needs a reference of its own, unlike in
    // StackPop.
    RetainValue(v);
    return v;
}

Value QueueDequeue(Value* args, int count) {
    Value self = args[0];
    Value array = ArrayField(self, ArrayKey());
    if (!array) return NilValue();
    uint32_t front = QueueFront(self, array);
    const uint32_t n = ItemCount(array);
    // Nothing is left to take; a stale front is reset so that later elements are counted from the
    // start of the array.
    if (front >= n) {
        AsCell(self)->aux = 0;
        return NilValue();
    }
    // The element's reference moves to the caller. Nil takes its place because QueueFront accepts
    // a front only when the slot before it is nil.
    Value v = Items(array)[front];
    Items(array)[front] = NilValue();
    front++;
    if (front == n) {
        AsCell(array)->aux = 0;  // every slot holds the static nil
        front = 0;
    }
    // The new front must be stored before compacting, because CompactQueue reads it back from the
    // instance.
    AsCell(self)->aux = front;
    // At least half of the slots are spent here, so no more elements are moved than were dequeued
    // since the front was last 0. A queue of 40 compacts at its 20th dequeue (20 * 2 >= 40) and
    // moves 20; a queue of 20 waits until front is 16 and moves 4.
    if (front >= QUEUE_COMPACT_MIN && front * 2 >= n) CompactQueue(self, array);
    return v;
}

Value QueuePeek(Value* args, int count) {
    Value array = ArrayField(args[0], ArrayKey());
    if (!array) return NilValue();
    const uint32_t front = QueueFront(args[0], array);
    if (front >= ItemCount(array)) return NilValue();
    Value v = Items(array)[front];
    RetainValue(v);
    return v;
}

// Stacks keep no front, so their count word stays 0 and these serve both.
uint32_t LiveCount(Value self, Value array) { return ItemCount(array) - QueueFront(self, array); }

Value SequenceIsEmpty(Value* args, int count) {
    Value array = ArrayField(args[0], ArrayKey());
    return array ? MakeBool(LiveCount(args[0], array) == 0) : NilValue();
}

Value SequenceSize(Value* args, int count) {
    Value array = ArrayField(args[0], ArrayKey());
    // A damaged field has already raised its error, and the size is then given as 0, while IsEmpty
    // gives nil.
    return MakeInt(array ? LiveCount(args[0], array) : 0);
}

Value SequenceClear(Value* args, int count) {
    Value array = ArrayField(args[0], ArrayKey());
    if (!array) return NilValue();
    Cell* a = AsCell(array);
    // The old count is saved for the two steps below, and the array is marked empty before its
    // values are released, so code that looks at it meanwhile finds no elements. The front is
    // reset last, as there are no spent slots any more.
    const uint32_t n = a->aux;
    a->aux = 0;
    ReleaseValues(Items(array), int(n));
    for (uint32_t i = 0; i < n; i++) Items(array)[i] = VALUE_NONE;
    AsCell(args[0])->aux = 0;
    return NilValue();
}

// The live backing array itself (a queue is compacted first, so that its
// front is the array's first element).
Value SequenceToArray(Value* args, int count) {
    Value array = ArrayField(args[0], ArrayKey());
    if (!array) return NilValue();
    // The caller shares this array with the collection, so later changes to either show in both. A
    // stack has front 0, and its elements are not moved.
    CompactQueue(args[0], array);
    RetainValue(array);
    return array;
}

// The numbers are the required and, where given, optional arguments without the receiver. Handlers
// still find the receiver in args[0] and the first real argument in args[1].
constexpr BuiltinMemberRow kStackMethods[] = {
    {"Push", PrototypeMethod(Append, 1)},
    {"Pop", PrototypeMethod(StackPop, 0)},
    {"Peek", PrototypeMethod(StackPeek, 0)},
    {"IsEmpty", PrototypeMethod(SequenceIsEmpty, 0)},
    {"Size", PrototypeMethod(SequenceSize, 0)},
    {"Clear", PrototypeMethod(SequenceClear, 0)},
    {"ToArray", PrototypeMethod(SequenceToArray, 0)},
};
constexpr BuiltinMemberRow kQueueMethods[] = {
    {"Enqueue", PrototypeMethod(Append, 1)},
    {"Dequeue", PrototypeMethod(QueueDequeue, 0)},
    {"Peek", PrototypeMethod(QueuePeek, 0)},
    {"IsEmpty", PrototypeMethod(SequenceIsEmpty, 0)},
    {"Size", PrototypeMethod(SequenceSize, 0)},
    {"Clear", PrototypeMethod(SequenceClear, 0)},
    {"ToArray", PrototypeMethod(SequenceToArray, 0)},
};
constexpr const char* kArrayFields[] = {"_array"};
Prototype g_stack = MakePrototype(kStackMethods, kArrayFields);
Prototype g_queue = MakePrototype(kQueueMethods, kArrayFields);

// A result that is not an instance is passed on as it is. The new array starts without elements, 8
// being only the room reserved, and it is handed over to the field without an extra retain.
Value NewSequence(Prototype& prototype) {
    Value self = NewPrototypeInstance(prototype);
    if (!IsInstance(self)) return self;
    SetMemberByHash(self, ArrayKey(), NewArray(8));
    return self;
}

Value CollectionsStack(Value* args, int count) { return NewSequence(g_stack); }
Value CollectionsQueue(Value* args, int count) { return NewSequence(g_queue); }

// --- HashMap and Set: the entries in the map of the plain object _map ---

// Stores key (retained) with value (retained).
void PutKey(Value object, Value key, Value value) {
    RetainValue(key);
    RetainValue(value);
    SetMember(object, key, value);
}

Value MapSet(Value* args, int count) {
    Value map = ObjectField(args[0], MapKey());
    if (!map) return NilValue();
    PutKey(map, args[1], count > 2 ? args[2] : NilValue());
    // The result is true for a new key and for an overwritten one alike.
    return VALUE_TRUE;
}

Value MapGet(Value* args, int count) {
    Value map = ObjectField(args[0], MapKey());
    if (!map) return NilValue();
    Value v = GetHashMapValue(MapOf(map), ComputeKeyHash(args[1]));
    // The fallback is used only when the key is absent. A key stored with the value nil gives nil
    // even when a default was passed.
    if (v == VALUE_NONE) v = count > 2 ? args[2] : NilValue();
    RetainValue(v);
    return v;
}

Value MapHas(Value* args, int count) {
    Value map = ObjectField(args[0], MapKey());
    if (!map) return VALUE_FALSE;
    // Only the key's hash takes part in the lookup. Sets use this handler too, since their
    // elements are the keys of the map.
    return MakeBool(HasHashMapValue(MapOf(map), ComputeKeyHash(args[1])));
}

Value MapDelete(Value* args, int count) {
    // A receiver that is not an object gives false quietly; without this test ObjectField would
    // raise an error for it.
    if (!IsObjectLike(args[0])) return VALUE_FALSE;
    Value map = ObjectField(args[0], MapKey());
    if (!map) return VALUE_FALSE;
    return MakeBool(RemoveHashMapEntry(MapOf(map), ComputeKeyHash(args[1]), 1));
}

Value MapClear(Value* args, int count) {
    if (!IsObjectLike(args[0])) return VALUE_FALSE;
    Value map = ObjectField(args[0], MapKey());
    if (!map) return VALUE_FALSE;
    ClearHashMap(MapOf(map), 1);
    // Success gives nil, and false stands for a receiver or map that could not be cleared.
    return NilValue();
}

Value MapSize(Value* args, int count) {
    Value map = ObjectField(args[0], MapKey());
    return MakeInt(map ? CountHashMapEntries(MapOf(map)) : 0);
}

// A new array of the keys (or values) in insertion order.
Value ListMap(Value map, bool keys) {
    HashMap* m = MapOf(map);
    // Room is reserved for the live entries up front, and the loop then appends them one by one.
    Value out = NewArray(m->liveCount);
    uint32_t cursor = 0;
    while (HashMapEntry* e = NextHashMapEntry(m, &cursor))
        AppendToArray(out, keys ? (e->key ? e->key : NilValue()) : e->value, 1);
    return out;
}

Value MapKeys(Value* args, int count) {
    Value map = ObjectField(args[0], MapKey());
    return map ? ListMap(map, true) : NilValue();
}

Value MapValues(Value* args, int count) {
    Value map = ObjectField(args[0], MapKey());
    return map ? ListMap(map, false) : NilValue();
}

constexpr BuiltinMemberRow kHashMapMethods[] = {
    {"Set", PrototypeMethod(MapSet, 2)},     {"Get", PrototypeMethod(MapGet, 1, 1)},
    {"Has", PrototypeMethod(MapHas, 1)},     {"Delete", PrototypeMethod(MapDelete, 1)},
    {"Clear", PrototypeMethod(MapClear, 0)}, {"Size", PrototypeMethod(MapSize, 0)},
    {"Keys", PrototypeMethod(MapKeys, 0)},   {"Values", PrototypeMethod(MapValues, 0)},
};
constexpr const char* kMapFields[] = {"_map"};
Prototype g_hashMap = MakePrototype(kHashMapMethods, kMapFields);

Value NewMapHolder(Prototype& prototype) {
    Value self = NewPrototypeInstance(prototype);
    if (!IsInstance(self)) return self;
    SetMemberByHash(self, MapKey(), NewObject());
    return self;
}

Value CollectionsHashMap(Value* args, int count) {
    Value self = NewMapHolder(g_hashMap);
    // The optional argument is a size hint only: a missing, non-integer, zero or negative one is
    // ignored without an error, and the new map is empty in each case.
    if (count > 0 && IsInt(args[0]) && ValueToInt(args[0]) > 0 && IsInstance(self)) {
        const int64_t n = ValueToInt(args[0]);
        Value map = HiddenField(self, MapKey());
        // The cap is applied before narrowing to 32 bits, because a bare cast of 5000000000 would
        // keep 705032704.
        ReserveHashMap(MapOf(map), uint32_t(n < MAX_ITEMS ? n : MAX_ITEMS));
    }
    return self;
}

// An element already present leaves the map untouched, so the first key stored stays. Adding 7
// twice gives true, then false. The stored value is just true, and only the key matters.
bool SetAdd(Value map, Value v) {
    if (HasHashMapValue(MapOf(map), ComputeKeyHash(v))) return false;
    PutKey(map, v, VALUE_TRUE);
    return true;
}

Value SetAddMethod(Value* args, int count) {
    Value map = ObjectField(args[0], MapKey());
    return map ? MakeBool(SetAdd(map, args[1])) : VALUE_FALSE;
}

Value SetRemove(Value* args, int count) {
    Value map = ObjectField(args[0], MapKey());
    if (!map) return VALUE_FALSE;
    return MakeBool(RemoveHashMapEntry(MapOf(map), ComputeKeyHash(args[1]), 1));
}

Value SetIsEmpty(Value* args, int count) {
    Value map = ObjectField(args[0], MapKey());
    return MakeBool(!map || CountHashMapEntries(MapOf(map)) == 0);
}

Value SetClear(Value* args, int count) {
    Value map = ObjectField(args[0], MapKey());
    if (!map) return VALUE_FALSE;
    ClearHashMap(MapOf(map), 1);
    return NilValue();
}

// Both operands' maps, or false after raising: RuntimeError for a damaged
// map, InvalidArguments for an argument that is not a set at all.
bool CheckSetOperands(Value self, Value other, Value* mine, Value* theirs) {
    *mine = ObjectField(self, MapKey());
    // The receiver is checked before the argument, so a damaged receiver decides which error is
    // raised. The argument only needs a usable _map field, which means that a HashMap is accepted
    // and takes part with its keys.
    if (!*mine) return false;
    if (!IsObjectLike(other)) {
        RaiseErrorWithType(ERR_INVALID_ARGUMENTS, "Set operation expects another Set", other);
        return false;
    }
    *theirs = ObjectField(other, MapKey());
    return *theirs != VALUE_NONE;
}

// Declared early because Combine needs it, while its definition needs g_set, whose method table
// refers back to the functions built on Combine.
Value NewSet();

enum class SetOp { Union, Intersect, Difference };

Value Combine(Value* args, SetOp op) {
    Value mine, theirs;
    if (!CheckSetOperands(args[0], args[1], &mine, &theirs)) return NilValue();
    Value out = NewSet();
    Value outMap = HiddenField(out, MapKey());
    // Covers a result that has no map because the set could not be created; it is returned as it
    // is.
    if (!outMap) return out;
    uint32_t cursor = 0;
    while (HashMapEntry* e = NextHashMapEntry(MapOf(mine), &cursor)) {
        const bool inOther = HasHashMapValue(MapOf(theirs), e->hash);
        // For Intersect the comparison holds when the element is in the other set, for Difference
        // when it is not. With {1, 2, 3} and {2, 3, 4}, Intersect keeps 2 and 3, and Difference
        // keeps 1.
        if (op == SetOp::Union || (op == SetOp::Intersect) == inOther)
            SetAdd(outMap, e->key ? e->key : NilValue());
    }
    // Elements of the receiver come first and SetAdd skips those already there, so the same two
    // sets give 1, 2, 3, 4.
    if (op == SetOp::Union) {
        cursor = 0;
        while (HashMapEntry* e = NextHashMapEntry(MapOf(theirs), &cursor))
            SetAdd(outMap, e->key ? e->key : NilValue());
    }
    return out;
}

Value SetUnion(Value* args, int count) { return Combine(args, SetOp::Union); }
Value SetIntersect(Value* args, int count) { return Combine(args, SetOp::Intersect); }
Value SetDifference(Value* args, int count) { return Combine(args, SetOp::Difference); }

// Has, Size and ToArray reuse the HashMap handlers because the elements are the map's keys.
// ToArray therefore gives a new array here, not live storage as for Stack and Queue.
constexpr BuiltinMemberRow kSetMethods[] = {
    {"Add", PrototypeMethod(SetAddMethod, 1)},
    {"Has", PrototypeMethod(MapHas, 1)},
    {"Remove", PrototypeMethod(SetRemove, 1)},
    {"Size", PrototypeMethod(MapSize, 0)},
    {"IsEmpty", PrototypeMethod(SetIsEmpty, 0)},
    {"Clear", PrototypeMethod(SetClear, 0)},
    {"ToArray", PrototypeMethod(MapKeys, 0)},
    {"Union", PrototypeMethod(SetUnion, 1)},
    {"Intersect", PrototypeMethod(SetIntersect, 1)},
    {"Difference", PrototypeMethod(SetDifference, 1)},
};

Prototype g_set = MakePrototype(kSetMethods, kMapFields);

Value NewSet() { return NewMapHolder(g_set); }

Value CollectionsSet(Value* args, int count) {
    Value self = NewSet();
    // Elements are taken only from a single array that is not a float array; other arguments are
    // ignored and leave the set empty, without an error.
    if (count != 1 || !IsArray(args[0]) || (AsCell(args[0])->flags & CELL_FLOAT_ARRAY) ||
        !IsInstance(self))
        return self;
    Value map = HiddenField(self, MapKey());
    const Value source = args[0];
    for (uint32_t i = 0; i < ItemCount(source); i++) {
        // GetArrayItem gives an owned value and PutKey retains its own, so this reference is
        // released whether or not the element was new. The array [3, 3, 5] gives a set of size 2.
        Value v = GetArrayItem(source, i);  // an Int array's element boxed
        SetAdd(map, v);
        ReleaseValue(v);
    }
    return self;
}

constexpr BuiltinSignature SigConstructor = {TYPE_INSTANCE, {0, 0, 0, 0, 0, 0}, 0};

// Constructors have no required arguments; optional is 1 for HashMap, which takes a size hint, and
// for Set, which takes a source array.
constexpr BuiltinMember Ctor(BuiltinHandler h, uint8_t optional = 0) {
    return BuiltinFn(h, 0, optional, SigConstructor);
}

constexpr BuiltinMemberRow kCollectionsRows[] = {
    {"Stack", Ctor(CollectionsStack)},
    {"Queue", Ctor(CollectionsQueue)},
    {"HashMap", Ctor(CollectionsHashMap, 1)},
    {"Set", Ctor(CollectionsSet, 1)},
    {"PriorityQueue", Ctor(CollectionsPriorityQueue)},
    {"MaxPriorityQueue", Ctor(CollectionsMaxPriorityQueue)},
    {"LinkedList", Ctor(CollectionsLinkedList)},
    {"OrderedMap", Ctor(CollectionsOrderedMap)},
};

constexpr auto kCollectionsTable = MakeBuiltinMemberTable(kCollectionsRows);

}  // namespace

extern const BuiltinModule kCollectionsModule =
    MakeBuiltinModule(MOD_COLLECTIONS, kCollectionsTable);

}  // namespace pelkor
