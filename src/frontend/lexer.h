// The lexer: turns NUL-terminated UTF-8 source text into Tokens, one per call
// of NextToken, and the literal conversions later stages use on token texts.
// Escapes and interpolated strings are scanned in escapes.h.
#pragma once

#include <cstdint>

#include "frontend/token.h"

namespace pelkor {

// The scanner state; the first member of the parser.  It owns nothing.
struct Lexer {
    const char* source;    // whole source text (not owned)
    int32_t position;      // offset of the next unread byte
    int32_t size;          // end offset (text length, or the end of a window)
    int32_t line;          // line of the next unread byte, from 1
    int32_t column;        // column of the next unread byte, from 1
    int32_t tokenStart;    // offset where the token being scanned began
    int32_t keepComments;  // non-zero: comments come back as tokens
    int32_t bidiOffset;    // first bidirectional control character, -1 when none or reported
};

void InitLexer(Lexer* lexer, const char* source);
// A lexer over [start, end) of a text already in memory (interpolation holes).
void InitSubLexer(Lexer* lexer, const char* source, int32_t start, int32_t end, int32_t line,
                  int32_t column);
// Never fails: errors are TOK_ERROR tokens; at the end TOK_EOF on every call.
Token NextToken(Lexer* lexer);
void FreeToken(Token* token);

}  // namespace pelkor
