// Loop-invariant code motion with common-subexpression temporaries (see
// loop_invariants.h).  A let whose name the function declares twice stays in
// its loop: moved before it, it would shadow the other one in the statements
// of the body that come before it.  What moves out of a loop is evaluated
// before the loop even when the loop runs zero times, so what moves must not
// raise there: no calls, and operators only on operands proved to be of kinds
// they accept.  Proofs come from every definition of a name in the function,
// never from a declared type alone (nil passes every parameter mask and an
// untyped call may give a typed local anything).  The one exception is the
// first thing of the first iteration of a loop that surely runs: it raises
// before the loop just as it would have raised in it.
#include "compiler/loop_invariants.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bytecode/chunk.h"
#include "compiler/fold.h"
#include "compiler/raise_free.h"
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

// The names of one function, and what kinds of value each may hold at any
// point of the function.  The kinds come from every definition of the name:
// its declarations, its assignments (nested functions included, so that a
// closure that writes a local is seen) and, for a parameter, the checked type
// with nil beside it, since nil passes every parameter mask.  A declared type
// says nothing: a typed local may be given nil by an untyped call.
struct FunctionNames {
    NameSet all;
    NameSet repeated;  // declared more than once (a parameter counts)
    NameSet nested;    // read or written inside a nested function
    uint32_t kinds[MAX_FUNCTION_NAMES];
};

// One definition of a name: the value it is given (null: a kind fixed here).
struct Definition {
    int name;
    const AstNode* value;
    uint32_t kind;
};

struct DefinitionList {
    Definition* items;
    int count;
    int capacity;
    bool failed;
};

struct Collect {
    FunctionNames* names;
    DefinitionList defs;
    bool insideNested;
};

int NameIndex(const NameSet* set, const char* name) {
    for (int i = 0; i < set->count; i++)
        if (SameText(set->names[i], name)) return i;
    return -1;
}

// A declaration of name in the function.
void AddDeclared(FunctionNames* names, const char* name) {
    if (SetHas(&names->all, name)) AddNameToSet(&names->repeated, name);
    AddNameToSet(&names->all, name);
}

void AddDefinition(Collect* c, const char* name, const AstNode* value, uint32_t kind) {
    if (name == nullptr) return;
    int index = NameIndex(&c->names->all, name);
    if (index < 0) return;
    DefinitionList& d = c->defs;
    if (d.count == d.capacity) {
        int capacity = d.capacity ? d.capacity * 2 : 64;
        auto* grown =
            static_cast<Definition*>(std::realloc(d.items, sizeof(Definition) * size_t(capacity)));
        if (grown == nullptr) {
            d.failed = true;
            return;
        }
        d.items = grown;
        d.capacity = capacity;
    }
    d.items[d.count++] = {index, value, kind};
}

void CollectDeclarations(AstNode* node, FunctionNames* names) {
    if (node == nullptr || node->type == AST_FUNCTION) return;
    switch (node->type) {
        case AST_VAR:
            AddDeclared(names, node->var.name);
            break;
        case AST_CONST:
            AddDeclared(names, node->constDecl.name);
            break;
        case AST_ITER:
            AddDeclared(names, node->iter.variable);
            break;
        case AST_FOREACH:
            AddDeclared(names, node->foreach.firstVar);
            AddDeclared(names, node->foreach.secondVar);
            break;
        case AST_TRY:
            AddDeclared(names, node->tryStmt.catchVar);
            break;
        default:
            break;
    }
    ForEachAstChild(
        node,
        [](AstNode* child, void* cx) {
            CollectDeclarations(child, static_cast<FunctionNames*>(cx));
        },
        names);
}

// Every definition of the function's names, nested functions included.
void CollectDefinitions(AstNode* node, Collect* c) {
    if (node == nullptr) return;
    bool wasNested = c->insideNested;
    switch (node->type) {
        case AST_FUNCTION:
            c->insideNested = true;
            break;
        case AST_IDENTIFIER:
            if (c->insideNested) AddNameToSet(&c->names->nested, node->identifier.name);
            break;
        case AST_VAR:
            if (c->insideNested) AddNameToSet(&c->names->nested, node->var.name);
            AddDefinition(c, node->var.name, node->var.initializer,
                          node->var.initializer ? 0u : uint32_t(TYPE_NIL));
            break;
        case AST_CONST:
            if (c->insideNested) AddNameToSet(&c->names->nested, node->constDecl.name);
            AddDefinition(c, node->constDecl.name, node->constDecl.initializer,
                          node->constDecl.initializer ? 0u : uint32_t(TYPE_NIL));
            break;
        case AST_ITER:
            AddDefinition(c, node->iter.variable, nullptr, INT_FLOAT_KINDS);
            break;
        case AST_FOREACH:
            AddDefinition(c, node->foreach.firstVar, nullptr, ANY_KIND);
            AddDefinition(c, node->foreach.secondVar, nullptr, ANY_KIND);
            break;
        case AST_TRY:
            AddDefinition(c, node->tryStmt.catchVar, nullptr, ANY_KIND);
            break;
        case AST_ASSIGN: {
            const AstNode* t = node->assign.target;
            if (t != nullptr && t->type == AST_IDENTIFIER) {
                bool plain = node->assign.op == TOK_ASSIGN;
                AddDefinition(c, t->identifier.name, plain ? node->assign.value : nullptr,
                              plain ? 0 : ANY_KIND);
            }
            break;
        }
        case AST_UNARY:
            if ((node->unary.op == TOK_INC || node->unary.op == TOK_DEC) &&
                node->unary.operand != nullptr && node->unary.operand->type == AST_IDENTIFIER)
                AddDefinition(c, node->unary.operand->identifier.name, node, 0);
            break;
        default:
            break;
    }
    ForEachAstChild(
        node,
        [](AstNode* child, void* cx) { CollectDefinitions(child, static_cast<Collect*>(cx)); }, c);
    c->insideNested = wasNested;
}

// What is known of the values at one point before a loop: the kinds of the
// function's names, narrowed for some names by an expression hoisted before
// them that can only have completed with those names holding numbers.
constexpr int MAX_FACTS = 32;
struct Env {
    const FunctionNames* names;
    const char* factNames[MAX_FACTS];
    uint32_t factKinds[MAX_FACTS];
    int factCount;
};

// The kinds a name may hold; names of no definition here (globals) hold any.
uint32_t KindOfName(const Env* env, const char* name) {
    for (int i = 0; i < env->factCount; i++)
        if (SameText(env->factNames[i], name)) return env->factKinds[i];
    int index = NameIndex(&env->names->all, name);
    return index < 0 ? ANY_KIND : env->names->kinds[index];
}

uint32_t KindOfNameIn(const void* env, const char* name) {
    return KindOfName(static_cast<const Env*>(env), name);
}

// Whether evaluating e cannot raise where env holds: calls might, and operators
// do on operands of the wrong kinds (nil among them).
bool CannotRaiseIn(const AstNode* e, const Env* env) {
    NameKinds kinds = {KindOfNameIn, env};
    return CannotRaise(e, &kinds);
}

uint32_t ProvedKindIn(const AstNode* e, const Env* env) {
    NameKinds kinds = {KindOfNameIn, env};
    return ProvedKind(e, &kinds);
}

// The kinds of every name: the least fixed point of the definitions, from
// no kinds at all upward; a name still growing after many rounds holds any.
void ComputeKinds(FunctionNames* names, const DefinitionList* defs) {
    for (int i = 0; i < names->all.count; i++) names->kinds[i] = 0;
    Env env = {};
    env.names = names;
    bool changed = true;
    for (int round = 0; changed && round < 32; round++) {
        changed = false;
        for (int k = 0; k < defs->count; k++) {
            const Definition& d = defs->items[k];
            uint32_t kind = d.value != nullptr ? ProvedKindIn(d.value, &env) : d.kind;
            uint32_t merged = names->kinds[d.name] | kind;
            if (merged != names->kinds[d.name]) {
                names->kinds[d.name] = merged;
                changed = true;
            }
        }
    }
    if (changed || defs->failed)
        for (int i = 0; i < names->all.count; i++) names->kinds[i] = ANY_KIND;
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

// After e completed without raising, the names that its arithmetic used
// held numbers (integers for the bitwise operators).  Only parts evaluated
// on every path through e count.
void LearnFacts(const AstNode* e, Env* env) {
    if (e == nullptr) return;
    switch (e->type) {
        case AST_UNARY:
            LearnFacts(e->unary.operand, env);
            return;
        case AST_TERNARY:
            LearnFacts(e->ternary.condition, env);
            return;
        case AST_BINARY: {
            LearnFacts(e->binary.left, env);
            if (e->binary.op == TOK_AND || e->binary.op == TOK_OR) return;
            LearnFacts(e->binary.right, env);
            uint32_t narrow = 0;
            switch (e->binary.op) {
                case TOK_MINUS:
                case TOK_STAR:
                case TOK_SLASH:
                case TOK_PERCENT:
                case TOK_POWER:
                    narrow = NUMERIC_KINDS;
                    break;
                case TOK_CARET:
                case TOK_PIPE:
                case TOK_AMP:
                case TOK_SHL:
                case TOK_SHR:
                case TOK_USHR:
                    narrow = INT_LIKE_KINDS;
                    break;
                default:
                    return;
            }
            const AstNode* sides[2] = {e->binary.left, e->binary.right};
            for (const AstNode* side : sides) {
                if (side->type != AST_IDENTIFIER) continue;
                const char* name = side->identifier.name;
                uint32_t kind = KindOfName(env, name) & narrow;
                int at = 0;
                while (at < env->factCount && !SameText(env->factNames[at], name)) at++;
                if (at == MAX_FACTS) continue;
                if (at == env->factCount) env->factCount++;
                env->factNames[at] = name;
                env->factKinds[at] = kind;
            }
            return;
        }
        default:
            return;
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

// ---- the first iteration ----

// An expression that may raise moves before its loop only when the loop
// surely runs and the expression is the first thing of the first iteration
// that can raise or be seen: it then raises there just as it would have
// inside the loop.  The walk below marks the expressions reached that way.
constexpr int MAX_MARKS = 64;
struct FirstIteration {
    const AstNode* marked[MAX_MARKS];
    int count;
    bool stopped;
    bool insideTry;  // a catch or finally of the function may read its locals
    const Env* env;
};

bool Marked(const FirstIteration* w, const AstNode* e) {
    for (int i = 0; i < w->count; i++)
        if (w->marked[i] == e) return true;
    return false;
}

// A store into name is seen by no one when the function fails right after:
// a plain local that no closure shares and no handler of the function reads.
bool StoreUnseen(const FirstIteration* w, const char* name) {
    const FunctionNames* names = w->env->names;
    return !w->insideTry && !names->nested.overflow && SetHas(&names->all, name) &&
           !SetHas(&names->nested, name);
}

void WalkExpression(const AstNode* e, FirstIteration* w) {
    if (w->stopped || e == nullptr) return;
    if (w->count == MAX_MARKS) {
        w->stopped = true;
        return;
    }
    w->marked[w->count++] = e;
    switch (e->type) {
        case AST_LITERAL:
        case AST_IDENTIFIER:
            return;
        case AST_BINARY:
            WalkExpression(e->binary.left, w);
            // The right operand of &&, || and ?? runs only on some paths.
            if (e->binary.op != TOK_AND && e->binary.op != TOK_OR && e->binary.op != TOK_COALESCE)
                WalkExpression(e->binary.right, w);
            break;
        case AST_UNARY:
            if (e->unary.op == TOK_INC || e->unary.op == TOK_DEC) {
                w->stopped = true;
                return;
            }
            WalkExpression(e->unary.operand, w);
            break;
        case AST_TERNARY:
            WalkExpression(e->ternary.condition, w);
            break;
        case AST_ASSIGN: {
            const AstNode* t = e->assign.target;
            if (e->assign.op != TOK_ASSIGN || t == nullptr || t->type != AST_IDENTIFIER) {
                w->stopped = true;
                return;
            }
            WalkExpression(e->assign.value, w);
            if (!StoreUnseen(w, t->identifier.name)) w->stopped = true;
            return;
        }
        default:
            w->stopped = true;
            return;
    }
    if (!CannotRaiseIn(e, w->env)) w->stopped = true;
}

void WalkStatement(const AstNode* s, FirstIteration* w) {
    if (w->stopped || s == nullptr) return;
    switch (s->type) {
        case AST_EXPR_STMT:
            WalkExpression(s->exprStmt.expression, w);
            return;
        case AST_VAR:
            // A let of the body is new in every iteration: no one else sees it.
            if (s->var.initializer != nullptr) WalkExpression(s->var.initializer, w);
            return;
        case AST_CONST:
            if (s->constDecl.initializer != nullptr) WalkExpression(s->constDecl.initializer, w);
            return;
        case AST_BLOCK:
            for (int32_t i = 0; i < s->block.count && !w->stopped; i++)
                WalkStatement(s->block.statements[i], w);
            return;
        case AST_IF:
            WalkExpression(s->ifStmt.condition, w);
            w->stopped = true;
            return;
        default:
            w->stopped = true;
            return;
    }
}

bool MentionsName(const AstNode* node, const char* name);

struct Mention {
    const char* name;
    bool found;
};

bool MentionsName(const AstNode* node, const char* name) {
    if (node == nullptr) return false;
    const char* own[3] = {};
    switch (node->type) {
        case AST_IDENTIFIER:
            own[0] = node->identifier.name;
            break;
        case AST_VAR:
            own[0] = node->var.name;
            break;
        case AST_CONST:
            own[0] = node->constDecl.name;
            break;
        case AST_ITER:
            own[0] = node->iter.variable;
            break;
        case AST_FOREACH:
            own[0] = node->foreach.firstVar;
            own[1] = node->foreach.secondVar;
            break;
        case AST_TRY:
            own[0] = node->tryStmt.catchVar;
            break;
        case AST_FUNCTION:
            for (int32_t i = 0; i < node->function.paramCount; i++)
                if (SameText(node->function.paramNames[i], name)) return true;
            break;
        default:
            break;
    }
    for (const char* n : own)
        if (SameText(n, name)) return true;
    Mention m = {name, false};
    ForEachAstChild(
        const_cast<AstNode*>(node),
        [](AstNode* child, void* cx) {
            auto* mention = static_cast<Mention*>(cx);
            if (!mention->found && MentionsName(child, mention->name)) mention->found = true;
        },
        &m);
    return m.found;
}

bool NumberLiteral(const AstNode* e, double* value) {
    if (e == nullptr || e->type != AST_LITERAL || e->literal.text == nullptr) return false;
    char* end = nullptr;
    if (e->literal.kind == LIT_INT) {
        *value = double(std::strtoll(e->literal.text, &end, 0));
    } else if (e->literal.kind == LIT_FLOAT) {
        *value = std::strtod(e->literal.text, &end);
    } else {
        return false;
    }
    return end != nullptr && end != e->literal.text && *end == '\0';
}

// The number a statement gives name: `let name = 3` or `name = 3`.
bool GivesNumber(const AstNode* s, const char* name, double* value) {
    if (s == nullptr) return false;
    if (s->type == AST_VAR)
        return SameText(s->var.name, name) && NumberLiteral(s->var.initializer, value);
    if (s->type == AST_EXPR_STMT) s = s->exprStmt.expression;
    return s != nullptr && s->type == AST_ASSIGN && s->assign.op == TOK_ASSIGN &&
           s->assign.target != nullptr && s->assign.target->type == AST_IDENTIFIER &&
           SameText(s->assign.target->identifier.name, name) &&
           NumberLiteral(s->assign.value, value);
}

// Whether a condition of the form name <op> number (or the other way round)
// holds when name is value.
bool ComparisonHolds(const AstNode* c, const char** name, double value, bool haveValue) {
    if (c == nullptr || c->type != AST_BINARY) return false;
    const AstNode* l = c->binary.left;
    const AstNode* r = c->binary.right;
    double number = 0;
    bool nameLeft = l->type == AST_IDENTIFIER && NumberLiteral(r, &number);
    bool nameRight = r->type == AST_IDENTIFIER && NumberLiteral(l, &number);
    if (!nameLeft && !nameRight) return false;
    if (!haveValue) {
        *name = nameLeft ? l->identifier.name : r->identifier.name;
        return false;
    }
    double a = nameLeft ? value : number, b = nameLeft ? number : value;
    switch (c->binary.op) {
        case TOK_LT:
            return a < b;
        case TOK_LE:
            return a <= b;
        case TOK_GT:
            return a > b;
        case TOK_GE:
            return a >= b;
        case TOK_NE:
            return a != b;
        default:
            return false;
    }
}

bool IsTrueLiteral(const AstNode* e) {
    return e != nullptr && e->type == AST_LITERAL && e->literal.kind == LIT_BOOL &&
           SameText(e->literal.text, "true");
}

// Whether a loop condition holds on entry, given the statement that last set
// the name it compares (the loop's init, or a statement before the loop).
bool HoldsOnEntry(const AstNode* condition, const AstNode* const* before, int count,
                  const FunctionNames* names) {
    if (condition == nullptr || IsTrueLiteral(condition)) return true;
    const char* name = nullptr;
    ComparisonHolds(condition, &name, 0, false);
    // Only a local of the function that no closure shares keeps its value
    // across the statements and calls between its setting and the loop.
    if (name == nullptr || !SetHas(&names->all, name) || names->nested.overflow ||
        SetHas(&names->nested, name))
        return false;
    for (int i = count - 1; i >= 0; i--) {
        if (!MentionsName(before[i], name)) continue;
        double value = 0;
        return GivesNumber(before[i], name, &value) &&
               ComparisonHolds(condition, &name, value, true);
    }
    return false;
}

// Whether the body of the loop at block[index] surely runs at least once.
bool RunsAtLeastOnce(const AstNode* loop, const AstNode* block, int32_t index,
                     const FunctionNames* names) {
    switch (loop->type) {
        case AST_WHILE:
            if (loop->whileStmt.isDoWhile) return true;
            return HoldsOnEntry(loop->whileStmt.condition, block->block.statements, index, names);
        case AST_FOR: {
            const AstNode* init = loop->forStmt.init;
            return HoldsOnEntry(loop->forStmt.condition, &init, init != nullptr ? 1 : 0, names);
        }
        case AST_ITER: {
            double from = 0, to = 0;
            return NumberLiteral(loop->iter.from, &from) && NumberLiteral(loop->iter.to, &to) &&
                   std::trunc(from) <= std::trunc(to);
        }
        default:
            return false;
    }
}

// Marks what the first iteration reaches before anything that can raise or
// be seen: the condition (which runs even when the body does not), then the
// body when the loop surely runs.
void WalkFirstIteration(const AstNode* loop, bool runs, FirstIteration* w) {
    switch (loop->type) {
        case AST_WHILE:
            if (loop->whileStmt.isDoWhile) {
                WalkStatement(loop->whileStmt.body, w);
                WalkExpression(loop->whileStmt.condition, w);
                return;
            }
            WalkExpression(loop->whileStmt.condition, w);
            if (runs) WalkStatement(loop->whileStmt.body, w);
            return;
        case AST_FOR: {
            const AstNode* init = loop->forStmt.init;
            if (init != nullptr &&
                (init->type == AST_VAR || init->type == AST_CONST || init->type == AST_EXPR_STMT)) {
                WalkStatement(init, w);
            } else {
                WalkExpression(init, w);
            }
            WalkExpression(loop->forStmt.condition, w);
            if (runs) WalkStatement(loop->forStmt.body, w);
            return;
        }
        case AST_ITER:
            if (!CannotRaiseIn(loop->iter.from, w->env) || !CannotRaiseIn(loop->iter.to, w->env))
                return;
            if (runs) WalkStatement(loop->iter.body, w);
            return;
        default:
            return;
    }
}

// What one loop knows while its lets and subexpressions are judged.
struct LoopState {
    FirstIteration first;
    Env env;
    bool raiserTaken;  // the one expression that may raise has been moved
};

// Whether e may move before the loop; when it may only because it comes
// first in the first iteration, what it proves once it completed is learnt.
bool MayMove(const AstNode* e, LoopState* loop) {
    if (CannotRaiseIn(e, &loop->env)) return true;
    if (loop->raiserTaken || !Marked(&loop->first, e)) return false;
    loop->raiserTaken = true;
    LearnFacts(e, &loop->env);
    return true;
}

// ---- extraction ----

struct Extraction {
    AstNode* expressions[MAX_EXTRACTED];
    char* names[MAX_EXTRACTED];
    bool raises[MAX_EXTRACTED];
    int count;
    bool full;
    const LoopWriteSets* sets;
    const FunctionNames* function;
    LoopState* loop;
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
    return IsHoistableExpr(e) && TypedWithin(e, EXTRACT_TYPE_BITS) &&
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
    if (name == nullptr && x->count >= MAX_EXTRACTED) {
        x->full = true;
        return;
    }
    // A repeat reads the temporary the first one fills.
    bool safe = CannotRaiseIn(e, &x->loop->env);
    if (name == nullptr && !safe && !MayMove(e, x->loop)) {
        ExtractChildren(e, x);
        return;
    }
    AstNode* replacement = nullptr;
    if (name != nullptr) {
        replacement = NewIdentifier(name, e);
        if (replacement == nullptr) return;
        FreeAst(e);
    } else {
        char text[32];
        std::snprintf(text, sizeof text, "__cse_%d", int((*x->tempCounter)++));
        replacement = NewIdentifier(text, e);
        if (replacement == nullptr) return;
        x->expressions[x->count] = e;
        x->names[x->count] = DupCString(text);
        x->raises[x->count] = !safe;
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

AstNode** HoistInvariantLets(AstNode** loopSlot, LoopWriteSets* sets, const FunctionNames* names,
                             LoopState* state) {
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
        take[i] = count < MAX_LOCALS && IsHoistableExpr(init) &&
                  !SetHas(&sets->written, s->var.name) && !SetHas(&names->repeated, s->var.name) &&
                  !ReferencesAnyName(init, &sets->written) &&
                  !ReferencesAnyName(init, &sets->declared) &&
                  UsesOnlyFunctionNames(init, &names->all) && MayMove(init, state);
        if (take[i]) count++;
    }
    if (count == 0) return loopSlot;
    // The body as it was, to put back if the new block cannot be made.
    auto* original = static_cast<AstNode**>(std::malloc(sizeof(AstNode*) * size_t(b.count)));
    if (original == nullptr) return loopSlot;
    std::memcpy(original, b.statements, sizeof(AstNode*) * size_t(b.count));
    const int32_t originalCount = b.count;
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
        // Out of memory: the body stays as it was.
        std::memcpy(b.statements, original, sizeof(AstNode*) * size_t(originalCount));
        b.count = originalCount;
        std::free(original);
        return loopSlot;
    }
    std::free(original);
    for (int i = 0; i < moved; i++) RemoveFromSet(&sets->declared, hoisted[i]->var.name);
    LogInfo("   [LICM] Hoisted %d invariant let(s) from loop at line %d\n", moved, int(loop->line));
    return newSlot;
}

AstNode** HoistInvariantExpressions(AstNode** loopSlot, const LoopWriteSets* sets,
                                    const FunctionNames* names, LoopState* state,
                                    int32_t* tempCounter) {
    AstNode* loop = *loopSlot;
    Extraction x = {};
    x.sets = sets;
    x.function = names;
    x.loop = state;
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
        // One that may raise does so on its own line, as it did in the loop.
        const AstNode* at = x.raises[i] ? x.expressions[i] : loop;
        v->line = at->line;
        v->column = at->column;
        declarations[i] = v;
    }
    AstNode** newSlot = WrapLoop(loopSlot, declarations, x.count);
    LogInfo("   [LICM] Hoisted %d invariant subexpression(s) from loop at line %d\n", x.count,
            int(loop->line));
    return newSlot != nullptr ? newSlot : loopSlot;
}

void HoistLoopBody(AstNode* block, const FunctionNames* names, bool insideTry,
                   int32_t* tempCounter);

void HoistLoop(AstNode* block, int32_t index, const FunctionNames* names, bool insideTry,
               int32_t* tempCounter) {
    AstNode** loopSlot = &block->block.statements[index];
    auto* sets = static_cast<LoopWriteSets*>(AllocMemory(sizeof(LoopWriteSets)));
    auto* state = static_cast<LoopState*>(AllocMemory(sizeof(LoopState)));
    if (sets == nullptr || state == nullptr) {
        std::free(sets);
        std::free(state);
        return;
    }
    InitSet(&sets->written, MAX_LOOP_NAMES);
    InitSet(&sets->declared, MAX_LOOP_NAMES);
    CollectLoopWrites(*loopSlot, sets);
    if (!sets->written.overflow && !sets->declared.overflow) {
        *state = {};
        state->env.names = names;
        state->first.env = &state->env;
        state->first.insideTry = insideTry;
        bool runs = RunsAtLeastOnce(*loopSlot, block, index, names);
        WalkFirstIteration(*loopSlot, runs, &state->first);
        loopSlot = HoistInvariantLets(loopSlot, sets, names, state);
        loopSlot = HoistInvariantExpressions(loopSlot, sets, names, state, tempCounter);
    }
    std::free(sets);
    std::free(state);
    HoistLoopBody(LoopBody(*loopSlot), names, insideTry, tempCounter);
}

void HoistLoopBody(AstNode* block, const FunctionNames* names, bool insideTry,
                   int32_t* tempCounter) {
    if (block == nullptr || block->type != AST_BLOCK || block->block.count == 0) return;
    for (int32_t i = 0; i < block->block.count; i++) {
        AstNode* s = block->block.statements[i];
        if (s == nullptr) continue;
        switch (s->type) {
            case AST_BLOCK:
                HoistLoopBody(s, names, insideTry, tempCounter);
                break;
            case AST_IF:
                HoistLoopBody(s->ifStmt.thenBranch, names, insideTry, tempCounter);
                HoistLoopBody(s->ifStmt.elseBranch, names, insideTry, tempCounter);
                break;
            case AST_TRY:
                HoistLoopBody(s->tryStmt.tryBlock, names, true, tempCounter);
                HoistLoopBody(s->tryStmt.catchBlock, names, true, tempCounter);
                HoistLoopBody(s->tryStmt.finallyBlock, names, true, tempCounter);
                break;
            case AST_WHILE:
            case AST_FOR:
            case AST_FOREACH:
            case AST_ITER:
                HoistLoop(block, i, names, insideTry, tempCounter);
                break;
            default:
                break;
        }
    }
}

// The checked kinds of a parameter, nil beside them; any for an untyped one.
uint32_t ParameterKinds(const AstNode* fn, int32_t i) {
    if (fn->function.paramTypes == nullptr) return ANY_KIND;
    if (fn->function.paramTypeNames != nullptr && fn->function.paramTypeNames[i] != nullptr)
        return ANY_KIND;
    uint32_t mask = uint32_t(fn->function.paramTypes[i]) & ~uint32_t(PARAM_OPTIONAL);
    if (mask == 0 || mask == ANY_KIND) return ANY_KIND;
    // A number may arrive as either kind of number.
    if (mask & INT_FLOAT_KINDS) mask |= INT_FLOAT_KINDS;
    return mask | TYPE_NIL;
}

void HoistFunction(AstNode* fn, int32_t* tempCounter) {
    auto* names = static_cast<FunctionNames*>(AllocMemory(sizeof(FunctionNames)));
    if (names == nullptr) return;
    InitSet(&names->all, MAX_FUNCTION_NAMES);
    InitSet(&names->repeated, MAX_FUNCTION_NAMES);
    InitSet(&names->nested, MAX_FUNCTION_NAMES);
    for (int32_t i = 0; i < fn->function.paramCount; i++)
        AddDeclared(names, fn->function.paramNames[i]);
    CollectDeclarations(fn->function.body, names);
    if (!names->all.overflow) {
        Collect c = {};
        c.names = names;
        for (int32_t i = 0; i < fn->function.paramCount; i++)
            AddDefinition(&c, fn->function.paramNames[i], nullptr, ParameterKinds(fn, i));
        CollectDefinitions(fn->function.body, &c);
        // A name that nested functions use beyond what the set holds is
        // treated as shared with them.
        if (names->nested.overflow) c.defs.failed = true;
        ComputeKinds(names, &c.defs);
        std::free(c.defs.items);
        LogInfo("   [LICM] Processing function '%s'\n",
                fn->function.name != nullptr ? fn->function.name : "<anon>");
        HoistLoopBody(fn->function.body, names, false, tempCounter);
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
