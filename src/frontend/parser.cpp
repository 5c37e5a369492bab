// The parser's frame: token movement, expected-token checks, the syntax-error
// line with its limit, error resynchronisation, node helpers, and the two entry
// points (module mode and script mode).
#include "frontend/parser.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/log.h"
#include "core/sysmem.h"

namespace pelkor {

namespace {

// Drives the parse over a two-token window: current is the token under test and previous the one
// just consumed. A caller initialises the parser, runs module or script mode, then frees the
// parser; both modes offer each item to ParseTopLevel first and differ in what they do with the
// rest. AdvanceToken moves the window and is also where lexer errors are reported. After a syntax
// error the entry loops skip to a likely statement start and go on, until too many errors or too
// deep nesting stop the parser, which from then on sees only end-of-file tokens.
Token EndToken(const Lexer* lexer) {
    Token token{};
    token.kind = TOK_EOF;
    token.keyword = KW_NONE;
    token.line = token.endLine = lexer->line;
    token.column = token.endColumn = lexer->column;
    token.startOffset = token.endOffset = lexer->position;
    return token;
}

// Keywords at which error resynchronisation stops.
bool StartsStatement(const Token& token) {
    if (token.kind != TOK_KEYWORD) return false;
    switch (token.keyword) {
        case KW_FN:
        case KW_LET:
        case KW_FOR:
        case KW_WHILE:
        case KW_IF:
        case KW_RETURN:
        case KW_SWITCH:
        case KW_ITER:
        case KW_FOREACH:
        case KW_TRY:
        case KW_BREAK:
        case KW_CONTINUE:
        case KW_CONST:
        case KW_EXPORT:
        case KW_IMPORT:
        case KW_CLASS:
        case KW_THROW:
        case KW_YIELD:
        case KW_ENUM:
        case KW_GLOBAL:
            return true;
        default:
            return false;
    }
}

bool IsModifier(const Parser* parser) {
    return CheckKeyword(parser, KW_ASYNC) || CheckKeyword(parser, KW_STATIC) ||
           CheckKeyword(parser, KW_INLINE);
}

// In statement mode only these still go to the declaration parser.
bool StartsScriptDeclaration(const Parser* parser) {
    // `fn` directly followed by `(` has no name, so it is left to the statement parser.
    if (CheckKeyword(parser, KW_FN)) return PeekTokenKind(parser) != TOK_LPAREN;
    // A modifier counts only before another keyword; `static = 1` therefore stays a statement,
    // since KeywordAsName lets `static` serve as a name.
    if (IsModifier(parser)) return PeekTokenKind(parser) == TOK_KEYWORD;
    return CheckKeyword(parser, KW_IMPORT) || CheckKeyword(parser, KW_CLASS);
}

void ReadFirstToken(Parser* parser) {
    // Fills current without shifting the window, so previous is left alone. An error token is
    // reported but remains current.
    parser->current = NextToken(&parser->lexer);
    if (parser->current.kind == TOK_ERROR) {
        ReportParseError(parser, &parser->current,
                         parser->current.text ? parser->current.text : "");
    }
}

AstNode* MakeBlock(AstNode** statements, int32_t count) {
    AstNode* block = NewNodeAtLine(AST_BLOCK, 0, 0);
    // The block takes over the array itself, not a copy, so the caller must not free or grow it
    // afterwards.
    block->block.statements = statements;
    block->block.count = count;
    return block;
}

// The generated entry point of a script: the loose statements and `return 0`.
AstNode* MakeScriptMain(AstNode** statements, int32_t count, int32_t capacity) {
    AstNode* zero = NewNodeAtLine(AST_LITERAL, 0, 0);
    zero->literal.kind = LIT_INT;
    zero->literal.text = DupCString("0");
    AstNode* ret = NewNodeAtLine(AST_RETURN, 0, 0);
    ret->returnStmt.value = zero;
    // This may move the array, so the block below must use the updated local pointer and count.
    // The caller's own pointer is stale after this function.
    AppendNode(&statements, &capacity, &count, ret);
    AstNode* main = NewNodeAtLine(AST_FUNCTION, 0, 0);
    main->function.name = DupCString("Main");
    main->function.returnType = -1;
    main->function.body = MakeBlock(statements, count);
    return main;
}

}  // namespace

// ---- token movement and checks ----

bool Check(const Parser* parser, int32_t kind) { return parser->current.kind == kind; }

bool CheckKeyword(const Parser* parser, int32_t keyword) {
    return parser->current.kind == TOK_KEYWORD && parser->current.keyword == keyword;
}

int32_t PeekTokenKind(const Parser* parser) {
    // Scanning the copy leaves the real lexer in place. A lexer error met here is not reported,
    // because AdvanceToken will meet the same token again.
    Lexer copy = parser->lexer;
    Token next = NextToken(&copy);
    FreeToken(&next);
    return next.kind;
}

void StopParser(Parser* parser) {
    parser->stopped = 1;
    // The position moves to the end before EndToken runs, because EndToken takes its offsets from
    // the lexer.
    parser->lexer.position = parser->lexer.size;
    FreeToken(&parser->current);
    parser->current = EndToken(&parser->lexer);
}

void AdvanceToken(Parser* parser) {
    // A compile error recorded outside this parser also ends the parse, at the next token step.
    if (HasCompileError() && !parser->stopped) StopParser(parser);
    Token next = NextToken(&parser->lexer);
    if (next.kind == TOK_ERROR) ReportParseError(parser, &next, next.text ? next.text : "");
    if (parser->stopped && next.kind != TOK_EOF) {
        // The report above may have been the one that gave up.
        FreeToken(&next);
        next = EndToken(&parser->lexer);
    }
    // Tokens are moved by plain assignment, so each text keeps one owner: the old previous is
    // freed, current becomes previous, and next becomes current. Freeing anything else here would
    // leave a dangling text.
    FreeToken(&parser->previous);
    parser->previous = parser->current;
    parser->current = next;
}

bool MatchKeyword(Parser* parser, int32_t keyword) {
    if (!CheckKeyword(parser, keyword)) return false;
    AdvanceToken(parser);
    return true;
}

void DescribeToken(const Parser* parser, const Token* token, char* out, int size) {
    if (token->kind == TOK_EOF) {
        std::snprintf(out, size_t(size), "end of file");
        return;
    }
    int length = token->endOffset - token->startOffset;
    // printf treats a negative precision as if none were given, which would print the rest of the
    // source.
    if (length < 0) length = 0;
    // The quoted text is taken from the source by offsets, at most 40 bytes of it. With "...", two
    // quotes and the terminator that makes 46 bytes, which fits the 64-byte buffer in ExpectToken.
    bool cut = length > 40;
    std::snprintf(out, size_t(size), "'%.*s%s'", cut ? 40 : length,
                  parser->lexer.source + token->startOffset, cut ? "..." : "");
}

void ExpectToken(Parser* parser, int32_t kind, const char* message) {
    if (parser->current.kind == kind) {
        AdvanceToken(parser);
        return;
    }
    // The unexpected token is reported but not consumed, and the caller gets no result. It carries
    // on from the same token, and the failure shows only in hadError.
    char found[64];
    DescribeToken(parser, &parser->current, found, sizeof found);
    char text[320];
    std::snprintf(text, sizeof text, "%s Found %s.", message, found);
    ReportParseError(parser, &parser->current, text);
}

void ExpectSemicolons(Parser* parser, const char* message) {
    // Extra semicolons are swallowed, so `;;;` ends one statement. If the first is missing, one
    // error is reported and the loop does not run.
    ExpectToken(parser, TOK_SEMICOLON, message);
    while (Check(parser, TOK_SEMICOLON)) AdvanceToken(parser);
}

void ReportParseError(Parser* parser, const Token* token, const char* message) {
    // Set even when the parser has stopped, so a late failure is still recorded although it is
    // neither counted nor printed.
    parser->hadError = 1;
    if (parser->stopped) return;
    parser->errorCount++;
    bool colour = LogColourEnabled();
    const char* on = colour ? "\x1b[31m" : "";
    const char* off = colour ? "\x1b[0m" : "";
    // The handler gets the plain text; standard error keeps its symbol.
    const char* symbol = LogHandlerInstalled() ? "" : "\xE2\x9D\x8C ";
    const char* file = parser->fileName ? parser->fileName : "unknown";
    // Errors 1 to 100 print their own message. Number 101 prints the "Too many errors" line
    // instead and stops the parser. Quiet logging hides the text but does not change the count.
    if (parser->errorCount <= MAX_PARSE_ERRORS) {
        if (!IsLogQuiet()) {
            LogReport(LOG_ERROR, "%s%sError:%s %s:%d:%d: %s\n", on, symbol, off, file, token->line,
                      token->column, message);
        }
        return;
    }
    if (!IsLogQuiet()) {
        LogReport(LOG_ERROR,
                  "%s%sError:%s %s:%d:%d: Too many errors (%d); giving up on this unit.\n", on,
                  symbol, off, file, token->line, token->column, MAX_PARSE_ERRORS);
    }
    // Must come after the messages, because token may point at parser->current, which StopParser
    // frees and replaces.
    StopParser(parser);
}

void SkipToStatementStart(Parser* parser) {
    if (Check(parser, TOK_EOF)) return;
    while (true) {
        // Noted before advancing, so that the skip ends just past a semicolon but in front of a
        // closing brace or a statement keyword. In `x ) ; y` it stops at `y`.
        bool wasSemicolon = Check(parser, TOK_SEMICOLON);
        // At least one token is always consumed before the stop tests. The failing token may
        // itself be a statement keyword, and stopping on it would make the entry loops retry it
        // forever.
        AdvanceToken(parser);
        if (wasSemicolon || Check(parser, TOK_EOF) || Check(parser, TOK_RBRACE)) return;
        if (StartsStatement(parser->current)) return;
    }
}

bool CheckDepth(Parser* parser, int depth) {
    // Depth 256 is still accepted and 257 is not.
    if (depth <= MAX_PARSE_DEPTH) return true;
    // Only the first call that goes too deep reports. While the callers unwind, later calls return
    // false without another message.
    if (!parser->stopped) {
        char text[200];
        std::snprintf(text, sizeof text,
                      "Too much nesting (depth=%d, limit=%d); every operand of an operator chain "
                      "counts one level, so split a long expression into statements or build an "
                      "array.",
                      depth, MAX_PARSE_DEPTH);
        ReportParseError(parser, &parser->current, text);
        // A nesting error ends the parse at once, whatever the error count, unlike ordinary syntax
        // errors.
        StopParser(parser);
    }
    return false;
}

// ---- names ----

void KeywordAsName(Parser* parser) {
    // Rewrites the current token in place, so it has to run before that token is consumed.
    // Keywords outside the list stay keywords, and the caller's identifier check then rejects
    // them.
    Token& token = parser->current;
    if (token.kind != TOK_KEYWORD) return;
    switch (token.keyword) {
        case KW_DEFAULT:
        case KW_ITER:
        case KW_FROM:
        case KW_TO:
        case KW_AS:
        case KW_STATIC:
        case KW_INLINE:
        case KW_LIBRARY:
        case KW_GLOBAL:
        case KW_DO:
            break;
        default:
            return;
    }
    token.kind = TOK_IDENTIFIER;
    token.keyword = KW_NONE;
    // The name is copied from the source by offsets, and the copy travels with the token into
    // previous, where CopyPreviousText can read it.
    token.text = DupCStringN(parser->lexer.source + token.startOffset,
                             size_t(token.endOffset - token.startOffset));
}

bool IsPropertyNameToken(const Parser* parser) {
    const Token& token = parser->current;
    if (token.kind == TOK_IDENTIFIER || token.kind == TOK_KEYWORD) return true;
    if (token.kind == TOK_IN || token.kind == TOK_IS || token.kind == TOK_AND ||
        token.kind == TOK_OR) {
        // These kinds can be spelled as words or symbols, so the first source byte decides: only a
        // spelling that starts with a lowercase letter can be a property name.
        char first = parser->lexer.source[token.startOffset];
        return first >= 'a' && first <= 'z';
    }
    return false;
}

char* CopyPreviousText(const Parser* parser) {
    return DupCString(parser->previous.text ? parser->previous.text : "");
}

// ---- nodes and arrays ----

AstNode* NewNodeAtLine(int32_t type, int32_t line, int32_t column) {
    AstNode* node = NewAstNode(type);
    node->line = line;
    node->column = column;
    return node;
}

AstNode* NewNodeAt(int32_t type, const Token* token) {
    return NewNodeAtLine(type, token->line, token->column);
}

void SetEndFromPrevious(const Parser* parser, AstNode* node) {
    // Accepts null so that a failed parse can be passed straight in. Call it once the node's last
    // token has been consumed, because the end position comes from previous.
    if (!node) return;
    node->endLine = parser->previous.endLine;
    node->endColumn = parser->previous.endColumn;
}

bool ReserveSlot(void** array, int32_t* capacity, int32_t count, size_t elementSize) {
    if (count < *capacity && *array) return true;
    // Capacity grows 0, 4, 8, 16 and so on. The array and capacity are updated only after the
    // allocation succeeds, so on failure the old elements remain usable.
    int32_t grown = *capacity < 4 ? 4 : *capacity * 2;
    void* bigger = ReallocMemory(*array, elementSize * size_t(grown));
    if (!bigger) return false;
    *array = bigger;
    *capacity = grown;
    return true;
}

bool AppendNode(AstNode*** array, int32_t* capacity, int32_t* count, AstNode* node) {
    if (!ReserveSlot(reinterpret_cast<void**>(array), capacity, *count, sizeof(AstNode*))) {
        // The node belongs to this function from the call on: it is either stored or freed, so the
        // caller must not use it after a false result.
        FreeAst(node);
        return false;
    }
    (*array)[(*count)++] = node;
    return true;
}

// ---- entry points ----

void InitParser(Parser* parser, const char* source, const char* fileName) {
    InitLexer(&parser->lexer, source);
    // errorCount, stopped and the current token are not set here, which is why the record has to
    // be cleared beforehand.
    parser->hadError = 0;
    parser->previous.text = nullptr;
    parser->fileName = fileName;
    // Comes last because reading the first token needs the lexer and may report an error that uses
    // fileName.
    ReadFirstToken(parser);
}

void InitSubParser(Parser* parser, const char* source, int32_t start, int32_t end, int32_t line,
                   int32_t column, const char* fileName) {
    InitSubLexer(&parser->lexer, source, start, end, line, column);
    parser->fileName = fileName;
    ReadFirstToken(parser);
}

void FreeParser(Parser* parser) {
    // Only the two tokens are released; the source, the file name and any tree already returned
    // are left to the caller.
    FreeToken(&parser->current);
    FreeToken(&parser->previous);
}

bool ParseTopLevel(Parser* parser, AstNode*** list, int32_t* count, int32_t* capacity, int* ok) {
    // False means that no declaration starts here and nothing was consumed, so the caller can try
    // something else. True with *ok set to 0 means that a declaration began but failed. *ok is
    // never set to 1 here, so the caller must do that before each call.
    AstNode* node = nullptr;
    if (CheckKeyword(parser, KW_FN)) {
        // The peek decides before anything is consumed. `fn` and modifiers are still current when
        // ParseFunctionDecl starts, whereas the MatchKeyword branches below have already stepped
        // past their keyword.
        if (PeekTokenKind(parser) == TOK_LPAREN) return false;
        node = ParseFunctionDecl(parser, 1);
    } else if (IsModifier(parser)) {
        if (PeekTokenKind(parser) != TOK_KEYWORD) return false;
        node = ParseFunctionDecl(parser, 1);
    } else if (MatchKeyword(parser, KW_CLASS)) {
        node = ParseClassDecl(parser, 1);
    } else if (MatchKeyword(parser, KW_IMPORT)) {
        node = ParseImportDecl(parser, 1);
    } else if (MatchKeyword(parser, KW_EXPORT)) {
        node = ParseExport(parser, 1);
    } else if (MatchKeyword(parser, KW_ENUM)) {
        node = ParseEnumDecl(parser, 1);
    } else if (MatchKeyword(parser, KW_CONST)) {
        node = ParseConstDecl(parser, 1);
    } else if (MatchKeyword(parser, KW_GLOBAL)) {
        node = ParseGlobalDecl(parser, 1);
    } else {
        return false;
    }
    if (!node)
        *ok = 0;
    else
        AppendNode(list, capacity, count, node);
    return true;
}

AstNode* ParseProgram(Parser* parser) {
    if (Check(parser, TOK_EOF)) {
        ReportParseError(parser, &parser->current, "Code contains no valid statements");
        return nullptr;
    }
    AstNode** declarations = nullptr;
    int32_t count = 0, capacity = 0;
    while (!Check(parser, TOK_EOF)) {
        int ok = 1;
        if (ParseTopLevel(parser, &declarations, &count, &capacity, &ok)) {
            // A failed declaration has already been consumed in part, so parsing resumes at the
            // next likely statement start.
            if (!ok) SkipToStatementStart(parser);
        } else if (Check(parser, TOK_SEMICOLON)) {
            AdvanceToken(parser);
        } else {
            ReportParseError(parser, &parser->current,
                             "Unexpected top-level statement - only fn, class, enum, const, "
                             "global, import and export are allowed at top level.");
            SkipToStatementStart(parser);
        }
    }
    // Also reached when every declaration failed, and then this message follows the earlier ones.
    // Only the array needs freeing, as it holds no nodes.
    if (count == 0) {
        std::free(declarations);
        ReportParseError(parser, &parser->current, "Code contains no valid statements");
        return nullptr;
    }
    // A block is returned even if some declarations failed, so the caller has to check hadError as
    // well as the pointer.
    return MakeBlock(declarations, count);
}

AstNode* ParseScript(Parser* parser) {
    AstNode** declarations = nullptr;
    int32_t count = 0, capacity = 0;
    AstNode** loose = nullptr;
    int32_t looseCount = 0, looseCapacity = 0;
    bool declarationMode = true;
    while (!Check(parser, TOK_EOF)) {
        // Until the first loose statement, everything is offered to ParseTopLevel. After it, a
        // `const` or `enum` goes to ParseStatement and ends up inside Main, while named functions,
        // classes and imports are still collected as declarations.
        if (declarationMode || StartsScriptDeclaration(parser)) {
            int ok = 1;
            // A false result has consumed nothing, so the same token can go on to ParseStatement
            // below.
            if (ParseTopLevel(parser, &declarations, &count, &capacity, &ok)) {
                if (!ok) SkipToStatementStart(parser);
                continue;
            }
        }
        // The first loose statement ends the declaration part of the script.
        declarationMode = false;
        AstNode* statement = ParseStatement(parser, 1);
        if (statement)
            AppendNode(&loose, &looseCapacity, &looseCount, statement);
        else
            SkipToStatementStart(parser);
    }
    // A script with declarations only gets no Main. Otherwise Main is appended after all the
    // declarations, wherever the loose statements stood.
    if (looseCount > 0) {
        AppendNode(&declarations, &capacity, &count,
                   MakeScriptMain(loose, looseCount, looseCapacity));
    }
    // An empty script gives a block with count 0 and no error, unlike ParseProgram.
    return MakeBlock(declarations, count);
}

}  // namespace pelkor
