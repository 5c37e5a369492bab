// The lexer proper: blanks, comments, the bidirectional-control check,
// identifiers and keywords, numeric literals, operators and unexpected bytes.
// String, char and interpolated literals are scanned in lexer_strings.cpp.
#include "frontend/lexer.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/sysmem.h"
#include "core/utf8.h"
#include "frontend/lexer_internal.h"
#include "frontend/literal.h"

namespace pelkor {

namespace {

// Dispatches on the first byte of each token. NextToken reports a pending bidirectional-control
// error first, then skips blanks and comments, notes where the token starts and hands over to one
// scanner. A scanner finds the end with a local index, calls MoveLexerTo, which updates position,
// line and column together, and only then builds the result with FinishToken or ErrorToken. Those
// two read the token's end from the lexer, so the order matters. InitLexer or InitSubLexer must
// have run before.
const char* const kUnterminatedComment =
    "unterminated block comment (block comments nest, so every /* needs its own */)";
const char* const kBadBinaryDigit = "invalid digit in binary literal (only 0 and 1 are allowed)";
const char* const kBadOctalDigit = "invalid digit in octal literal (only 0-7 are allowed)";
const char* const kMisplacedSeparator =
    "misplaced '_' in numeric literal (separators must sit between digits)";
const char* const kNoRadixDigits = "numeric literal has no digits after its radix prefix";
const char* const kBadSuffix =
    "invalid suffix on numeric literal (a letter or '_' glued to a number; an exponent needs "
    "digits, e.g. 1e5)";
const char* const kFloatRange = "float literal is out of range for a 64-bit float (max ~1.8e308)";

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// ASCII only, so a letter such as é cannot start or continue a word and ends up in ScanUnexpected.
inline bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
inline bool IsAlnum(char c) { return IsAlpha(c) || IsDigit(c); }
inline bool IsHexDigit(char c) {
    return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Byte at position + k, or 0 past the end of the text or window.
inline char PeekByte(const Lexer* lexer, int k) {
    int32_t at = lexer->position + k;
    return at < lexer->size ? lexer->source[at] : '\0';
}

inline bool Is(const char* word, const char* candidate, size_t n) {
    return std::memcmp(word, candidate, n) == 0;
}

// For word operators kind is the operator itself; keyword differs from KW_NONE only when kind is
// TOK_KEYWORD.
struct WordKind {
    int32_t kind;
    int32_t keyword;
};

// Keywords by length; memcmp of a constant length compiles to word compares.
WordKind ClassifyWord(const char* w, int32_t n) {
    // Choosing by length first keeps each memcmp inside the word and stops prefix matches: "iffy"
    // is not compared with "if". A new keyword must go under the case of its own length.
    switch (n) {
        case 2:
            if (Is(w, "fn", 2)) return {TOK_KEYWORD, KW_FN};
            if (Is(w, "if", 2)) return {TOK_KEYWORD, KW_IF};
            if (Is(w, "to", 2)) return {TOK_KEYWORD, KW_TO};
            if (Is(w, "as", 2)) return {TOK_KEYWORD, KW_AS};
            if (Is(w, "do", 2)) return {TOK_KEYWORD, KW_DO};
            // Word operators share their kind with the symbols: "or" gives the same TOK_OR as ||,
            // and "and" the same TOK_AND as &&.
            if (Is(w, "or", 2)) return {TOK_OR, KW_NONE};
            if (Is(w, "in", 2)) return {TOK_IN, KW_NONE};
            if (Is(w, "is", 2)) return {TOK_IS, KW_NONE};
            break;
        case 3:
            // Both spellings give KW_LET and the token has no text, so only its source offsets
            // still tell them apart.
            if (Is(w, "let", 3) || Is(w, "var", 3)) return {TOK_KEYWORD, KW_LET};
            if (Is(w, "for", 3)) return {TOK_KEYWORD, KW_FOR};
            if (Is(w, "nil", 3)) return {TOK_KEYWORD, KW_NIL};
            if (Is(w, "try", 3)) return {TOK_KEYWORD, KW_TRY};
            if (Is(w, "new", 3)) return {TOK_KEYWORD, KW_NEW};
            if (Is(w, "and", 3)) return {TOK_AND, KW_NONE};
            break;
        case 4:
            if (Is(w, "else", 4)) return {TOK_KEYWORD, KW_ELSE};
            if (Is(w, "case", 4)) return {TOK_KEYWORD, KW_CASE};
            if (Is(w, "iter", 4)) return {TOK_KEYWORD, KW_ITER};
            if (Is(w, "from", 4)) return {TOK_KEYWORD, KW_FROM};
            if (Is(w, "true", 4)) return {TOK_KEYWORD, KW_TRUE};
            if (Is(w, "this", 4)) return {TOK_KEYWORD, KW_THIS};
            if (Is(w, "enum", 4)) return {TOK_KEYWORD, KW_ENUM};
            break;
        case 5:
            if (Is(w, "while", 5)) return {TOK_KEYWORD, KW_WHILE};
            if (Is(w, "break", 5)) return {TOK_KEYWORD, KW_BREAK};
            if (Is(w, "false", 5)) return {TOK_KEYWORD, KW_FALSE};
            if (Is(w, "const", 5)) return {TOK_KEYWORD, KW_CONST};
            if (Is(w, "class", 5)) return {TOK_KEYWORD, KW_CLASS};
            if (Is(w, "throw", 5)) return {TOK_KEYWORD, KW_THROW};
            if (Is(w, "yield", 5)) return {TOK_KEYWORD, KW_YIELD};
            if (Is(w, "async", 5)) return {TOK_KEYWORD, KW_ASYNC};
            if (Is(w, "await", 5)) return {TOK_KEYWORD, KW_AWAIT};
            if (Is(w, "catch", 5)) return {TOK_KEYWORD, KW_CATCH};
            if (Is(w, "super", 5)) return {TOK_KEYWORD, KW_SUPER};
            if (Is(w, "guard", 5)) return {TOK_KEYWORD, KW_GUARD};
            break;
        case 6:
            if (Is(w, "return", 6)) return {TOK_KEYWORD, KW_RETURN};
            if (Is(w, "switch", 6)) return {TOK_KEYWORD, KW_SWITCH};
            if (Is(w, "export", 6)) return {TOK_KEYWORD, KW_EXPORT};
            if (Is(w, "import", 6)) return {TOK_KEYWORD, KW_IMPORT};
            if (Is(w, "static", 6)) return {TOK_KEYWORD, KW_STATIC};
            if (Is(w, "inline", 6)) return {TOK_KEYWORD, KW_INLINE};
            if (Is(w, "global", 6)) return {TOK_KEYWORD, KW_GLOBAL};
            break;
        case 7:
            if (Is(w, "default", 7)) return {TOK_KEYWORD, KW_DEFAULT};
            if (Is(w, "foreach", 7)) return {TOK_KEYWORD, KW_FOREACH};
            if (Is(w, "finally", 7)) return {TOK_KEYWORD, KW_FINALLY};
            if (Is(w, "library", 7)) return {TOK_KEYWORD, KW_LIBRARY};
            break;
        case 8:
            if (Is(w, "continue", 8)) return {TOK_KEYWORD, KW_CONTINUE};
            break;
        case 10:
            if (Is(w, "breakpoint", 10)) return {TOK_KEYWORD, KW_BREAKPOINT};
            break;
        default:
            break;
    }
    return {TOK_IDENTIFIER, KW_NONE};
}

// Offset of the first U+202A..U+202E or U+2066..U+2069, or -1.
int32_t FindBidiControl(const char* source, int32_t size) {
    const char* p = source;
    const char* end = source + size;
    while (p < end) {
        p = static_cast<const char*>(std::memchr(p, 0xE2, size_t(end - p)));
        if (!p) return -1;
        if (end - p >= 3) {
            auto b1 = static_cast<unsigned char>(p[1]);
            auto b2 = static_cast<unsigned char>(p[2]);
            // Other characters with the same lead byte, such as the operator ≈ (E2 89 88), pass.
            if ((b1 == 0x80 && b2 >= 0xAA && b2 <= 0xAE) ||
                (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9))
                return int32_t(p - source);
        }
        p++;
    }
    return -1;
}

// Reports the control character that InitLexer found. Clearing bidiOffset makes this happen once,
// and since the position does not move, the next call scans from the same place.
Token BidiToken(Lexer* lexer) {
    int32_t offset = lexer->bidiOffset;
    lexer->bidiOffset = -1;
    // Line 1 starts where scanning starts (after a byte-order mark), so the
    // column agrees with the columns of ordinary tokens.
    int32_t line = 1;
    int32_t lineStart = lexer->position;
    for (int32_t i = 0; i < offset; i++) {
        if (lexer->source[i] == '\n') {
            line++;
            lineStart = i + 1;
        }
    }
    auto b1 = static_cast<unsigned char>(lexer->source[offset + 1]);
    auto b2 = static_cast<unsigned char>(lexer->source[offset + 2]);
    // Joins the payload bits of the three bytes: E2 81 A6 gives 0x2000 + (1 << 6) + 0x26 = U+2066.
    // FindBidiControl has checked that the last two bytes exist.
    unsigned codePoint = 0x2000 + ((b1 & 0x3Fu) << 6) + (b2 & 0x3Fu);
    char message[96];
    std::snprintf(message, sizeof message,
                  "bidirectional control character U+%04X is not allowed in source", codePoint);
    lexer->tokenStart = lexer->position;
    return ErrorToken(lexer, message, line, offset - lineStart + 1);
}

// Skips blanks and comments.  Returns true with *out set when a token (an error
// or a kept comment) must be returned instead.
bool SkipBlanksAndComments(Lexer* lexer, Token* out) {
    const char* s = lexer->source;
    while (lexer->position < lexer->size) {
        char c = s[lexer->position];
        if (c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r') {
            lexer->position++;
            lexer->column++;
        } else if (c == '\n') {
            lexer->position++;
            lexer->line++;
            lexer->column = 1;
        } else if (c == '/' && PeekByte(lexer, 1) == '/') {
            int32_t line = lexer->line, column = lexer->column;
            lexer->tokenStart = lexer->position;
            const void* lf =
                std::memchr(s + lexer->position, '\n', size_t(lexer->size - lexer->position));
            int32_t end = lf ? int32_t(static_cast<const char*>(lf) - s) : lexer->size;
            // Stops on the line feed, not behind it, so the comment token ends on its own line and
            // the next round of the loop counts the new line.
            MoveLexerTo(lexer, end);
            if (lexer->keepComments) {
                *out = FinishToken(lexer, TOK_LINE_COMMENT, nullptr, line, column);
                return true;
            }
        } else if (c == '/' && PeekByte(lexer, 1) == '*') {
            int32_t line = lexer->line, column = lexer->column;
            lexer->tokenStart = lexer->position;
            int depth = 1;
            int32_t i = lexer->position + 2;
            while (i < lexer->size) {
                if (s[i] == '/' && i + 1 < lexer->size && s[i + 1] == '*') {
                    depth++;
                    i += 2;
                } else if (s[i] == '*' && i + 1 < lexer->size && s[i + 1] == '/') {
                    i += 2;
                    if (--depth == 0) break;
                } else {
                    i++;
                }
            }
            MoveLexerTo(lexer, i);
            // The end came before the last closer. The error points at the outermost opener and
            // the remaining text is consumed.
            if (depth > 0) {
                *out = ErrorToken(lexer, kUnterminatedComment, line, column);
                return true;
            }
            if (lexer->keepComments) {
                *out = FinishToken(lexer, TOK_BLOCK_COMMENT, nullptr, line, column);
                return true;
            }
        } else {
            return false;
        }
    }
    return false;
}

Token ScanWord(Lexer* lexer, int32_t line, int32_t column) {
    const char* s = lexer->source;
    int32_t start = lexer->position;
    int32_t i = start;
    while (i < lexer->size && IsAlnum(s[i])) i++;
    MoveLexerTo(lexer, i);
    int32_t n = i - start;
    if (n > MAX_TOKEN_TEXT) {
        char message[80];
        std::snprintf(message, sizeof message, "identifier exceeds the maximum length of %d bytes",
                      MAX_TOKEN_TEXT);
        return ErrorToken(lexer, message, line, column);
    }
    WordKind word = ClassifyWord(s + start, n);
    if (word.kind != TOK_IDENTIFIER) {
        Token token = FinishToken(lexer, word.kind, nullptr, line, column);
        token.keyword = word.keyword;
        return token;
    }
    return FinishToken(lexer, TOK_IDENTIFIER, DupCStringN(s + start, size_t(n)), line, column);
}

// One run of digits and separators from i; records the separator error.
int32_t ScanDigitRun(const char* s, int32_t size, int32_t i, const char** error) {
    // Starting at false makes a leading separator or an empty run an error. In 1__2 the second '_'
    // finds afterDigit false; in 1_ the check after the loop catches it. An earlier error is kept,
    // so the first problem is the one reported.
    bool afterDigit = false;
    while (i < size && (IsDigit(s[i]) || s[i] == '_')) {
        if (s[i] == '_') {
            if (!afterDigit && !*error) *error = kMisplacedSeparator;
            afterDigit = false;
        } else {
            afterDigit = true;
        }
        i++;
    }
    if (!afterDigit && !*error) *error = kMisplacedSeparator;
    return i;
}

// Digits of a radix literal after its prefix; the prefix's 0 counts as a digit
// for the separator rule.
int32_t ScanRadixDigits(const char* s, int32_t size, int32_t i, int base, const char** error) {
    // This is what accepts 0x_FF. The checks after the loop run in order, so 0x_ reports its
    // separator and a bare 0x its lack of digits.
    bool afterDigit = true;
    int digits = 0;
    while (i < size) {
        char c = s[i];
        // Bases 2 and 8 collect any decimal digit, so 0b12 is one literal with a digit error, not
        // 0b1 followed by 2.
        bool digit = base == 16 ? IsHexDigit(c) : IsDigit(c);
        if (c == '_') {
            if (!afterDigit && !*error) *error = kMisplacedSeparator;
            afterDigit = false;
        } else if (digit) {
            if (base == 2 && c > '1' && !*error) *error = kBadBinaryDigit;
            if (base == 8 && c > '7' && !*error) *error = kBadOctalDigit;
            afterDigit = true;
            digits++;
        } else {
            break;
        }
        i++;
    }
    if (!afterDigit && !*error) *error = kMisplacedSeparator;
    if (digits == 0 && !*error) *error = kNoRadixDigits;
    return i;
}

// Finds the end of the literal while keeping only the first error, then checks the span and copies
// it without separators: 1_000 gives the text 1000, and a radix prefix stays in. Signs are
// separate tokens, and integers are not range-checked here.
Token ScanNumber(Lexer* lexer, int32_t line, int32_t column) {
    const char* s = lexer->source;
    int32_t size = lexer->size;
    int32_t start = lexer->position;
    const char* error = nullptr;
    bool isFloat = false;
    int32_t i = start;
    char prefix = i + 1 < size ? s[i + 1] : '\0';
    int base = 0;
    if (s[i] == '0') {
        if (prefix == 'x' || prefix == 'X')
            base = 16;
        else if (prefix == 'b' || prefix == 'B')
            base = 2;
        else if (prefix == 'o' || prefix == 'O')
            base = 8;
    }
    if (base) {
        i = ScanRadixDigits(s, size, i + 2, base, &error);
    } else {
        i = ScanDigitRun(s, size, i, &error);
        // The point belongs to the number only when a digit follows, so in 1.x and 1..2 it is left
        // for ScanOperator.
        if (i + 1 < size && s[i] == '.' && IsDigit(s[i + 1])) {
            isFloat = true;
            i = ScanDigitRun(s, size, i + 1, &error);
        }
        // Looks ahead with j, so i moves only when the exponent has digits. 1e5 is a float even
        // without a point; in 1e+ the index stays on 'e', which the suffix check rejects, and '+'
        // becomes the next token.
        if (i < size && (s[i] == 'e' || s[i] == 'E')) {
            int32_t j = i + 1;
            if (j < size && (s[j] == '+' || s[j] == '-')) j++;
            if (j < size && IsDigit(s[j])) {
                isFloat = true;
                i = ScanDigitRun(s, size, j, &error);
            }
        }
    }
    // Takes everything glued to the number, so 12abc is one error and not a number followed by an
    // identifier.
    if (i < size && IsAlnum(s[i])) {
        if (!error) error = kBadSuffix;
        while (i < size && IsAlnum(s[i])) i++;
    }
    MoveLexerTo(lexer, i);
    // Must come before the copy: it limits the span, separators included, to MAX_TOKEN_TEXT bytes,
    // which together with the terminator fit the buffer.
    if (i - start > MAX_TOKEN_TEXT) {
        char message[80];
        std::snprintf(message, sizeof message,
                      "numeric literal exceeds the maximum length of %d bytes", MAX_TOKEN_TEXT);
        return ErrorToken(lexer, message, line, column);
    }
    if (error) return ErrorToken(lexer, error, line, column);
    char buffer[MAX_TOKEN_TEXT + 1];
    int32_t n = 0;
    for (int32_t j = start; j < i; j++)
        if (s[j] != '_') buffer[n++] = s[j];
    buffer[n] = '\0';
    if (isFloat) {
        // errno is cleared because a successful conversion need not reset it. ERANGE can also mean
        // a value too close to zero, so only an infinite result, as for 1e999, is refused.
        errno = 0;
        double value = ParseFloatLiteral(buffer);
        if (errno == ERANGE && std::isinf(value))
            return ErrorToken(lexer, kFloatRange, line, column);
    }
    return FinishToken(lexer, isFloat ? TOK_FLOAT : TOK_INT, DupCStringN(buffer, size_t(n)), line,
                       column);
}

// One table row. The length counts bytes, so the single character ≈ has length 3.
struct Operator {
    const char* text;
    int32_t length;
    int32_t kind;
};

// Longest match first within each leading byte.
constexpr Operator kOperators[] = {
    {">>>=", 4, TOK_USHR_ASSIGN},
    {"\xE2\x89\x88", 3, TOK_APPROX},
    {"?\?=", 3, TOK_COALESCE_ASSIGN},
    {"^^=", 3, TOK_POWER_ASSIGN},
    {"<<=", 3, TOK_SHL_ASSIGN},
    {">>>", 3, TOK_USHR},
    {">>=", 3, TOK_SHR_ASSIGN},
    {"==", 2, TOK_EQ},
    {"!=", 2, TOK_NE},
    {"<=", 2, TOK_LE},
    {">=", 2, TOK_GE},
    {"=>", 2, TOK_ARROW},
    {"&&", 2, TOK_AND},
    {"||", 2, TOK_OR},
    {"??", 2, TOK_COALESCE},
    {"?.", 2, TOK_SAFE_DOT},
    {"++", 2, TOK_INC},
    {"--", 2, TOK_DEC},
    {"+=", 2, TOK_PLUS_ASSIGN},
    {"-=", 2, TOK_MINUS_ASSIGN},
    {"*=", 2, TOK_STAR_ASSIGN},
    {"/=", 2, TOK_SLASH_ASSIGN},
    {"%=", 2, TOK_PERCENT_ASSIGN},
    {"^=", 2, TOK_CARET_ASSIGN},
    {"&=", 2, TOK_AMP_ASSIGN},
    {"|=", 2, TOK_PIPE_ASSIGN},
    {"^^", 2, TOK_POWER},
    {"<<", 2, TOK_SHL},
    {">>", 2, TOK_SHR},
    {"!", 1, TOK_NOT},
    {"%", 1, TOK_PERCENT},
    {"&", 1, TOK_AMP},
    {"(", 1, TOK_LPAREN},
    {")", 1, TOK_RPAREN},
    {"*", 1, TOK_STAR},
    {"+", 1, TOK_PLUS},
    {",", 1, TOK_COMMA},
    {"-", 1, TOK_MINUS},
    {".", 1, TOK_DOT},
    {"/", 1, TOK_SLASH},
    {":", 1, TOK_COLON},
    {";", 1, TOK_SEMICOLON},
    {"<", 1, TOK_LT},
    {"=", 1, TOK_ASSIGN},
    {">", 1, TOK_GT},
    {"?", 1, TOK_QUESTION},
    {"[", 1, TOK_LBRACKET},
    {"]", 1, TOK_RBRACKET},
    {"^", 1, TOK_CARET},
    {"{", 1, TOK_LBRACE},
    {"|", 1, TOK_PIPE},
    {"}", 1, TOK_RBRACE},
    {"~", 1, TOK_TILDE},
};

// The first matching row wins, so the table order decides: with >> ahead of >>>, the input >>>
// would be split. Without a match the lexer is left as it was. At least one unread byte is
// required, which NextToken ensures.
bool ScanOperator(Lexer* lexer, int32_t line, int32_t column, Token* out) {
    const char* s = lexer->source + lexer->position;
    int32_t available = lexer->size - lexer->position;
    for (const Operator& op : kOperators) {
        // Testing the length first avoids reading past the text or window: with only >>> left, the
        // row for >>>= is skipped and >>> matches.
        if (op.length <= available && s[0] == op.text[0] &&
            std::memcmp(s, op.text, size_t(op.length)) == 0) {
            MoveLexerTo(lexer, lexer->position + op.length);
            *out = FinishToken(lexer, op.kind, nullptr, line, column);
            return true;
        }
    }
    return false;
}

Token ScanUnexpected(Lexer* lexer, int32_t line, int32_t column) {
    const auto* p = reinterpret_cast<const uint8_t*>(lexer->source + lexer->position);
    uint32_t codePoint = 0;
    int n = 0;
    // A valid multi-byte character becomes one token instead of one per byte; for malformed UTF-8
    // a single byte is taken, so the lexer still advances.
    if (!DecodeUtf8Strict(p, size_t(lexer->size - lexer->position), &codePoint, &n)) n = 1;
    char* text = DupCStringN(lexer->source + lexer->position, size_t(n));
    MoveLexerTo(lexer, lexer->position + n);
    return FinishToken(lexer, TOK_UNEXPECTED, text, line, column);
}

}  // namespace

// A target past the end is clamped and one behind the position changes nothing. Columns count
// bytes, so a three-byte character adds 3.
void MoveLexerTo(Lexer* lexer, int32_t target) {
    if (target > lexer->size) target = lexer->size;
    const char* s = lexer->source;
    for (int32_t i = lexer->position; i < target; i++) {
        if (s[i] == '\n') {
            lexer->line++;
            lexer->column = 1;
        } else {
            lexer->column++;
        }
    }
    if (target > lexer->position) lexer->position = target;
}

// The start comes from the arguments and tokenStart, the end from the lexer's present state, so
// the lexer must already stand behind the token. Ends are exclusive: for ab at the start of a text
// endOffset is 2 and endColumn 3.
Token FinishToken(Lexer* lexer, int32_t kind, char* text, int32_t line, int32_t column) {
    Token token;
    token.kind = kind;
    token.keyword = KW_NONE;
    token.text = text;
    token.line = line;
    token.column = column;
    token.endLine = lexer->line;
    token.endColumn = lexer->column;
    token.startOffset = lexer->tokenStart;
    token.endOffset = lexer->position;
    return token;
}

Token ErrorToken(Lexer* lexer, const char* message, int32_t line, int32_t column) {
    return FinishToken(lexer, TOK_ERROR, DupCStringN(message, MAX_LEXER_MESSAGE), line, column);
}

// Skips a byte-order mark while line and column still start at 1. The whole text is searched for
// control characters up front, so one inside a comment or string is found too and reported before
// the first token. keepComments is not touched here.
void InitLexer(Lexer* lexer, const char* source) {
    lexer->source = source;
    lexer->size = int32_t(MeasureCString(source));
    const auto* bytes = reinterpret_cast<const unsigned char*>(source);
    lexer->position =
        (lexer->size >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) ? 3 : 0;
    lexer->line = 1;
    lexer->column = 1;
    lexer->bidiOffset = FindBidiControl(source, lexer->size);
}

// Offsets stay relative to the full source, so tokens from a window can be located in the
// enclosing text. The window is not searched for control characters.
void InitSubLexer(Lexer* lexer, const char* source, int32_t start, int32_t end, int32_t line,
                  int32_t column) {
    lexer->source = source;
    lexer->position = start;
    lexer->tokenStart = start;
    lexer->size = end;
    lexer->line = line;
    lexer->column = column;
    lexer->keepComments = 0;
    lexer->bidiOffset = -1;
}

Token NextToken(Lexer* lexer) {
    if (lexer->bidiOffset >= 0) return BidiToken(lexer);
    Token pending;
    if (SkipBlanksAndComments(lexer, &pending)) return pending;
    lexer->tokenStart = lexer->position;
    int32_t line = lexer->line;
    int32_t column = lexer->column;
    // Must come before the read below: in a window the byte at size belongs to the surrounding
    // text.
    if (lexer->position >= lexer->size) return FinishToken(lexer, TOK_EOF, nullptr, line, column);
    char c = lexer->source[lexer->position];
    if (IsAlpha(c)) return ScanWord(lexer, line, column);
    if (IsDigit(c)) return ScanNumber(lexer, line, column);
    if (c == '"') return ScanStringToken(lexer, line, column);
    if (c == '\'') return ScanCharLiteral(lexer, line, column);
    // A '$' without a quote goes on to ScanOperator, which has no row for it, and ends as
    // TOK_UNEXPECTED.
    if (c == '$' && PeekByte(lexer, 1) == '"') return ScanInterpolatedToken(lexer, line, column);
    Token token;
    if (ScanOperator(lexer, line, column, &token)) return token;
    return ScanUnexpected(lexer, line, column);
}

// Clearing the pointer makes a second call harmless; tokens without text are fine too, since free
// accepts null.
void FreeToken(Token* token) {
    std::free(token->text);
    token->text = nullptr;
}

}  // namespace pelkor
