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
    // Both tests must pass: the array bit is set and the upper sixteen bits are all clear. A mask
    // of -1 has every bit set, so it fails the second test and never counts as a known array type.
    return (uint32_t(mask) & TYPE_ARRAY) != 0 && (uint32_t(mask) & 0xFFFF0000u) == 0;
}

// The element-read shortcut: `var x = arr[k]` straight into the new slot.
static bool TryElementReadDecl(Codegen* cg, AstNode* node) {
    // Each refusal returns before the first byte is emitted and before the new name is added, so
    // on false the caller can compile the same declaration the general way from a clean state.
    AstNode* init = node->var.initializer;
    if (init == nullptr || init->type != AST_INDEX || init->index.safeAccess) return false;
    AstNode* array = init->index.object;
    int32_t arraySlot = LocalSlotOf(array, cg->scope);
    if (arraySlot < 0 || !IsArrayMaskWithoutHighBits(array->staticType)) return false;
    int64_t k = -1;
    // A literal index is stored in a single operand byte, hence the limit: `arr[255]` takes the
    // shortcut, while `arr[256]` matches neither form and is refused.
    bool smallIndex = IntLiteralValue(init->index.index, &k) && k >= 0 && k <= 255;
    // An index held in a variable qualifies only if it is typed as an integer and lives in a local
    // slot.
    int32_t indexSlot =
        IsIntTyped(init->index.index) ? LocalSlotOf(init->index.index, cg->scope) : -1;
    if (!smallIndex && indexSlot < 0) return false;
    // The slots are looked up before the new name exists, so `var a = a[0]`
    // reads the older `a`.
    int32_t slot = AddLocal(cg->scope, node->var.name);
    // Four bytes in all: opcode, destination slot, array slot, then either the literal index or
    // the slot holding it. The opcode alone tells how the last byte is read, so the two
    // conditional expressions must stay in step.
    EmitBytes(cg->chunk, smallIndex ? OP_LOCAL_ARR_LC : OP_LOCAL_ARR_LL, uint8_t(slot));
    EmitBytes(cg->chunk, uint8_t(arraySlot), uint8_t(smallIndex ? k : indexSlot));
    return true;
}

void CompileVarDecl(Codegen* cg, AstNode* node) {
    AstNode* init = node->var.initializer;
    int32_t declared = node->var.declaredType;
    if (init != nullptr && init->type == AST_ARRAY && declared != -1 &&
        IsArrayMaskWithoutHighBits(declared) && (uint32_t(declared) & 0xFFBF) != 0) {
        // An array literal with no type of its own, or known only to be an array, takes the
        // declared type. A literal whose type says more keeps it. This has to precede CompileNode,
        // which is handed the same node.
        uint32_t own = uint32_t(init->staticType) & 0xFFFF;
        if (own == 0 || own == TYPE_ARRAY) init->staticType = declared;
    }
    bool global = cg->scope == nullptr || node->var.isGlobal;
    // On true the shortcut has already emitted the read and added the local, so going on would
    // declare the name twice.
    if (!global && TryElementReadDecl(cg, node)) return;
    if (init != nullptr) {
        CompileNode(cg, init);
    } else {
        EmitOp(cg->chunk, OP_NIL);
    }
    if (global) {
        EmitOpU16(cg->chunk, OP_DEFINE_GLOBAL, uint32_t(NameConstant(cg->chunk, node->var.name)));
        return;
    }
    // The name is added only after the initializer is compiled, so in `var a = a + 1` the
    // right-hand side resolves to the older `a`.
    EmitSetLocal(cg->chunk, AddLocal(cg->scope, node->var.name));
}

void CompileConst(Codegen* cg, AstNode* node) {
    AstNode* init = node->constDecl.initializer;
    // A literal goes straight into the constant table and skips OP_MAKE_CONST; other initializers,
    // and a missing one, which becomes nil, are computed on the stack and pass through that
    // instruction.
    if (init != nullptr && init->type == AST_LITERAL) {
        EmitOpU16(cg->chunk, OP_CONSTANT, uint32_t(AddConstant(cg->chunk, LiteralToValue(init))));
    } else {
        if (init != nullptr) {
            CompileNode(cg, init);
        } else {
            EmitOp(cg->chunk, OP_NIL);
        }
        EmitOp(cg->chunk, OP_MAKE_CONST);
    }
    if (cg->scope == nullptr) {
        EmitOpU16(cg->chunk, OP_DEFINE_GLOBAL,
                  uint32_t(NameConstant(cg->chunk, node->constDecl.name)));
        return;
    }
    EmitOpU8(cg->chunk, OP_SET_LOCAL, uint32_t(AddLocal(cg->scope, node->constDecl.name)));
}

// ---- expression statements ----

static bool IsIncDec(const AstNode* node) {
    return node != nullptr && node->type == AST_UNARY &&
           (node->unary.op == TOK_INC || node->unary.op == TOK_DEC);
}

// Whether compiling the node leaves a value on the operand stack.
static bool LeavesValue(const AstNode* node) {
    // Node types not listed fall to the default and count as leaving a value. A new statement type
    // that pushes nothing must be added here, or CompileDiscarded will emit a pop with nothing to
    // match it.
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
            // A named function leaves nothing behind; an anonymous one leaves its function value.
            return node->function.name == nullptr;
        default:
            return true;
    }
}

void CompileDiscarded(Codegen* cg, AstNode* expression) {
    // Increments and decrements go to CompileIncDec and get no pop, so that function has to leave
    // the stack as it found it.
    if (IsIncDec(expression)) {
        CompileIncDec(cg, expression);
        return;
    }
    CompileNode(cg, expression);
    if (LeavesValue(expression)) EmitOp(cg->chunk, OP_POP);
}

void CompileExprStmt(Codegen* cg, AstNode* node) {
    AstNode* expression = node->exprStmt.expression;
    if (expression == nullptr) return;
    if (IsIncDec(expression)) {
        CompileIncDec(cg, expression);
        return;
    }
    CompileNode(cg, expression);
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
    EmitOp(cg->chunk, OP_POP);
}

// ---- if ----

static void PatchAll(Chunk* chunk, SiteList* sites) {
    for (int32_t i = 0; i < sites->count; i++) PatchJump(chunk, sites->items[i]);
    // The list is released once patched, so each site list can be passed here only once.
    FreeSiteList(sites);
}

void CompileIf(Codegen* cg, AstNode* node) {
    SiteList falseSites = {};
    // One condition can produce several jumps to the false side, so they are gathered in a list
    // and patched together once the target is known.
    EmitConditionJump(cg, node->ifStmt.condition, &falseSites, true);
    if (node->ifStmt.thenBranch != nullptr) CompileNode(cg, node->ifStmt.thenBranch);
    if (node->ifStmt.elseBranch != nullptr) {
        // The jump over the else branch is emitted before the false jumps are patched. They
        // therefore land just past it, on the first instruction of the else branch, and not on the
        // jump itself.
        int32_t end = EmitJump(cg->chunk, OP_JUMP);
        PatchAll(cg->chunk, &falseSites);
        CompileNode(cg, node->ifStmt.elseBranch);
        PatchJump(cg->chunk, end);
    } else {
        PatchAll(cg->chunk, &falseSites);
    }
}

// ---- try ----

void CompileTry(Codegen* cg, AstNode* node) {
    // The depth stays raised through both the try and the catch block and drops before the finally
    // block. Exits compiled in the first two count this region among those to leave; exits in the
    // finally block do not.
    if (cg->loop != nullptr) cg->loop->tryDepth++;
    EmitOp(cg->chunk, OP_TRY_BEGIN);
    int32_t catchSite = int32_t(cg->chunk->length);
    // OP_TRY_BEGIN carries five operand bytes: two for the catch offset, one for the catch
    // variable's slot and two for the finally offset. None is known yet, so placeholders hold
    // their places until they are patched below.
    EmitU16(cg->chunk, 0xFFFF);
    EmitByte(cg->chunk, 0);
    int32_t finallySite = int32_t(cg->chunk->length);
    EmitU16(cg->chunk, 0xFFFF);
    if (node->tryStmt.tryBlock != nullptr) CompileNode(cg, node->tryStmt.tryBlock);
    EmitOp(cg->chunk, OP_TRY_END);
    PatchAbsolute(cg->chunk, catchSite, int32_t(cg->chunk->length), ABS_OFFSET);
    EmitOp(cg->chunk, OP_CATCH_BEGIN);
    // Taken before the catch variable is added, so that hiding from this count covers that
    // variable as well as locals declared inside the catch block.
    int32_t before = cg->scope != nullptr ? cg->scope->count : 0;
    // A slot is reserved even when the source names no catch variable, so the slot byte in
    // OP_TRY_BEGIN is filled in either way.
    int32_t slot = AddLocal(
        cg->scope, node->tryStmt.catchVar != nullptr ? node->tryStmt.catchVar : "__rethrow");
    PatchByte(cg->chunk, catchSite + 2, uint8_t(slot));
    if (node->tryStmt.catchBlock != nullptr) CompileNode(cg, node->tryStmt.catchBlock);
    HideLocalsFrom(cg->scope, before);
    EmitOp(cg->chunk, OP_CATCH_END);
    if (cg->loop != nullptr) cg->loop->tryDepth--;
    // The finally markers are emitted even without a finally block, which gives this offset a
    // target in every case.
    PatchAbsolute(cg->chunk, finallySite, int32_t(cg->chunk->length), ABS_OFFSET);
    EmitOp(cg->chunk, OP_FINALLY_BEGIN);
    if (node->tryStmt.finallyBlock != nullptr) CompileNode(cg, node->tryStmt.finallyBlock);
    EmitOp(cg->chunk, OP_FINALLY_END);
}

// ---- exits ----

void CompileBreak(Codegen* cg, AstNode* node) {
    LoopContext* target = nullptr;
    if (node->label != nullptr) {
        // A labelled break looks outward through the enclosing contexts and accepts only loops, so
        // it passes over a `switch` in between.
        for (LoopContext* c = cg->loop; c != nullptr; c = c->parent) {
            if (c->isLoop && SameText(c->label, node->label)) {
                target = c;
                break;
            }
        }
    } else if (cg->loop != nullptr && (cg->loop->isLoop || cg->loop->isSwitch)) {
        // The function's root context takes no breaks: nothing would patch them.
        target = cg->loop;
    }
    if (target == nullptr) {
        LogError("[Compiler] error: 'break' not inside breakable context on line %d.\n",
                 node->line);
        MarkCompileError();
        return;
    }
    // The difference is the number of try regions opened since the target was entered. With a
    // current depth of 3 and a target entered at depth 1, two regions have to be left on the way
    // out.
    EmitLoopExit(cg->chunk, 1, cg->loop->tryDepth - target->tryDepthAtEntry,
                 &target->breakLeaveSites, &target->breakSites);
}

void CompileContinue(Codegen* cg, AstNode* node) {
    LoopContext* target = nullptr;
    for (LoopContext* c = cg->loop; c != nullptr; c = c->parent) {
        // A `switch` context is not a loop, so a `continue` inside one reaches the loop around it.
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
    EmitLoopExit(cg->chunk, 2, cg->loop->tryDepth - target->tryDepthAtEntry,
                 &target->continueLeaveSites, &target->continueSites);
}

void CompileReturn(Codegen* cg, AstNode* node) {
    AstNode* value = node->returnStmt.value;
    int32_t depth = cg->loop != nullptr ? cg->loop->tryDepth : 0;
    // Inside a try region the value is pushed first and OP_TRY_LEAVE takes the place of the return
    // instruction. Its operands are kind 0, the number of regions to leave, and a zero where no
    // jump target is needed. This path also bypasses the shorter return forms below.
    if (depth > 0) {
        if (value != nullptr) {
            CompileNode(cg, value);
        } else {
            EmitOp(cg->chunk, OP_NIL);
        }
        EmitBytes(cg->chunk, OP_TRY_LEAVE, 0);
        EmitByte(cg->chunk, uint8_t(depth));
        EmitU16(cg->chunk, 0);
        return;
    }
    if (value == nullptr) {
        EmitOp(cg->chunk, OP_RETURN_NIL);
        return;
    }
    // Returning a plain local needs no push: the slot is named in the instruction itself.
    int32_t slot = LocalSlotOf(value, cg->scope);
    if (slot >= 0) {
        EmitOpU8(cg->chunk, OP_RETURN_L, uint32_t(slot));
        return;
    }
    CompileNode(cg, value);
    EmitOp(cg->chunk, OP_RETURN);
}

// ---- breakpoint, export, import ----

void CompileBreakpoint(Codegen* cg, AstNode* node) {
    int64_t code = 0;
    if (!IntLiteralValue(node->breakpoint.code, &code)) {
        LogError("[Compiler] Line: %d - break <code> must be integer literal.\n", node->line);
        MarkCompileError();
        return;
    }
    // The code is emitted as a two-byte operand, so 65535 is the largest that fits.
    if (code < 0 || code > 65535) {
        LogError("[Compiler] Line: %d - breakpoint code must be in range [0, 65535].\n",
                 node->line);
        MarkCompileError();
        return;
    }
    EmitOpU16(cg->chunk, OP_BREAKPOINT, uint32_t(code));
}

void CompileExport(Codegen* cg, AstNode* node) {
    const ExportNode* e = &node->exportDecl;
    for (int32_t i = 0; i < e->count; i++) {
        const char* name = e->names[i];
        const char* alias =
            e->aliases != nullptr && e->aliases[i] != nullptr ? e->aliases[i] : name;
        int32_t exported = NameConstant(cg->chunk, alias);
        int32_t local = NameConstant(cg->chunk, name);
        // Each exported name yields one instruction with three operands: the outside name, the
        // inside name and a four-byte type mask, which is 0 when the node carries no types.
        // Without an alias both names are the same.
        EmitOpU16(cg->chunk, OP_EXPORT, uint32_t(exported));
        EmitU16(cg->chunk, uint32_t(local));
        EmitU32(cg->chunk, e->types != nullptr ? uint32_t(e->types[i]) : 0);
    }
}

void CompileImport(Codegen* cg, AstNode* node) {
    const ImportNode* im = &node->importDecl;
    int vm = FindBuiltinModule("VM");
    if (vm < 0) {
        LogError(
            "[Compiler] Internal: builtin module 'VM' is not registered (import on line %d).\n",
            node->line);
        MarkCompileError();
        return;
    }
    // The arguments are pushed in order: module name, version, then the fingerprint if there is
    // one. A missing version is pushed as nil to keep its position, and the call opcode must match
    // the number pushed, two or three.
    EmitOpU16(cg->chunk, OP_CONSTANT, uint32_t(NameConstant(cg->chunk, im->moduleName)));
    int32_t version = im->version != nullptr ? NameConstant(cg->chunk, im->version)
                                             : AddConstant(cg->chunk, NilValue());
    EmitOpU16(cg->chunk, OP_CONSTANT, uint32_t(version));
    if (im->fingerprint != nullptr) {
        EmitOpU16(cg->chunk, OP_CONSTANT, uint32_t(NameConstant(cg->chunk, im->fingerprint)));
        EmitOp(cg->chunk, OP_CALL3_BUILTIN);
    } else {
        EmitOp(cg->chunk, OP_CALL2_BUILTIN);
    }
    EmitBytes(cg->chunk, uint8_t(vm), VM_IMPORT_MEMBER);
    for (int32_t i = 0; i < im->count; i++) {
        const char* name = im->names[i];
        // An empty alias counts as none. Importing `a` as `b` reads property `a` and defines
        // global `b`.
        const char* alias =
            im->aliases != nullptr && im->aliases[i] != nullptr && im->aliases[i][0] != '\0'
                ? im->aliases[i]
                : name;
        // Each name works on its own copy of the call's result, which leaves the original for the
        // next name. The final pop drops that original, also when the list of names is empty and
        // the import only runs the call.
        EmitOp(cg->chunk, OP_DUP);
        EmitOpU16(cg->chunk, OP_GET_PROPERTY, uint32_t(NameConstant(cg->chunk, name)));
        EmitOpU16(cg->chunk, OP_DEFINE_GLOBAL, uint32_t(NameConstant(cg->chunk, alias)));
    }
    EmitOp(cg->chunk, OP_POP);
}

}  // namespace pelkor
