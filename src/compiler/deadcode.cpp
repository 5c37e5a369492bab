// Dead-code elimination (statements after a jump, pure expression statements,
// if / while / for / iter with literal conditions or empty literal ranges)
// and self-assignment canonicalisation (x = x op y as x op= y).
#include "compiler/deadcode.h"

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "compiler/fold.h"
#include "core/log.h"
#include "core/sysmem.h"
#include "core/value.h"
#include "frontend/literal.h"
#include "frontend/token.h"

namespace pelkor {

namespace {

// Nodes at depths 0 to 256 are processed; a node reached at 257 is left in the tree with
// everything below it unchanged, which bounds the recursion on deeply nested input.
constexpr int MAX_DCE_DEPTH = 257;

// The node keeps its line and becomes a block without statements; whatever
// its payload still owns must have been freed or detached by the caller.
void MakeEmptyBlock(AstNode* n) {
    // The label is the one owned pointer freed here. Line and column are saved before the clear
    // and put back after it, and the clear runs from the first payload member to the end of the
    // record, so the statement count reads as zero.
    std::free(n->label);
    n->label = nullptr;
    int32_t line = n->line;
    int32_t column = n->column;
    std::memset(&n->function, 0, sizeof(AstNode) - offsetof(AstNode, function));
    n->type = AST_BLOCK;
    n->line = line;
    n->column = column;
    n->staticType = 0;
}

// Releases a record whose payload was moved or freed already.
void FreeEmptied(AstNode* n) {
    // FreeAst would otherwise walk the old payload and free children that now belong to another
    // node.
    MakeEmptyBlock(n);
    FreeAst(n);
}

// Looks at the statement alone: an if whose two branches both return does not end the block.
bool EndsBlock(const AstNode* s) {
    return s != nullptr && (s->type == AST_RETURN || s->type == AST_THROW ||
                            s->type == AST_CONTINUE || s->type == AST_BREAK);
}

bool IsPureStatement(const AstNode* s) {
    if (s == nullptr || s->type != AST_EXPR_STMT) return false;
    const AstNode* e = s->exprStmt.expression;
    return e != nullptr && (e->type == AST_IDENTIFIER || e->type == AST_LITERAL);
}

void CleanBlock(AstNode* n, int depth) {
    BlockNode& b = n->block;
    // The children go first because a child may turn into a jump: when the taken branch of a
    // literal if is a bare return, the child becomes that return and the cut below then drops what
    // follows it.
    for (int32_t i = 0; i < b.count; i++) EliminateDeadCodeAt(&b.statements[i], depth + 1);
    int32_t old = b.count;
    for (int32_t i = 0; i < b.count; i++) {
        if (!EndsBlock(b.statements[i])) continue;
        for (int32_t j = i + 1; j < b.count; j++) FreeAst(b.statements[j]);
        b.count = i + 1;
        break;
    }
    if (b.count != old)
        LogInfo("   - block-statement shrunk to %d from %d\n", int(b.count), int(old));
    // Compacts in place; kept never passes i, so no unread slot is overwritten. For f(); x; g();
    // the third pointer moves to slot 1 and count ends at 2. Slots past the count hold stale
    // pointers, so count alone bounds the array.
    int32_t kept = 0, dropped = 0;
    for (int32_t i = 0; i < b.count; i++) {
        if (IsPureStatement(b.statements[i])) {
            FreeAst(b.statements[i]);
            dropped++;
        } else {
            b.statements[kept++] = b.statements[i];
        }
    }
    b.count = kept;
    if (dropped > 0) LogInfo("   - dropped %d pure expression statement(s)\n", int(dropped));
}

void CleanIf(AstNode* n, int depth) {
    bool truth = false;
    if (!LiteralTruthiness(n->ifStmt.condition, &truth)) {
        EliminateDeadCodeAt(&n->ifStmt.thenBranch, depth + 1);
        EliminateDeadCodeAt(&n->ifStmt.elseBranch, depth + 1);
        return;
    }
    LogInfo("   - if-statement removed at line %d\n", int(n->line));
    FreeAst(n->ifStmt.condition);
    AstNode* taken = truth ? n->ifStmt.thenBranch : n->ifStmt.elseBranch;
    FreeAst(truth ? n->ifStmt.elseBranch : n->ifStmt.thenBranch);
    // A false condition without an else leaves an empty block, so the parent's slot does not
    // become null.
    if (taken == nullptr) {
        MakeEmptyBlock(n);
        return;
    }
    // The node takes over the branch record whole; the branch's own record
    // goes empty.
    std::free(n->label);
    *n = *taken;
    // The copy gave n the label and the children of the branch, so the old record must give them
    // up before it is freed; MakeEmptyBlock would otherwise free a label that n still uses.
    taken->label = nullptr;
    std::memset(&taken->function, 0, sizeof(AstNode) - offsetof(AstNode, function));
    FreeEmptied(taken);
}

void CleanWhile(AstNode* n, int depth) {
    bool truth = true;
    // A do-while runs its body once before the test, so a false condition does not remove it. A
    // missing or unknown condition keeps the loop, as does a true one.
    if (!n->whileStmt.isDoWhile && n->whileStmt.condition != nullptr &&
        LiteralTruthiness(n->whileStmt.condition, &truth) && !truth) {
        LogInfo("   - while-statement removed at line %d\n", int(n->line));
        FreeAst(n->whileStmt.condition);
        FreeAst(n->whileStmt.body);
        MakeEmptyBlock(n);
        return;
    }
    EliminateDeadCodeAt(&n->whileStmt.body, depth + 1);
}

void CleanFor(AstNode* n, int depth) {
    ForNode& f = n->forStmt;
    bool truth = true;
    if (f.condition != nullptr && LiteralTruthiness(f.condition, &truth) && !truth) {
        FreeAst(f.condition);
        FreeAst(f.step);
        FreeAst(f.body);
        // The initialiser runs once even if the condition is false from the start, so it survives
        // as the only statement of the block. It is taken out first because MakeEmptyBlock wipes
        // the payload f refers to, and f must not be read after that.
        AstNode* init = f.init;
        MakeEmptyBlock(n);
        if (init != nullptr) {
            auto** statements = static_cast<AstNode**>(AllocMemoryArray(sizeof(AstNode*), 1));
            if (statements == nullptr) {
                FreeAst(init);
                return;
            }
            statements[0] = init;
            n->block.statements = statements;
            n->block.count = 1;
        }
        return;
    }
    EliminateDeadCodeAt(&f.init, depth + 1);
    EliminateDeadCodeAt(&f.condition, depth + 1);
    EliminateDeadCodeAt(&f.step, depth + 1);
    EliminateDeadCodeAt(&f.body, depth + 1);
}

// The bound as the loop uses it: converted to an integer the way the loop
// converts it (toward zero); false when that is not known here.
bool IterBound(const AstNode* n, int64_t* out) {
    if (n == nullptr || n->type != AST_LITERAL) return false;
    const char* text = n->literal.text != nullptr ? n->literal.text : "";
    switch (n->literal.kind) {
        case LIT_BOOL:
            *out = std::strcmp(text, "true") == 0 ? 1 : 0;
            return true;
        case LIT_INT:
            if (ParseIntLiteral(text, out)) return true;
            [[fallthrough]];
        case LIT_FLOAT: {
            double d = ParseFloatLiteral(text);
            // The limit lies below 2^63 (about 9.22e18), so the cast to int64_t stays in range.
            // 3.7 gives 3 and -0.5 gives 0; NaN, infinities and larger values count as unknown.
            if (!std::isfinite(d) || std::fabs(d) >= 9.0e18) return false;
            *out = int64_t(std::trunc(d));
            return true;
        }
        default:
            return false;
    }
}

void CleanIter(AstNode* n, int depth) {
    IterNode& it = n->iter;
    EliminateDeadCodeAt(&it.from, depth + 1);
    EliminateDeadCodeAt(&it.to, depth + 1);
    int64_t from = 0, to = 0;
    // Equal bounds are not an empty range, so 5 to 5 stays. Bounds are compared after truncation:
    // from 3 to 2.9 compares 2 < 3 and the loop goes.
    if (IterBound(it.from, &from) && IterBound(it.to, &to) && to < from) {
        LogInfo("   - iter-statement removed at line %d (empty range)\n", int(n->line));
        FreeAst(it.from);
        FreeAst(it.to);
        FreeAst(it.body);
        // The variable name is a plain string owned by the node, and MakeEmptyBlock frees only the
        // label.
        std::free(it.variable);
        MakeEmptyBlock(n);
        return;
    }
    EliminateDeadCodeAt(&it.body, depth + 1);
}

struct DepthWalk {
    int depth;
};

}  // namespace

void EliminateDeadCodeAt(AstNode** slot, int depth) {
    AstNode* n = slot != nullptr ? *slot : nullptr;
    if (n == nullptr) return;
    if (depth >= MAX_DCE_DEPTH) {
        LogInfo("[DCE] Max depth reached at line %d - skipping subtree\n", int(n->line));
        return;
    }
    switch (n->type) {
        case AST_BLOCK:
            CleanBlock(n, depth);
            break;
        case AST_IF:
            CleanIf(n, depth);
            break;
        case AST_WHILE:
            CleanWhile(n, depth);
            break;
        case AST_FOR:
            CleanFor(n, depth);
            break;
        case AST_ITER:
            CleanIter(n, depth);
            break;
        default: {
            DepthWalk walk = {depth + 1};
            ForEachAstChildSlot(
                n,
                [](AstNode** child, void* cx) {
                    EliminateDeadCodeAt(child, static_cast<DepthWalk*>(cx)->depth);
                },
                &walk);
            break;
        }
    }
}

void EliminateDeadCode(AstNode** rootSlot) { EliminateDeadCodeAt(rootSlot, 0); }

// ---- self-assignments ----

namespace {

struct CompoundRow {
    int32_t op;
    int32_t compound;
};

constexpr CompoundRow kCompounds[] = {
    {TOK_PLUS, TOK_PLUS_ASSIGN},   {TOK_MINUS, TOK_MINUS_ASSIGN},     {TOK_STAR, TOK_STAR_ASSIGN},
    {TOK_SLASH, TOK_SLASH_ASSIGN}, {TOK_PERCENT, TOK_PERCENT_ASSIGN}, {TOK_POWER, TOK_POWER_ASSIGN},
    {TOK_CARET, TOK_CARET_ASSIGN}, {TOK_PIPE, TOK_PIPE_ASSIGN},       {TOK_AMP, TOK_AMP_ASSIGN},
    {TOK_SHL, TOK_SHL_ASSIGN},     {TOK_SHR, TOK_SHR_ASSIGN},         {TOK_USHR, TOK_USHR_ASSIGN},
};

const CompoundRow* FindCompound(int32_t op) {
    for (const CompoundRow& row : kCompounds)
        if (row.op == op) return &row;
    return nullptr;
}

void CanonicalizeWalk(AstNode* node, void*) {
    if (node == nullptr) return;
    // Only a for step and a whole expression statement are offered, so an assignment used as a
    // value, as in y = (x = x + 1), keeps its form.
    if (node->type == AST_FOR) CanonicalizeAssignment(node->forStmt.step);
    if (node->type == AST_EXPR_STMT) CanonicalizeAssignment(node->exprStmt.expression);
    ForEachAstChild(node, CanonicalizeWalk, nullptr);
}

}  // namespace

bool IsLeafNode(const AstNode* n) {
    return n != nullptr && (n->type == AST_LITERAL || n->type == AST_IDENTIFIER);
}

bool IsSameIdentifier(const AstNode* a, const AstNode* b) {
    return a != nullptr && b != nullptr && a->type == AST_IDENTIFIER && b->type == AST_IDENTIFIER &&
           a->identifier.name != nullptr && b->identifier.name != nullptr &&
           std::strcmp(a->identifier.name, b->identifier.name) == 0;
}

void CanonicalizeAssignment(AstNode* node) {
    if (node == nullptr || node->type != AST_ASSIGN || node->assign.op != TOK_ASSIGN) return;
    AstNode* target = node->assign.target;
    AstNode* value = node->assign.value;
    if (target == nullptr || target->type != AST_IDENTIFIER || value == nullptr ||
        value->type != AST_BINARY)
        return;
    const CompoundRow* row = FindCompound(value->binary.op);
    if (row == nullptr) return;
    // Only x = x op y: x = y op x would swap the operands, and a typed local
    // can still hold nil, for which the swapped form joins the texts the other
    // way round (1 + nil is "1null") or names the kinds in the other order.
    AstNode** chosen = nullptr;
    // The right operand must be a literal or a bare name: x = x + f() stays as it is, while x = x
    // - 3 qualifies.
    if (IsSameIdentifier(value->binary.left, target) && IsLeafNode(value->binary.right))
        chosen = &value->binary.right;
    if (chosen == nullptr) return;
    AstNode* operand = *chosen;
    *chosen = nullptr;
    // The operand was detached first, so this frees just the operator and the second copy of the
    // target name. For x = x - 3 the node ends as -= with the value 3.
    FreeAst(value);
    node->assign.op = row->compound;
    node->assign.value = operand;
    node->assign.selfAssign = 1;
}

void CanonicalizeSelfAssignments(AstNode* root) { CanonicalizeWalk(root, nullptr); }

}  // namespace pelkor
