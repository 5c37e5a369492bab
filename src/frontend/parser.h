// The recursive-descent parser: its state, token movement, syntax-error
// reports, the two entry points (module and script mode), and the parsing
// functions that declarations (parser_decl.cpp), statements (parser_stmt.cpp),
// expressions (parser_expr.cpp) and type names (typenames.cpp) share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frontend/ast.h"
#include "frontend/lexer.h"

namespace pelkor {

constexpr int MAX_PARSE_ERRORS = 100;
constexpr int MAX_PARSE_DEPTH = 256;
constexpr int MAX_INTERPOLATION_HOLES = 15;

struct Parser {
    Lexer lexer;           // the scanner
    Token current;         // the token being looked at
    Token previous;        // the token consumed last
    int32_t hadError;      // set by every reported error
    int32_t errorCount;    // errors counted by ReportParseError
    int32_t stopped;       // 1 once the parser gave up
    const char* fileName;  // name used in messages (not owned; may be null)
};

// The caller clears the record first.
void InitParser(Parser* parser, const char* source, const char* fileName);
void FreeParser(Parser* parser);
// A parser over [start, end) of the same source, for one interpolation hole;
// it starts at the given line and column and keeps its own error count.
void InitSubParser(Parser* parser, const char* source, int32_t start, int32_t end, int32_t line,
                   int32_t column, const char* fileName);

// Module mode: a block of declarations, or null.
AstNode* ParseProgram(Parser* parser);
// Script mode: declarations plus a generated `Main` holding the loose statements.
AstNode* ParseScript(Parser* parser);

// ---- shared by the parser's files ----

void AdvanceToken(Parser* parser);
void ExpectToken(Parser* parser, int32_t kind, const char* message);
void ExpectSemicolons(Parser* parser, const char* message);
void ReportParseError(Parser* parser, const Token* token, const char* message);
void SkipToStatementStart(Parser* parser);
bool MatchKeyword(Parser* parser, int32_t keyword);

// Helpers of the parser's files.
bool CheckKeyword(const Parser* parser, int32_t keyword);
bool Check(const Parser* parser, int32_t kind);
// Kind of the token after the current one, read on a copy of the lexer.
int32_t PeekTokenKind(const Parser* parser);
// False (after the nesting error, which stops the parser) when depth is too deep.
bool CheckDepth(Parser* parser, int depth);
void StopParser(Parser* parser);
// Turns a keyword usable as a name into an identifier token.
void KeywordAsName(Parser* parser);
// After `.`, `?.` and in object keys: any keyword or word operator is a name.
bool IsPropertyNameToken(const Parser* parser);
// Description used in messages: "end of file" or the quoted source text.
void DescribeToken(const Parser* parser, const Token* token, char* out, int size);
// A node of the given type at a token's position.
AstNode* NewNodeAt(int32_t type, const Token* token);
AstNode* NewNodeAtLine(int32_t type, int32_t line, int32_t column);
void SetEndFromPrevious(const Parser* parser, AstNode* node);
// Owned copy of the previous token's text ("" when it has none).
char* CopyPreviousText(const Parser* parser);
// Grows *array (elements of elementSize) to hold one more than count.
bool ReserveSlot(void** array, int32_t* capacity, int32_t count, size_t elementSize);
bool AppendNode(AstNode*** array, int32_t* capacity, int32_t* count, AstNode* node);

// Declarations.
bool ParseTopLevel(Parser* parser, AstNode*** list, int32_t* count, int32_t* capacity, int* ok);
AstNode* ParseFunctionDecl(Parser* parser, int depth);
void ParseParameters(Parser* parser, int depth, FunctionNode* function);
bool ParseModifier(Parser* parser, int32_t* isAsync, int32_t* isStatic, int32_t* isInline);
AstNode* ParseEnumDecl(Parser* parser, int depth);
AstNode* ParseConstDecl(Parser* parser, int depth);
AstNode* ParseGlobalDecl(Parser* parser, int depth);
AstNode* ParseVarDecl(Parser* parser, int depth, int isGlobal, int32_t line, int32_t column);
AstNode* ParseExport(Parser* parser, int depth);
AstNode* ParseClassDecl(Parser* parser, int depth);
AstNode* ParseImportDecl(Parser* parser, int depth);

// Statements.
AstNode* ParseStatement(Parser* parser, int depth);
AstNode* ParseBlock(Parser* parser, int depth);

// Expressions.
AstNode* ParseExpression(Parser* parser, int depth);
AstNode* ParseBinary(Parser* parser, int minPrecedence, int depth);
AstNode* ParseUnary(Parser* parser, int depth);
AstNode* ParsePostfix(Parser* parser, AstNode* node, int depth);
AstNode* ParsePrimary(Parser* parser, int depth);
// `$"..."`: a string literal, or String.Format of the text and the holes.
AstNode* ParseInterpolatedString(Parser* parser, int depth);
// A block with one AST_RETURN of the expression after `=>`.
AstNode* ParseArrowBody(Parser* parser, int depth);

// Type names.
int32_t ParseTypeName(Parser* parser, char** classNameOut, int depth);
int32_t ParseTypeUnion(Parser* parser, char** classNameOut, int depth);
int32_t TypeMaskFromName(const char* name);
int32_t CastTypeFromName(const char* name);

}  // namespace pelkor
