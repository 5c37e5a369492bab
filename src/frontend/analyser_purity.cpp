// Purity marking: rounds over every function until no new one is found (a
// callee marked in one round lets its callers be marked in the next), then
// the calls of pure functions.
#include "frontend/analyser_purity.h"

#include <cstdlib>
#include <cstring>

#include "core/log.h"
#include "frontend/analyser_scopes.h"
#include "frontend/token.h"

namespace pelkor {

namespace {

// Finds the functions that touch only their own names and marks them and the calls to them.
// MarkPure gathers every function node, then lets TryMarkFunction collect each one's parameter and
// local names into a PurityLocals and check its body with IsPureBody. A call in a body is accepted
// through the marks set so far, so the rounds repeat as long as they add a mark. The walk over the
// calls has to come last, when the function marks are final.
void CollectFunctions(AstNode* node, void* context) {
    if (node == nullptr) return;
    if (node->type == AST_FUNCTION) PushAstNode(static_cast<AstNodeList*>(context), node);
    ForEachAstChild(node, CollectFunctions, context);
}

void CollectChild(AstNode* child, void* context) {
    CollectLocalNames(child, static_cast<PurityLocals*>(context));
}

// Assignments, increments and decrements may only hit a plain name from the local set; an element
// or member as the target makes the function impure.
bool IsLocalIdentifier(const AstNode* node, const PurityLocals* locals) {
    return node != nullptr && node->type == AST_IDENTIFIER &&
           HasPurityLocal(locals, node->identifier.name);
}

bool AllPure(const AstNode* fn, AstNode* const* nodes, int32_t count, const PurityLocals* locals) {
    for (int32_t i = 0; i < count; i++)
        if (!IsPureBody(fn, nodes[i], locals)) return false;
    return true;
}

bool IsPureCall(const AstNode* fn, const AstNode* call, const PurityLocals* locals) {
    const AstNode* target = call->call.target;
    // A call to fn itself is taken as pure while fn is being judged, otherwise no recursive
    // function could be marked. Two functions that call each other stay unmarked, since each waits
    // for the other's mark.
    bool pureCallee = call->call.isPure || (target != nullptr && target->type == AST_FUNCTION &&
                                            (target == fn || target->function.isPure));
    return pureCallee && AllPure(fn, call->call.args, call->call.argCount, locals);
}

bool IsPureSwitch(const AstNode* fn, const AstNode* node, const PurityLocals* locals) {
    const SwitchNode& sw = node->switchStmt;
    if (!IsPureBody(fn, sw.subject, locals)) return false;
    for (int32_t c = 0; c < sw.caseCount; c++) {
        const SwitchCase* sc = sw.cases[c];
        if (sc == nullptr) continue;
        if (!AllPure(fn, sc->values, sc->valueCount, locals)) return false;
        if (!AllPure(fn, sc->statements, sc->statementCount, locals)) return false;
    }
    return AllPure(fn, sw.defaultStatements, sw.defaultCount, locals);
}

// Names the function's own symbols share with the global scope make it impure.
bool SharesGlobalName(const AnalyserState* state, const PurityLocals* locals) {
    // IsPureBody compares names as text only, so a local that shares its name with a global could
    // stand for either. This also catches variables declared global inside the function, which are
    // entered in the global scope. Predeclared names count too: a parameter called `type` is
    // enough to keep a function unmarked.
    for (int32_t i = 0; i < locals->count; i++)
        if (LookupSymbol(state->globalScope, locals->names[i]) != nullptr) return true;
    return false;
}

// Returns true only for a mark set just now. A function that is already pure gives false, which
// lets the rounds in MarkPure come to an end.
bool TryMarkFunction(AnalyserState* state, AstNode* fn) {
    FunctionNode& f = fn->function;
    if (f.isPure || f.isAsync || f.body == nullptr) return false;
    // Zeroed memory gives an empty set with the overflow flag clear. If it cannot be allocated,
    // the function just stays unmarked, which costs an optimisation but no correctness.
    auto* locals = static_cast<PurityLocals*>(std::calloc(1, sizeof(PurityLocals)));
    if (locals == nullptr) return false;
    for (int32_t i = 0; i < f.paramCount; i++)
        AddPurityLocal(locals, f.paramNames != nullptr ? f.paramNames[i] : nullptr);
    CollectLocalNames(f.body, locals);
    // An overflowing set is incomplete, so it could no longer prove which names are local or clash
    // with a global; the function is then treated as impure.
    bool pure =
        !locals->overflow && !SharesGlobalName(state, locals) && IsPureBody(fn, f.body, locals);
    std::free(locals);
    if (!pure) return false;
    f.isPure = 1;
    LogInfo("   - pure: %s\n", f.name != nullptr ? f.name : "<anon>");
    return true;
}

// Covers calls anywhere in the tree, top-level code included. A call whose target is unknown or
// not a function node keeps the mark it had.
void MarkPureCalls(AstNode* node, void* context) {
    if (node == nullptr) return;
    if (node->type == AST_CALL && !node->call.isPure) {
        const AstNode* target = node->call.target;
        if (target != nullptr && target->type == AST_FUNCTION && target->function.isPure)
            node->call.isPure = 1;
    }
    ForEachAstChild(node, MarkPureCalls, context);
}

}  // namespace

void AddPurityLocal(PurityLocals* locals, const char* name) {
    // The duplicate test comes before the limit, so a full table still accepts names it already
    // holds without setting overflow.
    if (name == nullptr || name[0] == '\0' || HasPurityLocal(locals, name)) return;
    if (locals->count >= MAX_PURITY_LOCALS) {
        locals->overflow = 1;
        return;
    }
    locals->names[locals->count++] = name;
}

bool HasPurityLocal(const PurityLocals* locals, const char* name) {
    if (name == nullptr) return false;
    for (int32_t i = 0; i < locals->count; i++)
        if (std::strcmp(locals->names[i], name) == 0) return true;
    return false;
}

// Gathers one flat set and ignores block structure: a name declared in any inner block counts as
// local to the whole function.
void CollectLocalNames(AstNode* node, PurityLocals* locals) {
    if (node == nullptr) return;
    switch (node->type) {
        case AST_VAR:
            AddPurityLocal(locals, node->var.name);
            break;
        case AST_CONST:
            AddPurityLocal(locals, node->constDecl.name);
            break;
        case AST_FOREACH:
            AddPurityLocal(locals, node->foreach.firstVar);
            AddPurityLocal(locals, node->foreach.secondVar);
            break;
        case AST_ITER:
            AddPurityLocal(locals, node->iter.variable);
            break;
        case AST_TRY:
            AddPurityLocal(locals, node->tryStmt.catchVar);
            break;
        default:
            break;
    }
    ForEachAstChild(node, CollectChild, locals);
}

// Works as a list of permitted node types. A null child is pure, so optional parts such as a
// missing else or initializer need no test at the call sites.
bool IsPureBody(const AstNode* fn, const AstNode* node, const PurityLocals* locals) {
    if (node == nullptr) return true;
    switch (node->type) {
        case AST_BLOCK:
            return AllPure(fn, node->block.statements, node->block.count, locals);
        case AST_RETURN:
            return IsPureBody(fn, node->returnStmt.value, locals);
        case AST_EXPR_STMT:
            return IsPureBody(fn, node->exprStmt.expression, locals);
        case AST_VAR:
            return IsPureBody(fn, node->var.initializer, locals);
        case AST_CONST:
            return IsPureBody(fn, node->constDecl.initializer, locals);
        case AST_IF:
            return IsPureBody(fn, node->ifStmt.condition, locals) &&
                   IsPureBody(fn, node->ifStmt.thenBranch, locals) &&
                   IsPureBody(fn, node->ifStmt.elseBranch, locals);
        case AST_TERNARY:
            return IsPureBody(fn, node->ternary.condition, locals) &&
                   IsPureBody(fn, node->ternary.thenValue, locals) &&
                   IsPureBody(fn, node->ternary.elseValue, locals);
        case AST_WHILE:
            return IsPureBody(fn, node->whileStmt.condition, locals) &&
                   IsPureBody(fn, node->whileStmt.body, locals);
        case AST_FOR:
            return IsPureBody(fn, node->forStmt.init, locals) &&
                   IsPureBody(fn, node->forStmt.condition, locals) &&
                   IsPureBody(fn, node->forStmt.step, locals) &&
                   IsPureBody(fn, node->forStmt.body, locals);
        case AST_ITER:
            return IsPureBody(fn, node->iter.from, locals) &&
                   IsPureBody(fn, node->iter.to, locals) && IsPureBody(fn, node->iter.body, locals);
        case AST_SWITCH:
            return IsPureSwitch(fn, node, locals);
        case AST_BINARY:
            return IsPureBody(fn, node->binary.left, locals) &&
                   IsPureBody(fn, node->binary.right, locals);
        case AST_UNARY:
            // These two operators write to their operand, so being a pure expression isn't enough
            // for it.
            if (node->unary.op == TOK_INC || node->unary.op == TOK_DEC)
                return IsLocalIdentifier(node->unary.operand, locals);
            return IsPureBody(fn, node->unary.operand, locals);
        case AST_CAST:
            return IsPureBody(fn, node->cast.operand, locals);
        case AST_ASSIGN:
            return IsLocalIdentifier(node->assign.target, locals) &&
                   IsPureBody(fn, node->assign.value, locals);
        case AST_IDENTIFIER:
            // Reading any name outside the set is impure, even a global constant, because its
            // value doesn't come from the arguments.
            return HasPurityLocal(locals, node->identifier.name);
        case AST_LITERAL:
        case AST_BREAK:
        case AST_CONTINUE:
            return true;
        case AST_CALL:
            return IsPureCall(fn, node, locals);
        // Everything not listed is impure, such as foreach, try, throw and nested functions. A new
        // node type therefore starts out as impure until a case is added for it.
        default:
            return false;
    }
}

void MarkPure(AnalyserState* state, AstNode* root) {
    AstNodeList functions = {};
    CollectFunctions(root, &functions);
    bool marked = true;
    // If a calls b, b calls c and the list holds them in that order, round 1 marks c, round 2 b,
    // round 3 a, and round 4 finds nothing and ends the loop. Longer chains in that order can hit
    // the round limit, and then the rest stay unmarked.
    for (int32_t round = 0; round < MAX_PURITY_ROUNDS && marked; round++) {
        marked = false;
        for (int32_t i = 0; i < functions.count; i++)
            if (TryMarkFunction(state, functions.nodes[i])) marked = true;
    }
    // Only the list is freed; the nodes belong to the tree.
    std::free(functions.nodes);
    MarkPureCalls(root, nullptr);
}

}  // namespace pelkor
