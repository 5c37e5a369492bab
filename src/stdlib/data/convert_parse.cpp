// Whole-text parsing with the C library's strtoull and strtod conversions (the
// process keeps the POSIX locale): leading white space is skipped, trailing
// white space allowed, anything else after the number refuses the text.
#include "stdlib/data/convert_parse.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace pelkor {

namespace {

// White space of the POSIX locale: blank, tab, line feed, vertical tab, form
// feed and carriage return.
inline bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

const char* SkipSpace(const char* p) {
    while (IsSpace(*p)) p++;
    return p;
}

inline bool OnlySpaceLeft(const char* p) { return *SkipSpace(p) == '\0'; }

constexpr uint64_t TWO_TO_63 = uint64_t(1) << 63;

// strtoull over the rest of the text: false when no digit was converted, the
// value passed 2^64 - 1, or something other than white space follows.
bool ConvertUnsigned(const char* p, int base, uint64_t* out) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(p, &end, base);
    if (end == p || errno == ERANGE || !OnlySpaceLeft(end)) return false;
    *out = v;
    return true;
}

// A sign taken from the front of p: true for a minus.
bool TakeSign(const char** p) {
    if (**p == '+' || **p == '-') return *(*p)++ == '-';
    return false;
}

// The signed result of a magnitude: at most 2^63 negated, below 2^63 as it is.
bool SignedResult(uint64_t v, bool negative, int64_t* out) {
    if (negative) {
        if (v > TWO_TO_63) return false;
        *out = int64_t(0 - v);
        return true;
    }
    if (v >= TWO_TO_63) return false;
    *out = int64_t(v);
    return true;
}

// ParseInt and ParseUInt share all but the treatment of a minus sign.
bool ParseInteger(const char* text, bool allowMinus, int64_t* out) {
    const char* p = SkipSpace(text);
    if (*p == '\0') return false;
    const bool negative = TakeSign(&p);
    if (negative && !allowMinus) return false;
    int base = 10;
    if (p[0] == '0') {
        const char c = p[1];
        if (c == 'b' || c == 'B') base = 2;
        if (c == 'o' || c == 'O') base = 8;
        if (c == 'x' || c == 'X') base = 16;
        if (base != 10) p += 2;
    }
    uint64_t v;
    if (!ConvertUnsigned(p, base, &v)) return false;
    return SignedResult(v, negative, out);
}

inline char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; }

bool EqualsIgnoringCase(const char* a, const char* word, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (LowerAscii(a[i]) != word[i]) return false;
    return true;
}

inline bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

bool ParseIntText(const char* text, int64_t* out) { return ParseInteger(text, true, out); }

bool ParseUIntText(const char* text, int64_t* out) { return ParseInteger(text, false, out); }

bool ParseRadixText(const char* text, int radix, int64_t* out) {
    if (radix < 2 || radix > 36) return false;
    const char* p = SkipSpace(text);
    if (*p == '\0') return false;
    const bool negative = TakeSign(&p);
    uint64_t v;
    if (!ConvertUnsigned(p, radix, &v)) return false;
    return SignedResult(v, negative, out);
}

bool ParseFloatText(const char* text, double* out) {
    const char* p = SkipSpace(text);
    if (*p == '\0') return false;
    char* end = nullptr;
    errno = 0;
    const double d = std::strtod(p, &end);
    if (end == p || errno == ERANGE || !OnlySpaceLeft(end)) return false;
    *out = d;
    return true;
}

bool ParseBoolText(const char* text, bool* out) {
    const char* p = SkipSpace(text);
    size_t n = std::strlen(p);
    while (n > 0 && IsSpace(p[n - 1])) n--;
    if (n == 1 && (p[0] == '0' || p[0] == '1')) {
        *out = p[0] == '1';
        return true;
    }
    if (n == 4 && EqualsIgnoringCase(p, "true", 4)) {
        *out = true;
        return true;
    }
    if (n == 5 && EqualsIgnoringCase(p, "false", 5)) {
        *out = false;
        return true;
    }
    return false;
}

bool ParseCharText(const char* text, uint32_t* out) {
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    const unsigned char lead = p[0];
    int extra;
    uint32_t code, least;
    if (lead == 0) return false;
    if (lead < 0x80) {
        extra = 0, code = lead, least = 0;
    } else if (lead >= 0xC0 && lead <= 0xDF) {
        extra = 1, code = lead & 0x1F, least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        extra = 2, code = lead & 0x0F, least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF7) {
        extra = 3, code = lead & 0x07, least = 0x10000;
    } else {
        return false;
    }
    for (int i = 1; i <= extra; i++) {
        if (!IsContinuation(p[i])) return false;
        code = (code << 6) | (p[i] & 0x3F);
    }
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    if (p[extra + 1] != 0) return false;
    *out = code;
    return true;
}

}  // namespace pelkor
