// Syntax-tree utilities: node allocation under the per-file budget, deep copy,
// release, the one generic child walker behind both visitors, and the
// constant-condition test.
#include "frontend/ast.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/log.h"
#include "core/sysmem.h"
#include "frontend/lexer.h"
#include "frontend/literal.h"

namespace pelkor {

namespace {

// The budget of parses outside any compile, and the budget in use.
AstBudget g_processBudget = {};
AstBudget* g_budget = &g_processBudget;

// Counts one node against the budget; the message is printed once per
// compilation because it sets the compile-error flag.
void CountNode() {
    AstBudget* budget = g_budget;
    budget->count++;
    if (budget->count > MAX_AST_NODES && !HasCompileError()) {
        LogError(
            "%s: too many syntax nodes in one file (limit %d).\n"
            "  This budget is per source file and is not shared with imports.\n"
            "  Split this file into modules and import them.\n",
            budget->sourceName ? budget->sourceName : "<source>", MAX_AST_NODES);
        MarkCompileError();
    }
}

// ---- the generic walker ----

// Calls visit(slot) for every non-null child slot in the fixed order.  Counts
// are re-read after each call because a visitor may change them.
template <typename Visit>
void WalkChildSlots(AstNode* node, bool memberName, Visit&& visit) {
    auto one = [&](AstNode*& slot) {
        if (slot) visit(&slot);
    };
    switch (node->type) {
        case AST_FUNCTION:
            one(node->function.body);
            one(node->function.inlineExpr);
            break;
        case AST_VAR:
            one(node->var.initializer);
            break;
        case AST_BLOCK:
            for (int32_t i = 0; i < node->block.count; i++) one(node->block.statements[i]);
            break;
        case AST_RETURN:
            one(node->returnStmt.value);
            break;
        case AST_IF:
            one(node->ifStmt.condition);
            one(node->ifStmt.thenBranch);
            one(node->ifStmt.elseBranch);
            break;
        case AST_WHILE:
            one(node->whileStmt.condition);
            one(node->whileStmt.body);
            break;
        case AST_FOR:
            one(node->forStmt.init);
            one(node->forStmt.condition);
            one(node->forStmt.step);
            one(node->forStmt.body);
            break;
        case AST_EXPR_STMT:
            one(node->exprStmt.expression);
            break;
        case AST_THROW:
            one(node->throwStmt.value);
            one(node->throwStmt.second);
            break;
        case AST_BINARY:
            one(node->binary.left);
            one(node->binary.right);
            break;
        case AST_UNARY:
            one(node->unary.operand);
            break;
        case AST_OBJECT:
            for (int32_t i = 0; i < node->object.count; i++) one(node->object.entries[i].value);
            break;
        case AST_SWITCH:
            one(node->switchStmt.subject);
            for (int32_t c = 0; c < node->switchStmt.caseCount; c++) {
                SwitchCase* sc = node->switchStmt.cases[c];
                if (!sc) continue;
                for (int32_t i = 0; i < sc->valueCount; i++) one(sc->values[i]);
                for (int32_t i = 0; i < sc->statementCount; i++) one(sc->statements[i]);
            }
            for (int32_t i = 0; i < node->switchStmt.defaultCount; i++)
                one(node->switchStmt.defaultStatements[i]);
            break;
        case AST_FOREACH:
            one(node->foreach.iterable);
            one(node->foreach.body);
            break;
        case AST_CONST:
            one(node->constDecl.initializer);
            break;
        case AST_BREAKPOINT:
            one(node->breakpoint.code);
            break;
        case AST_CALL:
            one(node->call.callee);
            for (int32_t i = 0; i < node->call.argCount; i++) one(node->call.args[i]);
            break;
        case AST_ARRAY:
            for (int32_t i = 0; i < node->array.count; i++) one(node->array.elements[i]);
            break;
        case AST_MEMBER:
            one(node->member.object);
            if (memberName) one(node->member.name);
            break;
        case AST_INDEX:
            one(node->index.object);
            one(node->index.index);
            break;
        case AST_ITER:
            one(node->iter.from);
            one(node->iter.to);
            one(node->iter.body);
            break;
        case AST_GUARD:
            one(node->guard.expression);
            break;
        case AST_CAST:
            one(node->cast.operand);
            break;
        case AST_TRY:
            one(node->tryStmt.tryBlock);
            one(node->tryStmt.catchBlock);
            one(node->tryStmt.finallyBlock);
            break;
        case AST_TERNARY:
            one(node->ternary.condition);
            one(node->ternary.thenValue);
            one(node->ternary.elseValue);
            break;
        case AST_CLASS:
            for (int32_t i = 0; i < node->classDecl.methodCount; i++)
                one(node->classDecl.methods[i]);
            for (int32_t i = 0; i < node->classDecl.fieldCount; i++) one(node->classDecl.fields[i]);
            break;
        case AST_ASSIGN:
            one(node->assign.target);
            one(node->assign.value);
            break;
        case AST_YIELD:
            one(node->yieldExpr.value);
            break;
        case AST_AWAIT:
            one(node->await.operand);
            break;
        case AST_NEW:
            one(node->newExpr.classExpr);
            for (int32_t i = 0; i < node->newExpr.argCount; i++) one(node->newExpr.args[i]);
            one(node->newExpr.initializer);
            break;
        default:
            break;  // no children: import, export, literal, continue, this, identifier, break, enum
    }
}

// ---- copying helpers ----

char* CopyText(const char* text) { return text ? DupCString(text) : nullptr; }

char** CopyTexts(char* const* texts, int32_t count) {
    if (!texts) return nullptr;
    auto** copy =
        static_cast<char**>(AllocMemoryArray(sizeof(char*), size_t(count > 0 ? count : 1)));
    if (!copy) return nullptr;
    for (int32_t i = 0; i < count; i++) copy[i] = CopyText(texts[i]);
    return copy;
}

int32_t* CopyInts(const int32_t* values, int32_t count) {
    if (!values) return nullptr;
    auto* copy =
        static_cast<int32_t*>(AllocMemoryArray(sizeof(int32_t), size_t(count > 0 ? count : 1)));
    if (copy && count > 0) std::memcpy(copy, values, sizeof(int32_t) * size_t(count));
    return copy;
}

AstNode** CopyNodes(AstNode* const* nodes, int32_t count) {
    if (!nodes) return nullptr;
    auto** copy =
        static_cast<AstNode**>(AllocMemoryArray(sizeof(AstNode*), size_t(count > 0 ? count : 1)));
    if (!copy) return nullptr;
    for (int32_t i = 0; i < count; i++) copy[i] = CloneAst(nodes[i]);
    return copy;
}

void FreeTexts(char** texts, int32_t count) {
    if (!texts) return;
    for (int32_t i = 0; i < count; i++) std::free(texts[i]);
    std::free(texts);
}

void FreeNodes(AstNode** nodes, int32_t count) {
    if (!nodes) return;
    for (int32_t i = 0; i < count; i++) FreeAst(nodes[i]);
    std::free(nodes);
}

// Copies the payload of `from` into `to` (whose header is already set).
void ClonePayload(const AstNode* from, AstNode* to) {
    switch (from->type) {
        case AST_FUNCTION: {
            const FunctionNode& f = from->function;
            FunctionNode& t = to->function;
            t = f;  // scalars, flags (endReachable included) and the return type
            t.name = CopyText(f.name);
            t.paramNames = CopyTexts(f.paramNames, f.paramCount);
            t.body = CloneAst(f.body);
            t.inlineExpr = CloneAst(f.inlineExpr);
            t.paramTypes = CopyInts(f.paramTypes, f.paramCount);
            t.paramTypeNames = CopyTexts(f.paramTypeNames, f.paramCount);
            t.returnTypeName = CopyText(f.returnTypeName);
            break;
        }
        case AST_VAR:
            to->var = from->var;
            to->var.name = CopyText(from->var.name);
            to->var.initializer = CloneAst(from->var.initializer);
            break;
        case AST_BLOCK:
            to->block.count = from->block.count;
            to->block.statements = CopyNodes(from->block.statements, from->block.count);
            break;
        case AST_RETURN:
            to->returnStmt.value = CloneAst(from->returnStmt.value);
            break;
        case AST_IMPORT: {
            const ImportNode& f = from->importDecl;
            ImportNode& t = to->importDecl;
            t.count = f.count;
            t.moduleName = CopyText(f.moduleName);
            t.importTypes = CopyInts(f.importTypes, f.count);
            t.version = CopyText(f.version);
            t.fingerprint = CopyText(f.fingerprint);
            t.names = CopyTexts(f.names, f.count);
            t.aliases = CopyTexts(f.aliases, f.count);
            break;
        }
        case AST_IF:
            to->ifStmt.condition = CloneAst(from->ifStmt.condition);
            to->ifStmt.thenBranch = CloneAst(from->ifStmt.thenBranch);
            to->ifStmt.elseBranch = CloneAst(from->ifStmt.elseBranch);
            break;
        case AST_WHILE:
            to->whileStmt.condition = CloneAst(from->whileStmt.condition);
            to->whileStmt.body = CloneAst(from->whileStmt.body);
            to->whileStmt.isDoWhile = from->whileStmt.isDoWhile;
            break;
        case AST_FOR:
            to->forStmt.init = CloneAst(from->forStmt.init);
            to->forStmt.condition = CloneAst(from->forStmt.condition);
            to->forStmt.step = CloneAst(from->forStmt.step);
            to->forStmt.body = CloneAst(from->forStmt.body);
            break;
        case AST_EXPR_STMT:
            to->exprStmt.expression = CloneAst(from->exprStmt.expression);
            break;
        case AST_EXPORT: {
            const ExportNode& f = from->exportDecl;
            ExportNode& t = to->exportDecl;
            t.count = f.count;
            t.names = CopyTexts(f.names, f.count);
            t.types = CopyInts(f.types, f.count);
            if (f.aliases) {
                t.aliases = static_cast<char**>(
                    AllocMemoryArray(sizeof(char*), size_t(f.count > 0 ? f.count : 1)));
                for (int32_t i = 0; t.aliases && i < f.count; i++) {
                    // An alias that is its own name stays shared with the copied name.
                    bool shared = f.names && f.aliases[i] == f.names[i];
                    t.aliases[i] = shared && t.names ? t.names[i] : CopyText(f.aliases[i]);
                }
            }
            break;
        }
        case AST_THROW:
            to->throwStmt.value = CloneAst(from->throwStmt.value);
            to->throwStmt.second = CloneAst(from->throwStmt.second);
            break;
        case AST_BINARY:
            to->binary.op = from->binary.op;
            to->binary.left = CloneAst(from->binary.left);
            to->binary.right = CloneAst(from->binary.right);
            break;
        case AST_UNARY:
            to->unary.op = from->unary.op;
            to->unary.isPostfix = from->unary.isPostfix;
            to->unary.operand = CloneAst(from->unary.operand);
            break;
        case AST_LITERAL:
            to->literal.kind = from->literal.kind;
            to->literal.text = CopyText(from->literal.text);
            break;
        case AST_OBJECT: {
            int32_t n = from->object.count;
            to->object.count = n;
            if (from->object.entries) {
                to->object.entries = static_cast<ObjectEntry*>(
                    AllocMemoryArray(sizeof(ObjectEntry), size_t(n > 0 ? n : 1)));
                for (int32_t i = 0; to->object.entries && i < n; i++) {
                    to->object.entries[i].key = CopyText(from->object.entries[i].key);
                    to->object.entries[i].value = CloneAst(from->object.entries[i].value);
                }
            }
            break;
        }
        case AST_SWITCH: {
            const SwitchNode& f = from->switchStmt;
            SwitchNode& t = to->switchStmt;
            t.subject = CloneAst(f.subject);
            t.caseCount = f.caseCount;
            if (f.cases) {
                t.cases = static_cast<SwitchCase**>(AllocMemoryArray(
                    sizeof(SwitchCase*), size_t(f.caseCount > 0 ? f.caseCount : 1)));
                for (int32_t c = 0; t.cases && c < f.caseCount; c++) {
                    const SwitchCase* fc = f.cases[c];
                    if (!fc) continue;
                    auto* tc = static_cast<SwitchCase*>(AllocMemory(sizeof(SwitchCase)));
                    if (!tc) continue;
                    tc->valueCount = fc->valueCount;
                    tc->values = CopyNodes(fc->values, fc->valueCount);
                    tc->statementCount = fc->statementCount;
                    tc->statements = CopyNodes(fc->statements, fc->statementCount);
                    t.cases[c] = tc;
                }
            }
            t.defaultCount = f.defaultCount;
            t.defaultStatements = CopyNodes(f.defaultStatements, f.defaultCount);
            break;
        }
        case AST_FOREACH:
            to->foreach.firstVar = CopyText(from->foreach.firstVar);
            to->foreach.secondVar = CopyText(from->foreach.secondVar);
            to->foreach.iterable = CloneAst(from->foreach.iterable);
            to->foreach.body = CloneAst(from->foreach.body);
            break;
        case AST_CONST:
            to->constDecl.name = CopyText(from->constDecl.name);
            to->constDecl.declaredType = from->constDecl.declaredType;
            to->constDecl.initializer = CloneAst(from->constDecl.initializer);
            break;
        case AST_BREAKPOINT:
            to->breakpoint.code = CloneAst(from->breakpoint.code);
            break;
        case AST_IDENTIFIER:
            to->identifier.name = CopyText(from->identifier.name);
            to->identifier.nameHash = from->identifier.nameHash;
            break;
        case AST_CALL:
            to->call = from->call;  // target stays the same borrowed pointer
            to->call.callee = CloneAst(from->call.callee);
            to->call.args = CopyNodes(from->call.args, from->call.argCount);
            break;
        case AST_ARRAY:
            to->array.count = from->array.count;
            to->array.elements = CopyNodes(from->array.elements, from->array.count);
            break;
        case AST_MEMBER:
            to->member = from->member;
            to->member.object = CloneAst(from->member.object);
            to->member.name = CloneAst(from->member.name);
            break;
        case AST_INDEX:
            to->index = from->index;
            to->index.object = CloneAst(from->index.object);
            to->index.index = CloneAst(from->index.index);
            break;
        case AST_ITER:
            to->iter.variable = CopyText(from->iter.variable);
            to->iter.from = CloneAst(from->iter.from);
            to->iter.to = CloneAst(from->iter.to);
            to->iter.body = CloneAst(from->iter.body);
            break;
        case AST_GUARD:
            to->guard.expression = CloneAst(from->guard.expression);
            break;
        case AST_CAST:
            to->cast.targetType = from->cast.targetType;
            to->cast.operand = CloneAst(from->cast.operand);
            break;
        case AST_TRY:
            to->tryStmt.tryBlock = CloneAst(from->tryStmt.tryBlock);
            to->tryStmt.catchVar = CopyText(from->tryStmt.catchVar);
            to->tryStmt.catchBlock = CloneAst(from->tryStmt.catchBlock);
            to->tryStmt.finallyBlock = CloneAst(from->tryStmt.finallyBlock);
            break;
        case AST_TERNARY:
            to->ternary.condition = CloneAst(from->ternary.condition);
            to->ternary.thenValue = CloneAst(from->ternary.thenValue);
            to->ternary.elseValue = CloneAst(from->ternary.elseValue);
            break;
        case AST_CLASS: {
            const ClassNode& f = from->classDecl;
            ClassNode& t = to->classDecl;
            t.name = CopyText(f.name);
            t.methodCount = f.methodCount;
            t.methods = CopyNodes(f.methods, f.methodCount);
            t.fieldCount = f.fieldCount;
            t.fields = CopyNodes(f.fields, f.fieldCount);
            t.parentName = CopyText(f.parentName);
            break;
        }
        case AST_ASSIGN:
            to->assign = from->assign;
            to->assign.target = CloneAst(from->assign.target);
            to->assign.value = CloneAst(from->assign.value);
            break;
        case AST_YIELD:
            to->yieldExpr.value = CloneAst(from->yieldExpr.value);
            break;
        case AST_AWAIT:
            to->await.discard = from->await.discard;
            to->await.operand = CloneAst(from->await.operand);
            break;
        case AST_NEW:
            to->newExpr.argCount = from->newExpr.argCount;
            to->newExpr.classExpr = CloneAst(from->newExpr.classExpr);
            to->newExpr.args = CopyNodes(from->newExpr.args, from->newExpr.argCount);
            to->newExpr.initializer = CloneAst(from->newExpr.initializer);
            break;
        case AST_ENUM:
            to->enumDecl.count = from->enumDecl.count;
            to->enumDecl.name = CopyText(from->enumDecl.name);
            to->enumDecl.memberNames = CopyTexts(from->enumDecl.memberNames, from->enumDecl.count);
            to->enumDecl.memberValues = CopyInts(from->enumDecl.memberValues, from->enumDecl.count);
            break;
        default:
            break;  // continue, this, break: header only
    }
}

void FreePayload(AstNode* node) {
    switch (node->type) {
        case AST_FUNCTION: {
            FunctionNode& f = node->function;
            std::free(f.name);
            FreeTexts(f.paramNames, f.paramCount);
            FreeAst(f.body);
            FreeAst(f.inlineExpr);
            std::free(f.paramTypes);
            FreeTexts(f.paramTypeNames, f.paramCount);
            std::free(f.returnTypeName);
            break;
        }
        case AST_VAR:
            std::free(node->var.name);
            FreeAst(node->var.initializer);
            break;
        case AST_BLOCK:
            FreeNodes(node->block.statements, node->block.count);
            break;
        case AST_IMPORT: {
            ImportNode& f = node->importDecl;
            std::free(f.moduleName);
            std::free(f.importTypes);
            std::free(f.version);
            std::free(f.fingerprint);
            FreeTexts(f.names, f.count);
            FreeTexts(f.aliases, f.count);
            break;
        }
        case AST_EXPORT: {
            ExportNode& f = node->exportDecl;
            if (f.aliases) {
                for (int32_t i = 0; i < f.count; i++)
                    if (!f.names || f.aliases[i] != f.names[i]) std::free(f.aliases[i]);
                std::free(f.aliases);
            }
            FreeTexts(f.names, f.count);
            std::free(f.types);
            break;
        }
        case AST_LITERAL:
            std::free(node->literal.text);
            break;
        case AST_OBJECT:
            if (node->object.entries) {
                for (int32_t i = 0; i < node->object.count; i++) {
                    std::free(node->object.entries[i].key);
                    FreeAst(node->object.entries[i].value);
                }
                std::free(node->object.entries);
            }
            break;
        case AST_SWITCH: {
            SwitchNode& s = node->switchStmt;
            FreeAst(s.subject);
            if (s.cases) {
                for (int32_t c = 0; c < s.caseCount; c++) {
                    SwitchCase* sc = s.cases[c];
                    if (!sc) continue;
                    FreeNodes(sc->values, sc->valueCount);
                    FreeNodes(sc->statements, sc->statementCount);
                    std::free(sc);
                }
                std::free(s.cases);
            }
            FreeNodes(s.defaultStatements, s.defaultCount);
            break;
        }
        case AST_FOREACH:
            std::free(node->foreach.firstVar);
            std::free(node->foreach.secondVar);
            FreeAst(node->foreach.iterable);
            FreeAst(node->foreach.body);
            break;
        case AST_CONST:
            std::free(node->constDecl.name);
            FreeAst(node->constDecl.initializer);
            break;
        case AST_IDENTIFIER:
            std::free(node->identifier.name);
            break;
        case AST_CALL:
            FreeAst(node->call.callee);
            FreeNodes(node->call.args, node->call.argCount);
            break;  // target is borrowed
        case AST_ARRAY:
            FreeNodes(node->array.elements, node->array.count);
            break;
        case AST_MEMBER:
            FreeAst(node->member.object);
            FreeAst(node->member.name);
            break;
        case AST_ITER:
            std::free(node->iter.variable);
            FreeAst(node->iter.from);
            FreeAst(node->iter.to);
            FreeAst(node->iter.body);
            break;
        case AST_TRY:
            FreeAst(node->tryStmt.tryBlock);
            std::free(node->tryStmt.catchVar);
            FreeAst(node->tryStmt.catchBlock);
            FreeAst(node->tryStmt.finallyBlock);
            break;
        case AST_CLASS:
            std::free(node->classDecl.name);
            FreeNodes(node->classDecl.methods, node->classDecl.methodCount);
            FreeNodes(node->classDecl.fields, node->classDecl.fieldCount);
            std::free(node->classDecl.parentName);
            break;
        case AST_NEW:
            FreeAst(node->newExpr.classExpr);
            FreeNodes(node->newExpr.args, node->newExpr.argCount);
            FreeAst(node->newExpr.initializer);
            break;
        case AST_ENUM:
            std::free(node->enumDecl.name);
            FreeTexts(node->enumDecl.memberNames, node->enumDecl.count);
            std::free(node->enumDecl.memberValues);
            break;
        default:
            // The remaining types own only child nodes, all reached by the walker.
            WalkChildSlots(node, true, [](AstNode** slot) { FreeAst(*slot); });
            break;
    }
}

}  // namespace

void BeginAstBudget(AstBudget* budget, const char* sourceName) {
    budget->count = 0;
    budget->sourceName = sourceName;
    budget->outer = g_budget;
    g_budget = budget;
}

void EndAstBudget(AstBudget* budget) {
    if (g_budget == budget && budget->outer != nullptr) g_budget = budget->outer;
    budget->outer = nullptr;
}

void SetAstSourceName(const char* name) { g_budget->sourceName = name; }
void ResetAstNodeCount() { g_budget->count = 0; }
int32_t AstNodeCount() { return g_budget->count; }

AstNode* NewAstNode(int32_t type) {
    CountNode();
    auto* node = static_cast<AstNode*>(AllocMemory(sizeof(AstNode)));
    if (node) node->type = type;
    return node;
}

AstNode* CloneAst(const AstNode* node) {
    if (!node) return nullptr;
    CountNode();
    auto* copy = static_cast<AstNode*>(AllocMemory(sizeof(AstNode)));
    if (!copy) return nullptr;
    copy->line = node->line;
    copy->column = node->column;
    copy->endLine = node->endLine;
    copy->endColumn = node->endColumn;
    copy->label = CopyText(node->label);
    copy->type = node->type;
    copy->staticType = node->staticType;
    if (node->type < 0 || node->type >= AST_TYPE_COUNT) {
        LogError("Unhandled AST node type %d\n", node->type);
        MarkCompileError();
        return copy;
    }
    ClonePayload(node, copy);
    return copy;
}

void FreeAst(AstNode* node) {
    if (!node) return;
    std::free(node->label);
    node->label = nullptr;
    if (node->type < 0 || node->type >= AST_TYPE_COUNT) {
        std::printf("Warning: Unknown AST node type in FreeAst: %d\n", node->type);
    } else {
        FreePayload(node);
    }
    std::free(node);
}

void ForEachAstChild(AstNode* node, AstVisitor visit, void* context) {
    if (!node || !visit) return;
    WalkChildSlots(node, false, [&](AstNode** slot) { visit(*slot, context); });
}

void ForEachAstChildSlot(AstNode* node, AstSlotVisitor visit, void* context) {
    if (!node || !visit) return;
    WalkChildSlots(node, true, [&](AstNode** slot) { visit(slot, context); });
}

bool IsConstantTrue(const AstNode* node) {
    if (!node) return true;
    if (node->type != AST_LITERAL) return false;
    if (node->literal.kind == LIT_INT && node->literal.text) {
        int64_t value = 0;
        return ParseIntLiteral(node->literal.text, &value) && value != 0;
    }
    if (node->literal.kind == LIT_BOOL) {
        return node->literal.text && std::strcmp(node->literal.text, "true") == 0;
    }
    return false;
}

void PushAstNode(AstNodeList* list, AstNode* node) {
    size_t bytes = sizeof(AstNode*) * size_t(list->count + 1);
    auto** grown = static_cast<AstNode**>(ReallocMemory(list->nodes, bytes));
    if (!grown) return;
    grown[list->count] = node;
    list->nodes = grown;
    list->count++;
}

}  // namespace pelkor
