// Test-only printer of syntax trees: one node per line, children indented and
// labelled by their role, positions as @line:column (..endLine:endColumn when
// recorded).  Used by the golden parser tests.
#pragma once

#include <cstdio>
#include <string>

#include "frontend/ast.h"
#include "frontend/token.h"

namespace pelkor::test {

// Gives the source spelling of an operator token, used for binary, unary and assignment nodes. A
// kind without a case prints as `?op`, so the tree is still produced and the gap shows up in the
// comparison.
inline const char* OperatorText(int32_t kind) {
    switch (kind) {
        case TOK_EQ:
            return "==";
        case TOK_NE:
            return "!=";
        case TOK_LT:
            return "<";
        case TOK_GT:
            return ">";
        case TOK_LE:
            return "<=";
        case TOK_GE:
            return ">=";
        case TOK_ASSIGN:
            return "=";
        case TOK_APPROX:
            return "~=";
        case TOK_PLUS:
            return "+";
        case TOK_MINUS:
            return "-";
        case TOK_STAR:
            return "*";
        case TOK_SLASH:
            return "/";
        case TOK_PERCENT:
            return "%";
        case TOK_POWER:
            return "^^";
        case TOK_CARET:
            return "^";
        case TOK_PIPE:
            return "|";
        case TOK_AMP:
            return "&";
        case TOK_AND:
            return "&&";
        case TOK_OR:
            return "||";
        case TOK_NOT:
            return "!";
        case TOK_TILDE:
            return "~";
        case TOK_COALESCE:
            return "??";
        case TOK_INC:
            return "++";
        case TOK_DEC:
            return "--";
        case TOK_SHL:
            return "<<";
        case TOK_SHR:
            return ">>";
        case TOK_USHR:
            return ">>>";
        case TOK_PLUS_ASSIGN:
            return "+=";
        case TOK_MINUS_ASSIGN:
            return "-=";
        case TOK_STAR_ASSIGN:
            return "*=";
        case TOK_SLASH_ASSIGN:
            return "/=";
        case TOK_PERCENT_ASSIGN:
            return "%=";
        case TOK_POWER_ASSIGN:
            return "^^=";
        case TOK_SHL_ASSIGN:
            return "<<=";
        case TOK_SHR_ASSIGN:
            return ">>=";
        case TOK_USHR_ASSIGN:
            return ">>>=";
        case TOK_CARET_ASSIGN:
            return "^=";
        case TOK_AMP_ASSIGN:
            return "&=";
        case TOK_PIPE_ASSIGN:
            return "|=";
        case TOK_COALESCE_ASSIGN:
            return "?\?=";
        case TOK_IN:
            return "in";
        case TOK_IS:
            return "is";
        default:
            return "?op";
    }
}

// Makes a text printable on one line and free of ambiguity. A null pointer gives a bare null,
// while an empty string gives two quotes and the text null gives a quoted word, so the three cases
// stay apart in a golden file.
inline std::string Quote(const char* text) {
    if (!text) return "null";
    std::string out = "\"";
    for (const char* p = text; *p; p++) {
        // Without the unsigned type, a byte such as 0xE2 could be negative and be widened to
        // FFFFFFE2 in the hex form, which would not fit the buffer.
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20 || c >= 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

// Prints a type mask as its raw bits. The cast makes a negative mask come out as a bit pattern: -1
// becomes 0xFFFFFFFF.
inline std::string Hex(int32_t mask) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", uint32_t(mask));
    return text;
}

// The position in the table is the numeric literal kind, so the order of the names must follow the
// kind values. A new kind needs both an entry and a higher upper bound below; until then it prints
// as `?kind`.
inline const char* LiteralKindName(int32_t kind) {
    static const char* names[] = {"nil", "string", "int", "float", "char", "bool"};
    return kind >= 0 && kind <= 5 ? names[kind] : "?kind";
}

// Walks the tree depth first and appends to one buffer: Node picks the case for a node, Header or
// Line writes its line, and then the children follow one level deeper. The stored golden trees
// depend on the exact words, spacing and child order chosen here, so a change to any of them means
// writing those files again.
class TreePrinter {
   public:
    std::string Print(const AstNode* root) {
        // Emptying the buffer lets one printer be used for several trees.
        out_.clear();
        Node(root, 0, nullptr);
        return out_;
    }

   private:
    // Text gathered so far; Line appends to it and Print hands out a copy.
    std::string out_;

    // Writes one finished line: two spaces per level, then the role and a colon if there is one.
    // With indent 2 and role `cond`, the text starts after four spaces and `cond: `.
    void Line(int indent, const char* role, const std::string& text) {
        out_.append(size_t(indent) * 2, ' ');
        if (role) {
            out_ += role;
            out_ += ": ";
        }
        out_ += text;
        out_ += '\n';
    }

    void Nodes(AstNode* const* nodes, int32_t count, int indent, const char* role) {
        // A null array with a positive count gives one `-` line per expected child instead of
        // being read; with a count of zero nothing is printed.
        for (int32_t i = 0; i < count; i++) Node(nodes ? nodes[i] : nullptr, indent, role);
    }

    // Returns the position with a leading space, ready to be appended to a header. An endLine of 0
    // means no end was recorded, giving ` @3:5`; otherwise the form is ` @3:5..3:12`.
    static std::string Position(const AstNode* n) {
        char text[64];
        if (n->endLine)
            std::snprintf(text, sizeof text, " @%d:%d..%d:%d", n->line, n->column, n->endLine,
                          n->endColumn);
        else
            std::snprintf(text, sizeof text, " @%d:%d", n->line, n->column);
        return text;
    }

    void Node(const AstNode* n, int indent, const char* role) {
        // An absent child still gets a line, such as `else: -`, so a golden file shows that a slot
        // is empty, and later children cannot be taken for it.
        if (!n) {
            Line(indent, role, "-");
            return;
        }
        std::string h;
        // Indent of the children of this node.
        const int c = indent + 1;
        switch (n->type) {
            case AST_FUNCTION: {
                // Parameters go into the header as name, mask and, for a class type, the class
                // name. A required `e: Shape` prints as `e:0xEFFFFFFF:Shape` and a required `h:
                // int` as `h:0x8`. The names are appended unquoted, so they must not be null.
                const FunctionNode& f = n->function;
                h = "function " + Quote(f.name);
                if (f.isAsync) h += " async";
                if (f.isStatic) h += " static";
                if (f.inlineKeyword) h += " inline";
                h += " params=[";
                for (int32_t i = 0; i < f.paramCount; i++) {
                    if (i) h += ", ";
                    h += f.paramNames[i];
                    h += ":" + Hex(f.paramTypes[i]);
                    if (f.paramTypeNames[i]) h += std::string(":") + f.paramTypeNames[i];
                }
                h += "] ret=" + Hex(f.returnType);
                if (f.returnTypeName) h += std::string(":") + f.returnTypeName;
                Header(n, indent, role, h);
                Node(f.body, c, "body");
                return;
            }
            case AST_VAR:
                h = "var " + Quote(n->var.name) + " type=" + Hex(n->var.declaredType);
                if (n->var.isGlobal) h += " global";
                Header(n, indent, role, h);
                Node(n->var.initializer, c, "init");
                return;
            case AST_BLOCK:
                Header(n, indent, role, "block");
                Nodes(n->block.statements, n->block.count, c, nullptr);
                return;
            case AST_RETURN:
                Header(n, indent, role, "return");
                Node(n->returnStmt.value, c, "value");
                return;
            case AST_IMPORT: {
                // Each name carries its type mask, and ` as ` follows only if the alias is not
                // null: `A:0x8 as B, Z:0xFFFFFFFF`. A version or fingerprint that was not given
                // prints as null.
                const ImportNode& im = n->importDecl;
                h = "import " + Quote(im.moduleName) + " version=" + Quote(im.version) +
                    " fingerprint=" + Quote(im.fingerprint) + " names=[";
                for (int32_t i = 0; i < im.count; i++) {
                    if (i) h += ", ";
                    h += im.names[i];
                    h += ":" + Hex(im.importTypes[i]);
                    if (im.aliases[i]) h += std::string(" as ") + im.aliases[i];
                }
                Header(n, indent, role, h + "]");
                return;
            }
            case AST_IF:
                Header(n, indent, role, "if");
                Node(n->ifStmt.condition, c, "cond");
                Node(n->ifStmt.thenBranch, c, "then");
                Node(n->ifStmt.elseBranch, c, "else");
                return;
            case AST_WHILE:
                // The condition comes before the body for both loop forms, even though a do-while
                // has it last in the source.
                Header(n, indent, role, n->whileStmt.isDoWhile ? "do-while" : "while");
                Node(n->whileStmt.condition, c, "cond");
                Node(n->whileStmt.body, c, "body");
                return;
            case AST_FOR:
                Header(n, indent, role, "for");
                // Clauses left null in the node print as `-`, so the for loop has four child lines
                // whatever was written.
                Node(n->forStmt.init, c, "init");
                Node(n->forStmt.condition, c, "cond");
                Node(n->forStmt.step, c, "step");
                Node(n->forStmt.body, c, "body");
                return;
            case AST_EXPR_STMT:
                Header(n, indent, role, "expr");
                Node(n->exprStmt.expression, c, nullptr);
                return;
            case AST_EXPORT: {
                const ExportNode& ex = n->exportDecl;
                h = "export [";
                for (int32_t i = 0; i < ex.count; i++) {
                    if (i) h += ", ";
                    h += ex.names[i];
                    // Compares pointers, not characters: an export without an alias is recognised
                    // by both arrays holding the same pointer. Imports differ, as there a missing
                    // alias is null.
                    if (ex.aliases[i] != ex.names[i]) h += std::string(" as ") + ex.aliases[i];
                }
                Header(n, indent, role, h + "]");
                return;
            }
            case AST_THROW:
                Header(n, indent, role, "throw");
                Node(n->throwStmt.value, c, nullptr);
                return;
            case AST_BINARY:
                Header(n, indent, role, std::string("binary ") + OperatorText(n->binary.op));
                Node(n->binary.left, c, nullptr);
                Node(n->binary.right, c, nullptr);
                return;
            case AST_UNARY:
                // The suffix separates `x++` from `++x`, which otherwise share operator and
                // operand.
                Header(n, indent, role,
                       std::string("unary ") + OperatorText(n->unary.op) +
                           (n->unary.isPostfix ? " postfix" : ""));
                Node(n->unary.operand, c, nullptr);
                return;
            case AST_LITERAL:
                // The text of a literal is quoted for every kind, so an integer appears as
                // `literal int "1"`; the kind name tells it from a string with the same
                // characters.
                Header(n, indent, role,
                       std::string("literal ") + LiteralKindName(n->literal.kind) + " " +
                           Quote(n->literal.text));
                return;
            case AST_CONTINUE:
                Header(n, indent, role, "continue");
                return;
            case AST_BREAK:
                Header(n, indent, role, "break");
                return;
            case AST_OBJECT:
                Header(n, indent, role, "object");
                for (int32_t i = 0; i < n->object.count; i++) {
                    // The key becomes the role of the value, giving lines such as `key "x":
                    // literal int "1"`. It is held in a local string because Node receives a bare
                    // pointer that has to stay valid during the call.
                    std::string key = "key " + Quote(n->object.entries[i].key);
                    Node(n->object.entries[i].value, c, key.c_str());
                }
                return;
            case AST_SWITCH: {
                const SwitchNode& s = n->switchStmt;
                Header(n, indent, role, "switch");
                Node(s.subject, c, "subject");
                // A case is not a node, so its line is written directly and has no position. Its
                // values and statements share one level below it; the `value` role keeps them
                // apart.
                for (int32_t i = 0; i < s.caseCount; i++) {
                    Line(c, nullptr, "case");
                    Nodes(s.cases[i]->values, s.cases[i]->valueCount, c + 1, "value");
                    Nodes(s.cases[i]->statements, s.cases[i]->statementCount, c + 1, nullptr);
                }
                // The heading depends on the statement count, so a default part without statements
                // leaves no line.
                if (s.defaultCount) Line(c, nullptr, "default");
                Nodes(s.defaultStatements, s.defaultCount, c + 1, nullptr);
                return;
            }
            case AST_FOREACH:
                Header(n, indent, role,
                       "foreach " + Quote(n->foreach.firstVar) + " " + Quote(n->foreach.secondVar));
                Node(n->foreach.iterable, c, "in");
                Node(n->foreach.body, c, "body");
                return;
            case AST_CONST:
                Header(n, indent, role,
                       "const " + Quote(n->constDecl.name) +
                           " type=" + Hex(n->constDecl.declaredType));
                Node(n->constDecl.initializer, c, "init");
                return;
            case AST_BREAKPOINT:
                Header(n, indent, role, "breakpoint");
                Node(n->breakpoint.code, c, nullptr);
                return;
            case AST_IDENTIFIER:
                Header(n, indent, role, "ident " + Quote(n->identifier.name));
                return;
            case AST_CALL:
                // Flags on nodes are printed as extra words only when set, which keeps the usual
                // line short and makes a changed flag visible in the comparison.
                Header(n, indent, role, n->call.chainEnd ? "call chainEnd" : "call");
                Node(n->call.callee, c, "callee");
                Nodes(n->call.args, n->call.argCount, c, "arg");
                return;
            case AST_ARRAY:
                Header(n, indent, role, "array");
                Nodes(n->array.elements, n->array.count, c, nullptr);
                return;
            case AST_MEMBER:
                Header(n, indent, role,
                       std::string("member") + (n->member.safeAccess ? " safe" : "") +
                           (n->member.chainEnd ? " chainEnd" : ""));
                Node(n->member.object, c, nullptr);
                // The member name is a node of its own, so it gets its own line and position.
                Node(n->member.name, c, "name");
                return;
            case AST_INDEX:
                Header(n, indent, role,
                       std::string("index") + (n->index.safeAccess ? " safe" : "") +
                           (n->index.chainEnd ? " chainEnd" : ""));
                Node(n->index.object, c, nullptr);
                Node(n->index.index, c, "at");
                return;
            case AST_ITER:
                Header(n, indent, role, "iter " + Quote(n->iter.variable));
                Node(n->iter.from, c, "from");
                Node(n->iter.to, c, "to");
                Node(n->iter.body, c, "body");
                return;
            case AST_GUARD:
                Header(n, indent, role, "guard");
                Node(n->guard.expression, c, nullptr);
                return;
            case AST_CAST:
                Header(n, indent, role, "cast " + Hex(n->cast.targetType));
                Node(n->cast.operand, c, nullptr);
                return;
            case AST_TRY:
                // The catch variable is part of the header and prints as null when unset; a
                // missing catch or finally block shows as `-`.
                Header(n, indent, role, "try catch=" + Quote(n->tryStmt.catchVar));
                Node(n->tryStmt.tryBlock, c, "try");
                Node(n->tryStmt.catchBlock, c, "catch");
                Node(n->tryStmt.finallyBlock, c, "finally");
                return;
            case AST_TERNARY:
                Header(n, indent, role, "ternary");
                Node(n->ternary.condition, c, "cond");
                Node(n->ternary.thenValue, c, "then");
                Node(n->ternary.elseValue, c, "else");
                return;
            case AST_CLASS:
                Header(n, indent, role,
                       "class " + Quote(n->classDecl.name) +
                           " parent=" + Quote(n->classDecl.parentName));
                // The node keeps methods and fields in two lists, so all methods print before all
                // fields, however they were mixed in the source. The positions still tell where
                // each one stood.
                Nodes(n->classDecl.methods, n->classDecl.methodCount, c, "method");
                Nodes(n->classDecl.fields, n->classDecl.fieldCount, c, "field");
                return;
            case AST_ASSIGN:
                // Plain and compound assignments share this node and differ in the operator, as in
                // `assign =` and `assign +=`.
                Header(n, indent, role,
                       std::string("assign ") + OperatorText(n->assign.op) +
                           (n->assign.valueUsed ? " used" : ""));
                Node(n->assign.target, c, nullptr);
                Node(n->assign.value, c, nullptr);
                return;
            case AST_YIELD:
                Header(n, indent, role, "yield");
                Node(n->yieldExpr.value, c, nullptr);
                return;
            case AST_AWAIT:
                Header(n, indent, role, "await");
                Node(n->await.operand, c, nullptr);
                return;
            case AST_NEW:
                Header(n, indent, role, "new");
                Node(n->newExpr.classExpr, c, "class");
                Nodes(n->newExpr.args, n->newExpr.argCount, c, "arg");
                Node(n->newExpr.initializer, c, "init");
                return;
            case AST_ENUM: {
                // Members have no nodes, so they are listed in the header with their final values,
                // including those the counter supplied: `A, B = 5, K` prints as `A=0, B=5, K=6`.
                h = "enum " + Quote(n->enumDecl.name) + " [";
                for (int32_t i = 0; i < n->enumDecl.count; i++) {
                    if (i) h += ", ";
                    h += n->enumDecl.memberNames[i];
                    h += "=" + std::to_string(n->enumDecl.memberValues[i]);
                }
                Header(n, indent, role, h + "]");
                return;
            }
            default:
                // A node type without a case is shown by its number and position, but its children
                // are not visited. A new node type therefore needs a case here before its golden
                // trees can cover what is inside it.
                Header(n, indent, role, "?type " + std::to_string(n->type));
                return;
        }
    }

    // Completes a node line: the text, then the position, then the label if the node has one, as
    // in `while @2:5..4:5 label=outer`. The text is taken by value because it is extended here.
    void Header(const AstNode* n, int indent, const char* role, std::string text) {
        text += Position(n);
        if (n->label) text += std::string(" label=") + n->label;
        Line(indent, role, text);
    }
};

}  // namespace pelkor::test
