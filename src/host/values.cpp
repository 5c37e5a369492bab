// The embedding interface's value functions: constructors, predicates,
// accessors, arrays, objects and references, forwarding to the value core.
#include <cmath>
#include <cstring>

#include "pelkor.h"

#include "core/class.h"
#include "core/error.h"
#include "core/hash.h"
#include "core/hashmap.h"
#include "core/object.h"
#include "core/slab.h"
#include "core/string.h"
#include "core/value.h"
#include "host/entry.h"

using namespace pelkor;

// Host handles are the runtime's own Value bits, so they cross the interface unconverted, and this
// assertion pins the two sizes together. The work that allocates cells, changes containers or
// moves counts runs under a LibraryEntry and only once it is admitted, while predicates and plain
// reads go straight to the cell. Kinds are tested before cell fields are read, so a handle of the
// wrong kind gives nil, zero or null rather than an error.
static_assert(sizeof(PelkorValue) == sizeof(Value));

namespace {

// An int array's type word holds TYPE_INT beside TYPE_ARRAY, so the numeric test alone could take
// an array for a number.
bool IsCountedKind(Value v) {
    // A numeric cell (Char, Float, Int, Bool) that is not an array.
    return IsNumeric(v) && !IsArray(v);
}

Value StringOf(const char* bytes, int64_t length) {
    if (!bytes) return NilValue();
    // The length is still 64 bits wide here, so negative and oversized values are both caught
    // before the narrowing to uint32_t below.
    if (length < 0 || length > int64_t(MAX_STRING_SIZE)) {
        RaiseError(ERR_RUNTIME);
        return NilValue();
    }
    return NewStringLazyHash(bytes, uint32_t(length));
}

// A cell the host may count: one the allocator still holds.  A handle kept
// past PelkorShutdownVM (a static holder's destructor, a value kept across a
// restart) points into memory that is gone and is never touched; static
// cells are never counted anyway.
bool IsCounted(Value v) { return IsCellValue(v) && IsLiveSlabCell(AsCell(v)); }

bool HasMembers(Value v) { return IsObject(v) || IsInstance(v) || IsClass(v); }

// Truncates toward zero; NaN and doubles outside the int64 range give INT64_MIN.
int64_t TruncateOrMin(double d) {
    // 2^63 is itself a double but no int64, hence >=, while -2^63 fits and passes. Converting an
    // out-of-range double is undefined in C++, so the test must precede the cast; -2.7 gives -2.
    if (std::isnan(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) return INT64_MIN;
    return int64_t(d);
}

}  // namespace

extern "C" {

PELKOR_API PelkorValue PelkorNil(void) { return NilValue(); }
PELKOR_API PelkorValue PelkorBool(int b) { return MakeBool(b); }

// Every function below that allocates or releases cells takes the same owner
// check as the calls: the allocator and the counts are the VM thread's, and a
// second thread that came in beside a running call would corrupt them.  A
// refused constructor gives nil; a refused change does nothing.
PELKOR_API PelkorValue PelkorInt(int64_t n) {
    // Both bounds are inclusive. This path skips the owner check, so it works even where an entry
    // would be refused.
    if (n >= SMALL_INT_MIN && n <= SMALL_INT_MAX) return MakeInt(n);  // tagged: no cell
    LibraryEntry entry;
    if (!entry.admitted()) return NilValue();
    return MakeInt(n);
}

PELKOR_API PelkorValue PelkorFloat(double d) {
    LibraryEntry entry;
    if (!entry.admitted()) return NilValue();
    return MakeFloat(d);
}

PELKOR_API PelkorValue PelkorString(const char* text) {
    if (!text) return NilValue();
    LibraryEntry entry;
    if (!entry.admitted()) return NilValue();
    return StringOf(text, int64_t(uint32_t(std::strlen(text))));
}

PELKOR_API PelkorValue PelkorStringN(const char* bytes, int length) {
    LibraryEntry entry;
    if (!entry.admitted()) return NilValue();
    // The length is given, so the bytes may contain NULs and need no terminator. Null bytes give
    // nil quietly whatever the length; a negative length with real bytes raises ERR_RUNTIME.
    return StringOf(bytes, length);
}

PELKOR_API PelkorValue PelkorArrayNew(int capacity) {
    LibraryEntry entry;
    if (!entry.admitted()) return NilValue();
    // Without the clamp, a capacity of -1 would become 4294967295 in the cast.
    return NewArray(capacity < 0 ? 0u : uint32_t(capacity));
}

PELKOR_API PelkorValue PelkorObjectNew(void) {
    LibraryEntry entry;
    if (!entry.admitted()) return NilValue();
    return NewObject();
}

PELKOR_API int PelkorIsNil(PelkorValue v) { return IsNil(v); }
PELKOR_API int PelkorIsBool(PelkorValue v) { return IsBool(v); }
PELKOR_API int PelkorIsInt(PelkorValue v) { return IsInt(v); }
PELKOR_API int PelkorIsFloat(PelkorValue v) { return IsFloat(v); }
PELKOR_API int PelkorIsString(PelkorValue v) { return IsString(v); }
// A 0 handle answers 1 here and for PelkorIsCallable, 0 for the others.
PELKOR_API int PelkorIsArray(PelkorValue v) { return v == 0 || IsArray(v); }
PELKOR_API int PelkorIsObject(PelkorValue v) { return IsObject(v); }
PELKOR_API int PelkorIsInstance(PelkorValue v) { return IsInstance(v); }

PELKOR_API int PelkorIsCallable(PelkorValue v) { return v == 0 || IsCallable(v); }

PELKOR_API int64_t PelkorAsInt(PelkorValue v) {
    if (v == 0) return 0;
    // Strings, arrays and objects fall through to 0: nothing is parsed or measured.
    if (IsTagged(v) || IsCountedKind(v)) return ValueToInt(v);
    return 0;
}

PELKOR_API double PelkorAsFloat(PelkorValue v) {
    if (v == 0) return 0.0;
    if (IsTagged(v) || IsCountedKind(v)) return ValueToFloat(v);
    return 0.0;
}

// Strict about the kind: the int 1 gives 0 here, since only a Bool can answer 1.
PELKOR_API int PelkorAsBool(PelkorValue v) { return IsBool(v) && ValueToBool(v) ? 1 : 0; }

// No reference is taken, so the host must keep the string alive while it uses the pointer. A null
// result means "not a string"; an empty string is still a string and takes the second path.
PELKOR_API const char* PelkorAsString(PelkorValue v, size_t* length) {
    if (!IsString(v)) {
        if (length) *length = 0;
        return nullptr;
    }
    if (length) *length = StringLength(AsCell(v));
    return StringBytes(AsCell(v));
}

PELKOR_API void* PelkorBlockData(PelkorValue v, size_t* size) {
    // A block without storage answers like a value that is no block, so a null pointer always
    // comes with size 0.
    if (!IsBlock(v) || !AsCell(v)->payloadA.p) {
        if (size) *size = 0;
        return nullptr;
    }
    if (size) *size = size_t(BlockByteSize(AsCell(v)));
    return AsCell(v)->payloadA.p;
}

PELKOR_API const char* PelkorClassName(PelkorValue v) {
    Value cls = 0;
    if (IsInstance(v)) {
        // An instance stores only its class id; when the lookup finds no class, cls stays 0 and
        // the name is null.
        Cell* c = ClassById(InstanceClassId(AsCell(v)));
        cls = c ? FromCell(c) : 0;
    } else if (IsClass(v)) {
        cls = v;
    }
    ClassRecord* record = cls ? GetClassRecord(cls) : nullptr;
    if (!record || !IsString(record->name)) return nullptr;
    return StringBytes(AsCell(record->name));
}

PELKOR_API int PelkorArrayLen(PelkorValue array) {
    // For an array cell, aux is the element count, which the bounds checks below rely on too.
    return IsArray(array) ? int(AsCell(array)->aux) : 0;
}

PELKOR_API PelkorValue PelkorArrayGet(PelkorValue array, int index) {
    LibraryEntry entry;  // a plain element is retained, a float element boxed
    if (!entry.admitted()) return NilValue();
    // IsArray must come first, because only an array's aux is a length. A bad index gives nil and
    // raises nothing.
    if (!IsArray(array) || index < 0 || uint32_t(index) >= AsCell(array)->aux) return NilValue();
    return GetArrayItem(array, uint32_t(index));
}

// Reads the element in place without boxing it, so there is no entry to pass and nothing for the
// host to release.
PELKOR_API int64_t PelkorArrayGetInt(PelkorValue array, int index) {
    if (!IsArray(array) || index < 0 || uint32_t(index) >= AsCell(array)->aux) return 0;
    const Cell* c = AsCell(array);
    // The flags tell how payloadB is laid out: raw doubles, raw int64s, or Values. Reading one
    // layout as another would return tag bits or pointers as numbers. A double of 2.9 reads as 2.
    if (c->flags & CELL_FLOAT_ARRAY)
        return TruncateOrMin(static_cast<const double*>(c->payloadB.p)[index]);
    if (c->flags & CELL_INT_ARRAY) return static_cast<const int64_t*>(c->payloadB.p)[index];
    return PelkorAsInt(static_cast<const Value*>(c->payloadB.p)[index]);
}

PELKOR_API double PelkorArrayGetFloat(PelkorValue array, int index) {
    if (!IsArray(array) || index < 0 || uint32_t(index) >= AsCell(array)->aux) return 0.0;
    const Cell* c = AsCell(array);
    if (c->flags & CELL_FLOAT_ARRAY) return static_cast<const double*>(c->payloadB.p)[index];
    // Ints beyond 2^53 may round: 9007199254740993 reads as 9007199254740992.
    if (c->flags & CELL_INT_ARRAY) return double(static_cast<const int64_t*>(c->payloadB.p)[index]);
    return PelkorAsFloat(static_cast<const Value*>(c->payloadB.p)[index]);
}

PELKOR_API void PelkorArrayAppend(PelkorValue array, PelkorValue element) {
    if (!IsArray(array)) return;
    LibraryEntry entry;
    if (!entry.admitted()) return;
    AppendToArray(array, element, 0);
}

PELKOR_API int PelkorObjectLen(PelkorValue object) {
    if (IsInstance(object) || IsClass(object)) {
        int n = GetFieldCount(object);
        // A negative count becomes 0, so the result can serve directly as a loop bound.
        return n < 0 ? 0 : n;
    }
    if (IsObject(object)) return int(CountHashMapEntries(GetObjectMap(object)));
    return 0;
}

PELKOR_API PelkorValue PelkorObjectGet(PelkorValue object, const char* key) {
    if (!key || !HasMembers(object)) return NilValue();
    Value v = GetMember(object, HashName(key));
    // A 0 from the lookup becomes nil, so the host cannot tell a missing member from one holding
    // nil.
    return v ? v : NilValue();
}

PELKOR_API void PelkorObjectSet(PelkorValue object, const char* key, PelkorValue value) {
    if (!key || !HasMembers(object)) return;
    LibraryEntry entry;
    if (!entry.admitted()) return;
    // The key goes in as a string value, not just the hash used for lookup. Making it allocates,
    // so this must follow the admission test.
    SetMember(object, NewString(key), value);
}

PELKOR_API int PelkorObjectNext(PelkorValue object, int* cursor, const char** key,
                                size_t* keyLength, PelkorValue* value) {
    // Outputs are cleared before anything can fail, so the final call leaves no stale key or value
    // behind.
    if (key) *key = nullptr;
    if (keyLength) *keyLength = 0;
    if (value) *value = NilValue();
    if (!cursor || *cursor < 0) return 0;
    if (IsInstance(object) || IsClass(object)) {
        Value name = 0, member = 0;
        // For instances and classes the cursor is a field index, moved only on success. Starting
        // at 0 with two fields, calls return 1, 1, then 0 with the cursor left at 2.
        if (!GetFieldAt(object, *cursor, &name, &member)) return 0;
        (*cursor)++;
        if (IsString(name)) {
            if (key) *key = StringBytes(AsCell(name));
            if (keyLength) *keyLength = StringLength(AsCell(name));
        }
        if (value && member) *value = member;
        return 1;
    }
    if (!IsObject(object)) return 0;
    uint32_t position = uint32_t(*cursor);
    // Here the cursor is a position in the map, advanced by the lookup itself, so it must not be
    // carried over to another object or read as an entry count.
    HashMapEntry* e = NextHashMapEntry(GetObjectMap(object), &position);
    if (!e) return 0;
    *cursor = int(position);
    // An entry with a key of another kind is still visited: the call returns 1 with a null key.
    if (IsString(e->key)) {
        if (key) *key = StringBytes(AsCell(e->key));
        if (keyLength) *keyLength = StringLength(AsCell(e->key));
    }
    if (value && e->value) *value = e->value;
    return 1;
}

PELKOR_API PelkorValue PelkorRetain(PelkorValue v) {
    if (!IsCellValue(v)) return v;
    LibraryEntry entry;
    // The liveness test reads the allocator's state, so it runs only after admission. The handle
    // is returned even when no reference was taken.
    if (entry.admitted() && IsCounted(v)) RetainValue(v);
    return v;
}

PELKOR_API void PelkorReleaseValue(PelkorValue v) {
    if (!IsCellValue(v)) return;
    LibraryEntry entry;
    if (entry.admitted() && IsCounted(v)) ReleaseValue(v);
}

}  // extern "C"
