// Parser behaviour checked on the tree or the error output: parameter masks,
// enum values, imports, the error-line format with colour and quiet switches,
// the nesting limit and the token descriptions in messages.
#include <gtest/gtest.h>

#include <string>

#include "core/log.h"
#include "core/value.h"
#include "frontend/parser.h"
#include "parse_util.h"

// These tests read the styled forms of the log from a captured stream, which
// is no terminal: it is taken as one.
static const bool kStreamStyled = (pelkor::SetLogStreamStyled(1), true);

namespace pelkor {
namespace {

using test::FirstDeclaration;
using test::Parsed;
using test::ParseInto;

// Only `?` makes a parameter optional: a required parameter that accepts any
// value carries every bit except PARAM_OPTIONAL, an optional one has it set.
TEST(Parameters, OnlyTheQuestionMarkMakesAParameterOptional) {
    Parsed parsed;
    ParseInto(
        &parsed,
        "fn g(a, b?, c: any, d?: any, e: Shape, f?: Shape, h: int, i?: int|nil, j: [any]) {}");
    ASSERT_FALSE(parsed.hadError) << parsed.errors;
    const FunctionNode& f = FirstDeclaration(parsed)->function;
    // Stops the test here on a wrong count, because the loop below indexes nine entries in each
    // parallel array.
    ASSERT_EQ(f.paramCount, 9);
    // One mask per parameter, in source order. The optional bit is 0x10000000, so a required
    // untyped `a` gives 0xEFFFFFFF and `b?` gives 0xFFFFFFFF. For `i?: int|nil` the bits are int
    // 0x8, nil 0x1 and the optional bit, together 0x10000009: accepting nil does not set the
    // optional bit, the `?` does.
    const uint32_t expected[] = {0xEFFFFFFF, 0xFFFFFFFF, 0xEFFFFFFF, 0xFFFFFFFF, 0xEFFFFFFF,
                                 0xFFFFFFFF, 0x8,        0x10000009, 0xFFFF};
    for (int i = 0; i < 9; i++) {
        EXPECT_EQ(uint32_t(f.paramTypes[i]), expected[i]) << f.paramNames[i];
        bool optional = (uint32_t(f.paramTypes[i]) & PARAM_OPTIONAL) != 0;
        // Indices of the parameters written with `?` in the source above: b, d, f and i.
        bool written = i == 1 || i == 3 || i == 5 || i == 7;
        EXPECT_EQ(optional, written) << f.paramNames[i];
    }
    // The mask of a class-typed parameter is the same as that of an untyped one, so the class name
    // has to be kept beside it.
    EXPECT_STREQ(f.paramTypeNames[4], "Shape");
    EXPECT_STREQ(f.paramTypeNames[5], "Shape");
    EXPECT_EQ(f.paramTypeNames[2], nullptr);  // `any` is not a class name

    // Two parameters, the second optional: exactly one is required.
    Parsed two;
    ParseInto(&two, "fn h(a, b?) {}");
    const FunctionNode& h = FirstDeclaration(two)->function;
    int required = 0;
    for (int i = 0; i < h.paramCount; i++)
        required += (uint32_t(h.paramTypes[i]) & PARAM_OPTIONAL) == 0;
    EXPECT_EQ(required, 1);

    // Arrow functions must produce the same masks as named ones; here the function node is the
    // initializer of the constant.
    Parsed lambda;
    ParseInto(&lambda, "const L = fn(x, y?) => x;");
    const FunctionNode& l = FirstDeclaration(lambda)->constDecl.initializer->function;
    EXPECT_EQ(uint32_t(l.paramTypes[0]), 0xEFFFFFFFu);
    EXPECT_EQ(uint32_t(l.paramTypes[1]), 0xFFFFFFFFu);
}

// Checks the two name lookups separately, then the masks the parser builds from written types. In
// the annotation column -1 accepts any value, which is also the result for names that are no
// builtin type, such as `Point`. `Int` lands there too, so the lookup is case-sensitive. In the
// cast column 0 means the name gives no cast type.
TEST(TypeNames, TablesAndUnions) {
    struct Case {
        const char* name;
        int32_t annotation;
        int32_t cast;
    };
    const Case cases[] = {
        {"any", -1, 0},
        {"unknown", 0, 0},
        {"number", 0xC, 0},
        {"nil", 0x1, 0},
        {"bool", 0x80, 0x80},
        {"int", 0x8, 0x8},
        {"u64", 0x8, 0x8},
        {"i8", 0x8, 0x8},
        {"float", 0x4, 0x4},
        {"char", 0x2, 0x2},
        {"string", 0x10, 0x10},
        {"array", 0x40, 0x40},
        {"object", 0x20, 0x20},
        {"block", 0x100, 0x100},
        {"fiber", 0x400000, 0},
        {"class", 0x1000000, 0x1000000},
        {"instance", 0x2000000, 0x2000000},
        {"module", 0x40000, 0},
        {"stream", 0x4000000, 0x4000000},
        {"exception", 0x80000, 0},
        {"fn", 0x930000, 0},
        {"ptr", 0x200000, 0},
        {"pointer", 0x200000, 0},
        {"Point", -1, 0},
        {"Int", -1, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TypeMaskFromName(c.name), c.annotation) << c.name;
        EXPECT_EQ(CastTypeFromName(c.name), c.cast) << c.name;
    }
    // A null name gives 0 from both lookups, unlike a class name, which gives -1 as an annotation.
    EXPECT_EQ(TypeMaskFromName(nullptr), 0);
    EXPECT_EQ(CastTypeFromName(nullptr), 0);

    struct Written {
        const char* type;
        int32_t mask;
    };
    // A union ORs its members: `int|string` is 0x8 | 0x10 = 0x18. An array type ORs the array bit
    // 0x40 with its element: `[int]` is 0x48, and so is `[[int]]`, since the depth is not kept in
    // the mask. `[any]` gives 0xFFFF, not -1.
    const Written written[] = {
        {"int|string", 0x18}, {"int|nil", 0x9}, {"[int]", 0x48}, {"[any]", 0xFFFF},
        {"[[int]]", 0x48},    {"fn", 0x930000}, {"nil", 0x1},    {"[string]|nil", 0x51},
    };
    for (const Written& w : written) {
        Parsed parsed;
        // The initializer stays `1` even for types such as `nil`: the parser records the declared
        // type without checking the value against it.
        ParseInto(&parsed, std::string("const X: ") + w.type + " = 1;");
        ASSERT_FALSE(parsed.hadError) << w.type << parsed.errors;
        EXPECT_EQ(FirstDeclaration(parsed)->constDecl.declaredType, w.mask) << w.type;
    }
}

TEST(Enums, ValuesFollowTheCounter) {
    Parsed parsed;
    // A member without a value takes the previous value plus one, so K is 6 after B = 5 and F is 0
    // after D = -1. G and H are the two ends of the range; the digits of G alone are one more than
    // INT32_MAX, so its sign has to count in the range check.
    ParseInto(&parsed, "enum E { A, B = 5, K, D = -1, F, G = -2147483648, H = 2147483647 }");
    ASSERT_FALSE(parsed.hadError) << parsed.errors;
    const EnumNode& e = FirstDeclaration(parsed)->enumDecl;
    const int32_t values[] = {0, 5, 6, -1, 0, INT32_MIN, INT32_MAX};
    ASSERT_EQ(e.count, 7);
    for (int i = 0; i < 7; i++) EXPECT_EQ(e.memberValues[i], values[i]) << e.memberNames[i];
}

TEST(Enums, TheImplicitCounterMayNotLeaveTheI32Range) {
    Parsed parsed;
    // After A the counter would be 2147483648, which no longer fits. The error is placed at B,
    // column 26, the member that needs the value, not at A.
    ParseInto(&parsed, "enum E { A = 2147483647, B, C }");
    EXPECT_TRUE(parsed.hadError);
    // The first line; ending the member list then leaves `, C }` to recovery.
    EXPECT_EQ(parsed.errors.substr(0, parsed.errors.find('\n') + 1),
              "\xE2\x9D\x8C Error: test.pk:1:26: Enum value out of range.\n");
    // Members read before the error stay in the tree, so A is still there with its value.
    const EnumNode& e = FirstDeclaration(parsed)->enumDecl;
    ASSERT_EQ(e.count, 1);
    EXPECT_EQ(e.memberValues[0], INT32_MAX);

    Parsed trailing;  // a trailing comma after the last value adds nothing
    ParseInto(&trailing, "enum E { A = 2147483647, }");
    EXPECT_FALSE(trailing.hadError) << trailing.errors;
}

TEST(Imports, NamesTypesAliasesAndFingerprint) {
    Parsed parsed;
    // Covers both forms in one list: A has a type and an alias, while Z has neither and gets type
    // -1 and a null alias. The call names no fingerprint, so that field stays null.
    ParseInto(&parsed, "import { A: int as B, Z } from library(\"m\", \"1.2\");");
    ASSERT_FALSE(parsed.hadError) << parsed.errors;
    const ImportNode& im = FirstDeclaration(parsed)->importDecl;
    ASSERT_EQ(im.count, 2);
    EXPECT_STREQ(im.names[0], "A");
    EXPECT_STREQ(im.aliases[0], "B");
    EXPECT_EQ(im.importTypes[0], 0x8);
    EXPECT_STREQ(im.names[1], "Z");
    EXPECT_EQ(im.aliases[1], nullptr);
    EXPECT_EQ(im.importTypes[1], -1);
    EXPECT_STREQ(im.moduleName, "m");
    EXPECT_STREQ(im.version, "1.2");
    EXPECT_EQ(im.fingerprint, nullptr);
}

TEST(ErrorLines, ColourQuietAndFileName) {
    // Drives the parser directly because ParseInto switches colour off and passes a fixed file
    // name; this case needs colour on and a null name, which is printed as `unknown`.
    const std::string source = "fn f() { x = ; }";
    Parser parser{};
    SetLogColour(true);
    testing::internal::CaptureStderr();
    InitParser(&parser, source.c_str(), nullptr);
    AstNode* root = ParseProgram(&parser);
    std::string coloured = testing::internal::GetCapturedStderr();
    EXPECT_EQ(coloured,
              "\x1b[31m\xE2\x9D\x8C Error:\x1b[0m unknown:1:14: Unexpected ';' in expression.\n");
    FreeAst(root);
    FreeParser(&parser);
    // Colour is a global switch, so it is put back off for whatever runs next.
    SetLogColour(false);

    Parser quiet{};
    // Quiet suppresses the output but not the bookkeeping: hadError must still be 1. The old
    // setting is restored before the checks, so a failed one cannot leave later tests silent.
    bool was = SetLogQuiet(true);
    testing::internal::CaptureStderr();
    InitParser(&quiet, source.c_str(), "q.pk");
    root = ParseProgram(&quiet);
    std::string nothing = testing::internal::GetCapturedStderr();
    SetLogQuiet(was);
    EXPECT_TRUE(nothing.empty()) << nothing;
    EXPECT_EQ(quiet.hadError, 1);
    FreeAst(root);
    FreeParser(&quiet);
}

TEST(ErrorLines, LongTokensAreCutAt40Bytes) {
    std::string name(45, 'n');
    Parsed parsed;
    // Two identifiers in a row make the second the unexpected token. Its 45 bytes are shown as the
    // first 40 followed by `...`.
    ParseInto(&parsed, "fn f() { a " + name + " }");
    EXPECT_NE(
        parsed.errors.find("Expected ';' after expression. Found '" + name.substr(0, 40) + "...'."),
        std::string::npos)
        << parsed.errors;

    Parsed end;
    // The source is 11 characters long, so the missing semicolon is reported at column 12, just
    // past the end. The end of the file is described in words, without quotes.
    ParseInto(&end, "const X = 1");
    EXPECT_EQ(
        end.errors,
        "\xE2\x9D\x8C Error: test.pk:1:12: Expected ';' after declaration. Found end of file.\n");
}

TEST(ErrorLines, LexerErrorIsReportedOnceEvenAsTheFirstToken) {
    Parsed parsed;
    // The bad escape sits in the very first token. The parser must not add an error of its own for
    // the token the lexer already rejected, hence a count of 1. The position is the start of the
    // string, not the backslash.
    ParseInto(&parsed, "\"\\q\";", true);
    EXPECT_EQ(parsed.errorCount, 1);
    EXPECT_EQ(parsed.errors,
              "\xE2\x9D\x8C Error: test.pk:1:1: unknown escape '\\q' - write \\\\ for a backslash, "
              "or use a raw \"\"\"...\"\"\" string\n");
}

// Builds a sum with the given number of operands, without parentheses: Chain(3) is `fn f() { x = 1
// + 1 + 1; }`. The loop starts at 1 because the first operand is already in the text.
std::string Chain(int operands) {
    std::string text = "fn f() { x = 1";
    for (int i = 1; i < operands; i++) text += " + 1";
    return text + "; }";
}

TEST(Nesting, LongChainsHitTheLimitAndStopTheParser) {
    Parsed ok;
    ParseInto(&ok, Chain(100));
    EXPECT_FALSE(ok.hadError) << ok.errors;

    Parsed deep;
    // The unfinished `fn g( ` would cause a second error if parsing went on, so a count of 1 shows
    // that it stopped.
    ParseInto(&deep, Chain(300) + " fn g( ");
    EXPECT_EQ(deep.errorCount, 1);  // the parser stops: nothing after is reported
    EXPECT_NE(deep.errors.find("Too much nesting (depth=257, limit=256)"), std::string::npos)
        << deep.errors;

    // Parentheses and the array brackets of a type count towards nesting as well; 400 and 300
    // levels are both past 256. The missing closers must not add errors.
    std::string parens(400, '(');
    Parsed nested;
    ParseInto(&nested, "const X = " + parens + ";");
    EXPECT_EQ(nested.errorCount, 1);

    std::string arrays;
    for (int i = 0; i < 300; i++) arrays += "[";
    Parsed types;
    ParseInto(&types, "const X: " + arrays + "int = 1;");
    EXPECT_EQ(types.errorCount, 1);
    EXPECT_NE(types.errors.find("Too much nesting"), std::string::npos);
}

TEST(Interpolation, HoleErrorsCountInTheMainParser) {
    Parsed parsed;
    // The hole holds `a +` with no right operand, so its expression runs out at the closing brace.
    // The position must be that of the brace in the whole source, column 17, not one counted from
    // the start of the hole.
    ParseInto(&parsed, "const X = $\"{a +}\";");
    EXPECT_TRUE(parsed.hadError);
    EXPECT_EQ(parsed.errors,
              "\xE2\x9D\x8C Error: test.pk:1:17: Unexpected end of file in expression.\n");
}

TEST(Interpolation, LineContinuationsAreDroppedForLfAndCrLf) {
    Parsed parsed;
    // A backslash and the line break after it vanish, whether that is CR LF or LF, but the two
    // spaces that begin the next line stay. Doubled braces become single ones, and with no hole
    // the result is a plain literal.
    ParseInto(&parsed, "const X = $\"a\\\r\n  b\\\nc{{}}\";");
    ASSERT_FALSE(parsed.hadError) << parsed.errors;
    const AstNode* value = FirstDeclaration(parsed)->constDecl.initializer;
    ASSERT_EQ(value->type, AST_LITERAL);
    EXPECT_STREQ(value->literal.text, "a  bc{}");
}

TEST(Script, EmptyScriptIsAnEmptyBlockWithoutErrors) {
    Parsed parsed;
    ParseInto(&parsed, "  // nothing\n", true);
    EXPECT_FALSE(parsed.hadError);
    ASSERT_NE(parsed.root, nullptr);
    EXPECT_EQ(parsed.root->type, AST_BLOCK);
    EXPECT_EQ(parsed.root->block.count, 0);
}

}  // namespace
}  // namespace pelkor
