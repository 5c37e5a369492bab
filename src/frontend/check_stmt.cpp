// The statement walk of pass CHECK_TYPES: each statement's own checks, its
// expressions through CheckExpr, and the walk context (scope, function,
// class, static method) that the expression checks read.
#include "frontend/check_stmt.h"

#include <cstring>

#include "core/modules.h"
#include "frontend/analyser_scopes.h"
#include "frontend/check_expr.h"
#include "frontend/infer_expr.h"

namespace pelkor {

namespace {

// A null node counts as not empty, so an absent branch or block brings no warning. A body that is
// a single statement rather than a block does not count either.
bool IsEmptyBlock(const AstNode* node) {
    return node != nullptr && node->type == AST_BLOCK && node->block.count == 0;
}

bool IsAssignment(const AstNode* node) { return node != nullptr && node->type == AST_ASSIGN; }

void WarnEmpty(const AstNode* body, const AstNode* at, const char* text) {
    if (IsEmptyBlock(body)) ReportWarning(at, DIAG_EMPTY_BLOCK, "%s\n", text);
}

// Looks only at the top node of the condition: `a = b` is reported, while an assignment deeper
// inside a comparison is not.
void ReportAssignCondition(const AstNode* condition, const AstNode* at, const char* keyword) {
    if (!IsAssignment(condition)) return;
    ReportError(at, DIAG_INVALID_ASSIGN,
                "Assignment used as the '%s' condition; use '==' to compare.\n", keyword);
}

// Runs a check with the node's own scope current (when it has one).
struct ScopeGuard {
    AnalyserState* state;
    AnalysisScope* outer;
    ScopeGuard(AnalyserState* s, const AstNode* node) : state(s), outer(s->currentScope) {
        // A node without a scope of its own leaves the current scope unchanged, and the destructor
        // then writes back the same pointer.
        AnalysisScope* own = ScopeOfNode(s, node);
        if (own != nullptr) s->currentScope = own;
    }
    // Restoring in the destructor covers early returns from the check too. Guards have to end in
    // the reverse order of their creation, which local variables in nested calls give.
    ~ScopeGuard() { state->currentScope = outer; }
};

// The function is made current so that CheckReturn finds the result type to test against. Putting
// the outer one back keeps a `return` that follows a nested function tied to the function around
// it.
void CheckFunction(AnalyserState* state, AstNode* node) {
    AstNode* outerFunction = state->currentFunction;
    ScopeGuard scope(state, node);
    state->currentFunction = node;
    CheckTypes(state, node->function.body);
    if (IsEmptyBlock(node->function.body))
        ReportWarning(node, DIAG_EMPTY_BLOCK, "Empty function body.\n");
    state->currentFunction = outerFunction;
}

// A nested block stacks its own guard on this one, so look-ups go back to this block's scope as
// soon as the inner block ends.
void CheckBlock(AnalyserState* state, AstNode* node) {
    ScopeGuard scope(state, node);
    for (int32_t i = 0; i < node->block.count; i++) CheckTypes(state, node->block.statements[i]);
}

void CheckDeclaration(AnalyserState* state, AstNode* node) {
    bool isVar = node->type == AST_VAR;
    AstNode* init = isVar ? node->var.initializer : node->constDecl.initializer;
    const char* name = isVar ? node->var.name : node->constDecl.name;
    // Without an initialiser there is no value to test, so the declaration ends here whatever its
    // declared type.
    if (init == nullptr) return;
    CheckExpr(state, init);
    // The look-up for a global variable starts at the global scope, so that a local symbol of the
    // same name does not supply the declared mask.
    AnalysisScope* from = isVar && node->var.isGlobal ? state->globalScope : state->currentScope;
    const AnalysisSymbol* s = LookupSymbol(from, name);
    if (s == nullptr) return;
    uint32_t declared = s->declaredMask;
    // Mask 0 and TYPE_ANY set no limit, so the initialiser's type need not be inferred here.
    if (declared == 0 || declared == TYPE_ANY) return;
    // CheckExpr has already seen the cast. For a variable its result is not compared with the
    // declared type, whereas a constant goes on to the test below.
    if (isVar && init->type == AST_CAST) return;
    if (PassesDeclaredType(InferExprType(state, init), declared)) return;
    ReportError(node, DIAG_TYPE_ERROR,
                "Type mismatch for '%s' (expected compatible with declared type).\n", name);
}

// The value is checked before the function is looked for, so a `return` outside a function still
// gets the findings about its expression. No type test follows there, as there is no result type
// to compare with.
void CheckReturn(AnalyserState* state, AstNode* node) {
    AstNode* value = node->returnStmt.value;
    CheckExpr(state, value);
    const AstNode* fn = state->currentFunction;
    if (fn == nullptr) {
        ReportError(node, DIAG_INVALID_CONTROL_FLOW, "return used outside function.\n");
        return;
    }
    uint32_t expected = uint32_t(fn->function.returnType);
    if (value != nullptr) {
        uint32_t got = InferExprType(state, value);
        if (PassesDeclaredType(got, expected)) return;
        // The optional flag shares the mask with the type bits. PassesDeclaredType gets the mask
        // with the flag; only the text of the message goes without it.
        uint32_t shown = expected & ~uint32_t(PARAM_OPTIONAL);
        // Each TypeText result is a temporary that lives until the end of this full expression, so
        // both `text` pointers hold for the whole call. Storing one in a variable first would
        // leave it dangling.
        ReportError(node, DIAG_TYPE_ERROR, "Return type mismatch: expected %s, got %s.\n",
                    TypeText(shown).text, TypeText(got).text);
    } else if (expected != 0 && expected != TYPE_ANY) {
        ReportError(node, DIAG_INVALID_RETURN, "Function expects return type %s but got nothing.\n",
                    TypeText(expected & ~uint32_t(PARAM_OPTIONAL)).text);
    }
}

void CheckIf(AnalyserState* state, AstNode* node) {
    IfNode& n = node->ifStmt;
    CheckExpr(state, n.condition);
    CheckTypes(state, n.thenBranch);
    ReportAssignCondition(n.condition, node, "if");
    WarnEmpty(n.thenBranch, node, "Empty 'if' body.");
    // Nothing that concerns the else branch may move above this return without its own null test.
    if (n.elseBranch == nullptr) return;
    CheckTypes(state, n.elseBranch);
    WarnEmpty(n.elseBranch, node, "Empty 'else' body.");
}

void CheckWhile(AnalyserState* state, AstNode* node) {
    WhileNode& n = node->whileStmt;
    CheckExpr(state, n.condition);
    ReportAssignCondition(n.condition, node, "while");
    CheckTypes(state, n.body);
    WarnEmpty(n.body, node, "Empty 'while' body.");
}

void CheckFor(AnalyserState* state, AstNode* node) {
    ForNode& n = node->forStmt;
    // The loop's scope is entered before the initialiser, so that a variable declared there is
    // found by the condition, the step and the body.
    ScopeGuard scope(state, node);
    CheckTypes(state, n.init);
    if (n.condition != nullptr) {
        CheckExpr(state, n.condition);
        ReportAssignCondition(n.condition, node, "for");
    }
    // The increment is an assignment like any other.
    CheckExpr(state, n.step);
    CheckTypes(state, n.body);
    WarnEmpty(n.body, node, "Empty 'for' body.");
}

// Writes its results into the tree: `types[i]` becomes the mask of `names[i]`. An export without a
// type list has nothing to fill, and a name that does not resolve keeps the entry it had.
void CheckExport(AnalyserState* state, AstNode* node) {
    ExportNode& ex = node->exportDecl;
    if (ex.types == nullptr) return;
    for (int32_t i = 0; i < ex.count; i++) {
        const AnalysisSymbol* s = LookupSymbol(state->currentScope, ex.names[i]);
        if (s == nullptr) continue;
        uint32_t d = s->declaredMask;
        // A declared mask that says nothing definite gives way to the one tracked in currentMask.
        // With a declared mask of 0 and a current mask of TYPE_INSTANCE, the entry becomes
        // TYPE_INSTANCE.
        bool open = d == 0 || d == TYPE_ANY || d == MASK_UNKNOWN;
        ex.types[i] = int32_t(open ? s->currentMask : d);
    }
}

void CheckThrow(AnalyserState* state, AstNode* node) {
    CheckExpr(state, node->throwStmt.value);
    CheckExpr(state, node->throwStmt.second);
    uint32_t m = InferExprType(state, node->throwStmt.value);
    // One possible instance type in the mask is enough, so a union that includes TYPE_INSTANCE
    // passes. A value of unknown type also passes, since nothing is known against it.
    if ((m & TYPE_INSTANCE) || m == MASK_UNKNOWN) return;
    ReportError(node, DIAG_INVALID_THROW, "throw requires an Exception (or subclass) instance.\n");
}

// `b` must be a literal with text, which CheckSwitch makes sure of; only `a` is tested here. Kinds
// are compared as well as texts, so a number and a string with the same characters stay distinct.
bool SameCaseLiteral(const AstNode* a, const AstNode* b) {
    return a != nullptr && a->type == AST_LITERAL && a->literal.text != nullptr &&
           a->literal.kind == b->literal.kind && std::strcmp(a->literal.text, b->literal.text) == 0;
}

// The first earlier value (earlier cases, then this case's earlier values)
// that repeats the literal.
bool RepeatsEarlierValue(const SwitchNode& sw, int32_t c, int32_t v, const AstNode* value) {
    // With the cases `1, 2` and `2, 3`, the call for c = 1, v = 0 finds the 2 in case 0. For the 3
    // (c = 1, v = 1) this loop finds nothing and the next one compares it with the 2 only.
    for (int32_t e = 0; e < c; e++) {
        const SwitchCase* sc = sw.cases[e];
        for (int32_t i = 0; sc != nullptr && i < sc->valueCount; i++)
            if (SameCaseLiteral(sc->values[i], value)) return true;
    }
    for (int32_t i = 0; i < v; i++)
        if (SameCaseLiteral(sw.cases[c]->values[i], value)) return true;
    return false;
}

void CheckSwitch(AnalyserState* state, AstNode* node) {
    SwitchNode& sw = node->switchStmt;
    CheckExpr(state, sw.subject);
    for (int32_t c = 0; c < sw.caseCount; c++) {
        SwitchCase* sc = sw.cases[c];
        if (sc == nullptr) continue;
        for (int32_t v = 0; v < sc->valueCount; v++) {
            AstNode* value = sc->values[v];
            CheckExpr(state, value);
            // Only literals can be compared before the program runs, so names and other
            // expressions have had their own check and take no part in the duplicate test.
            if (value == nullptr || value->type != AST_LITERAL || value->literal.text == nullptr)
                continue;
            if (RepeatsEarlierValue(sw, c, v, value)) {
                ReportWarning(value, DIAG_DUPLICATE_CASE,
                              "Duplicate case value '%s'; only the first matching case runs.\n",
                              value->literal.text);
            }
        }
        for (int32_t i = 0; i < sc->statementCount; i++) CheckTypes(state, sc->statements[i]);
    }
    for (int32_t i = 0; i < sw.defaultCount; i++) CheckTypes(state, sw.defaultStatements[i]);
}

// Absent parts need no test here: CheckTypes returns on null and WarnEmpty ignores it, so a `try`
// without `finally` passes quietly.
void CheckTry(AnalyserState* state, AstNode* node) {
    TryNode& t = node->tryStmt;
    CheckTypes(state, t.tryBlock);
    CheckTypes(state, t.catchBlock);
    CheckTypes(state, t.finallyBlock);
    WarnEmpty(t.tryBlock, node, "Empty 'try' body.");
    WarnEmpty(t.catchBlock, node, "Empty 'catch' body.");
    WarnEmpty(t.finallyBlock, node, "Empty 'finally' body.");
}

struct NamespaceUse {
    const char* name;
    bool found;
};

// Serves as its own callback for ForEachAstChild and so walks the whole subtree. For the name
// `json` it matches the member access `json.parse` but not a bare `json`. Once `found` is set, the
// remaining visits return at once.
void FindNamespaceUse(AstNode* node, void* context) {
    auto* use = static_cast<NamespaceUse*>(context);
    if (node == nullptr || use->found) return;
    if (node->type == AST_MEMBER) {
        const AstNode* object = node->member.object;
        if (object != nullptr && object->type == AST_IDENTIFIER &&
            object->identifier.name != nullptr &&
            std::strcmp(object->identifier.name, use->name) == 0) {
            use->found = true;
            return;
        }
    }
    // Reached for a member access that did not match too, so in `a.b.c` the inner `a.b` is still
    // examined.
    ForEachAstChild(node, FindNamespaceUse, context);
}

bool IsBuiltinModuleName(const char* name) {
    for (uint32_t i = 0; i < g_builtinModuleCount; i++) {
        const BuiltinModule* m = g_builtinModules[i];
        if (m != nullptr && m->name != nullptr && std::strcmp(m->name, name) == 0) return true;
    }
    return false;
}

// A method named like a builtin module that the class also uses as one.
void CheckNamespaceShadow(const AstNode* cls, AstNode* method) {
    const char* name = method->function.name;
    // The cheap name test comes first, so the class's methods are walked only for the few methods
    // that share a module's name.
    if (name == nullptr || !IsBuiltinModuleName(name)) return;
    NamespaceUse use = {name, false};
    const ClassNode& c = cls->classDecl;
    // The use may be in another method than the one with the clashing name, so all of them are
    // searched until one matches.
    for (int32_t i = 0; i < c.methodCount && !use.found; i++) FindNamespaceUse(c.methods[i], &use);
    if (!use.found) return;
    ReportWarning(method, DIAG_CLASS_SHADOWS_MODULE,
                  "method '%s' hides the built-in namespace '%s', which this class also calls - "
                  "'%s.<fn>(...)' here resolves to the method, not the namespace, and yields nil. "
                  "Make it static, rename it, or reach the namespace from a module-level "
                  "function.\n",
                  name, name, name);
}

// A parent name that resolves to something that can never be a class (a
// function, an enum, a module, an intrinsic, or a value of a known other
// type) would be ignored when the class is built.
void CheckParentIsClass(AnalyserState* state, const AstNode* node) {
    const char* parent = node->classDecl.parentName;
    if (parent == nullptr) return;
    const AnalysisSymbol* s = LookupSymbol(state->currentScope, parent);
    if (s == nullptr) return;  // reported by DECLARE_SYMBOLS
    bool never = false;
    switch (s->kind) {
        case SYM_CLASS:
        case SYM_BUILTIN_CLASS:
            return;
        case SYM_FUNCTION:
        case SYM_ENUM:
        case SYM_MODULE:
        case SYM_BUILTIN_FUNCTION:
            never = true;
            break;
        default: {
            // The declared type wins over the tracked one, which counts only where nothing was
            // declared.
            uint32_t m = s->declaredMask != 0 ? s->declaredMask : s->currentMask;
            // Only a mask that is known and lacks the class bit rules a class out. A mask of
            // TYPE_INSTANCE alone gives an error; 0, TYPE_ANY or a mask with unknown bits gets the
            // benefit of the doubt.
            never = m != 0 && m != TYPE_ANY && !(m & MASK_UNKNOWN) && !(m & TYPE_CLASS);
            break;
        }
    }
    if (never) ReportError(node, DIAG_UNDEFINED_SYMBOL, "Base class '%s' not found.\n", parent);
}

void CheckClass(AnalyserState* state, AstNode* node) {
    // These three are saved because a class may be met while another is being walked; they are put
    // back at the end together with the scope.
    int32_t inClass = state->inClass;
    int32_t inStatic = state->inStaticMethod;
    AstNode* currentClass = state->currentClass;
    ScopeGuard scope(state, node);
    CheckParentIsClass(state, node);
    state->inClass = 1;
    state->currentClass = node;
    ClassNode& c = node->classDecl;
    for (int32_t i = 0; i < c.methodCount; i++) {
        AstNode* m = c.methods[i];
        if (m == nullptr || m->type != AST_FUNCTION) continue;
        // Static methods are left out, in line with the warning's own advice to make the method
        // static.
        if (!m->function.isStatic) CheckNamespaceShadow(node, m);
        // Set anew for each method before its body is walked, since the expression checks read it
        // during the walk.
        state->inStaticMethod = m->function.isStatic;
        CheckTypes(state, m);
    }
    // Clears what the last method left behind, so that the fields are not checked as if they stood
    // in a static method.
    state->inStaticMethod = 0;
    for (int32_t i = 0; i < c.fieldCount; i++) CheckTypes(state, c.fields[i]);
    state->inClass = inClass;
    state->inStaticMethod = inStatic;
    state->currentClass = currentClass;
}

}  // namespace

// Null is accepted, which lets the callers pass optional branches and list entries without a test.
// Recursion through this switch walks the tree, while the state's current scope, function and
// class tell each check where it stands.
void CheckTypes(AnalyserState* state, AstNode* node) {
    if (node == nullptr) return;
    switch (node->type) {
        case AST_FUNCTION:
            CheckFunction(state, node);
            return;
        case AST_BLOCK:
            CheckBlock(state, node);
            return;
        case AST_VAR:
        case AST_CONST:
            CheckDeclaration(state, node);
            return;
        case AST_RETURN:
            CheckReturn(state, node);
            return;
        case AST_IF:
            CheckIf(state, node);
            return;
        case AST_WHILE:
            CheckWhile(state, node);
            return;
        case AST_FOR:
            CheckFor(state, node);
            return;
        case AST_EXPR_STMT:
            CheckExpr(state, node->exprStmt.expression);
            // A separate test after CheckExpr, so an expression statement can get both a type
            // error and this warning.
            if (HasNoEffect(node->exprStmt.expression))
                ReportWarning(node, DIAG_NO_EFFECT, "Expression has no effect.\n");
            return;
        case AST_EXPORT:
            CheckExport(state, node);
            return;
        case AST_THROW:
            CheckThrow(state, node);
            return;
        case AST_SWITCH:
            CheckSwitch(state, node);
            return;
        case AST_FOREACH: {
            CheckExpr(state, node->foreach.iterable);
            CheckTypes(state, node->foreach.body);
            return;
        }
        case AST_ITER:
            CheckExpr(state, node->iter.from);
            CheckExpr(state, node->iter.to);
            CheckTypes(state, node->iter.body);
            return;
        case AST_TRY:
            CheckTry(state, node);
            return;
        case AST_CLASS:
            CheckClass(state, node);
            return;
        case AST_YIELD:
            CheckExpr(state, node->yieldExpr.value);
            return;
        // Node types without a case get no check, and their children are not visited; a new
        // statement type needs a case here.
        default:
            return;
    }
}

}  // namespace pelkor
