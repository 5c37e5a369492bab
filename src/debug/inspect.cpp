// Value inspection for the debuggers.
#include "debug/inspect.h"

#include <cstdio>
#include <cstring>

#include "bytecode/chunk.h"
#include "core/class.h"
#include "core/hash.h"
#include "core/hashmap.h"
#include "core/object.h"
#include "core/print.h"
#include "core/scope.h"
#include "core/string.h"
#include "vm/fiber.h"
#include "vm/frame.h"

namespace pelkor {

namespace {

// Resolves text such as a.b[2] to a value in a stopped call frame, and turns values into display
// text, a type name and children. EvaluateVariablePath finds the first name through
// LookupDebugVariable, then walks the rest step by step, carrying a DebugValue that holds a script
// Value, a raw float or one byte of a string. The formatting and child functions take that same
// struct, so a child can itself be formatted or expanded. The shared state is a ring of boxed
// integers, which ArrayElement fills and ReleaseDebugInspection empties.
constexpr size_t MAX_PATH_NAME = 127;

bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsNameByte(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }

// Copies the name at *p (at most 127 bytes kept) and moves past all of it.
void TakeName(const char** p, char* name) {
    size_t n = 0;
    while (IsNameByte(**p)) {
        // Past the limit only the pointer moves, so n never exceeds 127 and the terminator still
        // fits in a buffer of MAX_PATH_NAME + 1 bytes.
        if (n < MAX_PATH_NAME) name[n++] = **p;
        (*p)++;
    }
    name[n] = '\0';
}

// Boxed Ints made for raw int elements; owned, released at VM teardown.
constexpr uint32_t BOX_RING_SIZE = 64;
Value g_boxRing[BOX_RING_SIZE];
// Runs freely and is reduced modulo the ring size on use, so the 65th boxed element reuses slot 0.
// Since 64 divides 2^32, the order stays even when the counter wraps.
uint32_t g_boxNext = 0;

// Takes no reference, so the result is good only while something else keeps the Value alive.
DebugValue OfValue(Value v) { return {DEBUG_VALUE_VALUE, v, 0.0, 0}; }
DebugValue Nothing() { return {DEBUG_VALUE_NONE, 0, 0.0, 0}; }

// An array element as the debugger shows it: raw floats as kind 2, raw ints as
// an Int Value (tagged when small, so nothing is allocated for the common case).
DebugValue ArrayElement(Value array, uint32_t index) {
    const Cell* c = AsCell(array);
    // The flags decide how the payload is laid out: doubles, 64-bit integers or Values. They must
    // be tested before the cast, and the caller must already have checked index against the
    // array's length.
    if (c->flags & CELL_FLOAT_ARRAY) {
        return {DEBUG_VALUE_FLOAT, 0, static_cast<const double*>(c->payloadB.p)[index], 0};
    }
    if (c->flags & CELL_INT_ARRAY) {
        int64_t n = static_cast<const int64_t*>(c->payloadB.p)[index];
        if (FitsSmallInt(n)) return OfValue(TagSmallInt(n));
        // A large element needs a boxed Int, which a small ring keeps alive while
        // the front end shows it (the values of one reply stay within the ring).
        Value& slot = g_boxRing[g_boxNext++ % BOX_RING_SIZE];
        // The ring owns one reference per filled slot, so the old occupant is released before it
        // is overwritten. A DebugValue still holding that occupant must not be used after this.
        if (slot) ReleaseValue(slot);
        slot = MakeInt(n);
        return OfValue(slot);
    }
    return OfValue(static_cast<const Value*>(c->payloadB.p)[index]);
}

// Falls back to "?" when the class has no record or its name is not a String, so callers can pass
// the result straight to %s.
const char* ClassNameText(Value cls) {
    ClassRecord* r = GetClassRecord(cls);
    return r && IsString(r->name) ? StringBytes(AsCell(r->name)) : "?";
}

}  // namespace

// Each slot is zeroed after its release, so a second call finds nothing to release and the ring
// can be filled again from slot 0.
void ReleaseDebugInspection() {
    for (Value& v : g_boxRing) {
        if (v) ReleaseValue(v);
        v = 0;
    }
    g_boxNext = 0;
}

Value LookupDebugVariable(const CallFrame* frame, const char* name) {
    if (!frame || !name) return 0;
    const Chunk* chunk = frame->chunk;
    if (chunk && chunk->debugNames) {
        // The name table and the live slots can differ in length, and the smaller count keeps both
        // reads in range: with 5 names and 3 slots in use, only slots 0 to 2 are searched.
        int limit = chunk->debugNames->count < frame->slotsInUse ? chunk->debugNames->count
                                                                 : frame->slotsInUse;
        for (int i = 0; i < limit; i++) {
            const char* slotName = chunk->debugNames->names[i];
            // A matching local ends the search even if its slot is null, so it hides a global of
            // the same name and the caller sees null.
            if (slotName && std::strcmp(slotName, name) == 0) return frame->slots[i];
        }
    }
    uint64_t hash = HashName(name);
    // Scopes are searched from the frame's own outward through parent, so the nearest binding
    // wins. A frame without globals starts at the root scope.
    for (Scope* s = frame->globals ? frame->globals : g_rootScope; s; s = s->parent) {
        Value v = FindInScope(s, hash);
        if (v) return v;
    }
    return 0;
}

// Parses and resolves in one pass: result holds the value reached so far, and each '[...]' or
// '.name' replaces it. For "a.b[2]" it is a, then the member b, then element 2. The caller's out
// is filled only once the whole path has succeeded, so a failure halfway leaves kind 0. When error
// is given it is also written on success, as null.
void EvaluateVariablePath(DebugValue* out, const CallFrame* frame, const char* path,
                          const char** error) {
    *out = Nothing();
    const char* failure = nullptr;
    const char* p = path ? path : "";
    char name[MAX_PATH_NAME + 1];
    if (!IsNameStart(*p)) {
        failure = "expected a variable name";
    } else {
        TakeName(&p, name);
        Value v = LookupDebugVariable(frame, name);
        if (!v) failure = "no such variable in this frame";
        DebugValue result = OfValue(v);
        while (!failure && *p) {
            // Raw floats and string bytes are end points: with a float array xs, "xs[0].y" stops
            // here, as does any further step on nil.
            if (result.kind != DEBUG_VALUE_VALUE || !result.value || IsNil(result.value)) {
                failure = "value has no members";
            } else if (*p == '[') {
                p++;
                // The sign is parsed so that "[-1]" is reported as out of range instead of as a
                // syntax error. "[-0]" is plain index 0.
                bool negative = *p == '-';
                if (negative) p++;
                if (*p < '0' || *p > '9') {
                    failure = "expected '[<integer>]'";
                    break;
                }
                int64_t index = 0;
                while (*p >= '0' && *p <= '9') {
                    // Digits stop accumulating once index reaches 2^40, which keeps the
                    // multiplication far from overflow. Such an index is still above any 32-bit
                    // length, so it fails the range check below; the remaining digits are skipped
                    // to reach the ']'.
                    if (index < (int64_t(1) << 40)) index = index * 10 + (*p - '0');
                    p++;
                }
                if (negative) index = -index;
                if (*p != ']') {
                    failure = "expected '[<integer>]'";
                    break;
                }
                p++;
                Value target = result.value;
                if (IsArray(target)) {
                    if (index < 0 || index >= int64_t(AsCell(target)->aux)) {
                        failure = "index out of range";
                    } else {
                        result = ArrayElement(target, uint32_t(index));
                    }
                } else if (IsString(target)) {
                    const Cell* s = AsCell(target);
                    if (index < 0 || index >= int64_t(StringLength(s))) {
                        failure = "index out of range";
                    } else {
                        // The cast to unsigned char keeps bytes of 128 and above from becoming
                        // huge values through sign extension: 0xE9 is stored as 233.
                        result = {DEBUG_VALUE_BYTE, 0, 0.0,
                                  uint32_t(static_cast<unsigned char>(StringBytes(s)[index]))};
                    }
                } else {
                    failure = "value is not indexable";
                }
            } else if (*p == '.') {
                p++;
                if (!IsNameStart(*p)) {
                    failure = "expected a field name after '.'";
                    break;
                }
                TakeName(&p, name);
                // The syntax after '.' is checked before the type, so "x." on a number reports the
                // missing field name, not the missing fields.
                if (!IsObjectLike(result.value)) {
                    failure = "value has no fields";
                    break;
                }
                Value member = GetMember(result.value, HashName(name));
                if (!member) {
                    failure = "no such field";
                } else {
                    result = OfValue(member);
                }
            } else {
                failure = "unexpected character in path";
            }
        }
        if (!failure) *out = result;
    }
    if (error) *error = failure;
}

// Writes one line, cut to size and terminated by snprintf. The kind is settled first, as only
// DEBUG_VALUE_VALUE has a Value to look at. The tests on the Value then run from special to
// general, ending with the bare type name.
void FormatDebugValue(char* buffer, size_t size, const DebugValue& value) {
    if (!buffer || size == 0) return;
    switch (value.kind) {
        case DEBUG_VALUE_FLOAT:
            std::snprintf(buffer, size, "%g", value.number);
            return;
        case DEBUG_VALUE_BYTE:
            if (value.byte >= 32 && value.byte <= 126) {
                std::snprintf(buffer, size, "'%c'", char(value.byte));
            } else {
                std::snprintf(buffer, size, "\\u{%X}", value.byte);
            }
            return;
        case DEBUG_VALUE_VALUE:
            break;
        default:
            std::snprintf(buffer, size, "<unavailable>");
            return;
    }
    Value v = value.value;
    if (!v || IsNil(v)) {
        std::snprintf(buffer, size, "nil");
    } else if (IsSmallInt(v)) {
        std::snprintf(buffer, size, "%lld", static_cast<long long>(SmallIntValue(v)));
    } else if (IsTagged(v) && IsBool(v)) {
        std::snprintf(buffer, size, "%s", v == VALUE_TRUE ? "true" : "false");
    } else if (IsTagged(v) && IsChar(v)) {
        std::snprintf(buffer, size, "'%c'", char(GetCharCode(v) & 0xFF));
    } else if (IsArray(v)) {
        std::snprintf(buffer, size, "array(%u)", AsCell(v)->aux);
    } else if (IsChar(v)) {
        std::snprintf(buffer, size, "'%c'", char(GetCharCode(v) & 0xFF));
    } else if (IsFloat(v)) {
        std::snprintf(buffer, size, "%g", ValueToFloat(v));
    } else if (IsInt(v)) {
        std::snprintf(buffer, size, "%lld", static_cast<long long>(ValueToInt(v)));
    } else if (IsString(v)) {
        std::snprintf(buffer, size, "\"%s\"", StringBytes(AsCell(v)));
    } else if (IsBool(v)) {
        std::snprintf(buffer, size, "%s", ValueToInt(v) ? "true" : "false");
    } else if (IsFunction(v)) {
        std::snprintf(buffer, size, "fn");
    } else if (IsFiber(v)) {
        const Fiber* f = GetFiberRecord(v);
        std::snprintf(buffer, size, "fiber %u", f ? f->id : 0u);
    } else if (IsClass(v)) {
        std::snprintf(buffer, size, "class %s", ClassNameText(v));
    } else if (IsInstance(v)) {
        Value cls = ClassOfInstance(AsCell(v));
        std::snprintf(buffer, size, "%s {%u fields}", cls ? ClassNameText(cls) : "?",
                      InstanceFieldCount(AsCell(v)));
    } else {
        std::snprintf(buffer, size, "%s", GetTypeName(v));
    }
}

const char* DebugValueTypeName(const DebugValue& value) {
    switch (value.kind) {
        case DEBUG_VALUE_VALUE:
            return value.value ? GetTypeName(value.value) : "nil";
        case DEBUG_VALUE_FLOAT:
            return "float";
        case DEBUG_VALUE_BYTE:
            return "char";
        default:
            return "";
    }
}

// Gives the upper bound for the index passed to DebugValueChild, and tests the same types in the
// same order. The two must stay in step, or a front end would ask for children that are not there.
int32_t DebugValueChildCount(const DebugValue& value) {
    if (value.kind != DEBUG_VALUE_VALUE || !value.value || IsNil(value.value)) return 0;
    Value v = value.value;
    if (IsArray(v)) return int32_t(AsCell(v)->aux);
    if (IsInstance(v)) return int32_t(InstanceFieldCount(AsCell(v)));
    if (IsObject(v) || IsException(v)) {
        HashMap* map = GetObjectMap(v);
        return map ? int32_t(map->liveCount) : 0;
    }
    return 0;
}

void DebugValueChild(DebugValue* out, int32_t index, char* name, size_t nameSize,
                     const DebugValue& parent) {
    *out = Nothing();
    if (name && nameSize) name[0] = '\0';
    if (parent.kind != DEBUG_VALUE_VALUE || !parent.value || index < 0) return;
    Value v = parent.value;
    if (IsArray(v)) {
        if (uint32_t(index) >= AsCell(v)->aux) return;
        if (name) std::snprintf(name, nameSize, "[%d]", index);
        *out = ArrayElement(v, uint32_t(index));
    } else if (IsInstance(v)) {
        if (uint32_t(index) >= InstanceFieldCount(AsCell(v))) return;
        // The slot number is a stand-by name, overwritten just below when the field has a String
        // name.
        if (name) std::snprintf(name, nameSize, "slot%d", index);
        Value fieldName = 0;
        Value fieldValue = 0;
        if (GetFieldAt(v, index, &fieldName, &fieldValue) && IsString(fieldName) && name) {
            std::snprintf(name, nameSize, "%s", StringBytes(AsCell(fieldName)));
        }
        *out = OfValue(AsCell(v)->payloadB.p ? GetInstanceSlot(v, index) : 0);
    } else if (IsObject(v) || IsException(v)) {
        HashMap* map = GetObjectMap(v);
        uint32_t cursor = 0;
        // Map entries have no position, so each call walks from the start and skips index entries.
        // Child 3 takes four steps, and listing all children costs quadratic time.
        for (int32_t i = 0;; i++) {
            HashMapEntry* e = NextHashMapEntry(map, &cursor);
            if (!e) return;
            if (i < index) continue;
            if (name) {
                if (IsString(e->key)) {
                    std::snprintf(name, nameSize, "%s", StringBytes(AsCell(e->key)));
                } else {
                    // A key that is not a String is shown by its hash, so the entry still has a
                    // label.
                    std::snprintf(name, nameSize, "#%llx",
                                  static_cast<unsigned long long>(e->hash));
                }
            }
            *out = OfValue(e->value);
            return;
        }
    }
}

}  // namespace pelkor
