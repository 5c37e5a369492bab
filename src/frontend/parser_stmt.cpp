// Statements of function bodies, blocks and script top levels: blocks, labels,
// variable declarations, control flow, loops, try, switch, throw, yield and
// breakpoints.  Each statement function is called after its keyword.
#include <cstdlib>

#include "core/sysmem.h"
#include "frontend/parser.h"

namespace pelkor {

namespace {

// An expression at depth + 2 after the check on depth + 1.
AstNode* ParseNestedExpression(Parser* parser, int depth) {
    // Null means the depth limit was hit or no expression came back. Most callers store it in
    // their node as it is, so child expressions can be null after an error.
    if (!CheckDepth(parser, depth + 1)) return nullptr;
    return ParseExpression(parser, depth + 2);
}

// The body of if, while, for, foreach, iter and do.
AstNode* ParseBody(Parser* parser, int depth) {
    // A braced body goes straight to ParseBlock, which uses one level of depth less than going
    // through ParseStatement.
    if (Check(parser, TOK_LBRACE)) return ParseBlock(parser, depth + 1);
    return ParseStatement(parser, depth + 1);
}

// An owned name after KeywordAsName, "" when missing.
char* ExpectVariableName(Parser* parser, const char* message) {
    // Must run before the check below, so that a keyword in this position can count as an
    // identifier. The answer is kept in `present` because ExpectToken may move past the token.
    KeywordAsName(parser);
    bool present = Check(parser, TOK_IDENTIFIER);
    ExpectToken(parser, TOK_IDENTIFIER, message);
    return present ? CopyPreviousText(parser) : DupCString("");
}

// An assignment used as a statement has no reader for its value. Only the outermost node is
// changed: in `a = b = 1` the outer assignment still needs the value of the inner one. Null is
// accepted, so callers can pass a failed parse.
void MarkStatementAssign(AstNode* node) {
    if (node && node->type == AST_ASSIGN) node->assign.valueUsed = 0;
}

// The end position comes from the last consumed token, so this has to be called after the closing
// ';', ')' or body has been read.
AstNode* Finish(Parser* parser, AstNode* node) {
    SetEndFromPrevious(parser, node);
    return node;
}

AstNode* ParseLetStatement(Parser* parser, int depth) {
    const Token& keyword = parser->previous;
    // ParseVarDecl leaves the ';' to its caller, which is why ParseFor can use it for a loop
    // initializer too. The 0 marks the variable as not global.
    AstNode* node = ParseVarDecl(parser, depth, 0, keyword.line, keyword.column);
    ExpectSemicolons(parser, "Expected ';' after variable declaration.");
    return Finish(parser, node);
}

AstNode* ParseReturn(Parser* parser, int depth) {
    AstNode* node = NewNodeAt(AST_RETURN, &parser->previous);
    // A bare `return;` leaves the value as the new node has it.
    if (!Check(parser, TOK_SEMICOLON))
        node->returnStmt.value = ParseNestedExpression(parser, depth);
    ExpectSemicolons(parser, "Expected ';' after return value.");
    return Finish(parser, node);
}

AstNode* ParseIf(Parser* parser, int depth) {
    AstNode* node = NewNodeAt(AST_IF, &parser->previous);
    ExpectToken(parser, TOK_LPAREN, "Expected '(' after 'if'.");
    node->ifStmt.condition = ParseNestedExpression(parser, depth);
    ExpectToken(parser, TOK_RPAREN, "Expected ')' after condition.");
    node->ifStmt.thenBranch = ParseBody(parser, depth);
    // An inner `if` looks for its `else` before returning to the outer one, so in `if (a) if (b)
    // x; else y;` the else belongs to `if (b)`.
    if (MatchKeyword(parser, KW_ELSE)) {
        if (Check(parser, TOK_LBRACE)) {
            node->ifStmt.elseBranch = ParseBlock(parser, depth + 1);
        } else if (MatchKeyword(parser, KW_IF)) {
            // The `if` keyword is already consumed, so ParseIf is called directly and not through
            // ParseStatement. Each `else if` goes one level deeper, so a very long chain can reach
            // the depth limit.
            node->ifStmt.elseBranch =
                CheckDepth(parser, depth + 1) ? ParseIf(parser, depth + 1) : nullptr;
        } else {
            node->ifStmt.elseBranch = ParseStatement(parser, depth + 1);
        }
    }
    return Finish(parser, node);
}

AstNode* ParseWhile(Parser* parser, int depth) {
    AstNode* node = NewNodeAt(AST_WHILE, &parser->previous);
    ExpectToken(parser, TOK_LPAREN, "Expected '(' after 'while'.");
    node->whileStmt.condition = ParseNestedExpression(parser, depth);
    ExpectToken(parser, TOK_RPAREN, "Expected ')' after condition.");
    node->whileStmt.body = ParseBody(parser, depth);
    return Finish(parser, node);
}

// Shares the AST_WHILE node with ParseWhile; isDoWhile is what tells later stages that the body
// comes before the condition.
AstNode* ParseDoWhile(Parser* parser, int depth) {
    AstNode* node = NewNodeAt(AST_WHILE, &parser->previous);
    node->whileStmt.isDoWhile = 1;
    node->whileStmt.body = ParseBody(parser, depth);
    // A missing `while` is reported but parsing goes on with the condition, so the node is still
    // filled as far as possible.
    if (!MatchKeyword(parser, KW_WHILE)) {
        ReportParseError(parser, &parser->current, "Expected 'while' after 'do' block.");
    }
    ExpectToken(parser, TOK_LPAREN, "Expected '(' after 'while'.");
    node->whileStmt.condition = ParseNestedExpression(parser, depth);
    ExpectToken(parser, TOK_RPAREN, "Expected ')' after condition.");
    ExpectSemicolons(parser, "Expected ';' after do-while.");
    return Finish(parser, node);
}

// Each of the three header clauses may be empty, and its field is then left unset, as in `for
// (;;)`.
AstNode* ParseFor(Parser* parser, int depth) {
    AstNode* node = NewNodeAt(AST_FOR, &parser->previous);
    ForNode& f = node->forStmt;
    ExpectToken(parser, TOK_LPAREN, "Expected '(' after 'for'.");
    if (CheckKeyword(parser, KW_LET) || CheckKeyword(parser, KW_GLOBAL)) {
        // Copied by value because AdvanceToken replaces parser->current, and the declaration needs
        // the keyword's kind and position afterwards.
        Token keyword = parser->current;
        AdvanceToken(parser);
        f.init = ParseVarDecl(parser, depth + 1, keyword.keyword == KW_GLOBAL, keyword.line,
                              keyword.column);
    } else if (!Check(parser, TOK_SEMICOLON)) {
        AstNode* init =
            CheckDepth(parser, depth + 2) ? ParseExpression(parser, depth + 3) : nullptr;
        if (init) {
            MarkStatementAssign(init);
            // The expression is wrapped in a statement node so that an initializer without a
            // declaration is a statement. The step below stays a plain expression.
            f.init = NewNodeAtLine(AST_EXPR_STMT, init->line, init->column);
            f.init->exprStmt.expression = init;
        }
    }
    ExpectToken(parser, TOK_SEMICOLON, "Expected ';' after loop initializer.");
    if (!Check(parser, TOK_SEMICOLON)) f.condition = ParseNestedExpression(parser, depth);
    ExpectToken(parser, TOK_SEMICOLON, "Expected ';' after loop condition.");
    if (!Check(parser, TOK_RPAREN)) {
        f.step = ParseNestedExpression(parser, depth);
        // The step's result is discarded on each round, so a top-level assignment there is marked
        // like one in an expression statement.
        MarkStatementAssign(f.step);
    }
    ExpectToken(parser, TOK_RPAREN, "Expected ')' after increment.");
    f.body = ParseBody(parser, depth);
    return Finish(parser, node);
}

AstNode* ParseForeach(Parser* parser, int depth) {
    AstNode* node = NewNodeAt(AST_FOREACH, &parser->previous);
    ForeachNode& f = node->foreach;
    ExpectToken(parser, TOK_LPAREN, "Expected '(' after 'foreach'.");
    f.firstVar = ExpectVariableName(parser, "Expected iteration variable name.");
    // The second variable is optional; with only one name secondVar is left unset.
    if (Check(parser, TOK_COMMA)) {
        AdvanceToken(parser);
        f.secondVar = ExpectVariableName(parser, "Expected second variable name.");
    }
    // `in` has a token kind of its own, unlike `from` and `to` in ParseIter, which are matched as
    // keywords.
    ExpectToken(parser, TOK_IN, "Expected 'in' after the foreach variable.");
    f.iterable = ParseNestedExpression(parser, depth);
    ExpectToken(parser, TOK_RPAREN, "Expected ')' after the foreach iterable.");
    f.body = ParseBody(parser, depth);
    return Finish(parser, node);
}

// Parses the form `iter (i from a to b) body`. A missing `from` or `to` is reported, and the next
// expression is then read as if the word had been there.
AstNode* ParseIter(Parser* parser, int depth) {
    AstNode* node = NewNodeAt(AST_ITER, &parser->previous);
    IterNode& it = node->iter;
    ExpectToken(parser, TOK_LPAREN, "Expected '(' after 'iter'.");
    it.variable = ExpectVariableName(parser, "Expected loop variable name after 'iter ('.");
    if (!MatchKeyword(parser, KW_FROM)) {
        ReportParseError(parser, &parser->current, "Expected 'from' after iterator variable.");
    }
    it.from = ParseNestedExpression(parser, depth);
    if (!MatchKeyword(parser, KW_TO)) {
        ReportParseError(parser, &parser->current, "Expected 'to' after start expression.");
    }
    it.to = ParseNestedExpression(parser, depth);
    ExpectToken(parser, TOK_RPAREN, "Expected ')' after the iter range.");
    it.body = ParseBody(parser, depth);
    return Finish(parser, node);
}

// Gives every try node a catch variable and goes on to fill a catch block, written or generated,
// so `try { } finally { }` has the same shape as the full form.
AstNode* ParseTry(Parser* parser, int depth) {
    AstNode* node = NewNodeAt(AST_TRY, &parser->previous);
    TryNode& t = node->tryStmt;
    t.tryBlock = ParseBlock(parser, depth + 1);
    if (MatchKeyword(parser, KW_CATCH)) {
        ExpectToken(parser, TOK_LPAREN, "Expected '(' after 'catch'.");
        t.catchVar =
            ExpectVariableName(parser, "Expected error variable name in catch(<varname>).");
        ExpectToken(parser, TOK_RPAREN, "Expected ')' after error variable.");
        t.catchBlock = ParseBlock(parser, depth + 1);
    } else {
        // With neither clause present the error is reported, and the generated catch is still
        // built to keep the node's shape.
        if (!CheckKeyword(parser, KW_FINALLY)) {
            ReportParseError(parser, &parser->current,
                             "Expected 'catch' or 'finally' after try block.");
        }
        // Without catch the error is caught and thrown on after the finally block.
        const Token& at = parser->current;
        // The generated clause is equivalent to `catch (__rethrow) { throw __rethrow; }`. The
        // variable and the identifier in the throw must have the same name, and each holds its own
        // copy.
        t.catchVar = DupCString("__rethrow");
        AstNode* name = NewNodeAt(AST_IDENTIFIER, &at);
        name->identifier.name = DupCString("__rethrow");
        AstNode* rethrow = NewNodeAt(AST_THROW, &at);
        rethrow->throwStmt.value = name;
        AstNode* block = NewNodeAt(AST_BLOCK, &at);
        int32_t capacity = 0;
        AppendNode(&block->block.statements, &capacity, &block->block.count, rethrow);
        t.catchBlock = block;
    }
    if (MatchKeyword(parser, KW_FINALLY)) t.finallyBlock = ParseBlock(parser, depth + 1);
    return Finish(parser, node);
}

// Releases a clause that was not stored in the switch node, first its child trees, then the two
// arrays, then the clause itself. Once a clause is in the node's cases array the node owns it and
// this must not be called.
void FreeSwitchCase(SwitchCase* clause) {
    for (int32_t i = 0; i < clause->valueCount; i++) FreeAst(clause->values[i]);
    for (int32_t i = 0; i < clause->statementCount; i++) FreeAst(clause->statements[i]);
    std::free(clause->values);
    std::free(clause->statements);
    std::free(clause);
}

// End of input counts as an end too; otherwise an unclosed switch would keep ParseClauseStatements
// looping.
bool EndsSwitchClause(const Parser* parser) {
    return CheckKeyword(parser, KW_CASE) || CheckKeyword(parser, KW_DEFAULT) ||
           Check(parser, TOK_RBRACE) || Check(parser, TOK_EOF);
}

void ParseClauseStatements(Parser* parser, int depth, AstNode*** list, int32_t* count) {
    // Starting from the count and not from 0 matters when a repeated `default` appends to the list
    // of the first one. With 3 statements already there the capacity starts at 3, which never
    // exceeds the real size of the array.
    int32_t capacity = *count;  // arrays are grown from their exact size
    while (!EndsSwitchClause(parser)) {
        AstNode* statement = ParseStatement(parser, depth + 1);
        // A null statement is not stored; the parser skips ahead to a place where a statement can
        // begin and goes on from there.
        if (statement)
            AppendNode(list, &capacity, count, statement);
        else
            SkipToStatementStart(parser);
    }
}

// Cases are collected in source order, while the default clause goes into a separate list, so its
// position among the cases is not recorded.
AstNode* ParseSwitch(Parser* parser, int depth) {
    AstNode* node = NewNodeAt(AST_SWITCH, &parser->previous);
    SwitchNode& s = node->switchStmt;
    ExpectToken(parser, TOK_LPAREN, "Expected '(' after 'switch'.");
    s.subject = ParseNestedExpression(parser, depth);
    ExpectToken(parser, TOK_RPAREN, "Expected ')' after switch expression.");
    ExpectToken(parser, TOK_LBRACE, "Expected '{' to start switch block.");
    int32_t caseCapacity = 0;
    bool sawDefault = false;
    while (!Check(parser, TOK_RBRACE) && !Check(parser, TOK_EOF)) {
        if (MatchKeyword(parser, KW_CASE)) {
            // Counts and array pointers are not set here, so this relies on AllocMemory returning
            // zeroed memory.
            auto* clause = static_cast<SwitchCase*>(AllocMemory(sizeof(SwitchCase)));
            if (!clause) {
                StopParser(parser);
                break;
            }
            int32_t valueCapacity = 0;
            // The inner loop reads values separated by commas, the outer one joins labels that
            // follow each other directly. `case 1, 2: case 3:` gives one clause with the values 1,
            // 2 and 3 and a single statement list.
            while (true) {
                while (true) {
                    AstNode* value = ParseNestedExpression(parser, depth);
                    if (value)
                        AppendNode(&clause->values, &valueCapacity, &clause->valueCount, value);
                    if (!Check(parser, TOK_COMMA)) break;
                    AdvanceToken(parser);
                }
                ExpectToken(parser, TOK_COLON, "Expected ':' after case value.");
                if (!MatchKeyword(parser, KW_CASE)) break;  // `case 1: case 2:` is one case
            }
            ParseClauseStatements(parser, depth, &clause->statements, &clause->statementCount);
            // The slot is reserved before the clause is handed over. If that fails the clause
            // still belongs to this function and is freed.
            if (!ReserveSlot(reinterpret_cast<void**>(&s.cases), &caseCapacity, s.caseCount,
                             sizeof(SwitchCase*))) {
                FreeSwitchCase(clause);
                continue;
            }
            s.cases[s.caseCount++] = clause;
        } else if (MatchKeyword(parser, KW_DEFAULT)) {
            // A second `default` is an error, but its body is still parsed so that the tokens are
            // consumed; its statements land behind those of the first.
            if (sawDefault) {
                ReportParseError(parser, &parser->current, "Duplicate 'default' clause in switch.");
            }
            sawDefault = true;
            ExpectToken(parser, TOK_COLON, "Expected ':' after 'default'.");
            ParseClauseStatements(parser, depth, &s.defaultStatements, &s.defaultCount);
        } else {
            ReportParseError(parser, &parser->current, "Expected 'case' or 'default' in switch.");
            // Skips the unexpected token, since the loop would otherwise see the same one again.
            AdvanceToken(parser);
        }
    }
    ExpectToken(parser, TOK_RBRACE, "Expected '}' after switch block.");
    return Finish(parser, node);
}

// Shared by break and continue, which differ only in node type and message. The label is optional
// and its copy is owned by the node; whether a loop with that label exists is not checked here.
AstNode* ParseJump(Parser* parser, int32_t type, const char* message) {
    AstNode* node = NewNodeAt(type, &parser->previous);
    if (Check(parser, TOK_IDENTIFIER)) {
        AdvanceToken(parser);
        node->label = CopyPreviousText(parser);
    }
    ExpectSemicolons(parser, message);
    return Finish(parser, node);
}

// The depth is not used; the parameter is there to fit the StatementParser signature, as in
// ParseContinue.
AstNode* ParseBreak(Parser* parser, int depth) {
    return ParseJump(parser, AST_BREAK, "Expected ';' after 'break' or its label.");
}

AstNode* ParseContinue(Parser* parser, int depth) {
    return ParseJump(parser, AST_CONTINUE, "Expected ';' after 'continue' or its label.");
}

// After `throw (`: true when a comma at depth 0 comes before the closing
// bracket, i.e. the form throw(code, msg).
bool ThrowHasTwoArguments(const Parser* parser) {
    // The scan runs on a copy of the lexer, so the parser's own position does not move. It begins
    // behind the '(' that is still the current token, so nesting 0 means directly inside that
    // bracket.
    Lexer copy = parser->lexer;
    int nesting = 0;
    while (true) {
        Token token = NextToken(&copy);
        // Only the token's kind is needed, so its resources are released at once.
        FreeToken(&token);
        switch (token.kind) {
            case TOK_LPAREN:
            case TOK_LBRACE:
            case TOK_LBRACKET:
                nesting++;
                break;
            case TOK_RPAREN:
            case TOK_RBRACE:
            case TOK_RBRACKET:
                // The closing bracket of the throw itself was reached without a comma at this
                // level. In `throw (f(a, b));` the comma is at nesting 1 and does not count, so
                // the answer is false; `throw (a, b);` gives true.
                if (nesting == 0) return false;
                nesting--;
                break;
            // These end the scan at whatever nesting it has reached, which keeps the lookahead
            // from running on to the end of the source.
            case TOK_SEMICOLON:
            case TOK_ERROR:
            case TOK_EOF:
                return false;
            case TOK_COMMA:
                if (nesting == 0) return true;
                break;
            default:
                break;
        }
    }
}

// `throw(code, msg)` is lowered to `throw new Exception(code, msg)`. In the other form the
// brackets, if there are any, are simply part of the thrown expression.
AstNode* ParseThrow(Parser* parser, int depth) {
    // A copy, because parser->previous changes while the arguments are parsed and the generated
    // nodes below still need the keyword's position.
    Token keyword = parser->previous;
    AstNode* node = NewNodeAt(AST_THROW, &keyword);
    if (Check(parser, TOK_LPAREN) && ThrowHasTwoArguments(parser)) {
        AdvanceToken(parser);
        AstNode* code = ParseNestedExpression(parser, depth);
        ExpectToken(parser, TOK_COMMA,
                    "Expected ',' between code and message in throw(code, msg).");
        // The check on depth + 1 was already made for the code argument, so the expression parser
        // is called directly.
        AstNode* message = ParseExpression(parser, depth + 2);
        ExpectToken(parser, TOK_RPAREN, "Expected ')' after throw arguments.");
        AstNode* exception = NewNodeAt(AST_NEW, &keyword);
        AstNode* name = NewNodeAt(AST_IDENTIFIER, &keyword);
        name->identifier.name = DupCString("Exception");
        exception->newExpr.classExpr = name;
        exception->newExpr.args = static_cast<AstNode**>(AllocMemoryArray(sizeof(AstNode*), 2));
        if (exception->newExpr.args) {
            exception->newExpr.args[0] = code;
            exception->newExpr.args[1] = message;
            exception->newExpr.argCount = 2;
        } else {
            // Without the array the exception node cannot own the two arguments, so they are freed
            // here.
            FreeAst(code);
            FreeAst(message);
        }
        node->throwStmt.value = exception;
    } else {
        node->throwStmt.value = ParseNestedExpression(parser, depth);
    }
    ExpectSemicolons(parser, "Expected ';' after throw statement.");
    return Finish(parser, node);
}

AstNode* ParseYield(Parser* parser, int depth) {
    AstNode* node = NewNodeAt(AST_YIELD, &parser->previous);
    if (!Check(parser, TOK_SEMICOLON)) node->yieldExpr.value = ParseNestedExpression(parser, depth);
    ExpectSemicolons(parser, "Expected ';' after 'yield'.");
    return Finish(parser, node);
}

AstNode* ParseBreakpoint(Parser* parser, int depth) {
    AstNode* node = NewNodeAt(AST_BREAKPOINT, &parser->previous);
    // The operand is required: unlike return and yield there is no test for a ';' directly after
    // the keyword.
    node->breakpoint.code = ParseNestedExpression(parser, depth);
    ExpectSemicolons(parser, "Expected ';' after breakpoint.");
    return Finish(parser, node);
}

using StatementParser = AstNode* (*)(Parser*, int);

// Statement keywords, indexed by Keyword id; null for every other keyword.
constexpr int KEYWORD_SLOTS = KW_DO + 1;
// Built at compile time, with unassigned entries null. KEYWORD_SLOTS is based on KW_DO, so a
// statement keyword with a higher id needs a larger table. Each function entered here, including
// those defined elsewhere, is called with its keyword already consumed.
constexpr auto kStatementParsers = [] {
    struct Table {
        StatementParser entries[KEYWORD_SLOTS];
    } table{};
    table.entries[KW_LET] = ParseLetStatement;
    table.entries[KW_FOR] = ParseFor;
    table.entries[KW_WHILE] = ParseWhile;
    table.entries[KW_IF] = ParseIf;
    table.entries[KW_RETURN] = ParseReturn;
    table.entries[KW_SWITCH] = ParseSwitch;
    table.entries[KW_ITER] = ParseIter;
    table.entries[KW_FOREACH] = ParseForeach;
    table.entries[KW_TRY] = ParseTry;
    table.entries[KW_BREAK] = ParseBreak;
    table.entries[KW_CONTINUE] = ParseContinue;
    table.entries[KW_CONST] = ParseConstDecl;
    table.entries[KW_EXPORT] = ParseExport;
    table.entries[KW_THROW] = ParseThrow;
    table.entries[KW_YIELD] = ParseYield;
    table.entries[KW_ENUM] = ParseEnumDecl;
    table.entries[KW_BREAKPOINT] = ParseBreakpoint;
    table.entries[KW_GLOBAL] = ParseGlobalDecl;
    table.entries[KW_DO] = ParseDoWhile;
    return table;
}();

// Lists the keywords whose statements may carry a label. A new kind of loop has to be added here
// as well as to the table above.
bool IsLoopKeyword(const Parser* parser) {
    return CheckKeyword(parser, KW_FOR) || CheckKeyword(parser, KW_WHILE) ||
           CheckKeyword(parser, KW_ITER) || CheckKeyword(parser, KW_FOREACH) ||
           CheckKeyword(parser, KW_DO);
}

AstNode* ParseLabelledLoop(Parser* parser, int depth) {
    Token label = parser->current;
    // The name is copied before the parser advances; after that the label token is used only for
    // its line and column.
    char* name = DupCString(label.text ? label.text : "");
    AdvanceToken(parser);
    ExpectToken(parser, TOK_COLON, "Expected ':' after loop label.");
    // With this test passed, ParseStatement goes to one of the loop parsers, so the label can only
    // end up on a loop node.
    if (!IsLoopKeyword(parser)) {
        ReportParseError(parser, &parser->current,
                         "A label must precede a while, do, for, iter or foreach loop.");
        std::free(name);
        return nullptr;
    }
    AstNode* loop = ParseStatement(parser, depth + 1);
    if (!loop) {
        std::free(name);
        return nullptr;
    }
    // The loop takes ownership of the name, and its start moves back to the label so that the node
    // covers the whole statement.
    loop->label = name;
    loop->line = label.line;
    loop->column = label.column;
    return loop;
}

}  // namespace

// Picks the statement form from the current token and at most one token of lookahead. Null means
// nothing usable was parsed; ParseBlock and ParseClauseStatements then skip to the next statement
// start.
AstNode* ParseStatement(Parser* parser, int depth) {
    if (!CheckDepth(parser, depth)) return nullptr;
    // An identifier can also begin an expression, so only a directly following ':' makes it a
    // label.
    if (Check(parser, TOK_IDENTIFIER) && PeekTokenKind(parser) == TOK_COLON) {
        return ParseLabelledLoop(parser, depth);
    }
    // `fn (` starts a lambda and falls through to the expression case at the end.
    if (CheckKeyword(parser, KW_FN) && PeekTokenKind(parser) != TOK_LPAREN) {
        ReportParseError(parser, &parser->current,
                         "A named function cannot be declared inside a body; bind a lambda "
                         "instead: let name = fn(...) { ... };");
        // The declaration is parsed and thrown away so that parsing resumes behind its body. The
        // empty block returned is not null, so the caller does not skip any further tokens.
        FreeAst(ParseFunctionDecl(parser, depth + 1));
        return NewNodeAtLine(AST_BLOCK, 0, 0);
    }
    if (Check(parser, TOK_SEMICOLON)) {
        AdvanceToken(parser);
        // A lone ';' becomes an empty block, so `while (x);` has a body node.
        return NewNodeAt(AST_BLOCK, &parser->previous);
    }
    if (Check(parser, TOK_LBRACE)) return ParseBlock(parser, depth + 1);
    // Keyword ids outside the table must be filtered before indexing. Those inside it with a null
    // entry, and those beyond it, are tried as the start of an expression.
    if (Check(parser, TOK_KEYWORD) && parser->current.keyword >= 0 &&
        parser->current.keyword < KEYWORD_SLOTS) {
        StatementParser parse = kStatementParsers.entries[parser->current.keyword];
        if (parse) {
            // The keyword must be consumed before the call, since the statement parsers take their
            // position from parser->previous.
            AdvanceToken(parser);
            if (!CheckDepth(parser, depth + 1)) return nullptr;
            return parse(parser, depth + 1);
        }
    }
    AstNode* expression = ParseNestedExpression(parser, depth);
    // Without an expression there is no position to take for the statement node, so this returns
    // before the ';' is looked for.
    if (!expression) return nullptr;
    MarkStatementAssign(expression);
    ExpectSemicolons(parser, "Expected ';' after expression.");
    AstNode* node = NewNodeAtLine(AST_EXPR_STMT, expression->line, expression->column);
    node->exprStmt.expression = expression;
    return node;
}

// Expects the '{' as the current token and consumes everything up to and including the matching
// '}'.
AstNode* ParseBlock(Parser* parser, int depth) {
    if (!CheckDepth(parser, depth)) return nullptr;
    ExpectToken(parser, TOK_LBRACE, "Expected '{'.");
    AstNode* block = NewNodeAt(AST_BLOCK, &parser->previous);
    int32_t capacity = 0;
    while (!Check(parser, TOK_RBRACE)) {
        // On an unclosed block the statements read so far are returned, so the tree keeps them
        // although an error was reported.
        if (Check(parser, TOK_EOF)) {
            ReportParseError(parser, &parser->current, "Expected '}' before end of file.");
            return block;
        }
        AstNode* statement = ParseStatement(parser, depth + 1);
        if (statement)
            AppendNode(&block->block.statements, &capacity, &block->block.count, statement);
        else
            SkipToStatementStart(parser);
    }
    // Makes the '}' the previous token, which Finish then uses as the end of an enclosing
    // statement such as an if or a loop.
    AdvanceToken(parser);
    return block;
}

}  // namespace pelkor
