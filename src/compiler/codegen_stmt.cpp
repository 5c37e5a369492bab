// Code generation for the straight-line statements: declarations, expression
// statements, `if`, `try`, the exits (`break`, `continue`, `return`),
// `breakpoint`, `export` and `import`.  Loops and `switch` are in
// codegen_loops.cpp.
#include "compiler/codegen.h"
#include "core/log.h"
#include "core/modules.h"
#include "core/sysmem.h"
#include "frontend/token.h"

namespace pelkor {

// ---- declarations ----

static bool IsArrayMaskWithoutHighBits(int32_t mask) {
    return (uint32_t(mask) & TYPE_ARRAY) != 0 && (uint32_t(mask) & 0xFFFF0000u) == 0;
}

// The element-read shortcut: `var x = arr[k]` straight into the new slot.
static bool TryElementReadDecl(AstNode* node, Chunk* chunk, LocalScope* scope) {
    AstNode* init = node->var.initializer;
    if (init == nullptr || init->type != AST_INDEX || init->index.safeAccess) return false;
    AstNode* array = init->index.object;
    int32_t arraySlot = LocalSlotOf(array, scope);
    if (arraySlot < 0 || !IsArrayMaskWithoutHighBits(array->staticType)) return false;
    int64_t k = -1;
    bool smallIndex = IntLiteralValue(init->index.index, &k) && k >= 0 && k <= 255;
    int32_t indexSlot = IsIntTyped(init->index.index) ? LocalSlotOf(init->index.index, scope) : -1;
    if (!smallIndex && indexSlot < 0) return false;
    // The slots are looked up before the new name exists, so `var a = a[0]`
    // reads the older `a`.
    int32_t slot = AddLocal(scope, node->var.name);
    EmitBytes(chunk, smallIndex ? OP_LOCAL_ARR_LC : OP_LOCAL_ARR_LL, uint8_t(slot));
    EmitBytes(chunk, uint8_t(arraySlot), uint8_t(smallIndex ? k : indexSlot));
    return true;
}

void CompileVarDecl(AstNode* node, Chunk* chunk, LocalScope* scope, LoopContext* loop,
                    const char* src) {
    AstNode* init = node->var.initializer;
    int32_t declared = node->var.declaredType;
    if (init != nullptr && init->type == AST_ARRAY && declared != -1 &&
        IsArrayMaskWithoutHighBits(declared) && (uint32_t(declared) & 0xFFBF) != 0) {
        uint32_t own = uint32_t(init->staticType) & 0xFFFF;
        if (own == 0 || own == TYPE_ARRAY) init->staticType = declared;
    }
    bool global = scope == nullptr || node->var.isGlobal;
    if (!global && TryElementReadDecl(node, chunk, scope)) return;
    if (init != nullptr) {
        CompileNode(init, chunk, scope, loop, src);
    } else {
        EmitOp(chunk, OP_NIL);
    }
    if (global) {
        EmitOpU16(chunk, OP_DEFINE_GLOBAL, uint32_t(NameConstant(chunk, node->var.name)));
        return;
    }
    EmitSetLocal(chunk, AddLocal(scope, node->var.name));
}

void CompileConst(AstNode* node, Chunk* chunk, LocalScope* scope, LoopContext* loop,
                  const char* src) {
    AstNode* init = node->constDecl.initializer;
    if (init != nullptr && init->type == AST_LITERAL) {
        EmitOpU16(chunk, OP_CONSTANT, uint32_t(AddConstant(chunk, LiteralToValue(init))));
    } else {
        if (init != nullptr) {
            CompileNode(init, chunk, scope, loop, src);
        } else {
            EmitOp(chunk, OP_NIL);
        }
        EmitOp(chunk, OP_MAKE_CONST);
    }
    if (scope == nullptr) {
        EmitOpU16(chunk, OP_DEFINE_GLOBAL, uint32_t(NameConstant(chunk, node->constDecl.name)));
        return;
    }
    EmitOpU8(chunk, OP_SET_LOCAL, uint32_t(AddLocal(scope, node->constDecl.name)));
}

// ---- expression statements ----

static bool IsIncDec(const AstNode* node) {
    return node != nullptr && node->type == AST_UNARY &&
           (node->unary.op == TOK_INC || node->unary.op == TOK_DEC);
}

// Whether compiling the node leaves a value on the operand stack.
static bool LeavesValue(const AstNode* node) {
    switch (node->type) {
        case AST_VAR:
        case AST_RETURN:
        case AST_CONST:
        case AST_BLOCK:
        case AST_EXPR_STMT:
        case AST_IF:
        case AST_WHILE:
        case AST_FOR:
        case AST_FOREACH:
        case AST_ITER:
        case AST_SWITCH:
        case AST_TRY:
        case AST_BREAK:
        case AST_CONTINUE:
        case AST_THROW:
        case AST_IMPORT:
        case AST_EXPORT:
        case AST_BREAKPOINT:
        case AST_CLASS:
        case AST_ENUM:
            return false;
        case AST_ASSIGN:
            return node->assign.valueUsed != 0;
        // An await that already drops its result must not be popped twice.
        case AST_AWAIT:
            return node->await.discard == 0;
        case AST_FUNCTION:
            return node->function.name == nullptr;
        default:
            return true;
    }
}

void CompileDiscarded(AstNode* expression, Chunk* chunk, LocalScope* scope, LoopContext* loop,
                      const char* src) {
    if (IsIncDec(expression)) {
        CompileIncDec(expression, chunk, scope, loop, src);
        return;
    }
    CompileNode(expression, chunk, scope, loop, src);
    if (LeavesValue(expression)) EmitOp(chunk, OP_POP);
}

void CompileExprStmt(AstNode* node, Chunk* chunk, LocalScope* scope, LoopContext* loop,
                     const char* src) {
    AstNode* expression = node->exprStmt.expression;
    if (expression == nullptr) return;
    if (IsIncDec(expression)) {
        CompileIncDec(expression, chunk, scope, loop, src);
        return;
    }
    CompileNode(expression, chunk, scope, loop, src);
    switch (expression->type) {
        case AST_VAR:
        case AST_RETURN:
        case AST_CONST:
        case AST_ASSIGN:
            return;
        case AST_AWAIT:
            if (expression->await.discard) return;
            break;
        default:
            break;
    }
    EmitOp(chunk, OP_POP);
}

// ---- if ----

static void PatchAll(Chunk* chunk, SiteList* sites) {
    for (int32_t i = 0; i < sites->count; i++) PatchJump(chunk, sites->items[i]);
    FreeSiteList(sites);
}

void CompileIf(AstNode* node, Chunk* chunk, LocalScope* scope, LoopContext* loop, const char* src) {
    SiteList falseSites = {};
    EmitConditionJump(node->ifStmt.condition, chunk, scope, loop, src, &falseSites, true);
    if (node->ifStmt.thenBranch != nullptr)
        CompileNode(node->ifStmt.thenBranch, chunk, scope, loop, src);
    if (node->ifStmt.elseBranch != nullptr) {
        int32_t end = EmitJump(chunk, OP_JUMP);
        PatchAll(chunk, &falseSites);
        CompileNode(node->ifStmt.elseBranch, chunk, scope, loop, src);
        PatchJump(chunk, end);
    } else {
        PatchAll(chunk, &falseSites);
    }
}

// ---- try ----

void CompileTry(AstNode* node, Chunk* chunk, LocalScope* scope, LoopContext* loop,
                const char* src) {
    if (loop != nullptr) loop->tryDepth++;
    EmitOp(chunk, OP_TRY_BEGIN);
    int32_t catchSite = int32_t(chunk->length);
    EmitU16(chunk, 0xFFFF);
    EmitByte(chunk, 0);
    int32_t finallySite = int32_t(chunk->length);
    EmitU16(chunk, 0xFFFF);
    if (node->tryStmt.tryBlock != nullptr)
        CompileNode(node->tryStmt.tryBlock, chunk, scope, loop, src);
    EmitOp(chunk, OP_TRY_END);
    PatchAbsolute(chunk, catchSite, int32_t(chunk->length), ABS_OFFSET);
    EmitOp(chunk, OP_CATCH_BEGIN);
    int32_t before = scope != nullptr ? scope->count : 0;
    int32_t slot =
        AddLocal(scope, node->tryStmt.catchVar != nullptr ? node->tryStmt.catchVar : "__rethrow");
    PatchByte(chunk, catchSite + 2, uint8_t(slot));
    if (node->tryStmt.catchBlock != nullptr)
        CompileNode(node->tryStmt.catchBlock, chunk, scope, loop, src);
    HideLocalsFrom(scope, before);
    EmitOp(chunk, OP_CATCH_END);
    if (loop != nullptr) loop->tryDepth--;
    PatchAbsolute(chunk, finallySite, int32_t(chunk->length), ABS_OFFSET);
    EmitOp(chunk, OP_FINALLY_BEGIN);
    if (node->tryStmt.finallyBlock != nullptr)
        CompileNode(node->tryStmt.finallyBlock, chunk, scope, loop, src);
    EmitOp(chunk, OP_FINALLY_END);
}

// ---- exits ----

void CompileBreak(AstNode* node, Chunk* chunk, LocalScope*, LoopContext* loop, const char*) {
    LoopContext* target = nullptr;
    if (node->label != nullptr) {
        for (LoopContext* c = loop; c != nullptr; c = c->parent) {
            if (c->isLoop && SameText(c->label, node->label)) {
                target = c;
                break;
            }
        }
    } else if (loop != nullptr && (loop->isLoop || loop->isSwitch)) {
        // The function's root context takes no breaks: nothing would patch them.
        target = loop;
    }
    if (target == nullptr) {
        LogError("[Compiler] error: 'break' not inside breakable context on line %d.\n",
                 node->line);
        MarkCompileError();
        return;
    }
    EmitLoopExit(chunk, 1, loop->tryDepth - target->tryDepthAtEntry, &target->breakLeaveSites,
                 &target->breakSites);
}

void CompileContinue(AstNode* node, Chunk* chunk, LocalScope*, LoopContext* loop, const char*) {
    LoopContext* target = nullptr;
    for (LoopContext* c = loop; c != nullptr; c = c->parent) {
        if (c->isLoop && (node->label == nullptr || SameText(c->label, node->label))) {
            target = c;
            break;
        }
    }
    if (target == nullptr) {
        LogError("[Compiler]: `continue` not in loop on line %d.\n", node->line);
        MarkCompileError();
        return;
    }
    EmitLoopExit(chunk, 2, loop->tryDepth - target->tryDepthAtEntry, &target->continueLeaveSites,
                 &target->continueSites);
}

void CompileReturn(AstNode* node, Chunk* chunk, LocalScope* scope, LoopContext* loop,
                   const char* src) {
    AstNode* value = node->returnStmt.value;
    int32_t depth = loop != nullptr ? loop->tryDepth : 0;
    if (depth > 0) {
        if (value != nullptr) {
            CompileNode(value, chunk, scope, loop, src);
        } else {
            EmitOp(chunk, OP_NIL);
        }
        EmitBytes(chunk, OP_TRY_LEAVE, 0);
        EmitByte(chunk, uint8_t(depth));
        EmitU16(chunk, 0);
        return;
    }
    if (value == nullptr) {
        EmitOp(chunk, OP_RETURN_NIL);
        return;
    }
    int32_t slot = LocalSlotOf(value, scope);
    if (slot >= 0) {
        EmitOpU8(chunk, OP_RETURN_L, uint32_t(slot));
        return;
    }
    CompileNode(value, chunk, scope, loop, src);
    EmitOp(chunk, OP_RETURN);
}

// ---- breakpoint, export, import ----

void CompileBreakpoint(AstNode* node, Chunk* chunk, LocalScope*, LoopContext*, const char*) {
    int64_t code = 0;
    if (!IntLiteralValue(node->breakpoint.code, &code)) {
        LogError("[Compiler] Line: %d - break <code> must be integer literal.\n", node->line);
        MarkCompileError();
        return;
    }
    if (code < 0 || code > 65535) {
        LogError("[Compiler] Line: %d - breakpoint code must be in range [0, 65535].\n",
                 node->line);
        MarkCompileError();
        return;
    }
    EmitOpU16(chunk, OP_BREAKPOINT, uint32_t(code));
}

void CompileExport(AstNode* node, Chunk* chunk, LocalScope*, LoopContext*, const char*) {
    const ExportNode* e = &node->exportDecl;
    for (int32_t i = 0; i < e->count; i++) {
        const char* name = e->names[i];
        const char* alias =
            e->aliases != nullptr && e->aliases[i] != nullptr ? e->aliases[i] : name;
        int32_t exported = NameConstant(chunk, alias);
        int32_t local = NameConstant(chunk, name);
        EmitOpU16(chunk, OP_EXPORT, uint32_t(exported));
        EmitU16(chunk, uint32_t(local));
        EmitU32(chunk, e->types != nullptr ? uint32_t(e->types[i]) : 0);
    }
}

void CompileImport(AstNode* node, Chunk* chunk, LocalScope*, LoopContext*, const char*) {
    const ImportNode* im = &node->importDecl;
    int vm = FindBuiltinModule("VM");
    if (vm < 0) {
        LogError(
            "[Compiler] Internal: builtin module 'VM' is not registered (import on line %d).\n",
            node->line);
        MarkCompileError();
        return;
    }
    EmitOpU16(chunk, OP_CONSTANT, uint32_t(NameConstant(chunk, im->moduleName)));
    int32_t version =
        im->version != nullptr ? NameConstant(chunk, im->version) : AddConstant(chunk, NilValue());
    EmitOpU16(chunk, OP_CONSTANT, uint32_t(version));
    if (im->fingerprint != nullptr) {
        EmitOpU16(chunk, OP_CONSTANT, uint32_t(NameConstant(chunk, im->fingerprint)));
        EmitOp(chunk, OP_CALL3_BUILTIN);
    } else {
        EmitOp(chunk, OP_CALL2_BUILTIN);
    }
    EmitBytes(chunk, uint8_t(vm), VM_IMPORT_MEMBER);
    for (int32_t i = 0; i < im->count; i++) {
        const char* name = im->names[i];
        const char* alias =
            im->aliases != nullptr && im->aliases[i] != nullptr && im->aliases[i][0] != '\0'
                ? im->aliases[i]
                : name;
        EmitOp(chunk, OP_DUP);
        EmitOpU16(chunk, OP_GET_PROPERTY, uint32_t(NameConstant(chunk, name)));
        EmitOpU16(chunk, OP_DEFINE_GLOBAL, uint32_t(NameConstant(chunk, alias)));
    }
    EmitOp(chunk, OP_POP);
}

}  // namespace pelkor
