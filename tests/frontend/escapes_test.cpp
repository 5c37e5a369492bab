// Tests of the escape decoder and the interpolated-string scanner on their own.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/string.h"
#include "frontend/escapes.h"

namespace pelkor {
namespace {

// Two functions are tested without a lexer around them. The table feeds ScanEscape the text that
// follows a backslash and compares the bytes it appends to a StringBuilder, the count it returns
// and the message it sets. The interpolation tests go through ScanBody, which puts `$"` before a
// body, calls ScanInterpolatedString and returns the text together with the offsets found in it.
// Range then turns a pair of those offsets back into text, so checks can compare substrings.
struct EscapeCase {
    const char* afterBackslash;
    int charMode;
    const char* bytes;  // expected output (ignored when error is set)
    int consumed;
    const char* error;  // null: no error
};

// The expected messages are compared as whole strings, so a change of wording in the decoder has
// to be repeated here and in the lexer's error table.
const char* const kUnknownQ =
    "unknown escape '\\q' - write \\\\ for a backslash, or use a raw \"\"\"...\"\"\" string";
const char* const kMalformedX = "malformed \\x escape: expected exactly two hex digits (\\x41)";
const char* const kMalformedU = "malformed \\u escape: expected \\uXXXX or \\u{1-6 hex digits}";
const char* const kSurrogate = "surrogate code point (U+D800-U+DFFF) is not a valid char";

class Escapes : public testing::TestWithParam<EscapeCase> {};

// A row with an error must leave the builder empty, so a failed escape may not append part of its
// output. The returned count is compared on success only, which makes the consumed value of an
// error row irrelevant.
TEST_P(Escapes, DecodeOrReport) {
    const EscapeCase& c = GetParam();
    StringBuilder sb;
    InitStringBuilder(&sb, 16);
    const char* error = nullptr;
    int32_t size = int32_t(std::strlen(c.afterBackslash));
    int consumed = ScanEscape(c.afterBackslash, size, 0, &sb, c.charMode, &error);
    if (c.error) {
        ASSERT_NE(error, nullptr) << c.afterBackslash;
        EXPECT_STREQ(error, c.error) << c.afterBackslash;
        EXPECT_EQ(sb.length, 0u) << c.afterBackslash;
    } else {
        EXPECT_EQ(error, nullptr) << c.afterBackslash << ": " << error;
        // Building the string from data and length makes a stray NUL byte count: one appended zero
        // byte would have length 1 and differ from the expected "".
        EXPECT_EQ(std::string(sb.data, sb.length), c.bytes) << c.afterBackslash;
        EXPECT_EQ(consumed, c.consumed) << c.afterBackslash;
    }
    FreeStringBuilder(&sb);
}

// The count starts after the backslash, so "x41rest" consumes 3 bytes and "u{1F600}" 8. Mode
// matters: xFF appends the raw byte FF in mode 0 but U+00FF as C3 BF in mode 1. NUL is an error in
// mode 0, while mode 1 accepts it and appends nothing. A surrogate becomes EF BF BD in mode 0 and
// an error in mode 1. The last row shows that the message prints '?' for an unprintable byte.
INSTANTIATE_TEST_SUITE_P(
    Table, Escapes,
    testing::Values(
        EscapeCase{"n", 0, "\n", 1, nullptr}, EscapeCase{"t", 0, "\t", 1, nullptr},
        EscapeCase{"a", 0, "\x07", 1, nullptr}, EscapeCase{"b", 0, "\x08", 1, nullptr},
        EscapeCase{"f", 0, "\x0C", 1, nullptr}, EscapeCase{"r", 0, "\r", 1, nullptr},
        EscapeCase{"v", 0, "\x0B", 1, nullptr}, EscapeCase{"\"", 0, "\"", 1, nullptr},
        EscapeCase{"'", 1, "'", 1, nullptr}, EscapeCase{"\\", 0, "\\", 1, nullptr},
        EscapeCase{"0", 1, "", 1, nullptr},
        EscapeCase{"0", 0, "", 1,
                   "embedded NUL (\\0) in string literal - Pelkor strings cannot hold NUL, use a "
                   "Buffer for binary data"},
        EscapeCase{"x41rest", 0, "A", 3, nullptr}, EscapeCase{"xFF", 0, "\xFF", 3, nullptr},
        EscapeCase{"xff", 1, "\xC3\xBF", 3, nullptr}, EscapeCase{"x00", 1, "", 3, nullptr},
        EscapeCase{"x00", 0, "", 3,
                   "embedded NUL (\\x00) in string literal - Pelkor strings cannot hold NUL, use "
                   "a Buffer for binary data"},
        EscapeCase{"x4", 0, "", 0, kMalformedX}, EscapeCase{"x4g", 0, "", 0, kMalformedX},
        EscapeCase{"x", 0, "", 0, kMalformedX}, EscapeCase{"u00e9", 0, "\xC3\xA9", 5, nullptr},
        EscapeCase{"u{1F600}", 0, "\xF0\x9F\x98\x80", 8, nullptr},
        EscapeCase{"u{41}x", 1, "A", 5, nullptr},
        EscapeCase{"u{10FFFF}", 0, "\xF4\x8F\xBF\xBF", 9, nullptr},
        EscapeCase{"u{}", 0, "", 0, kMalformedU}, EscapeCase{"u{1234567}", 0, "", 0, kMalformedU},
        EscapeCase{"u{110000}", 0, "", 0, kMalformedU}, EscapeCase{"u{12", 0, "", 0, kMalformedU},
        EscapeCase{"u12", 0, "", 0, kMalformedU},
        EscapeCase{"uD800", 0, "\xEF\xBF\xBD", 5, nullptr},
        EscapeCase{"u{DFFF}", 0, "\xEF\xBF\xBD", 7, nullptr},
        EscapeCase{"uD800", 1, "", 0, kSurrogate}, EscapeCase{"u0000", 1, "", 5, nullptr},
        EscapeCase{"u0000", 0, "", 0,
                   "embedded NUL (\\u0000) in string literal - Pelkor strings cannot hold NUL, use "
                   "a Buffer for binary data"},
        EscapeCase{"q", 0, "", 0, kUnknownQ}, EscapeCase{"q", 1, "", 0, kUnknownQ},
        EscapeCase{"\x01", 0, "", 0,
                   "unknown escape '\\?' - write \\\\ for a backslash, or use a raw "
                   "\"\"\"...\"\"\" string"}));

// 0xD800 is a surrogate and 0x110000 is one past the last code point, so both come out as U+FFFD
// (EF BF BD). The valid neighbours show that appending carries on normally: 1 + 3 + 3 + 3 = 10
// bytes.
TEST(AppendCodePoint, ReplacesWhatCannotBeEncoded) {
    StringBuilder sb;
    InitStringBuilder(&sb, 0);
    AppendCodePoint(&sb, 0x41);
    AppendCodePoint(&sb, 0xD800);
    AppendCodePoint(&sb, 0x110000);
    AppendCodePoint(&sb, 0x20AC);
    EXPECT_EQ(std::string(sb.data, sb.length), "A\xEF\xBF\xBD\xEF\xBF\xBD\xE2\x82\xAC");
    FreeStringBuilder(&sb);
}

// Scans `$"` + body; positions in the result are offsets into that text.
struct Scan {
    std::string text;
    // Offset of the closing quote, or -1 when the scan fails.
    int result;
    int count;
    // ScanBody passes maxParts on unchecked, so a caller must not ask for more than these 8
    // entries.
    InterpolationPart parts[8];
    const char* error;
    int32_t errorPosition;
};

Scan ScanBody(const std::string& body, int maxParts = 8) {
    Scan s{"$\"" + body, -2, 0, {}, nullptr, -1};
    // Scanning starts at offset 2, just behind `$"`. Parts hold offsets and not pointers, so they
    // stay valid when the Scan and its text are returned.
    s.result = ScanInterpolatedString(s.text.c_str(), int32_t(s.text.size()), 2, s.parts, maxParts,
                                      &s.count, &s.error, &s.errorPosition);
    return s;
}

std::string Range(const Scan& s, int32_t start, int32_t end) {
    // A start of -1 marks an absent alignment or format. Without this test it would become a huge
    // size_t and substr would throw.
    if (start < 0) return "<none>";
    return s.text.substr(size_t(start), size_t(end - start));
}

TEST(InterpolatedScan, SplitsHoleIntoExpressionAlignmentAndFormat) {
    Scan s = ScanBody("{x,-10:F2}\" tail");
    // `$"` takes offsets 0 and 1 and the hole 2 to 11, so the closing quote is at 12 and " tail"
    // is not looked at.
    ASSERT_EQ(s.result, 12) << s.error;
    ASSERT_EQ(s.count, 1);
    EXPECT_EQ(s.parts[0].kind, 1);
    EXPECT_EQ(Range(s, s.parts[0].start, s.parts[0].end), "x");
    EXPECT_EQ(Range(s, s.parts[0].alignmentStart, s.parts[0].alignmentEnd), "-10");
    EXPECT_EQ(Range(s, s.parts[0].formatStart, s.parts[0].formatEnd), "F2");
}

TEST(InterpolatedScan, LiteralPartsAndBraces) {
    Scan s = ScanBody("a{{x}}b{y:X4}c\\\"d\"");
    ASSERT_GE(s.result, 0) << s.error;
    ASSERT_EQ(s.count, 3);
    EXPECT_EQ(s.parts[0].kind, 0);
    // Literal parts are ranges of raw source: doubled braces and the backslash of an escaped quote
    // are still in them, for a later step to decode.
    EXPECT_EQ(Range(s, s.parts[0].start, s.parts[0].end), "a{{x}}b");
    EXPECT_EQ(Range(s, s.parts[1].start, s.parts[1].end), "y");
    EXPECT_EQ(s.parts[1].alignmentStart, -1);
    EXPECT_EQ(Range(s, s.parts[1].formatStart, s.parts[1].formatEnd), "X4");
    EXPECT_EQ(Range(s, s.parts[2].start, s.parts[2].end), "c\\\"d");

    // A line continuation written with CR LF is one unit, like LF alone.
    EXPECT_GE(ScanBody("a\\\r\nb\"").result, 0);
    EXPECT_GE(ScanBody("a\\\nb\"").result, 0);

    Scan doubled = ScanBody("{{x}}\"");
    ASSERT_EQ(doubled.count, 1);
    EXPECT_EQ(doubled.parts[0].kind, 0);
}

// A brace inside a quoted string does not close the hole, and a comma inside parentheses does not
// start an alignment. A comma at the top level does, and the blank after it stays in the range.
// Newlines are accepted within the expression.
TEST(InterpolatedScan, HoleContents) {
    Scan quoted = ScanBody("{f(\"}\")}\"");
    ASSERT_GE(quoted.result, 0) << quoted.error;
    EXPECT_EQ(Range(quoted, quoted.parts[0].start, quoted.parts[0].end), "f(\"}\")");

    Scan tuple = ScanBody("{(a, b)}\"");
    ASSERT_GE(tuple.result, 0);
    EXPECT_EQ(tuple.parts[0].alignmentStart, -1);

    Scan comma = ScanBody("{a, b}\"");
    ASSERT_GE(comma.result, 0);
    EXPECT_EQ(Range(comma, comma.parts[0].alignmentStart, comma.parts[0].alignmentEnd), " b");

    Scan nested = ScanBody("{$\"{y}\" + z}\"");
    ASSERT_GE(nested.result, 0) << nested.error;
    EXPECT_EQ(Range(nested, nested.parts[0].start, nested.parts[0].end), "$\"{y}\" + z");

    Scan lines = ScanBody("{a +\n b}\"");
    EXPECT_GE(lines.result, 0) << lines.error;
}

TEST(InterpolatedScan, ErrorsAndTheirPositions) {
    struct Case {
        const char* body;
        const char* message;
        // Offset in the whole text, so 2 more than in the body: the brace in "a}b" is at 1 there
        // and reported as 3. In the nested row the position is that of the inner hole, 5.
        int32_t position;
    };
    const Case cases[] = {
        {"{}\"", "empty interpolation hole", 2},
        {"ab{ \t\r\n }\"", "empty interpolation hole", 4},
        {"a}b\"", "unescaped '}' in interpolated string; write }} for a literal brace", 3},
        {"ab\ncd\"",
         "unterminated interpolated string (newline before closing quote); use \\n or a line "
         "continuation",
         4},
        {"abc", "unterminated interpolated string (end of input before closing quote)", 5},
        {"x{a)}\"", "unbalanced closing bracket in interpolation hole", 5},
        {"x{a]}\"", "unbalanced closing bracket in interpolation hole", 5},
        {"{f(\"x)}\n\"", "unterminated interpolation hole (missing '}')", 2},
        {"{x:F\n2}\"", "unterminated interpolation hole (missing '}')", 2},
        {"{x,\"3}\"", "unterminated interpolation hole (missing '}')", 2},
        {"{x", "unterminated interpolation hole (missing '}')", 4},
        {"{$\"{}\"}\"", "empty interpolation hole", 5},
    };
    for (const Case& c : cases) {
        Scan s = ScanBody(c.body);
        EXPECT_EQ(s.result, -1) << c.body;
        EXPECT_STREQ(s.error, c.message) << c.body;
        EXPECT_EQ(s.errorPosition, c.position) << c.body;
    }
}

TEST(InterpolatedScan, PartLimitAndScanWithoutParts) {
    // The body splits into four parts, a, b, c and d, one more than the limit of 3.
    Scan s = ScanBody("a{b}c{d}\"", 3);
    EXPECT_EQ(s.result, -1);
    EXPECT_STREQ(s.error, "too many parts in interpolated string");

    std::string text = "$\"a{b}c{d}e{f}g\" rest";
    const char* error = nullptr;
    int32_t position = -1;
    // With a null array the part limit does not apply: seven parts pass, and the caller just
    // learns where the literal ends.
    int closing = ScanInterpolatedString(text.c_str(), int32_t(text.size()), 2, nullptr, 0, nullptr,
                                         &error, &position);
    EXPECT_EQ(closing, 15);
    EXPECT_EQ(error, nullptr);
}

TEST(InterpolatedScan, DeepNestingFailsInsteadOfOverflowingTheStack) {
    std::string body;
    for (int i = 0; i < 5000; i++) body += "{$\"";
    // The body is also unterminated, so -1 is right at whatever depth the scanner gives up; the
    // message is therefore left open.
    Scan s = ScanBody(body);
    EXPECT_EQ(s.result, -1);
    ASSERT_NE(s.error, nullptr);
}

}  // namespace
}  // namespace pelkor
