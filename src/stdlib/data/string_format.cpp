// The placeholder language of String.Format and String.FormatArray.  A
// placeholder is {N[,W][:spec]} with no blanks: an argument index, an optional
// alignment width (negative: left-aligned) and an optional spec, either a
// precision ".P" with an optional f/F, or a letter with optional digits.  Every
// fault gives nil; nothing is raised.
#include "stdlib/data/string_format.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/print.h"
#include "core/string.h"
#include "core/utf8.h"
#include "stdlib/data/string_text.h"

namespace pelkor {

namespace {

constexpr int64_t MAX_FORMAT_WIDTH = 1000000;
constexpr int64_t MAX_FORMAT_DIGITS = 1024;
constexpr size_t SCRATCH_BYTES = 128;

// One parsed placeholder.
struct Placeholder {
    uint64_t index;
    int64_t width;      // 0..MAX_FORMAT_WIDTH
    bool left;          // '-' before the width
    char letter;        // spec letter, 0 for none
    int64_t digits;     // K after the letter, 0..MAX_FORMAT_DIGITS
    int64_t precision;  // P, or -1 without the precision form
};

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }
inline bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Digits from p on; the value stops growing once it passes the limit.
const char* ReadNumber(const char* p, int64_t limit, int64_t* out) {
    int64_t n = 0;
    while (IsDigit(*p)) {
        if (n <= limit) n = n * 10 + (*p - '0');
        p++;
    }
    *out = n;
    return p;
}

inline int64_t Clamp(int64_t n, int64_t limit) { return n > limit ? limit : n; }

// Parses the placeholder after its '{'; the byte after its '}', or NULL.
const char* ParsePlaceholder(const char* p, uint64_t available, Placeholder* out) {
    *out = {0, 0, false, 0, 0, -1};
    if (!IsDigit(*p)) return nullptr;
    while (IsDigit(*p)) {
        out->index = out->index * 10 + uint64_t(*p - '0');
        if (out->index >= available) return nullptr;
        p++;
    }
    if (*p == ',') {
        p++;
        if (*p == '-') {
            out->left = true;
            p++;
        }
        p = ReadNumber(p, MAX_FORMAT_WIDTH, &out->width);
        out->width = Clamp(out->width, MAX_FORMAT_WIDTH);
    }
    if (*p == ':') {
        p++;
        if (*p == '.') {
            p++;
            if (!IsDigit(*p)) return nullptr;
            p = ReadNumber(p, MAX_FORMAT_DIGITS, &out->precision);
            out->precision = Clamp(out->precision, MAX_FORMAT_DIGITS);
            if (*p == 'f' || *p == 'F') out->letter = *p++;
        } else if (IsLetter(*p)) {
            out->letter = *p++;
            p = ReadNumber(p, MAX_FORMAT_DIGITS, &out->digits);
            out->digits = Clamp(out->digits, MAX_FORMAT_DIGITS);
        } else if (*p != '}') {
            return nullptr;
        }
    }
    return *p == '}' ? p + 1 : nullptr;
}

// The value a placeholder names; a raw element lives in the caller's box.
struct Argument {
    Value value;  // VALUE_NONE for a raw element
    bool rawInt, rawFloat;
    int64_t i;
    double f;
};

Argument FetchArgument(const FormatArguments& source, uint64_t index) {
    Argument a{VALUE_NONE, false, false, 0, 0.0};
    if (source.array == VALUE_NONE) {
        a.value = source.args[index + 1];
        return a;
    }
    const Cell* c = AsCell(source.array);
    if (c->flags & CELL_INT_ARRAY) {
        a.rawInt = true;
        a.i = static_cast<const int64_t*>(c->payloadB.p)[index];
    } else if (c->flags & CELL_FLOAT_ARRAY) {
        a.rawFloat = true;
        a.f = static_cast<const double*>(c->payloadB.p)[index];
    } else {
        a.value = static_cast<const Value*>(c->payloadB.p)[index];
    }
    return a;
}

inline bool ArgIsInt(const Argument& a) { return a.rawInt || (a.value && IsInt(a.value)); }
inline bool ArgIsFloat(const Argument& a) { return a.rawFloat || (a.value && IsFloat(a.value)); }
inline int64_t ArgInt(const Argument& a) { return a.rawInt ? a.i : ValueToInt(a.value); }
inline double ArgFloat(const Argument& a) {
    if (a.rawFloat) return a.f;
    if (a.rawInt) return double(a.i);
    return ValueToFloat(a.value);
}

// A text formed into the fixed scratch buffer, or a heap one when longer.
struct Scratch {
    char fixed[SCRATCH_BYTES];
    char* heap = nullptr;
    const char* text = nullptr;
    uint64_t length = 0;
    ~Scratch() { std::free(heap); }
};

// printf into the scratch; false when it fails.
template <typename... A>
bool Print(Scratch* s, const char* format, A... args) {
    int n = std::snprintf(s->fixed, sizeof s->fixed, format, args...);
    if (n < 0) return false;
    s->length = uint64_t(n);
    s->text = s->fixed;
    if (size_t(n) < sizeof s->fixed) return true;
    s->heap = static_cast<char*>(std::malloc(size_t(n) + 1));
    if (!s->heap) return false;
    std::snprintf(s->heap, size_t(n) + 1, format, args...);
    s->text = s->heap;
    return true;
}

// The value's text without a spec letter; false for a char without an encoding.
bool DefaultText(const Argument& a, const Placeholder& ph, Scratch* s) {
    if (ArgIsFloat(a)) {
        if (ph.precision >= 0) return Print(s, "%.*f", int(ph.precision), ArgFloat(a));
        return Print(s, "%g", ArgFloat(a));
    }
    if (ArgIsInt(a)) {
        s->length = uint64_t(FormatInt(ArgInt(a), s->fixed));
        s->text = s->fixed;
        return true;
    }
    const Value v = a.value ? a.value : NilValue();
    StringText text;
    if (ReadString(v, &text)) {
        s->text = text.bytes;
        s->length = text.length;
        return true;
    }
    if (IsChar(v)) {
        int n = EncodeUtf8(GetCharCode(v), s->fixed);
        if (n == 0) return false;
        s->text = s->fixed;
        s->length = uint64_t(n);
        return true;
    }
    const char* word = IsBool(v)  ? (ValueToBool(v) ? "true" : "false")
                       : IsNil(v) ? "nil"
                                  : "<object>";
    s->text = word;
    s->length = std::strlen(word);
    return true;
}

// The placeholder's text by its spec letter; false when the value is refused.
bool FormText(const Argument& a, const Placeholder& ph, Scratch* s) {
    switch (ph.letter) {
        case 'D':
            if (!ArgIsInt(a)) return false;
            return Print(s, "%0*" PRId64, int(ph.digits > 1 ? ph.digits : 1), ArgInt(a));
        case 'F':
        case 'f':
            if (!ArgIsInt(a) && !ArgIsFloat(a)) break;
            return Print(s, "%.*f",
                         int(ph.precision >= 0 ? ph.precision
                             : ph.digits > 0   ? ph.digits
                                               : 6),
                         ArgFloat(a));
        case 'X':
            if (!ArgIsInt(a)) return false;
            return Print(s, "%0*" PRIX64, int(ph.digits), uint64_t(ArgInt(a)));
        case 'x':
            if (!ArgIsInt(a)) return false;
            return Print(s, "%0*" PRIx64, int(ph.digits), uint64_t(ArgInt(a)));
        default:
            break;
    }
    return DefaultText(a, ph, s);
}

// Appends the placeholder's text with its alignment; false on any fault.
bool AppendPlaceholder(StringBuilder* sb, const FormatArguments& source, const Placeholder& ph) {
    Scratch s;
    if (!FormText(FetchArgument(source, ph.index), ph, &s)) return false;
    if (s.length >= uint64_t(ph.width)) return Put(sb, s.text, s.length);
    if (sb->length + uint64_t(ph.width) > STRING_RESULT_CAP) return false;
    const uint64_t pad = uint64_t(ph.width) - s.length;
    if (!ph.left) AppendBuilderSpaces(sb, pad);
    if (!Put(sb, s.text, s.length)) return false;
    if (ph.left) AppendBuilderSpaces(sb, pad);
    return true;
}

bool FillTemplate(StringBuilder* sb, const char* p, const FormatArguments& source) {
    const uint64_t available = source.array != VALUE_NONE ? AsCell(source.array)->aux
                               : source.count > 0         ? uint64_t(source.count - 1)
                                                          : 0;
    while (*p) {
        const char* run = p;
        while (*p && *p != '{' && *p != '}') p++;
        if (p > run && !Put(sb, run, uint64_t(p - run))) return false;
        if (*p == '{' && p[1] == '{') {
            if (!PutByte(sb, '{')) return false;
            p += 2;
        } else if (*p == '}') {
            if (p[1] != '}' || !PutByte(sb, '}')) return false;
            p += 2;
        } else if (*p == '{') {
            const uint64_t before = sb->length;
            Placeholder ph;
            p = ParsePlaceholder(p + 1, available, &ph);
            if (!p || !AppendPlaceholder(sb, source, ph)) return false;
            // Padding appends report failure only through the length.
            if (ph.width > 0 && sb->length - before < uint64_t(ph.width)) return false;
        }
        if (sb->length > STRING_RESULT_CAP) return false;
    }
    return true;
}

}  // namespace

Value FormatValues(const char* format, const FormatArguments& source) {
    StringBuilder sb;
    InitStringBuilder(&sb, std::strlen(format) + 32);
    if (!sb.data) return NilValue();
    if (!FillTemplate(&sb, format, source)) {
        FreeStringBuilder(&sb);
        return NilValue();
    }
    return FinishStringBuilder(&sb);
}

Value StringFormat(Value* args, int count) {
    StringText format;
    if (count < 1 || !ReadString(args[0], &format)) return NilValue();
    return FormatValues(format.bytes, {args, count, VALUE_NONE});
}

Value StringFormatArray(Value* args, int count) {
    StringText format;
    if (count < 2 || !ReadString(args[0], &format) || !IsArray(args[1])) return NilValue();
    return FormatValues(format.bytes, {args, count, args[1]});
}

}  // namespace pelkor
