// Helpers shared by the lexer's source files (lexer.cpp, lexer_strings.cpp);
// not part of the front end's interface.
#pragma once

#include "frontend/lexer.h"

namespace pelkor {

// Moves the lexer forward to `target`, counting lines and columns on the way.
void MoveLexerTo(Lexer* lexer, int32_t target);
// A token that began at tokenStart (line, column) and ends at the lexer's
// position; takes over `text`.
Token FinishToken(Lexer* lexer, int32_t kind, char* text, int32_t line, int32_t column);
// A TOK_ERROR token holding a copy of the message (at most 199 bytes).
Token ErrorToken(Lexer* lexer, const char* message, int32_t line, int32_t column);

// Scanners called with the position on the opening character.
Token ScanStringToken(Lexer* lexer, int32_t line, int32_t column);
Token ScanCharLiteral(Lexer* lexer, int32_t line, int32_t column);
Token ScanInterpolatedToken(Lexer* lexer, int32_t line, int32_t column);

}  // namespace pelkor
