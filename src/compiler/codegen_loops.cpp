// Code generation for loops (`while`, `do`-`while`, `for`, `iter`, `foreach`)
// with the clearing of body locals at the end of each iteration, and for
// `switch`, by jump table or by value tests.
#include <cstdlib>
#include <cstring>

#include "compiler/codegen.h"
#include "compiler/fold.h"
#include "core/log.h"
#include "core/sysmem.h"
#include "frontend/token.h"

namespace pelkor {

// ---- loop tail clearing ----

struct DeclSearch {
    const char* name;
    const AstNode* found;
};

static void FindDeclVisit(AstNode* child, void* context) {
    DeclSearch* search = static_cast<DeclSearch*>(context);
    if (search->found != nullptr) return;
    if (child->type == AST_FUNCTION || child->type == AST_CLASS) return;
    if ((child->type == AST_VAR && child->var.name != nullptr &&
         std::strcmp(child->var.name, search->name) == 0) ||
        (child->type == AST_CONST && child->constDecl.name != nullptr &&
         std::strcmp(child->constDecl.name, search->name) == 0)) {
        search->found = child;
        return;
    }
    ForEachAstChild(child, FindDeclVisit, context);
}

// The first VAR or CONST declaring the name in the body, outside nested
// functions and classes.
static const AstNode* FindLocalDeclType(AstNode* body, const char* name) {
    if (body == nullptr) return nullptr;
    DeclSearch search = {name, nullptr};
    FindDeclVisit(body, &search);
    return search.found;
}

// The name a declaring node binds (a foreach's first variable), else null.
static const char* DeclaredName(const AstNode* node) {
    switch (node->type) {
        case AST_VAR:
            return node->var.name;
        case AST_CONST:
            return node->constDecl.name;
        case AST_FOREACH:
            return node->foreach.firstVar;
        case AST_ITER:
            return node->iter.variable;
        case AST_TRY:
            return node->tryStmt.catchVar;
        case AST_FUNCTION:
            return node->function.name;
        case AST_CLASS:
            return node->classDecl.name;
        case AST_ENUM:
            return node->enumDecl.name;
        default:
            return nullptr;
    }
}

// Whether the node declares the name (either of a foreach's variables).
static bool Declares(const AstNode* node, const char* name) {
    return SameText(DeclaredName(node), name) ||
           (node->type == AST_FOREACH && SameText(node->foreach.secondVar, name));
}

// The declarations of the name (nested functions and classes included, which
// only makes a search stricter) and the stores into it; of those, the ones
// that may put something other than a number there (++, --, -=, *=, /=, %=
// give one or raise, as = and += of a value that surely is one do).
struct NameUses {
    const char* name;
    int32_t declarations;
    int32_t stores;
    bool otherStores;
    const AstNode* declaration;  // the last one found
};

static void NameUsesVisit(AstNode* child, void* context) {
    if (child == nullptr) return;
    NameUses* uses = static_cast<NameUses*>(context);
    const char* name = uses->name;
    if (child->type == AST_ASSIGN && IsIdentifierNamed(child->assign.target, name)) {
        uses->stores++;
        const int32_t op = child->assign.op;
        if (op != TOK_MINUS_ASSIGN && op != TOK_STAR_ASSIGN && op != TOK_SLASH_ASSIGN &&
            op != TOK_PERCENT_ASSIGN &&
            !((op == TOK_ASSIGN || op == TOK_PLUS_ASSIGN) && SurelyNumber(child->assign.value)))
            uses->otherStores = true;
    } else if (child->type == AST_UNARY &&
               (child->unary.op == TOK_INC || child->unary.op == TOK_DEC) &&
               IsIdentifierNamed(child->unary.operand, name)) {
        uses->stores++;
    }
    if (Declares(child, name)) {
        uses->declarations++;
        uses->declaration = child;
    }
    ForEachAstChild(child, NameUsesVisit, context);
}

static NameUses UsesOfName(AstNode* node, const char* name) {
    NameUses uses = {name, 0, 0, false, nullptr};
    if (node != nullptr) NameUsesVisit(node, &uses);
    return uses;
}

// A number's cell refers to nothing, and holds one only if the name's one
// declaration in the body and every store into it there give a number by
// their operator.  (The static type alone does not say so: untyped code can
// hand a typed local anything.)
static bool HoldsOnlyNumbers(AstNode* body, const char* name) {
    const NameUses uses = UsesOfName(body, name);
    return uses.declarations == 1 && !uses.otherStores && uses.declaration->type == AST_VAR &&
           SurelyNumber(uses.declaration->var.initializer);
}

bool LocalHoldsOnlyNumbers(const Codegen* cg, int32_t slot, const char* name) {
    // A parameter takes what the caller passes, nil included.  An inline
    // expansion's locals are declared in a copy of its body, not in the
    // function's, where the name may belong to another local.
    CodegenState* state = cg->state;
    AstNode* body = state->functionBody;
    if (body == nullptr || name == nullptr || slot < state->functionParams ||
        slot >= LOCAL_SCOPE_SLOTS || state->inlineKeywordDepth > 0)
        return false;
    if (state->numbersBody != body) {
        state->numbersBody = body;
        std::memset(state->numbersAnswers, 0, sizeof state->numbersAnswers);
    }
    uint8_t& answer = state->numbersAnswers[slot];
    if (answer == 0 || !SameText(state->numbersNames[slot], name)) {
        state->numbersNames[slot] = name;
        answer = HoldsOnlyNumbers(body, name) ? 1 : 2;
    }
    return answer == 1;
}

void LoopTailClear(Codegen* cg, int32_t from, AstNode* body) {
    if (cg->scope == nullptr) return;
    for (int32_t slot = from < 0 ? 0 : from; slot < cg->scope->count && slot < LOCAL_SCOPE_SLOTS;
         slot++) {
        if (cg->scope->temporary[slot]) continue;
        const char* name = cg->scope->names[slot];
        if (name != nullptr) {
            const AstNode* decl = FindLocalDeclType(body, name);
            uint32_t mask = decl != nullptr ? uint32_t(decl->staticType) : 0;
            // Scalars hold no reference, so keeping them costs nothing.
            constexpr uint32_t kScalars = TYPE_CHAR | TYPE_INT | TYPE_BOOL;
            if (mask != 0 && (mask & ~kScalars) == 0) continue;
            // Nor does a number's cell (a float, or an int past the small
            // ones), whatever the static type says, when nothing else can
            // be in it: kept, it is the cell the next turn's store writes in
            // place, instead of one emptied into the interpreter's spares
            // and taken out again.
            if (HoldsOnlyNumbers(body, name)) continue;
        }
        EmitOpU8(cg->chunk, OP_NIL_LOCAL, uint32_t(slot));
    }
}

static int32_t LocalCount(const LocalScope* scope) { return scope != nullptr ? scope->count : 0; }

static void PatchAll(Chunk* chunk, SiteList* sites) {
    for (int32_t i = 0; i < sites->count; i++) PatchJump(chunk, sites->items[i]);
    FreeSiteList(sites);
}

// ---- while and do-while ----

static void CompileDoWhile(Codegen* cg, AstNode* node) {
    LoopContext context;
    InitLoopContext(&context, cg->loop, node->label, 1);
    Codegen inner = WithLoop(cg, &context);
    int32_t start = int32_t(cg->chunk->length);
    int32_t before = LocalCount(cg->scope);
    if (node->whileStmt.body != nullptr) CompileNode(&inner, node->whileStmt.body);
    int32_t continueTarget = int32_t(cg->chunk->length);
    context.continueTarget = continueTarget;
    LoopTailClear(cg, before, node->whileStmt.body);
    SiteList falseSites = {};
    AstNode* condition = node->whileStmt.condition;
    if (!IsConstantTrue(condition)) {
        EmitConditionJump(&inner, condition, &falseSites, false);
    }
    EmitLoop(cg->chunk, start);
    PatchAll(cg->chunk, &falseSites);
    FinishLoop(cg->chunk, &context, continueTarget);
}

void CompileWhile(Codegen* cg, AstNode* node) {
    if (node->whileStmt.isDoWhile) {
        CompileDoWhile(cg, node);
        return;
    }
    LoopContext context;
    InitLoopContext(&context, cg->loop, node->label, 1);
    Codegen inner = WithLoop(cg, &context);
    int32_t start = int32_t(cg->chunk->length);
    SiteList falseSites = {};
    AstNode* condition = node->whileStmt.condition;
    if (!IsConstantTrue(condition)) {
        EmitConditionJump(&inner, condition, &falseSites, true);
    }
    context.continueTarget = start;
    int32_t before = LocalCount(cg->scope);
    if (node->whileStmt.body != nullptr) CompileNode(&inner, node->whileStmt.body);
    LoopTailClear(cg, before, node->whileStmt.body);
    EmitLoop(cg->chunk, start);
    PatchAll(cg->chunk, &falseSites);
    FinishLoop(cg->chunk, &context, start);
}

// ---- counted loops ----

// The body of a counted loop from here, the line record of `step` when there
// is one (a for loop's step that is an assignment has it each turn), the
// loop-tail clearing and the ITER_NEXT back to the body's start; the continue
// target.
static int32_t EmitCountedBody(Codegen* cg, Codegen* inner, LoopContext* context, AstNode* body,
                               const AstNode* step, int32_t counter, int32_t bound) {
    const int32_t start = int32_t(cg->chunk->length);
    const int32_t bodyBefore = LocalCount(cg->scope);
    if (body != nullptr) CompileNode(inner, body);
    const int32_t continueTarget = int32_t(cg->chunk->length);
    context->continueTarget = continueTarget;
    if (step != nullptr) EmitLineRecord(cg, step);
    LoopTailClear(cg, bodyBefore, body);
    if (start >= 0x10000) {
        LogError(
            "[Compiler] Bytecode address %d exceeds 16-bit addressable limit. Too many "
            "instructions in chunk.\n",
            start);
        MarkCompileError();
    } else {
        EmitBytes(cg->chunk, OP_ITER_NEXT, uint8_t(counter));
        EmitByte(cg->chunk, uint8_t(bound));
        EmitU16(cg->chunk, uint32_t(start));
    }
    return continueTarget;
}

// ---- for ----

// A `for (var i = a; i < b; i++)` (or `<=`, or `i += 1`) whose body never
// stores into i runs as a counted loop: one ITER_NEXT per turn instead of the
// test, the step and the back edge.  a and b must be int constants the loop can
// rely on (see ConstantIntOf), so every turn compares the same ints the plain
// loop would; `i < b` becomes the inclusive bound b - 1 in a slot.  After the
// last turn i takes its final value and one safe point is passed, as the plain
// loop's last step and back edge do, so the quantum counts N units for N turns.
struct CountedFor {
    int32_t counter;    // slot of i
    int32_t boundSlot;  // slot already holding the inclusive bound, -1 none
    int64_t bound;      // the inclusive bound
    bool entryTest;     // the range is empty: the condition's jump skips the loop
};

// Whether the declaration is one of the body's own statements, which run in
// order before anything that can see the name (a declaration inside `if (c)`
// would leave the name bound but its value unset when c is false).
static bool IsTopLevelStatement(const AstNode* body, const AstNode* declaration) {
    if (body == nullptr || body->type != AST_BLOCK) return false;
    for (int32_t k = 0; k < body->block.count; k++) {
        const AstNode* s = body->block.statements[k];
        if (s == declaration ||
            (s != nullptr && s->type == AST_EXPR_STMT && s->exprStmt.expression == declaration))
            return true;
    }
    return false;
}

// An int the loop can rely on: an int literal, or a local of this function
// declared exactly once, by one of the body's own statements, untyped or int,
// with an int literal, and never stored into (no parameter has its name, so
// the visible local is that declaration).  Static types are not enough: a
// value from untyped code may break them.
static bool ConstantIntOf(Codegen* cg, const AstNode* node, int64_t* value) {
    if (IntLiteralValue(node, value)) return true;
    // An inline expansion's locals are declared in a copy of its body, which
    // the function's own body does not hold.
    AstNode* body = cg->state->functionBody;
    if (body == nullptr || cg->state->inlineKeywordDepth > 0 || LocalSlotOf(node, cg->scope) < 0)
        return false;
    const char* name = node->identifier.name;
    for (int32_t s = 0; s < cg->state->functionParams; s++)
        if (SameText(cg->scope->names[s], name)) return false;
    const NameUses uses = UsesOfName(body, name);
    if (uses.declarations != 1 || uses.stores != 0 || uses.declaration->type != AST_VAR ||
        !IsTopLevelStatement(body, uses.declaration))
        return false;
    const VarNode& v = uses.declaration->var;
    return !v.isGlobal && (v.declaredType == 0 || v.declaredType == int32_t(TYPE_INT)) &&
           IntLiteralValue(v.initializer, value);
}

// i++, ++i, i += 1 or i = i + 1.
static bool IsUnitStep(const AstNode* step, const char* name) {
    if (step == nullptr) return false;
    if (step->type == AST_UNARY)
        return step->unary.op == TOK_INC && IsIdentifierNamed(step->unary.operand, name);
    if (step->type != AST_ASSIGN || !IsIdentifierNamed(step->assign.target, name)) return false;
    int64_t one = 0;
    const AstNode* value = step->assign.value;
    if (step->assign.op == TOK_PLUS_ASSIGN) return IntLiteralValue(value, &one) && one == 1;
    return step->assign.op == TOK_ASSIGN && value != nullptr && value->type == AST_BINARY &&
           value->binary.op == TOK_PLUS && IsIdentifierNamed(value->binary.left, name) &&
           IntLiteralValue(value->binary.right, &one) && one == 1;
}

// An upper bound of the slots a function's code takes beyond its parameters:
// its declarations, the temporaries that outlive their statement (those of
// each foreach and iter, of an assignment used as a value, of a multiply-add
// inside an expression), and the arguments and locals of the inline
// expansions it makes.
struct SlotEstimate {
    int32_t count;
    int32_t depth;  // of inline expansions
};

static void SlotEstimateVisit(AstNode* child, void* context) {
    auto* estimate = static_cast<SlotEstimate*>(context);
    if (child == nullptr || estimate->count > LOCAL_SCOPE_SLOTS) return;
    if (DeclaredName(child) != nullptr) estimate->count++;
    if (child->type == AST_FOREACH) estimate->count += child->foreach.secondVar != nullptr ? 3 : 2;
    if (child->type == AST_ITER) estimate->count++;
    if (child->type == AST_ASSIGN && child->assign.valueUsed) estimate->count += 3;
    if (child->type == AST_BINARY && child->binary.op == TOK_PLUS &&
        ((child->binary.left != nullptr && child->binary.left->type == AST_BINARY &&
          child->binary.left->binary.op == TOK_STAR) ||
         (child->binary.right != nullptr && child->binary.right->type == AST_BINARY &&
          child->binary.right->binary.op == TOK_STAR)))
        estimate->count++;
    const AstNode* target = child->type == AST_CALL ? child->call.target : nullptr;
    if (target != nullptr && target->type == AST_FUNCTION && target->function.inlineKeyword &&
        estimate->depth < MAX_INLINE_DEPTH) {
        estimate->count += target->function.paramCount;
        estimate->depth++;
        SlotEstimateVisit(target->function.body, context);
        estimate->depth--;
    }
    ForEachAstChild(child, SlotEstimateVisit, context);
}

// The bound slot must not make a function overflow the local table, nor pass
// the native compiler's register limit, which counts the function's slots:
// counted loops are kept to functions whose estimate, with a margin for
// statement temporaries and nested bounds, stays within COUNTED_LOOP_SLOT_LIMIT.
constexpr int32_t COUNTED_LOOP_SLOT_MARGIN = 16;

static bool HasRoomForBound(Codegen* cg) {
    CodegenState* state = cg->state;
    if (state->functionSlotEstimate < 0) {
        SlotEstimate estimate = {0, 0};
        SlotEstimateVisit(state->functionBody, &estimate);
        state->functionSlotEstimate = estimate.count;
    }
    return state->functionParams + state->functionSlotEstimate + COUNTED_LOOP_SLOT_MARGIN <=
           COUNTED_LOOP_SLOT_LIMIT;
}

struct LineSearch {
    int32_t line;
    bool other;  // a node on another line was found
};

static void OtherLineVisit(AstNode* child, void* context) {
    auto* search = static_cast<LineSearch*>(context);
    if (search->other || child == nullptr) return;
    if (child->line > 0 && child->line != search->line) {
        search->other = true;
        return;
    }
    ForEachAstChild(child, OtherLineVisit, context);
}

// Every node of the tree on that line, so that compiling it emits no line
// record but its first.
static bool OnOneLine(AstNode* node, int32_t line) {
    LineSearch search = {line, false};
    ForEachAstChild(node, OtherLineVisit, &search);
    return !search.other;
}

// Called after the initializer is compiled, so that i has its slot.
static bool PlanCountedFor(Codegen* cg, const ForNode* f, CountedFor* plan) {
    if (!CodegenOptimizing(cg) || cg->scope == nullptr || cg->state->functionBody == nullptr)
        return false;
    const AstNode* init = f->init;
    if (init == nullptr || init->type != AST_VAR || init->var.isGlobal ||
        init->var.name == nullptr || init->var.initializer == nullptr)
        return false;
    if (init->var.declaredType != 0 && init->var.declaredType != int32_t(TYPE_INT)) return false;
    const char* name = init->var.name;
    const AstNode* condition = f->condition;
    if (condition == nullptr || condition->type != AST_BINARY ||
        (condition->binary.op != TOK_LT && condition->binary.op != TOK_LE) ||
        !IsIdentifierNamed(condition->binary.left, name) || !IsUnitStep(f->step, name) ||
        !HasRoomForBound(cg))
        return false;
    // ITER_NEXT names the body's start with a 16-bit address.
    if (cg->chunk->length + 64 >= 0x10000) return false;
    plan->counter = FindLocal(cg->scope, name);
    if (plan->counter < 0) return false;
    const NameUses inBody = UsesOfName(f->body, name);
    if (inBody.declarations != 0 || inBody.stores != 0) return false;
    const bool inclusive = condition->binary.op == TOK_LE;
    int64_t from = 0, to = 0;
    const AstNode* limit = condition->binary.right;
    if (!ConstantIntOf(cg, init->var.initializer, &from) || !ConstantIntOf(cg, limit, &to))
        return false;
    // The plain loop's step past the end would leave the int range there.
    if (inclusive ? to == INT64_MAX : to == INT64_MIN) return false;
    // The plain loop's condition gets a line record of its own when its line
    // is not the last one emitted; a step spread over lines gets several.
    const bool lines = (cg->state->optionBits & CODEGEN_OPT_DEBUG_INFO) != 0;
    if (lines && ((condition->line > 0 && condition->line != cg->state->lastLine) ||
                  !OnOneLine(f->step, f->step->line)))
        return false;
    plan->bound = inclusive ? to : to - 1;
    plan->boundSlot = inclusive ? LocalSlotOf(limit, cg->scope) : -1;
    plan->entryTest = from > plan->bound;
    return true;
}

// A slot for a counted loop's bound.  The bound of a counted loop that has
// ended is dead, so its slot serves the next one (the function's slot count,
// and with it the JIT's register count, grows with nesting, not with the
// number of loops); it is hidden again when this loop ends.  Such slots are
// temporaries marked 2.
static int32_t TakeLoopBoundSlot(Codegen* cg) {
    LocalScope* scope = cg->scope;
    for (int32_t s = 0; s < scope->count; s++) {
        if (scope->hidden[s] && scope->temporary[s] == 2) {
            scope->hidden[s] = 0;
            return s;
        }
    }
    const int32_t before = scope->count;
    const int32_t slot = NewTempLocal(scope, &cg->state->tempCounter);
    if (scope->count > before) scope->temporary[slot] = 2;
    return slot;
}

static void CompileCountedFor(Codegen* cg, Codegen* inner, AstNode* node, LoopContext* context,
                              const CountedFor* plan, int32_t before) {
    const ForNode* f = &node->forStmt;
    int32_t bound = plan->boundSlot;
    int32_t taken = -1;
    if (bound < 0) {
        bound = taken = TakeLoopBoundSlot(cg);
        EmitIntValue(cg, plan->bound, node->line);
        EmitSetLocal(cg->chunk, bound);
    }
    SiteList falseSites = {};
    if (plan->entryTest) EmitConditionJump(inner, f->condition, &falseSites, true);
    // The plain loop compiles an assignment step with its line record.
    const AstNode* lineStep = f->step->type == AST_ASSIGN ? f->step : nullptr;
    const int32_t continueTarget =
        EmitCountedBody(cg, inner, context, f->body, lineStep, plan->counter, bound);
    // The last turn's step and back edge: i past the bound, and the safe point
    // of a LOOP to the next instruction.
    EmitOpU8(cg->chunk, OP_INC_LOCAL, uint32_t(plan->counter));
    EmitLoop(cg->chunk, int32_t(cg->chunk->length) + 3);
    PatchAll(cg->chunk, &falseSites);
    FinishLoop(cg->chunk, context, continueTarget);
    HideLocalsFrom(cg->scope, before);
    if (taken >= 0 && cg->scope->temporary[taken] == 2) cg->scope->hidden[taken] = 1;
}

void CompileFor(Codegen* cg, AstNode* node) {
    const ForNode* f = &node->forStmt;
    LoopContext context;
    InitLoopContext(&context, cg->loop, node->label, 1);
    Codegen inner = WithLoop(cg, &context);
    int32_t before = LocalCount(cg->scope);
    if (f->init != nullptr) {
        if (f->init->type == AST_VAR || f->init->type == AST_CONST ||
            f->init->type == AST_EXPR_STMT) {
            CompileNode(&inner, f->init);
        } else {
            CompileDiscarded(&inner, f->init);
        }
    }
    CountedFor plan = {};
    if (PlanCountedFor(cg, f, &plan)) {
        CompileCountedFor(cg, &inner, node, &context, &plan, before);
        return;
    }
    int32_t start = int32_t(cg->chunk->length);
    SiteList falseSites = {};
    if (f->condition != nullptr) EmitConditionJump(&inner, f->condition, &falseSites, true);
    int32_t bodyBefore = LocalCount(cg->scope);
    if (f->body != nullptr) CompileNode(&inner, f->body);
    int32_t continueTarget = int32_t(cg->chunk->length);
    context.continueTarget = continueTarget;
    // The increment runs for its effect: a value it leaves is dropped.
    if (f->step != nullptr) CompileDiscarded(&inner, f->step);
    LoopTailClear(cg, bodyBefore, f->body);
    EmitLoop(cg->chunk, start);
    PatchAll(cg->chunk, &falseSites);
    FinishLoop(cg->chunk, &context, continueTarget);
    HideLocalsFrom(cg->scope, before);
}

// ---- iter ----

static bool IsIntTypedBound(const AstNode* node) {
    return node != nullptr && (uint32_t(node->staticType) & ~uint32_t(PARAM_OPTIONAL)) == TYPE_INT;
}

void CompileIter(Codegen* cg, AstNode* node) {
    const IterNode* it = &node->iter;
    LoopContext context;
    InitLoopContext(&context, cg->loop, node->label, 1);
    Codegen inner = WithLoop(cg, &context);
    int32_t before = LocalCount(cg->scope);
    int32_t v = AddLocal(cg->scope, it->variable);
    int32_t t = NewTempLocal(cg->scope, &cg->state->tempCounter);
    // The bounds are read before the loop variable exists: `iter i from i`
    // reads the older `i`.
    bool hid = cg->scope != nullptr && cg->scope->count > v && !cg->scope->hidden[v];
    if (hid) cg->scope->hidden[v] = 1;
    AstNode* bounds[2] = {it->from, it->to};
    int32_t slots[2] = {v, t};
    for (int i = 0; i < 2; i++) {
        if (bounds[i] != nullptr) {
            CompileNode(&inner, bounds[i]);
            if (!IsIntTypedBound(bounds[i]) && !IntLiteralValue(bounds[i], nullptr))
                EmitOp(cg->chunk, OP_TO_INT);
        } else {
            EmitOp(cg->chunk, OP_NIL);
        }
        EmitOpU8(cg->chunk, OP_SET_LOCAL, uint32_t(slots[i]));
    }
    if (hid) cg->scope->hidden[v] = 0;
    int64_t from = 0, to = 0;
    bool literalRange =
        IntLiteralValue(it->from, &from) && IntLiteralValue(it->to, &to) && from <= to;
    int32_t exitSite = -1;
    if (!literalRange) {
        EmitBytes(cg->chunk, OP_ITER_BEGIN, uint8_t(v));
        EmitByte(cg->chunk, uint8_t(t));
        exitSite = int32_t(cg->chunk->length);
        EmitBytes(cg->chunk, 0xFF, 0xFF);
    }
    const int32_t continueTarget = EmitCountedBody(cg, &inner, &context, it->body, nullptr, v, t);
    if (exitSite >= 0) PatchAbsolute(cg->chunk, exitSite, int32_t(cg->chunk->length), ABS_ADDRESS);
    FinishLoop(cg->chunk, &context, continueTarget);
    HideLocalsFrom(cg->scope, before);
}

// ---- foreach ----

void CompileForeach(Codegen* cg, AstNode* node) {
    const ForeachNode* fe = &node->foreach;
    LoopContext context;
    InitLoopContext(&context, cg->loop, node->label, 1);
    Codegen inner = WithLoop(cg, &context);
    int32_t before = LocalCount(cg->scope);
    int32_t c = NewTempLocal(cg->scope, &cg->state->tempCounter);
    int32_t p = NewTempLocal(cg->scope, &cg->state->tempCounter);
    int32_t first = LocalCount(cg->scope);
    int32_t f = AddLocal(cg->scope, fe->firstVar);
    int32_t g = fe->secondVar != nullptr ? AddLocal(cg->scope, fe->secondVar) : 0xFF;
    // The iterable is read before the loop variables exist: `foreach (x in x)`
    // walks the older `x`.
    int32_t added = LocalCount(cg->scope);
    for (int32_t i = first; i < added; i++) cg->scope->hidden[i] = 1;
    if (fe->iterable != nullptr) {
        CompileNode(&inner, fe->iterable);
    } else {
        EmitOp(cg->chunk, OP_NIL);
    }
    for (int32_t i = first; i < added; i++) cg->scope->hidden[i] = 0;
    EmitOpU8(cg->chunk, OP_SET_LOCAL, uint32_t(c));
    EmitOp(cg->chunk, OP_NEG_ONE);
    EmitOpU8(cg->chunk, OP_SET_LOCAL, uint32_t(p));
    int32_t start = int32_t(cg->chunk->length);
    EmitBytes(cg->chunk, OP_FOREACH, uint8_t(f));
    EmitBytes(cg->chunk, uint8_t(g), uint8_t(c));
    EmitByte(cg->chunk, uint8_t(p));
    int32_t exitSite = int32_t(cg->chunk->length);
    EmitBytes(cg->chunk, 0xFF, 0xFF);
    int32_t bodyBefore = LocalCount(cg->scope);
    if (fe->body != nullptr) CompileNode(&inner, fe->body);
    int32_t continueTarget = int32_t(cg->chunk->length);
    context.continueTarget = continueTarget;
    LoopTailClear(cg, bodyBefore, fe->body);
    EmitLoop(cg->chunk, start);
    PatchAbsolute(cg->chunk, exitSite, int32_t(cg->chunk->length), ABS_ADDRESS);
    FinishLoop(cg->chunk, &context, continueTarget);
    // Drop the collection and the cursor.
    EmitOp(cg->chunk, OP_NIL);
    EmitOpU8(cg->chunk, OP_SET_LOCAL, uint32_t(c));
    EmitOp(cg->chunk, OP_NIL);
    EmitOpU8(cg->chunk, OP_SET_LOCAL, uint32_t(p));
    HideLocalsFrom(cg->scope, before);
}

// ---- switch ----

SwitchTablePlan PlanSwitchJumpTable(const AstNode* node) {
    SwitchTablePlan plan = {};
    const SwitchNode* sw = &node->switchStmt;
    plan.hasDefault = sw->defaultCount > 0;
    if (sw->caseCount <= 0) return plan;
    int64_t minimum = INT64_MAX, maximum = INT64_MIN;
    int64_t values = 0;
    for (int32_t i = 0; i < sw->caseCount; i++) {
        const SwitchCase* c = sw->cases[i];
        for (int32_t j = 0; j < c->valueCount; j++) {
            int64_t v = 0;
            if (!IntLiteralValue(c->values[j], &v) || v < INT32_MIN || v > INT32_MAX) return plan;
            if (v < minimum) minimum = v;
            if (v > maximum) maximum = v;
            values++;
        }
    }
    if (values == 0) return plan;
    int64_t range = maximum - minimum + 1;
    if (range > 255 || range > 2 * values) return plan;
    plan.useTable = 1;
    plan.minimum = int32_t(minimum);
    plan.maximum = int32_t(maximum);
    plan.range = int32_t(range);
    return plan;
}

// The value tests: for each value DUP, the value, EQUAL (CMP_IS for a class),
// a jump to the case when it matches; at the end POP and a jump to the default,
// whose site is the result.  caseSites has one list per case.
static int32_t EmitValueTests(Codegen* cg, AstNode* node, SiteList* caseSites) {
    const SwitchNode* sw = &node->switchStmt;
    for (int32_t i = 0; i < sw->caseCount; i++) {
        const SwitchCase* c = sw->cases[i];
        for (int32_t j = 0; j < c->valueCount; j++) {
            AstNode* value = c->values[j];
            EmitOp(cg->chunk, OP_DUP);
            CompileNode(cg, value);
            if (uint32_t(value->staticType) & TYPE_CLASS) {
                EmitOp(cg->chunk, OP_CMP_IS);
            } else {
                EmitOp(cg->chunk, OP_EQUAL);
                if (value->type == AST_IDENTIFIER && uint32_t(value->staticType) == TYPE_UNUSED) {
                    LogWarning(
                        "[Compiler] switch case '%s' on line %d has unresolved type; matched by "
                        "value, not type. If it names a class, ensure it is imported/visible "
                        "here.\n",
                        value->identifier.name, value->line);
                }
            }
            int32_t next = EmitJump(cg->chunk, OP_JUMP_IF_FALSE);
            EmitOp(cg->chunk, OP_POP);
            int32_t toCase = EmitJump(cg->chunk, OP_JUMP);
            if (!HasCompileError()) PushSite(&caseSites[i], toCase);
            PatchJump(cg->chunk, next);
        }
    }
    EmitOp(cg->chunk, OP_POP);
    return EmitJump(cg->chunk, OP_JUMP);
}

static void CompileStatements(Codegen* cg, AstNode** statements, int32_t count) {
    int32_t before = LocalCount(cg->scope);
    for (int32_t k = 0; k < count; k++) {
        if (statements[k] != nullptr) CompileNode(cg, statements[k]);
    }
    HideLocalsFrom(cg->scope, before);
}

void CompileSwitch(Codegen* cg, AstNode* node) {
    const SwitchNode* sw = &node->switchStmt;
    LoopContext context;
    InitLoopContext(&context, cg->loop, nullptr, 0);
    Codegen inner = WithLoop(cg, &context);
    CompileNode(&inner, sw->subject);
    SwitchTablePlan plan = PlanSwitchJumpTable(node);
    SiteList* caseSites = nullptr;
    if (sw->caseCount > 0) {
        caseSites =
            static_cast<SiteList*>(AllocMemoryArray(sizeof(SiteList), size_t(sw->caseCount)));
        if (caseSites == nullptr) {
            FinishSwitch(cg->chunk, &context);
            return;
        }
    }
    int32_t defaultJump = -1;
    if (plan.useTable && CodegenOptimizing(cg)) {
        LogInfo("[Optimization] Switch at line %d case optimized to use jump-table\n", node->line);
        // The table converts its subject to an integer, so 1.5 or "abc" would
        // pick the case of their truncation.  Anything not known to be an int
        // is type-tested first and, when it is not one, matched by the value
        // tests, which use equality.
        int32_t notInt = -1;
        if (!IsIntTyped(sw->subject)) {
            EmitOp(cg->chunk, OP_DUP);
            EmitOp(cg->chunk, OP_TYPE);
            EmitOpU8(cg->chunk, OP_IMM8, TYPE_INT);
            EmitOp(cg->chunk, OP_EQUAL);
            notInt = EmitJump(cg->chunk, OP_JUMP_IF_FALSE);
        }
        EmitOp(cg->chunk, OP_JUMP_TABLE);
        EmitU32(cg->chunk, uint32_t(plan.minimum));
        EmitU32(cg->chunk, uint32_t(plan.maximum));
        EmitByte(cg->chunk, uint8_t(plan.range));
        int32_t entries = int32_t(cg->chunk->length);
        for (int32_t i = 0; i <= plan.range; i++) EmitU16(cg->chunk, 0xFFFF);
        uint8_t* set = static_cast<uint8_t*>(AllocMemoryArray(1, size_t(plan.range)));
        if (notInt >= 0) {
            PatchJump(cg->chunk, notInt);
            defaultJump = EmitValueTests(&inner, node, caseSites);
        }
        for (int32_t i = 0; i < sw->caseCount; i++) {
            const SwitchCase* c = sw->cases[i];
            int32_t here = int32_t(cg->chunk->length);
            for (int32_t j = 0; j < c->valueCount; j++) {
                int64_t v = 0;
                if (!IntLiteralValue(c->values[j], &v)) {
                    LogError("[Compiler] Invalid switch case literal on line %d.\n",
                             c->values[j]->line);
                    MarkCompileError();
                    continue;
                }
                int32_t e = int32_t(v - plan.minimum);
                if (set == nullptr || e < 0 || e >= plan.range || set[e]) continue;
                set[e] = 1;
                PatchAbsolute(cg->chunk, entries + 2 * e, here, ABS_OFFSET);
            }
            PatchAll(cg->chunk, &caseSites[i]);
            CompileStatements(&inner, c->statements, c->statementCount);
        }
        int32_t defaultAt = int32_t(cg->chunk->length);
        if (defaultJump >= 0) PatchJump(cg->chunk, defaultJump);
        CompileStatements(&inner, sw->defaultStatements, sw->defaultCount);
        for (int32_t e = 0; e < plan.range; e++) {
            if (set == nullptr || !set[e])
                PatchAbsolute(cg->chunk, entries + 2 * e, defaultAt, ABS_OFFSET);
        }
        PatchAbsolute(cg->chunk, entries + 2 * plan.range, defaultAt, ABS_OFFSET);
        std::free(set);
    } else {
        defaultJump = EmitValueTests(&inner, node, caseSites);
        for (int32_t i = 0; i < sw->caseCount; i++) {
            PatchAll(cg->chunk, &caseSites[i]);
            const SwitchCase* c = sw->cases[i];
            CompileStatements(&inner, c->statements, c->statementCount);
        }
        PatchJump(cg->chunk, defaultJump);
        CompileStatements(&inner, sw->defaultStatements, sw->defaultCount);
    }
    for (int32_t i = 0; i < sw->caseCount; i++) FreeSiteList(&caseSites[i]);
    std::free(caseSites);
    FinishSwitch(cg->chunk, &context);
}

}  // namespace pelkor
