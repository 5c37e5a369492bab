// Token-level tests of the lexer: literal forms, lexer errors with their exact
// text and position, operators, keywords, comments, the byte-order mark and the
// bidirectional-control check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frontend/lexer.h"

namespace pelkor {
namespace {

// Source text goes through LexAll, which runs the lexer up to TOK_EOF and copies each token into a
// Lexed, so the checks can work on plain values after the tokens are freed. Two parameter tables
// cover single literals and error messages; the remaining tests compare sequences of kinds,
// positions and limits. The tests of repeated end of input and of a lexer confined to a window
// call NextToken themselves, because LexAll stops at the first TOK_EOF and starts with InitLexer.
struct Lexed {
    int32_t kind;
    int32_t keyword;
    std::string text;
    bool hasText;
    int32_t line, column, endLine, endColumn, startOffset, endOffset;
};

// The result includes the final TOK_EOF, so a source of one token gives two entries. The lexer
// gets a bare pointer into source, which has to stay alive for the whole loop.
std::vector<Lexed> LexAll(const std::string& source, bool keepComments = false) {
    Lexer lexer{};
    InitLexer(&lexer, source.c_str());
    lexer.keepComments = keepComments;
    std::vector<Lexed> out;
    // The bound keeps a lexer that stops advancing from hanging the test run; a source with more
    // than 1000 tokens would be cut off without TOK_EOF.
    for (int guard = 0; guard < 1000; guard++) {
        Token t = NextToken(&lexer);
        // A null text is stored as "" and hasText keeps the difference: the literal "" has an
        // empty text, an operator has none. The copy must come before FreeToken, which resets the
        // pointer to null, as the check below it confirms.
        out.push_back({t.kind, t.keyword, t.text ? t.text : "", t.text != nullptr, t.line, t.column,
                       t.endLine, t.endColumn, t.startOffset, t.endOffset});
        FreeToken(&t);
        EXPECT_EQ(t.text, nullptr);
        if (out.back().kind == TOK_EOF) break;
    }
    return out;
}

struct LiteralCase {
    const char* source;
    int32_t kind;
    const char* text;  // null: the token has no text
};

class LiteralForms : public testing::TestWithParam<LiteralCase> {};

// Each source must be one token from its first to its last byte. Requiring exactly two entries
// catches a literal that was split, and the end offset catches one that stopped early.
TEST_P(LiteralForms, GiveOneTokenWithText) {
    const LiteralCase& c = GetParam();
    auto tokens = LexAll(c.source);
    ASSERT_EQ(tokens.size(), 2u) << c.source;
    EXPECT_EQ(tokens[0].kind, c.kind) << c.source << " / " << tokens[0].text;
    EXPECT_EQ(tokens[0].hasText, c.text != nullptr) << c.source;
    if (c.text) {
        EXPECT_EQ(tokens[0].text, c.text) << c.source;
    }
    EXPECT_EQ(tokens[0].line, 1);
    EXPECT_EQ(tokens[0].column, 1);
    EXPECT_EQ(tokens[0].startOffset, 0);
    EXPECT_EQ(tokens[0].endOffset, int32_t(std::string(c.source).size())) << c.source;
    EXPECT_EQ(tokens[1].kind, TOK_EOF);
}

// Number texts lose their '_' but keep prefix and case, so "0x_FF" gives "0xFF". Raw strings drop
// the first line break, the closing line and its indentation, and turn CR LF into LF. With a
// closing indentation of two blanks, "  x" becomes "x" and the line of three blanks becomes empty,
// not one blank, which gives "x\n". A longer opening run of quotes lets shorter runs stand in the
// content. 1e-400 passes as a float, although 1e309 is an error.
INSTANTIATE_TEST_SUITE_P(
    Table, LiteralForms,
    testing::Values(
        LiteralCase{"12345", TOK_INT, "12345"}, LiteralCase{"007", TOK_INT, "007"},
        LiteralCase{"1_000_000", TOK_INT, "1000000"}, LiteralCase{"0xFF_FF", TOK_INT, "0xFFFF"},
        LiteralCase{"0x_FF", TOK_INT, "0xFF"}, LiteralCase{"0Xab", TOK_INT, "0Xab"},
        LiteralCase{"0b1010", TOK_INT, "0b1010"}, LiteralCase{"0o17", TOK_INT, "0o17"},
        LiteralCase{"1.5", TOK_FLOAT, "1.5"}, LiteralCase{"1_0.2_5", TOK_FLOAT, "10.25"},
        LiteralCase{"1e5", TOK_FLOAT, "1e5"}, LiteralCase{"2.5E-3", TOK_FLOAT, "2.5E-3"},
        LiteralCase{"1e+1_0", TOK_FLOAT, "1e+10"}, LiteralCase{"1e-400", TOK_FLOAT, "1e-400"},
        LiteralCase{"'a'", TOK_CHAR, "a"}, LiteralCase{"'\\n'", TOK_CHAR, "\n"},
        LiteralCase{"'\\0'", TOK_CHAR, ""}, LiteralCase{"'\\''", TOK_CHAR, "'"},
        LiteralCase{"'\xC3\xA9'", TOK_CHAR, "\xC3\xA9"},
        LiteralCase{"'\\xFF'", TOK_CHAR, "\xC3\xBF"},
        LiteralCase{"'\\u{1F600}'", TOK_CHAR, "\xF0\x9F\x98\x80"},
        LiteralCase{"\"\"", TOK_STRING, ""}, LiteralCase{"\"plain\"", TOK_STRING, "plain"},
        LiteralCase{"\"a\\tb\\\"c\\\\\"", TOK_STRING, "a\tb\"c\\"},
        LiteralCase{"\"x\\\n  y\"", TOK_STRING, "x  y"},
        LiteralCase{"\"x\\\r\ny\"", TOK_STRING, "xy"},
        LiteralCase{"\"\\xFF\\uD800\"", TOK_STRING, "\xFF\xEF\xBF\xBD"},
        LiteralCase{"\"\"\"raw \\n \"\" \"\"\"", TOK_STRING, "raw \\n \"\" "},
        LiteralCase{"\"\"\"a\r\nb\"\"\"", TOK_STRING, "a\nb"},
        LiteralCase{"\"\"\"\n    a\n    \"\"\"", TOK_STRING, "a"},
        LiteralCase{"\"\"\"  \r\n\ta\r\n\r\n\t  b\r\n\t\"\"\"", TOK_STRING, "a\n\n  b"},
        LiteralCase{"\"\"\"\n  x\n   \n  \"\"\"", TOK_STRING, "x\n"},
        LiteralCase{"\"\"\"\"\"\"a\"\"\"\"\"\"", TOK_STRING, "a"},
        LiteralCase{"\"\"\"\"a\"\"\" b\"\"\"\"", TOK_STRING, "a\"\"\" b"},
        LiteralCase{"$\"{x,-10:F2}\"", TOK_INTERPOLATED, nullptr},
        LiteralCase{"$\"a {f(\"}\")} b\"", TOK_INTERPOLATED, nullptr},
        LiteralCase{"_name9", TOK_IDENTIFIER, "_name9"}, LiteralCase{"Fn", TOK_IDENTIFIER, "Fn"},
        LiteralCase{"@", TOK_UNEXPECTED, "@"}, LiteralCase{"#", TOK_UNEXPECTED, "#"},
        LiteralCase{"\xE2\x82\xAC", TOK_UNEXPECTED, "\xE2\x82\xAC"},
        LiteralCase{"\xFF", TOK_UNEXPECTED, "\xFF"}, LiteralCase{"$", TOK_UNEXPECTED, "$"}));

struct ErrorCase {
    const char* source;
    const char* message;
    int32_t line, column;
};

class LexerErrors : public testing::TestWithParam<ErrorCase> {};

// The first error token is the one compared, and tokens before it are skipped: in "x 1e+" the
// identifier comes first and the error is at column 3.
TEST_P(LexerErrors, GiveTheMessageAtItsPosition) {
    const ErrorCase& c = GetParam();
    auto tokens = LexAll(c.source);
    ASSERT_FALSE(tokens.empty());
    size_t i = 0;
    while (i < tokens.size() && tokens[i].kind != TOK_ERROR) i++;
    // This has to be an ASSERT, because the lines below index with i, which equals the size when
    // no error token was found.
    ASSERT_LT(i, tokens.size()) << c.source;
    EXPECT_EQ(tokens[i].text, c.message) << c.source;
    EXPECT_EQ(tokens[i].line, c.line) << c.source;
    EXPECT_EQ(tokens[i].column, c.column) << c.source;
    // Messages are held to 199 bytes, so a longer new one fails here even if its text matches.
    EXPECT_LE(tokens[i].text.size(), 199u);
}

// 1025 bytes is one more than the limit. The table stores c_str() pointers into these strings, so
// they must live as long as the tests do; temporaries would leave the pointers dangling.
const std::string kLongIdentifier(1025, 'a');
const std::string kLongNumber(1025, '7');
// Must be defined after kLongNumber, since objects in one source file are initialised in order.
// The leading "x " moves the number to column 3.
const std::string kLongNumberSource = "x " + kLongNumber;

INSTANTIATE_TEST_SUITE_P(
    Table, LexerErrors,
    testing::Values(
        ErrorCase{"0x_", "misplaced '_' in numeric literal (separators must sit between digits)", 1,
                  1},
        ErrorCase{"1__0", "misplaced '_' in numeric literal (separators must sit between digits)",
                  1, 1},
        ErrorCase{"  1_", "misplaced '_' in numeric literal (separators must sit between digits)",
                  1, 3},
        ErrorCase{"1.5_", "misplaced '_' in numeric literal (separators must sit between digits)",
                  1, 1},
        ErrorCase{"\n0b102", "invalid digit in binary literal (only 0 and 1 are allowed)", 2, 1},
        ErrorCase{"0o8", "invalid digit in octal literal (only 0-7 are allowed)", 1, 1},
        ErrorCase{"0x", "numeric literal has no digits after its radix prefix", 1, 1},
        ErrorCase{"0xz", "numeric literal has no digits after its radix prefix", 1, 1},
        ErrorCase{"0x1g",
                  "invalid suffix on numeric literal (a letter or '_' glued to a number; an "
                  "exponent needs digits, e.g. 1e5)",
                  1, 1},
        ErrorCase{"1e",
                  "invalid suffix on numeric literal (a letter or '_' glued to a number; an "
                  "exponent needs digits, e.g. 1e5)",
                  1, 1},
        ErrorCase{"x 1e+",
                  "invalid suffix on numeric literal (a letter or '_' glued to a number; an "
                  "exponent needs digits, e.g. 1e5)",
                  1, 3},
        ErrorCase{"1e309", "float literal is out of range for a 64-bit float (max ~1.8e308)", 1, 1},
        ErrorCase{kLongIdentifier.c_str(), "identifier exceeds the maximum length of 1024 bytes", 1,
                  1},
        ErrorCase{kLongNumberSource.c_str(),
                  "numeric literal exceeds the maximum length of 1024 bytes", 1, 3},
        ErrorCase{"\"abc", "unterminated string literal (end of input before closing quote)", 1, 1},
        ErrorCase{"a \"ab\ncd\"",
                  "unterminated string literal (newline before closing quote); use \\n, a line "
                  "continuation or \"\"\"...\"\"\"",
                  1, 3},
        ErrorCase{"\"\\q\"",
                  "unknown escape '\\q' - write \\\\ for a backslash, or use a raw \"\"\"...\"\"\" "
                  "string",
                  1, 1},
        ErrorCase{"\"a\\q\nb\"",
                  "unknown escape '\\q' - write \\\\ for a backslash, or use a raw \"\"\"...\"\"\" "
                  "string",
                  1, 1},
        ErrorCase{"\"\\0\"",
                  "embedded NUL (\\0) in string literal - Pelkor strings cannot hold NUL, use a "
                  "Buffer for binary data",
                  1, 1},
        ErrorCase{"\"\\x00\"",
                  "embedded NUL (\\x00) in string literal - Pelkor strings cannot hold NUL, use a "
                  "Buffer for binary data",
                  1, 1},
        ErrorCase{"\"\\x4g\"", "malformed \\x escape: expected exactly two hex digits (\\x41)", 1,
                  1},
        ErrorCase{"\"\\u{}\"", "malformed \\u escape: expected \\uXXXX or \\u{1-6 hex digits}", 1,
                  1},
        ErrorCase{"\"\\u{110000}\"",
                  "malformed \\u escape: expected \\uXXXX or \\u{1-6 hex digits}", 1, 1},
        ErrorCase{"'ab'", "char literal holds more than one code point - use a string", 1, 1},
        ErrorCase{"''", "empty char literal (write '\\'' for a quote)", 1, 1},
        ErrorCase{"'", "unterminated char literal", 1, 1},
        ErrorCase{"'a\n'", "unterminated char literal", 1, 1},
        ErrorCase{"'\\", "unterminated char literal", 1, 1},
        ErrorCase{"'\\uD800'", "surrogate code point (U+D800-U+DFFF) is not a valid char", 1, 1},
        ErrorCase{"'\xC0\x80'", "invalid UTF-8 in char literal", 1, 1},
        ErrorCase{"\"\"\"abc", "unterminated raw string (end of input before the closing quotes)",
                  1, 1},
        ErrorCase{"\"\"\"\"", "unterminated raw string (end of input before the closing quotes)", 1,
                  1},
        ErrorCase{"\"\"\"a\"\"\"\"",
                  "raw string content may not contain 3 consecutive quotes; open the literal "
                  "with more quotes",
                  1, 1},
        ErrorCase{"x = \"\"\"\n    a\n  b\n    \"\"\"",
                  "raw string line does not start with the closing delimiter's indentation", 3, 1},
        ErrorCase{"a /* /* */ b",
                  "unterminated block comment (block comments nest, so every /* needs its own */)",
                  1, 3},
        ErrorCase{"/*",
                  "unterminated block comment (block comments nest, so every /* needs its own */)",
                  1, 1},
        ErrorCase{"$\"\"\"x\"\"\"", "raw interpolated strings ($\"\"\"...\"\"\") are not supported",
                  1, 1},
        ErrorCase{" $\"{}\"", "empty interpolation hole", 1, 2},
        ErrorCase{"$\"a}b\"", "unescaped '}' in interpolated string; write }} for a literal brace",
                  1, 1},
        ErrorCase{"$\"ab\n\"",
                  "unterminated interpolated string (newline before closing quote); use \\n or a "
                  "line continuation",
                  1, 1},
        ErrorCase{"a\n b \xE2\x80\xAE",
                  "bidirectional control character U+202E is not allowed in source", 2, 4},
        ErrorCase{"\xE2\x81\xA6", "bidirectional control character U+2066 is not allowed in source",
                  1, 1}));

// Where scanning goes on decides how many follow-up errors a user sees. A bad char literal or
// interpolated string is skipped through its closing quote, so the next token is the word after
// it. A plain string broken by a newline resumes on the next line: b becomes an identifier, and
// the quote left over opens a second unterminated string. "1e+" gives up only "1e", so the plus is
// still a token. An unterminated hole swallows the rest of the input.
TEST(Lexer, ErrorsResumeAtTheDocumentedPlace) {
    struct Case {
        const char* source;
        std::vector<int32_t> kinds;
    };
    const Case cases[] = {
        {"'ab' x", {TOK_ERROR, TOK_IDENTIFIER, TOK_EOF}},
        {"''' x", {TOK_ERROR, TOK_IDENTIFIER, TOK_EOF}},
        {"'\\q' x", {TOK_ERROR, TOK_IDENTIFIER, TOK_EOF}},
        {"\"a\nb\"", {TOK_ERROR, TOK_IDENTIFIER, TOK_ERROR, TOK_EOF}},
        {"$\"{} x\" y", {TOK_ERROR, TOK_IDENTIFIER, TOK_EOF}},
        {"$\"{x\ny", {TOK_ERROR, TOK_EOF}},
        {"1.", {TOK_INT, TOK_DOT, TOK_EOF}},
        {"1.e5", {TOK_INT, TOK_DOT, TOK_IDENTIFIER, TOK_EOF}},
        {"1e+", {TOK_ERROR, TOK_PLUS, TOK_EOF}},
        {"/* a /* b */ c */ x", {TOK_IDENTIFIER, TOK_EOF}},
        {"x // to the end", {TOK_IDENTIFIER, TOK_EOF}},
    };
    for (const Case& c : cases) {
        auto tokens = LexAll(c.source);
        std::vector<int32_t> kinds;
        for (const auto& t : tokens) kinds.push_back(t.kind);
        // Only the kinds are compared, including the final TOK_EOF; texts and positions are left
        // to the tables above.
        EXPECT_EQ(kinds, c.kinds) << c.source;
    }
}

TEST(Lexer, OperatorsTakeTheLongestMatch) {
    struct Case {
        const char* text;
        int32_t kind;
    };
    const Case cases[] = {
        {"==", TOK_EQ},
        {"!=", TOK_NE},
        {"<", TOK_LT},
        {">", TOK_GT},
        {"<=", TOK_LE},
        {">=", TOK_GE},
        {"=", TOK_ASSIGN},
        {"\xE2\x89\x88", TOK_APPROX},
        {"+", TOK_PLUS},
        {"-", TOK_MINUS},
        {"*", TOK_STAR},
        {"/", TOK_SLASH},
        {"%", TOK_PERCENT},
        {"^^", TOK_POWER},
        {"^", TOK_CARET},
        {"|", TOK_PIPE},
        {"&", TOK_AMP},
        {"&&", TOK_AND},
        {"||", TOK_OR},
        {"!", TOK_NOT},
        {"~", TOK_TILDE},
        {"??", TOK_COALESCE},
        {"++", TOK_INC},
        {"--", TOK_DEC},
        {"<<", TOK_SHL},
        {">>", TOK_SHR},
        {">>>", TOK_USHR},
        {"+=", TOK_PLUS_ASSIGN},
        {"-=", TOK_MINUS_ASSIGN},
        {"*=", TOK_STAR_ASSIGN},
        {"/=", TOK_SLASH_ASSIGN},
        {"%=", TOK_PERCENT_ASSIGN},
        {"^^=", TOK_POWER_ASSIGN},
        {"<<=", TOK_SHL_ASSIGN},
        {">>=", TOK_SHR_ASSIGN},
        {">>>=", TOK_USHR_ASSIGN},
        {"^=", TOK_CARET_ASSIGN},
        {"&=", TOK_AMP_ASSIGN},
        {"|=", TOK_PIPE_ASSIGN},
        {"(", TOK_LPAREN},
        {")", TOK_RPAREN},
        {"{", TOK_LBRACE},
        {"}", TOK_RBRACE},
        {"[", TOK_LBRACKET},
        {"]", TOK_RBRACKET},
        {",", TOK_COMMA},
        {".", TOK_DOT},
        {";", TOK_SEMICOLON},
        {":", TOK_COLON},
        {"?", TOK_QUESTION},
        {"=>", TOK_ARROW},
        {"?\?=", TOK_COALESCE_ASSIGN},
        {"?.", TOK_SAFE_DOT},
    };
    for (const Case& c : cases) {
        auto tokens = LexAll(c.text);
        // Two entries mean that the whole text became one operator. If ">>>=" were read as ">>"
        // and ">=", there would be three.
        ASSERT_EQ(tokens.size(), 2u) << c.text;
        EXPECT_EQ(tokens[0].kind, c.kind) << c.text;
        EXPECT_FALSE(tokens[0].hasText) << c.text;
        // The end column is one past the last byte and columns start at 1, so ">>>=" ends at 5.
        // Bytes are counted, not characters: the three-byte approximation sign ends at 4.
        EXPECT_EQ(tokens[0].endColumn, 1 + int32_t(std::string(c.text).size())) << c.text;
    }
    // Without blanks between them, operators must still end where the longest match ends, and "=>"
    // must not be taken as "=" and ">".
    auto mixed = LexAll("a>>>=b>>=c=>d");
    std::vector<int32_t> kinds;
    for (const auto& t : mixed) kinds.push_back(t.kind);
    EXPECT_EQ(kinds,
              (std::vector<int32_t>{TOK_IDENTIFIER, TOK_USHR_ASSIGN, TOK_IDENTIFIER, TOK_SHR_ASSIGN,
                                    TOK_IDENTIFIER, TOK_ARROW, TOK_IDENTIFIER, TOK_EOF}));
}

// "let" and "var" share one keyword value, so later stages cannot tell them apart by it. The words
// for logical and membership operators are tested separately below, since they give operator kinds
// and not TOK_KEYWORD.
TEST(Lexer, KeywordsAndWordOperators) {
    struct Case {
        const char* word;
        int32_t keyword;
    };
    const Case cases[] = {
        {"fn", KW_FN},
        {"let", KW_LET},
        {"var", KW_LET},
        {"for", KW_FOR},
        {"nil", KW_NIL},
        {"while", KW_WHILE},
        {"if", KW_IF},
        {"else", KW_ELSE},
        {"return", KW_RETURN},
        {"switch", KW_SWITCH},
        {"case", KW_CASE},
        {"default", KW_DEFAULT},
        {"iter", KW_ITER},
        {"from", KW_FROM},
        {"to", KW_TO},
        {"foreach", KW_FOREACH},
        {"try", KW_TRY},
        {"as", KW_AS},
        {"catch", KW_CATCH},
        {"break", KW_BREAK},
        {"continue", KW_CONTINUE},
        {"true", KW_TRUE},
        {"false", KW_FALSE},
        {"const", KW_CONST},
        {"export", KW_EXPORT},
        {"import", KW_IMPORT},
        {"class", KW_CLASS},
        {"this", KW_THIS},
        {"throw", KW_THROW},
        {"yield", KW_YIELD},
        {"async", KW_ASYNC},
        {"await", KW_AWAIT},
        {"new", KW_NEW},
        {"enum", KW_ENUM},
        {"breakpoint", KW_BREAKPOINT},
        {"static", KW_STATIC},
        {"guard", KW_GUARD},
        {"inline", KW_INLINE},
        {"super", KW_SUPER},
        {"finally", KW_FINALLY},
        {"library", KW_LIBRARY},
        {"global", KW_GLOBAL},
        {"do", KW_DO},
    };
    for (const Case& c : cases) {
        auto tokens = LexAll(c.word);
        EXPECT_EQ(tokens[0].kind, TOK_KEYWORD) << c.word;
        EXPECT_EQ(tokens[0].keyword, c.keyword) << c.word;
        EXPECT_FALSE(tokens[0].hasText) << c.word;
        // One more letter must turn the word into an identifier, which shows that whole words are
        // compared and not prefixes: "dox" is not "do" followed by "x".
        auto longer = LexAll(std::string(c.word) + "x");
        EXPECT_EQ(longer[0].kind, TOK_IDENTIFIER) << c.word;
        EXPECT_EQ(longer[0].keyword, KW_NONE) << c.word;
    }
    // Operands sit at even indexes and operators at odd ones. "and" and "or" must give the same
    // kinds as "&&" and "||", with KW_NONE as keyword, so a parser needs no second case for them.
    auto words = LexAll("a and b or c in d is e");
    auto symbols = LexAll("a && b || c");
    EXPECT_EQ(words[1].kind, TOK_AND);
    EXPECT_EQ(words[3].kind, TOK_OR);
    EXPECT_EQ(words[5].kind, TOK_IN);
    EXPECT_EQ(words[7].kind, TOK_IS);
    EXPECT_EQ(words[1].keyword, KW_NONE);
    EXPECT_EQ(symbols[1].kind, words[1].kind);
    EXPECT_EQ(symbols[3].kind, words[3].kind);
    // Keywords are case-sensitive.
    EXPECT_EQ(LexAll("Let")[0].kind, TOK_IDENTIFIER);
}

// The longest name allowed; the error table holds the same case with one byte more.
TEST(Lexer, IdentifierOf1024BytesIsAccepted) {
    std::string name(1024, 'b');
    auto tokens = LexAll(name);
    EXPECT_EQ(tokens[0].kind, TOK_IDENTIFIER);
    EXPECT_EQ(tokens[0].text, name);
}

TEST(Lexer, PositionsCountBytesLinesAndOffsets) {
    auto tokens = LexAll("a\t\"x\\\ny\" \xE2\x89\x88\n  b");
    ASSERT_EQ(tokens.size(), 5u);
    EXPECT_EQ(tokens[1].kind, TOK_STRING);
    EXPECT_EQ(tokens[1].line, 1);
    EXPECT_EQ(tokens[1].column, 3);
    EXPECT_EQ(tokens[1].endLine, 2);
    EXPECT_EQ(tokens[1].endColumn, 3);
    EXPECT_EQ(tokens[1].startOffset, 2);
    EXPECT_EQ(tokens[1].endOffset, 8);
    EXPECT_EQ(tokens[2].kind, TOK_APPROX);
    EXPECT_EQ(tokens[2].column, 4);
    // Three bytes of UTF-8 advance the column by three, from 4 to 7.
    EXPECT_EQ(tokens[2].endColumn, 7);
    EXPECT_EQ(tokens[3].line, 3);
    EXPECT_EQ(tokens[3].column, 3);
    EXPECT_EQ(tokens[4].kind, TOK_EOF);
    EXPECT_EQ(tokens[4].line, 3);
    EXPECT_EQ(tokens[4].column, 4);
    EXPECT_EQ(tokens[4].startOffset, tokens[4].endOffset);
}

TEST(Lexer, ByteOrderMarkIsSkippedAndNotCounted) {
    auto only = LexAll("\xEF\xBB\xBF");
    ASSERT_EQ(only.size(), 1u);
    EXPECT_EQ(only[0].kind, TOK_EOF);
    EXPECT_EQ(only[0].line, 1);
    EXPECT_EQ(only[0].column, 1);
    auto word = LexAll("\xEF\xBB\xBFx");
    EXPECT_EQ(word[0].kind, TOK_IDENTIFIER);
    EXPECT_EQ(word[0].column, 1);
    EXPECT_EQ(word[0].startOffset, 3);
}

// The error comes before any other token although the control stands behind x. Scanning then
// starts at the beginning of the text and treats the control as ordinary comment or string
// content. The second control, inside the string, gives no error of its own: five tokens, one of
// them an error.
TEST(Lexer, BidiControlIsReportedFirstThenTheWholeTextIsScanned) {
    auto tokens = LexAll("x // \xE2\x80\xAB in a comment\ny \"\xE2\x81\xA9\"");
    ASSERT_EQ(tokens.size(), 5u);
    EXPECT_EQ(tokens[0].kind, TOK_ERROR);
    EXPECT_EQ(tokens[0].text, "bidirectional control character U+202B is not allowed in source");
    EXPECT_EQ(tokens[0].line, 1);
    EXPECT_EQ(tokens[0].column, 6);
    EXPECT_EQ(tokens[1].kind, TOK_IDENTIFIER);
    EXPECT_EQ(tokens[1].text, "x");
    EXPECT_EQ(tokens[2].text, "y");
    EXPECT_EQ(tokens[3].kind, TOK_STRING);
    EXPECT_EQ(tokens[4].kind, TOK_EOF);
    // Columns of line 1 start after a byte-order mark, as for every token.
    auto marked = LexAll("\xEF\xBB\xBF x \xE2\x80\xAE");
    EXPECT_EQ(marked[0].kind, TOK_ERROR);
    EXPECT_EQ(marked[0].column, 4);
    // E2 80 A9 (a line separator) is not a bidi control.
    EXPECT_EQ(LexAll("\"\xE2\x80\xA9\"")[0].kind, TOK_STRING);
}

TEST(Lexer, KeepCommentsModeReturnsCommentTokens) {
    auto tokens = LexAll("a // line\n/* b\n */ c", true);
    std::vector<int32_t> kinds;
    for (const auto& t : tokens) kinds.push_back(t.kind);
    EXPECT_EQ(kinds, (std::vector<int32_t>{TOK_IDENTIFIER, TOK_LINE_COMMENT, TOK_BLOCK_COMMENT,
                                           TOK_IDENTIFIER, TOK_EOF}));
    EXPECT_FALSE(tokens[1].hasText);
    EXPECT_EQ(tokens[2].line, 2);
    EXPECT_EQ(tokens[2].endLine, 3);
}

// A caller may read past the end: each further call gives TOK_EOF again at the same column, so a
// parser that looks ahead needs no check of its own.
TEST(Lexer, EndOfInputRepeats) {
    Lexer lexer{};
    InitLexer(&lexer, "x");
    Token t = NextToken(&lexer);
    FreeToken(&t);
    for (int i = 0; i < 3; i++) {
        Token end = NextToken(&lexer);
        EXPECT_EQ(end.kind, TOK_EOF);
        EXPECT_EQ(end.column, 2);
    }
}

TEST(Lexer, SubLexerStaysInsideItsWindow) {
    const char* source = "abc + def";
    Lexer lexer{};
    // The arguments are start offset 4, end offset 7 (exclusive), then the line and column to give
    // the first byte. The window ends in the middle of "def", so the identifier must come out as
    // "d". It lies two bytes after the plus, hence column 9 + 2 = 11.
    InitSubLexer(&lexer, source, 4, 7, 5, 9);  // "+ d"
    Token plus = NextToken(&lexer);
    Token d = NextToken(&lexer);
    Token end = NextToken(&lexer);
    EXPECT_EQ(plus.kind, TOK_PLUS);
    EXPECT_EQ(plus.line, 5);
    EXPECT_EQ(plus.column, 9);
    EXPECT_EQ(d.kind, TOK_IDENTIFIER);
    EXPECT_STREQ(d.text, "d");
    EXPECT_EQ(d.column, 11);
    EXPECT_EQ(end.kind, TOK_EOF);
    FreeToken(&d);
}

// The limit counts decoded content without the quotes: 65536 bytes pass, and an escaped tab plus
// 65536 letters is one too many. Raw strings have the same limit and message.
TEST(Lexer, LongStringsAreLimitedTo65536Bytes) {
    std::string fits = "\"" + std::string(65536, 'a') + "\"";
    auto ok = LexAll(fits);
    EXPECT_EQ(ok[0].kind, TOK_STRING);
    EXPECT_EQ(ok[0].text.size(), 65536u);
    const char* tooLong = "string literal exceeds the maximum length of 65536 bytes";
    for (const std::string& source :
         {"\"" + std::string(65537, 'a') + "\" x", "\"\\t" + std::string(65536, 'a') + "\" x",
          "\"\"\"" + std::string(65537, 'a') + "\"\"\" x"}) {
        auto tokens = LexAll(source);
        // Error, x and TOK_EOF: an overlong literal is still read to its closing quote, so its
        // remaining content does not turn into further tokens.
        ASSERT_EQ(tokens.size(), 3u);
        EXPECT_EQ(tokens[0].kind, TOK_ERROR);
        EXPECT_EQ(tokens[0].text, tooLong);
        EXPECT_EQ(tokens[1].text, "x");
    }
}

}  // namespace
}  // namespace pelkor
