// Loop-invariant code motion with common-subexpression temporaries (see
// loop_invariants.h).  A let whose name the function declares twice stays in
// its loop: moved before it, it would shadow the other one in the statements
// of the body that come before it.  What moves out of a loop is evaluated before the loop
// even when the loop runs zero times or the branch holding it never runs, so
// only expressions that cannot raise are moved: no calls, and arithmetic only
// on operands that are surely numbers (literals and locals that are always
// initialised; parameters may be nil, which every typed parameter lets pass).
#include "compiler/loop_invariants.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bytecode/chunk.h"
#include "compiler/fold.h"
#include "core/hash.h"
#include "core/log.h"
#include "core/sysmem.h"
#include "core/value.h"
#include "frontend/token.h"

namespace pelkor {

namespace {

constexpr int MAX_FUNCTION_NAMES = 256;
constexpr int MAX_LOOP_NAMES = 128;
constexpr int MAX_EXTRACTED = 16;
constexpr int MIN_EXTRACT_NODES = 4;
constexpr uint32_t EXTRACT_TYPE_BITS = 0x9E;  // Char, Float, Int, String, Bool

bool SameText(const char* a, const char* b) {
    return a != nullptr && b != nullptr && std::strcmp(a, b) == 0;
}

// A bounded set of names compared as text.
struct NameSet {
    const char* names[MAX_FUNCTION_NAMES];
    int count;
    int limit;
    bool overflow;
};

void InitSet(NameSet* set, int limit) {
    set->count = 0;
    set->limit = limit;
    set->overflow = false;
}

bool SetHas(const NameSet* set, const char* name) {
    for (int i = 0; i < set->count; i++)
        if (SameText(set->names[i], name)) return true;
    return false;
}

void AddNameToSet(NameSet* set, const char* name) {
    if (name == nullptr || name[0] == '\0' || SetHas(set, name)) return;
    if (set->count >= set->limit) {
        set->overflow = true;
        return;
    }
    set->names[set->count++] = name;
}

void RemoveFromSet(NameSet* set, const char* name) {
    for (int i = 0; i < set->count; i++) {
        if (!SameText(set->names[i], name)) continue;
        for (int j = i + 1; j < set->count; j++) set->names[j - 1] = set->names[j];
        set->count--;
        return;
    }
}

// The names of one function: all of them, and those that surely hold a value
// (declared only by initialised lets and consts or as iter counters, and not
// parameters).
struct FunctionNames {
    NameSet all;
    NameSet sure;
    NameSet unsure;
    NameSet repeated;  // declared more than once (a parameter counts)
};

// A declaration of name in the function.
void AddDeclared(FunctionNames* names, const char* name) {
    if (SetHas(&names->all, name)) AddNameToSet(&names->repeated, name);
    AddNameToSet(&names->all, name);
}

void CollectFunctionLocals(AstNode* node, FunctionNames* names) {
    if (node == nullptr || node->type == AST_FUNCTION) return;
    switch (node->type) {
        case AST_VAR:
            AddDeclared(names, node->var.name);
            AddNameToSet(node->var.initializer ? &names->sure : &names->unsure, node->var.name);
            break;
        case AST_CONST:
            AddDeclared(names, node->constDecl.name);
            AddNameToSet(node->constDecl.initializer ? &names->sure : &names->unsure,
                         node->constDecl.name);
            break;
        case AST_ITER:
            AddDeclared(names, node->iter.variable);
            AddNameToSet(&names->sure, node->iter.variable);
            break;
        case AST_FOREACH:
            AddDeclared(names, node->foreach.firstVar);
            AddDeclared(names, node->foreach.secondVar);
            AddNameToSet(&names->unsure, node->foreach.firstVar);
            AddNameToSet(&names->unsure, node->foreach.secondVar);
            break;
        case AST_TRY:
            AddDeclared(names, node->tryStmt.catchVar);
            AddNameToSet(&names->unsure, node->tryStmt.catchVar);
            break;
        default:
            break;
    }
    ForEachAstChild(
        node,
        [](AstNode* child, void* cx) {
            CollectFunctionLocals(child, static_cast<FunctionNames*>(cx));
        },
        names);
}

bool SurelyHeld(const FunctionNames* names, const char* name) {
    return SetHas(&names->sure, name) && !SetHas(&names->unsure, name);
}

// ---- what one loop writes and declares ----

struct LoopWriteSets {
    NameSet written;
    NameSet declared;
};

void AddAssignedName(LoopWriteSets* sets, const AstNode* target) {
    while (target != nullptr && (target->type == AST_MEMBER || target->type == AST_INDEX))
        target = target->type == AST_MEMBER ? target->member.object : target->index.object;
    if (target != nullptr && target->type == AST_IDENTIFIER)
        AddNameToSet(&sets->written, target->identifier.name);
}

void AddLoopDeclaration(LoopWriteSets* sets, const char* name) {
    if (SetHas(&sets->declared, name)) {
        AddNameToSet(&sets->written, name);
    } else {
        AddNameToSet(&sets->declared, name);
    }
}

void CollectLoopWrites(AstNode* node, LoopWriteSets* sets) {
    if (node == nullptr) return;
    switch (node->type) {
        case AST_VAR:
            AddLoopDeclaration(sets, node->var.name);
            break;
        case AST_CONST:
            AddLoopDeclaration(sets, node->constDecl.name);
            break;
        case AST_ASSIGN:
            AddAssignedName(sets, node->assign.target);
            break;
        case AST_UNARY:
            if (node->unary.op == TOK_INC || node->unary.op == TOK_DEC)
                AddAssignedName(sets, node->unary.operand);
            break;
        case AST_FOREACH:
            AddNameToSet(&sets->written, node->foreach.firstVar);
            AddNameToSet(&sets->written, node->foreach.secondVar);
            break;
        case AST_ITER:
            AddNameToSet(&sets->written, node->iter.variable);
            break;
        case AST_TRY:
            AddNameToSet(&sets->written, node->tryStmt.catchVar);
            break;
        default:
            break;
    }
    ForEachAstChild(
        node,
        [](AstNode* child, void* cx) { CollectLoopWrites(child, static_cast<LoopWriteSets*>(cx)); },
        sets);
}

// ---- expression tests ----

// staticType non-zero and within bits.
bool TypedWithin(const AstNode* n, uint32_t bits) {
    uint32_t m = uint32_t(n->staticType);
    return m != 0 && (m & ~bits) == 0;
}
bool TypedExactly(const AstNode* n, uint32_t type) { return uint32_t(n->staticType) == type; }
constexpr uint32_t INT_FLOAT = TYPE_INT | TYPE_FLOAT;

bool IsNumberLiteral(const AstNode* n) {
    return n->type == AST_LITERAL && (n->literal.kind == LIT_INT || n->literal.kind == LIT_FLOAT ||
                                      n->literal.kind == LIT_BOOL);
}

bool IsHoistableExpr(const AstNode* e) {
    if (e == nullptr) return false;
    switch (e->type) {
        case AST_LITERAL:
        case AST_IDENTIFIER:
            return true;
        case AST_TERNARY:
            return IsHoistableExpr(e->ternary.condition) && IsHoistableExpr(e->ternary.thenValue) &&
                   IsHoistableExpr(e->ternary.elseValue);
        case AST_UNARY: {
            const AstNode* o = e->unary.operand;
            if (o == nullptr) return false;
            switch (e->unary.op) {
                case TOK_NOT:
                    return IsHoistableExpr(o);
                case TOK_TILDE:
                    return TypedExactly(o, TYPE_INT) && IsHoistableExpr(o);
                case TOK_MINUS:
                    return TypedWithin(o, INT_FLOAT) && IsHoistableExpr(o);
                default:
                    return false;
            }
        }
        case AST_CALL: {
            const CallNode& c = e->call;
            if (!c.isPure || !c.numericBuiltin || !TypedWithin(e, EXTRACT_TYPE_BITS)) return false;
            for (int32_t i = 0; i < c.argCount; i++)
                if (c.args[i] == nullptr || !TypedWithin(c.args[i], INT_FLOAT) ||
                    !IsHoistableExpr(c.args[i]))
                    return false;
            return true;
        }
        case AST_BINARY: {
            const AstNode* l = e->binary.left;
            const AstNode* r = e->binary.right;
            if (l == nullptr || r == nullptr || !IsHoistableExpr(l) || !IsHoistableExpr(r))
                return false;
            switch (e->binary.op) {
                case TOK_EQ:
                case TOK_NE:
                case TOK_AND:
                case TOK_OR:
                    return true;
                case TOK_PLUS:
                    return (TypedWithin(l, INT_FLOAT) && TypedWithin(r, INT_FLOAT)) ||
                           (TypedExactly(l, TYPE_STRING) && TypedExactly(r, TYPE_STRING));
                case TOK_SLASH:
                case TOK_PERCENT:
                    return TypedWithin(l, INT_FLOAT) && IsNumberLiteral(r) && !IsZeroLiteral(r);
                case TOK_CARET:
                case TOK_PIPE:
                case TOK_AMP:
                case TOK_SHL:
                case TOK_SHR:
                case TOK_USHR:
                    return TypedExactly(l, TYPE_INT) && TypedExactly(r, TYPE_INT);
                case TOK_LT:
                case TOK_GT:
                case TOK_LE:
                case TOK_GE:
                case TOK_APPROX:
                case TOK_MINUS:
                case TOK_STAR:
                case TOK_POWER:
                    return TypedWithin(l, INT_FLOAT) && TypedWithin(r, INT_FLOAT);
                default:
                    return false;
            }
        }
        default:
            return false;
    }
}

// Surely a value of the bits given: a literal of such a kind, a surely held
// local typed so, or an operator over such operands typed so.
bool SurelyOfType(const AstNode* e, uint32_t bits, const FunctionNames* names) {
    if (!TypedWithin(e, bits)) return false;
    switch (e->type) {
        case AST_LITERAL:
            return e->literal.kind != LIT_NIL;
        case AST_IDENTIFIER:
            return SurelyHeld(names, e->identifier.name);
        case AST_UNARY:
        case AST_BINARY:
        case AST_TERNARY:
            return true;  // checked by CannotRaise on its parts
        default:
            return false;
    }
}

// Whether evaluating a hoistable expression can raise: calls might, and
// arithmetic does on a nil or non-number operand.
bool CannotRaise(const AstNode* e, const FunctionNames* names) {
    switch (e->type) {
        case AST_LITERAL:
        case AST_IDENTIFIER:
            return true;
        case AST_TERNARY:
            return CannotRaise(e->ternary.condition, names) &&
                   CannotRaise(e->ternary.thenValue, names) &&
                   CannotRaise(e->ternary.elseValue, names);
        case AST_UNARY:
            if (e->unary.op == TOK_NOT) return CannotRaise(e->unary.operand, names);
            return SurelyOfType(e->unary.operand, INT_FLOAT, names) &&
                   CannotRaise(e->unary.operand, names);
        case AST_BINARY: {
            const AstNode* l = e->binary.left;
            const AstNode* r = e->binary.right;
            if (!CannotRaise(l, names) || !CannotRaise(r, names)) return false;
            switch (e->binary.op) {
                case TOK_EQ:
                case TOK_NE:
                case TOK_AND:
                case TOK_OR:
                    return true;
                case TOK_PLUS:
                    if (TypedExactly(l, TYPE_STRING))
                        return SurelyOfType(l, TYPE_STRING, names) &&
                               SurelyOfType(r, TYPE_STRING, names);
                    return SurelyOfType(l, INT_FLOAT, names) && SurelyOfType(r, INT_FLOAT, names);
                default:
                    return SurelyOfType(l, INT_FLOAT, names) && SurelyOfType(r, INT_FLOAT, names);
            }
        }
        default:
            return false;
    }
}

bool ReferencesAnyName(const AstNode* e, const NameSet* set) {
    if (e == nullptr) return false;
    switch (e->type) {
        case AST_IDENTIFIER:
            return SetHas(set, e->identifier.name);
        case AST_BINARY:
            return ReferencesAnyName(e->binary.left, set) ||
                   ReferencesAnyName(e->binary.right, set);
        case AST_TERNARY:
            return ReferencesAnyName(e->ternary.condition, set) ||
                   ReferencesAnyName(e->ternary.thenValue, set) ||
                   ReferencesAnyName(e->ternary.elseValue, set);
        case AST_UNARY:
            return ReferencesAnyName(e->unary.operand, set);
        case AST_CALL:
            if (ReferencesAnyName(e->call.callee, set)) return true;
            for (int32_t i = 0; i < e->call.argCount; i++)
                if (ReferencesAnyName(e->call.args[i], set)) return true;
            return false;
        case AST_MEMBER:
            return ReferencesAnyName(e->member.object, set);
        default:
            return false;
    }
}

bool UsesOnlyFunctionNames(const AstNode* e, const NameSet* names) {
    if (e == nullptr) return true;
    switch (e->type) {
        case AST_LITERAL:
            return true;
        case AST_IDENTIFIER:
            return SetHas(names, e->identifier.name);
        case AST_UNARY:
            return UsesOnlyFunctionNames(e->unary.operand, names);
        case AST_BINARY:
            return UsesOnlyFunctionNames(e->binary.left, names) &&
                   UsesOnlyFunctionNames(e->binary.right, names);
        case AST_TERNARY:
            return UsesOnlyFunctionNames(e->ternary.condition, names) &&
                   UsesOnlyFunctionNames(e->ternary.thenValue, names) &&
                   UsesOnlyFunctionNames(e->ternary.elseValue, names);
        case AST_CALL:
            for (int32_t i = 0; i < e->call.argCount; i++)
                if (!UsesOnlyFunctionNames(e->call.args[i], names)) return false;
            return true;
        default:
            return false;
    }
}

bool SameExpression(const AstNode* a, const AstNode* b) {
    if (a == b) return true;
    if (a == nullptr || b == nullptr || a->type != b->type) return false;
    switch (a->type) {
        case AST_BINARY:
            return a->binary.op == b->binary.op && SameExpression(a->binary.left, b->binary.left) &&
                   SameExpression(a->binary.right, b->binary.right);
        case AST_UNARY:
            return a->unary.op == b->unary.op && a->unary.isPostfix == b->unary.isPostfix &&
                   SameExpression(a->unary.operand, b->unary.operand);
        case AST_LITERAL:
            if (a->literal.kind != b->literal.kind) return false;
            if (a->literal.text == nullptr || b->literal.text == nullptr)
                return a->literal.text == b->literal.text;
            return std::strcmp(a->literal.text, b->literal.text) == 0;
        case AST_IDENTIFIER:
            return SameText(a->identifier.name, b->identifier.name);
        case AST_CALL:
            if (a->call.argCount != b->call.argCount ||
                !SameExpression(a->call.callee, b->call.callee))
                return false;
            for (int32_t i = 0; i < a->call.argCount; i++)
                if (!SameExpression(a->call.args[i], b->call.args[i])) return false;
            return true;
        case AST_MEMBER:
            return SameExpression(a->member.object, b->member.object) &&
                   SameExpression(a->member.name, b->member.name);
        case AST_TERNARY:
            return SameExpression(a->ternary.condition, b->ternary.condition) &&
                   SameExpression(a->ternary.thenValue, b->ternary.thenValue) &&
                   SameExpression(a->ternary.elseValue, b->ternary.elseValue);
        default:
            return false;
    }
}

bool ContainsCall(const AstNode* e) {
    if (e == nullptr) return false;
    if (e->type == AST_CALL) return true;
    bool found = false;
    ForEachAstChild(
        const_cast<AstNode*>(e),
        [](AstNode* child, void* cx) {
            bool* f = static_cast<bool*>(cx);
            if (!*f && ContainsCall(child)) *f = true;
        },
        &found);
    return found;
}

int CountNodes(const AstNode* e, int limit) {
    struct Counter {
        int count;
        int limit;
    } counter = {0, limit};
    struct Walk {
        static void Visit(AstNode* n, void* cx) {
            auto* c = static_cast<Counter*>(cx);
            if (n == nullptr || c->count >= c->limit) return;
            c->count++;
            ForEachAstChild(n, Visit, cx);
        }
    };
    Walk::Visit(const_cast<AstNode*>(e), &counter);
    return counter.count;
}

// ---- extraction ----

struct Extraction {
    AstNode* expressions[MAX_EXTRACTED];
    char* names[MAX_EXTRACTED];
    int count;
    bool full;
    const LoopWriteSets* sets;
    const FunctionNames* function;
    int32_t* tempCounter;
};

AstNode* NewIdentifier(const char* name, const AstNode* at) {
    AstNode* id = NewAstNode(AST_IDENTIFIER);
    if (id == nullptr) return nullptr;
    id->identifier.name = DupCString(name);
    id->identifier.nameHash = HashName(name);
    id->line = at->line;
    id->column = at->column;
    id->staticType = at->staticType;
    return id;
}

bool Extractable(const AstNode* e, const Extraction* x) {
    return IsHoistableExpr(e) && CannotRaise(e, x->function) && TypedWithin(e, EXTRACT_TYPE_BITS) &&
           (ContainsCall(e) || CountNodes(e, 65) >= MIN_EXTRACT_NODES) &&
           !ReferencesAnyName(e, &x->sets->written) && !ReferencesAnyName(e, &x->sets->declared) &&
           UsesOnlyFunctionNames(e, &x->function->all);
}

void ExtractInvariants(AstNode** slot, Extraction* x);

void ExtractChildren(AstNode* node, Extraction* x) {
    if (node == nullptr) return;
    ForEachAstChildSlot(
        node,
        [](AstNode** child, void* cx) { ExtractInvariants(child, static_cast<Extraction*>(cx)); },
        x);
}

void ExtractInvariants(AstNode** slot, Extraction* x) {
    AstNode* e = *slot;
    if (x->full || e == nullptr) return;
    switch (e->type) {
        case AST_FUNCTION:
        case AST_TRY:
        case AST_CLASS:
            return;
        case AST_UNARY:
            if (e->unary.op == TOK_INC || e->unary.op == TOK_DEC) {
                ExtractChildren(e->unary.operand, x);
                return;
            }
            break;
        case AST_ASSIGN:
            ExtractChildren(e->assign.target, x);
            ExtractInvariants(&e->assign.value, x);
            return;
        default:
            break;
    }
    if (!Extractable(e, x)) {
        ExtractChildren(e, x);
        return;
    }
    const char* name = nullptr;
    for (int i = 0; i < x->count && name == nullptr; i++)
        if (SameExpression(x->expressions[i], e)) name = x->names[i];
    AstNode* replacement = nullptr;
    if (name != nullptr) {
        replacement = NewIdentifier(name, e);
        if (replacement == nullptr) return;
        FreeAst(e);
    } else {
        if (x->count >= MAX_EXTRACTED) {
            x->full = true;
            return;
        }
        char text[32];
        std::snprintf(text, sizeof text, "__cse_%d", int((*x->tempCounter)++));
        replacement = NewIdentifier(text, e);
        if (replacement == nullptr) return;
        x->expressions[x->count] = e;
        x->names[x->count] = DupCString(text);
        x->count++;
    }
    *slot = replacement;
}

// ---- placing declarations before a loop ----

// A block at the loop's position holding the given statements and then the
// loop; gives the loop's new slot.
AstNode** WrapLoop(AstNode** loopSlot, AstNode** before, int count) {
    AstNode* loop = *loopSlot;
    AstNode* block = NewAstNode(AST_BLOCK);
    auto** statements =
        block != nullptr
            ? static_cast<AstNode**>(AllocMemoryArray(sizeof(AstNode*), size_t(count + 1)))
            : nullptr;
    if (statements == nullptr) {
        FreeAst(block);
        return nullptr;
    }
    for (int i = 0; i < count; i++) statements[i] = before[i];
    statements[count] = loop;
    block->line = loop->line;
    block->column = loop->column;
    block->block.statements = statements;
    block->block.count = count + 1;
    *loopSlot = block;
    return &block->block.statements[count];
}

AstNode* LoopBody(AstNode* loop) {
    switch (loop->type) {
        case AST_WHILE:
            return loop->whileStmt.body;
        case AST_FOR:
            return loop->forStmt.body;
        case AST_FOREACH:
            return loop->foreach.body;
        default:
            return loop->iter.body;
    }
}

AstNode** HoistInvariantLets(AstNode** loopSlot, LoopWriteSets* sets, const FunctionNames* names) {
    AstNode* loop = *loopSlot;
    AstNode* body = LoopBody(loop);
    if (body == nullptr || body->type != AST_BLOCK || body->block.count == 0) return loopSlot;
    AstNode* hoisted[MAX_LOCALS];
    int count = 0;
    BlockNode& b = body->block;
    // Judged against the sets as collected: a let that reads another
    // hoistable let of the same loop stays.
    bool take[MAX_LOCALS * 4] = {};
    int32_t judged = b.count < MAX_LOCALS * 4 ? b.count : MAX_LOCALS * 4;
    for (int32_t i = 0; i < judged; i++) {
        const AstNode* s = b.statements[i];
        if (s == nullptr || s->type != AST_VAR || s->var.initializer == nullptr) continue;
        const AstNode* init = s->var.initializer;
        take[i] = count < MAX_LOCALS && IsHoistableExpr(init) && CannotRaise(init, names) &&
                  !SetHas(&sets->written, s->var.name) && !SetHas(&names->repeated, s->var.name) &&
                  !ReferencesAnyName(init, &sets->written) &&
                  !ReferencesAnyName(init, &sets->declared) &&
                  UsesOnlyFunctionNames(init, &names->all);
        if (take[i]) count++;
    }
    if (count == 0) return loopSlot;
    int kept = 0, moved = 0;
    for (int32_t i = 0; i < b.count; i++) {
        if (i < judged && take[i]) {
            hoisted[moved++] = b.statements[i];
        } else {
            b.statements[kept++] = b.statements[i];
        }
    }
    b.count = kept;
    AstNode** newSlot = WrapLoop(loopSlot, hoisted, moved);
    if (newSlot == nullptr) {
        // Out of memory: the lets go back to the front of the body.
        for (int i = 0; i < moved; i++) FreeAst(hoisted[i]);
        return loopSlot;
    }
    for (int i = 0; i < moved; i++) RemoveFromSet(&sets->declared, hoisted[i]->var.name);
    LogInfo("   [LICM] Hoisted %d invariant let(s) from loop at line %d\n", moved, int(loop->line));
    return newSlot;
}

AstNode** HoistInvariantExpressions(AstNode** loopSlot, const LoopWriteSets* sets,
                                    const FunctionNames* names, int32_t* tempCounter) {
    AstNode* loop = *loopSlot;
    Extraction x = {};
    x.sets = sets;
    x.function = names;
    x.tempCounter = tempCounter;
    switch (loop->type) {
        case AST_WHILE:
            ExtractInvariants(&loop->whileStmt.condition, &x);
            ExtractInvariants(&loop->whileStmt.body, &x);
            break;
        case AST_FOR:
            ExtractInvariants(&loop->forStmt.condition, &x);
            ExtractInvariants(&loop->forStmt.step, &x);
            ExtractInvariants(&loop->forStmt.body, &x);
            break;
        case AST_FOREACH:
            ExtractInvariants(&loop->foreach.body, &x);
            break;
        default:
            ExtractInvariants(&loop->iter.body, &x);
            break;
    }
    if (x.count == 0) return loopSlot;
    AstNode* declarations[MAX_EXTRACTED];
    for (int i = 0; i < x.count; i++) {
        AstNode* v = NewAstNode(AST_VAR);
        if (v == nullptr) {
            std::free(x.names[i]);
            declarations[i] = nullptr;
            continue;
        }
        v->var.name = x.names[i];
        v->var.declaredType = 0;
        v->var.initializer = x.expressions[i];
        v->staticType = x.expressions[i]->staticType;
        v->line = loop->line;
        v->column = loop->column;
        declarations[i] = v;
    }
    AstNode** newSlot = WrapLoop(loopSlot, declarations, x.count);
    LogInfo("   [LICM] Hoisted %d invariant subexpression(s) from loop at line %d\n", x.count,
            int(loop->line));
    return newSlot != nullptr ? newSlot : loopSlot;
}

void HoistLoopBody(AstNode* block, const FunctionNames* names, int32_t* tempCounter);

void HoistLoop(AstNode** loopSlot, const FunctionNames* names, int32_t* tempCounter) {
    auto* sets = static_cast<LoopWriteSets*>(AllocMemory(sizeof(LoopWriteSets)));
    if (sets == nullptr) return;
    InitSet(&sets->written, MAX_LOOP_NAMES);
    InitSet(&sets->declared, MAX_LOOP_NAMES);
    CollectLoopWrites(*loopSlot, sets);
    if (!sets->written.overflow && !sets->declared.overflow) {
        loopSlot = HoistInvariantLets(loopSlot, sets, names);
        loopSlot = HoistInvariantExpressions(loopSlot, sets, names, tempCounter);
    }
    std::free(sets);
    HoistLoopBody(LoopBody(*loopSlot), names, tempCounter);
}

void HoistLoopBody(AstNode* block, const FunctionNames* names, int32_t* tempCounter) {
    if (block == nullptr || block->type != AST_BLOCK || block->block.count == 0) return;
    for (int32_t i = 0; i < block->block.count; i++) {
        AstNode* s = block->block.statements[i];
        if (s == nullptr) continue;
        switch (s->type) {
            case AST_BLOCK:
                HoistLoopBody(s, names, tempCounter);
                break;
            case AST_IF:
                HoistLoopBody(s->ifStmt.thenBranch, names, tempCounter);
                HoistLoopBody(s->ifStmt.elseBranch, names, tempCounter);
                break;
            case AST_TRY:
                HoistLoopBody(s->tryStmt.tryBlock, names, tempCounter);
                HoistLoopBody(s->tryStmt.catchBlock, names, tempCounter);
                HoistLoopBody(s->tryStmt.finallyBlock, names, tempCounter);
                break;
            case AST_WHILE:
            case AST_FOR:
            case AST_FOREACH:
            case AST_ITER:
                HoistLoop(&block->block.statements[i], names, tempCounter);
                break;
            default:
                break;
        }
    }
}

void HoistFunction(AstNode* fn, int32_t* tempCounter) {
    auto* names = static_cast<FunctionNames*>(AllocMemory(sizeof(FunctionNames)));
    if (names == nullptr) return;
    InitSet(&names->all, MAX_FUNCTION_NAMES);
    InitSet(&names->sure, MAX_FUNCTION_NAMES);
    InitSet(&names->unsure, MAX_FUNCTION_NAMES);
    InitSet(&names->repeated, MAX_FUNCTION_NAMES);
    for (int32_t i = 0; i < fn->function.paramCount; i++) {
        AddDeclared(names, fn->function.paramNames[i]);
        AddNameToSet(&names->unsure, fn->function.paramNames[i]);
    }
    CollectFunctionLocals(fn->function.body, names);
    if (!names->all.overflow) {
        LogInfo("   [LICM] Processing function '%s'\n",
                fn->function.name != nullptr ? fn->function.name : "<anon>");
        HoistLoopBody(fn->function.body, names, tempCounter);
    }
    std::free(names);
}

}  // namespace

void HoistLoopInvariants(AstNode* node, int32_t* tempCounter) {
    if (node == nullptr) return;
    switch (node->type) {
        case AST_FUNCTION:
            if (node->function.body == nullptr) return;
            HoistFunction(node, tempCounter);
            HoistLoopInvariants(node->function.body, tempCounter);
            break;
        case AST_VAR:
            HoistLoopInvariants(node->var.initializer, tempCounter);
            break;
        case AST_CONST:
            HoistLoopInvariants(node->constDecl.initializer, tempCounter);
            break;
        case AST_BLOCK:
            for (int32_t i = 0; i < node->block.count; i++)
                HoistLoopInvariants(node->block.statements[i], tempCounter);
            break;
        case AST_CLASS:
            for (int32_t i = 0; i < node->classDecl.methodCount; i++)
                HoistLoopInvariants(node->classDecl.methods[i], tempCounter);
            for (int32_t i = 0; i < node->classDecl.fieldCount; i++)
                HoistLoopInvariants(node->classDecl.fields[i], tempCounter);
            break;
        default:
            break;
    }
}

}  // namespace pelkor
