// The JSON writer: scalars, strings with their escapes, objects (insertion
// order or sorted keys), arrays of every kind and instances by their fields,
// with cycle and depth checks.  An output that would pass JSON_MAX_OUTPUT is
// an error rather than an incomplete text.
#include "stdlib/data/json_write.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/class.h"
#include "core/error.h"
#include "core/hashmap.h"
#include "core/object.h"
#include "core/print.h"
#include "core/slab.h"
#include "core/sysmem.h"
#include "stdlib/data/json_parse.h"

namespace pelkor {

// Turns a script value into JSON text by recursive descent. InitJsonWriter prepares the writer,
// JsonWriteValue dispatches on the value's type and is called again by the object, instance and
// array writers for nested values, and FinishJsonWriter raises the recorded error or hands over
// the text. They share one JsonWriter, whose error field is sticky: once it is set, the Put
// helpers append nothing and the member loops stop, so the writers need no status result.
uint64_t g_jsonMaxOutput = JSON_MAX_OUTPUT;

namespace {

// The size is tested before the append, so the output never grows past the cap. With a cap of 10
// and 8 bytes written, 2 more bytes pass and 3 set the error. An earlier error is kept, because
// the first test returns before it could be replaced.
bool Room(JsonWriter* w, uint64_t n) {
    if (w->error) return false;
    if (w->out.length + n > g_jsonMaxOutput) {
        w->error = JSON_WRITE_TOO_LARGE;
        return false;
    }
    return true;
}

void Put(JsonWriter* w, const char* bytes, uint64_t n) {
    if (Room(w, n)) AppendBuilderBytes(&w->out, bytes, n);
}

void PutChar(JsonWriter* w, char c) {
    if (Room(w, 1)) AppendBuilderChar(&w->out, c);
}

// The room for the whole indentation is asked for at once: level 3 needs 6 bytes, and either all
// or none are written.
void Indent(JsonWriter* w, int level) {
    if (Room(w, uint64_t(level) * 2)) AppendBuilderSpaces(&w->out, uint64_t(level) * 2);
}

void PutInt(JsonWriter* w, int64_t n) {
    // The longest Int text, -9223372036854775808, has 20 characters.
    char buf[24];
    Put(w, buf, uint64_t(FormatInt(n, buf)));
}

void PutFloat(JsonWriter* w, double d) {
    // JSON has no notation for NaN or the infinities.
    if (!std::isfinite(d)) {
        Put(w, "null", 4);
        return;
    }
    char buf[40];
    // 17 significant digits let any double be read back exactly, at the price of longer text: 0.1
    // comes out as 0.10000000000000001, while 1.0 is just 1. The longest result has 24 characters,
    // so the buffer cannot run out and r.ec needs no test.
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::general, 17);
    Put(w, buf, uint64_t(r.ptr - buf));
}

// Bytes from 0x80 up pass unescaped, so UTF-8 sequences are copied as they are. The parameter must
// stay unsigned: as a negative char such a byte would count as below 0x20.
bool NeedsEscape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// A string up to its first NUL, with the escapes of the JSON grammar.
void PutString(JsonWriter* w, const char* s, uint32_t length) {
    const char* nul = static_cast<const char*>(std::memchr(s, '\0', length));
    const char* end = nul ? nul : s + length;
    PutChar(w, '"');
    while (s < end && !w->error) {
        // Bytes that need no escape are copied as one run. For ab"c the loop puts ab, then the
        // escaped quote, then c.
        const char* run = s;
        while (s < end && !NeedsEscape(static_cast<unsigned char>(*s))) s++;
        Put(w, run, uint64_t(s - run));
        // The run reached the end, so there is no byte left to escape, and reading one would pass
        // the end.
        if (s == end) break;
        const unsigned char c = static_cast<unsigned char>(*s++);
        switch (c) {
            case '"':
                Put(w, "\\\"", 2);
                break;
            case '\\':
                Put(w, "\\\\", 2);
                break;
            case 8:
                Put(w, "\\b", 2);
                break;
            case 9:
                Put(w, "\\t", 2);
                break;
            case 10:
                Put(w, "\\n", 2);
                break;
            case 12:
                Put(w, "\\f", 2);
                break;
            case 13:
                Put(w, "\\r", 2);
                break;
            default: {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04X", c);
                Put(w, buf, 6);
            }
        }
    }
    PutChar(w, '"');
}

void PutStringValue(JsonWriter* w, Value s) {
    PutString(w, StringBytes(AsCell(s)), StringLength(AsCell(s)));
}

// Compares identity, not content, and looks only at the containers now open. A container that
// appears twice side by side is therefore written twice and is no cycle.
bool OnPath(const JsonWriter* w, Value v) {
    for (int i = 0; i < w->pathDepth; i++)
        if (w->path[i] == v) return true;
    return false;
}

// One member: the separator, the key and the value.
void PutMember(JsonWriter* w, bool first, Value key, Value value, int level) {
    // The comma goes before each member but the first, so none trails the last one.
    if (!first) PutChar(w, ',');
    if (w->pretty) {
        PutChar(w, '\n');
        Indent(w, level + 1);
    }
    PutStringValue(w, key);
    PutChar(w, ':');
    if (w->pretty) PutChar(w, ' ');
    JsonWriteValue(w, value, level + 1);
}

// An empty container stays on one line as {} or [] in the pretty form too.
void CloseContainer(JsonWriter* w, bool empty, int level, char close) {
    if (w->pretty && !empty) {
        PutChar(w, '\n');
        Indent(w, level);
    }
    PutChar(w, close);
}

// Orders by byte value up to the first NUL, the same part PutString writes. Z sorts before a.
bool KeyBefore(Value a, Value b) {
    return std::strcmp(StringBytes(AsCell(a)), StringBytes(AsCell(b))) < 0;
}

struct Member {
    Value key, value;
};

// Members in writing order: insertion order, or sorted by key text.  Members
// without key text (stored by hash alone) cannot be named in JSON and are
// left out.  Returns the count; *members is allocated when count > 0.
uint32_t CollectObjectMembers(HashMap* map, bool sorted, Member** members) {
    *members = nullptr;
    // *members is still null here, and the caller's free accepts that.
    if (!map || map->liveCount == 0) return 0;
    auto* list = static_cast<Member*>(AllocMemoryArray(sizeof(Member), map->liveCount));
    if (!list) return 0;
    uint32_t n = 0, cursor = 0;
    while (HashMapEntry* e = NextHashMapEntry(map, &cursor)) {
        // The count test keeps the writes inside the array, which has room for liveCount entries.
        if (!IsString(e->key) || n == map->liveCount) continue;
        list[n++] = {e->key, e->value};
    }
    if (sorted)
        std::stable_sort(list, list + n,
                         [](const Member& a, const Member& b) { return KeyBefore(a.key, b.key); });
    *members = list;
    // The array now belongs to the caller, which releases it with free.
    return n;
}

void WriteObject(JsonWriter* w, Value v, int level) {
    Member* members;
    const uint32_t n =
        CollectObjectMembers(static_cast<HashMap*>(AsCell(v)->payloadB.p), w->sortedKeys, &members);
    PutChar(w, '{');
    for (uint32_t i = 0; i < n && !w->error; i++)
        PutMember(w, i == 0, members[i].key, members[i].value, level);
    std::free(members);
    CloseContainer(w, n == 0, level, '}');
}

void WriteInstance(JsonWriter* w, Value v, int level) {
    Value cls = ClassOfInstance(AsCell(v));
    ClassRecord* r = cls ? GetClassRecord(cls) : nullptr;
    uint32_t n = 0;
    Member* members = nullptr;
    if (r) {
        // The layout has to be resolved before resolvedCount and resolved are read below.
        ResolveClassLayout(cls);
        const uint32_t fields = InstanceFieldCount(AsCell(v));
        // The extra element keeps the requested size above zero for a class without members.
        members = static_cast<Member*>(AllocMemoryArray(sizeof(Member), r->resolvedCount + 1));
        for (uint32_t i = 0; members && i < r->resolvedCount; i++) {
            const ClassMember& m = r->resolved[i];
            // Methods and other non-field members are passed over, and so is a slot beyond those
            // this instance has, which must not be read.
            if (m.kind != MEMBER_FIELD || !IsString(m.name) || m.slot >= fields) continue;
            Value slot = GetInstanceSlot(v, m.slot);
            members[n++] = {m.name, slot ? slot : NilValue()};
        }
        if (w->sortedKeys && members)
            std::stable_sort(members, members + n, [](const Member& a, const Member& b) {
                return KeyBefore(a.key, b.key);
            });
    }
    PutChar(w, '{');
    for (uint32_t i = 0; i < n && !w->error; i++)
        PutMember(w, i == 0, members[i].key, members[i].value, level);
    std::free(members);
    CloseContainer(w, n == 0, level, '}');
}

void WriteArray(JsonWriter* w, Value v, int level) {
    const Cell* a = AsCell(v);
    const uint32_t n = a->aux;
    PutChar(w, '[');
    for (uint32_t i = 0; i < n && !w->error; i++) {
        if (i > 0) PutChar(w, ',');
        if (w->pretty) {
            PutChar(w, '\n');
            Indent(w, level + 1);
        }
        // The flags tell how the elements are stored: raw 64-bit integers, raw doubles or Values.
        // Raw elements cannot hold containers, so they skip JsonWriteValue and its depth and cycle
        // checks.
        if (a->flags & CELL_INT_ARRAY) {
            PutInt(w, static_cast<const int64_t*>(a->payloadB.p)[i]);
        } else if (a->flags & CELL_FLOAT_ARRAY) {
            PutFloat(w, static_cast<const double*>(a->payloadB.p)[i]);
        } else {
            JsonWriteValue(w, static_cast<const Value*>(a->payloadB.p)[i], level + 1);
        }
    }
    CloseContainer(w, n == 0, level, ']');
}

}  // namespace

void InitJsonWriter(JsonWriter* w, bool pretty, bool sortedKeys) {
    InitStringBuilder(&w->out, 128);
    w->pretty = pretty;
    w->sortedKeys = sortedKeys;
    w->error = JSON_WRITE_OK;
    // The path array itself is left unset, since only entries below pathDepth are read.
    w->pathDepth = 0;
}

void JsonWriteValue(JsonWriter* w, Value v, int level) {
    if (w->error) return;
    // Tested before the push, so up to JSON_MAX_DEPTH + 1 containers can be open and the path
    // array must have that many slots. A scalar passed in below the deepest of them fails too.
    if (w->pathDepth > JSON_MAX_DEPTH) {
        w->error = JSON_WRITE_TOO_DEEP;
        return;
    }
    // These words are not cells, so they must be handled before AsCell is used. A zero word is
    // written as null, like nil.
    if (!v || IsTagged(v)) {
        if (IsSmallInt(v))
            PutInt(w, SmallIntValue(v));
        else if (v && (v & TAG_MASK) == TAG_BOOL)
            v == VALUE_TRUE ? Put(w, "true", 4) : Put(w, "false", 5);
        else
            Put(w, "null", 4);
        return;
    }
    const Cell* c = AsCell(v);
    switch (c->type) {
        case TYPE_INT:
            PutInt(w, c->payloadA.i);
            return;
        case TYPE_FLOAT:
            PutFloat(w, c->payloadA.f);
            return;
        case TYPE_STRING:
            PutStringValue(w, v);
            return;
        case TYPE_BOOL:
            c->payloadA.u ? Put(w, "true", 4) : Put(w, "false", 5);
            return;
        case TYPE_OBJECT:
        case TYPE_INSTANCE:
            break;
        default:
            // Array types are recognised by a bit rather than by a case; other types without a
            // JSON form become null.
            if (!(c->type & TYPE_ARRAY)) {
                Put(w, "null", 4);
                return;
            }
    }
    // Must come before the push, or the container would find itself. An array holding itself is
    // caught when its own element is written.
    if (OnPath(w, v)) {
        w->error = JSON_WRITE_CYCLE;
        return;
    }
    w->path[w->pathDepth++] = v;
    if (c->type == TYPE_OBJECT)
        WriteObject(w, v, level);
    else if (c->type == TYPE_INSTANCE)
        WriteInstance(w, v, level);
    else
        WriteArray(w, v, level);
    // Taking the container off again lets a later sibling refer to it without counting as a cycle.
    w->pathDepth--;
}

Value FinishJsonWriter(JsonWriter* w, const char* member, const char* what) {
    // snprintf cuts a message that would not fit.
    char message[160];
    Value result = NilValue();
    switch (w->error) {
        case JSON_WRITE_CYCLE:
            std::snprintf(message, sizeof message, "%s: %s contains a reference cycle", member,
                          what);
            ThrowError(ERR_RUNTIME, message);
            break;
        case JSON_WRITE_TOO_DEEP:
            std::snprintf(message, sizeof message, "%s: %s nesting exceeds the maximum depth",
                          member, what);
            ThrowError(ERR_NESTING, message);
            break;
        case JSON_WRITE_TOO_LARGE:
            std::snprintf(message, sizeof message,
                          "%s: output exceeds the maximum size (JSON_MAX_OUTPUT)", member);
            ThrowError(ERR_SIZE_LIMIT, message);
            break;
        default:
            result = FinishStringBuilder(&w->out);
    }
    // Runs after FinishStringBuilder as well, so that call must leave the builder in a state that
    // can be freed.
    FreeStringBuilder(&w->out);
    return result;
}

}  // namespace pelkor
