// UTF-8: encoding, the lenient and strict decoders, offsets and counts.
#include <string>

#include "core/utf8.h"
#include "test_support.h"

namespace pelkor {
namespace {

// The cases pair the last code point of each encoded length with the first of the next, such as
// 0x7F with one byte and 0x80 with two. Surrogates and values above 0x10FFFF encode to nothing.
TEST(Utf8Test, EncodeBoundaries) {
    struct Case {
        uint32_t cp;
        std::string bytes;
    } cases[] = {
        {0x41, "A"},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0xD7FF, "\xED\x9F\xBF"},
        {0xD800, ""},
        {0xDFFF, ""},
        {0xE000, "\xEE\x80\x80"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
        {0x110000, ""},
        {0xFFFFFFFF, ""},
    };
    for (const Case& c : cases) {
        // Five bytes hold the longest sequence and its NUL. The '?' filling makes a missing NUL
        // visible, also for refused code points, where out[0] must be the NUL.
        char out[5] = {'?', '?', '?', '?', '?'};
        int n = EncodeUtf8(c.cp, out);
        EXPECT_EQ(n, int(c.bytes.size())) << std::hex << c.cp;
        EXPECT_EQ(std::string(out, size_t(n)), c.bytes) << std::hex << c.cp;
        EXPECT_EQ(out[n], '\0');
        // A refused code point wrote no bytes, so there is nothing to decode back.
        if (n == 0) continue;
        uint32_t back = 0;
        int len = 0;
        EXPECT_EQ(DecodeUtf8Strict(reinterpret_cast<const uint8_t*>(out), size_t(n), &back, &len),
                  1);
        EXPECT_EQ(back, c.cp);
        EXPECT_EQ(len, n);
        EXPECT_EQ(DecodeUtf8At(out, n, 0, &back, &len), 1);
        EXPECT_EQ(back, c.cp);
    }
}

TEST(Utf8Test, StrictDecoderRejections) {
    // An overlong form spells a value that fits in fewer bytes: E0 9F BF would give 0x7FF, which
    // takes two, and F0 8F BF BF would give 0xFFFF, which takes three. ED A0 80 would give the
    // surrogate 0xD800, and F4 90 80 80 would give 0x110000, one past the last code point.
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"overlong NUL", "\xC0\x80"},
        {"overlong C1", "\xC1\xBF"},
        {"overlong 3-byte", "\xE0\x9F\xBF"},
        {"overlong 4-byte", "\xF0\x8F\xBF\xBF"},
        {"surrogate low", "\xED\xA0\x80"},
        {"surrogate high", "\xED\xBF\xBF"},
        {"above U+10FFFF", "\xF4\x90\x80\x80"},
        {"F5 lead", "\xF5\x80\x80\x80"},
        {"FF lead", "\xFF"},
        {"lone continuation", "\x80"},
        {"bad continuation", "\xC3\x28"},
        {"truncated 2", "\xC3"},
        {"truncated 3", "\xE2\x82"},
        {"truncated 4", "\xF0\x9F\x98"},
        {"empty", ""},
    };
    for (const Case& c : cases) {
        uint32_t cp = 0;
        int n = 0;
        const auto* p = reinterpret_cast<const uint8_t*>(c.bytes.data());
        EXPECT_EQ(DecodeUtf8Strict(p, c.bytes.size(), &cp, &n), 0) << c.name;
        if (!c.bytes.empty()) {
            // The decoder that works by position must refuse the same sequences as the strict one.
            EXPECT_EQ(DecodeUtf8At(c.bytes.data(), int64_t(c.bytes.size()), 0, &cp, &n), 0)
                << c.name;
        }
    }
    // Null input is refused even with a nonzero length, and the result pointers may be null as
    // well.
    EXPECT_EQ(DecodeUtf8Strict(nullptr, 4, nullptr, nullptr), 0);
}

TEST(Utf8Test, LenientDecoderPositions) {
    // The characters start at bytes 0, 1, 3 and 6, and the text ends at 10. Position 2 is
    // therefore inside a sequence and 10 is just past the end; both are refused.
    const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a é € 😀
    struct Case {
        int64_t pos;
        int ok;
        uint32_t cp;
        int bytes;
    } cases[] = {{0, 1, 'a', 1},     {1, 1, 0xE9, 2}, {2, 0, 0, 0}, {3, 1, 0x20AC, 3},
                 {6, 1, 0x1F600, 4}, {-1, 0, 0, 0},   {10, 0, 0, 0}};
    for (const Case& c : cases) {
        uint32_t cp = 0;
        int n = 0;
        EXPECT_EQ(DecodeUtf8At(text.data(), int64_t(text.size()), c.pos, &cp, &n), c.ok) << c.pos;
        // The results are compared just for successful decodes, so nothing is promised about them
        // after a refusal.
        if (c.ok) {
            EXPECT_EQ(cp, c.cp);
            EXPECT_EQ(n, c.bytes);
        }
    }
    // A sequence cut short by the given length is invalid even if bytes follow.
    EXPECT_EQ(DecodeUtf8At(text.data(), 7, 6, nullptr, nullptr), 0);
}

TEST(Utf8Test, OffsetsAndCounts) {
    const std::string e = "\xC3\xA9";
    EXPECT_EQ(FindUtf8Offset(e.data(), 2, 0), 0);
    // An index equal to the number of code points gives the end offset, here 2, so it can serve as
    // the end of a slice. One more gives -1.
    EXPECT_EQ(FindUtf8Offset(e.data(), 2, 1), 2);
    EXPECT_EQ(FindUtf8Offset(e.data(), 2, 2), -1);
    EXPECT_EQ(FindUtf8Offset(e.data(), 2, -1), -1);

    std::string mixed = "0123456789abcdef" + e + "xyz\xE2\x82\xAC";  // 16 + 1 + 3 + 1 code points
    EXPECT_EQ(CountUtf8Chars(mixed.data(), int64_t(mixed.size())), 21);
    EXPECT_EQ(FindUtf8Offset(mixed.data(), int64_t(mixed.size()), 10), 10);
    // Code point 17 is 'x': 16 ASCII bytes and the two bytes of the accented letter come before
    // it, which makes 18.
    EXPECT_EQ(FindUtf8Offset(mixed.data(), int64_t(mixed.size()), 17), 18);
    EXPECT_EQ(FindUtf8Offset(mixed.data(), int64_t(mixed.size()), 20), 21);
    // There are 21 code points, so index 21 is the end of the text and 22 is out of range.
    EXPECT_EQ(FindUtf8Offset(mixed.data(), int64_t(mixed.size()), 21), int64_t(mixed.size()));
    EXPECT_EQ(FindUtf8Offset(mixed.data(), int64_t(mixed.size()), 22), -1);

    EXPECT_EQ(CountUtf8Chars("\xED\xA0\x80", 3), -1);  // encoded surrogate
    // One bad byte makes the whole count -1, even after valid text; no partial count is returned.
    EXPECT_EQ(CountUtf8Chars("abc\x80", 4), -1);
    EXPECT_EQ(CountUtf8Chars("", 0), 0);
    std::string bad = "0123456789\xC0\x80tail";
    // Reaching index 12 means passing the invalid bytes at offset 10, so the search fails.
    EXPECT_EQ(FindUtf8Offset(bad.data(), int64_t(bad.size()), 12), -1);
    EXPECT_EQ(FindUtf8Offset(bad.data(), int64_t(bad.size()), 10), 10);  // stops before the fault
}

}  // namespace
}  // namespace pelkor
