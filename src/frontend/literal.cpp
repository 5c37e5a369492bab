// Conversions of literal token texts into numbers and code points, used by the
// lexer and by every later stage that reads a literal node.
#include "frontend/literal.h"

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <locale.h>

#include "frontend/lexer.h"

namespace pelkor {

namespace {

// Turns literal text into a 64-bit integer, a double or a code point. Integer parsing takes each
// character through DigitValue, whose result 99 is above every base and so rejects anything but
// letters and digits. Float parsing uses a cached "C" locale, or failing that a copy of the text
// with its point swapped. Null text gives 0 in all three conversions, and only the integer one
// reports failure separately from the value.
int DigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return 99;
}

// The "C" locale, made once; null when the system cannot provide it.
locale_t CLocale() {
    static locale_t locale = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
    return locale;
}

// Without a "C" locale object: swap '.' for the current decimal point in a
// copy of any length, so the result never depends on the locale.
double ParseWithLocalePoint(const char* text) {
    const char* point = std::localeconv()->decimal_point;
    if (!point || std::strcmp(point, ".") == 0 || !std::strchr(text, '.'))
        return std::strtod(text, nullptr);
    size_t pointLength = std::strlen(point);
    size_t dots = 0;
    for (const char* p = text; *p; p++) dots += *p == '.';
    size_t length = std::strlen(text);
    // Each '.' is counted in length and again by its replacement, so the size is an upper bound:
    // "1.5" with a two-byte point gets 3 + 2 + 1 = 6 bytes and needs 5.
    char* copy = static_cast<char*>(std::malloc(length + dots * pointLength + 1));
    if (!copy) return std::strtod(text, nullptr);
    char* out = copy;
    for (const char* p = text; *p; p++) {
        if (*p == '.') {
            std::memcpy(out, point, pointLength);
            out += pointLength;
        } else {
            *out++ = *p;
        }
    }
    *out = '\0';
    double value = std::strtod(copy, nullptr);
    std::free(copy);
    return value;
}

}  // namespace

int ParseIntLiteral(const char* text, int64_t* valueOut) {
    if (!text) return 0;
    const char* p = text;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    int base = 10;
    if (p[0] == '0' && (p[1] == 'b' || p[1] == 'B'))
        base = 2;
    else if (p[0] == '0' && (p[1] == 'o' || p[1] == 'O'))
        base = 8;
    else if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X'))
        base = 16;
    if (base != 10) p += 2;
    // Rejects empty text, a lone sign and a bare prefix such as "0x", which would otherwise skip
    // the loop and count as 0.
    if (*p == '\0') return 0;
    uint64_t value = 0;
    for (; *p; p++) {
        int digit = DigitValue(*p);
        if (digit >= base) return 0;
        // Tested before the multiplication, because unsigned arithmetic would wrap silently.
        if (value > (UINT64_MAX - uint64_t(digit)) / uint64_t(base)) return 0;
        value = value * uint64_t(base) + uint64_t(digit);
    }
    // A magnitude of 2^63 is valid only after a minus sign, and becomes INT64_MIN directly because
    // int64_t cannot hold it before negation.
    constexpr uint64_t kLimit = uint64_t(1) << 63;
    if (negative) {
        if (value > kLimit) return 0;
        *valueOut = value == kLimit ? INT64_MIN : -int64_t(value);
    } else {
        if (value >= kLimit) return 0;
        *valueOut = int64_t(value);
    }
    return 1;
}

double ParseFloatLiteral(const char* text) {
    if (!text) return 0.0;
    locale_t locale = CLocale();
    if (locale) return strtod_l(text, nullptr, locale);
    return ParseWithLocalePoint(text);
}

uint32_t DecodeCharLiteral(const char* text) {
    if (!text) return 0;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    uint32_t lead = p[0];
    int more = 0;
    uint32_t codePoint = lead;
    if ((lead & 0xE0) == 0xC0) {
        more = 1;
        codePoint = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        more = 2;
        codePoint = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        more = 3;
        codePoint = lead & 0x07;
    } else {
        return lead;
    }
    for (int i = 1; i <= more; i++) {
        // The terminating zero fails this test too, so a truncated sequence ends here before
        // reading past the text. For C3 A9 the lead leaves 3, and (3 << 6) | 0x29 gives 0xE9.
        if ((p[i] & 0xC0) != 0x80) return 0;
        codePoint = (codePoint << 6) | (p[i] & 0x3Fu);
    }
    return codePoint;
}

}  // namespace pelkor
