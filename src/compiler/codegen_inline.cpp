// Inline expansion at call sites: functions declared `inline` (their body,
// with the arguments in hidden locals) and functions the optimiser marked
// (their one returned expression), the safety check that keeps the expansion
// from meeting the caller's names, and the substitution of parameters.
#include <cstdio>
#include <cstdlib>

#include "compiler/codegen.h"
#include "core/log.h"
#include "core/sysmem.h"
#include "frontend/token.h"

namespace pelkor {

namespace {

// Parameters one expansion substitutes at most (one bit each).
constexpr int32_t MAX_INLINE_PARAMS = 64;

// ---- the safety check ----

struct SafetyWalk {
    // Supplies the scope and state against which the names are classified.
    Codegen* cg;  // the call site
    const FunctionNode* target;
    bool safe;
};

bool IsParameterName(const FunctionNode* fn, const char* name) {
    for (int32_t i = 0; i < fn->paramCount; i++) {
        if (SameText(fn->paramNames[i], name)) return true;
    }
    return false;
}

// A null name, such as an unused second loop variable, passes as harmless. Any other name must be
// global from the caller's point of view: not a local, a captured variable or a member there.
bool GlobalAtCallSite(Codegen* cg, const char* name) {
    return name == nullptr ||
           ClassifyIdentifier(cg->state, name, cg->scope, nullptr) == IDENT_GLOBAL;
}

// Declarations are checked as strictly as reads. If the function declares `t` and the caller
// already has a local `t`, the expansion is refused, because both would end up in one scope. The
// walk ends at the first conflict.
void SafetyVisit(AstNode* node, void* context) {
    auto* walk = static_cast<SafetyWalk*>(context);
    if (!walk->safe || node == nullptr) return;
    Codegen* cg = walk->cg;
    switch (node->type) {
        case AST_VAR:
            if (!GlobalAtCallSite(cg, node->var.name)) walk->safe = false;
            break;
        case AST_CONST:
            if (!GlobalAtCallSite(cg, node->constDecl.name)) walk->safe = false;
            break;
        case AST_ITER:
            if (!GlobalAtCallSite(cg, node->iter.variable)) walk->safe = false;
            break;
        case AST_FOREACH:
            if (!GlobalAtCallSite(cg, node->foreach.firstVar) ||
                !GlobalAtCallSite(cg, node->foreach.secondVar)) {
                walk->safe = false;
            }
            break;
        case AST_TRY:
            if (!GlobalAtCallSite(cg, node->tryStmt.catchVar)) walk->safe = false;
            break;
        case AST_IDENTIFIER:
            // Parameter names are exempt since substitution replaces them; a caller's local that
            // happens to share a parameter's name is no conflict.
            if (!IsParameterName(walk->target, node->identifier.name) &&
                !GlobalAtCallSite(cg, node->identifier.name)) {
                walk->safe = false;
            }
            return;
        default:
            break;
    }
    if (walk->safe) ForEachAstChild(node, SafetyVisit, walk);
}

// The expansion declares and reads only names that mean the same at the call
// site as in the function: globals, and the function's own parameters.
bool InlineSafetyCheck(Codegen* cg, AstNode* tree, const AstNode* target) {
    SafetyWalk walk = {cg, &target->function, true};
    SafetyVisit(tree, &walk);
    return walk.safe;
}

// ---- substitution ----

struct Substitution {
    char* const* names;            // the parameter names
    AstNode* const* replacements;  // one per parameter; copied at each use
    int32_t count;
    bool keepType;  // the copy keeps the static type of the use it replaces
};

// Valid for 0 to 63, which is why the number of parameters is capped at MAX_INLINE_PARAMS; the
// cast to 64 bits has to come before the shift.
uint64_t BitOf(int32_t i) { return uint64_t(1) << i; }

// The parameter bits the name clears.
uint64_t BitsNamed(const Substitution* s, const char* name) {
    // Collects the bits of all parameters with this name, not just the first. For parameters a, b,
    // c the name b gives binary 010, and clearing it from 111 leaves 101. A null name gives 0 and
    // so clears nothing.
    uint64_t bits = 0;
    for (int32_t i = 0; i < s->count && name != nullptr; i++) {
        if (SameText(s->names[i], name)) bits |= BitOf(i);
    }
    return bits;
}

void SubstituteSlot(AstNode** slot, const AstNode* parent, const Substitution* s, uint64_t active);

struct ChildWalk {
    const AstNode* parent;
    const Substitution* s;
    uint64_t active;
};

// Carries the parent and the active mask through the generic child iterator. It works on slots
// rather than nodes because a substitution has to overwrite the pointer that the parent holds.
void SubstituteChild(AstNode** slot, void* context) {
    auto* walk = static_cast<ChildWalk*>(context);
    SubstituteSlot(slot, walk->parent, walk->s, walk->active);
}

void SubstituteChildren(AstNode* node, const Substitution* s, uint64_t active) {
    ChildWalk walk = {node, s, active};
    ForEachAstChildSlot(node, SubstituteChild, &walk);
}

// Slots that keep their identifier: a member's name, and the operand of ++/--
// or the target of an assignment when the replacement is not a name.
bool KeepsIdentifier(AstNode** slot, const AstNode* parent, const AstNode* replacement) {
    // The root has no parent and can always be replaced. Member names come first because `p.x`
    // must keep x whatever the replacement is. The last tests concern a replacement such as a
    // literal, which cannot be assigned to or incremented.
    if (parent == nullptr) return false;
    if (parent->type == AST_MEMBER && *slot == parent->member.name) return true;
    if (replacement->type == AST_IDENTIFIER) return false;
    if (parent->type == AST_ASSIGN && *slot == parent->assign.target) return true;
    return parent->type == AST_UNARY && *slot == parent->unary.operand &&
           (parent->unary.op == TOK_INC || parent->unary.op == TOK_DEC);
}

void SubstituteBlock(AstNode* block, const Substitution* s, uint64_t active) {
    // The mask is a local copy, so names hidden in this block become active again for the code
    // after it. Once every parameter is hidden, the rest of the block needs no walk.
    for (int32_t i = 0; i < block->block.count && active != 0; i++) {
        AstNode** slot = &block->block.statements[i];
        if (*slot == nullptr) continue;
        // Substitution comes before the declaration hides the name, so in `var x = x + 1` the x on
        // the right is still the parameter. The slot is read again afterwards, since the statement
        // itself may have been replaced.
        SubstituteSlot(slot, block, s, active);
        // A declaration of the name hides the parameter for the rest of the block.
        const AstNode* statement = *slot;
        if (statement->type == AST_VAR) active &= ~BitsNamed(s, statement->var.name);
        if (statement->type == AST_CONST) active &= ~BitsNamed(s, statement->constDecl.name);
    }
}

// A nested function's own parameter hides an outer one of the same name throughout its body. Both
// the body and inlineExpr are rewritten, so the two forms of the function stay in agreement.
void SubstituteFunction(AstNode* fn, const Substitution* s, uint64_t active) {
    for (int32_t i = 0; i < fn->function.paramCount; i++)
        active &= ~BitsNamed(s, fn->function.paramNames[i]);
    if (active == 0) return;
    if (fn->function.body != nullptr) SubstituteSlot(&fn->function.body, fn, s, active);
    if (fn->function.inlineExpr != nullptr) SubstituteSlot(&fn->function.inlineExpr, fn, s, active);
}

void SubstituteSlot(AstNode** slot, const AstNode* parent, const Substitution* s, uint64_t active) {
    AstNode* node = *slot;
    if (node == nullptr || active == 0) return;
    switch (node->type) {
        case AST_IDENTIFIER: {
            for (int32_t i = 0; i < s->count; i++) {
                if (!(active & BitOf(i)) || !SameText(s->names[i], node->identifier.name)) continue;
                const AstNode* replacement = s->replacements[i];
                if (KeepsIdentifier(slot, parent, replacement)) return;
                // The copy is made before the old node is freed, so a failed clone leaves the tree
                // as it was. The static type is also read from the old node and has to be taken
                // before FreeAst. Each use gets its own copy, which leaves the replacement with
                // its owner.
                AstNode* copy = CloneAst(replacement);
                if (copy == nullptr) return;
                if (s->keepType) copy->staticType = node->staticType;
                FreeAst(node);
                *slot = copy;
                return;
            }
            return;
        }
        case AST_BLOCK:
            SubstituteBlock(node, s, active);
            return;
        case AST_FUNCTION:
            SubstituteFunction(node, s, active);
            return;
        case AST_FOREACH:
            // The iterable is evaluated before the loop variables exist, so it sees the full mask;
            // only the body loses their bits. The bounds of AST_ITER follow the same rule.
            SubstituteSlot(&node->foreach.iterable, node, s, active);
            active &=
                ~(BitsNamed(s, node->foreach.firstVar) | BitsNamed(s, node->foreach.secondVar));
            SubstituteSlot(&node->foreach.body, node, s, active);
            return;
        case AST_ITER:
            SubstituteSlot(&node->iter.from, node, s, active);
            SubstituteSlot(&node->iter.to, node, s, active);
            SubstituteSlot(&node->iter.body, node, s, active & ~BitsNamed(s, node->iter.variable));
            return;
        case AST_TRY:
            // The catch variable hides a parameter in the catch block only; the try and finally
            // blocks keep the full mask.
            SubstituteSlot(&node->tryStmt.tryBlock, node, s, active);
            SubstituteSlot(&node->tryStmt.catchBlock, node, s,
                           active & ~BitsNamed(s, node->tryStmt.catchVar));
            SubstituteSlot(&node->tryStmt.finallyBlock, node, s, active);
            return;
        default:
            SubstituteChildren(node, s, active);
            return;
    }
}

// Replaces every use of the parameters in one walk, so that an argument that
// names another parameter is not substituted again.
void SubstituteParameters(AstNode** root, const Substitution* s) {
    // One set bit per parameter: 3 parameters give 8 - 1 = 7. For 64 the mask is written out,
    // because shifting a 64-bit value by 64 is undefined.
    uint64_t active = s->count >= MAX_INLINE_PARAMS ? ~uint64_t(0) : BitOf(s->count) - 1;
    SubstituteSlot(root, nullptr, s, active);
}

// ---- inline bodies ----

struct ReturnSearch {
    bool found;
};

// Does not enter nested functions, as a return in there leaves the nested function and not the
// inlined body.
void FindReturn(AstNode* node, void* context) {
    auto* search = static_cast<ReturnSearch*>(context);
    if (search->found || node == nullptr || node->type == AST_FUNCTION) return;
    if (node->type == AST_RETURN) {
        search->found = true;
        return;
    }
    ForEachAstChild(node, FindReturn, search);
}

bool ContainsReturn(AstNode* node) {
    ReturnSearch search = {false};
    FindReturn(node, &search);
    return search.found;
}

// Compiles the statements so that exactly one value (the final return's, or
// nil) remains.
void CompileInlineBody(Codegen* cg, AstNode* block, const char* functionName) {
    // An inlined body has no frame of its own, so a return cannot be compiled as a jump out of it.
    // A return is accepted only as the last statement, where its value is just left on the stack;
    // other positions are compile errors. A body without one ends with a pushed nil.
    int32_t count = block->block.count;
    if (count == 0) {
        EmitOp(cg->chunk, OP_NIL);
        return;
    }
    const char* name = functionName != nullptr ? functionName : "";
    for (int32_t i = 0; i < count; i++) {
        AstNode* statement = block->block.statements[i];
        if (statement == nullptr) continue;
        if (statement->type == AST_RETURN) {
            if (i != count - 1) {
                LogError(
                    "[Compiler] inline function '%s' has 'return' that is not the last "
                    "statement (line %d).\n",
                    name, statement->line);
                MarkCompileError();
                return;
            }
            if (statement->returnStmt.value != nullptr) {
                CompileNode(cg, statement->returnStmt.value);
            } else {
                EmitOp(cg->chunk, OP_NIL);
            }
            return;
        }
        if (ContainsReturn(statement)) {
            LogError(
                "[Compiler] inline function '%s' has a 'return' inside a nested block (line "
                "%d) - only a single tail 'return' is supported for inline functions.\n",
                name, statement->line);
            MarkCompileError();
            return;
        }
        CompileNode(cg, statement);
    }
    EmitOp(cg->chunk, OP_NIL);
}

AstNode* WrapInBlock(AstNode* statement) {
    AstNode* block = NewAstNode(AST_BLOCK);
    // On failure the statement itself comes back, still owned by the caller, who recognises this
    // by testing the node type again.
    if (block == nullptr) return statement;
    block->line = statement->line;
    block->column = statement->column;
    auto** statements = static_cast<AstNode**>(AllocMemoryArray(sizeof(AstNode*), 1));
    if (statements == nullptr) {
        FreeAst(block);
        return statement;
    }
    statements[0] = statement;
    block->block.statements = statements;
    block->block.count = 1;
    return block;
}

AstNode* NewIdentifier(const char* name, int32_t line) {
    AstNode* node = NewAstNode(AST_IDENTIFIER);
    node->line = line;
    node->identifier.name = DupCString(name);
    return node;
}

AstNode* NewNilLiteral(int32_t line) {
    AstNode* node = NewAstNode(AST_LITERAL);
    node->line = line;
    node->literal.kind = LIT_NIL;
    node->staticType = int32_t(TYPE_NIL);
    return node;
}

// Puts the declarations before the block's statements.
bool PrependStatements(AstNode* block, AstNode** statements, int32_t count) {
    int32_t old = block->block.count;
    // Builds the new array completely before the old one is released, so a false result leaves the
    // block unchanged and the declarations with the caller. On success the block owns them. The
    // size is at least one element, which avoids a request for zero bytes.
    auto** grown = static_cast<AstNode**>(
        AllocMemoryArray(sizeof(AstNode*), size_t(old + count > 0 ? old + count : 1)));
    if (grown == nullptr) return false;
    for (int32_t i = 0; i < count; i++) grown[i] = statements[i];
    for (int32_t i = 0; i < old; i++) grown[count + i] = block->block.statements[i];
    std::free(block->block.statements);
    block->block.statements = grown;
    block->block.count = old + count;
    return true;
}

// A function declared `inline`: its body with each argument in a hidden
// local "__inl_%d", missing parameters nil.
bool ExpandInlineKeyword(Codegen* cg, AstNode* call, AstNode* target) {
    // Nothing is emitted until all refusals are past, so on false the caller can still compile an
    // ordinary call. After the depth counter is raised, each exit has to lower it again.
    const FunctionNode* fn = &target->function;
    int32_t argc = call->call.argCount;
    int32_t params = fn->paramCount;
    // The arguments become locals of the caller, so there must be a function scope.
    if (cg->scope == nullptr || fn->body == nullptr) return false;
    // The depth limit ends the expansion of functions that call themselves, directly or through
    // others. More arguments than parameters are refused; fewer are allowed.
    if (cg->state->inlineKeywordDepth >= MAX_INLINE_DEPTH || argc > params ||
        params > MAX_INLINE_PARAMS) {
        return false;
    }
    // Typed parameters are checked when the function is called; the expansion
    // may replace the call only where the arguments are known to pass.
    if (!ArgTypesMatch(fn->paramTypes, params, call->call.args, argc)) return false;
    if (!InlineSafetyCheck(cg, fn->body, target)) return false;
    cg->state->inlineKeywordDepth++;
    // Works on a clone because substitution rewrites the tree in place and the function's own body
    // is needed for other calls.
    AstNode* body = CloneAst(fn->body);
    if (body->type != AST_BLOCK) body = WrapInBlock(body);
    if (body->type != AST_BLOCK) {
        FreeAst(body);
        cg->state->inlineKeywordDepth--;
        return false;
    }

    AstNode* replacements[MAX_INLINE_PARAMS];
    AstNode* declarations[MAX_INLINE_PARAMS];
    // For a function of a and b called as f(3) with tempCounter at 5, each use of a becomes
    // `__inl_5` and each use of b a nil literal. The counter is not reset, so nested expansions
    // get different names.
    for (int32_t j = 0; j < params; j++) {
        if (j < argc) {
            char name[32];
            std::snprintf(name, sizeof name, "__inl_%d", int(cg->state->tempCounter++));
            replacements[j] = NewIdentifier(name, call->line);
        } else {
            replacements[j] = NewNilLiteral(call->line);
        }
    }
    // keepType is true because the new identifiers carry no type of their own; each copy takes
    // over the type known for the use it replaces.
    Substitution s = {fn->paramNames, replacements, params, true};
    SubstituteParameters(&body, &s);
    // Each argument is evaluated once, in call order, however often the parameter is used.
    // Standing ahead of the body, the arguments are compiled before any declaration of the body
    // enters the scope, so their names still mean what they mean to the caller.
    for (int32_t i = 0; i < argc; i++) {
        AstNode* decl = NewAstNode(AST_VAR);
        decl->line = call->line;
        decl->column = call->column;
        decl->var.name = DupCString(replacements[i]->identifier.name);
        decl->var.initializer = call->call.args[i] != nullptr ? CloneAst(call->call.args[i])
                                                              : NewNilLiteral(call->line);
        decl->staticType = decl->var.initializer->staticType;
        declarations[i] = decl;
    }
    // Both the body and the declarations hold their own copies by now, so the replacements can go.
    // This has to follow the loop above, which reads the hidden names from them.
    for (int32_t j = 0; j < params; j++) FreeAst(replacements[j]);
    if (argc > 0 && !PrependStatements(body, declarations, argc)) {
        for (int32_t i = 0; i < argc; i++) FreeAst(declarations[i]);
        FreeAst(body);
        cg->state->inlineKeywordDepth--;
        return false;
    }

    LogInfo("  - [Inline] Expanding inline function '%s'\n", fn->name != nullptr ? fn->name : "");
    // Locals from this index up belong to the expansion. HideLocalsFrom uses it afterwards so that
    // code following the call does not find them by name.
    int32_t before = cg->scope->count;
    // Loop exits inside the body bind to loops of the body only.
    LoopContext root = {};
    root.continueTarget = -1;
    // The body still runs inside whatever try blocks the caller has open, so the depth starts from
    // the caller's value instead of 0.
    root.tryDepth = cg->loop != nullptr ? cg->loop->tryDepth : 0;
    root.tryDepthAtEntry = root.tryDepth;
    Codegen inner = WithLoop(cg, &root);
    CompileInlineBody(&inner, body, fn->name);
    FreeLoopContext(&root);
    HideLocalsFrom(cg->scope, before);
    FreeAst(body);
    cg->state->inlineKeywordDepth--;
    return true;
}

bool IsNameOrLiteral(const AstNode* node) {
    return node != nullptr && (node->type == AST_IDENTIFIER || node->type == AST_LITERAL);
}

// A function the optimiser marked: its returned expression with the argument
// nodes in place of the parameters.
bool ExpandMarked(Codegen* cg, AstNode* call, AstNode* target) {
    const FunctionNode* fn = &target->function;
    int32_t argc = call->call.argCount;
    if (fn->inlineExpr == nullptr || cg->state->inlineCount >= MAX_INLINE_DEPTH ||
        argc != fn->paramCount || argc > MAX_INLINE_PARAMS) {
        return false;
    }
    // An argument node is copied to every use of its parameter and vanishes if there is none. With
    // x * x as the expression, a call such as f(g()) would run g twice, so only names and literals
    // qualify. A null argument is refused as well.
    for (int32_t i = 0; i < argc; i++) {
        if (!IsNameOrLiteral(call->call.args[i])) return false;
    }
    if (!ArgTypesMatch(fn->paramTypes, fn->paramCount, call->call.args, argc)) return false;
    if (!InlineSafetyCheck(cg, fn->inlineExpr, target)) return false;
    LogInfo("  - [Optimization] Inlining function '%s'\n", fn->name != nullptr ? fn->name : "");
    AstNode* expression = CloneAst(fn->inlineExpr);
    // The call's own argument nodes serve as replacements, one per parameter, which is why the
    // counts must be equal. They are only cloned, so the call keeps them. keepType is false: a
    // copy keeps the type of the argument itself.
    Substitution s = {fn->paramNames, call->call.args, argc, false};
    SubstituteParameters(&expression, &s);
    // Raised while the expression compiles, as calls inside it may be expanded in turn; the
    // counter bounds that nesting.
    cg->state->inlineCount++;
    CompileNode(cg, expression);
    cg->state->inlineCount--;
    FreeAst(expression);
    return true;
}

}  // namespace

// Compares node pointers, not names, so a function nested in another one or a clone of a top-level
// function gives false. A program root that is not a block gives false too.
bool IsTopLevelFunction(const CodegenState* state, const AstNode* node) {
    const AstNode* root = state->programRoot;
    if (node == nullptr || node->type != AST_FUNCTION || root == nullptr ||
        root->type != AST_BLOCK) {
        return false;
    }
    for (int32_t i = 0; i < root->block.count; i++) {
        if (root->block.statements[i] == node) return true;
    }
    return false;
}

// True means that the expansion took the place of the call, even if it reported a compile error on
// the way. False means that no code was emitted. The `inline` keyword is tested first, so a
// function that is also marked does not fall back to the expression form when the keyword form is
// refused.
bool TryInlineCall(Codegen* cg, AstNode* call, AstNode* target) {
    if (target == nullptr || target->type != AST_FUNCTION || HasCompileError()) return false;
    if (target->function.inlineKeyword) return ExpandInlineKeyword(cg, call, target);
    if (target->function.inlineMarked) return ExpandMarked(cg, call, target);
    return false;
}

}  // namespace pelkor
