// The debug adapter's JSON reader and writer helpers.
#include "debug/dap_json.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace pelkor {

namespace {

// Reads one debug adapter message and answers lookups in it, and writes pieces of replies.
// ParseDapJson empties the token pool and starts ParseValue, which calls ParseItems for arrays and
// objects, and ParseItems calls ParseValue again for what they contain; both move the same cursor
// through the text. Tokens refer to one another by index and to strings by pointer into the
// message buffer, so a parse result lasts until that buffer or the parser is used again. The
// lookups turn absence into -1 or a fallback, which lets callers chain them. The writers share
// nothing with the reader and just append to a builder.
struct Cursor {
    DapJsonParser* parser;
    char* at;
    char* end;
};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void SkipBlanks(Cursor* c) {
    while (c->at < c->end && IsBlank(*c->at)) c->at++;
}

// Hands out the next slot of the pool and resets its fields, because slots still hold tokens of
// the previous message. A container takes its slot before its contents do, so the root is index 0
// and a parent's index is below those of its children. The overflow flag stays set until the next
// ParseDapJson.
int32_t TakeToken(Cursor* c, int32_t kind) {
    DapJsonParser* p = c->parser;
    if (p->count >= DAP_JSON_MAX_TOKENS) {
        p->overflow = 1;
        return -1;
    }
    int32_t index = p->count++;
    p->tokens[index] = {kind, 0.0, nullptr, -1, -1, nullptr};
    return index;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Four hexadecimal digits at p (inside the text), or -1.
int32_t ReadHex4(const char* p, const char* end) {
    // Checked before any digit is read, so an escape cut off by the end of the text fails instead
    // of reading past it.
    if (end - p < 4) return -1;
    int32_t v = 0;
    for (int i = 0; i < 4; i++) {
        int d = HexDigit(p[i]);
        if (d < 0) return -1;
        // For 00e9 the value goes 0, 0, 14, then 14 * 16 + 9 = 233.
        v = v * 16 + d;
    }
    return v;
}

// Writes the code point as one to four bytes and returns the position after them: 0xE9 becomes C3
// A9. A six-character escape yields at most three bytes and a twelve-character surrogate pair
// four, which is why DecodeString can write over its own input.
char* PutUtf8(char* out, uint32_t cp) {
    if (cp < 0x80) {
        *out++ = char(cp);
    } else if (cp < 0x800) {
        *out++ = char(0xC0 | (cp >> 6));
        *out++ = char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *out++ = char(0xE0 | (cp >> 12));
        *out++ = char(0x80 | ((cp >> 6) & 0x3F));
        *out++ = char(0x80 | (cp & 0x3F));
    } else {
        *out++ = char(0xF0 | (cp >> 18));
        *out++ = char(0x80 | ((cp >> 12) & 0x3F));
        *out++ = char(0x80 | ((cp >> 6) & 0x3F));
        *out++ = char(0x80 | (cp & 0x3F));
    }
    return out;
}

// Decodes the string whose opening quote is at c->at over its own bytes (the
// decoded form is never longer) and ends it with a NUL in place of the
// closing quote.  Null when the string is malformed.
const char* DecodeString(Cursor* c) {
    char* in = c->at + 1;
    // The write position starts level with the read position and falls behind at each escape, so
    // it never overwrites a byte that is still to be read.
    char* out = in;
    char* start = in;
    while (in < c->end) {
        char ch = *in;
        // Without escapes the NUL lands on the quote itself; with them it lands earlier. The
        // cursor therefore moves on from the read position, not from the end of the decoded text.
        if (ch == '"') {
            *out = '\0';
            c->at = in + 1;
            return start;
        }
        if (ch != '\\') {
            *out++ = *in++;
            continue;
        }
        if (in + 1 >= c->end) return nullptr;
        char e = in[1];
        in += 2;
        switch (e) {
            case '"':
                *out++ = '"';
                break;
            case '/':
                *out++ = '/';
                break;
            case '\\':
                *out++ = '\\';
                break;
            case 'b':
                *out++ = '\b';
                break;
            case 'f':
                *out++ = '\f';
                break;
            case 'n':
                *out++ = '\n';
                break;
            case 'r':
                *out++ = '\r';
                break;
            case 't':
                *out++ = '\t';
                break;
            case 'u': {
                int32_t cp = ReadHex4(in, c->end);
                if (cp < 0) return nullptr;
                in += 4;
                // A high surrogate is joined with a directly following low one: D83D and DE00 give
                // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. If the next escape is not a low
                // surrogate, the read position stays put and that escape is decoded on its own.
                if (cp >= 0xD800 && cp <= 0xDBFF && c->end - in >= 6 && in[0] == '\\' &&
                    in[1] == 'u') {
                    int32_t low = ReadHex4(in + 2, c->end);
                    if (low >= 0xDC00 && low <= 0xDFFF) {
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                        in += 6;
                    }
                }
                out = PutUtf8(out, uint32_t(cp));
                break;
            }
            default:
                return nullptr;
        }
    }
    return nullptr;
}

// The end of the longest decimal number at p: a sign, digits, a fraction and
// an exponent (the conversion then takes its longest valid prefix, and never
// reads hexadecimal forms or infinities).
const char* DecimalEnd(const char* p, const char* end) {
    const char* q = p;
    if (q < end && *q == '-') q++;
    while (q < end && *q >= '0' && *q <= '9') q++;
    if (q < end && *q == '.') {
        q++;
        while (q < end && *q >= '0' && *q <= '9') q++;
    }
    // The exponent counts only when at least one digit follows: 1e+5 is taken whole, while 2e ends
    // after the 2.
    if (q < end && (*q == 'e' || *q == 'E')) {
        const char* e = q + 1;
        if (e < end && (*e == '+' || *e == '-')) e++;
        if (e < end && *e >= '0' && *e <= '9') {
            while (e < end && *e >= '0' && *e <= '9') e++;
            q = e;
        }
    }
    return q;
}

// Compares a prefix only, after making sure enough bytes are left. Inside a container, truex
// matches here and then fails in ParseItems, where a separator is expected.
bool Matches(const Cursor* c, const char* word) {
    size_t n = std::strlen(word);
    return size_t(c->end - c->at) >= n && std::memcmp(c->at, word, n) == 0;
}

// Declared ahead because ParseItems and ParseValue call each other, one level of recursion for
// each level of nesting.
int32_t ParseValue(Cursor* c);

// Elements or members until the closing byte; each is linked after the one
// before it.
bool ParseItems(Cursor* c, int32_t parent, char close, bool members) {
    DapJsonToken* tokens = c->parser->tokens;
    SkipBlanks(c);
    // The caller has already consumed the opening byte. This is the one place where the closing
    // byte may come without an item before it, so [] is accepted and [1,] fails in ParseValue.
    if (c->at < c->end && *c->at == close) {
        c->at++;
        return true;
    }
    int32_t last = -1;
    for (;;) {
        const char* key = nullptr;
        if (members) {
            SkipBlanks(c);
            if (c->at >= c->end || *c->at != '"') return false;
            key = DecodeString(c);
            if (!key) return false;
            SkipBlanks(c);
            if (c->at >= c->end || *c->at != ':') return false;
            c->at++;
        }
        int32_t item = ParseValue(c);
        if (item < 0) return false;
        // The key is stored after the value is parsed, because TakeToken clears the field when it
        // hands out the slot.
        tokens[item].key = key;
        // For {"a":1,"b":2} the object is token 0, its firstChild becomes 1, and token 1 gets
        // nextSibling 2.
        if (last < 0) {
            tokens[parent].firstChild = item;
        } else {
            tokens[last].nextSibling = item;
        }
        last = item;
        SkipBlanks(c);
        if (c->at >= c->end) return false;
        char sep = *c->at++;
        if (sep == close) return true;
        if (sep != ',') return false;
    }
}

// Parses one value, leaves the cursor just after it and returns its token index. A -1 from any
// depth is passed up through every enclosing container, so one bad value fails the whole message.
int32_t ParseValue(Cursor* c) {
    SkipBlanks(c);
    if (c->at >= c->end) return -1;
    char ch = *c->at;
    if (ch == '"') {
        int32_t t = TakeToken(c, DAP_JSON_STRING);
        if (t < 0) return -1;
        const char* text = DecodeString(c);
        if (!text) return -1;
        c->parser->tokens[t].text = text;
        return t;
    }
    if (ch == '-' || (ch >= '0' && ch <= '9')) {
        int32_t t = TakeToken(c, DAP_JSON_NUMBER);
        if (t < 0) return -1;
        double d = 0;
        // The conversion may stop before DecimalEnd does, so the cursor continues from the
        // position it reports. A lone minus sign yields invalid_argument and fails the value.
        auto [after, error] = std::from_chars(c->at, DecimalEnd(c->at, c->end), d);
        if (after == c->at || error == std::errc::invalid_argument) return -1;
        if (error == std::errc::result_out_of_range) {
            // Beyond the double range: the platform's conversion gives an
            // infinity or zero of the right sign.
            std::string digits(static_cast<const char*>(c->at), after);
            d = std::strtod(digits.c_str(), nullptr);
        }
        c->at = const_cast<char*>(after);
        c->parser->tokens[t].number = d;
        return t;
    }
    if (ch == '[' || ch == '{') {
        int32_t t = TakeToken(c, ch == '[' ? DAP_JSON_ARRAY : DAP_JSON_OBJECT);
        if (t < 0) return -1;
        c->at++;
        if (!ParseItems(c, t, ch == '[' ? ']' : '}', ch == '{')) return -1;
        return t;
    }
    if (Matches(c, "true") || Matches(c, "false")) {
        int32_t t = TakeToken(c, DAP_JSON_BOOL);
        if (t < 0) return -1;
        bool value = ch == 't';
        c->parser->tokens[t].number = value ? 1.0 : 0.0;
        c->at += value ? 4 : 5;
        return t;
    }
    if (Matches(c, "null")) {
        int32_t t = TakeToken(c, DAP_JSON_NULL);
        if (t < 0) return -1;
        c->at += 4;
        return t;
    }
    return -1;
}

// Also rejects the -1 that ends a sibling chain and the -1 of a failed lookup, so loops and
// chained lookups need no check of their own.
bool ValidToken(const DapJsonParser* p, int32_t index) {
    return p && index >= 0 && index < p->count;
}

}  // namespace

// The pool is emptied before the text is checked, so after a null text lookups find nothing rather
// than tokens of the message before.
int32_t ParseDapJson(DapJsonParser* parser, char* text, uint64_t length) {
    if (!parser) return -1;
    parser->count = 0;
    parser->overflow = 0;
    if (!text) return -1;
    Cursor c = {parser, text, text + length};
    int32_t root = ParseValue(&c);
    if (parser->overflow) return -1;
    return root;
}

int32_t GetJsonMember(const DapJsonParser* parser, int32_t object, const char* key) {
    if (!ValidToken(parser, object) || !key) return -1;
    const DapJsonToken& o = parser->tokens[object];
    if (o.kind != DAP_JSON_OBJECT) return -1;
    for (int32_t i = o.firstChild; ValidToken(parser, i); i = parser->tokens[i].nextSibling) {
        const char* name = parser->tokens[i].key;
        if (name && std::strcmp(name, key) == 0) return i;
    }
    return -1;
}

// The returned text points into the message buffer, so it must be used or copied before the next
// message is read there.
const char* GetJsonString(const DapJsonParser* parser, int32_t object, const char* key,
                          const char* fallback) {
    int32_t m = GetJsonMember(parser, object, key);
    if (m < 0 || parser->tokens[m].kind != DAP_JSON_STRING) return fallback;
    return parser->tokens[m].text;
}

// The fraction is cut off, so 2.9 gives 2 and -2.9 gives -2.
int64_t GetJsonNumber(const DapJsonParser* parser, int32_t object, const char* key,
                      int64_t fallback) {
    int32_t m = GetJsonMember(parser, object, key);
    if (m < 0 || parser->tokens[m].kind != DAP_JSON_NUMBER) return fallback;
    double d = parser->tokens[m].number;
    // Out of the integer range the conversion would be undefined: saturate.
    if (std::isnan(d)) return 0;
    // The constant rounds to 2^63 as a double, one more than INT64_MAX, so the comparison must
    // include equality. The lower bound is exact.
    if (d >= 9223372036854775807.0) return INT64_MAX;
    if (d <= -9223372036854775808.0) return INT64_MIN;
    return int64_t(d);
}

int32_t GetJsonBool(const DapJsonParser* parser, int32_t object, const char* key,
                    int32_t fallback) {
    int32_t m = GetJsonMember(parser, object, key);
    if (m < 0 || parser->tokens[m].kind != DAP_JSON_BOOL) return fallback;
    return parser->tokens[m].number != 0.0 ? 1 : 0;
}

int32_t JsonArrayLength(const DapJsonParser* parser, int32_t array) {
    if (!ValidToken(parser, array) || parser->tokens[array].kind != DAP_JSON_ARRAY) return 0;
    int32_t n = 0;
    for (int32_t i = parser->tokens[array].firstChild; ValidToken(parser, i);
         i = parser->tokens[i].nextSibling) {
        n++;
    }
    return n;
}

// Walks the sibling chain from the first element on every call, so the cost grows with index. An
// index past the end gives -1.
int32_t JsonArrayElement(const DapJsonParser* parser, int32_t array, int32_t index) {
    if (!ValidToken(parser, array) || parser->tokens[array].kind != DAP_JSON_ARRAY || index < 0)
        return -1;
    int32_t i = parser->tokens[array].firstChild;
    while (ValidToken(parser, i) && index-- > 0) i = parser->tokens[i].nextSibling;
    return ValidToken(parser, i) ? i : -1;
}

void WriteJsonString(StringBuilder* sb, const char* text) {
    AppendBuilderChar(sb, '"');
    for (const char* p = text ? text : ""; *p; p++) {
        // Taken as unsigned so that UTF-8 bytes from 0x80 up are not negative; they would
        // otherwise pass the test for control characters below and be escaped.
        unsigned char b = static_cast<unsigned char>(*p);
        switch (b) {
            case '"':
                AppendBuilderBytes(sb, "\\\"", 2);
                break;
            case '\\':
                AppendBuilderBytes(sb, "\\\\", 2);
                break;
            case '\b':
                AppendBuilderBytes(sb, "\\b", 2);
                break;
            case '\t':
                AppendBuilderBytes(sb, "\\t", 2);
                break;
            case '\n':
                AppendBuilderBytes(sb, "\\n", 2);
                break;
            case '\f':
                AppendBuilderBytes(sb, "\\f", 2);
                break;
            case '\r':
                AppendBuilderBytes(sb, "\\r", 2);
                break;
            default:
                if (b < 0x20) {
                    char escape[8];
                    std::snprintf(escape, sizeof escape, "\\u%04X", unsigned(b));
                    AppendBuilderBytes(sb, escape, 6);
                } else {
                    AppendBuilderChar(sb, char(b));
                }
        }
    }
    AppendBuilderChar(sb, '"');
}

// Writes no comma; separating members is the caller's task, here and in the two writers below.
void WriteJsonStringMember(StringBuilder* sb, const char* key, const char* text) {
    WriteJsonString(sb, key);
    AppendBuilderChar(sb, ':');
    WriteJsonString(sb, text);
}

void WriteJsonNumberMember(StringBuilder* sb, const char* key, double number) {
    WriteJsonString(sb, key);
    AppendBuilderChar(sb, ':');
    char text[32];
    // Whole numbers inside this range are printed without exponent or fraction, and the range
    // keeps the cast to an integer defined.
    if (number > -1e15 && number < 1e15 && number == std::trunc(number)) {
        std::snprintf(text, sizeof text, "%lld", static_cast<long long>(number));
    } else if (std::isnan(number) || number > 1e308 || number < -1e308) {
        std::snprintf(text, sizeof text, "0");
    } else {
        // Seventeen significant digits let a double be read back exactly; 0.1 is written as
        // 0.10000000000000001.
        std::snprintf(text, sizeof text, "%.17g", number);
    }
    AppendBuilderString(sb, text);
}

void WriteJsonBoolMember(StringBuilder* sb, const char* key, int flag) {
    WriteJsonString(sb, key);
    AppendBuilderChar(sb, ':');
    AppendBuilderString(sb, flag ? "true" : "false");
}

}  // namespace pelkor
