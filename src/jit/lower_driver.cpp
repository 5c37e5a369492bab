// The frame of the lowering: one function's state, the map of owned locals,
// the end of the body, the register limit, the work queue and its fix-point.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "compiler/compile.h"
#include "core/function.h"
#include "core/log.h"
#include "frontend/token.h"
#include "jit/eligibility.h"
#include "jit/ir.h"
#include "jit/lower.h"

namespace pelkor {

// Turns the body of an eligible function into JIT IR in its chunk, or leaves the chunk with an IR
// length of zero and a reason for the refusal. All helpers share this one state, which
// LowerFunctionToIr resets for each function, so only one lowering can be in progress at a time.
// Candidates are queued with a copy of their scope and later lowered again in passes, until a pass
// drops none. Class lookups go through the active codegen state and find nothing without one.
JitLoweringState g_jitLowering = {};

namespace {

// One queued candidate. The item owns its scope copy, which ResetJitWorkQueue clears; the node and
// chunk pointers are borrowed and must outlive the queue. Growth moves items with realloc, so
// every member must survive being moved as raw bytes.
struct JitWorkItem {
    AstNode* function;
    Chunk* chunk;
    Value functionValue;
    AstNode* classNode;
    LocalScope scope;
};

JitWorkItem* g_queue = nullptr;
int32_t g_queueCount = 0;
int32_t g_queueCapacity = 0;

const char* FunctionName(const AstNode* f) {
    return f->function.name != nullptr ? f->function.name : "<anon>";
}

// The class context of the compile in progress.
CodegenState* ActiveCodegen() { return g_activeCodegenState; }

struct OwnedWalk {
    const LocalScope* scope;
};

// Flags the slot of each variable whose initializer yields a fresh reference that the function
// must release. The flag belongs to the slot for the whole function, and a name that is not in the
// scope is passed over.
void MarkOwnedVisit(AstNode* node, void* context) {
    if (node == nullptr) return;
    OwnedWalk* walk = static_cast<OwnedWalk*>(context);
    if (node->type == AST_VAR && node->var.initializer != nullptr) {
        AstNode* init = node->var.initializer;
        if (IsAllocatingBuiltinCall(init) || IsStringConcat(init) || IsObjectReturningCall(init) ||
            IsConstructorlessNew(init) || IsTypedArrayLiteral(init)) {
            int32_t slot = FindLocalSlot(walk->scope, node->var.name);
            if (slot >= 0 && slot < JIT_MAX_VREGS) {
                g_jitLowering.slots[slot].owned = 1;
                g_jitLowering.hasOwnedLocals = 1;
            }
        }
    }
    // Descends even below a matching declaration, so variables in nested blocks are found too.
    ForEachAstChild(node, MarkOwnedVisit, context);
}

bool IsStringOperand(AstNode* node) {
    return IsLiteralOfKind(node, LIT_STRING) || StaticMask(node) == TYPE_STRING ||
           StringFieldName(node, nullptr) != nullptr;
}

// The highest register operand of the stream, -1 without any.
int32_t HighestRegister(const uint8_t* ir, uint32_t length) {
    int32_t highest = -1;
    uint32_t at = 0;
    while (at < length) {
        uint8_t op = ir[at];
        // An unknown opcode or a cut-off instruction ends the scan, and the result covers only
        // what was read up to there.
        if (op > JIT_LAST_OP) break;
        int32_t size = JitIrInstructionLength(op, ir, at + 1, length);
        if (size < 0 || at + 1 + uint32_t(size) > length) break;
        const uint8_t* p = ir + at + 1;
        auto note = [&](int32_t r) {
            if (r > highest) highest = r;
        };
        // Call-like instructions carry their own argument count, so the operand table cannot
        // describe them and their registers are picked out by position.
        if (JIT_OP_TABLE[op][JIT_OP_FLAG_BYTE] & JIT_OPF_VARIABLE) {
            note(p[0]);
            int32_t countAt = JitCallCountOffset(op);
            if (op == JIT_OBJCALL) note(p[1]);
            int32_t n = p[countAt];
            int32_t argsAt = countAt + 1;
            // These two calls have n + 1 further bytes between the count and the arguments. With
            // countAt 2 and n 3, the arguments are p[7] to p[9]; for the other calls they would be
            // p[3] to p[5].
            if (op == JIT_CALL_GENERIC || op == JIT_CALL_HOST) argsAt = countAt + 2 + n;
            for (int32_t i = 0; i < n; i++) note(p[argsAt + i]);
        } else {
            int32_t offset = 0;
            for (int k = 0; k < 6; k++) {
                uint8_t kind = JIT_OP_TABLE[op][k];
                if (kind == JOK_NONE) break;
                if (kind == JOK_REG || kind == JOK_FREG) note(p[offset]);
                // Operands differ in width, so the offset must also advance over those that are
                // not registers.
                offset += JIT_OPERAND_SIZE[kind];
            }
        }
        // The instruction length leaves out the opcode byte, hence the extra 1.
        at += 1 + uint32_t(size);
    }
    return highest;
}

}  // namespace

// Records a refusal without unwinding: lowering runs on, and LowerFunctionToIr throws the IR away
// at the end. The first reason is kept, since later ones may only follow from it.
void JitRefuse(const char* reason) {
    if (g_jitLowering.failed) return;
    g_jitLowering.failed = 1;
    g_jitLowering.reason = reason;
}

int32_t FindLocalSlot(const LocalScope* scope, const char* name) {
    if (scope == nullptr || name == nullptr) return -1;
    // Searches from the newest slot down, so the latest of several locals with the same name wins.
    for (int32_t i = scope->count - 1; i >= 0; i--)
        if (scope->names[i] != nullptr && std::strcmp(scope->names[i], name) == 0) return i;
    return -1;
}

TypeMask JitClassFieldType(const char* name) {
    CodegenState* s = ActiveCodegen();
    return s != nullptr && name != nullptr ? GetClassFieldType(s, name) : 0;
}
TypeMask JitFieldTypeInHierarchy(const char* className, const char* field) {
    CodegenState* s = ActiveCodegen();
    return s != nullptr ? GetFieldTypeInHierarchy(s, className, field) : 0;
}
AstNode* JitCurrentClassMethod(const char* name) {
    CodegenState* s = ActiveCodegen();
    return s != nullptr ? FindCurrentClassMethod(s, name) : nullptr;
}
// The parameter count is optional for callers: a null pointer is replaced by a local dummy before
// the lookup.
bool JitIsCurrentClassInstanceMethod(const char* name, int32_t* parameterCount) {
    CodegenState* s = ActiveCodegen();
    int32_t dummy = 0;
    return s != nullptr &&
           IsCurrentClassInstanceMethod(s, name, parameterCount ? parameterCount : &dummy);
}
AstNode* JitMethodInHierarchy(const char* className, const char* name) {
    CodegenState* s = ActiveCodegen();
    return s != nullptr && className != nullptr ? FindMethodInHierarchy(s, className, name)
                                                : nullptr;
}
bool JitIsKnownClass(const char* name) {
    CodegenState* s = ActiveCodegen();
    return s != nullptr && name != nullptr && IsKnownClass(s, name);
}
const char* JitCurrentClassName() {
    CodegenState* s = ActiveCodegen();
    return s != nullptr ? GetCurrentClassName(s) : nullptr;
}

// Accepts 1 to 256 elements whose static type, without the array bit, is exactly int or exactly
// float. An empty literal or a mix of both kinds is rejected.
bool IsTypedArrayLiteral(const AstNode* node) {
    if (node == nullptr || node->type != AST_ARRAY) return false;
    if (node->array.count < 1 || node->array.count > 256) return false;
    uint32_t element = uint32_t(node->staticType) & 0xFFFFu & ~uint32_t(TYPE_ARRAY);
    return element == TYPE_INT || element == TYPE_FLOAT;
}

bool IsAllocatingBuiltinCall(AstNode* node) {
    if (node == nullptr || node->type != AST_CALL) return false;
    AstNode* callee = node->call.callee;
    if (callee == nullptr) return false;
    if (callee->type == AST_IDENTIFIER) {
        // Only str() of a single int counts, and only if the call was not resolved to a function
        // of the program that has the same name.
        return std::strcmp(callee->identifier.name, "str") == 0 && node->call.argCount == 1 &&
               (node->call.target == nullptr || node->call.target->type != AST_FUNCTION) &&
               StaticMask(node->call.args[0]) == TYPE_INT;
    }
    if (callee->type != AST_MEMBER || callee->member.object == nullptr ||
        callee->member.object->type != AST_IDENTIFIER ||
        !IsLiteralOfKind(callee->member.name, LIT_STRING))
        return false;
    // This refuses the whole function, not just this call. As MarkOwnedLocals asks this question
    // too, the refusal can come before any of the body is lowered.
    if (callee->member.safeAccess) {
        JitRefuse("?. is interpreter-only");
        return false;
    }
    // Calls with more than three arguments skip the intrinsic table and go straight to the general
    // matcher.
    if (node->call.argCount > 3) {
        uint8_t kinds[6];
        int32_t mi, me;
        uint32_t hm, hf;
        return MatchJitBuiltinCall(node, nullptr, kinds, &mi, &me, &hm, &hf) == 2;
    }
    const JitIntrinsic* row =
        FindJitIntrinsic(callee->member.object->identifier.name, callee->member.name->literal.text,
                         node->call.argCount, node->call.args);
    // A table row is decisive: if its result kind is not 3, the matcher below is not tried.
    if (row != nullptr) return IntrinsicResultKind(row) == 3;
    uint8_t kinds[6];
    int32_t mi, me;
    uint32_t hm, hf;
    return MatchJitBuiltinCall(node, nullptr, kinds, &mi, &me, &hm, &hf) == 2;
}

// Both sides must be strings or concatenations themselves. In ("a" + "b") + "c" the left side
// passes by recursion and the right one as a literal; "a" + 1 fails on its right side.
bool IsStringConcat(AstNode* node) {
    if (node == nullptr || node->type != AST_BINARY || node->binary.op != TOK_PLUS) return false;
    AstNode* left = node->binary.left;
    AstNode* right = node->binary.right;
    if (!(IsStringOperand(left) || IsStringConcat(left))) return false;
    return IsStringConcat(right) || IsStringOperand(right);
}

bool IsObjectReturningCall(AstNode* node) {
    if (node == nullptr || node->type != AST_CALL || node->call.callee == nullptr) return false;
    AstNode* callee = node->call.callee;
    const AstNode* target = nullptr;
    if (callee->type == AST_MEMBER) {
        if (!IsThisNode(callee->member.object) || !IsLiteralOfKind(callee->member.name, LIT_STRING))
            return false;
        target = JitCurrentClassMethod(callee->member.name->literal.text);
    } else if (callee->type == AST_IDENTIFIER) {
        // For a bare name, an instance method of the current class takes precedence over the
        // target resolved for the call.
        if (JitIsCurrentClassInstanceMethod(callee->identifier.name, nullptr))
            target = JitCurrentClassMethod(callee->identifier.name);
        else
            target = node->call.target;
    } else {
        return false;
    }
    // A return type of -1 has all bits set, so a function with that type passes this test as well.
    return target != nullptr && target->type == AST_FUNCTION &&
           (uint32_t(target->function.returnType) & 0x2000150u) != 0;
}

// Returns the class name, borrowed from the AST, when `new` has no arguments and no initializer
// and no Constructor is found in the class hierarchy. An inherited constructor therefore rules the
// class out too.
const char* ConstructorlessNewClass(AstNode* node) {
    if (node == nullptr || node->type != AST_NEW || node->newExpr.argCount != 0 ||
        node->newExpr.initializer != nullptr)
        return nullptr;
    AstNode* cls = node->newExpr.classExpr;
    if (cls == nullptr || cls->type != AST_IDENTIFIER || !JitIsKnownClass(cls->identifier.name))
        return nullptr;
    if (JitMethodInHierarchy(cls->identifier.name, "Constructor") != nullptr) return nullptr;
    return cls->identifier.name;
}

bool IsConstructorlessNew(AstNode* node) { return ConstructorlessNewClass(node) != nullptr; }

// Only adds flags, so g_jitLowering must have been reset for this function beforehand.
void MarkOwnedLocals(AstNode* body, const LocalScope* scope) {
    OwnedWalk walk = {scope};
    MarkOwnedVisit(body, &walk);
}

namespace {

bool StoresObjectFieldOrCalls(const uint8_t* ir, uint32_t length) {
    for (uint32_t p = 0; p < length;) {
        const uint8_t op = ir[p];
        const int32_t len = JitIrInstructionLength(op, ir, p + 1, length);
        // A stream that cannot be decoded counts as storing or calling, which makes the caller
        // refuse rather than assume the reads are harmless.
        if (len < 0) return true;
        switch (op) {
            case JIT_STORE_THIS_BOX:
            case JIT_STORE_OBJ_BOX:
            case JIT_CALL:
            case JIT_THISCALL:
            case JIT_SCALL:
            case JIT_SUPERCALL:
            case JIT_OBJCALL:
                return true;
            default:
                break;
        }
        p += 1 + uint32_t(len);
    }
    return false;
}

// More than one of the scalar kinds (int, float, char, bool, string, block).
bool IsKindUnion(uint32_t mask) {
    // Clearing the lowest set bit leaves something only if two or more were set: 0x6 & 0x5 is 0x4,
    // a union, while 0x4 & 0x3 is 0, a single kind. A mask with the array bit is never treated as
    // a union, which also covers a mask of all ones.
    const uint32_t m = mask & ~uint32_t(PARAM_OPTIONAL) & 0x19Eu;
    return (mask & TYPE_ARRAY) == 0 && (m & (m - 1)) != 0;
}

}  // namespace

// The checks at the top return without touching the chunk or g_jitLowering, so a caller that reads
// irLength as the outcome must zero it first, as LowerQueuedFunctionsToIr does.
void LowerFunctionToIr(AstNode* f, Chunk* chunk, const LocalScope* scope) {
    if (f == nullptr || chunk == nullptr || scope == nullptr || f->type != AST_FUNCTION) return;
    if (!f->function.jitEligible || scope->count >= JIT_MAX_VREGS || scope->shadowed) return;
    g_jitLowering = {};
    g_jitLowering.reason = "";
    g_jitLowering.function = f;
    // A return type of -1 becomes a mask that admits everything. The optional bit is removed so
    // that an optional float still equals TYPE_FLOAT below.
    g_jitLowering.returnMask = f->function.returnType == -1
                                   ? 0xFFFFFFFFu
                                   : uint32_t(f->function.returnType) & ~uint32_t(PARAM_OPTIONAL);
    g_jitLowering.returnsFloat = g_jitLowering.returnMask == TYPE_FLOAT;
    for (auto& slot : g_jitLowering.slots) {
        // The reset zeroed the slots, so the marker for "nothing hoisted" has to be written into
        // each one.
        slot.hoistPointer = JIT_NO_HOIST;
        slot.hoistLength = JIT_NO_HOIST;
    }
    // Taken before the end of this function overwrites the count from an earlier lowering.
    g_jitLowering.previousRegisterCount = chunk->jitRegisterCount;
    g_jitLowering.localCount = scope->count;
    chunk->irLength = 0;
    chunk->jitFieldNoteCount = 0;
    if (f->function.paramTypes != nullptr) {
        // Parameters occupy the first slots in order, so parameter i is slot i.
        for (int32_t i = 0; i < f->function.paramCount && i < JIT_MAX_VREGS; i++)
            if ((uint32_t(f->function.paramTypes[i]) & ~uint32_t(PARAM_OPTIONAL)) == TYPE_FLOAT)
                g_jitLowering.slots[i].isFloat = 1;
    }
    // Native code keeps each parameter and the result in one kind of
    // register, chosen when it is compiled; a union such as `number` may hold
    // either kind at run time.
    if (f->function.paramTypes != nullptr) {
        for (int32_t i = 0; i < f->function.paramCount; i++)
            if (IsKindUnion(uint32_t(f->function.paramTypes[i])))
                JitRefuse(
                    "a parameter typed with more than one kind (such as number) - native "
                    "code keeps one kind per parameter");
    }
    if (f->function.returnType != -1 && IsKindUnion(uint32_t(f->function.returnType)))
        JitRefuse(
            "a result typed with more than one kind (such as number) - native code "
            "keeps one kind per result");
    // Must precede the lowering of the body, because the zeroing below and the release at the end
    // depend on these flags.
    MarkOwnedLocals(f->function.body, scope);
    // An exit may be reached before an owned variable is assigned, so each starts at 0 and the
    // release finds a defined value.
    for (int32_t s = 0; s < JIT_MAX_VREGS; s++)
        if (g_jitLowering.slots[s].owned) EmitImm8(chunk, s, 0);
    g_jitLowering.loops = nullptr;
    g_jitLowering.endOfLastReturn = 0;
    // Registers below scope->count belong to the locals; the body's temporaries start here.
    int32_t first = scope->count;
    LowerBody(f->function.body, chunk, scope, first);

    // Every way out releases the owned locals: a function with some always
    // ends in the release, since a forward jump may reach the end of the IR.
    bool endsInReturn = chunk->irLength != 0 && chunk->irLength == g_jitLowering.endOfLastReturn;
    if (!g_jitLowering.failed && (!endsInReturn || g_jitLowering.hasOwnedLocals)) {
        int32_t counter = first;
        EmitReleaseOwnedLocals(chunk, &counter, -1);
        EmitIrByte(chunk, JIT_RET_NIL);
    }
    // A string field read is a borrowed reference: a store into an object
    // field, or a callee (which may store one), could release the text while
    // a register still holds it.
    if (!g_jitLowering.failed && g_jitLowering.readsObjectField &&
        StoresObjectFieldOrCalls(chunk->jitIr, chunk->irLength))
        JitRefuse(
            "object field read in a function that stores an object field or calls "
            "compiled code (the object read could be released while in use)");
    // Like the test above, this scans the finished IR without regard to order, since in a loop a
    // store placed after the read can still run before its next use.
    if (!g_jitLowering.failed && g_jitLowering.readsStringField &&
        StoresObjectFieldOrCalls(chunk->jitIr, chunk->irLength))
        JitRefuse(
            "string field read in a function that stores an object field or calls "
            "compiled code (the text read could be released while in use)");
    // A length of zero is the sign of failure that LowerQueuedFunctionsToIr looks for, so partly
    // emitted IR must not remain.
    if (g_jitLowering.failed) {
        chunk->irLength = 0;
        chunk->jitRegisterCount = 0;
        LogInfo("[JIT] IR discarded for '%s': %s\n", FunctionName(f), g_jitLowering.reason);
        SetJitEligibilityReason(f, g_jitLowering.reason);
        return;
    }
    int32_t highest = HighestRegister(chunk->jitIr, chunk->irLength);
    // Registers 0 to 63 are allowed. A highest register of 63 gives a count of 64 and passes; 64
    // is discarded and logged as 65.
    if (highest > 63) {
        chunk->irLength = 0;
        chunk->jitRegisterCount = 0;
        LogInfo("[JIT] IR discarded for '%s': too many registers used (%u)\n", FunctionName(f),
                unsigned(highest + 1));
        SetJitEligibilityReason(f, "too many registers used");
        return;
    }
    // The count is one more than the highest index, and at least 1 even if the IR names no
    // register. The limit above keeps it within a byte.
    chunk->jitRegisterCount = uint8_t(highest < 0 ? 1 : highest + 1);
}

// Keeps its own copy of the scope, because the function is lowered again later from the queue.
void QueueJitCandidate(AstNode* function, Chunk* chunk, Value functionValue,
                       const LocalScope* scope, AstNode* classNode) {
    if (g_queueCount == g_queueCapacity) {
        int32_t capacity = g_queueCapacity == 0 ? 32 : g_queueCapacity * 2;
        void* grown = std::realloc(g_queue, size_t(capacity) * sizeof(JitWorkItem));
        // g_queue is not yet overwritten here, so the items already queued stay valid.
        if (grown == nullptr) return;  // the function keeps its first IR
        g_queue = static_cast<JitWorkItem*>(grown);
        g_queueCapacity = capacity;
    }
    JitWorkItem* item = &g_queue[g_queueCount++];
    item->function = function;
    item->chunk = chunk;
    item->functionValue = functionValue;
    item->classNode = classNode;
    CopyLocalScope(&item->scope, scope, 0);
}

void ResetJitWorkQueue() {
    // The scope copies must be cleared before the array that holds them is freed.
    for (int32_t i = 0; i < g_queueCount; i++) ClearLocalScope(&g_queue[i].scope);
    std::free(g_queue);
    g_queue = nullptr;
    g_queueCount = 0;
    g_queueCapacity = 0;
}

// Dropping a function clears its eligibility, which may matter to functions lowered earlier in the
// pass. If A lowers and B after it is dropped, the next pass lowers A again with B's flag clear.
// Flags are only ever cleared here, so n items need at most n + 1 passes.
void LowerQueuedFunctionsToIr() {
    if (g_queueCount == 0) return;
    CodegenState* codegen = ActiveCodegen();
    bool dropped = true;
    while (dropped) {
        dropped = false;
        for (int32_t i = 0; i < g_queueCount; i++) {
            // This pointer is used again after the lowering, so nothing called from the loop may
            // queue another candidate: growth could move the array.
            JitWorkItem* item = &g_queue[i];
            if (!item->function->function.jitEligible) continue;
            bool inClass = item->classNode != nullptr && codegen != nullptr;
            // The class lookups read the codegen's current class, so the context must be entered
            // before lowering and left again whatever the outcome.
            if (inClass) EnterClassContext(codegen, item->classNode);
            // If LowerFunctionToIr returns early it leaves the length alone, and old IR would then
            // pass for a success.
            item->chunk->irLength = 0;
            LowerFunctionToIr(item->function, item->chunk, &item->scope);
            if (inClass) LeaveClassContext(codegen);
            FunctionRecord* record = GetFunctionRecord(item->functionValue);
            if (item->chunk->irLength != 0) {
                if (record != nullptr) record->jitRegisterCount = item->chunk->jitRegisterCount;
                continue;
            }
            if (std::getenv("PELKOR_JIT_STATS") != nullptr) {
                const char* reason = g_jitLowering.reason;
                // The register limit leaves g_jitLowering.reason empty, so a function dropped for
                // that is printed as unknown.
                std::fprintf(stderr, "JITNOIR\t%s\treason=%s\n", FunctionName(item->function),
                             reason != nullptr && reason[0] != '\0' ? reason : "unknown");
            }
            // Eligibility is held both in the AST node and in the runtime record, and the two must
            // be cleared together.
            item->function->function.jitEligible = 0;
            if (record != nullptr) {
                record->flags &= ~uint32_t(FN_JIT_ELIGIBLE);
                record->jitRegisterCount = 0;
            }
            dropped = true;
        }
    }
}

// Publishes the entry points through the hook table. lowerQueued handles only what queueCandidate
// has added by then, so it belongs after the last candidate.
void InstallJitLoweringHooks() {
    g_jitCompileHooks.markSignatures = MarkJitSignatures;
    g_jitCompileHooks.lowerFunction = LowerFunctionToIr;
    g_jitCompileHooks.queueCandidate = QueueJitCandidate;
    g_jitCompileHooks.lowerQueued = LowerQueuedFunctionsToIr;
    g_jitCompileHooks.printEligibility = PrintJitEligibility;
}

}  // namespace pelkor
