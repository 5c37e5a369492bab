// The strict JSON reader (RFC 8259 with the library's limits): depth 256,
// 4,194,304 nodes, strings up to 128 MiB, no trailing commas, no leading
// zeros, no non-finite numbers.  It never reads past the end of its text; a
// NUL byte is an ordinary byte.
#include "stdlib/data/json_parse.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "core/hash.h"
#include "core/hashmap.h"
#include "core/object.h"
#include "core/slab.h"
#include "core/string.h"

namespace pelkor {

namespace {

// Sets the sticky error flag and yields VALUE_NONE, so a parsing function can fail in one return.
// JsonParseValue and SkipJsonValue refuse to go on once the flag is set.
Value Fail(JsonParser* p) {
    p->error = true;
    return VALUE_NONE;
}

// The count goes up before the test, so node number MAX_JSON_NODES still passes. Containers count
// each element or member and JsonParseValue counts the value itself, so [1,2] costs 5: one for the
// array and two per element.
bool CountNode(JsonParser* p) {
    if (++p->nodes > MAX_JSON_NODES) {
        p->error = true;
        return false;
    }
    return true;
}

// Whether the text at the cursor starts with the literal.
bool AtLiteral(const JsonParser* p, const char* literal, size_t n) {
    // The length is compared first so that memcmp stays inside the text. The byte after the
    // literal is not looked at: for "truex" this is true, and the x is left for the caller to
    // reject.
    return size_t(p->end - p->cursor) >= n && std::memcmp(p->cursor, literal, n) == 0;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Four hexadecimal digits at s (within the text), or -1.
int32_t ReadHex4(const JsonParser* p, const char* s) {
    if (p->end - s < 4) return -1;
    int32_t v = 0;
    for (int i = 0; i < 4; i++) {
        const int d = HexDigit(s[i]);
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

// Writes the shortest UTF-8 form of cp: U+20AC takes the three-byte branch and gives E2 82 AC.
// ReadEscape has already refused or combined surrogates, so none arrive here.
void AppendUtf8(StringBuilder* sb, uint32_t cp) {
    char b[4];
    int n;
    if (cp < 0x80) {
        b[0] = char(cp);
        n = 1;
    } else if (cp < 0x800) {
        b[0] = char(0xC0 | (cp >> 6));
        b[1] = char(0x80 | (cp & 0x3F));
        n = 2;
    } else if (cp < 0x10000) {
        b[0] = char(0xE0 | (cp >> 12));
        b[1] = char(0x80 | ((cp >> 6) & 0x3F));
        b[2] = char(0x80 | (cp & 0x3F));
        n = 3;
    } else {
        b[0] = char(0xF0 | (cp >> 18));
        b[1] = char(0x80 | ((cp >> 12) & 0x3F));
        b[2] = char(0x80 | ((cp >> 6) & 0x3F));
        b[3] = char(0x80 | (cp & 0x3F));
        n = 4;
    }
    AppendBuilderBytes(sb, b, uint64_t(n));
}

// The escape after a backslash at p->cursor; false when it is malformed.
bool ReadEscape(JsonParser* p, StringBuilder* sb) {
    if (p->end - p->cursor < 2) return false;
    const char e = p->cursor[1];
    p->cursor += 2;
    char plain = 0;
    switch (e) {
        case '"':
            plain = '"';
            break;
        case '\\':
            plain = '\\';
            break;
        case '/':
            plain = '/';
            break;
        case 'b':
            plain = '\b';
            break;
        case 'f':
            plain = '\f';
            break;
        case 'n':
            plain = '\n';
            break;
        case 'r':
            plain = '\r';
            break;
        case 't':
            plain = '\t';
            break;
        case 'u':
            break;
        default:
            return false;
    }
    // Zero can mark the 'u' case because no one-letter escape yields a zero byte.
    if (plain) {
        AppendBuilderChar(sb, plain);
        return true;
    }
    int32_t cp = ReadHex4(p, p->cursor);
    if (cp < 0) return false;
    p->cursor += 4;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a lone low surrogate
    if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (p->end - p->cursor < 6 || p->cursor[0] != '\\' || p->cursor[1] != 'u') return false;
        const int32_t low = ReadHex4(p, p->cursor + 2);
        if (low < 0xDC00 || low > 0xDFFF) return false;
        p->cursor += 6;
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    } else if (cp == 0) {
        return false;
    }
    AppendUtf8(sb, uint32_t(cp));
    return true;
}

// The parameter is unsigned so that bytes from 0x80 up, the parts of multi-byte UTF-8, pass as
// plain; as negative signed chars they would look like control characters.
bool IsPlainStringByte(unsigned char c) { return c != '"' && c != '\\' && c >= 0x20; }

// Serves string values as well as keys. The hash uses seed 0, as do the lookups by name in
// JsonPathGet and JsonPathChild. The length fits 32 bits because JsonParseString has checked it
// against JSON_MAX_STRING.
Value NewKeyString(const char* bytes, size_t n) {
    return NewStringWithHash(bytes, uint32_t(n), Xxh64(bytes, n, 0));
}

// Checks the grammar first, then converts the range from s to c: up to 18 digits directly, longer
// integers with an overflow check, the rest as a double. Any byte that starts no other value also
// lands here, so a stray ']' or letter fails in this function.
Value ParseNumber(JsonParser* p) {
    const char* s = p->cursor;
    const char* c = s;
    const char* end = p->end;
    if (c < end && *c == '-') c++;
    if (c >= end) return Fail(p);
    if (*c == '0') {
        c++;
        if (c < end && *c >= '0' && *c <= '9') return Fail(p);
    } else if (*c >= '1' && *c <= '9') {
        while (c < end && *c >= '0' && *c <= '9') c++;
    } else {
        return Fail(p);
    }
    bool integral = true;
    if (c < end && *c == '.') {
        integral = false;
        c++;
        if (c >= end || *c < '0' || *c > '9') return Fail(p);
        while (c < end && *c >= '0' && *c <= '9') c++;
    }
    if (c < end && (*c == 'e' || *c == 'E')) {
        integral = false;
        c++;
        if (c < end && (*c == '+' || *c == '-')) c++;
        if (c >= end || *c < '0' || *c > '9') return Fail(p);
        while (c < end && *c >= '0' && *c <= '9') c++;
    }
    p->cursor = c;
    const bool negative = *s == '-';
    const size_t digits = size_t(c - s) - (negative ? 1 : 0);
    // Eighteen digits reach at most 999,999,999,999,999,999, which is below the 64-bit limit, so
    // this loop needs no overflow check.
    if (integral && digits <= 18) {
        int64_t v = 0;
        for (const char* d = s + (negative ? 1 : 0); d < c; d++) v = v * 10 + (*d - '0');
        return MakeInt(negative ? -v : v);
    }
    if (integral) {
        // Exact while it fits in 64 bits, counting toward the negative end so
        // that the most negative value fits too.
        int64_t v = 0;
        bool fits = true;
        for (const char* d = s + (negative ? 1 : 0); d < c; d++) {
            const int digit = *d - '0';
            // The division truncates toward zero and gives the lowest v that can still take this
            // digit. At the last digit of 9223372036854775808 both v and the bound are
            // -922337203685477580, so it fits; with a final 9 the bound is -922337203685477579 and
            // it does not.
            if (v < (INT64_MIN + digit) / 10) {
                fits = false;
                break;
            }
            v = v * 10 - digit;
        }
        // Without a minus sign, 9223372036854775808 also reaches INT64_MIN, which has no positive
        // counterpart, so it goes on to become a float.
        if (fits && (negative || v != INT64_MIN)) return MakeInt(negative ? v : -v);
    }
    // from_chars takes an explicit end, so the text needs no terminator, and it ignores the
    // locale. A number out of range, such as 1e999, is an error and does not become infinity.
    double d;
    auto r = std::from_chars(s, c, d);
    if (r.ec != std::errc() || r.ptr != c || !std::isfinite(d)) return Fail(p);
    return MakeFloat(d);
}

// The cursor must be on '['. The array is owned here until it is returned; each break in the loop
// leads to the release at the end, so a partly filled array never gets out.
Value ParseArray(JsonParser* p, int depth) {
    p->cursor++;  // '['
    Value array = NewArray(0);
    if (!IsArray(array)) return Fail(p);
    SkipJsonWhitespace(p);
    // Only tested before the first element. After a comma the loop goes straight to
    // JsonParseValue, so the ']' in "[1,]" is taken for a value and fails.
    if (p->cursor < p->end && *p->cursor == ']') {
        p->cursor++;
        return array;
    }
    for (;;) {
        SkipJsonWhitespace(p);
        if (!CountNode(p)) break;
        Value v = JsonParseValue(p, depth + 1);
        if (!v) break;
        AppendToArray(array, v, 0);
        SkipJsonWhitespace(p);
        if (p->cursor >= p->end) break;
        const char c = *p->cursor++;
        if (c == ']') return array;
        if (c != ',') break;
    }
    ReleaseValue(array);
    return Fail(p);
}

// Fills the object's hash map directly. Until PutHashMapEntry the key belongs to this function, so
// each break between reading the key and that call has to release it first.
Value ParseObject(JsonParser* p, int depth) {
    p->cursor++;  // '{'
    Value object = NewObject();
    if (!IsObject(object)) return Fail(p);
    HashMap* map = static_cast<HashMap*>(AsCell(object)->payloadB.p);
    SkipJsonWhitespace(p);
    if (p->cursor < p->end && *p->cursor == '}') {
        p->cursor++;
        return object;
    }
    for (;;) {
        SkipJsonWhitespace(p);
        // Also reached after a comma, where only another key will do, so {"a":1,} fails on the
        // '}'.
        if (p->cursor >= p->end || *p->cursor != '"') break;
        Value key = JsonParseString(p);
        if (!key) break;
        SkipJsonWhitespace(p);
        if (p->cursor >= p->end || *p->cursor != ':') {
            ReleaseValue(key);
            break;
        }
        p->cursor++;
        SkipJsonWhitespace(p);
        if (!CountNode(p)) {
            ReleaseValue(key);
            break;
        }
        Value v = JsonParseValue(p, depth + 1);
        if (!v) {
            ReleaseValue(key);
            break;
        }
        PutHashMapEntry(map, key, StringHash(AsCell(key)), v, 1);
        SkipJsonWhitespace(p);
        if (p->cursor >= p->end) break;
        const char c = *p->cursor++;
        if (c == '}') return object;
        if (c != ',') break;
    }
    ReleaseValue(object);
    return Fail(p);
}

}  // namespace

// A string without escapes is copied from the text in one step. Otherwise a StringBuilder takes
// over, starting with the plain run read so far and then alternating between escapes and further
// plain runs.
Value JsonParseString(JsonParser* p) {
    const char* s = ++p->cursor;  // after the opening quote
    const char* c = s;
    while (c < p->end && IsPlainStringByte(static_cast<unsigned char>(*c))) c++;
    if (c < p->end && *c == '"') {
        if (size_t(c - s) > JSON_MAX_STRING) return Fail(p);
        p->cursor = c + 1;
        return NewKeyString(s, size_t(c - s));
    }
    StringBuilder sb;
    InitStringBuilder(&sb, uint64_t(c - s) + 16);
    AppendBuilderBytes(&sb, s, uint64_t(c - s));
    p->cursor = c;
    for (;;) {
        if (sb.length > JSON_MAX_STRING || !sb.data) break;
        if (p->cursor >= p->end) break;
        const unsigned char b = static_cast<unsigned char>(*p->cursor);
        if (b == '"') {
            p->cursor++;
            Value v = FinishStringBuilder(&sb);
            FreeStringBuilder(&sb);
            return IsString(v) ? v : Fail(p);
        }
        if (b < 0x20) break;
        if (b == '\\') {
            if (!ReadEscape(p, &sb)) break;
            continue;
        }
        // Quotes, backslashes and control bytes are dealt with above, so this run holds at least
        // one byte and the loop always advances.
        const char* run = p->cursor;
        while (p->cursor < p->end && IsPlainStringByte(static_cast<unsigned char>(*p->cursor)))
            p->cursor++;
        AppendBuilderBytes(&sb, run, uint64_t(p->cursor - run));
    }
    FreeStringBuilder(&sb);
    return Fail(p);
}

// The outermost value has depth 0 and containers pass depth + 1 down. The limit bounds the mutual
// recursion with ParseArray and ParseObject, and with it the stack use.
Value JsonParseValue(JsonParser* p, int depth) {
    if (p->error || depth > JSON_MAX_DEPTH) return Fail(p);
    SkipJsonWhitespace(p);
    if (p->cursor >= p->end) return Fail(p);
    if (!CountNode(p)) return VALUE_NONE;
    switch (*p->cursor) {
        case '"':
            return JsonParseString(p);
        case '[':
            return ParseArray(p, depth);
        case '{':
            return ParseObject(p, depth);
        case 't':
            if (!AtLiteral(p, "true", 4)) return Fail(p);
            p->cursor += 4;
            return VALUE_TRUE;
        case 'f':
            if (!AtLiteral(p, "false", 5)) return Fail(p);
            p->cursor += 5;
            return VALUE_FALSE;
        case 'n':
            if (!AtLiteral(p, "null", 4)) return Fail(p);
            p->cursor += 4;
            // A JSON null becomes the nil value; VALUE_NONE is kept for failure, which the
            // containers test with !v.
            return NilValue();
        default:
            return ParseNumber(p);
    }
}

Value JsonParseText(JsonParser* p) {
    Value v = JsonParseValue(p, 0);
    if (!v) return VALUE_NONE;
    SkipJsonWhitespace(p);
    // Anything but whitespace after the value spoils the text, as in "1 2", so the finished value
    // is released again.
    if (p->cursor != p->end) {
        ReleaseValue(v);
        p->error = true;
        return VALUE_NONE;
    }
    return v;
}

// Never sets the error flag. At the end of the text or at a malformed escape it just stops, and
// the caller has to notice from the cursor.
void SkipJsonString(JsonParser* p) {
    if (p->cursor < p->end && *p->cursor == '"') p->cursor++;
    while (p->cursor < p->end) {
        const char c = *p->cursor;
        if (c == '"') {
            p->cursor++;
            return;
        }
        if (c != '\\') {
            p->cursor++;
            continue;
        }
        if (p->end - p->cursor < 2) return;  // a malformed escape stops the scan
        // The backslash and the byte after it are passed together, so \" does not end the string.
        if (p->cursor[1] != 'u') {
            p->cursor += 2;
            continue;
        }
        const int32_t cp = ReadHex4(p, p->cursor + 2);
        if (cp < 0) return;
        p->cursor += 6;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (p->end - p->cursor < 6 || p->cursor[0] != '\\' || p->cursor[1] != 'u') return;
            const int32_t low = ReadHex4(p, p->cursor + 2);
            if (low < 0xDC00 || low > 0xDFFF) return;
            p->cursor += 6;
        }
    }
}

namespace {

bool SkipDigits(JsonParser* p) {
    const char* s = p->cursor;
    while (p->cursor < p->end && *p->cursor >= '0' && *p->cursor <= '9') p->cursor++;
    return p->cursor != s;
}

// Members or elements up to the closing byte, each a value (after a key and
// ':' in an object), each optionally followed by ','.
void SkipContainer(JsonParser* p, int depth, char close, bool keyed) {
    p->cursor++;
    for (;;) {
        SkipJsonWhitespace(p);
        if (p->error || p->cursor >= p->end) {
            p->error = true;
            return;
        }
        if (*p->cursor == close) {
            p->cursor++;
            return;
        }
        if (keyed) {
            const char* before = p->cursor;
            SkipJsonString(p);
            // A key that does not move the cursor has to be an error, or the scan would make no
            // headway.
            if (p->cursor == before) {
                p->error = true;
                return;
            }
            SkipJsonWhitespace(p);
            if (p->cursor < p->end && *p->cursor == ':') p->cursor++;
        }
        SkipJsonValue(p, depth + 1);
        if (p->error) return;
        SkipJsonWhitespace(p);
        // The comma is optional here: "[1 2]" and "[1,]" are skipped without an error, though
        // JsonParseValue rejects both.
        if (p->cursor < p->end && *p->cursor == ',') p->cursor++;
    }
}

}  // namespace

// Applies the same depth limit as JsonParseValue but counts no nodes, and reports failure through
// the error flag alone.
void SkipJsonValue(JsonParser* p, int depth) {
    if (p->error || depth > JSON_MAX_DEPTH) {
        p->error = true;
        return;
    }
    SkipJsonWhitespace(p);
    if (p->cursor >= p->end) {
        p->error = true;
        return;
    }
    const char* before = p->cursor;
    switch (*p->cursor) {
        case '{':
            SkipContainer(p, depth, '}', true);
            return;
        case '[':
            SkipContainer(p, depth, ']', false);
            return;
        case '"':
            SkipJsonString(p);
            return;
        // Literals are skipped by their length, never past the end.
        case 't':
        case 'n':
            if (AtLiteral(p, *p->cursor == 't' ? "true" : "null", 4)) p->cursor += 4;
            break;
        case 'f':
            if (AtLiteral(p, "false", 5)) p->cursor += 5;
            break;
        default:
            // Looser than ParseNumber: a leading '+' and leading zeros pass.
            if (*p->cursor == '-' || *p->cursor == '+') p->cursor++;
            SkipDigits(p);
            if (p->cursor < p->end && *p->cursor == '.') {
                p->cursor++;
                SkipDigits(p);
            }
            if (p->cursor < p->end && (*p->cursor == 'e' || *p->cursor == 'E')) {
                p->cursor++;
                if (p->cursor < p->end && (*p->cursor == '+' || *p->cursor == '-')) p->cursor++;
                SkipDigits(p);
            }
            break;
    }
    // A mismatched literal or an unknown byte leaves the cursor in place and becomes an error
    // here. A call without an error has therefore moved on, which the loops over containers rely
    // on to end.
    if (p->cursor == before) p->error = true;
}

}  // namespace pelkor
