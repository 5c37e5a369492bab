// The syntax tree: the AstNode record with its per-type payloads, the node
// budget per source file, and the generic operations every stage uses
// (allocation, deep copy, release, the child walkers, the constant test).
#pragma once

#include <cstdint>

namespace pelkor {

// The node types; the numbers are fixed and read by every later stage.
enum AstNodeType : int32_t {
    AST_FUNCTION = 0,
    AST_VAR = 1,
    AST_BLOCK = 2,
    AST_RETURN = 3,
    AST_IMPORT = 4,
    AST_IF = 5,
    AST_WHILE = 6,
    AST_FOR = 7,
    AST_EXPR_STMT = 8,
    AST_EXPORT = 9,
    AST_THROW = 10,
    AST_BINARY = 11,
    AST_UNARY = 12,
    AST_LITERAL = 13,
    AST_CONTINUE = 14,
    AST_THIS = 15,
    AST_OBJECT = 16,
    AST_SWITCH = 17,
    AST_FOREACH = 18,
    AST_CONST = 19,
    AST_BREAKPOINT = 20,
    AST_IDENTIFIER = 21,
    AST_CALL = 22,
    AST_ARRAY = 23,
    AST_MEMBER = 24,
    AST_INDEX = 25,
    AST_ITER = 26,
    AST_GUARD = 27,
    AST_CAST = 28,
    AST_TRY = 29,
    AST_BREAK = 30,
    AST_TERNARY = 31,
    AST_CLASS = 32,
    AST_ASSIGN = 33,
    AST_YIELD = 34,
    AST_AWAIT = 35,
    AST_NEW = 36,
    AST_ENUM = 37,
};
constexpr int32_t AST_TYPE_COUNT = 38;

enum LiteralKind : int32_t {
    LIT_NIL = 0,
    LIT_STRING = 1,
    LIT_INT = 2,
    LIT_FLOAT = 3,
    LIT_CHAR = 4,
    LIT_BOOL = 5,
};

// Nodes one compilation of one source file may create (allocations and clones).
constexpr int32_t MAX_AST_NODES = 250000;

struct AstNode;

struct ObjectEntry {
    char* key;       // owned
    AstNode* value;  // owned
};

struct SwitchCase {
    AstNode** values;  // owned, with the nodes
    int32_t valueCount;
    AstNode** statements;  // owned, with the nodes
    int32_t statementCount;
};

struct FunctionNode {
    char* name;         // null for a lambda
    char** paramNames;  // paramCount entries
    int32_t paramCount;
    AstNode* body;  // AST_BLOCK; `=>` bodies hold one AST_RETURN
    int32_t isAsync;
    int32_t isStatic;
    int32_t inlineMarked;   // set by the inline-marking pass
    int32_t inlineKeyword;  // `inline` written
    int32_t isPure;         // set by the purity pass
    int32_t jitEligible;    // set by the native compiler's eligibility marking
    int32_t endReachable;   // set by the flow pass
    AstNode* inlineExpr;    // owned clone of the returned expression, for inlining
    int32_t* paramTypes;    // TypeMask per parameter; PARAM_OPTIONAL marks `name?`
    char** paramTypeNames;  // written class name per parameter, else null
    int32_t returnType;     // -1 when none is written
    char* returnTypeName;   // written class name of the result, else null
};

struct VarNode {
    char* name;
    int32_t declaredType;  // 0 when none written
    AstNode* initializer;
    uint8_t isGlobal;
    uint8_t usageMark;
};

struct BlockNode {
    AstNode** statements;
    int32_t count;
};

struct ReturnNode {
    AstNode* value;  // null for a bare `return`
};

struct ImportNode {
    char* moduleName;
    int32_t* importTypes;  // TypeMask per name, -1 when none written
    char* version;
    char* fingerprint;  // null when none
    char** names;
    char** aliases;  // null entries when no alias
    int32_t count;
};

struct IfNode {
    AstNode* condition;
    AstNode* thenBranch;
    AstNode* elseBranch;  // null when none
};

struct WhileNode {
    AstNode* condition;
    AstNode* body;
    int32_t isDoWhile;
};

struct ForNode {
    AstNode* init;  // each of the four may be null
    AstNode* condition;
    AstNode* step;
    AstNode* body;
};

struct ExprStmtNode {
    AstNode* expression;
};

struct ExportNode {
    char** names;
    char** aliases;  // an entry equal to its name pointer when no alias was written
    int32_t* types;  // one 0 per entry from the parser
    int32_t count;
};

struct ThrowNode {
    AstNode* value;
    AstNode* second;  // always null from the parser
};

struct BinaryNode {
    int32_t op;  // TokenKind
    AstNode* left;
    AstNode* right;
};

struct UnaryNode {
    int32_t op;  // TokenKind
    AstNode* operand;
    int32_t isPostfix;
};

struct LiteralNode {
    char* text;    // as written; decoded bytes for strings and chars
    int32_t kind;  // LiteralKind
};

struct ObjectNode {
    ObjectEntry* entries;
    int32_t count;
};

struct SwitchNode {
    AstNode* subject;
    SwitchCase** cases;
    int32_t caseCount;
    AstNode** defaultStatements;
    int32_t defaultCount;
};

struct ForeachNode {
    char* firstVar;
    char* secondVar;  // null with one variable
    AstNode* iterable;
    AstNode* body;
};

struct ConstNode {
    char* name;
    int32_t declaredType;  // 0 when none written
    AstNode* initializer;
};

struct BreakpointNode {
    AstNode* code;
};

struct IdentifierNode {
    char* name;
    uint64_t nameHash;  // HashName of the name; 0 until the analyser computes it
};

struct CallNode {
    AstNode* callee;
    AstNode** args;
    int32_t argCount;
    AstNode* target;  // borrowed: the resolved callee declaration
    int32_t isPure;
    int32_t numericBuiltin;
    int32_t chainEnd;  // a `?.` chain's short-circuit ends here
};

struct ArrayNode {
    AstNode** elements;
    int32_t count;
};

struct MemberNode {
    AstNode* object;
    AstNode* name;  // AST_LITERAL of kind LIT_STRING
    int32_t safeAccess;
    int32_t chainEnd;
};

struct IndexNode {
    AstNode* object;
    AstNode* index;
    int32_t safeAccess;
    int32_t chainEnd;
};

struct IterNode {
    char* variable;
    AstNode* from;
    AstNode* to;
    AstNode* body;
};

struct GuardNode {
    AstNode* expression;
};

struct CastNode {
    int32_t targetType;  // TypeMask
    AstNode* operand;
};

struct TryNode {
    AstNode* tryBlock;
    char* catchVar;  // "__rethrow" for a `try` without `catch`
    AstNode* catchBlock;
    AstNode* finallyBlock;  // null when none
};

struct TernaryNode {
    AstNode* condition;
    AstNode* thenValue;
    AstNode* elseValue;
};

struct ClassNode {
    char* name;
    AstNode** methods;  // AST_FUNCTION methods and AST_CONST members in source order
    int32_t methodCount;
    AstNode** fields;  // AST_VAR
    int32_t fieldCount;
    char* parentName;  // null when none
};

struct AssignNode {
    AstNode* target;
    AstNode* value;
    int32_t op;  // TOK_ASSIGN, a compound-assignment kind or TOK_COALESCE_ASSIGN
    int32_t valueUsed;
    int32_t selfAssign;  // x op= y made by the optimiser from x = x op y
};

struct YieldNode {
    AstNode* value;  // may be null
};

struct AwaitNode {
    AstNode* operand;
    int32_t discard;
};

struct NewNode {
    AstNode* classExpr;
    AstNode** args;
    AstNode* initializer;  // AST_BLOCK or null
    int32_t argCount;
};

struct EnumNode {
    char* name;
    char** memberNames;
    int32_t* memberValues;
    int32_t count;
};

struct AstNode {
    int32_t line;        // line of the node's position token
    int32_t column;      // column of that token
    int32_t endLine;     // end of the construct's last token where recorded, else 0
    int32_t endColumn;   // same
    char* label;         // owned loop label (`name:` before a loop), else null
    int32_t type;        // AstNodeType
    int32_t staticType;  // declared or inferred TypeMask; 0 until the analyser sets it
    union {
        FunctionNode function;
        VarNode var;
        BlockNode block;
        ReturnNode returnStmt;
        ImportNode importDecl;
        IfNode ifStmt;
        WhileNode whileStmt;
        ForNode forStmt;
        ExprStmtNode exprStmt;
        ExportNode exportDecl;
        ThrowNode throwStmt;
        BinaryNode binary;
        UnaryNode unary;
        LiteralNode literal;
        ObjectNode object;
        SwitchNode switchStmt;
        ForeachNode foreach;
        ConstNode constDecl;
        BreakpointNode breakpoint;
        IdentifierNode identifier;
        CallNode call;
        ArrayNode array;
        MemberNode member;
        IndexNode index;
        IterNode iter;
        GuardNode guard;
        CastNode cast;
        TryNode tryStmt;
        TernaryNode ternary;
        ClassNode classDecl;
        AssignNode assign;
        YieldNode yieldExpr;
        AwaitNode await;
        NewNode newExpr;
        EnumNode enumDecl;
    };
};
static_assert(sizeof(AstNode) == 136);

// A growable list of node pointers.
struct AstNodeList {
    AstNode** nodes;
    int32_t count;
};

using AstVisitor = void (*)(AstNode* child, void* context);
using AstSlotVisitor = void (*)(AstNode** slot, void* context);

// The node budget of one compile.  Nodes made and cloned count against the
// budget in use: the one the innermost running compile began, or a
// process-wide one when no compile runs (tools and tests that parse directly).
// A compile started while another runs (an import, a host callback) uses its
// own and gives the outer one back when it ends.
struct AstBudget {
    int32_t count;           // nodes counted so far
    const char* sourceName;  // named in the budget message (borrowed, may be null)
    AstBudget* outer;        // the budget in use before this one began
};
// Zeroes the budget, names it and puts it in use; EndAstBudget gives the
// previous one back.  Calls nest in stack order.
void BeginAstBudget(AstBudget* budget, const char* sourceName);
void EndAstBudget(AstBudget* budget);

// On the budget in use: the file name of the budget message (may be null;
// kept, not copied), a count of zero, the count.
void SetAstSourceName(const char* name);
void ResetAstNodeCount();
int32_t AstNodeCount();

// A zeroed node; never null while memory lasts, even over the budget.
AstNode* NewAstNode(int32_t type);
AstNode* CloneAst(const AstNode* node);
void FreeAst(AstNode* node);

// Children in the fixed order of each type; counts are read afresh after every
// call, so a visitor may change them.
void ForEachAstChild(AstNode* node, AstVisitor visit, void* context);
void ForEachAstChildSlot(AstNode* node, AstSlotVisitor visit, void* context);

// A missing condition, a non-zero int literal or the literal `true`.
bool IsConstantTrue(const AstNode* node);

// Appends, growing the array to exactly count + 1 entries.
void PushAstNode(AstNodeList* list, AstNode* node);

}  // namespace pelkor
