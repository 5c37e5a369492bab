// Tests of the literal conversions later stages use: ParseIntLiteral,
// ParseFloatLiteral (independent of the process locale) and DecodeCharLiteral.
#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <string>

#include "frontend/lexer.h"
#include "frontend/literal.h"

namespace pelkor {
namespace {

TEST(ParseIntLiteral, AcceptsEveryRadixAndTheFullRange) {
    struct Case {
        const char* text;
        int64_t value;
    };
    const Case cases[] = {
        {"0", 0},
        {"007", 7},
        {"+42", 42},
        {"-42", -42},
        {"0xFF", 255},
        {"0Xff", 255},
        {"0b1010", 10},
        {"0B1", 1},
        {"0o17", 15},
        {"-0x10", -16},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"0x7FFFFFFFFFFFFFFF", INT64_MAX},
    };
    for (const Case& c : cases) {
        int64_t value = 12345;
        EXPECT_EQ(ParseIntLiteral(c.text, &value), 1) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
    }
}

TEST(ParseIntLiteral, RejectsWhatIsNotOneInteger) {
    const char* cases[] = {
        "",
        "-",
        "0x",
        "0b",
        "0b102",
        "0o8",
        "12a",
        "1.5",
        " 1",
        "+-1",
        "0x0x1",
        "1e5",
        "0x-1",
        "9223372036854775808",
        "-9223372036854775809",
        "18446744073709551616",
        "0x1_0",
    };
    for (const char* text : cases) {
        int64_t value = 0;
        EXPECT_EQ(ParseIntLiteral(text, &value), 0) << text;
    }
    int64_t value = 0;
    EXPECT_EQ(ParseIntLiteral(nullptr, &value), 0);
}

TEST(ParseFloatLiteral, ConvertsDecimalTexts) {
    EXPECT_DOUBLE_EQ(ParseFloatLiteral("1.5"), 1.5);
    EXPECT_DOUBLE_EQ(ParseFloatLiteral("2.5E-3"), 0.0025);
    EXPECT_DOUBLE_EQ(ParseFloatLiteral("1000.5e-3"), 1.0005);
    EXPECT_EQ(ParseFloatLiteral(nullptr), 0.0);
    errno = 0;
    EXPECT_TRUE(std::isinf(ParseFloatLiteral("1e309")));
    EXPECT_EQ(errno, ERANGE);
    errno = 0;
    double tiny = ParseFloatLiteral("1e-400");
    EXPECT_GE(tiny, 0.0);
    EXPECT_LT(tiny, 1e-300);
}

// Switches LC_NUMERIC to a locale whose decimal point is a comma, building one
// with localedef when the system has none installed.
bool UseCommaLocale() {
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8"}) {
        if (std::setlocale(LC_NUMERIC, name)) return true;
    }
    const char* dir = "/tmp/pelkor-frontend-test-locales";
    std::string command = std::string("mkdir -p ") + dir + " && localedef -i de_DE -f UTF-8 " +
                          dir + "/de_DE.UTF-8 >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return false;
    setenv("LOCPATH", dir, 1);
    return std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
}

TEST(ParseFloatLiteral, IgnoresTheProcessLocaleForEveryLength) {
    if (!UseCommaLocale()) GTEST_SKIP() << "no locale with a comma decimal point";
    // The locale is really in effect: the C library stops at the '.'.
    EXPECT_DOUBLE_EQ(std::strtod("1.5", nullptr), 1.0);

    EXPECT_DOUBLE_EQ(ParseFloatLiteral("1.5"), 1.5);
    // 64 bytes and longer used to go through the locale unconverted, which
    // stops at the '.'.
    std::string longText = "2.5" + std::string(80, '0');
    ASSERT_GE(longText.size(), 64u);
    EXPECT_DOUBLE_EQ(ParseFloatLiteral(longText.c_str()), 2.5);
    std::string longFraction = "0.125" + std::string(100, '0') + "e1";
    EXPECT_DOUBLE_EQ(ParseFloatLiteral(longFraction.c_str()), 1.25);
    std::setlocale(LC_NUMERIC, "C");
}

TEST(DecodeCharLiteral, CombinesUtf8WithoutFurtherChecks) {
    struct Case {
        const char* text;
        uint32_t codePoint;
    };
    const Case cases[] = {
        {"", 0},
        {"A", 0x41},
        {"\xC3\xA9", 0xE9},
        {"\xE2\x82\xAC", 0x20AC},
        {"\xF0\x9F\x98\x80", 0x1F600},
        {"\xC0\x80", 0},           // overlong: no check, combines to 0
        {"\xED\xA0\x80", 0xD800},  // surrogate: no check
        {"\xC3", 0},               // missing continuation byte
        {"\xE2\x41\x41", 0},
        {"\x80", 0x80},  // a stray continuation byte is its own value
        {"\xFF", 0xFF},
    };
    for (const Case& c : cases) EXPECT_EQ(DecodeCharLiteral(c.text), c.codePoint) << c.text;
    EXPECT_EQ(DecodeCharLiteral(nullptr), 0u);
}

}  // namespace
}  // namespace pelkor
