// The Json module: its table, the reader against the grammar (texts that must
// pass and fail), number forms, the limits, the writer's cap and keyless
// members, the skimmer at the end of its text, and merges through shared objects.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/hash.h"
#include "core/modules.h"
#include "core/object.h"
#include "core/slab.h"
#include "core/string.h"
#include "stdlib/data/json_parse.h"
#include "stdlib/data/json_path.h"
#include "stdlib/data/json_write.h"
#include "../../core/test_support.h"
#include "module_table_support.h"

namespace pelkor {
namespace {

using JsonTest = test::CoreFixture;

// Looks the member up by name and calls its handler straight from the table, so nothing here
// checks argument counts or type masks. The name must belong to the module and at most four
// arguments fit in argv. Arguments stay with the caller, which releases them after the call.
Value Call(const char* name, std::initializer_list<Value> args) {
    Value argv[4] = {};
    int n = 0;
    for (Value v : args) argv[n++] = v;
    return kJsonModule.members[FindBuiltinMember(MOD_JSON, name)].handler.fn(argv, n);
}

Value Str(const std::string& s) { return NewStringLazyHash(s.data(), uint32_t(s.size())); }

// A value that is not a string turns into a marker text, so a failed call shows up as a mismatch
// in the comparison instead of its bits being read as a string cell.
std::string Text(Value v) {
    return IsString(v) ? std::string(StringBytes(AsCell(v)), StringLength(AsCell(v)))
                       : "<not a string>";
}

// Parses exactly the bytes of s from a buffer of that size, so that a read
// past the end is caught by the sanitizers.
Value ParseExact(const std::string& s) {
    // An empty text still asks for one byte, because malloc(0) may return null and memcpy must not
    // be given a null pointer. The length passed on stays 0.
    char* copy = static_cast<char*>(std::malloc(s.size() ? s.size() : 1));
    std::memcpy(copy, s.data(), s.size());
    JsonParser p = MakeJsonParser(copy, uint32_t(s.size()));
    Value v = JsonParseText(&p);
    // The text is freed before the value goes back to the caller, so a result that still pointed
    // into the input would be read after the free and show under the sanitizers.
    std::free(copy);
    return v;
}

TEST_F(JsonTest, TableIsComplete) {
    constexpr uint32_t P = MEMBER_PURE, ANY = TYPE_ANY, STR = TYPE_STRING, BO = TYPE_BOOL,
                       AR = TYPE_ARRAY;
    // A row holds the name, the required and optional argument counts, the flags, the result mask
    // and one mask per argument. Set, Remove, Deserialize, Merge and Diff lack the pure flag.
    const test::MemberRow rows[] = {
        {"Parse", 1, 0, P, ANY, {STR}},
        {"Stringify", 1, 1, P, STR, {ANY, TYPE_BOOL | TYPE_INT}},
        {"FastSelect", 2, 0, P, ANY, {STR, STR}},
        {"Find", 2, 0, P, ANY, {STR, ANY}},
        {"Exists", 2, 0, P, BO, {STR, ANY}},
        {"IsValid", 1, 0, P, BO, {STR}},
        {"Set", 3, 0, 0, BO, {ANY, STR, ANY}},
        {"Remove", 2, 0, 0, BO, {ANY, STR}},
        {"ParseLines", 1, 0, P, AR, {STR}},
        {"StringifyLines", 1, 0, P, STR, {AR}},
        {"Canonicalize", 1, 0, P, STR, {ANY}},
        {"Deserialize", 2, 0, 0, ANY, {STR, TYPE_CLASS}},
        {"Merge", 2, 0, 0, BO, {ANY, ANY}},
        {"Diff", 2, 0, 0, ANY, {ANY, ANY}},
    };
    EXPECT_EQ(g_builtinModules[MOD_JSON], &kJsonModule);
    test::ExpectModuleTable(MOD_JSON, rows);
}

// Texts written from the grammar of RFC 8259: each must be accepted or refused.
TEST_F(JsonTest, GrammarPassesAndFails) {
    struct Case {
        const char* text;
        bool valid;
    } cases[] = {
        {"0", true},
        {"-0", true},
        {"-1.5e-3", true},
        {"1E+2", true},
        {"123.456", true},
        {"\"\"", true},
        {"\"a\\\"b\\\\c\\/d\\b\\f\\n\\r\\t\"", true},
        {"\"\\u00E9\\u20ac\"", true},
        {"\"\\ud83d\\ude00\"", true},
        {"[]", true},
        {"{}", true},
        {" \t\r\n[ 1 , [ ] , { } ]\n", true},
        {"{\"a\":{\"b\":[null,true,false]}}", true},
        {"\"\xc3\xa9\"", true},
        {"\"\xff\"", true},
        {"", false},
        {" ", false},
        {"01", false},
        {"+1", false},
        {".5", false},
        {"1.", false},
        {"1.e3", false},
        {"1e", false},
        {"-", false},
        {"0x10", false},
        {"Infinity", false},
        {"NaN", false},
        {"1e400", false},
        {"[1,]", false},
        {"[,1]", false},
        {"[1 2]", false},
        {"{\"a\":1,}", false},
        {"{\"a\" 1}", false},
        {"{a:1}", false},
        {"{'a':1}", false},
        {"\"a", false},
        {"\"\\x\"", false},
        {"\"\\u12\"", false},
        {"\"\\u0000\"", false},
        {"\"\\udc00\"", false},
        {"\"\\ud800\"", false},
        {"\"\\ud800\\u0041\"", false},
        {"\"tab\there\"", false},
        {"tru", false},
        {"nul", false},
        {"falsey", false},
        {"[1] [2]", false},
        {"[", false},
        {"{", false},
        {"]", false},
        {"\x01", false},
    };
    for (const Case& c : cases) {
        Value v = ParseExact(c.text);
        // VALUE_NONE is the parser's mark for a refused text. The release below runs on it as
        // well.
        EXPECT_EQ(v != VALUE_NONE, c.valid) << c.text;
        ReleaseValue(v);
    }
    // The length 4 is given explicitly; built from the pointer alone, the string would end at the
    // NUL and the parser would see the valid text [1].
    Value nul = ParseExact(std::string("[1]\0", 4));  // a NUL is an ordinary, refused byte
    EXPECT_EQ(nul, VALUE_NONE);
}

TEST_F(JsonTest, NumberForms) {
    // Exactly one of i and f is compared, chosen by isInt. A fraction or exponent makes a Float
    // even for a whole number, as 1e2 does. Integers stay Int up to the 64-bit limits:
    // 9223372036854775807 is an Int, and one more becomes the Float 2^63.
    struct Case {
        const char* text;
        bool isInt;
        int64_t i;
        double f;
    } cases[] = {
        {"-0", true, 0, 0},
        {"123456789012345678", true, 123456789012345678, 0},
        {"9223372036854775807", true, INT64_MAX, 0},
        {"-9223372036854775808", true, INT64_MIN, 0},
        {"9223372036854775808", false, 0, 9223372036854775808.0},
        {"1e2", false, 0, 100.0},
        {"2.5", false, 0, 2.5},
        {"-0.0", false, 0, -0.0},
        {"77777777777777777777777777", false, 0, 7.7777777777777778e25},
        {"-99999999999999999999", false, 0, -1e20},
    };
    for (const Case& c : cases) {
        Value v = ParseExact(c.text);
        // A refused text has to end the test here, since the lines below read the value as a
        // number.
        ASSERT_NE(v, VALUE_NONE) << c.text;
        EXPECT_EQ(IsInt(v), c.isInt) << c.text;
        if (c.isInt)
            EXPECT_EQ(ValueToInt(v), c.i) << c.text;
        else
            EXPECT_EQ(ValueToFloat(v), c.f) << c.text;
        ReleaseValue(v);
    }
}

TEST_F(JsonTest, DepthAndNodeLimits) {
    // 256 nested arrays are the deepest text accepted; the extra pair of brackets added below
    // makes 257 and is refused.
    std::string deep = std::string(256, '[') + "1" + std::string(256, ']');
    Value ok = ParseExact(deep);
    EXPECT_NE(ok, VALUE_NONE);
    ReleaseValue(ok);
    EXPECT_EQ(ParseExact("[" + deep + "]"), VALUE_NONE);
    // [1,2] counts five nodes: an array of n elements counts 2n + 1.
    const int fits = (MAX_JSON_NODES - 1) / 2;
    std::string many = "[";
    // One element more than fits. With a limit of 10, fits would be 4, giving 2*4 + 1 = 9 nodes,
    // and five elements would give 11, past the limit. The same holds for odd limits.
    for (int i = 0; i < fits + 1; i++) many += i ? ",0" : "0";
    many += "]";
    Value text = Str(many);
    EXPECT_TRUE(IsNil(Call("Parse", {text})));
    EXPECT_EQ(LastRaised(), int(ERR_RUNTIME));
    EXPECT_EQ(test::RaisedMessages().back(),
              "Json.Parse: input exceeds the maximum node count (MAX_JSON_NODES)");
    // The same text makes Parse raise and return nil, while IsValid answers false.
    EXPECT_EQ(Call("IsValid", {text}), VALUE_FALSE);
    ReleaseValue(text);
}

TEST_F(JsonTest, OutputPastTheCapFailsInsteadOfBeingCut) {
    // The cap is a global, so it is put back before the second call, whose 111 bytes would not fit
    // in 64, and before other tests run. The checks in between are EXPECTs, which let the test go
    // on to the line that restores it.
    const uint64_t saved = g_jsonMaxOutput;
    g_jsonMaxOutput = 64;
    Value array = NewArray(0);
    for (int i = 0; i < 40; i++) AppendToArray(array, MakeInt(i), 0);
    Value r = Call("Stringify", {array});
    EXPECT_TRUE(IsNil(r));
    EXPECT_EQ(LastRaised(), int(ERR_SIZE_LIMIT));
    g_jsonMaxOutput = saved;
    r = Call("Stringify", {array});
    EXPECT_EQ(Text(r).size(),
              111u);  // 10 one-digit and 30 two-digit numbers, 39 commas, 2 brackets
    ReleaseValue(r);
    ReleaseValue(array);
}

TEST_F(JsonTest, MembersWithoutKeyTextAreLeftOut) {
    Value o = NewObject();
    SetMember(o, NewString("named"), MakeInt(1));
    // This member is stored under a hash alone, so there is no key text to write. Both writers
    // skip it without failing and without leaving a stray comma.
    SetMemberByHash(o, HashName("no text for this key"), MakeInt(2));
    for (const char* member : {"Stringify", "Canonicalize"}) {
        Value r = Call(member, {o});
        EXPECT_EQ(Text(r), "{\"named\":1}") << member;
        ReleaseValue(r);
    }
    ReleaseValue(o);
}

TEST_F(JsonTest, SkimmingStopsAtTheEndOfTheText) {
    // Each tail breaks off inside the value of member a, in a literal, a string, an escape or a
    // number.
    for (const char* tail : {"t", "tr", "tru", "n", "nul", "f", "fals", "\"ab", "\"\\u12", "-"}) {
        std::string text = std::string("{\"a\":") + tail;
        // The buffer has exactly the text's size and no terminator, so a skimmer that looks for
        // the rest of "true" after "t" reads out of bounds and is caught.
        char* copy = static_cast<char*>(std::malloc(text.size()));
        std::memcpy(copy, text.data(), text.size());
        JsonParser p = MakeJsonParser(copy, uint32_t(text.size()));
        // The path asks for b, which the text lacks, so the value of a has to be skipped rather
        // than selected.
        JsonPath* path = CompileJsonPath("b", 1);
        EXPECT_EQ(SelectJsonPath(&p, path, 0), VALUE_NONE) << tail;
        FreeJsonPath(path);
        std::free(copy);
    }
}

TEST_F(JsonTest, MergeThroughSharedObjects) {
    // The patch x is also the target's member k, and x.k is merged into x
    // while x's own members are being walked.
    Value x = ParseExact("{\"k\":{\"z\":1,\"y\":2,\"w\":3},\"q\":2}");
    Value t = NewObject();
    // x ends up held twice, by t's member and by this test. It is therefore retained before it is
    // stored, and released on its own after t.
    RetainValue(x);
    SetMember(t, NewString("k"), x);
    // Member k merges x.k into x, which gains z, y and w during the walk; then q is copied to t.
    // The members x gained do not reach t itself: the expected text has w, y and z under k but not
    // at the top level.
    EXPECT_EQ(Call("Merge", {t, x}), VALUE_TRUE);
    // Canonicalize writes the keys in sorted order, so the expected text does not depend on the
    // order in which the merge added them.
    Value r = Call("Canonicalize", {t});
    EXPECT_EQ(Text(r),
              "{\"k\":{\"k\":{\"w\":3,\"y\":2,\"z\":1},\"q\":2,\"w\":3,\"y\":2,\"z\":1},\"q\":2}");
    ReleaseValue(r);
    // A patch that is the target changes nothing.
    EXPECT_EQ(Call("Merge", {x, x}), VALUE_TRUE);
    ReleaseValue(t);
    ReleaseValue(x);
}

TEST_F(JsonTest, PathSyntax) {
    // An empty path, "$" and "$." compile to zero segments, which differs from being malformed.
    // The doubled dot in "a..b" adds no segment. An index may go up to 2147483647, and one more
    // makes the whole path malformed.
    struct Case {
        const char* path;
        int segments;  // -1: malformed
    } cases[] = {
        {"", 0},
        {"$", 0},
        {"$.", 0},
        {"a", 1},
        {"a..b", 2},
        {"a.b[0]", 3},
        {"a['b c']", 2},
        {"a[\"k\"][2]", 3},
        {"[*].id", 2},
        {"*.x", 2},
        {"$.a[*]", 2},
        {"a[x]", -1},
        {"[-1]", -1},
        {"a[99999999999]", -1},
        {"a[2147483647]", 2},
        {"a[2147483648]", -1},
    };
    for (const Case& c : cases) {
        JsonPath* path = CompileJsonPath(c.path, uint32_t(std::strlen(c.path)));
        // A malformed path compiles to null, which is mapped to -1 here. FreeJsonPath is then
        // called with that null too.
        EXPECT_EQ(path ? path->count : -1, c.segments) << c.path;
        FreeJsonPath(path);
    }
    // Sizes are bounded as well: 4097 segments, or a single name of 8193 bytes, give null instead
    // of a shortened path.
    std::string many;
    for (int i = 0; i < 4097; i++) many += "[0]";
    EXPECT_EQ(CompileJsonPath(many.data(), uint32_t(many.size())), nullptr);
    std::string longName(8193, 'n');
    EXPECT_EQ(CompileJsonPath(longName.data(), uint32_t(longName.size())), nullptr);
}

}  // namespace
}  // namespace pelkor
