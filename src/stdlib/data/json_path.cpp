// JSON paths: compiled from text such as $.a.b[0], a['b c'], [*].id or *.x;
// evaluated either over JSON text without building what they pass over, or
// over script values.
#include "stdlib/data/json_path.h"

#include <cstdlib>
#include <cstring>

#include "core/hash.h"
#include "core/hashmap.h"
#include "core/object.h"
#include "core/slab.h"
#include "core/string.h"
#include "core/sysmem.h"

namespace pelkor {

namespace {

// The member wildcard is stored as an ordinary name, so a.* and a['*'] compile alike. The index is
// tested first because the other kinds of segment have no name to compare.
bool IsMemberWildcard(const JsonPathSegment& s) {
    return s.index == JSON_SEGMENT_NAME && std::strcmp(s.name, "*") == 0;
}
bool IsName(const JsonPathSegment& s) {
    return s.index == JSON_SEGMENT_NAME && !IsMemberWildcard(s);
}

bool AddSegment(JsonPath* path, const char* name, size_t nameLength, int64_t index) {
    if (path->count == JSON_PATH_MAX_SEGMENTS) return false;
    // Room grows in blocks of 16, at counts 0, 16, 32 and so on. The new pointer is stored only
    // after the null test, so a failure leaves path->segments intact for FreeJsonPath.
    if (path->count % 16 == 0) {
        void* grown =
            ReallocMemory(path->segments, sizeof(JsonPathSegment) * size_t(path->count + 16));
        if (!grown) return false;
        path->segments = static_cast<JsonPathSegment*>(grown);
    }
    JsonPathSegment& s = path->segments[path->count];
    s.name = name ? DupCStringN(name, nameLength) : nullptr;
    s.index = index;
    // The count has not gone up yet, so FreeJsonPath does not visit this slot.
    if (name && !s.name) return false;
    path->count++;
    return true;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// One bracket segment from just after '['; false when malformed.
bool CompileBracket(JsonPath* path, const char* t, uint32_t n, uint32_t* i) {
    if (*i >= n) return false;
    const char c = t[*i];
    if (c == '"' || c == '\'') {
        // The name runs to the next quote of the same kind, without escapes, so the other kind may
        // appear inside it.
        const uint32_t start = ++*i;
        while (*i < n && t[*i] != c) ++*i;
        if (*i - start > JSON_PATH_MAX_NAME) return false;
        if (!AddSegment(path, t + start, *i - start, JSON_SEGMENT_NAME)) return false;
        if (*i < n) ++*i;  // the closing quote
    } else if (c == '*') {
        ++*i;
        if (!AddSegment(path, nullptr, 0, JSON_SEGMENT_ANY_ELEMENT)) return false;
    } else if (IsDigit(c)) {
        int64_t index = 0;
        while (*i < n && IsDigit(t[*i])) {
            index = index * 10 + (t[*i] - '0');
            // Testing after each digit keeps index small enough that the next multiplication
            // cannot overflow.
            if (index > 2147483647) return false;
            ++*i;
        }
        if (!AddSegment(path, nullptr, 0, index)) return false;
    } else {
        return false;
    }
    // The closing bracket is optional: "[0" compiles like "[0]".
    if (*i < n && t[*i] == ']') ++*i;
    return true;
}

}  // namespace

void FreeJsonPath(JsonPath* path) {
    if (!path) return;
    for (int i = 0; i < path->count; i++) std::free(path->segments[i].name);
    std::free(path->segments);
    std::free(path);
}

JsonPath* CompileJsonPath(const char* t, uint32_t n) {
    if (!t || n > JSON_PATH_MAX_TEXT) return nullptr;
    // count and segments are not set here although AddSegment reads both, so the memory has to
    // arrive zeroed.
    auto* path = static_cast<JsonPath*>(AllocMemory(sizeof(JsonPath)));
    if (!path) return nullptr;
    uint32_t i = 0;
    // "$.a" and "a" compile to the same path. "$" alone gives no segments, which selects the whole
    // value.
    if (i < n && t[i] == '$') {
        i++;
        if (i < n && t[i] == '.') i++;
    }
    while (i < n) {
        const uint32_t start = i;
        bool ok = true;
        if (t[i] == '[') {
            i++;
            ok = CompileBracket(path, t, n, &i);
        } else {
            while (i < n && t[i] != '.' && t[i] != '[') i++;
            // Two dots in a row add no empty name, so "a..b" compiles like "a.b".
            if (i > start) {
                ok = i - start <= JSON_PATH_MAX_NAME &&
                     AddSegment(path, t + start, i - start, JSON_SEGMENT_NAME);
            }
        }
        if (ok && i < n && t[i] == '.') i++;
        if (!ok || i == start) {
            FreeJsonPath(path);
            return nullptr;
        }
    }
    return path;
}

// --- over JSON text ---

namespace {

bool At(const JsonParser* p, char c) { return p->cursor < p->end && *p->cursor == c; }

// Adds a wildcard result; false (both released) past the result limit.
bool AddResult(Value results, Value r) {
    // aux is the array's element count. On refusal only r is released here; results stays with the
    // caller, which drops it.
    if (AsCell(results)->aux >= JSON_WILDCARD_MAX_RESULTS) {
        ReleaseValue(r);
        return false;
    }
    AppendToArray(results, r, 0);
    return true;
}

// After a member's key: whitespace, ':', whitespace; false when the ':' is missing.
bool PastColon(JsonParser* p) {
    SkipJsonWhitespace(p);
    if (!At(p, ':')) return false;
    p->cursor++;
    SkipJsonWhitespace(p);
    return true;
}

void PastComma(JsonParser* p) {
    SkipJsonWhitespace(p);
    if (At(p, ',')) {
        p->cursor++;
        SkipJsonWhitespace(p);
    }
}

bool KeyEquals(JsonParser* p, const char* name) {
    Value key = JsonParseString(p);
    if (!key) return false;
    const bool same = std::strcmp(StringBytes(AsCell(key)), name) == 0 &&
                      StringLength(AsCell(key)) == std::strlen(name);
    ReleaseValue(key);
    return same;
}

// Scans the object to its closing brace even after a match. A name gives one value; a wildcard
// gives an array of what the rest of the path selects in each member.
Value SelectMembers(JsonParser* p, const JsonPath* path, int i) {
    const JsonPathSegment& s = path->segments[i];
    const bool wildcard = IsMemberWildcard(s);
    Value results = wildcard ? NewArray(0) : VALUE_NONE;
    Value found = VALUE_NONE;
    bool overflow = false;
    p->cursor++;  // '{'
    SkipJsonWhitespace(p);
    while (!p->error && At(p, '"')) {
        const char* member = p->cursor;
        bool match = wildcard;
        if (wildcard) {
            SkipJsonString(p);
        } else {
            match = KeyEquals(p, s.name);
            if (p->error) break;
        }
        if (!PastColon(p)) break;
        if (match) {
            // This can stop in the middle of the value, since SelectElements returns as soon as it
            // reaches its index. Hence the return to the key below and the skip over the whole
            // member.
            Value r = SelectJsonPath(p, path, i + 1);
            if (wildcard) {
                // AddResult has released the value that did not fit; later ones are released here
                // while the scan runs on.
                if (r && !overflow && !AddResult(results, r))
                    overflow = true;
                else if (r && overflow)
                    ReleaseValue(r);
            } else {
                // The last of several equal keys wins: $.a on {"a":1,"a":2} gives 2.
                if (found) ReleaseValue(found);
                found = r;
            }
            // Back to the member's start, then over the whole member.
            p->cursor = member;
            SkipJsonString(p);
            PastColon(p);
            SkipJsonValue(p, 0);
        } else {
            SkipJsonValue(p, 0);
        }
        PastComma(p);
    }
    if (At(p, '}')) p->cursor++;
    if (!wildcard) return found;
    // Too many matches give no value at all, not a shortened array.
    if (overflow) {
        ReleaseValue(results);
        return VALUE_NONE;
    }
    return results;
}

Value SelectElements(JsonParser* p, const JsonPath* path, int i) {
    const JsonPathSegment& s = path->segments[i];
    p->cursor++;  // '['
    SkipJsonWhitespace(p);
    if (s.index == JSON_SEGMENT_ANY_ELEMENT) {
        Value results = NewArray(0);
        bool overflow = false;
        while (!p->error && p->cursor < p->end && !At(p, ']')) {
            const char* element = p->cursor;
            // An element in which the rest of the path selects nothing adds nothing: [*].id on
            // [{"id":1},{"x":2}] gives [1].
            Value r = SelectJsonPath(p, path, i + 1);
            if (r && !overflow && !AddResult(results, r))
                overflow = true;
            else if (r && overflow)
                ReleaseValue(r);
            p->cursor = element;
            SkipJsonValue(p, 0);
            PastComma(p);
        }
        if (At(p, ']')) p->cursor++;
        if (overflow) {
            ReleaseValue(results);
            return VALUE_NONE;
        }
        return results;
    }
    // Elements before the index are skipped unbuilt: for [2] on [5,6,7] it passes 5 and 6, then
    // selects from 7. The cursor is not moved to the end of the array afterwards. An index past
    // the end gives VALUE_NONE without an error.
    for (int64_t n = 0; !p->error; n++) {
        if (p->cursor >= p->end) return VALUE_NONE;
        if (At(p, ']')) {
            p->cursor++;
            return VALUE_NONE;
        }
        if (n == s.index) return SelectJsonPath(p, path, i + 1);
        SkipJsonValue(p, 0);
        PastComma(p);
    }
    return VALUE_NONE;
}

}  // namespace

// Each step down passes i + 1, so the path's length bounds this recursion; the value left at the
// end is built by JsonParseValue. A segment that does not suit the value, such as a name on an
// array, selects nothing and sets no error.
Value SelectJsonPath(JsonParser* p, const JsonPath* path, int i) {
    if (i == path->count) return JsonParseValue(p, 0);
    SkipJsonWhitespace(p);
    if (p->cursor >= p->end) return VALUE_NONE;
    const JsonPathSegment& s = path->segments[i];
    if (s.index == JSON_SEGMENT_NAME && At(p, '{')) return SelectMembers(p, path, i);
    if (s.index != JSON_SEGMENT_NAME && At(p, '[')) return SelectElements(p, path, i);
    return VALUE_NONE;
}

// --- over values ---

namespace {

uint32_t Count(Value array) { return AsCell(array)->aux; }

// v must be an object or an array. Each wildcard makes its own array, so results nest: [*][*] on
// [[1,2],[3]] gives [[1,2],[3]].
Value Collect(const JsonPath* path, int i, Value v) {
    Value results = NewArray(0);
    const bool members = IsObject(v);
    const uint32_t n = members ? 0 : Count(v);
    HashMap* map = members ? static_cast<HashMap*>(AsCell(v)->payloadB.p) : nullptr;
    uint32_t cursor = 0;
    for (uint32_t k = 0;; k++) {
        Value item;
        if (members) {
            HashMapEntry* e = NextHashMapEntry(map, &cursor);
            if (!e) break;
            item = e->value;
            // Map entries are borrowed, while GetArrayItem gives a reference to release; retaining
            // here lets one ReleaseValue below serve both.
            RetainValue(item);
        } else {
            if (k >= n) break;
            item = GetArrayItem(v, k);
        }
        Value r = JsonPathGet(path, i + 1, item);
        ReleaseValue(item);
        if (r && !AddResult(results, r)) {
            ReleaseValue(results);
            return VALUE_NONE;
        }
    }
    return results;
}

Value StringKey(const char* name) { return NewString(name); }

}  // namespace

// Borrows v and returns a reference the caller must release, which is why the end of the path
// retains v. The child from GetMember is not released here, but an array item is.
Value JsonPathGet(const JsonPath* path, int i, Value v) {
    if (!v) return VALUE_NONE;
    if (i == path->count) {
        RetainValue(v);
        return v;
    }
    const JsonPathSegment& s = path->segments[i];
    if (IsMemberWildcard(s) && IsObject(v)) return Collect(path, i, v);
    if (s.index == JSON_SEGMENT_ANY_ELEMENT && IsArray(v)) return Collect(path, i, v);
    if (s.index == JSON_SEGMENT_NAME && (IsObject(v) || IsInstance(v))) {
        Value child = GetMember(v, Xxh64(s.name, std::strlen(s.name), 0));
        return child ? JsonPathGet(path, i + 1, child) : VALUE_NONE;
    }
    if (s.index >= 0 && IsArray(v) && uint64_t(s.index) < Count(v)) {
        Value item = GetArrayItem(v, uint32_t(s.index));
        Value r = JsonPathGet(path, i + 1, item);
        ReleaseValue(item);
        return r;
    }
    return VALUE_NONE;
}

// Unlike JsonPathGet, this takes one step and returns an array element without retaining it, so
// the caller must not release it. Typed arrays hold raw numbers and no Value to lend, so they give
// VALUE_NONE.
Value JsonPathChild(Value c, const JsonPathSegment& s) {
    if (IsName(s) && IsObject(c)) return GetMember(c, Xxh64(s.name, std::strlen(s.name), 0));
    if (s.index >= 0 && IsArray(c) && !IsTypedArray(AsCell(c)) && uint64_t(s.index) < Count(c))
        return static_cast<Value*>(AsCell(c)->payloadB.p)[s.index];
    return VALUE_NONE;
}

// Takes over the caller's reference to v on each path, also when it returns false: v is either
// handed to the container or released.
bool JsonPathSetChild(Value c, const JsonPathSegment& s, Value v) {
    if (IsName(s) && IsObject(c)) {
        SetMember(c, StringKey(s.name), v);
        return true;
    }
    if (s.index >= 0 && IsArray(c)) {
        Cell* a = AsCell(c);
        // An index equal to the count appends and a larger one is refused, so no gaps arise: with
        // 3 elements, 0 to 2 replace, 3 appends and 4 returns false.
        const uint64_t n = a->aux, at = uint64_t(s.index);
        bool stored = false;
        if (a->flags & CELL_FLOAT_ARRAY) {
            if (IsNumber(v) && at <= n) {
                if (at == n)
                    AppendToArray(c, v, 1);
                else
                    static_cast<double*>(a->payloadB.p)[at] = ValueToFloat(v);
                stored = true;
            }
        } else if (a->flags & CELL_INT_ARRAY) {
            // Only integers are accepted, so a float is refused and not cut down; the float array
            // above converts any number.
            if (IsInt(v) && at <= n) {
                if (at == n)
                    AppendToArray(c, v, 1);
                else
                    static_cast<int64_t*>(a->payloadB.p)[at] = ValueToInt(v);
                stored = true;
            }
        } else if (at < n) {
            Value* items = static_cast<Value*>(a->payloadB.p);
            Value old = items[at];
            // The new value goes in before the old one is released, so the slot never holds a
            // released value.
            items[at] = v;
            ReleaseValue(old);
            return true;
        } else if (at == n) {
            AppendToArray(c, v, 0);
            return true;
        }
        // Raw stores copy the number; the reference is not kept either way.
        ReleaseValue(v);
        return stored;
    }
    ReleaseValue(v);
    return false;
}

}  // namespace pelkor
