// Declarations: functions with their modifiers and parameters, classes,
// imports, exports, enums, constants, globals and variable declarations.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/sysmem.h"
#include "core/value.h"
#include "frontend/literal.h"
#include "frontend/parser.h"

namespace pelkor {

namespace {

// Looks at the current token without consuming it. The three words must match those ParseModifier
// accepts: the loop after `fn` in ParseFunctionDecl relies on ParseModifier advancing whenever
// this returns true, and would spin on a word known here alone.
bool IsModifierToken(const Parser* parser) {
    return CheckKeyword(parser, KW_ASYNC) || CheckKeyword(parser, KW_STATIC) ||
           CheckKeyword(parser, KW_INLINE);
}

// Expects an identifier; an owned copy of its name, or "" when it is missing.
char* ExpectName(Parser* parser, const char* message) {
    bool present = Check(parser, TOK_IDENTIFIER);
    ExpectToken(parser, TOK_IDENTIFIER, message);
    return present ? CopyPreviousText(parser) : DupCString("");
}

// An owned copy of a string literal's text, or null when it is missing.
char* ExpectStringText(Parser* parser, const char* message) {
    bool present = Check(parser, TOK_STRING);
    ExpectToken(parser, TOK_STRING, message);
    // Null keeps a missing literal apart from an empty one. ParseImportDecl replaces null by ""
    // for the module and version but leaves a missing fingerprint null.
    return present ? CopyPreviousText(parser) : nullptr;
}

// The value of an enum member: an int literal or `-` applied to one.
bool EnumLiteralValue(const AstNode* node, int64_t* value) {
    bool negate = false;
    // Unwraps one prefix minus. For `-5` the operand is the literal 5; for `- -5` it is another
    // unary node, which the type test below turns down.
    if (node->type == AST_UNARY && node->unary.op == TOK_MINUS && !node->unary.isPostfix) {
        negate = true;
        node = node->unary.operand;
    }
    if (!node || node->type != AST_LITERAL || node->literal.kind != LIT_INT) return false;
    if (!ParseIntLiteral(node->literal.text, value)) return false;
    if (negate) *value = -*value;  // the literal itself is never negative
    return true;
}

inline bool FitsInt32(int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }

// Entry i is spread over the three arrays at index i. There is no destructor: the parse functions
// hand the arrays to an AST node or free what the node does not need. `types` holds type masks for
// imports, zeros for exports and the member values for enums.
struct NameList {
    char** names = nullptr;
    char** aliases = nullptr;
    int32_t* types = nullptr;
    int32_t count = 0;
    int32_t capacity = 0;
};

// Grows the three parallel arrays together.
bool ReserveNames(NameList* list) {
    if (list->count < list->capacity) return true;
    int32_t grown = list->capacity < 4 ? 4 : list->capacity * 2;
    auto* names = static_cast<char**>(ReallocMemory(list->names, sizeof(char*) * size_t(grown)));
    if (!names) return false;
    list->names = names;
    auto* aliases =
        static_cast<char**>(ReallocMemory(list->aliases, sizeof(char*) * size_t(grown)));
    if (!aliases) return false;
    list->aliases = aliases;
    auto* types =
        static_cast<int32_t*>(ReallocMemory(list->types, sizeof(int32_t) * size_t(grown)));
    if (!types) return false;
    list->types = types;
    // Raised last, after three successes, so `capacity` stays within the size of the smallest
    // array and a failed growth can be tried again.
    list->capacity = grown;
    return true;
}

// Takes ownership of `name` and `alias`, even on failure: if no room can be made, both are freed
// and the entry is dropped without a message from here.
void AppendName(NameList* list, char* name, char* alias, int32_t type) {
    if (!ReserveNames(list)) {
        // An export without an alias passes the same pointer twice, so it must be freed once; for
        // an import without an alias this frees null, which does nothing.
        if (alias != name) std::free(alias);
        std::free(name);
        return;
    }
    list->names[list->count] = name;
    list->aliases[list->count] = alias;
    list->types[list->count] = type;
    list->count++;
}

void ParseImportEntry(Parser* parser, NameList* list) {
    char* name = ExpectName(parser, "Expected name to import.");
    int32_t type = -1;
    if (Check(parser, TOK_COLON)) {
        AdvanceToken(parser);
        bool present = Check(parser, TOK_IDENTIFIER);
        ExpectToken(parser, TOK_IDENTIFIER, "Expected import type after ':'.");
        if (present) type = TypeMaskFromName(parser->previous.text);
    }
    // Null stands for "no alias" in an import, whereas ParseExport repeats the name pointer, so
    // code reading the two node kinds cannot treat their aliases alike.
    char* alias = nullptr;
    if (MatchKeyword(parser, KW_AS)) {
        bool present = Check(parser, TOK_IDENTIFIER);
        ExpectToken(parser, TOK_IDENTIFIER, "Expected alias after 'as'.");
        if (present) alias = CopyPreviousText(parser);
    }
    AppendName(list, name, alias, type);
}

}  // namespace

bool ParseModifier(Parser* parser, int32_t* isAsync, int32_t* isStatic, int32_t* isInline) {
    int32_t* flag = nullptr;
    const char* word = nullptr;
    if (CheckKeyword(parser, KW_ASYNC)) {
        flag = isAsync;
        word = "async";
    } else if (CheckKeyword(parser, KW_STATIC)) {
        flag = isStatic;
        word = "static";
    } else if (CheckKeyword(parser, KW_INLINE)) {
        flag = isInline;
        word = "inline";
    } else {
        return false;
    }
    // The flags live in the caller across several calls, so a repeat is seen even on the other
    // side of `fn`: `static fn static name()` is reported. The word is still consumed, and parsing
    // goes on.
    if (*flag) {
        char text[64];
        std::snprintf(text, sizeof text, "Duplicate '%s' modifier on function.", word);
        ReportParseError(parser, &parser->current, text);
    }
    *flag = 1;
    AdvanceToken(parser);
    return true;
}

// Runs with the parser just after `(` and leaves `)` to the caller. Index i in the name, type and
// type-name arrays describes one parameter. A comma must be followed by another name, so `(a,)` is
// an error.
void ParseParameters(Parser* parser, int depth, FunctionNode* function) {
    if (Check(parser, TOK_RPAREN)) return;
    int32_t capacity = 0;
    while (true) {
        KeywordAsName(parser);
        char* name = ExpectName(parser, "Expected parameter name.");
        if (function->paramCount >= capacity) {
            int32_t grown = capacity < 4 ? 4 : capacity * 2;
            auto* names = static_cast<char**>(
                ReallocMemory(function->paramNames, sizeof(char*) * size_t(grown)));
            if (names) function->paramNames = names;
            auto* types = static_cast<int32_t*>(
                ReallocMemory(function->paramTypes, sizeof(int32_t) * size_t(grown)));
            if (types) function->paramTypes = types;
            auto* typeNames = static_cast<char**>(
                ReallocMemory(function->paramTypeNames, sizeof(char*) * size_t(grown)));
            if (typeNames) function->paramTypeNames = typeNames;
            if (!names || !types || !typeNames) {
                std::free(name);
                return;
            }
            capacity = grown;
        }
        int32_t i = function->paramCount++;
        function->paramNames[i] = name;
        // Cleared before ParseTypeUnion gets the address of this slot: the array comes from a
        // reallocation, and a parameter without a type would otherwise leave garbage there.
        function->paramTypeNames[i] = nullptr;
        int32_t type = -1;
        bool optional = false;
        if (Check(parser, TOK_QUESTION)) {
            AdvanceToken(parser);
            optional = true;
        }
        if (Check(parser, TOK_COLON)) {
            AdvanceToken(parser);
            type = ParseTypeUnion(parser, &function->paramTypeNames[i], depth + 1);
        }
        // Only `?` makes a parameter optional: "any" (untyped, `any`, a class
        // name) must not carry the optional bit on a required parameter.
        uint32_t mask = uint32_t(type);
        // With type -1 (all bits set) a required parameter ends as all bits but PARAM_OPTIONAL,
        // and an optional one as -1 again.
        mask = optional ? (mask | PARAM_OPTIONAL) : (mask & ~uint32_t(PARAM_OPTIONAL));
        function->paramTypes[i] = int32_t(mask);
        if (!Check(parser, TOK_COMMA)) break;
        AdvanceToken(parser);
    }
}

// Modifiers may stand before or after `fn`; both loops fill the same flags. Returns null if the
// depth limit is hit or `fn` is missing; later errors are reported and still yield a node.
AstNode* ParseFunctionDecl(Parser* parser, int depth) {
    if (!CheckDepth(parser, depth)) return nullptr;
    Token start = parser->current;
    int32_t isAsync = 0, isStatic = 0, isInline = 0;
    while (ParseModifier(parser, &isAsync, &isStatic, &isInline)) {
    }
    if (!CheckKeyword(parser, KW_FN)) {
        // Modifiers read so far stay consumed. For `static let x = 1;` in a class, the error is
        // reported here and ParseClassDecl then takes the `let` as a field.
        ReportParseError(parser, &parser->current, "Expected 'fn'.");
        return nullptr;
    }
    AdvanceToken(parser);
    // `fn async inline name(...)`: a modifier word directly before `(` is the name.
    while (IsModifierToken(parser) && PeekTokenKind(parser) != TOK_LPAREN) {
        // In `fn async inline(...)`, `async` is followed by a keyword and becomes a modifier,
        // while `inline` is followed by `(` and ends the loop.
        ParseModifier(parser, &isAsync, &isStatic, &isInline);
    }
    KeywordAsName(parser);
    AstNode* node = NewNodeAt(AST_FUNCTION, &start);
    FunctionNode& f = node->function;
    f.name = ExpectName(parser, "Expected function name.");
    f.returnType = -1;
    ExpectToken(parser, TOK_LPAREN, "Expected '(' after function name.");
    ParseParameters(parser, depth + 1, &f);
    ExpectToken(parser, TOK_RPAREN, "Expected ')' after parameters.");
    if (Check(parser, TOK_COLON)) {
        AdvanceToken(parser);
        f.returnType = ParseTypeUnion(parser, &f.returnTypeName, depth + 1);
    }
    if (Check(parser, TOK_ARROW)) {
        AdvanceToken(parser);
        // ParseArrowBody wraps the expression in a block, so both forms give `body` the same
        // shape. The arrow form needs a closing semicolon; the block form ends at its brace.
        f.body = ParseArrowBody(parser, depth + 1);
        ExpectSemicolons(parser, "Expected ';' after expression-bodied function.");
    } else {
        f.body = ParseBlock(parser, depth + 1);
    }
    f.isAsync = isAsync;
    f.isStatic = isStatic;
    f.inlineKeyword = isInline;
    SetEndFromPrevious(parser, node);
    return node;
}

AstNode* ParseClassDecl(Parser* parser, int depth) {
    AstNode* node = NewNodeAt(AST_CLASS, &parser->previous);
    ClassNode& c = node->classDecl;
    c.name = ExpectName(parser, "Expected class name.");
    if (Check(parser, TOK_COLON)) {
        AdvanceToken(parser);
        bool present = Check(parser, TOK_IDENTIFIER);
        ExpectToken(parser, TOK_IDENTIFIER, "Expected base class name.");
        if (present) c.parentName = CopyPreviousText(parser);
    }
    ExpectToken(parser, TOK_LBRACE, "Expected '{' after class name.");
    int32_t methodCapacity = 0, fieldCapacity = 0;
    while (!Check(parser, TOK_RBRACE) && !Check(parser, TOK_EOF)) {
        // `fn` directly followed by `(` has no name and is no method. A modifier counts if another
        // keyword follows it, as in `async inline fn`; `static foo` goes to the error branch.
        bool method = CheckKeyword(parser, KW_FN)
                          ? PeekTokenKind(parser) != TOK_LPAREN
                          : IsModifierToken(parser) && PeekTokenKind(parser) == TOK_KEYWORD;
        if (method) {
            AstNode* fn = ParseFunctionDecl(parser, depth + 1);
            if (fn) AppendNode(&c.methods, &methodCapacity, &c.methodCount, fn);
        } else if (CheckKeyword(parser, KW_LET)) {
            Token keyword = parser->current;
            AdvanceToken(parser);
            AstNode* field = ParseVarDecl(parser, depth + 1, 0, keyword.line, keyword.column);
            ExpectSemicolons(parser, "Expected ';' after variable declaration.");
            SetEndFromPrevious(parser, field);
            AppendNode(&c.fields, &fieldCapacity, &c.fieldCount, field);
        } else if (MatchKeyword(parser, KW_CONST)) {
            AstNode* constant = ParseConstDecl(parser, depth + 1);
            // Constants share the `methods` array and its count with functions, in source order,
            // so code walking it must look at the node type.
            if (constant) AppendNode(&c.methods, &methodCapacity, &c.methodCount, constant);
        } else {
            ReportParseError(parser, &parser->current,
                             "Only 'let' fields and 'fn' methods are allowed inside a class body.");
            SkipToStatementStart(parser);
        }
    }
    ExpectToken(parser, TOK_RBRACE, "Expected '}' after class body.");
    SetEndFromPrevious(parser, node);
    return node;
}

// Accepts `import A from library("m", "1.0");` or a braced list, with an optional third string. A
// bare string and `*` give up with null, both before the list has allocated anything. Other errors
// are reported and a node is still built.
AstNode* ParseImportDecl(Parser* parser, int depth) {
    Token keyword = parser->previous;
    if (Check(parser, TOK_STRING)) {
        AdvanceToken(parser);
        ReportParseError(parser, &parser->previous, "Expected named import");
        return nullptr;
    }
    NameList list;
    if (Check(parser, TOK_LBRACE)) {
        AdvanceToken(parser);
        while (true) {
            ParseImportEntry(parser, &list);
            if (!Check(parser, TOK_COMMA)) break;
            AdvanceToken(parser);
        }
        ExpectToken(parser, TOK_RBRACE, "Expected '}' after import list.");
    } else if (Check(parser, TOK_STAR)) {
        AdvanceToken(parser);
        ReportParseError(parser, &parser->previous,
                         "Wildcard import '*' is not supported; use a named import: import { "
                         "Name } from library(\"mod\", \"1.0\");");
        return nullptr;
    } else {
        ParseImportEntry(parser, &list);
    }
    if (!MatchKeyword(parser, KW_FROM)) {
        ReportParseError(parser, &parser->current, "Expected 'from' after the import list.");
    }
    if (!MatchKeyword(parser, KW_LIBRARY)) {
        ReportParseError(parser, &parser->current, "Expected 'library' after 'from'.");
    }
    ExpectToken(parser, TOK_LPAREN, "Expected '(' after 'library'.");
    char* module = ExpectStringText(parser, "Expected module name.");
    ExpectToken(parser, TOK_COMMA, "Expected , after module name.");
    char* version = ExpectStringText(parser, "Expected version string.");
    char* fingerprint = nullptr;
    if (Check(parser, TOK_COMMA)) {
        AdvanceToken(parser);
        fingerprint = ExpectStringText(parser, "Expected fingerprint string.");
    }
    ExpectToken(parser, TOK_RPAREN, "Expected ) after library arguments.");
    ExpectSemicolons(parser, "Expected ';' after import statement.");
    AstNode* node = NewNodeAt(AST_IMPORT, &keyword);
    ImportNode& im = node->importDecl;
    // Module and version are filled in with an empty string when missing; the fingerprint stays
    // null when absent, so readers must test it.
    im.moduleName = module ? module : DupCString("");
    im.version = version ? version : DupCString("");
    im.fingerprint = fingerprint;
    im.names = list.names;
    im.aliases = list.aliases;
    im.importTypes = list.types;
    im.count = list.count;
    SetEndFromPrevious(parser, node);
    return node;
}

AstNode* ParseExport(Parser* parser, int depth) {
    AstNode* node = NewNodeAt(AST_EXPORT, &parser->previous);
    NameList list;
    if (Check(parser, TOK_LBRACE)) {
        AdvanceToken(parser);
        while (true) {
            char* name = ExpectName(parser, "Expected identifier in export list.");
            char* alias = name;  // no alias: the entry shares its name pointer
            if (MatchKeyword(parser, KW_AS)) {
                bool present = Check(parser, TOK_IDENTIFIER);
                ExpectToken(parser, TOK_IDENTIFIER, "Expected alias after 'as'.");
                if (present) alias = CopyPreviousText(parser);
            }
            AppendName(&list, name, alias, 0);
            if (!Check(parser, TOK_COMMA)) break;
            AdvanceToken(parser);
        }
        ExpectToken(parser, TOK_RBRACE, "Expected '}' after export list.");
    } else {
        char* name = ExpectName(parser, "Expected identifier after 'export'.");
        // Name and alias are one pointer here as well. Whoever releases the node must compare the
        // two before freeing, or the string is freed twice.
        AppendName(&list, name, name, 0);
    }
    ExpectSemicolons(parser, "Expected ';' after export.");
    node->exportDecl.names = list.names;
    node->exportDecl.aliases = list.aliases;
    node->exportDecl.types = list.types;
    node->exportDecl.count = list.count;
    SetEndFromPrevious(parser, node);
    return node;
}

// Gathers the members in a NameList whose `types` array carries the values. A bad value ends the
// loop, but members read before it stay in the node. An empty body and a trailing comma are
// accepted, since the loop tests for `}` before it wants a name.
AstNode* ParseEnumDecl(Parser* parser, int depth) {
    AstNode* node = NewNodeAt(AST_ENUM, &parser->previous);
    EnumNode& e = node->enumDecl;
    e.name = ExpectName(parser, "Expected enum name.");
    ExpectToken(parser, TOK_LBRACE, "Expected '{' after enum name.");
    NameList list;
    // 64 bits wide, so stepping past 2147483647 gives 2147483648 and is caught by the range test
    // instead of overflowing.
    int64_t counter = 0;
    while (!Check(parser, TOK_RBRACE)) {
        KeywordAsName(parser);
        Token nameToken = parser->current;
        bool present = Check(parser, TOK_IDENTIFIER);
        ExpectToken(parser, TOK_IDENTIFIER, "Expected enum member name.");
        // A parser that stops while consuming the name loses the token.
        present = present && parser->previous.text;
        // A duplicate is not stored, yet its value is still parsed and moves the counter: in `{A,
        // A = 7, B}` the second A is reported and B becomes 8.
        bool add = present;
        if (present) {
            for (int32_t i = 0; i < list.count; i++) {
                if (std::strcmp(list.names[i], parser->previous.text) == 0) {
                    char text[MAX_TOKEN_TEXT + 64];
                    std::snprintf(text, sizeof text, "Duplicate enum member '%s'.",
                                  parser->previous.text);
                    ReportParseError(parser, &parser->previous, text);
                    add = false;
                    break;
                }
            }
        }
        // Copied before the value is parsed, as that moves `previous` on. Until AppendName takes
        // the copy, this loop owns it, so the early exits below free it; for a skipped member they
        // free null, which does nothing.
        char* name = add ? CopyPreviousText(parser) : nullptr;
        if (Check(parser, TOK_ASSIGN)) {
            AdvanceToken(parser);
            AstNode* value =
                CheckDepth(parser, depth + 1) ? ParseExpression(parser, depth + 2) : nullptr;
            if (!value) {
                ReportParseError(parser, &parser->current,
                                 "Expected integer literal for enum value.");
                std::free(name);
                break;
            }
            int64_t written = 0;
            bool literal = EnumLiteralValue(value, &written);
            FreeAst(value);
            if (!literal) {
                ReportParseError(parser, &parser->current, "Enum values must be integer literals.");
                std::free(name);
                break;
            }
            if (!FitsInt32(written)) {
                ReportParseError(parser, &parser->current, "Enum value out of range.");
                std::free(name);
                break;
            }
            // A written value restarts the count: `{A, B = 10, C}` gives 0, 10, 11.
            counter = written;
        }
        if (add) {
            // The implicit counter may run past the i32 range just like a written value.
            if (!FitsInt32(counter)) {
                // Written values were tested above, so this catches implicit ones, such as B in
                // `{A = 2147483647, B}`. With no value to point at, the error is placed at the
                // name.
                ReportParseError(parser, &nameToken, "Enum value out of range.");
                std::free(name);
                break;
            }
            AppendName(&list, name, nullptr, int32_t(counter));
        }
        if (!Check(parser, TOK_COMMA)) break;
        AdvanceToken(parser);
        counter++;
    }
    ExpectToken(parser, TOK_RBRACE, "Expected '}' after enum body.");
    e.memberNames = list.names;
    e.memberValues = list.types;
    e.count = list.count;
    // Enum entries have null aliases, so freeing the array alone suffices; names and values now
    // belong to the node.
    std::free(list.aliases);
    SetEndFromPrevious(parser, node);
    return node;
}

// Called after `const` and reads its own semicolon, unlike ParseVarDecl. A missing `=` is
// reported, and the expression is parsed all the same.
AstNode* ParseConstDecl(Parser* parser, int depth) {
    AstNode* node = NewNodeAt(AST_CONST, &parser->previous);
    KeywordAsName(parser);
    node->constDecl.name = ExpectName(parser, "Expected constant name.");
    if (Check(parser, TOK_COLON)) {
        AdvanceToken(parser);
        node->constDecl.declaredType = ParseTypeUnion(parser, nullptr, depth + 1);
    }
    ExpectToken(parser, TOK_ASSIGN, "Expected '=' after constant name.");
    if (CheckDepth(parser, depth + 1))
        node->constDecl.initializer = ParseExpression(parser, depth + 2);
    ExpectSemicolons(parser, "Expected ';' after declaration.");
    SetEndFromPrevious(parser, node);
    return node;
}

AstNode* ParseGlobalDecl(Parser* parser, int depth) {
    Token keyword = parser->previous;
    // Both levels are tested before ParseVarDecl creates a node, so giving up here leaves nothing
    // to free.
    if (!CheckDepth(parser, depth) || !CheckDepth(parser, depth + 1)) return nullptr;
    AstNode* node = ParseVarDecl(parser, depth + 1, 1, keyword.line, keyword.column);
    ExpectSemicolons(parser, "Expected ';' after variable declaration.");
    node->var.isGlobal = 1;
    SetEndFromPrevious(parser, node);
    return node;
}

// Shared by class fields and globals. The caller has consumed the keyword and passes its position;
// it must also read the semicolon and then set the end again. The node is returned even after
// errors, and callers use it without a null test.
AstNode* ParseVarDecl(Parser* parser, int depth, int isGlobal, int32_t line, int32_t column) {
    AstNode* node = NewNodeAtLine(AST_VAR, line, column);
    VarNode& v = node->var;
    v.isGlobal = uint8_t(isGlobal ? 1 : 0);
    KeywordAsName(parser);
    v.name = ExpectName(parser, "Expected variable name.");
    if (Check(parser, TOK_COLON)) {
        AdvanceToken(parser);
        v.declaredType = ParseTypeUnion(parser, nullptr, depth + 1);
    }
    if (Check(parser, TOK_ASSIGN)) {
        AdvanceToken(parser);
        if (CheckDepth(parser, depth + 1)) v.initializer = ParseExpression(parser, depth + 2);
    } else {
        // An initial value is required. After the error the node still carries the name and any
        // type.
        ReportParseError(parser, &parser->current,
                         "Expected '=' and an initial value after the variable name.");
    }
    SetEndFromPrevious(parser, node);
    return node;
}

}  // namespace pelkor
