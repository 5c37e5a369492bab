// Quoted literals of the lexer: plain strings, raw strings (verbatim and
// indented), char literals and the extent of interpolated strings.
#include <cstdio>
#include <cstring>

#include "core/string.h"
#include "core/sysmem.h"
#include "core/utf8.h"
#include "frontend/escapes.h"
#include "frontend/lexer_internal.h"

namespace pelkor {

namespace {

// Turns each literal that opens with a quote or with $" into one token. ScanStringToken counts the
// opening quotes and picks the plain or the raw path; string and char contents are decoded into a
// buffer that the token takes over, while an interpolated string is only measured. Error paths
// free any builder they have filled and still move the lexer forward, so scanning resumes behind
// the bad part.
const char* const kNewlineInString =
    "unterminated string literal (newline before closing quote); use \\n, a line continuation "
    "or \"\"\"...\"\"\"";
const char* const kEndInString = "unterminated string literal (end of input before closing quote)";
const char* const kUnterminatedRaw =
    "unterminated raw string (end of input before the closing quotes)";
const char* const kRawIndentation =
    "raw string line does not start with the closing delimiter's indentation";
const char* const kUnterminatedChar = "unterminated char literal";
const char* const kEmptyChar = "empty char literal (write '\\'' for a quote)";
const char* const kInvalidUtf8Char = "invalid UTF-8 in char literal";
const char* const kLongChar = "char literal holds more than one code point - use a string";
const char* const kRawInterpolated =
    "raw interpolated strings ($\"\"\"...\"\"\") are not supported";

// Static because ScanPlainString holds the returned pointer until the literal ends. The text is
// the same on every call, and ErrorToken copies it.
char g_tooLong[80];

const char* TooLongMessage() {
    std::snprintf(g_tooLong, sizeof g_tooLong,
                  "string literal exceeds the maximum length of %d bytes", MAX_STRING_LITERAL);
    return g_tooLong;
}

inline bool IsBlank(char c) { return c == ' ' || c == '\t'; }

int32_t QuoteRun(const char* s, int32_t size, int32_t i) {
    int32_t n = 0;
    while (i + n < size && s[i + n] == '"') n++;
    return n;
}

// Copies the verbatim form: each CR LF becomes LF.
void AppendVerbatim(StringBuilder* sb, const char* s, int32_t start, int32_t end) {
    for (int32_t i = start; i < end; i++) {
        // Only the CR of a pair is dropped; a lone CR stays in the content.
        if (s[i] == '\r' && i + 1 < end && s[i + 1] == '\n') continue;
        AppendBuilderChar(sb, s[i]);
    }
}

// Indented form: the first line (blanks only) and the last line (the
// indentation) are dropped; every other non-blank line loses the indentation.
// Returns false when the content has another shape.  *badLine gets the
// 0-based content line of a line lacking the indentation, else -1.
bool AppendIndented(StringBuilder* sb, const char* s, int32_t start, int32_t end,
                    int32_t* badLine) {
    *badLine = -1;
    int32_t i = start;
    while (i < end && IsBlank(s[i])) i++;
    if (i < end && s[i] == '\r' && i + 1 < end && s[i + 1] == '\n') i++;
    // Text behind the opening quotes means the verbatim form. Both false returns come before
    // anything is appended, so the caller can go on with the same builder.
    if (i >= end || s[i] != '\n') return false;
    int32_t bodyStart = i + 1;
    // The walk back is sure to stop, because the line feed at i lies in the range. If that is the
    // only one, the body has no lines and nothing is appended.
    int32_t lastFeed = end - 1;
    while (s[lastFeed] != '\n') lastFeed--;
    for (int32_t j = lastFeed + 1; j < end; j++)
        if (!IsBlank(s[j])) return false;
    const char* indent = s + lastFeed + 1;
    int32_t indentLength = end - (lastFeed + 1);
    int32_t lineIndex = 1;
    bool first = true;
    for (int32_t lineStart = bodyStart; lineStart <= lastFeed; lineIndex++) {
        int32_t lineEnd = lineStart;
        while (s[lineEnd] != '\n') lineEnd++;
        int32_t next = lineEnd + 1;
        if (lineEnd > lineStart && s[lineEnd - 1] == '\r') lineEnd--;
        // Line feeds go between lines, so none follows the last. With an indentation of two
        // blanks, lines indented by 2 and 4 come out indented by 0 and 2.
        if (!first) AppendBuilderChar(sb, '\n');
        first = false;
        bool blank = true;
        for (int32_t j = lineStart; j < lineEnd; j++)
            if (!IsBlank(s[j])) blank = false;
        // Blank lines become empty and need no indentation. Other lines must repeat the closing
        // line's blanks byte for byte, so a tab does not match spaces.
        if (!blank) {
            if (lineEnd - lineStart < indentLength ||
                std::memcmp(s + lineStart, indent, size_t(indentLength)) != 0) {
                *badLine = lineIndex;
                // True despite the bad line, because false would make the caller append the
                // verbatim form. The caller frees the partly filled builder.
                return true;
            }
            AppendBuilderBytes(sb, s + lineStart + indentLength,
                               uint64_t(lineEnd - lineStart - indentLength));
        }
        lineStart = next;
    }
    return true;
}

// Only a run of exactly as many quotes as the opening one closes the literal. Opened with four,
// the content may hold three in a row, but a run of five is an error, so the content cannot end
// with a quote.
Token ScanRawString(Lexer* lexer, int32_t line, int32_t column, int32_t quotes) {
    const char* s = lexer->source;
    int32_t size = lexer->size;
    int32_t contentStart = lexer->position + quotes;
    int32_t i = contentStart;
    int32_t contentEnd = -1;
    while (i < size) {
        if (s[i] != '"') {
            i++;
            continue;
        }
        int32_t run = QuoteRun(s, size, i);
        if (run == quotes) {
            contentEnd = i;
            break;
        }
        if (run > quotes) {
            MoveLexerTo(lexer, i + run);
            char message[120];
            std::snprintf(message, sizeof message,
                          "raw string content may not contain %d consecutive quotes; open the "
                          "literal with more quotes",
                          quotes);
            return ErrorToken(lexer, message, line, column);
        }
        i += run;
    }
    if (contentEnd < 0) {
        MoveLexerTo(lexer, size);
        return ErrorToken(lexer, kUnterminatedRaw, line, column);
    }
    MoveLexerTo(lexer, contentEnd + quotes);
    StringBuilder sb;
    InitStringBuilder(&sb, uint64_t(contentEnd - contentStart) + 1);
    int32_t badLine = -1;
    if (!AppendIndented(&sb, s, contentStart, contentEnd, &badLine)) {
        AppendVerbatim(&sb, s, contentStart, contentEnd);
    }
    if (badLine >= 0) {
        FreeStringBuilder(&sb);
        // Points at the start of the offending line, although the lexer already stands behind the
        // closing quotes.
        return ErrorToken(lexer, kRawIndentation, line + badLine, 1);
    }
    // The limit applies to the finished text, after indentation and paired CRs are gone, not to
    // the source span.
    if (sb.length > uint64_t(MAX_STRING_LITERAL)) {
        FreeStringBuilder(&sb);
        return ErrorToken(lexer, TooLongMessage(), line, column);
    }
    char* text = sb.data ? sb.data : DupCStringN("", 0);
    return FinishToken(lexer, TOK_STRING, text, line, column);
}

// After the opening quote.  The common string without escapes is copied in
// one step; anything else goes through a builder.
Token ScanPlainString(Lexer* lexer, int32_t line, int32_t column) {
    const char* s = lexer->source;
    int32_t size = lexer->size;
    int32_t start = lexer->position + 1;
    int32_t i = start;
    while (i < size && s[i] != '"' && s[i] != '\\' && s[i] != '\n') i++;
    // An overlong string fails this test as well and takes the slow path, which produces the
    // error.
    if (i < size && s[i] == '"' && i - start <= MAX_STRING_LITERAL) {
        char* text = DupCStringN(s + start, size_t(i - start));
        MoveLexerTo(lexer, i + 1);
        return FinishToken(lexer, TOK_STRING, text, line, column);
    }
    StringBuilder sb;
    InitStringBuilder(&sb, uint64_t(i - start) + 64);
    const char* error = nullptr;
    i = start;
    // After a first error the loop still runs to the closing quote without appending, so the
    // literal gives one error token and its tail is not read as code.
    while (true) {
        if (i >= size) {
            MoveLexerTo(lexer, size);
            FreeStringBuilder(&sb);
            return ErrorToken(lexer, error ? error : kEndInString, line, column);
        }
        char c = s[i];
        if (c == '"') break;
        if (c == '\n') {
            MoveLexerTo(lexer, i);
            FreeStringBuilder(&sb);
            return ErrorToken(lexer, error ? error : kNewlineInString, line, column);
        }
        if (c == '\\') {
            if (i + 1 >= size) {
                i = size;
                continue;
            }
            char next = s[i + 1];
            // Skipping both bytes keeps an escaped quote from ending the literal.
            if (error) {
                i += 2;
            } else if (next == '\n') {
                // A backslash before a line end joins the lines and adds nothing; below, CR LF
                // counts as one line end.
                i += 2;
            } else if (next == '\r') {
                i += (i + 2 < size && s[i + 2] == '\n') ? 3 : 2;
            } else {
                const char* escapeError = nullptr;
                int consumed = ScanEscape(s, size, i + 1, &sb, 0, &escapeError);
                if (escapeError) error = escapeError;
                i += 1 + consumed;
            }
        } else {
            if (!error) AppendBuilderChar(&sb, c);
            i++;
        }
        if (!error && sb.length > uint64_t(MAX_STRING_LITERAL)) error = TooLongMessage();
    }
    MoveLexerTo(lexer, i + 1);
    if (error || !sb.data) {
        FreeStringBuilder(&sb);
        return ErrorToken(lexer, error ? error : kEndInString, line, column);
    }
    return FinishToken(lexer, TOK_STRING, sb.data, line, column);
}

// Skips to the next LF, CR or quote and consumes a quote.
int32_t SkipCharRest(const char* s, int32_t size, int32_t i) {
    while (i < size && s[i] != '\n' && s[i] != '\r' && s[i] != '\'') i++;
    if (i < size && s[i] == '\'') i++;
    return i;
}

inline bool EndsLine(const char* s, int32_t size, int32_t i) {
    return i >= size || s[i] == '\n' || s[i] == '\r';
}

}  // namespace

// Two quotes are an empty string only because a third would have been counted. Six in a row open a
// raw string that needs six to close.
Token ScanStringToken(Lexer* lexer, int32_t line, int32_t column) {
    int32_t quotes = QuoteRun(lexer->source, lexer->size, lexer->position);
    if (quotes >= 3) return ScanRawString(lexer, line, column, quotes);
    if (quotes == 2) {
        MoveLexerTo(lexer, lexer->position + 2);
        return FinishToken(lexer, TOK_STRING, DupCStringN("", 0), line, column);
    }
    return ScanPlainString(lexer, line, column);
}

Token ScanCharLiteral(Lexer* lexer, int32_t line, int32_t column) {
    const char* s = lexer->source;
    int32_t size = lexer->size;
    int32_t i = lexer->position + 1;
    if (EndsLine(s, size, i)) {
        MoveLexerTo(lexer, i);
        return ErrorToken(lexer, kUnterminatedChar, line, column);
    }
    if (s[i] == '\'') {
        i++;
        // Swallows the third quote of ''' so that it does not open another char literal.
        if (i < size && s[i] == '\'') i++;
        MoveLexerTo(lexer, i);
        return ErrorToken(lexer, kEmptyChar, line, column);
    }
    StringBuilder sb;
    InitStringBuilder(&sb, 8);
    const char* error = nullptr;
    if (s[i] == '\\') {
        if (EndsLine(s, size, i + 1)) {
            MoveLexerTo(lexer, i + 1);
            FreeStringBuilder(&sb);
            return ErrorToken(lexer, kUnterminatedChar, line, column);
        }
        i += 1 + ScanEscape(s, size, i + 1, &sb, 1, &error);
    } else {
        uint32_t codePoint = 0;
        int n = 0;
        // A code point may take several bytes; é adds two. On invalid input i stays where it is
        // and SkipCharRest finds the place to resume.
        if (DecodeUtf8Strict(reinterpret_cast<const uint8_t*>(s + i), size_t(size - i), &codePoint,
                             &n)) {
            AppendBuilderBytes(&sb, s + i, uint64_t(n));
            i += n;
        } else {
            error = kInvalidUtf8Char;
        }
    }
    if (!error) {
        if (i < size && s[i] == '\'') {
            MoveLexerTo(lexer, i + 1);
            char* text = sb.data ? sb.data : DupCStringN("", 0);
            return FinishToken(lexer, TOK_CHAR, text, line, column);
        }
        // For 'ab' the index stands on b after one code point, so the literal is too long; for 'a
        // at a line end the quote is missing.
        error = EndsLine(s, size, i) ? kUnterminatedChar : kLongChar;
    }
    FreeStringBuilder(&sb);
    MoveLexerTo(lexer, SkipCharRest(s, size, i));
    return ErrorToken(lexer, error, line, column);
}

Token ScanInterpolatedToken(Lexer* lexer, int32_t line, int32_t column) {
    const char* s = lexer->source;
    int32_t size = lexer->size;
    int32_t contentStart = lexer->position + 2;
    // Counts from the quote behind the '$'. $"" has only two and goes on as an ordinary
    // interpolated string.
    if (QuoteRun(s, size, lexer->position + 1) >= 3) {
        int32_t i = lexer->position + 4;
        while (i < size && !(s[i] == '"' && QuoteRun(s, size, i) >= 3)) i++;
        MoveLexerTo(lexer, i < size ? i + 3 : size);
        return ErrorToken(lexer, kRawInterpolated, line, column);
    }
    const char* error = nullptr;
    int32_t errorPosition = size;
    int closing =
        ScanInterpolatedString(s, size, contentStart, nullptr, 0, nullptr, &error, &errorPosition);
    if (closing >= 0) {
        MoveLexerTo(lexer, closing + 1);
        // The token has no text, so its content has to be read from the source through its
        // offsets.
        return FinishToken(lexer, TOK_INTERPOLATED, nullptr, line, column);
    }
    // Resume after the literal's apparent closing quote when the problem lies
    // before it, so one bad hole does not turn the rest of the line into code.
    int32_t target = errorPosition;
    // Looks for the first unescaped quote on the line. With the error at offset 6, a quote at 10
    // makes scanning resume at 11; a quote at 4 lies before the error and is ignored, so scanning
    // resumes at 6.
    for (int32_t i = contentStart; i < size && s[i] != '\n'; i++) {
        if (s[i] == '\\') {
            i++;
            continue;
        }
        if (s[i] == '"') {
            if (i >= errorPosition) target = i + 1;
            break;
        }
    }
    MoveLexerTo(lexer, target);
    return ErrorToken(lexer, error, line, column);
}

}  // namespace pelkor
