// The Object module: listing, counting, testing and removing the keys of plain
// objects (and reading the fields of instances and classes), merging,
// freezing, building objects from arrays, and the callback-driven transforms.
#include <cstdint>

#include "core/class.h"
#include "core/error.h"
#include "core/hashmap.h"
#include "core/modules.h"
#include "core/object.h"
#include "core/ops.h"
#include "core/print.h"
#include "core/slab.h"
#include "core/string.h"
#include "stdlib/data/script_call.h"
#include "vm/fiber.h"

namespace pelkor {

namespace {

// Gives null for anything that is not an object. Callers also test the result before reading
// liveCount, so they allow for an object whose payload pointer is null.
HashMap* MapOf(Value v) {
    return IsObject(v) ? static_cast<HashMap*>(AsCell(v)->payloadB.p) : nullptr;
}

// Looks at the flag only on objects, so an instance, class or array is reported as not frozen
// whatever its cell flags hold.
bool IsFrozen(Value v) { return IsObject(v) && (AsCell(v)->flags & CELL_CONST); }

// Raises ConstAssign on a frozen object.
bool RefuseFrozen(Value v) {
    // The return value tells the caller to stop: true means the error is already raised and the
    // object must be left untouched.
    if (!IsFrozen(v)) return false;
    RaiseError(ERR_CONST_ASSIGN);
    return true;
}

enum class Listing { Keys, Values, Entries };

Value Pair(Value a, Value b) {
    Value pair = NewArray(2);
    // The last argument 1 makes the array take its own reference, so a and b stay borrowed from
    // the caller.
    AppendToArray(pair, a, 1);
    AppendToArray(pair, b, 1);
    return pair;
}

// Handles instances and classes, whose fields are read by slot number instead of through a hash
// map. A negative field count gives an empty array, since the capacity is clamped to 0 and the
// loop does not run.
Value ListFields(Value v, Listing what) {
    const int n = GetFieldCount(v);
    Value out = NewArray(n > 0 ? uint32_t(n) : 0);
    for (int slot = 0; slot < n; slot++) {
        Value name, value;
        // A slot that cannot be read is skipped, so the result may be shorter than n; n is only
        // the reserved capacity.
        if (!GetFieldAt(v, slot, &name, &value)) continue;
        if (what == Listing::Keys)
            AppendToArray(out, name, 1);
        else if (what == Listing::Values)
            AppendToArray(out, value, 1);
        else
            AppendToArray(out, Pair(name, value), 0);
    }
    return out;
}

// Sends instances and classes to ListFields and walks the hash map of a plain object. Any other
// value gives nil, which a script can tell apart from the empty array of an empty object.
Value List(Value v, Listing what) {
    if (IsInstance(v) || IsClass(v)) return ListFields(v, what);
    if (!IsObject(v)) return NilValue();
    HashMap* map = MapOf(v);
    Value out = NewArray(map ? map->liveCount : 0);
    uint32_t cursor = 0;
    while (HashMapEntry* e = NextHashMapEntry(map, &cursor)) {
        // An entry without a key is listed as nil instead of being dropped, so Keys, Values and
        // Entries of an unchanged object line up index by index. A fresh Pair is appended with 0
        // because the array takes over the only reference; borrowed keys and values are appended
        // with 1.
        if (what == Listing::Keys)
            AppendToArray(out, e->key ? e->key : NilValue(), 1);
        else if (what == Listing::Values)
            AppendToArray(out, e->value, 1);
        else
            AppendToArray(out, Pair(e->key ? e->key : NilValue(), e->value), 0);
    }
    return out;
}

// The entries as they are now, retained in [key, value, key, value, ...]
// order, so that a callback that changes the source cannot disturb the walk.
Value SnapshotEntries(HashMap* map) {
    // Each entry fills two slots, hence twice the live count. For {a: 1, b: 2} the result is [a,
    // 1, b, 2], and readers step through it two at a time.
    Value snap = NewArray(map ? map->liveCount * 2 : 0);
    uint32_t cursor = 0;
    while (HashMapEntry* e = NextHashMapEntry(map, &cursor)) {
        AppendToArray(snap, e->key ? e->key : NilValue(), 1);
        AppendToArray(snap, e->value, 1);
    }
    return snap;
}

uint32_t Length(Value array) { return AsCell(array)->aux; }
// Reads the payload as an array of Value without a bounds or type check. The index must be below
// Length, and the array must hold generic values rather than raw typed elements; the result is
// borrowed.
Value Item(Value array, uint32_t i) { return static_cast<Value*>(AsCell(array)->payloadB.p)[i]; }

// A new object with room for as many entries as the source holds.
Value NewObjectLike(HashMap* source) {
    Value out = NewObject();
    // Reserving up front spares the new map from growing while it is filled. The result still
    // starts empty.
    if (source && IsObject(out)) ReserveHashMap(MapOf(out), source->liveCount);
    return out;
}

// Stores value (retained) under key (retained) in a new object.
void Put(Value object, Value key, Value value) {
    // SetMember takes over one reference to the key and one to the value, so both are retained
    // first and the caller keeps its own.
    RetainValue(key);
    RetainValue(value);
    SetMember(object, key, value);
}

// A new string key holding the display text of a value.
Value TextKey(Value v) { return NewString(v ? ValueToCString(v) : ""); }

Value ObjectClone(Value* args, int count) { return CloneValue(args[0]); }
Value ObjectKeys(Value* args, int count) { return List(args[0], Listing::Keys); }
Value ObjectValues(Value* args, int count) { return List(args[0], Listing::Values); }
Value ObjectEntries(Value* args, int count) { return List(args[0], Listing::Entries); }

Value ObjectCount(Value* args, int count) {
    const Value v = args[0];
    if (IsInstance(v) || IsClass(v)) {
        // A negative count becomes 0, in step with ListFields, which returns an empty array in
        // that case.
        const int n = GetFieldCount(v);
        return MakeInt(n < 0 ? 0 : n);
    }
    if (!IsObject(v)) return NilValue();
    return MakeInt(CountHashMapEntries(MapOf(v)));
}

Value ObjectHasKey(Value* args, int count) {
    // A wrong argument type gives nil, not false, so false means that a real lookup found no such
    // key.
    if (!IsObject(args[0]) || !IsString(args[1])) return NilValue();
    return MakeBool(HasHashMapValue(MapOf(args[0]), ComputeKeyHash(args[1])));
}

Value ObjectTryGet(Value* args, int count) {
    Value found = VALUE_NONE;
    if (IsObject(args[0]) && IsString(args[1]))
        found = GetHashMapValue(MapOf(args[0]), ComputeKeyHash(args[1]));
    // The fallback is used when the lookup gives VALUE_NONE, and also when the first argument is
    // not an object or the key is not a string. Both candidates are borrowed, so the chosen one is
    // retained to give the caller its own reference.
    Value result = found != VALUE_NONE ? found : args[2];
    RetainValue(result);
    return result;
}

Value ObjectDelete(Value* args, int count) {
    if (!IsObject(args[0])) return VALUE_FALSE;
    // The frozen test comes before the key test, so deleting from a frozen object raises the error
    // even when the key is not a string or is not present.
    if (RefuseFrozen(args[0])) return VALUE_FALSE;
    if (!IsString(args[1]) || !MapOf(args[0])) return VALUE_FALSE;
    return MakeBool(RemoveHashMapEntry(MapOf(args[0]), ComputeKeyHash(args[1]), 1));
}

Value ObjectClear(Value* args, int count) {
    if (!IsObject(args[0])) return NilValue();
    if (RefuseFrozen(args[0])) return VALUE_FALSE;
    ClearHashMap(MapOf(args[0]), 1);
    return VALUE_TRUE;
}

Value ObjectMerge(Value* args, int count) {
    const Value target = args[0], source = args[1];
    if (RefuseFrozen(target)) return VALUE_FALSE;
    HashMap* from = MapOf(source);
    if (!from) return VALUE_FALSE;
    // Merging an object into itself would change nothing, and stopping here keeps the loop below
    // from writing to the map it is walking.
    if (!IsObject(target) || target == source) return VALUE_TRUE;
    uint32_t cursor = 0;
    while (HashMapEntry* e = NextHashMapEntry(from, &cursor)) {
        // Entries without a key or value are not carried over, unlike in List, which shows a
        // missing key as nil.
        if (!e->key || !e->value) continue;
        RetainValue(e->key);
        RetainValue(e->value);
        // Stores straight into the map with the hash the source entry already carries, so the key
        // is not hashed again. The two retains above supply the references that the target map
        // keeps.
        PutHashMapEntry(MapOf(target), e->key, e->hash, e->value, 1);
    }
    return VALUE_TRUE;
}

Value ObjectFreeze(Value* args, int count) {
    if (!IsObject(args[0])) return VALUE_FALSE;
    // The flag sits on the object's own cell, so every holder of this object sees it frozen.
    // Objects nested inside it have their own cells and are not touched.
    AsCell(args[0])->flags |= CELL_CONST;
    return VALUE_TRUE;
}

Value ObjectIsFrozen(Value* args, int count) { return MakeBool(IsFrozen(args[0])); }

// Walks a snapshot of the object's entries, calling f(key, value) for each;
// visit returns false to stop.  False when a call did not complete.
template <typename Visit>
bool EachEntry(Value object, Value f, Visit visit) {
    Value snap = SnapshotEntries(MapOf(object));
    bool completed = true;
    // Testing i + 1 rather than Length - 1 keeps the unsigned arithmetic right for an empty
    // snapshot: 1 < 0 fails at once, where 0 - 1 would wrap around.
    for (uint32_t i = 0; i + 1 < Length(snap); i += 2) {
        const Value kv[2] = {Item(snap, i), Item(snap, i + 1)};
        Value r = CallScriptValue(f, kv, 2);
        // VALUE_NONE marks a call that did not complete and is not released. A callback that
        // returns nil is an ordinary result and goes on to visit.
        if (r == VALUE_NONE) {
            completed = false;
            break;
        }
        // Key, value and r are only borrowed by visit. r is released right after it and the
        // snapshot at the end, so a visitor must retain whatever it keeps.
        const bool more = visit(kv[0], kv[1], r);
        ReleaseValue(r);
        if (!more) break;
    }
    ReleaseValue(snap);
    return completed;
}

// Select and Where build a new object from the callback's results.
Value Transform(Value object, Value f, bool filter) {
    if (!IsObject(object)) return NilValue();
    Value out = NewObjectLike(MapOf(object));
    bool ok = EachEntry(object, f, [&](Value key, Value value, Value r) {
        if (!filter)
            Put(out, key, r);
        else if (IsTruthy(r))
            Put(out, key, value);
        return true;
    });
    if (ok) return out;
    ReleaseValue(out);
    return NilValue();
}

Value ObjectSelect(Value* args, int count) { return Transform(args[0], args[1], false); }
Value ObjectWhere(Value* args, int count) { return Transform(args[0], args[1], true); }

// f(key): a small builtin's handler directly, anything else through the engine.
Value CallKeyMapper(Value f, Value key) {
    if (IsBuiltinFunction(f)) {
        const uint32_t aux = AsCell(f)->aux;
        // The low byte of aux holds the required argument count and the next byte the optional
        // count. An aux of 0x0101 means one required and one optional, so a call with one argument
        // fits; 0x0002 needs two and goes through the engine.
        const uint32_t required = aux & 0xFF, optional = (aux >> 8) & 0xFF;
        if (required <= 1 && required + optional >= 1) {
            Value arg = key;
            RetainValue(arg);
            Value r = reinterpret_cast<BuiltinHandler>(AsCell(f)->payloadA.p)(&arg, 1);
            ReleaseValue(arg);
            // A direct handler call reports failure only through the fiber, so a pending exception
            // is turned into VALUE_NONE here, the same signal that CallScriptValue gives. MapKeys
            // can then test one value for both paths.
            if (CurrentFiberHasException()) {
                ReleaseValue(r);
                return VALUE_NONE;
            }
            return r ? r : NilValue();
        }
    }
    return CallScriptValue(f, &key, 1);
}

Value ObjectMapKeys(Value* args, int count) {
    if (!IsObject(args[0])) return NilValue();
    Value out = NewObjectLike(MapOf(args[0]));
    Value snap = SnapshotEntries(MapOf(args[0]));
    for (uint32_t i = 0; i + 1 < Length(snap); i += 2) {
        Value r = CallKeyMapper(args[1], Item(snap, i));
        if (r == VALUE_NONE) {
            ReleaseValue(snap);
            ReleaseValue(out);
            return NilValue();
        }
        // The key text is made from r, so r can be released only afterwards. Results with equal
        // text name the same key: mapping both a and b to "x" leaves one entry, not two.
        Value key = TextKey(r);
        ReleaseValue(r);
        RetainValue(Item(snap, i + 1));
        SetMember(out, key, Item(snap, i + 1));
    }
    ReleaseValue(snap);
    return out;
}

// Swaps keys and values, using the display text of each value as the new key: {a: 1} becomes {"1":
// "a"}. Values with equal text share one key, so the result may have fewer entries than the
// source.
Value ObjectInvert(Value* args, int count) {
    if (!IsObject(args[0])) return NilValue();
    HashMap* map = MapOf(args[0]);
    Value out = NewObjectLike(map);
    uint32_t cursor = 0;
    while (HashMapEntry* e = NextHashMapEntry(map, &cursor)) {
        Value key = e->key ? e->key : NilValue();
        RetainValue(key);
        SetMember(out, TextKey(e->value), key);
    }
    return out;
}

// Threads acc through calls of f(acc, key, value). Summing {a: 1, b: 2} from 10 gives 11, then 13.
// The start value is retained so that acc is owned on every path, including the early return for a
// non-object.
Value ObjectReduce(Value* args, int count) {
    Value acc = args[2];
    RetainValue(acc);
    if (!IsObject(args[0])) return acc;
    Value snap = SnapshotEntries(MapOf(args[0]));
    for (uint32_t i = 0; i + 1 < Length(snap); i += 2) {
        const Value three[3] = {acc, Item(snap, i), Item(snap, i + 1)};
        Value r = CallScriptValue(args[1], three, 3);
        // The old acc was an argument of the call, so it is released only once the call is over.
        // This also covers the failure path, which then has just the snapshot left to release.
        ReleaseValue(acc);
        if (r == VALUE_NONE) {
            ReleaseValue(snap);
            return NilValue();
        }
        acc = r;
    }
    ReleaseValue(snap);
    return acc;
}

// Any stops at the first truthy result, All at the first falsy one.
Value Quantify(Value object, Value f, bool wantTruthy) {
    // A non-object is treated like an empty object: Any gives false and All gives true.
    if (!IsObject(object)) return MakeBool(!wantTruthy);
    bool found = false;
    bool ok = EachEntry(object, f, [&](Value, Value, Value r) {
        // found means that a deciding result was seen. For All, wantTruthy is false, so the first
        // falsy result sets found, ends the walk and makes the answer !found, which is false.
        found = IsTruthy(r) == wantTruthy;
        return !found;
    });
    if (!ok) return NilValue();
    return MakeBool(wantTruthy ? found : !found);
}

Value ObjectAny(Value* args, int count) { return Quantify(args[0], args[1], true); }
Value ObjectAll(Value* args, int count) { return Quantify(args[0], args[1], false); }

// The elements of a key array, or false when it cannot serve (raw elements).
bool GenericItems(Value array) { return !IsTypedArray(AsCell(array)) || Length(array) == 0; }

Value ObjectPick(Value* args, int count) {
    if (!IsObject(args[0]) || !IsArray(args[1])) return NilValue();
    if (!GenericItems(args[1])) return NilValue();
    HashMap* map = MapOf(args[0]);
    Value out = NewObject();
    for (uint32_t i = 0; i < Length(args[1]); i++) {
        Value key = Item(args[1], i);
        // One key that is not a string discards the whole result and gives nil, even after earlier
        // keys were copied. A string key that is absent from the object is just left out: picking
        // [b, c] from {a: 1, b: 2} gives {b: 2}.
        if (!IsString(key)) {
            ReleaseValue(out);
            return NilValue();
        }
        Value v = GetHashMapValue(map, ComputeKeyHash(key));
        if (v != VALUE_NONE) Put(out, key, v);
    }
    return out;
}

Value ObjectFromKeys(Value* args, int count) {
    if (!IsArray(args[0]) || !GenericItems(args[0])) return NilValue();
    Value out = NewObject();
    for (uint32_t i = 0; i < Length(args[0]); i++) {
        Value key = Item(args[0], i);
        if (!IsString(key)) {
            ReleaseValue(out);
            return NilValue();
        }
        // Every key is given the same args[1], with one more reference taken for each; no separate
        // copy is made here.
        Put(out, key, args[1]);
    }
    return out;
}

Value ObjectFromEntries(Value* args, int count) {
    if (!IsArray(args[0]) || !GenericItems(args[0])) return NilValue();
    Value out = NewObject();
    for (uint32_t i = 0; i < Length(args[0]); i++) {
        Value pair = Item(args[0], i);
        // The order of the tests matters: the value must be known to be an array before its cell
        // is read, and to hold two elements before Item reads the first. Elements after the second
        // are ignored.
        if (!IsArray(pair) || IsTypedArray(AsCell(pair)) || Length(pair) < 2 ||
            !IsString(Item(pair, 0))) {
            ReleaseValue(out);
            return NilValue();
        }
        Put(out, Item(pair, 0), Item(pair, 1));
    }
    return out;
}

Value ObjectIsNil(Value* args, int count) {
    // VALUE_NONE, which stands for no value at all, counts as nil here, and NotNil is the exact
    // opposite.
    return MakeBool(args[0] == VALUE_NONE || IsNil(args[0]));
}
Value ObjectNotNil(Value* args, int count) {
    return MakeBool(!(args[0] == VALUE_NONE || IsNil(args[0])));
}

// The listing members and Count accept classes and instances as well as objects; the signatures
// built on OB take plain objects only.
constexpr uint32_t OL = TYPE_OBJECT | TYPE_CLASS | TYPE_INSTANCE;
constexpr uint32_t FN = TYPE_CALLABLE, ANY = TYPE_ANY, OB = TYPE_OBJECT, STR = TYPE_STRING,
                   AR = TYPE_ARRAY, BO = TYPE_BOOL;
// Each signature gives the result type, then up to six parameter types with 0 for unused places,
// then flags.
constexpr BuiltinSignature SigAnyAny = {ANY, {ANY, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigList = {AR, {OL, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigCount = {TYPE_INT, {OL, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigKeyTest = {BO, {OB, STR, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigTryGet = {ANY, {OB, STR, ANY, 0, 0, 0}, 0};
constexpr BuiltinSignature SigObjectBool = {BO, {OB, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigMerge = {BO, {OB, OB, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigTransform = {OB, {OB, FN, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigInvert = {OB, {OB, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigReduce = {ANY, {OB, FN, ANY, 0, 0, 0}, 0};
constexpr BuiltinSignature SigQuantify = {BO, {OB, FN, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigPick = {OB, {OB, AR, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigFromKeys = {OB, {AR, ANY, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigFromEntries = {OB, {AR, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigNilTest = {BO, {ANY, 0, 0, 0, 0, 0}, 0};

// Object members have no optional parameters, so n is the exact argument count. Handlers index
// args without checking count, so n must cover the highest index they read, such as 3 for TryGet,
// which reads args[2].
constexpr BuiltinMember Fn(BuiltinHandler h, uint8_t n, const BuiltinSignature& sig,
                           uint32_t flags = 0) {
    return BuiltinFn(h, n, 0, sig, flags);
}

constexpr BuiltinMemberRow kObjectRows[] = {
    {"Clone", Fn(ObjectClone, 1, SigAnyAny)},
    {"Keys", Fn(ObjectKeys, 1, SigList)},
    {"Values", Fn(ObjectValues, 1, SigList)},
    {"Entries", Fn(ObjectEntries, 1, SigList)},
    {"Count", Fn(ObjectCount, 1, SigCount, MEMBER_JIT_CALLABLE)},
    {"HasKey", Fn(ObjectHasKey, 2, SigKeyTest, MEMBER_JIT_CALLABLE)},
    {"TryGet", Fn(ObjectTryGet, 3, SigTryGet)},
    {"Delete", Fn(ObjectDelete, 2, SigKeyTest)},
    {"Clear", Fn(ObjectClear, 1, SigObjectBool)},
    {"Merge", Fn(ObjectMerge, 2, SigMerge)},
    {"Freeze", Fn(ObjectFreeze, 1, SigObjectBool)},
    {"IsFrozen", Fn(ObjectIsFrozen, 1, SigObjectBool, MEMBER_JIT_CALLABLE)},
    {"Select", Fn(ObjectSelect, 2, SigTransform)},
    {"Where", Fn(ObjectWhere, 2, SigTransform)},
    {"MapKeys", Fn(ObjectMapKeys, 2, SigTransform)},
    {"Invert", Fn(ObjectInvert, 1, SigInvert)},
    {"Reduce", Fn(ObjectReduce, 3, SigReduce)},
    {"Any", Fn(ObjectAny, 2, SigQuantify)},
    {"All", Fn(ObjectAll, 2, SigQuantify)},
    {"Pick", Fn(ObjectPick, 2, SigPick)},
    {"FromKeys", Fn(ObjectFromKeys, 2, SigFromKeys)},
    {"FromEntries", Fn(ObjectFromEntries, 1, SigFromEntries)},
    {"IsNil", Fn(ObjectIsNil, 1, SigNilTest, MEMBER_PURE)},
    {"NotNil", Fn(ObjectNotNil, 1, SigNilTest, MEMBER_PURE)},
};
// Adding or removing a row must change this number too, or the build stops.
static_assert(sizeof kObjectRows / sizeof kObjectRows[0] == 24);

constexpr auto kObjectTable = MakeBuiltinMemberTable(kObjectRows);

}  // namespace

extern const BuiltinModule kObjectModule = MakeBuiltinModule(MOD_OBJECT, kObjectTable);

}  // namespace pelkor
