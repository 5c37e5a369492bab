// Lowering of statements: declarations, return, conditionals, the four loop
// forms, switch, break and continue, expression statements and assignments.
#include <cstdlib>
#include <cstring>

#include "frontend/token.h"
#include "jit/ir.h"
#include "jit/lower.h"

namespace pelkor {

namespace {

// Declared ahead of its definition because LowerIter uses it to decide whether its variable starts
// from a known value >= 0.
bool IsNonNegativeIntLiteral(const AstNode* node);
int32_t NonNegativeForCounter(AstNode* node, const LocalScope* scope);
bool IsModifiedIn(AstNode* tree, const char* name);

// The return kinds for which LowerReturn has to think about references: such a result must be a
// fresh object, an owned local handed over, or a borrowed one that gets its own retain. Ints,
// floats, chars and bools need none of that.
constexpr uint32_t kObjectResult = TYPE_STRING | TYPE_ARRAY | TYPE_BLOCK | TYPE_INSTANCE;

// These are the initialisers whose result LowerDeclaration accepts only into a slot tracked as
// owned. A new kind of allocating expression has to be listed here, or its declaration takes the
// path for plain values and skips the ownership check.
bool IsAllocatingInitialiser(AstNode* init) {
    return IsAllocatingBuiltinCall(init) || IsStringConcat(init) || IsObjectReturningCall(init) ||
           IsConstructorlessNew(init) || IsTypedArrayLiteral(init);
}

// typed is a register in the low eight bits plus JIT_FLOAT_FLAG when the value is a float. A
// conversion is emitted even if the value already sits in the slot: a float in register 5 going to
// int slot 5 still needs JIT_F2I. Only a value of the same class in the same register costs no
// instruction.
void MoveInto(Chunk* chunk, int32_t slot, int32_t typed, bool floatLocal) {
    int32_t r = typed & 0xFF;
    bool floatValue = (typed & JIT_FLOAT_FLAG) != 0;
    if (floatLocal && !floatValue) {
        EmitOp2(chunk, JIT_I2F, slot, r);
    } else if (!floatLocal && floatValue) {
        EmitOp2(chunk, JIT_F2I, slot, r);
    } else if (r != slot) {
        EmitOp2(chunk, floatLocal ? JIT_FMOV : JIT_MOV, slot, r);
    }
}

void LowerDeclaration(AstNode* node, Chunk* chunk, const LocalScope* scope, int32_t first) {
    bool isVar = node->type == AST_VAR;
    const char* name = isVar ? node->var.name : node->constDecl.name;
    // The optional bit is stripped first, so that an optional float still compares equal to
    // TYPE_FLOAT below and a bare optional counts as undeclared (0).
    uint32_t declared = uint32_t(isVar ? node->var.declaredType : node->constDecl.declaredType) &
                        ~uint32_t(PARAM_OPTIONAL);
    AstNode* init = isVar ? node->var.initializer : node->constDecl.initializer;
    int32_t s = FindLocalSlot(scope, name);
    if (s < 0) {
        JitRefuse(isVar ? "var declaration without a local slot"
                        : "const declaration without a local slot");
        return;
    }
    // Slots from JIT_MAX_VREGS on have no tracking entry, so info is null for them and each use
    // below has to test it.
    JitSlotInfo* info = s < JIT_MAX_VREGS ? &g_jitLowering.slots[s] : nullptr;
    if (init == nullptr) {
        // With no value to infer from, the slot's class comes from the declared type alone. Later
        // assignments read isFloat to choose between the int and the float instructions.
        if (info != nullptr) info->isFloat = declared == TYPE_FLOAT;
        return;
    }
    int32_t counter = first;
    if (isVar) {
        const char* newClass = ConstructorlessNewClass(init);
        // The class recorded for the slot below is fixed at the declaration. An assignment
        // elsewhere in the function body could put another object there, and field accesses
        // resolved from that class would then be wrong.
        if (newClass != nullptr && IsAssignedInBody(g_jitLowering.function->function.body, name))
            JitRefuse("new-pinned local is reassigned");
        if (IsAllocatingInitialiser(init)) {
            if (info == nullptr || !info->owned) {
                JitRefuse("allocating local not tracked as owned");
            } else {
                // A declaration inside a loop body runs again on each pass, so what the slot still
                // holds from the pass before is released ahead of the new allocation.
                EmitReleaseLocal(chunk, s, &counter);
                // The permission covers this initialiser only. It is taken back right after the
                // expression is lowered, so that an allocation in a later expression is not let
                // through by accident.
                g_jitLowering.allocationAllowed = 1;
                info->className = newClass;
                if (IsAllocatingBuiltinCall(init) && init->call.argCount >= 2 &&
                    (StaticMask(init) & TYPE_BLOCK)) {
                    int64_t width = 0;
                    // The element width is known at compile time only when the second argument is
                    // a literal 1, 2, 4 or 8. An argument of 4 gives blockWidth 4, while a
                    // variable or a literal 3 records nothing here.
                    AstNode* second = init->call.args[1];
                    if (IsLiteralOfKind(second, LIT_INT) && IntLiteralValue(second, &width) &&
                        (width == 1 || width == 2 || width == 4 || width == 8))
                        info->blockWidth = uint8_t(width);
                }
            }
        } else if (info != nullptr && info->owned) {
            // An owned slot is released by the return code and by redeclarations, so a plain value
            // placed in it would be treated there as a reference.
            JitRefuse("block local shares a slot with an owned buffer");
        }
    }
    int32_t r = LowerTypedExpr(init, chunk, scope, &counter);
    g_jitLowering.allocationAllowed = 0;
    // A declared type wins over the value's own. An undeclared local takes the class of its
    // initialiser, so 1.5 makes it a float, while a local declared int with the same value stays
    // int and MoveInto converts the value.
    bool isFloat = declared == TYPE_FLOAT || (declared == 0 && (r & JIT_FLOAT_FLAG) != 0);
    if (info != nullptr) info->isFloat = isFloat;
    // The move uses the class just recorded, so the register contents and slots[s].isFloat agree
    // for whatever is lowered next.
    MoveInto(chunk, s, r, isFloat);
}

// The end of a return: the owned locals but `kept` released, then the value.
void EmitReturnOf(Chunk* chunk, int32_t reg, int32_t kept, int32_t* counter) {
    // The releases have to precede JIT_RET, as nothing after it runs on this path. The local in
    // kept is left out because its reference passes to the caller; -1 releases them all.
    EmitReleaseOwnedLocals(chunk, counter, kept);
    EmitIrByte(chunk, JIT_RET);
    EmitIrReg(chunk, reg);
    // Records where the code stood after the latest return. LowerReturn does the same on its nil
    // path, so both kinds of return must keep this up to date.
    g_jitLowering.endOfLastReturn = chunk->irLength;
}

void LowerReturn(AstNode* node, Chunk* chunk, const LocalScope* scope, int32_t first) {
    int32_t counter = first;
    AstNode* v = node->returnStmt.value;
    JitLoweringState* st = &g_jitLowering;
    if (v == nullptr) {
        EmitReleaseOwnedLocals(chunk, &counter, -1);
        EmitIrByte(chunk, JIT_RET_NIL);
        st->endOfLastReturn = chunk->irLength;
        return;
    }
    // Returning an owned local hands its reference over: it is left out of the releases and gets
    // no retain. For any other value kept stays -1.
    int32_t kept = -1;
    if (st->hasOwnedLocals && v->type == AST_IDENTIFIER) {
        int32_t slot = FindLocalSlot(scope, v->identifier.name);
        if (slot >= 0 && slot < JIT_MAX_VREGS && st->slots[slot].owned) kept = slot;
    }
    if (IsLiteralOfKind(v, LIT_STRING) && st->returnMask == TYPE_STRING) {
        int32_t t = EmitStringConstant(chunk, v->literal.text, &counter);
        // The string constant is not the function's to give away, so the caller gets a reference
        // of its own. The retain is an argument of EmitReturnOf and is therefore emitted before
        // the releases and the return.
        EmitReturnOf(chunk, EmitRetain(chunk, t, &counter), -1, &counter);
        return;
    }
    // A fresh result already carries the reference that the caller will own, so it needs neither
    // the retain below nor the borrowed-object check.
    bool fresh = IsStringConcat(v) || IsAllocatingBuiltinCall(v) || IsObjectReturningCall(v);
    bool objectResult = (st->returnMask & kObjectResult) != 0;
    if (fresh) {
        st->allocationAllowed = 1;
    } else if (kept == -1 && st->hasOwnedLocals && objectResult) {
        JitRefuse(
            "returning a borrowed object from a function that allocates (alias could "
            "outlive its release)");
    }
    // Set only when the returned value itself is a call, and cleared straight after the lowering
    // so that calls in later statements are not taken for tail calls.
    if (v->type == AST_CALL) st->tailPosition = 1;
    int32_t r = LowerExpressionToIr(v, chunk, scope, &counter);
    st->tailPosition = 0;
    st->allocationAllowed = 0;
    bool isFloat = IsFloatExpr(v, scope);
    // The two directions are not alike: an int result of a float function is converted, but a
    // float result of a non-float function is refused rather than truncated.
    if (!st->returnsFloat && isFloat) {
        JitRefuse("float value returned from a non-float function");
    } else if (st->returnsFloat) {
        r = EnsureFloatReg(r | (isFloat ? JIT_FLOAT_FLAG : 0), chunk, &counter);
    }
    // A borrowed object, such as one read from a parameter, still belongs to its holder. Without
    // this retain the caller would release a reference that was never counted for it.
    if (kept == -1 && !fresh && objectResult) r = EmitRetain(chunk, r, &counter);
    EmitReturnOf(chunk, r, kept, &counter);
}

// The false jump lands on the else branch, or just past the then branch when there is no else.
// With an else, the then branch ends in a second jump that skips it.
void LowerIf(AstNode* node, Chunk* chunk, const LocalScope* scope, int32_t first) {
    int32_t counter = first;
    CheckScalarCondition(node->ifStmt.condition, "float if-condition", scope);
    uint32_t p = LowerFalseJump(node->ifStmt.condition, chunk, scope, &counter);
    // Both branches start from first again and not from counter: once the jump is decided the
    // condition's temporaries are dead, and only one branch runs.
    LowerBody(node->ifStmt.thenBranch, chunk, scope, first);
    if (node->ifStmt.elseBranch == nullptr) {
        PatchIrJump(chunk, p);
        return;
    }
    uint32_t j = EmitIrJump(chunk);
    // The false jump must be patched after the jump over the else has been emitted. Patched
    // earlier, a false condition would land on that jump and skip the else branch.
    PatchIrJump(chunk, p);
    LowerBody(node->ifStmt.elseBranch, chunk, scope, first);
    PatchIrJump(chunk, j);
}

// Links a context into the chain of enclosing targets that LowerBreakContinue searches. Kind 1
// marks a loop and kind 0 a switch. The context lives in the caller's frame, so each push needs
// its PopLoop before the caller returns.
void PushLoop(JitLoopContext* context, const char* label, int32_t kind) {
    *context = {};
    context->enclosing = g_jitLowering.loops;
    context->label = label;
    context->kind = kind;
    g_jitLowering.loops = context;
}

void PopLoop(Chunk* chunk, JitLoopContext* context) {
    // Breaks are patched to the current end of the code, so this has to come after the backward
    // jump of the loop or the last statement of the switch. Continues are not patched here: the
    // loop lowering has done that at its own step point.
    PatchJumpList(chunk, &context->breaks);
    std::free(context->continues.sites);
    context->continues = {};
    g_jitLowering.loops = context->enclosing;
}

void LowerWhile(AstNode* node, Chunk* chunk, const LocalScope* scope, int32_t first) {
    if (node->whileStmt.isDoWhile) {
        JitRefuse("do-while loop");
        return;
    }
    JitLoopContext loop;
    PushLoop(&loop, node->label, 1);
    // h starts at first and is moved up by the registers that hoisting takes. The condition and
    // the body must start from h, or their temporaries would overwrite the hoisted values on the
    // first pass.
    int32_t h = first;
    JitHoistRecord hoist = {};
    HoistLoopBlocks(node->whileStmt.body, chunk, scope, &h, &hoist);
    // Taken after the hoisting code, so that this code runs once on entry and the backward jump
    // does not repeat it.
    uint32_t top = chunk->irLength;
    // A constant true condition emits no test at all. Such a loop is left only by a break, a
    // return or a jump to an outer loop, and there is no exit jump to patch.
    bool hasExit = !IsConstantTrue(node->whileStmt.condition);
    uint32_t exit = 0;
    if (hasExit) {
        int32_t counter = h;
        CheckScalarCondition(node->whileStmt.condition, "float while-condition", scope);
        exit = LowerFalseJump(node->whileStmt.condition, chunk, scope, &counter);
    }
    LowerBody(node->whileStmt.body, chunk, scope, h);
    // A continue lands on the backward jump, which leads to the condition at top, so the test is
    // made again before the next pass.
    PatchJumpList(chunk, &loop.continues);
    EmitIrLoop(chunk, top);
    if (hasExit) PatchIrJump(chunk, exit);
    PopLoop(chunk, &loop);
    RestoreHoistedBlocks(&hoist);
}

void LowerFor(AstNode* node, Chunk* chunk, const LocalScope* scope, int32_t first) {
    if (node->forStmt.init != nullptr) LowerStatementToIr(node->forStmt.init, chunk, scope, first);
    // Must follow the lowering of the initialiser: the check reads slots[].isFloat, which
    // LowerDeclaration has only then set for the counter.
    const int32_t counterSlot = NonNegativeForCounter(node, scope);
    const uint8_t wasNonNegative =
        counterSlot >= 0 ? g_jitLowering.slots[counterSlot].nonNegative : 0;
    // Set before the condition is lowered, so that the condition, the body and the step can all
    // use the fact. The former value is put back at the end because it holds for this loop only.
    if (counterSlot >= 0) g_jitLowering.slots[counterSlot].nonNegative = 1;
    JitLoopContext loop;
    PushLoop(&loop, node->label, 1);
    uint32_t top = chunk->irLength;
    // A for loop without a condition has no exit jump, like a while loop on a constant true.
    bool hasExit = node->forStmt.condition != nullptr;
    uint32_t exit = 0;
    if (hasExit) {
        int32_t counter = first;
        CheckScalarCondition(node->forStmt.condition, "float for-condition", scope);
        exit = LowerFalseJump(node->forStmt.condition, chunk, scope, &counter);
    }
    LowerBody(node->forStmt.body, chunk, scope, first);
    // Continues are patched before the step is emitted, so a continue still runs the step. Patched
    // after it, a loop counting with i++ would repeat the same i.
    PatchJumpList(chunk, &loop.continues);
    if (node->forStmt.step != nullptr) LowerStatementToIr(node->forStmt.step, chunk, scope, first);
    EmitIrLoop(chunk, top);
    if (hasExit) PatchIrJump(chunk, exit);
    PopLoop(chunk, &loop);
    if (counterSlot >= 0) g_jitLowering.slots[counterSlot].nonNegative = wasNonNegative;
}

void LowerForeach(AstNode* node, Chunk* chunk, const LocalScope* scope, int32_t first) {
    int32_t v = FindLocalSlot(scope, node->foreach.firstVar);
    if (v < 0) {
        JitRefuse("foreach variable without a local slot");
        return;
    }
    // The low 16 bits of the mask hold the kinds, with TYPE_ARRAY beside those of its elements;
    // taking that bit away leaves the element kinds. An array of int or float mixed has two bits
    // left, equals none of the single kinds below and is refused.
    uint32_t m = StaticMask(node->foreach.iterable);
    uint8_t load = JIT_LOAD_ARR;
    uint32_t e = m & 0xFFFFu & ~uint32_t(TYPE_ARRAY);
    if (!(m & TYPE_ARRAY)) {
        if (m != TYPE_STRING) JitRefuse("foreach over a non-array iterable");
        // A refusal does not end this method, so load and e still get usable values and the
        // lowering below runs on consistent input.
        load = JIT_LOAD_STR;
        e = 0;
    } else if (e == 0) {
        JitRefuse("foreach over an array of unknown element type");
    } else if (e == TYPE_FLOAT) {
        load = JIT_LOAD_FARR;
    } else if (e == TYPE_INT) {
        load = JIT_LOAD_IARR;
    } else if (e != TYPE_CHAR && e != TYPE_BOOL) {
        // Heap elements would be read as integers.
        JitRefuse("foreach over an array whose elements are not int/float/char/bool");
    } else {
        // A gap left by a store past the end holds nil, which the variable
        // could not hold untagged.
        JitRefuse("foreach over a char/bool array (a gap holds nil)");
    }
    if (v < JIT_MAX_VREGS) g_jitLowering.slots[v].isFloat = e == TYPE_FLOAT;
    // Three registers stay reserved for the whole loop: the iterable, the hidden index and the
    // length. With first = 6 they are 6, 7 and 8, and the body's temporaries start at 9.
    int32_t a = first, i = a + 1, n = a + 2;
    int32_t x = -1;
    if (node->foreach.secondVar != nullptr && node->foreach.secondVar[0] != '\0') {
        x = FindLocalSlot(scope, node->foreach.secondVar);
        if (x >= 0 && x < JIT_MAX_VREGS) g_jitLowering.slots[x].isFloat = 0;
    }
    int32_t counter = a + 3;
    int32_t r = LowerExpressionToIr(node->foreach.iterable, chunk, scope, &counter);
    // The iterable is copied into its own register, so that a body assigning another array to the
    // same variable does not change what is being walked.
    if (r != a) EmitOp2(chunk, JIT_MOV, a, r);
    EmitImm8(chunk, i, 0);
    // The second variable is a copy of the hidden index. A body that writes to it does not disturb
    // the walk, as the next pass copies the index again.
    if (x >= 0) EmitOp2(chunk, JIT_MOV, x, i);
    EmitOp2(chunk, JIT_LEN, n, a);
    // The test is made once before the loop and then at its bottom, which saves a jump per pass.
    // EmitCmpJump jumps when the comparison fails: an empty array gives 0 < 0, so the body is
    // skipped.
    uint32_t exit = EmitCmpJump(chunk, JIT_CMP_JUMP, i, n, JIT_LT);
    uint32_t top = chunk->irLength;
    EmitOp3(chunk, load, v, a, i);
    JitLoopContext loop;
    PushLoop(&loop, node->label, 1);
    LowerBody(node->foreach.body, chunk, scope, a + 3);
    // A continue must land on the increment. Sent to top instead, it would load the same element
    // again without end.
    PatchJumpList(chunk, &loop.continues);
    EmitOp4(chunk, JIT_ARITH_IMM8, i, JIT_ADD, i, 1);
    if (x >= 0) EmitOp2(chunk, JIT_MOV, x, i);
    // Jumps back to the load while the index is below the length: for three elements the body runs
    // with 0, 1 and 2, and the test fails at 3.
    EmitCmpLoop(chunk, i, n, JIT_LT, top);
    PatchIrJump(chunk, exit);
    PopLoop(chunk, &loop);
}

void LowerIter(AstNode* node, Chunk* chunk, const LocalScope* scope, int32_t first) {
    int32_t v = FindLocalSlot(scope, node->iter.variable);
    if (v < 0) {
        JitRefuse("iter variable without a local slot");
        return;
    }
    if (IsFloatExpr(node->iter.from, scope) || IsFloatExpr(node->iter.to, scope))
        JitRefuse("iter with float bounds");
    if (v < JIT_MAX_VREGS) g_jitLowering.slots[v].isFloat = 0;
    // b holds the upper bound for the whole loop, and hoisting takes its registers from b + 1 on,
    // so the body may use neither as a temporary.
    int32_t b = first;
    int32_t h = b + 1;
    JitHoistRecord hoist = {};
    HoistLoopBlocks(node->iter.body, chunk, scope, &h, &hoist);
    int32_t counter = h;
    int32_t f = LowerExpressionToIr(node->iter.from, chunk, scope, &counter);
    if (f != v) EmitOp2(chunk, JIT_MOV, v, f);
    // The start value is already in the variable's own slot, so its temporaries can be reused for
    // the bound.
    counter = h;
    int32_t t = LowerExpressionToIr(node->iter.to, chunk, scope, &counter);
    // The bound is evaluated once and kept in a register of its own, so a body that changes a
    // variable used in it does not change the number of passes.
    if (t != b) EmitOp2(chunk, JIT_MOV, b, t);
    // JIT_LE makes the upper bound inclusive: from 2 to 5 runs the body for 2, 3, 4 and 5, and
    // from 3 to 2 fails this first test and runs it not at all.
    uint32_t exit = EmitCmpJump(chunk, JIT_CMP_JUMP, v, b, JIT_LE);
    uint32_t top = chunk->irLength;
    JitLoopContext loop;
    PushLoop(&loop, node->label, 1);
    // From a literal >= 0, stepped only by the loop: never negative inside it.
    const bool counted = v < JIT_MAX_VREGS && IsNonNegativeIntLiteral(node->iter.from) &&
                         !IsModifiedIn(node->iter.body, node->iter.variable);
    // The slot's flag may already be set by an enclosing loop, so its old value is restored after
    // the body rather than cleared.
    const uint8_t wasNonNegative = v < JIT_MAX_VREGS ? g_jitLowering.slots[v].nonNegative : 0;
    if (counted) g_jitLowering.slots[v].nonNegative = 1;
    LowerBody(node->iter.body, chunk, scope, h);
    if (counted) g_jitLowering.slots[v].nonNegative = wasNonNegative;
    PatchJumpList(chunk, &loop.continues);
    // The step works on the variable itself and not on a hidden copy as in LowerForeach, so a
    // write to it in the body changes the iteration. That is why counted asks for an unmodified
    // variable.
    EmitOp4(chunk, JIT_ARITH_IMM8, v, JIT_ADD, v, 1);
    EmitCmpLoop(chunk, v, b, JIT_LE, top);
    PatchIrJump(chunk, exit);
    PopLoop(chunk, &loop);
    RestoreHoistedBlocks(&hoist);
}

void LowerBreakContinue(AstNode* node, Chunk* chunk, bool isBreak) {
    const char* label = node->label;
    // Searches from the innermost target outwards. A continue inside a switch inside a while
    // passes over the switch (kind 0) and takes the while; a plain break in the same place stops
    // at the switch.
    for (JitLoopContext* c = g_jitLowering.loops; c != nullptr; c = c->enclosing) {
        // An unlabelled break also leaves a switch; continue and a label name only loops.
        const bool named =
            label != nullptr && c->label != nullptr && std::strcmp(c->label, label) == 0;
        const bool match =
            (isBreak && label == nullptr) || (c->kind == 1 && (label == nullptr || named));
        if (!match) continue;
        uint32_t site = EmitIrJump(chunk);
        // The jump's target is not known yet, so only its site is noted. PopLoop patches the
        // breaks, and the loop's own lowering patches the continues before its step.
        AppendJumpSite(isBreak ? &c->breaks : &c->continues, site);
        return;
    }
    JitRefuse(isBreak ? "break without a target" : "continue without a target");
}

void LowerSwitch(AstNode* node, Chunk* chunk, const LocalScope* scope, int32_t first) {
    SwitchNode* sw = &node->switchStmt;
    uint32_t m = uint32_t(sw->subject != nullptr ? sw->subject->staticType : 0);
    // A subject is refused when its type is known and includes anything but char, int or bool. A
    // mask of 0, or one with only bits 27 and 28 set, says nothing definite and is let through.
    bool bad = IsFloatExpr(sw->subject, scope) ||
               ((m & 0xE7FFFFFFu) != 0 &&
                (m & ~uint32_t(TYPE_CHAR | TYPE_INT | TYPE_BOOL | PARAM_OPTIONAL)) != 0);
    for (int32_t c = 0; c < sw->caseCount && !bad; c++)
        for (int32_t k = 0; k < sw->cases[c]->valueCount; k++)
            if (IsFloatExpr(sw->cases[c]->values[k], scope)) bad = true;
    if (bad) JitRefuse("switch on a non-integer value");
    int32_t counter = first;
    int32_t s = LowerExpressionToIr(sw->subject, chunk, scope, &counter);
    int32_t caseCount = sw->caseCount;
    if (caseCount > 64) {
        JitRefuse("switch with too many cases for the JIT");
        // The count is cut as well as refused, because lowering goes on after a refusal and
        // caseJumps has room for 64 entries. Both loops over the cases use the cut count.
        caseCount = 64;
    }
    JitJumpList caseJumps[64] = {};
    for (int32_t c = 0; c < caseCount; c++) {
        int32_t valueCount = sw->cases[c]->valueCount;
        if (valueCount > 16) {
            JitRefuse("switch case with too many values for the JIT");
            valueCount = 16;
        }
        for (int32_t k = 0; k < valueCount; k++) {
            // Each value starts again from counter, just above what the subject took. The
            // subject's register s survives all the comparisons while the temporaries of the
            // values are reused.
            int32_t valueCounter = counter;
            int32_t v = LowerExpressionToIr(sw->cases[c]->values[k], chunk, scope, &valueCounter);
            // The comparison jumps when the values differ, so it steps over the jump to the case
            // body and on to the next value. With equal values the unconditional jump is taken.
            // The bodies do not exist yet, so their jumps are collected per case.
            uint32_t p = EmitCmpJump(chunk, JIT_CMP_JUMP, s, v, JIT_EQ);
            AppendJumpSite(&caseJumps[c], EmitIrJump(chunk));
            PatchIrJump(chunk, p);
        }
    }
    // Reached when no value matched: goes to the default statements, or to the end of the switch
    // when there are none.
    uint32_t d = EmitIrJump(chunk);
    JitLoopContext context;
    PushLoop(&context, nullptr, 0);
    for (int32_t c = 0; c < caseCount; c++) {
        // Nothing is emitted between the bodies, so a case without a break runs on into the next
        // one and the last case into the default. The bodies may start from first because the
        // subject is not needed after the comparisons.
        PatchJumpList(chunk, &caseJumps[c]);
        for (int32_t k = 0; k < sw->cases[c]->statementCount; k++)
            LowerStatementToIr(sw->cases[c]->statements[k], chunk, scope, first);
    }
    PatchIrJump(chunk, d);
    for (int32_t k = 0; k < sw->defaultCount; k++)
        LowerStatementToIr(sw->defaultStatements[k], chunk, scope, first);
    // A break inside a case is patched here, behind the default statements.
    PopLoop(chunk, &context);
}

// True only for a mask that is known and includes a kind beyond char, float, int and bool, so
// string or int mixed counts as non-numeric. A mask of 0, or of bits 27 and 28 alone, gives false,
// which means not known to be non-numeric.
bool IsNonNumericMask(uint32_t mask) {
    return (mask & 0xE7FFFFFFu) != 0 &&
           (mask & ~uint32_t(TYPE_CHAR | TYPE_FLOAT | TYPE_INT | TYPE_BOOL | PARAM_OPTIONAL)) != 0;
}

// `i++`, `++i`, `i--`, `--i` of a numeric local as a statement: the old
// value is not needed, so the local is changed in place.
bool LowerIncrementStatement(AstNode* e, Chunk* chunk, const LocalScope* scope, int32_t first) {
    if (e == nullptr || e->type != AST_UNARY || (e->unary.op != TOK_INC && e->unary.op != TOK_DEC))
        return false;
    AstNode* operand = e->unary.operand;
    if (operand == nullptr || operand->type != AST_IDENTIFIER) return false;
    const int32_t s = FindLocalSlot(scope, operand->identifier.name);
    if (s < 0 || s >= JIT_MAX_VREGS) return false;
    const uint32_t m = StaticMask(operand) & ~uint32_t(PARAM_OPTIONAL);
    const bool isFloat = g_jitLowering.slots[s].isFloat;
    // The tracked class of the slot, the class of the expression and the static type must all
    // agree on exactly int or exactly float. A char, a bool or an unknown type returns false and
    // takes the general expression path.
    if (isFloat != IsFloatExpr(operand, scope) || (isFloat ? m != TYPE_FLOAT : m != TYPE_INT))
        return false;
    const uint8_t arith = e->unary.op == TOK_INC ? JIT_ADD : JIT_SUB;
    if (isFloat) {
        int32_t counter = first;
        // The float form has no immediate operand here, so the one to add or subtract is loaded
        // into a temporary first. The int form carries it in the instruction.
        int32_t c = NextReg(&counter);
        EmitRegHash(chunk, JIT_FIMM, c, 0x3FF0000000000000ull);
        EmitOp4(chunk, JIT_ARITH_FF, s, arith, s, c);
    } else {
        EmitOp4(chunk, JIT_ARITH_IMM8, s, arith, s, 1);
    }
    return true;
}

// The last instruction of a value lowered from start writes the temporary
// r and no jump of the value passes over it: it writes the local instead,
// which saves the move.  Only ops that read all their operands before they
// write their destination, of the local's class.
bool RetargetLastWrite(Chunk* chunk, uint32_t start, int32_t r, int32_t slot, bool floatLocal) {
    // A register below localCount is itself a local. The write to it belongs to the program and
    // must not be redirected; only a temporary can lose its write unnoticed.
    if (r < g_jitLowering.localCount || r == slot) return false;
    uint8_t* ir = chunk->jitIr;
    const uint32_t end = chunk->irLength;
    // last starts at end, so a value that emitted no instruction fails the test after the loop.
    // reach collects the farthest forward jump target.
    uint32_t last = end, reach = 0;
    for (uint32_t p = start; p < end;) {
        const uint8_t op = ir[p];
        const int32_t len = JitIrInstructionLength(op, ir, p + 1, end);
        // The scan gives up on an instruction of unknown length, as it could no longer find the
        // next one, and on backward jumps, as it reasons only about forward ones.
        if (len < 0 || op == JIT_LOOP || op == JIT_CMP_LOOP) return false;
        const uint32_t next = p + 1 + uint32_t(len);
        if (op == JIT_JUMP || op == JIT_CMP_JUMP || op == JIT_FCMP_JUMP) {
            // Offsets count from the end of the jump instruction. They sit right after the opcode
            // of a plain jump, but at p + 4 in the comparing jumps, behind three operand bytes.
            const uint32_t target = next + ReadJitU16(ir + (op == JIT_JUMP ? p + 1 : p + 4));
            if (target > reach) reach = target;
        }
        last = p;
        p = next;
    }
    // A jump past the start of the last instruction would skip the write.
    if (last >= end || reach > last || ir[last + 1] != uint8_t(r)) return false;
    switch (ir[last]) {
        case JIT_ARITH_FF:
        case JIT_FFMA:
        case JIT_I2F:
        case JIT_LOAD_FARR:
        case JIT_LOAD_FARRC:
            if (!floatLocal) return false;
            break;
        case JIT_ARITH_II:
        case JIT_ARITH_IMM8:
        case JIT_NEG_I:
        case JIT_LOAD_IARR:
        case JIT_LOAD_IARRC:
            if (floatLocal) return false;
            break;
        default:
            return false;
    }
    // The destination is the first byte after the opcode, so this one byte changes where the
    // result goes. It relies on the temporary not being read later, which holds as the assignment
    // was its only use.
    ir[last + 1] = uint8_t(slot);
    return true;
}

void LowerLocalAssign(AstNode* node, int32_t s, Chunk* chunk, const LocalScope* scope,
                      int32_t first) {
    AstNode* value = node->assign.value;
    int32_t counter = first;
    // Plain and compound assignments alike would overwrite the reference in the slot without
    // releasing it, and the release at the return would then work on the wrong object.
    if (s < JIT_MAX_VREGS && g_jitLowering.slots[s].owned) {
        JitRefuse("assignment to a local holding an owned buffer");
        return;
    }
    bool floatLocal = s < JIT_MAX_VREGS && g_jitLowering.slots[s].isFloat;
    bool floatValue = IsFloatExpr(value, scope);
    int32_t op = node->assign.op;
    if (op == TOK_ASSIGN) {
        // Marks where the value's code begins, so that RetargetLastWrite does not look at
        // instructions of earlier statements.
        const uint32_t start = chunk->irLength;
        int32_t r = LowerExpressionToIr(value, chunk, scope, &counter);
        if (floatLocal == floatValue && RetargetLastWrite(chunk, start, r, s, floatLocal)) return;
        // Unlike a declaration, which converts a float to its declared int, an assignment refuses
        // it. The opposite case, an int into a float local, is converted by MoveInto.
        if (!floatLocal && floatValue) {
            JitRefuse("assignment changes a local's numeric type");
            return;
        }
        MoveInto(chunk, s, r | (floatValue ? JIT_FLOAT_FLAG : 0), floatLocal);
        return;
    }
    // x += a * b becomes one multiply-add with the local as both addend and destination: x = 10, a
    // = 2, b = 3 gives 16. At least one factor must be float, and the other is then converted; two
    // int factors are multiplied as ints on the general path below.
    if (op == TOK_PLUS_ASSIGN && floatLocal && value->type == AST_BINARY &&
        value->binary.op == TOK_STAR &&
        (IsFloatExpr(value->binary.left, scope) || IsFloatExpr(value->binary.right, scope))) {
        int32_t a = LowerExpressionToIr(value->binary.left, chunk, scope, &counter);
        a = EnsureFloatExpr(value->binary.left, a, scope, chunk, &counter);
        int32_t b = LowerExpressionToIr(value->binary.right, chunk, scope, &counter);
        b = EnsureFloatExpr(value->binary.right, b, scope, chunk, &counter);
        EmitOp4(chunk, JIT_FFMA, s, a, b, s);
        return;
    }
    int32_t arith = CompoundArithOp(op);
    if (arith < 0) {
        JitRefuse("compound operator has no JIT lowering");
        return;
    }
    if (IsNonNumericMask(uint32_t(node->assign.target->staticType)) ||
        IsNonNumericMask(uint32_t(value->staticType)) || IsStringValued(value, scope)) {
        JitRefuse("compound assignment on a non-numeric operand");
        return;
    }
    if (!floatLocal) {
        if (floatValue) {
            JitRefuse("compound assignment changes a local's numeric type");
            return;
        }
        int64_t literal = 0;
        // The immediate form holds a signed byte: i += 100 is one instruction, while i += 200
        // loads its operand into a register first.
        if (IsLiteralOfKind(value, LIT_INT) && IntLiteralValue(value, &literal) &&
            literal >= -128 && literal <= 127) {
            EmitOp4(chunk, JIT_ARITH_IMM8, s, arith, s, int32_t(literal));
            return;
        }
        int32_t r = LowerExpressionToIr(value, chunk, scope, &counter);
        EmitOp4(chunk, JIT_ARITH_II, s, arith, s, r);
        return;
    }
    int32_t r = LowerExpressionToIr(value, chunk, scope, &counter);
    r = EnsureFloatExpr(value, r, scope, chunk, &counter);
    EmitOp4(chunk, JIT_ARITH_FF, s, arith, s, r);
}

// Element stores into arrays of raw ints or floats, and `=` into arrays of
// chars or bools (whose elements are tagged values), of a local or of a field
// of this.  `a[i] = v`: the value, the bounds check and the raw store; the
// code generator gives a failed check (a negative index, a store past the
// end) and a read-only array the interpreter's own store, so growth and
// counting from the end behave as interpreted.  `a[i] op= v`: the element is
// read first (an index outside the array raises as the interpreter's read
// does), then the result is stored as by `=`.  The refusals come in the order
// the checks are made, so the first one found names the first reason.
void LowerArrayElementStore(AstNode* node, Chunk* chunk, const LocalScope* scope, int32_t first) {
    AstNode* object = node->assign.target->index.object;
    AstNode* index = node->assign.target->index.index;
    AstNode* value = node->assign.value;
    const int32_t op = node->assign.op;
    int32_t counter = first;
    const uint32_t m = StaticMask(object);
    // As in LowerForeach, the element kinds are what the low 16 bits hold besides TYPE_ARRAY, and
    // 0 means that they are not known.
    const uint32_t e = m & 0xFFFFu & ~uint32_t(TYPE_ARRAY);
    const uint32_t vm = StaticMask(value) & ~uint32_t(PARAM_OPTIONAL);
    int32_t base = LowerIndexBase(object, chunk, scope, &counter);
    if (base < 0) {
        JitRefuse("store into an unsupported base");
        return;
    }
    if (IsFloatExpr(index, scope)) {
        JitRefuse("float array index");
        return;
    }
    // -1 stands for a plain store from here on, so an unsupported compound operator has to be
    // refused before arith is used that way.
    const int32_t arith = op == TOK_ASSIGN ? -1 : CompoundArithOp(op);
    if (op != TOK_ASSIGN && arith < 0) {
        JitRefuse("compound operator has no JIT lowering");
        return;
    }
    if (m == TYPE_STRING) {
        // The interpreter copies a string someone else holds before writing
        // its byte (a constant, the caller's text): an in-place store would
        // change theirs.
        JitRefuse(op != TOK_ASSIGN ? "indexed arithmetic on a string (interpreter rejects it)"
                  : IsFloatExpr(value, scope) ? "float stored into a non-float array"
                                              : "element store into a string (interpreter-only)");
        return;
    }
    if (!(m & TYPE_ARRAY) || e == 0) {
        JitRefuse("storing into an array of unknown element type");
        return;
    }
    const bool isFloat = (m & TYPE_FLOAT) != 0;
    if (!isFloat && IsFloatExpr(value, scope)) {
        JitRefuse("float stored into a non-float array");
        return;
    }
    const bool isChar = e == TYPE_CHAR, isBool = e == TYPE_BOOL;
    if ((isChar || isBool) && arith >= 0 && !(m & ~uint32_t(0xFFFF))) {
        // The interpreter's result may be of another kind than the element
        // (a char plus one is an int, stored as one), or it raises.
        JitRefuse("compound element store into a char or bool array (interpreter-only)");
        return;
    }
    if ((m & ~uint32_t(0xFFFF)) || (e != TYPE_INT && e != TYPE_FLOAT && !isChar && !isBool)) {
        // A raw store would overwrite a reference without releasing it.
        JitRefuse(
            "element store into an array whose type is not exactly an int, float, char or bool "
            "array (interpreter-only)");
        return;
    }
    // Native registers do not keep the kind: an int array takes ints only, as
    // a char stored there would stay a char in the interpreter; a char array
    // takes chars and a bool array bools.
    const uint32_t kind = isChar ? TYPE_CHAR : isBool ? TYPE_BOOL : TYPE_INT;
    // Both sides are matched exactly, so an unknown or mixed type is refused too. A float array is
    // the one case that takes two kinds: for it kind is TYPE_INT, so ints pass here and are
    // converted before the store.
    if ((StaticMask(index) & ~uint32_t(PARAM_OPTIONAL)) != TYPE_INT ||
        !(vm == kind || (isFloat && vm == TYPE_FLOAT))) {
        JitRefuse("element store of a value or index that is not of the array's kind");
        return;
    }
    int64_t constant = 0;
    // The constant forms carry the index in the instruction, in the range 0 to 255. a[7] takes
    // that form; a[300] or a[-1] goes through a register.
    const bool constantIndex = IsLiteralOfKind(index, LIT_INT) &&
                               IntLiteralValue(index, &constant) && constant >= 0 &&
                               constant <= 255;
    if (arith < 0) {
        // In a plain store the value is evaluated before the index; the compound form below
        // evaluates the index first, as it has to read the element. Swapping either order would
        // show when both sides have side effects.
        int32_t v = LowerExpressionToIr(value, chunk, scope, &counter);
        if (isFloat) v = EnsureFloatExpr(value, v, scope, chunk, &counter);
        if (constantIndex) {
            // The check comes directly before the raw store it guards and must use the same base
            // and index.
            EmitOp2(chunk, JIT_BOUNDS_CHECKC, base, int32_t(constant));
            EmitOp3(chunk,
                    isFloat  ? JIT_STORE_FARRC
                    : isChar ? JIT_STORE_CARRC
                    : isBool ? JIT_STORE_BARRC
                             : JIT_STORE_ARRC,
                    base, int32_t(constant), v);
            return;
        }
        int32_t x = LowerExpressionToIr(index, chunk, scope, &counter);
        EmitOp2(chunk, JIT_BOUNDS_CHECK, base, x);
        EmitOp3(chunk,
                isFloat  ? JIT_STORE_FARR
                : isChar ? JIT_STORE_CARR
                : isBool ? JIT_STORE_BARR
                         : JIT_STORE_ARR,
                base, x, v);
        return;
    }
    // Compound: the read, the operation, then the store with its own check
    // (the check before a store is what sends a read-only array to the
    // interpreter's store).
    int32_t y =
        constantIndex ? int32_t(constant) : LowerElementIndex(base, index, chunk, scope, &counter);
    int32_t t = NextReg(&counter);
    if (constantIndex) {
        EmitOp2(chunk, JIT_BOUNDS_CHECKC, base, y);
        EmitOp3(chunk, isFloat ? JIT_LOAD_FARRC : JIT_LOAD_IARRC, t, base, y);
    } else {
        EmitOp2(chunk, JIT_BOUNDS_CHECK, base, y);
        EmitOp3(chunk, isFloat ? JIT_LOAD_FARR : JIT_LOAD_IARR, t, base, y);
    }
    int32_t w = LowerExpressionToIr(value, chunk, scope, &counter);
    if (isFloat) w = EnsureFloatExpr(value, w, scope, chunk, &counter);
    // The result gets a register of its own, so that w, which may be the register of a local, is
    // not overwritten.
    int32_t d = NextReg(&counter);
    EmitOp4(chunk, isFloat ? JIT_ARITH_FF : JIT_ARITH_II, d, arith, t, w);
    if (constantIndex) {
        EmitOp2(chunk, JIT_BOUNDS_CHECKC, base, y);
        EmitOp3(chunk, isFloat ? JIT_STORE_FARRC : JIT_STORE_ARRC, base, y, d);
    } else {
        // Checked again although the read was checked, since the value lowered in between may have
        // run code that changed the array.
        EmitOp2(chunk, JIT_BOUNDS_CHECK, base, y);
        EmitOp3(chunk, isFloat ? JIT_STORE_FARR : JIT_STORE_ARR, base, y, d);
    }
}

void LowerIndexedStore(AstNode* node, Chunk* chunk, const LocalScope* scope, int32_t first) {
    AstNode* target = node->assign.target;
    AstNode* object = target->index.object;
    AstNode* index = target->index.index;
    AstNode* value = node->assign.value;
    int32_t op = node->assign.op;
    int32_t counter = first;
    uint32_t m = StaticMask(object);
    // Only blocks use the width-based loads and stores below. Arrays and strings go to the other
    // method, where strings are refused.
    if (!(m & TYPE_BLOCK)) {
        LowerArrayElementStore(node, chunk, scope, first);
        return;
    }
    int32_t base = LowerIndexBase(object, chunk, scope, &counter);
    if (base < 0) {
        JitRefuse("store into an unsupported base");
        return;
    }
    if (IsFloatExpr(index, scope)) JitRefuse("float array index");
    int32_t arith = -1;
    if (op != TOK_ASSIGN) {
        arith = CompoundArithOp(op);
        if (arith < 0) {
            JitRefuse("compound operator has no JIT lowering");
            return;
        }
        if (IsFloatExpr(value, scope)) JitRefuse("float compound op on a block element");
    }
    int32_t w = BlockElementWidth(object, scope);
    // The hoisted form needs the block's pointer and length in registers, as LowerWhile and
    // LowerIter arrange for blocks used in their bodies, and it is taken for one-byte elements
    // only. Other blocks use the plain form with the width w as an operand.
    bool hoisted =
        base < JIT_MAX_VREGS && w == 1 && g_jitLowering.slots[base].hoistPointer != JIT_NO_HOIST;
    uint8_t ptr = hoisted ? g_jitLowering.slots[base].hoistPointer : 0;
    uint8_t len = hoisted ? g_jitLowering.slots[base].hoistLength : 0;
    int32_t v, x;
    if (op == TOK_ASSIGN) {
        v = LowerExpressionToIr(value, chunk, scope, &counter);
        x = LowerExpressionToIr(index, chunk, scope, &counter);
    } else {
        x = LowerExpressionToIr(index, chunk, scope, &counter);
        int32_t t = NextReg(&counter);
        if (hoisted) {
            // The hoisted load has six operands: EmitOp4 writes the opcode and the first four, and
            // the index register and the width 1 are appended. The store below is built the same
            // way, and these bytes have to follow at once, with nothing emitted between.
            EmitOp4(chunk, JIT_BLOCK_LDH, t, base, ptr, len);
            EmitIrReg(chunk, x);
            EmitIrByte(chunk, 1);
        } else {
            EmitOp4(chunk, JIT_BLOCK_LD, t, base, x, w);
        }
        int32_t w2 = LowerExpressionToIr(value, chunk, scope, &counter);
        int32_t d = NextReg(&counter);
        EmitOp4(chunk, JIT_ARITH_II, d, arith, t, w2);
        // From here a compound store looks like a plain one: v is the value to write and x the
        // index, already evaluated once for the read.
        v = d;
    }
    if (hoisted) {
        EmitOp4(chunk, JIT_BLOCK_STH, base, ptr, len, x);
        EmitIrReg(chunk, v);
        EmitIrByte(chunk, 1);
    } else {
        EmitOp4(chunk, JIT_BLOCK_ST, base, x, v, w);
    }
}

void LowerAssignment(AstNode* node, Chunk* chunk, const LocalScope* scope, int32_t first) {
    AstNode* target = node->assign.target;
    int32_t counter = first;
    if (target == nullptr) {
        JitRefuse("assignment to an unsupported target");
        return;
    }
    if (target->type == AST_MEMBER) {
        if (target->member.safeAccess) {
            JitRefuse("?. is interpreter-only");
            return;
        }
        AstNode* object = target->member.object;
        if (object != nullptr && IsLiteralOfKind(target->member.name, LIT_STRING)) {
            const char* field = target->member.name->literal.text;
            // A field of this uses the type that the class declares, and falls back to the type
            // noted on the target when the class gives none.
            if (IsThisNode(object)) {
                TypeMask type = JitClassFieldType(field);
                if (type == 0) type = uint32_t(target->staticType);
                LowerThisFieldStore(field, type, node->assign.op, node->assign.value, chunk, scope,
                                    &counter);
                return;
            }
            if (object->type == AST_IDENTIFIER) {
                // The object's class must be known at compile time. Without it there is no type to
                // look up for the field, and the assignment falls through to the refusal below.
                const char* cls = ReceiverClassName(object, scope);
                if (cls != nullptr) {
                    LowerObjFieldStore(object->identifier.name, cls, field,
                                       JitFieldTypeInHierarchy(cls, field), node->assign.op,
                                       node->assign.value, chunk, scope, &counter);
                    return;
                }
            }
        }
        JitRefuse("assignment to an unsupported member target");
        return;
    }
    if (target->type == AST_IDENTIFIER) {
        int32_t s = FindLocalSlot(scope, target->identifier.name);
        // Locals are looked up first, so a local hides a field of the same name. A name that is no
        // local but has a field type is written as a field of this.
        if (s < 0) {
            TypeMask type = JitClassFieldType(target->identifier.name);
            if (type != 0) {
                LowerThisFieldStore(target->identifier.name, type, node->assign.op,
                                    node->assign.value, chunk, scope, &counter);
            } else {
                JitRefuse("assignment to a non-local");
            }
            return;
        }
        LowerLocalAssign(node, s, chunk, scope, first);
        return;
    }
    if (target->type == AST_INDEX) {
        LowerIndexedStore(node, chunk, scope, first);
        return;
    }
    JitRefuse("assignment to an unsupported target");
}

// Shared by the two visitors below. Once found is set, each further visit returns at once, so the
// walk ends early without a way to stop ForEachAstChild itself.
struct AssignedSearch {
    const char* name;
    bool found;
};

void AssignedVisit(AstNode* node, void* context) {
    AssignedSearch* search = static_cast<AssignedSearch*>(context);
    if (node == nullptr || search->found) return;
    // Only assignment nodes count here; ++, loops and declarations are seen by ModifiedVisit.
    // Other nodes are searched further down, so an assignment nested in another one's value is
    // found too.
    if (node->type == AST_ASSIGN && IsIdentifier(node->assign.target, search->name)) {
        search->found = true;
        return;
    }
    ForEachAstChild(node, AssignedVisit, context);
}

// Whether anything in the tree may write the local of that name: an
// assignment of any operator, ++/--, a loop that sets it, or a declaration
// of the same name.
void ModifiedVisit(AstNode* node, void* context) {
    AssignedSearch* search = static_cast<AssignedSearch*>(context);
    if (node == nullptr || search->found) return;
    const char* n = search->name;
    // Names are compared, not slots. An inner declaration that reuses the name therefore counts as
    // a write even if it has its own slot, which costs an optimisation but no correctness.
    auto same = [n](const char* other) { return other != nullptr && std::strcmp(other, n) == 0; };
    if ((node->type == AST_ASSIGN && IsIdentifier(node->assign.target, n)) ||
        (node->type == AST_UNARY && (node->unary.op == TOK_INC || node->unary.op == TOK_DEC) &&
         IsIdentifier(node->unary.operand, n)) ||
        (node->type == AST_FOREACH &&
         (same(node->foreach.firstVar) || same(node->foreach.secondVar))) ||
        (node->type == AST_ITER && same(node->iter.variable)) ||
        (node->type == AST_VAR && same(node->var.name)) ||
        (node->type == AST_CONST && same(node->constDecl.name))) {
        search->found = true;
        return;
    }
    ForEachAstChild(node, ModifiedVisit, context);
}

bool IsModifiedIn(AstNode* tree, const char* name) {
    AssignedSearch search = {name, false};
    ModifiedVisit(tree, &search);
    return search.found;
}

bool IsNonNegativeIntLiteral(const AstNode* node) {
    int64_t v = 0;
    return IsLiteralOfKind(node, LIT_INT) && IntLiteralValue(node, &v) && v >= 0;
}

// `i++` / `++i` of that name, alone or as an expression statement.
bool IsIncrementOf(const AstNode* node, const char* name) {
    if (node != nullptr && node->type == AST_EXPR_STMT) node = node->exprStmt.expression;
    return node != nullptr && node->type == AST_UNARY && node->unary.op == TOK_INC &&
           IsIdentifier(node->unary.operand, name);
}

// The slot of a for loop's counter that stays >= 0 in the whole loop:
// declared by the initialiser from an int literal >= 0, stepped by ++, and
// written nowhere else.  -1 when the loop is not of that form.
int32_t NonNegativeForCounter(AstNode* node, const LocalScope* scope) {
    AstNode* init = node->forStmt.init;
    if (init == nullptr || init->type != AST_VAR || init->var.name == nullptr ||
        !IsNonNegativeIntLiteral(init->var.initializer))
        return -1;
    const char* name = init->var.name;
    const int32_t s = FindLocalSlot(scope, name);
    // The flag describes int values in tracked slots, so a float counter or a slot beyond the
    // table does not qualify.
    if (s < 0 || s >= JIT_MAX_VREGS || g_jitLowering.slots[s].isFloat) return -1;
    // Only ++ is recognised as the step: i += 1 gives -1 and just loses the optimisation. The
    // condition and the body are searched, but not the step, which is known to write the counter.
    if (!IsIncrementOf(node->forStmt.step, name) || IsModifiedIn(node->forStmt.condition, name) ||
        IsModifiedIn(node->forStmt.body, name))
        return -1;
    return s;
}

}  // namespace

// Maps a compound token to its operation. Anything else, a plain TOK_ASSIGN included, gives -1, so
// callers deal with = first and then refuse on a negative result.
int32_t CompoundArithOp(int32_t token) {
    switch (token) {
        case TOK_PLUS_ASSIGN:
            return JIT_ADD;
        case TOK_MINUS_ASSIGN:
            return JIT_SUB;
        case TOK_STAR_ASSIGN:
            return JIT_MUL;
        case TOK_SLASH_ASSIGN:
            return JIT_DIV;
        case TOK_PERCENT_ASSIGN:
            return JIT_MOD;
        case TOK_SHL_ASSIGN:
            return JIT_SHL;
        case TOK_SHR_ASSIGN:
            return JIT_SHR;
        case TOK_USHR_ASSIGN:
            return JIT_USHR;
        case TOK_CARET_ASSIGN:
            return JIT_XOR;
        case TOK_AMP_ASSIGN:
            return JIT_AND;
        case TOK_PIPE_ASSIGN:
            return JIT_OR;
        default:
            return -1;
    }
}

bool IsAssignedInBody(AstNode* tree, const char* name) {
    AssignedSearch search = {name, false};
    AssignedVisit(tree, &search);
    return search.found;
}

// Each statement of a block starts from the same first, since temporaries do not live from one
// statement to the next. What must last longer, like a loop's bound, is kept by passing a higher
// first to the body.
void LowerBody(AstNode* node, Chunk* chunk, const LocalScope* scope, int32_t first) {
    if (node == nullptr) return;
    if (node->type == AST_BLOCK) {
        for (int32_t i = 0; i < node->block.count; i++)
            LowerStatementToIr(node->block.statements[i], chunk, scope, first);
        return;
    }
    LowerStatementToIr(node, chunk, scope, first);
}

void LowerStatementToIr(AstNode* node, Chunk* chunk, const LocalScope* scope, int32_t first) {
    if (node == nullptr) return;
    switch (node->type) {
        case AST_VAR:
        case AST_CONST:
            LowerDeclaration(node, chunk, scope, first);
            return;
        case AST_BLOCK:
            LowerBody(node, chunk, scope, first);
            return;
        case AST_RETURN:
            LowerReturn(node, chunk, scope, first);
            return;
        case AST_IF:
            LowerIf(node, chunk, scope, first);
            return;
        case AST_WHILE:
            LowerWhile(node, chunk, scope, first);
            return;
        case AST_FOR:
            LowerFor(node, chunk, scope, first);
            return;
        case AST_FOREACH:
            LowerForeach(node, chunk, scope, first);
            return;
        case AST_ITER:
            LowerIter(node, chunk, scope, first);
            return;
        case AST_BREAK:
            LowerBreakContinue(node, chunk, true);
            return;
        case AST_CONTINUE:
            LowerBreakContinue(node, chunk, false);
            return;
        case AST_SWITCH:
            LowerSwitch(node, chunk, scope, first);
            return;
        case AST_ASSIGN:
            LowerAssignment(node, chunk, scope, first);
            return;
        case AST_EXPR_STMT: {
            AstNode* e = node->exprStmt.expression;
            // Assignments are sent to LowerAssignment whether they arrive wrapped in an expression
            // statement or bare, as a for step may.
            if (e != nullptr && e->type == AST_ASSIGN) {
                LowerAssignment(e, chunk, scope, first);
                return;
            }
            // Tried before the general path because the old value of i++ is not wanted here. When
            // it returns false it has emitted nothing, so the general lowering can still take the
            // whole expression.
            if (LowerIncrementStatement(e, chunk, scope, first)) return;
            int32_t counter = first;
            // Tells the expression lowering that nobody reads the result. It is cleared
            // afterwards, so that a value needed by a later statement is not dropped.
            g_jitLowering.valueDiscarded = 1;
            LowerExpressionToIr(e, chunk, scope, &counter);
            g_jitLowering.valueDiscarded = 0;
            return;
        }
        default: {
            if (LowerIncrementStatement(node, chunk, scope, first)) return;
            int32_t counter = first;
            LowerExpressionToIr(node, chunk, scope, &counter);
            return;
        }
    }
}

}  // namespace pelkor
