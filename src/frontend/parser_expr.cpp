// Expressions: assignment and the ternary, binary operators by the precedence
// table, prefix operators, `^^`, `guard`, `new`, postfix chains with `?.`,
// and the primary forms (literals, names, casts, lambdas, object and array
// literals).  Interpolated strings are in parser_interpolation.cpp.
#include <array>
#include <cstdio>
#include <cstdlib>

#include "core/sysmem.h"
#include "frontend/parser.h"

namespace pelkor {

namespace {

// Binary precedence by token kind minus 5 (kinds 5..61); 0 is never binary.
// `^^` is handled at the unary level.
constexpr int32_t PRECEDENCE_FIRST = TOK_EQ;
// Both ends count, hence the + 1: kinds 5 to 61 give 57 slots.
constexpr int32_t PRECEDENCE_SLOTS = TOK_IS - TOK_EQ + 1;
// Built at compile time. Slots not set below stay 0, which ParseBinary reads as "not a binary
// operator".
constexpr auto kPrecedence = [] {
    std::array<int32_t, PRECEDENCE_SLOTS> t{};
    auto set = [&t](int32_t kind, int32_t precedence) {
        t[size_t(kind - PRECEDENCE_FIRST)] = precedence;
    };
    // Shifts and bitwise operators share the level of `*`, so `a + b | c` groups as `a + (b | c)`.
    for (int32_t kind : {TOK_STAR, TOK_SLASH, TOK_PERCENT, TOK_CARET, TOK_PIPE, TOK_AMP, TOK_SHL,
                         TOK_SHR, TOK_USHR})
        set(kind, 8);
    set(TOK_PLUS, 7);
    set(TOK_MINUS, 7);
    for (int32_t kind : {TOK_LT, TOK_GT, TOK_LE, TOK_GE}) set(kind, 6);
    for (int32_t kind : {TOK_EQ, TOK_NE, TOK_APPROX, TOK_IN, TOK_IS}) set(kind, 5);
    set(TOK_AND, 4);
    set(TOK_OR, 3);
    set(TOK_COALESCE, 2);
    return t;
}();
// Breaks the build if a token is added or removed between TOK_EQ and TOK_IS, a prompt to recheck
// the table.
static_assert(PRECEDENCE_SLOTS == 57);

int32_t Precedence(int32_t kind) {
    // Kinds outside the table must be turned away first: one below TOK_EQ would give a negative
    // index, which the cast makes huge.
    if (kind < PRECEDENCE_FIRST || kind > TOK_IS) return 0;
    return kPrecedence[size_t(kind - PRECEDENCE_FIRST)];
}

// Relies on the order of the token kinds: whatever lies between TOK_PLUS_ASSIGN and
// TOK_PIPE_ASSIGN counts as an assignment, so a new kind must not be placed there unless it is
// one.
bool IsAssignment(int32_t kind) {
    return kind == TOK_ASSIGN || (kind >= TOK_PLUS_ASSIGN && kind <= TOK_PIPE_ASSIGN) ||
           kind == TOK_COALESCE_ASSIGN;
}

// Stores `text` without copying it, so callers pass a fresh heap copy.
AstNode* MakeLiteral(int32_t kind, char* text, int32_t line, int32_t column) {
    AstNode* node = NewNodeAtLine(AST_LITERAL, line, column);
    node->literal.kind = kind;
    node->literal.text = text;
    return node;
}

AstNode* MakeBinary(int32_t op, AstNode* left, AstNode* right, const Token& at) {
    AstNode* node = NewNodeAt(AST_BINARY, &at);
    node->binary.op = op;
    node->binary.left = left;
    node->binary.right = right;
    return node;
}

// Arguments after `(` up to and including `)`; the caller owns the array.
void ParseArguments(Parser* parser, int depth, AstNode*** args, int32_t* count,
                    const char* closeMessage) {
    // `()` leaves `args` and `count` untouched, so callers must start them at null and 0.
    if (Check(parser, TOK_RPAREN)) {
        AdvanceToken(parser);
        return;
    }
    int32_t capacity = 0;
    while (true) {
        AstNode* arg = CheckDepth(parser, depth + 2) ? ParseExpression(parser, depth + 3) : nullptr;
        // A failed argument ends the list, but the closing parenthesis is still expected. After a
        // comma an expression is required, so `f(a,)` is an error, unlike a trailing comma in
        // array and object literals.
        if (!arg) break;
        AppendNode(args, &capacity, count, arg);
        if (!Check(parser, TOK_COMMA)) break;
        AdvanceToken(parser);
    }
    ExpectToken(parser, TOK_RPAREN, closeMessage);
}

// The name after `.` or `?.`: a literal string node at the name token; the
// name is empty (and the error reported) when no name token follows.
AstNode* ParsePropertyName(Parser* parser, const char* message) {
    if (IsPropertyNameToken(parser)) {
        AdvanceToken(parser);
        const Token& name = parser->previous;
        char* text = DupCStringN(parser->lexer.source + name.startOffset,
                                 size_t(name.endOffset - name.startOffset));
        return MakeLiteral(LIT_STRING, text, name.line, name.column);
    }
    Token at = parser->current;
    ExpectToken(parser, TOK_IDENTIFIER, message);
    return MakeLiteral(LIT_STRING, DupCString(""), at.line, at.column);
}

// The class expression is a primary plus dotted names, not a postfix chain; otherwise `(x)` in
// `new a.B(x)` would be read as a call of `a.B`. Postfix operators after the arguments apply to
// the new object: `new A().run()` calls `run` on it.
AstNode* ParseNew(Parser* parser, int depth) {
    Token keyword = parser->current;
    AdvanceToken(parser);
    if (!CheckDepth(parser, depth + 1)) return nullptr;
    AstNode* classExpr = ParsePrimary(parser, depth + 2);
    while (Check(parser, TOK_DOT)) {
        AdvanceToken(parser);
        if (!Check(parser, TOK_IDENTIFIER)) {
            ExpectToken(parser, TOK_IDENTIFIER, "Expected class name after '.' in 'new'.");
            break;
        }
        AdvanceToken(parser);
        const Token& name = parser->previous;
        AstNode* member = NewNodeAt(AST_MEMBER, &name);
        member->member.object = classExpr;
        member->member.name =
            MakeLiteral(LIT_STRING, CopyPreviousText(parser), name.line, name.column);
        classExpr = member;
    }
    AstNode* node = NewNodeAt(AST_NEW, &keyword);
    node->newExpr.classExpr = classExpr;
    ExpectToken(parser, TOK_LPAREN, "Expected '(' after the class name in 'new'.");
    ParseArguments(parser, depth, &node->newExpr.args, &node->newExpr.argCount,
                   "Expect ')' after arguments.");
    if (Check(parser, TOK_LBRACE)) node->newExpr.initializer = ParseBlock(parser, depth + 2);
    SetEndFromPrevious(parser, node);
    node = ParsePostfix(parser, node, depth + 1);
    // ParseUnary returns the result of this function directly and so skips its own `^^` step,
    // which is why the operator is handled here too.
    if (Check(parser, TOK_POWER)) {
        Token op = parser->current;
        AdvanceToken(parser);
        node = MakeBinary(TOK_POWER, node, ParseUnary(parser, depth + 2), op);
    }
    return node;
}

// Differs from ParseFunctionDecl in taking no name or modifiers, in not collecting the name of the
// return type, and in leaving the semicolon after an arrow body to the surrounding statement.
AstNode* ParseLambda(Parser* parser, int depth) {
    AstNode* node = NewNodeAt(AST_FUNCTION, &parser->current);
    AdvanceToken(parser);
    FunctionNode& f = node->function;
    f.returnType = -1;
    ExpectToken(parser, TOK_LPAREN, "Expected '(' after 'fn'.");
    ParseParameters(parser, depth + 1, &f);
    ExpectToken(parser, TOK_RPAREN, "Expected ')' after parameters.");
    if (Check(parser, TOK_COLON)) {
        AdvanceToken(parser);
        f.returnType = ParseTypeUnion(parser, nullptr, depth + 1);
    }
    if (Check(parser, TOK_ARROW)) {
        AdvanceToken(parser);
        f.body = ParseArrowBody(parser, depth + 1);
    } else {
        f.body = ParseBlock(parser, depth + 1);
    }
    return node;
}

// `(type)` written as `(` name `)` where the name is a cast type, or `(class)`.
int32_t CastAhead(const Parser* parser) {
    // Works on a copy of the lexer, so looking two tokens past `(` leaves the parser where it was.
    // The tokens read this way are owned here and freed below.
    Lexer copy = parser->lexer;
    Token name = NextToken(&copy);
    Token close = NextToken(&copy);
    int32_t mask = 0;
    if (name.kind == TOK_IDENTIFIER)
        mask = CastTypeFromName(name.text);
    else if (name.kind == TOK_KEYWORD && name.keyword == KW_CLASS)
        mask = 0x1000000;
    // A cast name alone is not enough: unless `)` follows at once, it is an ordinary parenthesised
    // expression, as in `(T + 1)`.
    if (close.kind != TOK_RPAREN) mask = 0;
    FreeToken(&name);
    FreeToken(&close);
    return mask;
}

AstNode* ParseParenthesised(Parser* parser, int depth) {
    Token open = parser->current;
    int32_t mask = CastAhead(parser);
    if (mask) {
        AdvanceToken(parser);
        AdvanceToken(parser);
        AdvanceToken(parser);
        AstNode* node = NewNodeAt(AST_CAST, &open);
        node->cast.targetType = mask;
        // The operand is a unary expression: `(T) a + b` casts `a` alone, while `(T) a ^^ b` casts
        // the power.
        node->cast.operand = ParseUnary(parser, depth + 1);
        return node;
    }
    AdvanceToken(parser);
    if (!CheckDepth(parser, depth + 1)) return nullptr;
    AstNode* inner = ParseExpression(parser, depth + 2);
    ExpectToken(parser, TOK_RPAREN, "Expected ')' after expression.");
    // No node records the parentheses; the shape of the tree holds the grouping. One effect is
    // that `-(5)` passes as an enum value in ParseEnumDecl.
    return inner;
}

AstNode* ParseObjectLiteral(Parser* parser, int depth) {
    AdvanceToken(parser);
    ObjectEntry* entries = nullptr;
    int32_t count = 0, capacity = 0;
    if (!Check(parser, TOK_RBRACE)) {
        while (true) {
            char* key;
            if (IsPropertyNameToken(parser) || Check(parser, TOK_STRING)) {
                AdvanceToken(parser);
                const Token& k = parser->previous;
                key = k.kind == TOK_STRING ? CopyPreviousText(parser)
                                           : DupCStringN(parser->lexer.source + k.startOffset,
                                                         size_t(k.endOffset - k.startOffset));
            } else {
                ReportParseError(parser, &parser->current,
                                 "Expected identifier or string as object key.");
                // An empty key stands in for the bad one, so the entry keeps its key and value
                // pair and `key` can be freed like any other.
                key = DupCString("");
            }
            ExpectToken(parser, TOK_COLON, "Expected ':' after key in object literal.");
            AstNode* value =
                CheckDepth(parser, depth + 1) ? ParseExpression(parser, depth + 2) : nullptr;
            if (ReserveSlot(reinterpret_cast<void**>(&entries), &capacity, count,
                            sizeof(ObjectEntry))) {
                // The value may be null after a failed expression, unlike array elements, where a
                // null ends the loop.
                entries[count++] = ObjectEntry{key, value};
            } else {
                std::free(key);
                FreeAst(value);
            }
            if (!Check(parser, TOK_COMMA)) break;
            AdvanceToken(parser);
            if (Check(parser, TOK_RBRACE)) break;  // trailing comma
        }
    }
    ExpectToken(parser, TOK_RBRACE, "Expected '}' after object literal.");
    AstNode* node = NewNodeAt(AST_OBJECT, &parser->previous);
    node->object.entries = entries;
    node->object.count = count;
    return node;
}

AstNode* ParseArrayLiteral(Parser* parser, int depth) {
    AdvanceToken(parser);
    AstNode** elements = nullptr;
    int32_t count = 0, capacity = 0;
    if (!Check(parser, TOK_RBRACKET)) {
        while (true) {
            AstNode* element =
                CheckDepth(parser, depth + 1) ? ParseExpression(parser, depth + 2) : nullptr;
            if (!element) break;
            AppendNode(&elements, &capacity, &count, element);
            if (!Check(parser, TOK_COMMA)) break;
            AdvanceToken(parser);
            if (Check(parser, TOK_RBRACKET)) break;  // trailing comma
        }
    }
    ExpectToken(parser, TOK_RBRACKET, "Expected ']' after array literal.");
    AstNode* node = NewNodeAt(AST_ARRAY, &parser->previous);
    node->array.elements = elements;
    node->array.count = count;
    return node;
}

// Returns null so that callers can report and return in one statement. It does not advance, so the
// offending token is left for the caller to deal with.
AstNode* ReportUnexpected(Parser* parser) {
    char found[64];
    DescribeToken(parser, &parser->current, found, sizeof found);
    char text[128];
    std::snprintf(text, sizeof text, "Unexpected %s in expression.", found);
    ReportParseError(parser, &parser->current, text);
    return nullptr;
}

AstNode* ParseIdentifier(Parser* parser) {
    AstNode* node = NewNodeAt(AST_IDENTIFIER, &parser->current);
    AdvanceToken(parser);
    node->identifier.name = CopyPreviousText(parser);
    return node;
}

AstNode* ParseKeywordPrimary(Parser* parser, int depth) {
    // A reference to the live token, which AdvanceToken overwrites. The cases therefore read what
    // they need from `t` before advancing.
    const Token& t = parser->current;
    switch (t.keyword) {
        case KW_FN:
            return ParseLambda(parser, depth);
        case KW_TRUE:
        case KW_FALSE: {
            AstNode* node = MakeLiteral(
                LIT_BOOL, DupCString(t.keyword == KW_TRUE ? "true" : "false"), t.line, t.column);
            AdvanceToken(parser);
            return node;
        }
        case KW_THIS:
        case KW_SUPER: {
            AstNode* node = NewNodeAt(AST_IDENTIFIER, &t);
            node->identifier.name = DupCString(t.keyword == KW_THIS ? "this" : "super");
            AdvanceToken(parser);
            return node;
        }
        case KW_AWAIT: {
            AstNode* node = NewNodeAt(AST_AWAIT, &t);
            AdvanceToken(parser);
            // The operand is a unary expression, so `await a + b` awaits `a` alone.
            node->await.operand = ParseUnary(parser, depth + 1);
            return node;
        }
        case KW_NIL: {
            AstNode* node = MakeLiteral(LIT_NIL, DupCString("nil"), t.line, t.column);
            AdvanceToken(parser);
            return node;
        }
        default:
            break;
    }
    // A keyword without a case above may still serve as a plain name. The conversion changes the
    // current token in place, so its kind is tested again; if it is still a keyword, it is
    // reported.
    KeywordAsName(parser);
    if (Check(parser, TOK_IDENTIFIER)) return ParseIdentifier(parser);
    return ReportUnexpected(parser);
}

void MarkChainEnd(AstNode* node) {
    if (!node) return;
    if (node->type == AST_MEMBER)
        node->member.chainEnd = 1;
    else if (node->type == AST_INDEX)
        node->index.chainEnd = 1;
    else if (node->type == AST_CALL)
        node->call.chainEnd = 1;
}

}  // namespace

AstNode* ParseExpression(Parser* parser, int depth) {
    if (!CheckDepth(parser, depth)) return nullptr;
    // 2 is the lowest level in the table, so every operator in it is taken here; assignments and
    // `?` have level 0 and end the chain.
    AstNode* left = ParseBinary(parser, 2, depth + 1);
    if (IsAssignment(parser->current.kind)) {
        Token op = parser->current;
        AdvanceToken(parser);
        AstNode* value = ParseExpression(parser, depth + 1);  // right-associative
        AstNode* node = NewNodeAt(AST_ASSIGN, &op);
        node->assign.target = left;
        node->assign.value = value;
        node->assign.op = op.kind;
        node->assign.valueUsed = 1;
        return node;
    }
    if (Check(parser, TOK_QUESTION)) {
        Token question = parser->current;
        AdvanceToken(parser);
        AstNode* node = NewNodeAt(AST_TERNARY, &question);
        node->ternary.condition = left;
        if (CheckDepth(parser, depth + 1))
            node->ternary.thenValue = ParseExpression(parser, depth + 2);
        ExpectToken(parser, TOK_COLON, "Expected ':' after true branch of ternary expression.");
        // The else branch is a full expression, so `a ? b : c ? d : e` nests to the right, and `c
        // ? a : b = 1` assigns inside the else branch.
        node->ternary.elseValue = ParseExpression(parser, depth + 2);
        return node;
    }
    return left;
}

// Precedence climbing: the right operand takes operators that bind tighter than the current one.
// In `a + b * c` it is parsed with minimum 8 and takes the `*`, giving `a + (b * c)`. In `a - b -
// c` the second minus, level 7, stays behind for this loop, giving `(a - b) - c`.
AstNode* ParseBinary(Parser* parser, int minPrecedence, int depth) {
    if (!CheckDepth(parser, depth)) return nullptr;
    AstNode* left = ParseUnary(parser, depth + 1);
    int operandDepth = depth + 2;  // every further operand of the chain is one level deeper
    while (true) {
        int32_t precedence = Precedence(parser->current.kind);
        if (precedence == 0 || precedence < minPrecedence) return left;
        Token op = parser->current;
        AdvanceToken(parser);
        AstNode* right = ParseBinary(parser, precedence + 1, operandDepth);
        left = MakeBinary(op.kind, left, right, op);
        // The loop does not recurse for a chain like `a + b + c`, but the left side grows one node
        // deeper per turn. Raising the depth lets the limit apply to long flat chains too.
        operandDepth++;
    }
}

AstNode* ParseUnary(Parser* parser, int depth) {
    if (!CheckDepth(parser, depth)) return nullptr;
    int32_t kind = parser->current.kind;
    if (kind == TOK_MINUS || kind == TOK_NOT || kind == TOK_TILDE || kind == TOK_INC ||
        kind == TOK_DEC) {
        Token op = parser->current;
        AdvanceToken(parser);
        AstNode* node = NewNodeAt(AST_UNARY, &op);
        node->unary.op = op.kind;
        node->unary.operand = ParseUnary(parser, depth + 1);
        return node;
    }
    // Unary plus leaves no node behind: `+x` gives the tree of `x`.
    if (kind == TOK_PLUS) {
        AdvanceToken(parser);
        return ParseUnary(parser, depth + 1);
    }
    if (CheckKeyword(parser, KW_GUARD)) {
        AstNode* node = NewNodeAt(AST_GUARD, &parser->current);
        AdvanceToken(parser);
        // Unlike the prefixes above, `guard` takes a full expression: `guard a + b` covers the
        // sum, and assignments and ternaries as well. The node is returned even when the depth
        // limit stops the operand.
        if (CheckDepth(parser, depth + 1) && CheckDepth(parser, depth + 2))
            node->guard.expression = ParseExpression(parser, depth + 3);
        SetEndFromPrevious(parser, node);
        return node;
    }
    if (CheckKeyword(parser, KW_NEW)) return ParseNew(parser, depth);
    if (!CheckDepth(parser, depth + 1) || !CheckDepth(parser, depth + 2)) return nullptr;
    AstNode* node = ParsePostfix(parser, ParsePrimary(parser, depth + 3), depth + 3);
    if (Check(parser, TOK_POWER)) {
        // Right-associative, tighter than every binary operator, weaker than prefixes.
        Token op = parser->current;
        AdvanceToken(parser);
        // The right side goes through ParseUnary, which handles `^^` itself: `a ^^ b ^^ c` becomes
        // `a ^^ (b ^^ c)`, and `a ^^ -b` is accepted.
        node = MakeBinary(TOK_POWER, node, ParseUnary(parser, depth + 3), op);
    }
    return node;
}

// Wraps `node` once per postfix operator, innermost first: `a.b[0]()` becomes a call whose callee
// is an index whose object is the member `a.b`. If the depth limit is hit, the chain built so far
// is returned.
AstNode* ParsePostfix(Parser* parser, AstNode* node, int depth) {
    bool safeChain = false;
    AstNode* lastAccess = nullptr;  // last member, index or call of this chain
    while (true) {
        int32_t kind = parser->current.kind;
        if (kind != TOK_LPAREN && kind != TOK_LBRACKET && kind != TOK_DOT && kind != TOK_SAFE_DOT &&
            kind != TOK_INC && kind != TOK_DEC)
            break;
        if (!CheckDepth(parser, depth)) break;
        if (kind == TOK_LPAREN) {
            AdvanceToken(parser);
            AstNode** args = nullptr;
            int32_t count = 0;
            ParseArguments(parser, depth, &args, &count, "Expected ')' after function arguments.");
            AstNode* call = NewNodeAt(AST_CALL, &parser->previous);
            call->call.callee = node;
            call->call.args = args;
            call->call.argCount = count;
            node = lastAccess = call;
        } else if (kind == TOK_LBRACKET ||
                   (kind == TOK_SAFE_DOT && PeekTokenKind(parser) == TOK_LBRACKET)) {
            // `?.[` arrives as two tokens; the peek in the condition separates it from `?.name`,
            // which the next branch handles.
            bool safe = kind == TOK_SAFE_DOT;
            AdvanceToken(parser);
            if (safe) AdvanceToken(parser);  // the `[`
            AstNode* index =
                CheckDepth(parser, depth + 2) ? ParseExpression(parser, depth + 3) : nullptr;
            ExpectToken(parser, TOK_RBRACKET, "Expected ']' after array index.");
            AstNode* access = NewNodeAt(AST_INDEX, &parser->previous);
            access->index.object = node;
            access->index.index = index;
            access->index.safeAccess = safe;
            safeChain = safeChain || safe;
            node = lastAccess = access;
        } else if (kind == TOK_DOT || kind == TOK_SAFE_DOT) {
            bool safe = kind == TOK_SAFE_DOT;
            AdvanceToken(parser);
            AstNode* name = ParsePropertyName(parser, safe ? "Expected property name after '?.'."
                                                           : "Expected property name after '.'");
            AstNode* access = safe ? NewNodeAt(AST_MEMBER, &parser->previous)
                                   : NewNodeAtLine(AST_MEMBER, name->line, name->column);
            access->member.object = node;
            access->member.name = name;
            access->member.safeAccess = safe;
            safeChain = safeChain || safe;
            node = lastAccess = access;
        } else {
            Token op = parser->current;
            AdvanceToken(parser);
            AstNode* unary = NewNodeAt(AST_UNARY, &op);
            unary->unary.op = op.kind;
            unary->unary.operand = node;
            // Sets this node apart from prefix `++` and `--`, which use the same node type and
            // operator kinds.
            unary->unary.isPostfix = 1;
            node = unary;
        }
        // Every link adds a level to the tree without recursion here, so the depth is raised by
        // hand for the check at the top of the loop.
        depth++;
    }
    // One flag goes on the outermost access, not on the `?.` itself: in `a?.b.c` the node for `.c`
    // is marked. In `a?.b++` the unary is the result, but `lastAccess` still points at the member.
    // Parentheses end a chain, so `(a?.b).c` marks `a?.b`.
    if (safeChain) MarkChainEnd(lastAccess);
    return node;
}

AstNode* ParsePrimary(Parser* parser, int depth) {
    if (!CheckDepth(parser, depth)) return nullptr;
    const Token& t = parser->current;
    switch (t.kind) {
        case TOK_KEYWORD:
            return ParseKeywordPrimary(parser, depth);
        case TOK_INT:
        case TOK_FLOAT:
        case TOK_CHAR:
        case TOK_STRING: {
            int32_t kind = t.kind == TOK_INT     ? LIT_INT
                           : t.kind == TOK_FLOAT ? LIT_FLOAT
                           : t.kind == TOK_CHAR  ? LIT_CHAR
                                                 : LIT_STRING;
            AstNode* node = MakeLiteral(kind, DupCString(t.text ? t.text : ""), t.line, t.column);
            AdvanceToken(parser);
            return node;
        }
        case TOK_INTERPOLATED:
            return ParseInterpolatedString(parser, depth);
        case TOK_IDENTIFIER:
            return ParseIdentifier(parser);
        case TOK_LPAREN:
            return ParseParenthesised(parser, depth);
        case TOK_LBRACE:
            // In an expression a `{` starts an object literal; blocks are read by callers that ask
            // for one, such as ParseLambda.
            return ParseObjectLiteral(parser, depth);
        case TOK_LBRACKET:
            return ParseArrayLiteral(parser, depth);
        case TOK_ERROR: {
            // Already reported when it was read; a nil keeps the tree well formed.
            AstNode* node = MakeLiteral(LIT_NIL, DupCString("nil"), t.line, t.column);
            // The error token is consumed so that parsing moves past it and does not meet it
            // again.
            AdvanceToken(parser);
            return node;
        }
        default:
            return ReportUnexpected(parser);
    }
}

// Turns `x` after the arrow into a block holding a single return of `x`, the same shape as a body
// in braces. The two added nodes have position 0, 0 because no source token matches them. If the
// depth limit stops the expression, the return is still built, with a null value.
AstNode* ParseArrowBody(Parser* parser, int depth) {
    AstNode* value = nullptr;
    if (CheckDepth(parser, depth) && CheckDepth(parser, depth + 1))
        value = ParseExpression(parser, depth + 2);
    AstNode* ret = NewNodeAtLine(AST_RETURN, 0, 0);
    ret->returnStmt.value = value;
    AstNode* block = NewNodeAtLine(AST_BLOCK, 0, 0);
    int32_t capacity = 0;
    AppendNode(&block->block.statements, &capacity, &block->block.count, ret);
    return block;
}

}  // namespace pelkor
