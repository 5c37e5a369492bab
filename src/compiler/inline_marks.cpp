// Inline marking (see inline_marks.h).  Functions declared inside other
// functions are not marked.
#include "compiler/inline_marks.h"

#include "core/log.h"

namespace pelkor {

namespace {

// A returned expression of more nodes than this is not kept for expansion:
// every call site would get a copy of it, and a large literal copied at a few
// call sites pushes a function past the reach of its jumps.
constexpr int MAX_INLINE_NODES = 64;

struct NodeCount {
    int count;
};

void CountNode(AstNode* node, void* context) {
    auto* c = static_cast<NodeCount*>(context);
    if (node == nullptr || c->count > MAX_INLINE_NODES) return;
    c->count++;
    ForEachAstChild(node, CountNode, context);
}

bool SmallEnough(const AstNode* value) {
    NodeCount c = {0};
    CountNode(const_cast<AstNode*>(value), &c);
    return c.count <= MAX_INLINE_NODES;
}

bool InlinableValue(const AstNode* value) {
    if (value == nullptr) return false;
    switch (value->type) {
        case AST_BINARY:
        case AST_UNARY:
        case AST_LITERAL:
        case AST_OBJECT:
        case AST_IDENTIFIER:
        case AST_ARRAY:
        case AST_MEMBER:
        case AST_INDEX:
            return true;
        default:
            return false;
    }
}

void MarkFunction(AstNode* fn) {
    FunctionNode& f = fn->function;
    const AstNode* body = f.body;
    if (f.isAsync || body == nullptr || body->type != AST_BLOCK || body->block.count != 1) return;
    const AstNode* only = body->block.statements[0];
    if (only == nullptr || only->type != AST_RETURN || !InlinableValue(only->returnStmt.value) ||
        !SmallEnough(only->returnStmt.value))
        return;
    LogInfo("  - Marked function '%s'\n", f.name != nullptr ? f.name : "");
    f.inlineMarked = 1;
    FreeAst(f.inlineExpr);
    f.inlineExpr = CloneAst(only->returnStmt.value);
}

}  // namespace

void MarkInlineFunctions(AstNode* node) {
    if (node == nullptr) return;
    switch (node->type) {
        case AST_FUNCTION:
            MarkFunction(node);
            break;
        case AST_BLOCK:
            for (int32_t i = 0; i < node->block.count; i++)
                MarkInlineFunctions(node->block.statements[i]);
            break;
        case AST_CLASS:
            for (int32_t i = 0; i < node->classDecl.methodCount; i++)
                MarkInlineFunctions(node->classDecl.methods[i]);
            for (int32_t i = 0; i < node->classDecl.fieldCount; i++)
                MarkInlineFunctions(node->classDecl.fields[i]);
            break;
        default:
            break;
    }
}

}  // namespace pelkor
