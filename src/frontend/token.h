// Tokens of the Pelkor lexer: token kinds, keywords and the Token record that
// the lexer hands to the parser by value.  Scanning itself is in lexer.h.
#pragma once

#include <cstdint>

namespace pelkor {

// Operators in syntax nodes are stored as these numbers; every later stage
// reads them, so the values are fixed.
enum TokenKind : int32_t {
    TOK_IDENTIFIER = 0,
    TOK_KEYWORD = 1,
    TOK_INT = 2,
    TOK_FLOAT = 3,
    TOK_CHAR = 4,
    TOK_EQ = 5,
    TOK_NE = 6,
    TOK_LT = 7,
    TOK_GT = 8,
    TOK_LE = 9,
    TOK_GE = 10,
    TOK_ASSIGN = 11,
    TOK_APPROX = 12,
    TOK_PLUS = 13,
    TOK_MINUS = 14,
    TOK_STAR = 15,
    TOK_SLASH = 16,
    TOK_PERCENT = 17,
    TOK_POWER = 18,
    TOK_CARET = 19,
    TOK_PIPE = 20,
    TOK_AMP = 21,
    TOK_AND = 22,
    TOK_OR = 23,
    TOK_NOT = 24,
    TOK_TILDE = 25,
    TOK_COALESCE = 26,
    TOK_INC = 27,
    TOK_DEC = 28,
    TOK_SHL = 29,
    TOK_SHR = 30,
    TOK_USHR = 31,
    TOK_PLUS_ASSIGN = 32,
    TOK_MINUS_ASSIGN = 33,
    TOK_STAR_ASSIGN = 34,
    TOK_SLASH_ASSIGN = 35,
    TOK_PERCENT_ASSIGN = 36,
    TOK_POWER_ASSIGN = 37,
    TOK_SHL_ASSIGN = 38,
    TOK_SHR_ASSIGN = 39,
    TOK_USHR_ASSIGN = 40,
    TOK_CARET_ASSIGN = 41,
    TOK_AMP_ASSIGN = 42,
    TOK_PIPE_ASSIGN = 43,
    TOK_LPAREN = 44,
    TOK_RPAREN = 45,
    TOK_LBRACE = 46,
    TOK_RBRACE = 47,
    TOK_LBRACKET = 48,
    TOK_RBRACKET = 49,
    TOK_COMMA = 50,
    TOK_DOT = 51,
    TOK_SEMICOLON = 52,
    TOK_COLON = 53,
    TOK_STRING = 54,
    TOK_QUESTION = 55,
    TOK_ARROW = 56,
    TOK_UNEXPECTED = 57,
    TOK_COALESCE_ASSIGN = 58,
    TOK_SAFE_DOT = 59,
    TOK_IN = 60,
    TOK_IS = 61,
    TOK_LINE_COMMENT = 62,
    TOK_BLOCK_COMMENT = 63,
    TOK_ERROR = 64,
    TOK_INTERPOLATED = 65,
    TOK_EOF = 66,
};
constexpr int TOKEN_KIND_COUNT = 67;

// Keyword ids of TOK_KEYWORD tokens.  15 means "not a keyword"; 17 and 18 are
// unused.  `and`, `or`, `in` and `is` are operator tokens, not keywords.
enum Keyword : int32_t {
    KW_FN = 0,
    KW_LET = 1,  // also `var`
    KW_FOR = 2,
    KW_NIL = 3,
    KW_WHILE = 4,
    KW_IF = 5,
    KW_ELSE = 6,
    KW_RETURN = 7,
    KW_SWITCH = 8,
    KW_CASE = 9,
    KW_DEFAULT = 10,
    KW_ITER = 11,
    KW_FROM = 12,
    KW_TO = 13,
    KW_FOREACH = 14,
    KW_NONE = 15,
    KW_TRY = 16,
    KW_AS = 19,
    KW_CATCH = 20,
    KW_BREAK = 21,
    KW_CONTINUE = 22,
    KW_TRUE = 23,
    KW_FALSE = 24,
    KW_CONST = 25,
    KW_EXPORT = 26,
    KW_IMPORT = 27,
    KW_CLASS = 28,
    KW_THIS = 29,
    KW_THROW = 30,
    KW_YIELD = 31,
    KW_ASYNC = 32,
    KW_AWAIT = 33,
    KW_NEW = 34,
    KW_ENUM = 35,
    KW_BREAKPOINT = 36,
    KW_STATIC = 37,
    KW_GUARD = 38,
    KW_INLINE = 39,
    KW_SUPER = 40,
    KW_FINALLY = 41,
    KW_LIBRARY = 42,
    KW_GLOBAL = 43,
    KW_DO = 44,
};

// Longest identifier and numeric literal, in bytes.
constexpr int MAX_TOKEN_TEXT = 1024;
// Longest string literal content after escapes, plain and raw alike.
constexpr int MAX_STRING_LITERAL = 65536;
// Longest lexer error message, in bytes (without the NUL).
constexpr int MAX_LEXER_MESSAGE = 199;

// One token.  Positions count from 1; columns count bytes.
struct Token {
    int32_t kind;         // TokenKind
    int32_t keyword;      // Keyword for TOK_KEYWORD, else KW_NONE
    char* text;           // owned: name, literal text or error message; null for
                          // operators, punctuation, comments, EOF and TOK_INTERPOLATED
    int32_t line;         // line of the first byte
    int32_t column;       // column of the first byte
    int32_t endLine;      // lexer line just after the token
    int32_t endColumn;    // lexer column just after the token
    int32_t startOffset;  // byte offset of the first byte
    int32_t endOffset;    // byte offset just past the token
};
static_assert(sizeof(Token) == 40);

}  // namespace pelkor
