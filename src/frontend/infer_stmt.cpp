// The inference walk over statements, nil narrowing and return inference.
// Symbols' current masks follow the walk; every mask a symbol is given is
// also gathered in its written mask, which later rounds read, and return
// inference repeats until neither return types nor written masks change, so
// that no inferred type is narrower than a value that can reach it.
#include "frontend/infer_stmt.h"

#include <cstring>

#include "core/log.h"
#include "frontend/analyser_scopes.h"
#include "frontend/infer_expr.h"
#include "frontend/token.h"

namespace pelkor {

namespace {

// Walks the tree, gives expressions and declarations their masks and keeps each symbol's type up
// to date along the way. InferTypes dispatches on the node kind, and the helpers recurse through
// it, setting scope, class and function in the AnalyserState and restoring them on the way out.
// Nil tests in an `if` push entries on a narrowing stack that take Nil out of symbols, and the
// enclosing block, loop or case pops back to the depth it started with. InferReturns starts from
// the types of an earlier walk, types functions from their returns, then clears and walks again
// until nothing changes or the rounds run out.
bool IsNullable(uint32_t mask) { return (mask & TYPE_NIL) != 0 && mask > TYPE_NIL; }

bool IsNilLiteral(const AstNode* node) {
    return node != nullptr && node->type == AST_LITERAL && node->literal.kind == LIT_NIL;
}

void AddWritten(AnalysisSymbol* symbol, uint32_t mask) { symbol->writtenMask |= mask; }

void InferChild(AstNode* child, void* context) {
    InferTypes(static_cast<AnalyserState*>(context), child);
}

void InferChildren(AnalyserState* state, AstNode* node) {
    ForEachAstChild(node, InferChild, state);
}

// A node without a scope of its own resolves names in the outer one. Facts that early exits inside
// it have pushed are popped here, so they do not reach the code after it.
void InferInScope(AnalyserState* state, AstNode* node) {
    AnalysisScope* outer = state->currentScope;
    AnalysisScope* own = ScopeOfNode(state, node);
    if (own != nullptr) state->currentScope = own;
    int32_t depth = state->narrowingDepth;
    InferChildren(state, node);
    PopNarrowing(state, depth);
    state->currentScope = outer;
}

void InferFunction(AnalyserState* state, AstNode* node) {
    InferExprType(state, node);
    AstNode* outerFunction = state->currentFunction;
    state->currentFunction = node;
    InferInScope(state, node);
    state->currentFunction = outerFunction;
}

void InferIf(AnalyserState* state, AstNode* node) {
    IfNode& n = node->ifStmt;
    // The condition is inferred before a fact is applied, so in `if (x != nil)` the tested x is
    // cached with its Nil bit, while reads in the branch get the narrowed type.
    InferTypes(state, n.condition);
    int32_t depth = state->narrowingDepth;
    ApplyNarrowing(state, n.condition, 1);
    InferTypes(state, n.thenBranch);
    PopNarrowing(state, depth);
    if (n.elseBranch != nullptr) {
        ApplyNarrowing(state, n.condition, 0);
        InferTypes(state, n.elseBranch);
        PopNarrowing(state, depth);
    }
    // What a branch that always leaves proves holds for the rest of the block.
    if (AlwaysExits(n.thenBranch)) {
        // After `if (x == nil) return;` the code below runs when the test was false, so x loses
        // Nil there. These entries are left on the stack for the enclosing block, loop or case to
        // pop.
        ApplyNarrowing(state, n.condition, 0);
    } else if (n.elseBranch != nullptr && AlwaysExits(n.elseBranch)) {
        ApplyNarrowing(state, n.condition, 1);
    }
}

// Each case and the default start from the facts that held before the switch, because an early
// exit in one case proves nothing about the next.
void InferStatements(AnalyserState* state, AstNode** statements, int32_t count) {
    int32_t depth = state->narrowingDepth;
    for (int32_t i = 0; i < count; i++) InferTypes(state, statements[i]);
    PopNarrowing(state, depth);
}

void InferSwitch(AnalyserState* state, AstNode* node) {
    SwitchNode& sw = node->switchStmt;
    InferTypes(state, sw.subject);
    for (int32_t c = 0; c < sw.caseCount; c++) {
        SwitchCase* sc = sw.cases[c];
        if (sc == nullptr) continue;
        for (int32_t i = 0; i < sc->valueCount; i++) InferTypes(state, sc->values[i]);
        InferStatements(state, sc->statements, sc->statementCount);
    }
    InferStatements(state, sw.defaultStatements, sw.defaultCount);
}

uint32_t JoinMasks(uint32_t a, uint32_t b) { return a | b; }

void InferDeclaration(AnalyserState* state, AstNode* node) {
    bool isVar = node->type == AST_VAR;
    AstNode* init = isVar ? node->var.initializer : node->constDecl.initializer;
    const char* name = isVar ? node->var.name : node->constDecl.name;
    if (init == nullptr) return;
    InferTypes(state, init);
    uint32_t v = InferExprType(state, init);
    // A global variable is looked up from the global scope, so a local of the same name does not
    // receive its type.
    AnalysisScope* scope = isVar && node->var.isGlobal ? state->globalScope : state->currentScope;
    AnalysisSymbol* s = LookupSymbol(scope, name);
    if (s == nullptr) return;
    // A cast as initializer acts as a type declaration: reads then follow the declared mask
    // instead of what later assignments without a cast store.
    if (isVar && init->type == AST_CAST) s->declaredMask = uint32_t(init->cast.targetType);
    s->classNode = NewExprClass(state, init);
    // In a repeated walk currentMask still holds the end state of the walk before. Starting from 0
    // makes `let x = 1` plain Int again even if x ended as Int|String; the other writes come back
    // through priorWritten.
    if (state->round > 0) s->currentMask = 0;
    s->currentMask = JoinMasks(s->currentMask, v);
    AddWritten(s, v);
    // For a class field this is the type that ClassFieldType reads.
    node->staticType = int32_t(s->currentMask);
}

void InferAssign(AnalyserState* state, AstNode* node) {
    AssignNode& a = node->assign;
    // Value and target are inferred with the masks from before the assignment, so in `x = x + 1`
    // the x on the right has its old type.
    InferChildren(state, node);
    uint32_t v = InferExprType(state, a.value);
    AstNode* target = a.target;
    AnalysisSymbol* s = IdentifierSymbol(state, target);
    if (s == nullptr) return;
    bool plain = a.op == TOK_ASSIGN;
    AstNode* built = plain ? NewExprClass(state, a.value) : nullptr;
    // The known class survives just a plain assignment that builds the same class again. Another
    // class, another value or a compound operator clears it, and nothing here sets it; that is
    // left to the declaration.
    if (built != s->classNode) s->classNode = nullptr;
    if (plain && a.value != nullptr && a.value->type == AST_CAST) {
        uint32_t cast = uint32_t(a.value->cast.targetType);
        // An assigned cast redeclares the symbol, so the old declared and current masks are
        // replaced, not joined.
        s->declaredMask = cast;
        s->currentMask = cast;
        target->staticType = int32_t(cast);
        AddWritten(s, cast);
    } else {
        // A compound operator starts from the declared type if there is one, otherwise from the
        // current one: Int `+=` Float gives Float.
        uint32_t basis = s->declaredMask != 0 ? s->declaredMask : s->currentMask;
        uint32_t r = AssignResultType(a.op, basis, v);
        if (s->declaredMask != 0) {
            s->currentMask = r;
        } else {
            // A sole Nil is replaced: after `let x = nil; x = 1` the current mask is Int, not
            // Nil|Int. Other masks are joined, since the assignment may sit in a branch that is
            // not taken. The Nil stays in the written mask.
            s->currentMask = s->currentMask == TYPE_NIL ? r : JoinMasks(r, s->currentMask);
            // The target was cached as a read by InferChildren above; it now gets the type being
            // stored.
            target->staticType = int32_t(r);
        }
        AddWritten(s, r);
    }
    s->writeCount++;
}

// The class context is saved and restored so that a class declared inside a method does not
// disturb the outer one. Fields go before methods, because methods read field types from the field
// nodes.
void InferClass(AnalyserState* state, AstNode* node) {
    int32_t inClass = state->inClass;
    int32_t inStatic = state->inStaticMethod;
    AstNode* currentClass = state->currentClass;
    AnalysisScope* outer = state->currentScope;
    state->inClass = 1;
    state->currentClass = node;
    AnalysisScope* own = ScopeOfNode(state, node);
    if (own != nullptr) state->currentScope = own;
    ClassNode& c = node->classDecl;
    for (int32_t i = 0; i < c.fieldCount; i++) InferTypes(state, c.fields[i]);
    for (int32_t i = 0; i < c.methodCount; i++) {
        AstNode* m = c.methods[i];
        state->inStaticMethod = m != nullptr && m->type == AST_FUNCTION && m->function.isStatic;
        InferTypes(state, m);
    }
    state->inClass = inClass;
    state->inStaticMethod = inStatic;
    state->currentClass = currentClass;
    state->currentScope = outer;
}

void InferNew(AnalyserState* state, AstNode* node) {
    NewNode& n = node->newExpr;
    // The class and the arguments belong to the surrounding code, so they are walked before the
    // class state is switched.
    InferTypes(state, n.classExpr);
    for (int32_t i = 0; i < n.argCount; i++) InferTypes(state, n.args[i]);
    if (n.initializer == nullptr) return;
    int32_t inClass = state->inClass;
    int32_t inStatic = state->inStaticMethod;
    AstNode* currentClass = state->currentClass;
    int32_t inInit = state->flow.inInitBlock;
    state->inClass = 1;
    state->inStaticMethod = 0;
    // In the initializer `this` is the object being built, so the block is walked like an instance
    // method of its class. The class is null when it cannot be resolved, and field lookups then
    // give unknown.
    state->currentClass = NewExprClass(state, node);
    state->flow.inInitBlock = 1;
    InferTypes(state, n.initializer);
    state->inClass = inClass;
    state->inStaticMethod = inStatic;
    state->currentClass = currentClass;
    state->flow.inInitBlock = inInit;
}

// Kinds whose mask the walk caches before it goes on to their children. Functions, assignments and
// `new` are absent because InferTypes has a case for each; await is listed and gets unknown from
// ComputeExprType.
bool IsInferredExpression(int32_t type) {
    switch (type) {
        case AST_BINARY:
        case AST_UNARY:
        case AST_LITERAL:
        case AST_THIS:
        case AST_OBJECT:
        case AST_IDENTIFIER:
        case AST_CALL:
        case AST_ARRAY:
        case AST_MEMBER:
        case AST_INDEX:
        case AST_CAST:
        case AST_TERNARY:
        case AST_AWAIT:
            return true;
        default:
            return false;
    }
}

void PushNilFact(AnalyserState* state, AnalysisSymbol* s) {
    // With a full stack the fact is dropped, and the symbol keeps its Nil, which is merely the
    // wider type.
    if (state->narrowingDepth >= NARROWING_STACK_SIZE) return;
    // Nil|Int becomes Int, but Nil alone is left as it is, since removing it would give 0, which
    // means not inferred.
    bool declared = IsNullable(s->declaredMask);
    bool current = IsNullable(s->currentMask);
    bool prior = IsNullable(s->priorWritten);
    if (!declared && !current && !prior) return;
    NarrowingEntry& e = state->narrowing[state->narrowingDepth++];
    // The masks are saved whole before they change. For priorWritten a flag is enough, because
    // just its Nil bit is removed.
    e = {s, s->declaredMask, s->currentMask, uint8_t(prior ? 1 : 0)};
    if (declared) s->declaredMask &= ~uint32_t(TYPE_NIL);
    if (current) s->currentMask &= ~uint32_t(TYPE_NIL);
    if (prior) s->priorWritten &= ~uint32_t(TYPE_NIL);
}

void AddFact(AnalysisSymbol** list, int32_t* count, AnalysisSymbol* s) {
    if (s != nullptr && *count < MAX_NIL_FACTS) list[(*count)++] = s;
}

bool IsIntrinsicCall(const AnalyserState* state, AstNode* call, const char* name) {
    AstNode* callee = call->call.callee;
    if (callee == nullptr || callee->type != AST_IDENTIFIER || callee->identifier.name == nullptr ||
        std::strcmp(callee->identifier.name, name) != 0) {
        return false;
    }
    // The name alone proves nothing: a program function called `is_nil` hides the builtin and must
    // not narrow types.
    const AnalysisSymbol* s = IdentifierSymbol(state, callee);
    return s != nullptr && s->kind == SYM_BUILTIN_FUNCTION;
}

// `break` or `continue` leaving the statement sequence being scanned.
bool LeavesByBreak(const AstNode* statement, const char* label) {
    // Kind 0 searches for a break; a continue is not matched by this scan.
    LoopExitScan scan = {0, 0, label, 0};
    FindLoopExit(statement, &scan);
    return scan.found != 0;
}

bool LoopAlwaysExits(const AstNode* node, const AstNode* condition, const AstNode* body,
                     bool doWhile) {
    LoopExitScan breaks = {0, 0, node->label, 0};
    FindLoopExit(body, &breaks);
    // With a constantly true condition, a break is what lets control past the loop. Any other
    // `while` or `for` may run zero times, so its body proves nothing. A do-while runs its body
    // once, and an exiting body is enough unless a continue can jump to the condition first.
    if (IsConstantTrue(condition) && !breaks.found) return true;
    if (!doWhile || breaks.found || !AlwaysExits(body)) return false;
    LoopExitScan continues = {1, 0, node->label, 0};
    FindLoopExit(body, &continues);
    return !continues.found;
}

// 1 when the sequence always exits, 0 when it falls through, -1 when a break
// leaves the switch first.
int32_t SequenceExits(AstNode* const* statements, int32_t count, const char* label) {
    for (int32_t i = 0; i < count; i++) {
        // Statements are taken in order, so the first hit decides: `return 1; break;` gives 1,
        // while `if (c) break; return 1;` gives -1.
        if (AlwaysExits(statements[i])) return 1;
        if (LeavesByBreak(statements[i], label)) return -1;
    }
    return 0;
}

// Cases fall through into the default statements, which must exit; a break
// leaving the switch before an exit, in a case or in the default, lets
// control out.
bool SwitchAlwaysExits(const AstNode* node) {
    const SwitchNode& sw = node->switchStmt;
    // Without default statements, a subject that matches no case passes straight through the
    // switch.
    if (sw.defaultCount == 0) return false;
    for (int32_t c = 0; c < sw.caseCount; c++) {
        const SwitchCase* sc = sw.cases[c];
        if (sc != nullptr && SequenceExits(sc->statements, sc->statementCount, node->label) < 0)
            return false;
    }
    return SequenceExits(sw.defaultStatements, sw.defaultCount, node->label) > 0;
}

void FindLoopExitChild(AstNode* child, void* context) {
    FindLoopExit(child, static_cast<LoopExitScan*>(context));
}

struct ReturnSummary {
    uint32_t mask;
    int32_t valued;
    int32_t bare;
};

void CollectReturns(AstNode* node, void* context) {
    // A nested function is not entered, because its returns are its own.
    if (node == nullptr || node->type == AST_FUNCTION) return;
    auto* sum = static_cast<ReturnSummary*>(context);
    if (node->type == AST_RETURN) {
        if (node->returnStmt.value != nullptr) {
            uint32_t m = uint32_t(node->returnStmt.value->staticType);
            // Some values are walked without getting a staticType, for example in `return new
            // A()`. They count as unknown, which keeps the function from being typed.
            sum->mask |= m != 0 ? m : MASK_UNKNOWN;
            sum->valued++;
        } else {
            sum->bare++;
        }
    }
    ForEachAstChild(node, CollectReturns, context);
}

// Whole masks are compared, so a union such as Int|String or Nil|Int fails, as do unknown and 0.
bool IsSingleScalar(uint32_t mask) {
    return mask == TYPE_CHAR || mask == TYPE_FLOAT || mask == TYPE_INT || mask == TYPE_STRING ||
           mask == TYPE_BOOL;
}

bool ListHolds(const AstNodeList& list, const AstNode* node) {
    for (int32_t i = 0; i < list.count; i++)
        if (list.nodes[i] == node) return true;
    return false;
}

void MoveToWithdrawn(AnalyserState* state, AstNode* node) {
    AstNodeList& list = state->inferredReturns;
    for (int32_t i = 0; i < list.count; i++) {
        if (list.nodes[i] != node) continue;
        // The last entry fills the gap, so the list does not keep its order.
        list.nodes[i] = list.nodes[--list.count];
        break;
    }
    // The withdrawn list keeps InferOneFunction from typing this function again. Without it a type
    // could be set and taken back in turn, and the rounds would not settle.
    PushAstNode(&state->withdrawnReturns, node);
}

// The single scalar type every return of the function gives, or 0.
uint32_t ReturnScalar(const FunctionNode& f) {
    ReturnSummary sum = {0, 0, 0};
    // A body that is itself a return node needs its own path, since ForEachAstChild visits the
    // children of the body and not the body.
    if (f.body->type == AST_RETURN) {
        if (f.body->returnStmt.value == nullptr) return 0;
        uint32_t m = uint32_t(f.body->returnStmt.value->staticType);
        sum.mask = m != 0 ? m : MASK_UNKNOWN;
        sum.valued = 1;
    } else {
        ForEachAstChild(f.body, CollectReturns, &sum);
    }
    // A bare return or a reachable end would give the caller something other than the scalar, so
    // either one rules the type out. Two Int returns give Int; an Int and a String join to a union
    // and give 0.
    bool typed = IsSingleScalar(sum.mask) && sum.valued > 0 && sum.bare == 0 && !f.endReachable;
    return typed ? sum.mask : 0;
}

void InferOneFunction(AnalyserState* state, AstNode* node) {
    FunctionNode& f = node->function;
    // A call to an async function is typed as a fiber whatever its returnType says, so there is
    // nothing to infer for it.
    if (f.body == nullptr || f.isAsync) return;
    if (ListHolds(state->inferredReturns, node)) {
        // Set by an earlier round: a later round that sees another type
        // withdraws it for good.
        if (ReturnScalar(f) == uint32_t(f.returnType)) return;
        // -1 stands for no return type. Setting changed asks for another round, because calls have
        // been typed from the value taken back here.
        f.returnType = -1;
        state->changed = 1;
        MoveToWithdrawn(state, node);
        return;
    }
    // A type other than -1 that is not in the inferred list was not set by this function, and it
    // is left as it is.
    if (f.returnType != -1 || ListHolds(state->withdrawnReturns, node)) return;
    uint32_t mask = ReturnScalar(f);
    if (mask == 0) return;
    f.returnType = int32_t(mask);
    state->changed = 1;
    PushAstNode(&state->inferredReturns, node);
    LogInfo("[INFER_RETURNS] '%s' returns 0x%x (line %d)\n", f.name != nullptr ? f.name : "<anon>",
            mask, node->line);
}

void InferReturnsVisit(AstNode* node, void* context) {
    auto* state = static_cast<AnalyserState*>(context);
    if (node->type == AST_FUNCTION) InferOneFunction(state, node);
    ForEachAstChild(node, InferReturnsVisit, context);
}

void ClearChild(AstNode* child, void*) { ClearInferredTypes(child); }

// Visits the symbols of all scopes, wherever the walk stands. The hash map holds each symbol
// pointer as an integer value.
template <typename Visit>
void ForEachSymbol(AnalyserState* state, Visit&& visit) {
    for (int32_t i = 0; i < state->scopeCount; i++) {
        uint32_t cursor = 0;
        while (HashMapEntry* e = NextHashMapEntry(state->scopes[i]->symbols, &cursor))
            visit(reinterpret_cast<AnalysisSymbol*>(uintptr_t(e->value)));
    }
}

// One more walk with every node's type cleared, reading what the round
// before wrote; true when some symbol was written other masks this time.
bool Reinfer(AnalyserState* state, AstNode* root) {
    // This has to happen before the walk, in which reads use priorWritten while writtenMask fills
    // up again from its starting value. Keeping the old bits would hide that a type is no longer
    // written.
    ForEachSymbol(state, [](AnalysisSymbol* s) {
        s->priorWritten = s->writtenMask;
        s->writtenMask = s->initialWritten;
    });
    ClearInferredTypes(root);
    InferTypes(state, root);
    // Facts still in force at the top level are undone before the comparison below. A fact may
    // have taken Nil out of priorWritten, and the two masks would then seem to differ.
    PopNarrowing(state, 0);
    bool moved = false;
    ForEachSymbol(state,
                  [&](AnalysisSymbol* s) { moved = moved || s->writtenMask != s->priorWritten; });
    return moved;
}

}  // namespace

void InferTypes(AnalyserState* state, AstNode* node) {
    if (node == nullptr) return;
    state->nodesAnalysed++;
    switch (node->type) {
        case AST_FUNCTION:
            InferFunction(state, node);
            return;
        case AST_BLOCK:
        case AST_FOR:
            InferInScope(state, node);
            return;
        case AST_WHILE:
        case AST_FOREACH:
        case AST_ITER: {
            // A fact pushed inside the loop ends with it, since the body may run zero times.
            int32_t depth = state->narrowingDepth;
            InferChildren(state, node);
            PopNarrowing(state, depth);
            return;
        }
        case AST_IF:
            InferIf(state, node);
            return;
        case AST_SWITCH:
            InferSwitch(state, node);
            return;
        case AST_VAR:
        case AST_CONST:
            InferDeclaration(state, node);
            return;
        case AST_ASSIGN:
            InferAssign(state, node);
            return;
        case AST_CLASS:
            InferClass(state, node);
            return;
        case AST_NEW:
            InferNew(state, node);
            return;
        default:
            // The expression is typed first and its children are walked after it. Operands already
            // typed answer from the cache, and the walk also reaches what the type rules skip,
            // such as call arguments and array elements.
            if (IsInferredExpression(node->type)) InferExprType(state, node);
            InferChildren(state, node);
            return;
    }
}

// Lists the symbols proved not nil when the condition is true (polarity 1) or false (polarity 0).
// A missed fact only leaves a type wider, so unfamiliar conditions add nothing and recursion stops
// at a depth limit.
void CollectNilFacts(AnalyserState* state, AstNode* condition, int32_t polarity,
                     AnalysisSymbol** list, int32_t* count, int32_t depth) {
    if (condition == nullptr || depth > MAX_NIL_FACT_DEPTH) return;
    if (condition->type == AST_BINARY) {
        BinaryNode& b = condition->binary;
        // `x != nil` proves x when it is true, `x == nil` when it is false.
        int32_t wanted = polarity ? TOK_NE : TOK_EQ;
        if (b.op == wanted) {
            if (IsNilLiteral(b.right))
                AddFact(list, count, IdentifierSymbol(state, b.left));
            else if (IsNilLiteral(b.left))
                AddFact(list, count, IdentifierSymbol(state, b.right));
            return;
        }
        // Both halves are certain when an `and` is true or an `or` is false. That `a != nil || b
        // != nil` is true proves neither a nor b.
        if ((polarity && b.op == TOK_AND) || (!polarity && b.op == TOK_OR)) {
            CollectNilFacts(state, b.left, polarity, list, count, depth + 1);
            CollectNilFacts(state, b.right, polarity, list, count, depth + 1);
        }
        return;
    }
    if (condition->type == AST_UNARY && condition->unary.op == TOK_NOT &&
        !condition->unary.isPostfix) {
        // Negation swaps the polarity: when `!(a == nil || b == nil)` is true the inner `or` is
        // false, so both a and b are proved.
        CollectNilFacts(state, condition->unary.operand, polarity ? 0 : 1, list, count, depth + 1);
        return;
    }
    if (condition->type == AST_CALL && !polarity && condition->call.argCount == 1 &&
        IsIntrinsicCall(state, condition, "is_nil")) {
        AddFact(list, count, IdentifierSymbol(state, condition->call.args[0]));
    }
}

void ApplyNarrowing(AnalyserState* state, AstNode* condition, int32_t polarity) {
    AnalysisSymbol* facts[MAX_NIL_FACTS];
    int32_t count = 0;
    CollectNilFacts(state, condition, polarity, facts, &count, 0);
    // A symbol listed twice is pushed once, because after the first push its masks have no Nil
    // left to remove.
    for (int32_t i = 0; i < count; i++) PushNilFact(state, facts[i]);
}

void PopNarrowing(AnalyserState* state, int32_t depth) {
    while (state->narrowingDepth > depth) {
        // Entries come off in reverse order, so the oldest saved masks win. Restoring currentMask
        // also undoes assignments made since the fact was pushed; those remain in writtenMask, and
        // later rounds read them through priorWritten.
        NarrowingEntry& e = state->narrowing[--state->narrowingDepth];
        e.symbol->declaredMask = e.savedDeclared;
        e.symbol->currentMask = e.savedCurrent;
        if (e.priorHadNil) e.symbol->priorWritten |= TYPE_NIL;
    }
}

bool AlwaysExits(const AstNode* node) {
    if (node == nullptr) return false;
    switch (node->type) {
        case AST_RETURN:
        case AST_THROW:
            return true;
        case AST_BLOCK:
            for (int32_t i = 0; i < node->block.count; i++)
                if (AlwaysExits(node->block.statements[i])) return true;
            return false;
        case AST_IF:
            // Without an else branch a failed test lets control go on, so the answer is false.
            return node->ifStmt.elseBranch != nullptr && AlwaysExits(node->ifStmt.thenBranch) &&
                   AlwaysExits(node->ifStmt.elseBranch);
        case AST_WHILE:
            return LoopAlwaysExits(node, node->whileStmt.condition, node->whileStmt.body,
                                   node->whileStmt.isDoWhile != 0);
        case AST_FOR:
            return LoopAlwaysExits(node, node->forStmt.condition, node->forStmt.body, false);
        case AST_SWITCH:
            return SwitchAlwaysExits(node);
        case AST_TRY: {
            // A catch block that can finish lets control past the `try` as well.
            const TryNode& t = node->tryStmt;
            if (!AlwaysExits(t.tryBlock)) return false;
            if (t.catchBlock != nullptr && !AlwaysExits(t.catchBlock)) return false;
            // A finally block has to exit by itself when there is one: `try { return 1 } finally {
            // close() }` gives false.
            return t.finallyBlock == nullptr || AlwaysExits(t.finallyBlock);
        }
        // `break` and `continue` end up here, so `if (x == nil) break;` does not narrow x for the
        // statements after it.
        default:
            return false;
    }
}

void FindLoopExit(const AstNode* node, LoopExitScan* scan) {
    if (node == nullptr || scan->found) return;
    switch (node->type) {
        case AST_FUNCTION:
        case AST_NEW:
            return;
        case AST_BREAK:
        case AST_CONTINUE: {
            int32_t kind = node->type == AST_BREAK ? 0 : 1;
            if (kind != scan->kind) return;
            // A jump with the loop's own label matches at any depth. One without a label counts at
            // depth 0, where no inner statement catches it.
            if (node->label != nullptr) {
                if (scan->label != nullptr && std::strcmp(node->label, scan->label) == 0)
                    scan->found = 1;
            } else if (scan->depth == 0) {
                scan->found = 1;
            }
            return;
        }
        case AST_WHILE:
        case AST_FOR:
        case AST_FOREACH:
        case AST_ITER:
        case AST_SWITCH: {
            // A switch catches a break but not a continue, so it adds depth for the break scan
            // alone. In `while (true) { switch (v) { case 1: break; } }` the break sits at depth 1
            // and does not leave the loop.
            bool nests = node->type != AST_SWITCH || scan->kind == 0;
            if (nests) scan->depth++;
            ForEachAstChild(const_cast<AstNode*>(node), FindLoopExitChild, scan);
            if (nests) scan->depth--;
            return;
        }
        default:
            ForEachAstChild(const_cast<AstNode*>(node), FindLoopExitChild, scan);
            return;
    }
}

void InferFunctionReturns(AnalyserState* state, AstNode* node) {
    if (node != nullptr) InferReturnsVisit(node, state);
}

// Needed before each new walk, since InferExprType returns whatever non-zero staticType it finds.
// Function return types and symbol masks are not touched.
void ClearInferredTypes(AstNode* node) {
    if (node == nullptr) return;
    node->staticType = 0;
    ForEachAstChild(node, ClearChild, nullptr);
}

void InferReturns(AnalyserState* state, AstNode* root) {
    state->changed = 0;
    InferFunctionReturns(state, root);
    // First the walk alone, while return types change: each round may type
    // more calls.
    int32_t rounds = 0;
    // Suppose `f` returns `g()`, `g` returns 1 and f is visited first: g is typed by the call
    // above, f in round one, and round two finds no change and ends the loop.
    while (state->changed && rounds < MAX_INFERENCE_ROUNDS) {
        rounds++;
        state->round++;
        Reinfer(state, root);
        state->changed = 0;
        InferFunctionReturns(state, root);
    }
    // Then rounds whose reads also see every mask the round before wrote, so
    // that a write later in the walk (another function, a loop's next turn)
    // widens the reads before it; a return type they contradict is withdrawn.
    state->readWritten = 1;
    // With `let x = 1`, `f` returning x and a later `g` storing "a" in x, f has been typed Int so
    // far. Now its read of x gives Int|String, and the type is withdrawn.
    bool again = true;
    // The count runs on from the first loop, so both share one limit. If the first loop used it
    // up, this one does not run, `again` stays true and the inferred types are dropped below.
    while (again && rounds < MAX_INFERENCE_ROUNDS) {
        rounds++;
        state->round++;
        bool moved = Reinfer(state, root);
        state->changed = 0;
        InferFunctionReturns(state, root);
        again = state->changed || moved;
    }
    if (again) {
        // No fixed point within the rounds: trust no inferred return type.
        for (int32_t i = 0; i < state->inferredReturns.count; i++)
            state->inferredReturns.nodes[i]->function.returnType = -1;
        // Calls typed from the dropped returns need one more walk, still with readWritten set, so
        // that no cached type rests on them.
        state->round++;
        Reinfer(state, root);
    }
    state->readWritten = 0;
    state->round = 0;
}

}  // namespace pelkor
