// The Json module: parsing and printing, paths over text and over values,
// merge patches and diffs.  Parser, writer and paths live in json_parse.cpp,
// json_write.cpp and json_path.cpp.
#include <cstring>

#include "core/class.h"
#include "core/error.h"
#include "core/hash.h"
#include "core/hashmap.h"
#include "core/modules.h"
#include "core/object.h"
#include "core/ops.h"
#include "core/slab.h"
#include "core/string.h"
#include "stdlib/data/json_parse.h"
#include "stdlib/data/json_path.h"
#include "stdlib/data/json_write.h"

namespace pelkor {

namespace {

// Connects script values to the JSON parser, writer and path code, and does merging and diffing
// itself on the objects' hash maps. Text goes through a JsonParser that lives for one call;
// printing goes through a JsonWriter that keeps its error until FinishJsonWriter. Path members
// compile their path, use it and free it before returning. Reference counts are the main thing to
// keep right: parsed values and path results are owned and must be released or returned, while
// values looked up in a map are borrowed and are retained before being stored elsewhere.
JsonParser ParserOf(Value s) {
    return MakeJsonParser(StringBytes(AsCell(s)), StringLength(AsCell(s)));
}
// Must be called on objects only, as the payload is cast unchecked. The map may be null, which
// Snapshot allows for when it sizes its array.
HashMap* MapOf(Value object) { return static_cast<HashMap*>(AsCell(object)->payloadB.p); }
// Reads the element count straight from the cell, for typed and untyped arrays alike.
uint32_t Count(Value array) { return AsCell(array)->aux; }

// Text that does not parse gives nil without an error. The one exception is the node limit,
// reported when raiseAtLimit is set: Json.Parse asks for that, Json.Deserialize does not.
Value Parsed(Value text, bool raiseAtLimit) {
    if (!IsString(text)) return NilValue();
    JsonParser p = ParserOf(text);
    Value v = JsonParseText(&p);
    if (v) return v;
    if (raiseAtLimit && p.nodes > MAX_JSON_NODES)
        ThrowError(ERR_RUNTIME,
                   "Json.Parse: input exceeds the maximum node count (MAX_JSON_NODES)");
    return NilValue();
}

Value JsonParse(Value* args, int count) { return Parsed(args[0], true); }

Value JsonIsValid(Value* args, int count) {
    if (!IsString(args[0])) return VALUE_FALSE;
    JsonParser p = ParserOf(args[0]);
    Value v = JsonParseText(&p);
    // The whole value is built just to be dropped. The test below compares the handle with
    // VALUE_NONE and does not touch the released value.
    ReleaseValue(v);
    return MakeBool(v != VALUE_NONE);
}

// Spaces and tabs count as blank, and so does an empty range.
bool IsBlankLine(const char* s, const char* e) {
    for (; s < e; s++)
        if (*s != ' ' && *s != '\t') return false;
    return true;
}

// All or nothing: one line that fails to parse drops the values gathered so far and gives nil.
// "1\r\n\n2" gives [1, 2], as the empty line is skipped and the last line needs no newline. An
// empty text gives an empty array.
Value JsonParseLines(Value* args, int count) {
    if (!IsString(args[0])) return NilValue();
    const char* s = StringBytes(AsCell(args[0]));
    const char* end = s + StringLength(AsCell(args[0]));
    Value out = NewArray(0);
    while (s < end) {
        const char* nl = static_cast<const char*>(std::memchr(s, '\n', size_t(end - s)));
        const char* lineEnd = nl ? nl : end;
        // Drops one carriage return before the newline. The lineEnd > s test keeps an empty line
        // from looking at the byte in front of it.
        const char* e = lineEnd > s && lineEnd[-1] == '\r' ? lineEnd - 1 : lineEnd;
        if (!IsBlankLine(s, e)) {
            JsonParser p = MakeJsonParser(s, uint32_t(e - s));
            Value v = JsonParseText(&p);
            if (!v) {
                ReleaseValue(out);
                return NilValue();
            }
            // The 0 hands the new value's reference to the array, so v is not released here;
            // Snapshot passes 1 to have borrowed values retained.
            AppendToArray(out, v, 0);
        }
        s = nl ? nl + 1 : end;
    }
    return out;
}

// Goes by the class's fields, not by the object's keys: keys without a field are ignored, and a
// field without a key keeps what NewInstance gave it. Values are stored as parsed, so a nested
// object stays a plain object.
Value InstanceFromJsonObject(Value cls, Value object) {
    Value instance = NewInstance(cls);
    ClassRecord* r = GetClassRecord(cls);
    if (!IsInstance(instance) || !r) return instance;
    for (uint32_t i = 0; i < r->resolvedCount; i++) {
        const ClassMember& m = r->resolved[i];
        if (m.kind != MEMBER_FIELD) continue;
        Value v = GetHashMapValue(MapOf(object), m.keyHash);
        if (!v) continue;
        // The object keeps its own reference and is released later by JsonDeserialize, so the slot
        // needs one of its own.
        RetainValue(v);
        SetInstanceSlot(instance, m.slot, v);
    }
    return instance;
}

// An object becomes an instance and an array of objects an array of instances; anything else gives
// nil.
Value JsonDeserialize(Value* args, int count) {
    if (!IsClass(args[1])) return NilValue();
    Value v = Parsed(args[0], false);
    Value result = NilValue();
    if (IsObject(v)) {
        result = InstanceFromJsonObject(args[1], v);
    } else if (IsArray(v) && !IsTypedArray(AsCell(v))) {
        const Value* items = static_cast<const Value*>(AsCell(v)->payloadB.p);
        bool allObjects = true;
        // All elements are checked before the first instance is made, so a mixed array such as
        // [{}, 1] gives nil with nothing to undo.
        for (uint32_t i = 0; i < Count(v); i++) allObjects = allObjects && IsObject(items[i]);
        if (allObjects) {
            result = NewArray(Count(v));
            for (uint32_t i = 0; i < Count(v); i++)
                AppendToArray(result, InstanceFromJsonObject(args[1], items[i]), 0);
        }
    }
    // Released last, because items and the maps being read belong to v.
    ReleaseValue(v);
    return result;
}

// The start depth is 0, and the member name is passed on to FinishJsonWriter, which turns the
// writer's state into the result.
Value Write(Value v, bool pretty, bool sorted, const char* member) {
    JsonWriter w;
    InitJsonWriter(&w, pretty, sorted);
    JsonWriteValue(&w, v, 0);
    return FinishJsonWriter(&w, member, "value");
}

Value JsonStringify(Value* args, int count) {
    Value flag = count > 1 ? args[1] : VALUE_NONE;
    // Takes a bool or an int: true, 1 or 2 print pretty, while false, 0 or no flag print
    // compactly.
    const bool pretty = flag == VALUE_TRUE || (IsInt(flag) && ValueToInt(flag) != 0) ||
                        (IsBool(flag) && ValueToBool(flag));
    return Write(args[0], pretty, false, "Json.Stringify");
}

// Compact output with sorted keys, so the order in which members were added does not show in the
// text.
Value JsonCanonicalize(Value* args, int count) {
    return Write(args[0], false, true, "Json.Canonicalize");
}

// Newlines go between elements, not after the last: [1, 2] gives "1\n2". The first error ends the
// loop, and FinishJsonWriter deals with it.
Value JsonStringifyLines(Value* args, int count) {
    if (!IsArray(args[0])) return NilValue();
    JsonWriter w;
    InitJsonWriter(&w, false, false);
    for (uint32_t i = 0; i < Count(args[0]) && !w.error; i++) {
        if (i > 0) {
            // The newline goes straight into the builder instead of through JsonWriteValue, so the
            // output limit has to be tested here.
            if (w.out.length + 1 > g_jsonMaxOutput)
                w.error = JSON_WRITE_TOO_LARGE;
            else
                AppendBuilderChar(&w.out, '\n');
        }
        Value item = GetArrayItem(args[0], i);
        // One writer serves all elements, so the path is reset for each; otherwise it could carry
        // over from the element before.
        w.pathDepth = 0;
        JsonWriteValue(&w, item, 0);
        // GetArrayItem gives an owned reference, unlike the direct reads of array storage
        // elsewhere in this module.
        ReleaseValue(item);
    }
    return FinishJsonWriter(&w, "Json.StringifyLines", "element");
}

// Null for a value that is not a string as well as for a path that does not compile. The caller
// owns the result and frees it with FreeJsonPath.
JsonPath* PathOf(Value text) {
    return IsString(text) ? CompileJsonPath(StringBytes(AsCell(text)), StringLength(AsCell(text)))
                          : nullptr;
}

// Runs the path against a parser on the text, with no JsonParseText call beforehand. A bad path, a
// text that is not a string and a path without a match all give nil.
Value JsonFastSelect(Value* args, int count) {
    JsonPath* path = PathOf(args[0]);
    if (!path || !IsString(args[1])) {
        FreeJsonPath(path);
        return NilValue();
    }
    JsonParser p = ParserOf(args[1]);
    Value r = SelectJsonPath(&p, path, 0);
    FreeJsonPath(path);
    return r ? r : NilValue();
}

Value JsonFind(Value* args, int count) {
    JsonPath* path = PathOf(args[0]);
    if (!path) return NilValue();
    Value r = JsonPathGet(path, 0, args[1]);
    FreeJsonPath(path);
    // No match becomes nil here, so a caller cannot tell it from a nil that was found; JsonExists
    // tests for VALUE_NONE instead.
    return r ? r : NilValue();
}

Value JsonExists(Value* args, int count) {
    JsonPath* path = PathOf(args[0]);
    if (!path) return VALUE_FALSE;
    Value r = JsonPathGet(path, 0, args[1]);
    FreeJsonPath(path);
    ReleaseValue(r);
    return MakeBool(r != VALUE_NONE);
}

bool IsContainer(Value v) { return IsObject(v) || IsArray(v); }
// Wildcards come in two forms, any array element and the name "*". Neither names a single place,
// so WalkToParent stops at one.
bool IsWildcard(const JsonPathSegment& s) {
    return s.index == JSON_SEGMENT_ANY_ELEMENT ||
           (s.index == JSON_SEGMENT_NAME && std::strcmp(s.name, "*") == 0);
}

// The container that holds the path's last segment, creating missing ones
// when asked; NULL when the walk cannot go on.
Value WalkToParent(Value target, const JsonPath* path, bool create) {
    Value c = target;
    // Stops one segment short, so a path with a single segment gives the target itself. For a.b[0]
    // on an empty object with create set, it adds an object for a, then an array for b, and
    // returns that array.
    for (int i = 0; i + 1 < path->count; i++) {
        const JsonPathSegment& s = path->segments[i];
        if (IsWildcard(s)) return VALUE_NONE;
        Value child = JsonPathChild(c, s);
        if (!child && create) {
            // The following segment decides what to create: a name needs an object, an index an
            // array. A wildcard settles neither, so it is refused before anything is made for it.
            const JsonPathSegment& next = path->segments[i + 1];
            if (IsWildcard(next)) return VALUE_NONE;
            Value made = next.index == JSON_SEGMENT_NAME ? NewObject() : NewArray(0);
            if (!JsonPathSetChild(c, s, made)) return VALUE_NONE;
            // The new container now belongs to c, so it is read back as a borrowed child, just
            // like one that was there already.
            child = JsonPathChild(c, s);
        }
        // A scalar in the way is not replaced: setting a.b on {a: 1} fails and leaves a as it was.
        if (!child || !IsContainer(child)) return VALUE_NONE;
        c = child;
    }
    return c;
}

Value JsonSet(Value* args, int count) {
    if (!IsContainer(args[0])) return VALUE_FALSE;
    JsonPath* path = PathOf(args[1]);
    bool ok = false;
    // An empty path names the target itself, which cannot be replaced from here, so the result is
    // false.
    if (path && path->count > 0) {
        Value parent = WalkToParent(args[0], path, true);
        if (parent) {
            // The argument stays with the caller, so the container gets a reference of its own.
            RetainValue(args[2]);
            ok = JsonPathSetChild(parent, path->segments[path->count - 1], args[2]);
        }
    }
    FreeJsonPath(path);
    return MakeBool(ok);
}

Value JsonRemove(Value* args, int count) {
    if (!IsContainer(args[0])) return VALUE_FALSE;
    JsonPath* path = PathOf(args[1]);
    bool ok = false;
    if (path && path->count > 0) {
        // With create off, a missing parent ends the walk and nothing is added to the target.
        Value parent = WalkToParent(args[0], path, false);
        const JsonPathSegment& last = path->segments[path->count - 1];
        if (parent && last.index == JSON_SEGMENT_NAME && std::strcmp(last.name, "*") != 0 &&
            IsObject(parent)) {
            // Entries are found by hash, so the name must be hashed exactly as the map's keys are:
            // Xxh64 with seed 0.
            ok = RemoveHashMapEntry(MapOf(parent), Xxh64(last.name, std::strlen(last.name), 0),
                                    1) != 0;
        } else if (parent && last.index >= 0 && IsArray(parent) &&
                   uint64_t(last.index) < Count(parent)) {
            Cell* a = AsCell(parent);
            const uint32_t at = uint32_t(last.index);
            // Typed arrays hold raw 8-byte elements that carry no references, which is why the
            // release and the clearing below are for untyped arrays only.
            const size_t width = IsTypedArray(a) ? 8 : sizeof(Value);
            char* base = static_cast<char*>(a->payloadB.p);
            // Must come before the move, which overwrites the slot and would lose the last handle
            // on the removed element.
            if (!IsTypedArray(a)) ReleaseValue(static_cast<Value*>(a->payloadB.p)[at]);
            // Closes the gap: removing index 1 of 4 moves 4 - 1 - 1 = 2 elements down from slot 2
            // to slot 1. Removing the last element moves nothing.
            std::memmove(base + at * width, base + (at + 1) * width, (a->aux - at - 1) * width);
            a->aux--;
            // After the move the vacated slot still repeats the last element's handle without
            // owning a reference, so it is cleared.
            if (!IsTypedArray(a)) static_cast<Value*>(a->payloadB.p)[a->aux] = VALUE_NONE;
            ok = true;
        }
    }
    FreeJsonPath(path);
    return MakeBool(ok);
}

// The patch's members as they are now, retained in [key, value, ...] order,
// so that a patch that shares objects with the target is never walked while
// it changes.
Value Snapshot(Value object) {
    HashMap* map = MapOf(object);
    // Room for a key and a value per live entry; fewer slots are filled when entries without
    // string keys are skipped.
    Value snap = NewArray(map ? map->liveCount * 2 : 0);
    uint32_t cursor = 0;
    while (HashMapEntry* e = NextHashMapEntry(map, &cursor)) {
        if (!IsString(e->key)) continue;  // no key text to merge by
        AppendToArray(snap, e->key, 1);
        AppendToArray(snap, e->value, 1);
    }
    return snap;
}

// SetMember takes over the key it is given, while the source map keeps its own, so the target gets
// a new string.
Value NewKey(Value key) { return NewString(StringBytes(AsCell(key))); }

// Applies patch p to t in place: nil removes a key, an object merges into the object under the
// same key, anything else replaces. {a: 1, b: 2} patched with {a: nil, c: 3} becomes {b: 2, c: 3}.
// The depth limit also ends the recursion for objects that contain themselves.
void Merge(Value t, Value p, int depth) {
    if (depth > JSON_MAX_DEPTH || t == p) return;
    Value snap = Snapshot(p);
    const Value* items = static_cast<const Value*>(AsCell(snap)->payloadB.p);
    for (uint32_t i = 0; i + 1 < Count(snap); i += 2) {
        Value key = items[i], v = items[i + 1];
        const uint64_t hash = StringHash(AsCell(key));
        if (IsNil(v)) {
            RemoveHashMapEntry(MapOf(t), hash, 1);
        } else if (IsObject(v)) {
            Value existing = GetHashMapValue(MapOf(t), hash);
            if (existing && IsObject(existing)) {
                Merge(existing, v, depth + 1);
            } else {
                // Merging into an empty object instead of storing v itself drops the nil members
                // on the way: {x: {y: nil, z: 1}} on {} gives {x: {z: 1}}. It also keeps the
                // target from sharing the patch's object.
                Value fresh = NewObject();
                Merge(fresh, v, depth + 1);
                SetMember(t, NewKey(key), fresh);
            }
        } else {
            // Arrays are replaced whole, not merged by element. The snapshot's reference goes away
            // at the end, so the target needs its own.
            RetainValue(v);
            SetMember(t, NewKey(key), v);
        }
    }
    ReleaseValue(snap);
}

// Changes the first argument in place and returns true; if either argument is not an object,
// nothing is touched and the result is false.
Value JsonMerge(Value* args, int count) {
    if (!IsObject(args[0]) || !IsObject(args[1])) return VALUE_FALSE;
    Merge(args[0], args[1], 0);
    return VALUE_TRUE;
}

// Builds a patch in the form Merge reads. For a = {x: 1, y: 2, w: 5} and b = {x: 1, y: 3} it is
// {y: 3, w: nil}: x is equal and left out, y changed, w is gone.
Value Diff(Value a, Value b, int depth) {
    Value d = NewObject();
    if (depth > JSON_MAX_DEPTH) return d;
    uint32_t cursor = 0;
    while (HashMapEntry* e = NextHashMapEntry(MapOf(b), &cursor)) {
        if (!IsString(e->key)) continue;
        Value old = GetHashMapValue(MapOf(a), e->hash);
        if (old && ValuesEqual(old, e->value)) continue;
        if (old && IsObject(old) && IsObject(e->value)) {
            Value sub = Diff(old, e->value, depth + 1);
            // An empty sub-diff means no differing member was found, so the key is left out and
            // the object released.
            if (CountHashMapEntries(MapOf(sub)) > 0)
                SetMember(d, NewKey(e->key), sub);
            else
                ReleaseValue(sub);
            continue;
        }
        RetainValue(e->value);
        SetMember(d, NewKey(e->key), e->value);
    }
    cursor = 0;
    // The second pass finds the keys that b lacks and marks them with nil, which Merge takes as a
    // removal.
    while (HashMapEntry* e = NextHashMapEntry(MapOf(a), &cursor)) {
        if (!IsString(e->key) || HasHashMapValue(MapOf(b), e->hash)) continue;
        SetMember(d, NewKey(e->key), NilValue());
    }
    return d;
}

// Objects without differences give an empty object, not nil; nil means that an argument was not an
// object.
Value JsonDiff(Value* args, int count) {
    if (!IsObject(args[0]) || !IsObject(args[1])) return NilValue();
    return Diff(args[0], args[1], 0);
}

constexpr uint32_t ANY = TYPE_ANY, STR = TYPE_STRING, BO = TYPE_BOOL;
constexpr BuiltinSignature SigParse = {ANY, {STR, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigStringify = {STR, {ANY, TYPE_BOOL | TYPE_INT, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigFastSelect = {ANY, {STR, STR, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigFind = {ANY, {STR, ANY, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigExists = {BO, {STR, ANY, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigIsValid = {BO, {STR, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigSet = {BO, {ANY, STR, ANY, 0, 0, 0}, 0};
constexpr BuiltinSignature SigRemove = {BO, {ANY, STR, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigParseLines = {TYPE_ARRAY, {STR, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigStringifyLines = {STR, {TYPE_ARRAY, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigCanonicalize = {STR, {ANY, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigDeserialize = {ANY, {STR, TYPE_CLASS, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigMerge = {BO, {ANY, ANY, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigDiff = {ANY, {ANY, ANY, 0, 0, 0, 0}, 0};

// For members without optional arguments, whose count is fixed at 0 here. Stringify has one and so
// calls BuiltinFn directly.
constexpr BuiltinMember Fn(BuiltinHandler h, uint8_t n, const BuiltinSignature& sig,
                           uint32_t flags) {
    return BuiltinFn(h, n, 0, sig, flags);
}
constexpr uint32_t PURE = MEMBER_PURE;

// Set, Remove and Merge change their first argument, so they must not be marked PURE.
constexpr BuiltinMemberRow kJsonRows[] = {
    {"Parse", Fn(JsonParse, 1, SigParse, PURE)},
    {"Stringify", BuiltinFn(JsonStringify, 1, 1, SigStringify, PURE)},
    {"FastSelect", Fn(JsonFastSelect, 2, SigFastSelect, PURE)},
    {"Find", Fn(JsonFind, 2, SigFind, PURE)},
    {"Exists", Fn(JsonExists, 2, SigExists, PURE)},
    {"IsValid", Fn(JsonIsValid, 1, SigIsValid, PURE)},
    {"Set", Fn(JsonSet, 3, SigSet, 0)},
    {"Remove", Fn(JsonRemove, 2, SigRemove, 0)},
    {"ParseLines", Fn(JsonParseLines, 1, SigParseLines, PURE)},
    {"StringifyLines", Fn(JsonStringifyLines, 1, SigStringifyLines, PURE)},
    {"Canonicalize", Fn(JsonCanonicalize, 1, SigCanonicalize, PURE)},
    {"Deserialize", Fn(JsonDeserialize, 2, SigDeserialize, 0)},
    {"Merge", Fn(JsonMerge, 2, SigMerge, 0)},
    {"Diff", Fn(JsonDiff, 2, SigDiff, 0)},
};
// Has to be changed together with the rows, so that a lost or doubled entry stops the build.
static_assert(sizeof kJsonRows / sizeof kJsonRows[0] == 14);

constexpr auto kJsonTable = MakeBuiltinMemberTable(kJsonRows);

}  // namespace

extern const BuiltinModule kJsonModule = MakeBuiltinModule(MOD_JSON, kJsonTable);

}  // namespace pelkor
