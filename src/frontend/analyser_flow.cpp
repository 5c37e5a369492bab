// Flow reachability: one walk over every statement computing whether control
// reaches it and can leave it, with the diagnostics that follow from that.
#include "frontend/analyser_flow.h"

#include <cstring>

#include "frontend/token.h"

namespace pelkor {

namespace {

// Walks the tree once, passing down whether control reaches a statement and getting back a
// FlowResult that says how control may leave it. CheckFlowReachability dispatches on the node
// type; sequences, branches, loops, switches and try statements each combine their children's
// results, and FlowExpressions searches expressions for function literals and init blocks. What
// encloses a statement is kept in state->flow, which every construct that changes it saves and
// restores. Labelled jumps don't travel in the results: they mark the target's LoopLabel entry,
// which the loop reads once its body is done.
FlowResult Plain(int32_t r) { return {r, r, 0, 0, 0, 0}; }

// Recognises only the boolean literal itself. The loop warnings use it to stay quiet for a plain
// `true`, while other conditions that count as constantly true can still be warned about.
bool IsLiteralTrue(const AstNode* node) {
    return node != nullptr && node->type == AST_LITERAL && node->literal.kind == LIT_BOOL &&
           node->literal.text != nullptr && std::strcmp(node->literal.text, "true") == 0;
}

// Searches from the innermost loop outwards, so with a duplicated label the nearest loop is found.
// Unlabelled loops are in the chain too, with a null label.
LoopLabel* FindLabel(LoopLabel* labels, const char* label) {
    for (LoopLabel* l = labels; l != nullptr; l = l->outer)
        if (l->label != nullptr && std::strcmp(l->label, label) == 0) return l;
    return nullptr;
}

void ForEachExpression(AstNode* child, void* context) {
    FlowExpressions(static_cast<AnalyserState*>(context), child);
}

// A function is a world of its own: the flow context is emptied so that a break inside it cannot
// see a loop around it, and the body starts as reachable even when the function stands in dead
// code. The caller's context comes back at the end, and defining the function doesn't alter the
// flow around it.
FlowResult FlowFunction(AnalyserState* state, AstNode* node, int32_t r) {
    FlowContext saved = state->flow;
    state->flow = {};
    FunctionNode& f = node->function;
    FlowResult body = CheckFlowReachability(state, f.body, 1);
    f.endReachable = body.completes;
    // A returnType of 0 or -1 doesn't count as a declared type here, and async functions are
    // exempt. With a declared type, `if (c) return 1;` as the whole body is reported, because the
    // missing else branch completes.
    if (!f.isAsync && f.body != nullptr && f.returnType != 0 && f.returnType != -1 &&
        body.completes) {
        ReportError(node, DIAG_INVALID_RETURN,
                    "Function '%s' has a declared return type but can finish without returning a "
                    "value.\n",
                    f.name != nullptr ? f.name : "<anonymous>");
    }
    state->flow = saved;
    return Plain(r);
}

// Statements in sequence; the block and the switch cases share this.
void FlowSequence(AnalyserState* state, AstNode** statements, int32_t count, int32_t r, bool warn,
                  FlowResult* result) {
    int32_t a = r;
    bool warned = false;
    for (int32_t i = 0; i < count; i++) {
        AstNode* s = statements[i];
        if (s == nullptr) continue;
        // Warns once per sequence, and only if the sequence itself is reachable, so a block nested
        // in dead code adds no second warning. In `return 1; x(); y();` the warning lands on x()
        // and y() stays silent.
        if (warn && !a && r && !warned) {
            ReportWarning(s, DIAG_UNREACHABLE_CODE, "Unreachable code.\n");
            warned = true;
        }
        // Dead statements are still walked, with a = 0, so that misplaced jumps in them are
        // reported and the functions in them get their endReachable.
        FlowResult one = CheckFlowReachability(state, s, a);
        // Results count only up to the first statement that cannot complete. After `return 1;` the
        // result is {1, 0, 1, 0, 0, 0}, and a throw behind it no longer sets throws.
        if (result->completes) {
            result->returns |= one.returns;
            result->throws |= one.throws;
            result->breaks |= one.breaks;
            result->continues |= one.continues;
            result->completes = one.completes;
            a = one.completes;
        }
    }
}

FlowResult FlowBlock(AnalyserState* state, AstNode* node, int32_t r) {
    FlowResult result = Plain(r);
    FlowSequence(state, node->block.statements, node->block.count, r, true, &result);
    return result;
}

FlowResult FlowReturn(AnalyserState* state, AstNode* node, int32_t r) {
    FlowExpressions(state, node->returnStmt.value);
    // Finally is tested first because an init block's flag stays set inside a finally clause
    // nested in it, so such a return gets the finally message.
    if (state->flow.inFinally) {
        ReportError(node, DIAG_INVALID_CONTROL_FLOW,
                    "Control cannot leave the body of a 'finally' clause ('return').\n");
    } else if (state->flow.inInitBlock) {
        ReportError(node, DIAG_INVALID_CONTROL_FLOW,
                    "Control cannot leave a 'new ... { }' init block ('return').\n");
    }
    return {r, 0, 1, 0, 0, 0};
}

// Joins two alternative paths: what either may do, the whole may do. Reachability is the same for
// both, so it is taken from the first.
FlowResult Either(const FlowResult& a, const FlowResult& b) {
    return {a.reachable,         a.completes | b.completes, a.returns | b.returns,
            a.throws | b.throws, a.breaks | b.breaks,       a.continues | b.continues};
}

FlowResult FlowIf(AnalyserState* state, AstNode* node, int32_t r) {
    FlowExpressions(state, node->ifStmt.condition);
    FlowResult then = CheckFlowReachability(state, node->ifStmt.thenBranch, r);
    // A missing else branch comes back as Plain(r), so an `if` without else can complete: `if (c)
    // return 1;` gives {1, 0, 1, 0, 0, 0} joined with {1, 1, 0, 0, 0, 0}, that is {1, 1, 1, 0, 0,
    // 0}.
    FlowResult otherwise = CheckFlowReachability(state, node->ifStmt.elseBranch, r);
    return Either(then, otherwise);
}

// The body of a loop with in-loop set; the loop's own label entry is pushed
// by the caller.
FlowResult FlowLoopBody(AnalyserState* state, AstNode* body, int32_t r) {
    int32_t savedLoop = state->flow.inLoop;
    // inSwitch is left as it is, since break is accepted with either flag and continue looks at
    // inLoop alone.
    state->flow.inLoop = 1;
    FlowResult result = CheckFlowReachability(state, body, r);
    state->flow.inLoop = savedLoop;
    return result;
}

// Turns the body's result into the loop's. Breaks and continues end here and are returned as 0,
// while returns and throws pass on to the enclosing statement. A loop completes by default, even
// when its body cannot, because the body may run zero times.
FlowResult FinishLoop(AstNode* loop, const FlowResult& body, bool endless, bool warnable,
                      bool doWhile, int32_t r) {
    FlowResult result = {r, r, body.returns, body.throws, 0, 0};
    if (endless) result.completes = 0;
    // A do-while body runs at least once, so if it can neither finish nor break nor continue,
    // nothing after the loop is reached: `do { return 1; } while (c)` does not complete, while the
    // same body under `while (c)` does.
    if (doWhile && !body.completes && !body.breaks && !body.continues) result.completes = 0;
    // An endless loop that may return or throw is not reported, yet it still doesn't complete, so
    // code after it is unreachable.
    if (endless && !body.returns && !body.throws && warnable) {
        ReportWarning(loop, DIAG_INFINITE_LOOP,
                      "Truthy loop condition never exits (no break, return or throw).\n");
    }
    return result;
}

FlowResult FlowWhile(AnalyserState* state, AstNode* node, LoopLabel* entry, int32_t r) {
    WhileNode& w = node->whileStmt;
    FlowExpressions(state, w.condition);
    FlowResult body = FlowLoopBody(state, w.body, r);
    // Adds labelled breaks aimed at this loop from any depth. In `a: while (true) { while (true) {
    // break a; } }` the inner jump sets broken on the outer entry, so the inner loop doesn't
    // complete but the outer one does.
    body.breaks |= entry->broken;
    bool endless = IsConstantTrue(w.condition) && !body.breaks;
    return FinishLoop(node, body, endless, !IsLiteralTrue(w.condition), w.isDoWhile != 0, r);
}

FlowResult FlowFor(AnalyserState* state, AstNode* node, LoopLabel* entry, int32_t r) {
    ForNode& f = node->forStmt;
    CheckFlowReachability(state, f.init, r);
    FlowExpressions(state, f.condition);
    FlowExpressions(state, f.step);
    FlowResult body = FlowLoopBody(state, f.body, r);
    body.breaks |= entry->broken;
    bool endless = IsConstantTrue(f.condition) && !body.breaks;
    // A `for` without a condition gets no endless-loop warning, like one whose condition is the
    // literal `true`.
    bool warnable = f.condition != nullptr && !IsLiteralTrue(f.condition);
    return FinishLoop(node, body, endless, warnable, false, r);
}

FlowResult FlowEach(AnalyserState* state, AstNode* node, int32_t r) {
    AstNode* body;
    if (node->type == AST_ITER) {
        FlowExpressions(state, node->iter.from);
        FlowExpressions(state, node->iter.to);
        body = node->iter.body;
    } else {
        FlowExpressions(state, node->foreach.iterable);
        body = node->foreach.body;
    }
    FlowResult inner = FlowLoopBody(state, body, r);
    // These loops have no condition to judge, so they can complete whenever they are reached,
    // whatever the body does.
    return {r, r, inner.returns, inner.throws, 0, 0};
}

FlowResult FlowLoop(AnalyserState* state, AstNode* node, int32_t r) {
    // A duplicate label is only reported; the loop is walked as usual and its entry hides the
    // outer one of the same name.
    if (node->label != nullptr && FindLabel(state->flow.labels, node->label) != nullptr) {
        ReportError(node, DIAG_INVALID_CONTROL_FLOW, "Duplicate enclosing loop label '%s'.\n",
                    node->label);
    }
    // The entry lives in this stack frame and is linked into state->flow.labels, so it must be
    // unlinked before the function returns.
    LoopLabel entry = {node->label, 0, 0, state->flow.labels};
    state->flow.labels = &entry;
    FlowResult result;
    if (node->type == AST_WHILE) {
        result = FlowWhile(state, node, &entry, r);
    } else if (node->type == AST_FOR) {
        result = FlowFor(state, node, &entry, r);
    } else {
        result = FlowEach(state, node, r);
    }
    state->flow.labels = entry.outer;
    return result;
}

// Cases fall through into the next one and finally into the default
// statements; a break anywhere, the default's own included, leaves the switch.
FlowResult FlowSwitch(AnalyserState* state, AstNode* node, int32_t r) {
    SwitchNode& sw = node->switchStmt;
    int32_t savedSwitch = state->flow.inSwitch;
    state->flow.inSwitch = 1;
    FlowExpressions(state, sw.subject);
    FlowResult all = {r, 0, 0, 0, 0, 0};
    for (int32_t c = 0; c < sw.caseCount; c++) {
        SwitchCase* sc = sw.cases[c];
        if (sc == nullptr) continue;
        for (int32_t i = 0; i < sc->valueCount; i++) FlowExpressions(state, sc->values[i]);
        // The subject can jump straight to any case, so each one starts with the switch's own
        // reachability and not with the outcome of the case before it.
        FlowResult one = Plain(r);
        FlowSequence(state, sc->statements, sc->statementCount, r, false, &one);
        all = Either(all, one);
    }
    FlowResult fallback = Plain(r);
    FlowSequence(state, sw.defaultStatements, sw.defaultCount, r, false, &fallback);
    state->flow.inSwitch = savedSwitch;
    // all.completes is left out on purpose of the rule: a case that completes falls through to the
    // default. `case 1: f(); default: return 2;` therefore doesn't complete, but adding a break to
    // the case makes it complete.
    bool completes = sw.defaultCount == 0 || all.breaks || fallback.breaks || fallback.completes;
    // Breaks are consumed by the switch and returned as 0, but a continue belongs to a loop
    // further out and is passed on.
    return {r,
            completes ? r : 0,
            all.returns | fallback.returns,
            all.throws | fallback.throws,
            0,
            all.continues | fallback.continues};
}

FlowResult FlowTry(AnalyserState* state, AstNode* node, int32_t r) {
    TryNode& t = node->tryStmt;
    FlowResult body = CheckFlowReachability(state, t.tryBlock, r);
    // The handler is entered with r and not with the body's outcome, since an exception can leave
    // the body at any point, even when the body cannot complete.
    FlowResult handler = CheckFlowReachability(state, t.catchBlock, r);
    FlowResult result = Either(body, handler);
    if (t.finallyBlock == nullptr) return result;
    FlowContext saved = state->flow;
    // Clearing loop, labels and switch hides every jump target outside the clause, so a break to
    // an outer label is reported as inaccessible. A loop inside the clause sets inLoop again and
    // makes its own breaks valid.
    state->flow.inLoop = 0;
    state->flow.labels = nullptr;
    state->flow.inSwitch = 0;
    state->flow.inFinally = 1;
    FlowResult last = CheckFlowReachability(state, t.finallyBlock, r);
    state->flow = saved;
    result.throws |= last.throws;
    // A finally clause that cannot complete overrides the other paths: with `finally { throw e; }`
    // nothing after the statement is reached, even if body and handler both complete.
    if (!last.completes) result.completes = 0;
    return result;
}

FlowResult FlowBreak(AnalyserState* state, AstNode* node, int32_t r) {
    const FlowContext& flow = state->flow;
    if (node->label != nullptr) {
        LoopLabel* target = FindLabel(flow.labels, node->label);
        if (target == nullptr) {
            ReportError(node, DIAG_INVALID_CONTROL_FLOW,
                        "Unknown or inaccessible loop label '%s'.\n", node->label);
        } else if (r) {
            target->broken = 1;
        }
        // The breaks flag stays 0 because the nearest loop or switch would take it for its own;
        // the target learns of the jump through its label entry.
        return {r, 0, 0, 0, 0, 0};
    }
    if (flow.inFinally && !flow.inLoop && !flow.inSwitch) {
        ReportError(node, DIAG_INVALID_CONTROL_FLOW,
                    "Control cannot leave the body of a 'finally' clause ('break').\n");
    } else if (flow.inLoop || flow.inSwitch) {
        // accepted
    } else if (flow.inInitBlock) {
        ReportError(node, DIAG_INVALID_CONTROL_FLOW,
                    "Control cannot leave a 'new ... { }' init block ('break').\n");
    } else {
        ReportError(node, DIAG_INVALID_CONTROL_FLOW, "break used outside loop/switch.\n");
    }
    // After an error the statement still counts as a break, so the code behind it is judged
    // unreachable in the same way.
    return {r, 0, 0, 0, 1, 0};
}

FlowResult FlowContinue(AnalyserState* state, AstNode* node, int32_t r) {
    const FlowContext& flow = state->flow;
    if (node->label != nullptr) {
        LoopLabel* target = FindLabel(flow.labels, node->label);
        if (target == nullptr) {
            ReportError(node, DIAG_INVALID_CONTROL_FLOW,
                        "Unknown or inaccessible loop label '%s'.\n", node->label);
        } else if (r) {
            target->continued = 1;
        }
        return {r, 0, 0, 0, 0, 0};
    }
    // A switch is no target for continue, so inSwitch is not consulted here, unlike in FlowBreak.
    if (flow.inFinally && !flow.inLoop) {
        ReportError(node, DIAG_INVALID_CONTROL_FLOW,
                    "Control cannot leave the body of a 'finally' clause ('continue').\n");
    } else if (!flow.inLoop && flow.inInitBlock) {
        ReportError(node, DIAG_INVALID_CONTROL_FLOW,
                    "Control cannot leave a 'new ... { }' init block ('continue').\n");
    } else if (!flow.inLoop) {
        ReportError(node, DIAG_INVALID_CONTROL_FLOW, "continue used outside loop.\n");
    }
    return {r, 0, 0, 0, 0, 1};
}

FlowResult FlowClass(AnalyserState* state, AstNode* node, int32_t r) {
    ClassNode& c = node->classDecl;
    for (int32_t i = 0; i < c.methodCount; i++) CheckFlowReachability(state, c.methods[i], r);
    for (int32_t i = 0; i < c.fieldCount; i++) CheckFlowReachability(state, c.fields[i], r);
    return Plain(r);
}

void FlowInitBlock(AnalyserState* state, AstNode* node) {
    NewNode& n = node->newExpr;
    FlowExpressions(state, n.classExpr);
    for (int32_t i = 0; i < n.argCount; i++) FlowExpressions(state, n.args[i]);
    // The class expression and the arguments above belong to the surrounding code. Only the
    // initializer gets an empty context with inInitBlock set, in which loops around the `new` are
    // out of sight.
    FlowContext saved = state->flow;
    state->flow = {};
    state->flow.inInitBlock = 1;
    CheckFlowReachability(state, n.initializer, 1);
    state->flow = saved;
}

}  // namespace

FlowResult CheckFlowReachability(AnalyserState* state, AstNode* node, int32_t r) {
    if (node == nullptr) return Plain(r);
    switch (node->type) {
        case AST_FUNCTION:
            return FlowFunction(state, node, r);
        case AST_BLOCK:
            return FlowBlock(state, node, r);
        case AST_RETURN:
            return FlowReturn(state, node, r);
        case AST_THROW:
            FlowExpressions(state, node->throwStmt.value);
            FlowExpressions(state, node->throwStmt.second);
            return {r, 0, 0, 1, 0, 0};
        case AST_IF:
            return FlowIf(state, node, r);
        case AST_WHILE:
        case AST_FOR:
        case AST_FOREACH:
        case AST_ITER:
            return FlowLoop(state, node, r);
        case AST_SWITCH:
            return FlowSwitch(state, node, r);
        case AST_TRY:
            return FlowTry(state, node, r);
        case AST_BREAK:
            return FlowBreak(state, node, r);
        case AST_CONTINUE:
            return FlowContinue(state, node, r);
        case AST_CLASS:
            return FlowClass(state, node, r);
        default:
            FlowExpressions(state, node);
            return Plain(r);
    }
}

void FlowExpressions(AnalyserState* state, AstNode* node) {
    if (node == nullptr) return;
    if (node->type == AST_FUNCTION) {
        FlowFunction(state, node, 1);
        return;
    }
    // FlowInitBlock has already walked this node's class expression and arguments, so returning
    // here keeps them from being walked twice and their errors from being reported twice.
    if (node->type == AST_NEW && node->newExpr.initializer != nullptr) {
        FlowInitBlock(state, node);
        return;
    }
    ForEachAstChild(node, ForEachExpression, state);
}

// The caller sets *found to 0 first. The search stops descending once it is 1, and because
// function nodes are skipped, a caller asking about a function has to pass its body.
void ContainsValueReturn(const AstNode* node, int32_t* found) {
    if (*found || node == nullptr || node->type == AST_FUNCTION) return;
    if (node->type == AST_RETURN && node->returnStmt.value != nullptr) {
        *found = 1;
        return;
    }
    ForEachAstChild(
        const_cast<AstNode*>(node),
        [](AstNode* child, void* context) {
            ContainsValueReturn(child, static_cast<int32_t*>(context));
        },
        found);
}

}  // namespace pelkor
