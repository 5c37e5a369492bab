// Backslash escapes of string and char literals, and the scanner that finds the
// end of an interpolated string and splits it into literal parts and holes.
#include "frontend/escapes.h"

#include <cstdio>

#include "core/string.h"
#include "core/utf8.h"

namespace pelkor {

namespace {

// A nested `$"` inside a hole recurses; bound it so hostile input cannot
// exhaust the stack.  Real programs hit the parser's nesting limit long before.
constexpr int MAX_INTERPOLATION_NESTING = 256;

// These messages are string literals with static storage, so callers may keep the pointer without
// owning or freeing it. Each of the three NUL texts repeats the spelling the programmer used.
const char* const kNulEscape =
    "embedded NUL (\\0) in string literal - Pelkor strings cannot hold NUL, use a Buffer for "
    "binary data";
const char* const kNulHexEscape =
    "embedded NUL (\\x00) in string literal - Pelkor strings cannot hold NUL, use a Buffer for "
    "binary data";
const char* const kNulUnicodeEscape =
    "embedded NUL (\\u0000) in string literal - Pelkor strings cannot hold NUL, use a Buffer "
    "for binary data";
const char* const kMalformedHex = "malformed \\x escape: expected exactly two hex digits (\\x41)";
const char* const kMalformedUnicode =
    "malformed \\u escape: expected \\uXXXX or \\u{1-6 hex digits}";
const char* const kSurrogateChar = "surrogate code point (U+D800-U+DFFF) is not a valid char";

const char* const kLoneBrace = "unescaped '}' in interpolated string; write }} for a literal brace";
const char* const kNewlineInString =
    "unterminated interpolated string (newline before closing quote); use \\n or a line "
    "continuation";
const char* const kEndInString =
    "unterminated interpolated string (end of input before closing quote)";
const char* const kUnbalanced = "unbalanced closing bracket in interpolation hole";
const char* const kUnterminatedHole = "unterminated interpolation hole (missing '}')";
const char* const kEmptyHole = "empty interpolation hole";
const char* const kTooManyParts = "too many parts in interpolated string";
const char* const kTooDeep = "interpolated strings nested too deeply";

// Overwritten by the next unknown escape; compilation is single-threaded.
char g_unknownEscape[96];

// The result is 0 to 15, or -1 for a byte that is no hex digit. Callers cast to unsigned char
// first, so bytes from 0x80 up do not arrive as negative values.
int HexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Exactly `count` hex digits at text[at..]; -1 when they are not all there.
int64_t ReadHex(const char* text, int32_t size, int32_t at, int count) {
    // Comparing with size - count rather than adding to `at` keeps the check free of overflow, and
    // it guarantees that each read below stays inside the text.
    if (at < 0 || at > size - count) return -1;
    int64_t value = 0;
    for (int i = 0; i < count; i++) {
        int digit = HexValue(static_cast<unsigned char>(text[at + i]));
        if (digit < 0) return -1;
        // For the digits 41 the value goes 4, then 4 * 16 + 1 = 65.
        value = value * 16 + digit;
    }
    return value;
}

const char* UnknownEscape(unsigned char c) {
    // A byte outside printable ASCII is shown as '?', so a control byte or a fragment of a
    // multi-byte character never ends up in the message.
    std::snprintf(g_unknownEscape, sizeof g_unknownEscape,
                  "unknown escape '\\%c' - write \\\\ for a backslash, or use a raw "
                  "\"\"\"...\"\"\" string",
                  (c >= 0x20 && c <= 0x7E) ? c : '?');
    return g_unknownEscape;
}

// A decoded \u value: surrogates are U+FFFD in strings and an error in chars;
// NUL cannot live in a string.
const char* AppendUnicodeEscape(StringBuilder* builder, uint32_t codePoint, int charMode) {
    // The surrogate test comes before the zero test and the append, so in string mode the
    // replacement 0xFFFD flows on through the normal path, while char mode leaves with nothing
    // appended.
    if (codePoint >= 0xD800 && codePoint <= 0xDFFF) {
        if (charMode) return kSurrogateChar;
        codePoint = 0xFFFD;
    }
    if (codePoint == 0) {
        if (!charMode) return kNulUnicodeEscape;
        return nullptr;  // a char literal holds code point 0 as the empty text
    }
    AppendCodePoint(builder, codePoint);
    return nullptr;
}

// An empty range counts as blank, so `{}`, `{ }` and `{:x}` are all rejected by the check at the
// end of ScanHole.
bool IsHoleBlank(const char* text, int32_t start, int32_t end) {
    for (int32_t i = start; i < end; i++) {
        char c = text[i];
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
    }
    return true;
}

// Filled where the problem is detected and handed up unchanged through the nested scans, so the
// caller sees the innermost message and offset.
struct ScanFailure {
    const char* message;
    int32_t position;
};

// Returns -1 so that a scanner can record the failure and leave in one return statement.
int Fail(ScanFailure* failure, const char* message, int32_t position) {
    failure->message = message;
    failure->position = position;
    return -1;
}

// Declared ahead because ScanHole and ScanInterpolated call each other.
int ScanInterpolated(const char* text, int32_t size, int32_t position, InterpolationPart* parts,
                     int maxParts, int* partCount, ScanFailure* failure, int nesting);

// With null parts this succeeds without touching partCount, which may then be null too. Otherwise
// a full array yields false and the part is not stored.
bool AddPart(InterpolationPart* parts, int maxParts, int* partCount,
             const InterpolationPart& part) {
    if (!parts) return true;
    if (*partCount >= maxParts) return false;
    parts[(*partCount)++] = part;
    return true;
}

// Skips a quoted literal inside a hole; returns the offset after the closing
// quote, or -1 at a line feed or the end.
int32_t SkipQuotedInHole(const char* text, int32_t size, int32_t at) {
    char quote = text[at];
    int32_t i = at + 1;
    while (i < size && text[i] != '\n') {
        if (text[i] == '\\') {
            // Skipping two bytes keeps an escaped quote from ending the literal. A backslash as
            // the last byte moves i past size, which ends the loop and gives -1.
            i += 2;
            continue;
        }
        if (text[i] == quote) return i + 1;
        i++;
    }
    return -1;
}

// Scans the hole whose `{` is at `open`; returns the offset after its `}`.
int32_t ScanHole(const char* text, int32_t size, int32_t open, InterpolationPart* hole,
                 ScanFailure* failure, int nesting) {
    // The section only moves forward, from the expression to an optional alignment and then an
    // optional format. For `{x,5:F2}` the three ranges cover `x`, `5` and `F2`.
    enum { EXPRESSION, ALIGNMENT, FORMAT } section = EXPRESSION;
    *hole = InterpolationPart{1, open + 1, -1, -1, -1, -1, -1};
    // Counts open brackets of all three kinds together. A comma, colon or `}` has its hole meaning
    // only at depth 0, so in `{f(a, b):x}` the comma belongs to the call and the colon starts the
    // format.
    int depth = 0;
    int32_t i = open + 1;
    while (true) {
        if (i >= size) return Fail(failure, kUnterminatedHole, size);
        char c = text[i];
        if (section == EXPRESSION) {
            if (c == '(' || c == '[' || c == '{') {
                depth++;
            } else if (c == ')' || c == ']') {
                if (depth == 0) return Fail(failure, kUnbalanced, i);
                depth--;
            } else if (c == '}') {
                if (depth == 0) {
                    hole->end = i;
                    break;
                }
                depth--;
            } else if (c == '"' || c == '\'') {
                // Quoted text is skipped whole, so brackets, commas and colons inside it do not
                // count.
                int32_t after = SkipQuotedInHole(text, size, i);
                if (after < 0) return Fail(failure, kUnterminatedHole, open);
                i = after;
                continue;
            } else if (c == '$' && i + 1 < size && text[i + 1] == '"') {
                // A nested interpolated string is scanned only for its end, hence the null parts.
                // Scanning starts after its `$"`, and on failure the inner scan has already filled
                // in the message.
                int closing =
                    ScanInterpolated(text, size, i + 2, nullptr, 0, nullptr, failure, nesting + 1);
                if (closing < 0) return -1;
                i = closing + 1;
                continue;
            } else if (depth == 0 && c == ',') {
                hole->end = i;
                hole->alignmentStart = i + 1;
                section = ALIGNMENT;
            } else if (depth == 0 && c == ':') {
                hole->end = i;
                hole->formatStart = i + 1;
                section = FORMAT;
            }
        } else {
            // Outside the expression nothing can be quoted or span lines, so a quote or line feed
            // means the `}` is missing. The error points at the opening brace.
            if (c == '"' || c == '\n') return Fail(failure, kUnterminatedHole, open);
            if (c == '}') {
                if (section == ALIGNMENT)
                    hole->alignmentEnd = i;
                else
                    hole->formatEnd = i;
                break;
            }
            // Only the first colon after an alignment separates; once in the format section,
            // further colons are part of the format text.
            if (c == ':' && section == ALIGNMENT) {
                hole->alignmentEnd = i;
                hole->formatStart = i + 1;
                section = FORMAT;
            }
        }
        i++;
    }
    // Every way out of the loop has set hole->end by now, either at the `}` or at the comma or
    // colon that ended the expression.
    if (IsHoleBlank(text, hole->start, hole->end)) return Fail(failure, kEmptyHole, open);
    return i + 1;
}

// Walks the text once, closing a literal run at each hole and at the final quote. For `a{x}b"`
// from offset 0 the parts are literal 0..1, hole 2..3 and literal 4..5, and the result is 5.
// Ranges exclude their end.
int ScanInterpolated(const char* text, int32_t size, int32_t position, InterpolationPart* parts,
                     int maxParts, int* partCount, ScanFailure* failure, int nesting) {
    // The outermost string has nesting 0 and each string inside a hole adds one, so the recursion
    // stops before it goes deeper than the limit.
    if (nesting > MAX_INTERPOLATION_NESTING) return Fail(failure, kTooDeep, position);
    int32_t literalStart = position;
    int32_t i = position;
    while (true) {
        if (i >= size) return Fail(failure, kEndInString, size);
        char c = text[i];
        if (c == '\\') {
            // Escapes are decoded later; a CR LF line continuation is one unit.
            if (i + 2 < size && text[i + 1] == '\r' && text[i + 2] == '\n')
                i += 3;
            else
                i += 2;
            continue;
        }
        // An empty run adds no part, so `$""` gives none and `{a}{b}` gives two holes with nothing
        // between them.
        if (c == '"') {
            if (i > literalStart &&
                !AddPart(parts, maxParts, partCount, {0, literalStart, i, -1, -1, -1, -1}))
                return Fail(failure, kTooManyParts, i);
            return i;
        }
        // A line feed right after a backslash was skipped above, so only one without a
        // continuation gets here.
        if (c == '\n') return Fail(failure, kNewlineInString, i);
        if (c == '}') {
            // A doubled brace stays in the current literal run: literalStart does not move, and
            // the part's range still holds both characters.
            if (i + 1 < size && text[i + 1] == '}') {
                i += 2;
                continue;
            }
            return Fail(failure, kLoneBrace, i);
        }
        if (c == '{') {
            if (i + 1 < size && text[i + 1] == '{') {
                i += 2;
                continue;
            }
            if (i > literalStart &&
                !AddPart(parts, maxParts, partCount, {0, literalStart, i, -1, -1, -1, -1}))
                return Fail(failure, kTooManyParts, i);
            InterpolationPart hole;
            int32_t after = ScanHole(text, size, i, &hole, failure, nesting);
            if (after < 0) return -1;
            if (!AddPart(parts, maxParts, partCount, hole)) return Fail(failure, kTooManyParts, i);
            // The next literal run begins right after the hole's `}`.
            i = literalStart = after;
            continue;
        }
        i++;
    }
}

}  // namespace

void AppendCodePoint(StringBuilder* builder, uint32_t codePoint) {
    char bytes[5];
    int n = EncodeUtf8(codePoint, bytes);
    // A zero length means the value has no UTF-8 encoding; the replacement character is appended
    // instead.
    if (n == 0) n = EncodeUtf8(0xFFFD, bytes);
    AppendBuilderBytes(builder, bytes, uint64_t(n));
}

// *errorOut is written only on failure, so the caller must clear it beforehand to tell success
// from error; the return value alone does not show it.
int ScanEscape(const char* text, int32_t size, int32_t position, StringBuilder* builder,
               int charMode, const char** errorOut) {
    if (position >= size) {
        *errorOut = UnknownEscape('?');
        return 0;
    }
    unsigned char c = static_cast<unsigned char>(text[position]);
    // Zero doubles as "no simple escape matched", which works because none of the cases below
    // decodes to NUL.
    char simple = 0;
    switch (c) {
        case '"':
            simple = '"';
            break;
        case '\'':
            simple = '\'';
            break;
        case '\\':
            simple = '\\';
            break;
        case 'a':
            simple = 0x07;
            break;
        case 'b':
            simple = 0x08;
            break;
        case 'f':
            simple = 0x0C;
            break;
        case 'n':
            simple = 0x0A;
            break;
        case 'r':
            simple = 0x0D;
            break;
        case 't':
            simple = 0x09;
            break;
        case 'v':
            simple = 0x0B;
            break;
        default:
            break;
    }
    if (simple) {
        AppendBuilderChar(builder, simple);
        return 1;
    }
    // Only the single digit is consumed: there are no octal escapes, so digits after `\0` remain
    // ordinary text.
    if (c == '0') {
        if (!charMode) *errorOut = kNulEscape;
        return 1;  // code point 0 is the empty char text
    }
    if (c == 'x') {
        int64_t value = ReadHex(text, size, position + 1, 2);
        if (value < 0) {
            *errorOut = kMalformedHex;
            return 1;
        }
        // The modes differ from 0x80 up. `\xE9` in a char literal is code point U+00E9 and appends
        // two UTF-8 bytes, while in a string it appends the single byte 0xE9.
        if (charMode) {
            if (value != 0) AppendCodePoint(builder, uint32_t(value));
        } else if (value == 0) {
            *errorOut = kNulHexEscape;
        } else {
            AppendBuilderChar(builder, char(value));
        }
        return 3;
    }
    if (c == 'u') {
        if (position + 1 < size && text[position + 1] == '{') {
            int32_t i = position + 2;
            int64_t value = 0;
            int digits = 0;
            // The loop may take a seventh digit so that an overlong escape is seen and rejected
            // below; seven hex digits still fit the 64-bit value easily.
            while (i < size && digits <= 6) {
                int digit = HexValue(static_cast<unsigned char>(text[i]));
                if (digit < 0) break;
                value = value * 16 + digit;
                digits++;
                i++;
            }
            if (digits < 1 || digits > 6 || i >= size || text[i] != '}' || value > 0x10FFFF) {
                *errorOut = kMalformedUnicode;
                return 1;
            }
            const char* error = AppendUnicodeEscape(builder, uint32_t(value), charMode);
            if (error) *errorOut = error;
            return digits + 3;
        }
        int64_t value = ReadHex(text, size, position + 1, 4);
        if (value < 0) {
            *errorOut = kMalformedUnicode;
            return 1;
        }
        const char* error = AppendUnicodeEscape(builder, uint32_t(value), charMode);
        if (error) *errorOut = error;
        return 5;
    }
    *errorOut = UnknownEscape(c);
    return 1;
}

// The part count is written on failure as well and then covers the parts stored before the
// problem. The error outputs are left alone on success, and each of the three output pointers may
// be null.
int ScanInterpolatedString(const char* text, int32_t size, int32_t position,
                           InterpolationPart* parts, int maxParts, int* partCountOut,
                           const char** errorOut, int32_t* errorPositionOut) {
    int count = 0;
    ScanFailure failure{nullptr, -1};
    int result = ScanInterpolated(text, size, position, parts, maxParts, &count, &failure, 0);
    if (partCountOut) *partCountOut = count;
    if (result < 0) {
        if (errorOut) *errorOut = failure.message;
        if (errorPositionOut) *errorPositionOut = failure.position;
    }
    return result;
}

}  // namespace pelkor
