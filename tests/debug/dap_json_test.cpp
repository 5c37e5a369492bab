// The debug adapter's JSON reader and writer.
#include "debug/dap_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

namespace pelkor {
namespace {

// Checks the JSON reader and writer by running short texts through them. Parse copies a text into
// a buffer that the parser changes in place, then returns the parser, that buffer and the index of
// the root token together, because token texts point into the buffer. Lookups start from that
// index, and -1 stands for a failed parse or lookup. Written goes the other way: it runs one
// writer on a fresh string builder and returns the output.
struct Parsed {
    std::unique_ptr<DapJsonParser> parser = std::make_unique<DapJsonParser>();
    std::string buffer;
    int32_t root = -1;
};

Parsed Parse(const std::string& text) {
    Parsed p;
    p.buffer = text;
    p.root = ParseDapJson(p.parser.get(), p.buffer.data(), p.buffer.size());
    return p;
}

// One complete value is enough for success: parsing ends at its last byte, so "[1] trailing bytes"
// yields the array. Inside a container the grammar is strict, and a trailing comma, a missing
// comma or an unclosed bracket fails the whole parse.
TEST(DapJson, ValuesAndFailures) {
    struct Case {
        const char* text;
        int32_t kind;  // -1: the parse fails
    };
    const Case cases[] = {
        {"{}", DAP_JSON_OBJECT},
        {"[]", DAP_JSON_ARRAY},
        {" \t\r\n null", DAP_JSON_NULL},
        {"true", DAP_JSON_BOOL},
        {"falsey", DAP_JSON_BOOL},  // the byte after the word is not looked at
        {"-12.5e1", DAP_JSON_NUMBER},
        {"\"x\"", DAP_JSON_STRING},
        {"{\"a\":1,}", -1},
        {"[1,]", -1},
        {"[1 2]", -1},
        {"[1", -1},
        {"{\"a\" 1}", -1},
        {"{a:1}", -1},
        {"-", -1},
        {"tru", -1},
        {"\"abc", -1},
        {"\"\\q\"", -1},
        {"\"\\u12\"", -1},
        {"", -1},
        {"+1", -1},
        {"[1] trailing bytes", DAP_JSON_ARRAY},
    };
    for (const Case& c : cases) {
        Parsed p = Parse(c.text);
        if (c.kind < 0) {
            EXPECT_EQ(p.root, -1) << c.text;
        } else {
            ASSERT_GE(p.root, 0) << c.text;
            EXPECT_EQ(p.parser->tokens[p.root].kind, c.kind) << c.text;
        }
    }
}

// Parsing stops at the first byte that cannot extend the number: "0x10" gives 0 because x ends it,
// and "7e" gives 7 because the exponent has no digits. A value too large for a double, such as
// 1e400, becomes infinity and is not a failed parse.
TEST(DapJson, NumbersTakeTheLongestDecimalPrefix) {
    struct Case {
        const char* text;
        double value;
    };
    const Case cases[] = {{"42", 42},  {"-0.25", -0.25}, {"1e3", 1000},      {"2E-2", 0.02},
                          {"0x10", 0}, {"7e", 7},        {"1e400", HUGE_VAL}};
    for (const Case& c : cases) {
        Parsed p = Parse(c.text);
        ASSERT_GE(p.root, 0) << c.text;
        EXPECT_EQ(p.parser->tokens[p.root].number, c.value) << c.text;
    }
}

TEST(DapJson, StringsDecodeInPlace) {
    struct Case {
        const char* text;
        std::string decoded;
    };
    const Case cases[] = {
        {R"("\u00e9")", "\xC3\xA9"},
        {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        {R"("\ud83dx")", "\xED\xA0\xBDx"},
        {"\"a\nb\"", "a\nb"},
        {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        {R"("\u0041\u07FF\uFFFF")", "A\xDF\xBF\xEF\xBF\xBF"},
    };
    for (const Case& c : cases) {
        Parsed p = Parse(c.text);
        ASSERT_GE(p.root, 0) << c.text;
        EXPECT_EQ(p.parser->tokens[p.root].text, c.decoded) << c.text;
        EXPECT_GE(p.parser->tokens[p.root].text, p.buffer.data());  // inside the message
    }
}

TEST(DapJson, MemberAndElementLookups) {
    Parsed p = Parse(R"({"seq":"x","seq":5,"n":7.9,"b":true,"s":"ok",
                         "arr":[10,"two",[3]],"o":{"k":null}})");
    ASSERT_GE(p.root, 0);
    const DapJsonParser* j = p.parser.get();
    EXPECT_EQ(GetJsonNumber(j, p.root, "seq", -1), -1);  // the first "seq" is a string
    EXPECT_EQ(GetJsonNumber(j, p.root, "n", 0), 7);
    EXPECT_EQ(GetJsonBool(j, p.root, "b", 0), 1);
    // A member of the wrong type yields the caller's default, just as a missing one does.
    EXPECT_EQ(GetJsonBool(j, p.root, "s", 2), 2);
    EXPECT_STREQ(GetJsonString(j, p.root, "s", "d"), "ok");
    EXPECT_STREQ(GetJsonString(j, p.root, "missing", "d"), "d");
    int32_t arr = GetJsonMember(j, p.root, "arr");
    EXPECT_EQ(JsonArrayLength(j, arr), 3);
    EXPECT_EQ(j->tokens[JsonArrayElement(j, arr, 0)].number, 10);
    EXPECT_STREQ(j->tokens[JsonArrayElement(j, arr, 1)].text, "two");
    EXPECT_EQ(JsonArrayLength(j, JsonArrayElement(j, arr, 2)), 1);
    EXPECT_EQ(JsonArrayElement(j, arr, 3), -1);
    EXPECT_EQ(JsonArrayElement(j, arr, -1), -1);
    EXPECT_EQ(JsonArrayLength(j, p.root), 0);  // not an array
    int32_t o = GetJsonMember(j, p.root, "o");
    EXPECT_EQ(j->tokens[GetJsonMember(j, o, "k")].kind, DAP_JSON_NULL);
    EXPECT_EQ(GetJsonMember(j, arr, "k"), -1);  // not an object
    EXPECT_EQ(GetJsonMember(j, 9999, "k"), -1);
}

TEST(DapJson, ThePoolHasRoomFor2048Tokens) {
    // Each opening bracket takes one token, so 2048 nested arrays fill the pool exactly and one
    // more overflows it.
    Parsed fits = Parse(std::string(2048, '[') + std::string(2048, ']'));
    EXPECT_GE(fits.root, 0);
    Parsed over = Parse(std::string(2049, '[') + std::string(2049, ']'));
    EXPECT_EQ(over.root, -1);
    EXPECT_EQ(over.parser->overflow, 1);
    // The next parse starts from an empty pool.
    std::string small = "[1]";
    EXPECT_GE(ParseDapJson(over.parser.get(), small.data(), small.size()), 0);
    EXPECT_EQ(over.parser->overflow, 0);
    EXPECT_EQ(over.parser->count, 2);
}

// The parameter is a plain function pointer, so a lambda passed here cannot capture. The output is
// copied by length before the builder's memory is released.
std::string Written(void (*write)(StringBuilder*)) {
    StringBuilder sb;
    InitStringBuilder(&sb, 16);
    write(&sb);
    std::string out(sb.data, sb.length);
    FreeStringBuilder(&sb);
    return out;
}

TEST(DapJson, Writers) {
    EXPECT_EQ(
        Written([](StringBuilder* sb) { WriteJsonString(sb, "a\"b\\c\b\t\n\f\r\x01\x1f é"); }),
        "\"a\\\"b\\\\c\\b\\t\\n\\f\\r\\u0001\\u001F é\"");
    EXPECT_EQ(Written([](StringBuilder* sb) { WriteJsonString(sb, nullptr); }), "\"\"");
    EXPECT_EQ(Written([](StringBuilder* sb) { WriteJsonStringMember(sb, "k", "v"); }),
              "\"k\":\"v\"");
    EXPECT_EQ(Written([](StringBuilder* sb) { WriteJsonBoolMember(sb, "b", 0); }), "\"b\":false");
    struct Case {
        double number;
        const char* text;
    };
    // JSON has no spelling for NaN or infinity, so they are written as 0, which keeps the message
    // parseable.
    const Case numbers[] = {
        {3, "3"},        {2.5, "2.5"},     {1e20, "1e+20"}, {NAN, "0"},
        {HUGE_VAL, "0"}, {-HUGE_VAL, "0"}, {-7, "-7"},      {1e15, "1000000000000000"}};
    for (const Case& c : numbers) {
        StringBuilder sb;
        InitStringBuilder(&sb, 16);
        WriteJsonNumberMember(&sb, "n", c.number);
        EXPECT_EQ(std::string(sb.data, sb.length), std::string("\"n\":") + c.text) << c.text;
        FreeStringBuilder(&sb);
    }
}

}  // namespace
}  // namespace pelkor
