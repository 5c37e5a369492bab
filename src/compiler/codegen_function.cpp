// Code generation for function bodies, function declarations and lambdas:
// the body chunk, the function record's fields and flags, the locals a closure
// captures from its enclosing function, whether a lambda binds `this`, the
// JIT lowering hook, and `new` with its init block.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "compiler/codegen.h"
#include "compiler/compile.h"
#include "core/function.h"
#include "core/hash.h"
#include "core/log.h"
#include "core/slab.h"
#include "core/sysmem.h"

namespace pelkor {

namespace {

// Functions using this many locals get the re-design warning.
constexpr int32_t LOCALS_WARNING = 116;

// Linear search by SameText. An empty list gives false, and a name stored twice does no harm
// because the first match ends the search.
bool InList(const NameList* list, const char* name) {
    for (int32_t i = 0; i < list->count; i++) {
        if (SameText(list->names[i], name)) return true;
    }
    return false;
}

// Stores the pointer, not a copy, so the text must outlive the list. A null name is skipped
// without counting as overflow. Once the list reaches the smaller of limit and MAX_NAME_LIST,
// further names are dropped and overflow is set, so a caller that ignores the flag would work from
// an incomplete list. Duplicates are not merged: a name declared twice takes two entries.
void AddName(NameList* list, const char* name, int32_t limit) {
    if (name == nullptr) return;
    if (list->count >= limit || list->count >= MAX_NAME_LIST) {
        list->overflow = 1;
        return;
    }
    list->names[list->count++] = name;
}

// ---- declared names ----

struct DeclaredWalk {
    NameList* list;
    int32_t limit;
};

// Stops at nested functions and classes, since what they declare belongs to them. Everything else
// is descended into, so a variable declared deep inside a loop or a try still counts as declared
// for the whole tree, whatever its position.
void DeclaredVisit(AstNode* node, void* context) {
    auto* walk = static_cast<DeclaredWalk*>(context);
    if (node == nullptr || node->type == AST_FUNCTION || node->type == AST_CLASS) return;
    switch (node->type) {
        case AST_VAR:
            // A variable marked isGlobal takes no local slot, so it must not count among the names
            // local to this function.
            if (!node->var.isGlobal) AddName(walk->list, node->var.name, walk->limit);
            break;
        case AST_CONST:
            AddName(walk->list, node->constDecl.name, walk->limit);
            break;
        case AST_ITER:
            AddName(walk->list, node->iter.variable, walk->limit);
            break;
        case AST_FOREACH:
            AddName(walk->list, node->foreach.firstVar, walk->limit);
            AddName(walk->list, node->foreach.secondVar, walk->limit);
            break;
        case AST_TRY:
            AddName(walk->list, node->tryStmt.catchVar, walk->limit);
            break;
        default:
            break;
    }
    ForEachAstChild(node, DeclaredVisit, walk);
}

// ---- captures ----

struct CaptureWalk {
    // A name found in functionScope, declared or nested belongs to the function or to something
    // inside it. What remains is looked up in enclosing, and a hit there becomes a capture.
    const LocalScope* functionScope;
    const NameList* declared;
    const LocalScope* enclosing;
    NameList nested;  // names bound by the nested functions being walked
    // Array owned by the caller with room for MAX_CAPTURES entries; CaptureVisit tests count
    // against that limit before it writes.
    Capture* captures;
    int32_t count;
    bool overflow;
};

// Keeps one entry per name: a variable read five times in the body is still captured once.
bool AlreadyCaptured(const CaptureWalk* walk, const char* name) {
    for (int32_t i = 0; i < walk->count; i++) {
        if (SameText(walk->captures[i].name, name)) return true;
    }
    return false;
}

void CaptureVisit(AstNode* node, void* context);

// Treats nested as a stack. The nested function's parameters and declared names are pushed, its
// body is walked, and the count is cut back to the mark. With 3 names on entry, a lambda with 2
// parameters and 1 variable raises the count to 6, and it returns to 3. Without the cut, those
// names would hide enclosing variables from code that follows the lambda.
void CaptureNestedFunction(AstNode* fn, CaptureWalk* walk) {
    int32_t mark = walk->nested.count;
    for (int32_t i = 0; i < fn->function.paramCount; i++)
        AddName(&walk->nested, fn->function.paramNames[i], MAX_NAME_LIST);
    if (fn->function.body != nullptr) {
        CollectDeclaredNames(fn->function.body, &walk->nested, MAX_NAME_LIST);
        if (walk->nested.overflow) walk->overflow = true;
        CaptureVisit(fn->function.body, walk);
    }
    walk->nested.count = mark;
}

// Descends into nested functions as well: a variable that only an inner lambda reads must be
// captured here too, because this function stands between that lambda and the scope holding the
// variable. Classes are not entered.
void CaptureVisit(AstNode* node, void* context) {
    auto* walk = static_cast<CaptureWalk*>(context);
    if (node == nullptr || node->type == AST_CLASS) return;
    if (node->type == AST_FUNCTION) {
        CaptureNestedFunction(node, walk);
        return;
    }
    if (node->type != AST_IDENTIFIER) {
        ForEachAstChild(node, CaptureVisit, walk);
        return;
    }
    const char* name = node->identifier.name;
    // The receiver does not travel through the capture list; UsesThis decides about it and
    // OP_BIND_THIS attaches it.
    if (name == nullptr || SameText(name, "this") || SameText(name, "super")) return;
    if (FindLocal(walk->functionScope, name) >= 0 || InList(walk->declared, name) ||
        InList(&walk->nested, name)) {
        return;
    }
    // A name that the enclosing scope does not hold either is left out without an error; it may be
    // a global or a member. The limit is tested after the duplicate test, so repeated uses of
    // captured names never cause an overflow.
    int32_t slot = FindLocal(walk->enclosing, name);
    if (slot < 0 || AlreadyCaptured(walk, name)) return;
    if (walk->count >= MAX_CAPTURES) {
        walk->overflow = true;
        return;
    }
    // The name pointer is borrowed from the identifier node, so captures stay usable after the
    // local scopes are cleared, for as long as the tree lives.
    walk->captures[walk->count++] = {name, slot};
}

// ---- binding `this` ----

struct ThisWalk {
    CodegenState* state;
    const NameList* own;  // the lambda's parameters and declared names
    const LocalScope* receiver;
    bool uses;
};

// Stops at the first proof, since uses never goes back to false. The own test comes before
// classification: a parameter or variable of the lambda that shares its name with a field means
// the local, and does not call for a receiver.
void ThisVisit(AstNode* node, void* context) {
    auto* walk = static_cast<ThisWalk*>(context);
    if (walk->uses || node == nullptr) return;
    if (node->type == AST_THIS) {
        walk->uses = true;
        return;
    }
    if (node->type == AST_IDENTIFIER) {
        const char* name = node->identifier.name;
        if (name == nullptr) return;
        if (SameText(name, "this") || SameText(name, "super")) {
            walk->uses = true;
            return;
        }
        if (InList(walk->own, name)) return;
        IdentifierKind kind = ClassifyIdentifier(walk->state, name, walk->receiver, nullptr);
        if (kind == IDENT_FIELD || kind == IDENT_METHOD) walk->uses = true;
        return;
    }
    ForEachAstChild(node, ThisVisit, walk);
}

// A lambda inside a method binds `this` when its body (nested lambdas
// included) mentions `this` or `super`, or a field or method name of the class
// that the lambda does not declare itself.
bool UsesThis(CodegenState* state, AstNode* fn) {
    // Holds the names of this lambda alone, as CollectDeclaredNames does not enter nested
    // functions. A nested lambda's parameter named like a field therefore still counts as a use of
    // the receiver.
    NameList own = {};
    for (int32_t i = 0; i < fn->function.paramCount; i++)
        AddName(&own, fn->function.paramNames[i], MAX_NAME_LIST);
    if (fn->function.body != nullptr) CollectDeclaredNames(fn->function.body, &own, MAX_NAME_LIST);
    // Names are classified as they would be inside a method of the class.
    static char thisName[] = "this";
    LocalScope receiver = {};
    receiver.names[0] = thisName;
    receiver.count = 1;
    ThisWalk walk = {state, &own, &receiver, false};
    ThisVisit(fn->function.body, &walk);
    return walk.uses;
}

// The captures of a body compiled inside another function; false after the
// overflow message.
bool CollectCaptures(AstNode* body, const LocalScope* functionScope, const LocalScope* enclosing,
                     Capture* captures, int32_t* count) {
    // Two different limits can fail here: too many names declared in the body, or too many
    // captures. Both come back as false, and the callers report them with one message.
    NameList declared = {};
    CollectDeclaredNames(body, &declared, MAX_NAME_LIST);
    bool ok = FindCaptures(body, functionScope, &declared, enclosing, captures, count);
    return ok && !declared.overflow;
}

// A name for the record; the too-many-parameters refusal keeps NewFunction
// from raising a run-time error while compiling.
Value MakeFunction(const char* name, const char* displayName, int32_t arity, Chunk* chunk,
                   int32_t line) {
    // The chunk is freed on this refusal because no record has taken it. A caller must not touch
    // its chunk pointer again when it gets VALUE_NONE back.
    if (arity > MAX_CALL_ARGUMENTS) {
        LogError("[Compiler] Function '%s' declares %d parameters on line %d. Maximum is %d.\n",
                 displayName, arity, line, MAX_CALL_ARGUMENTS);
        MarkCompileError();
        FreeChunk(chunk);
        return VALUE_NONE;
    }
    Value fn = NewFunction(name, arity, chunk);
    if (GetFunctionRecord(fn) == nullptr) {
        LogError("[Compiler] Out of memory creating function '%s' (line %d).\n", displayName, line);
        MarkCompileError();
        return VALUE_NONE;
    }
    return fn;
}

// Expects a record from MakeFunction, which has already refused more than MAX_CALL_ARGUMENTS
// parameters; the bound in the loop keeps writes inside paramTypes on its own. UpdateParamSummary
// comes last so that it sees the types just copied.
void CopySignature(FunctionRecord* record, const FunctionNode* fn) {
    record->resultType = fn->returnType;
    if (fn->paramTypes != nullptr) {
        for (int32_t i = 0; i < fn->paramCount && i < MAX_CALL_ARGUMENTS; i++)
            record->paramTypes[i] = uint32_t(fn->paramTypes[i]);
    }
    UpdateParamSummary(record);
}

}  // namespace

// ---- shared pieces ----

// With OPT_JIT and an eligible node: lowers the body; true when it produced IR
// (the node stays eligible exactly then).
bool LowerFunctionForJit(const CodegenState* state, AstNode* node, Chunk* chunk, Value fn,
                         const LocalScope* scope, AstNode* classNode) {
    if (!(state->optionBits & CODEGEN_OPT_JIT) || !node->function.jitEligible) return false;
    FunctionRecord* record = GetFunctionRecord(fn);
    // A constructor's return gives its instance, whatever the body returns;
    // native code would give the body's value, so constructors stay interpreted.
    if (record->flags & FN_CONSTRUCTOR) {
        node->function.jitEligible = 0;
        return false;
    }
    // The hook returns nothing; success is read from the chunk, where a non-zero irLength means IR
    // was produced. With no hook installed, irLength stays as it was.
    if (g_jitCompileHooks.lowerFunction != nullptr)
        g_jitCompileHooks.lowerFunction(node, chunk, scope);
    bool lowered = chunk->irLength != 0;
    node->function.jitEligible = lowered ? 1 : 0;
    if (!lowered) return false;
    // The flag and register count are set before the candidate is queued, so the queue hook is
    // handed a function whose record is already complete.
    record->flags |= FN_JIT_ELIGIBLE;
    record->jitRegisterCount = chunk->jitRegisterCount;
    if (g_jitCompileHooks.queueCandidate != nullptr)
        g_jitCompileHooks.queueCandidate(node, chunk, fn, scope, classNode);
    return true;
}

// Appends to whatever the list already holds, which is what lets CaptureNestedFunction use it on
// its stack of names. A null tree adds nothing.
void CollectDeclaredNames(AstNode* tree, NameList* list, int32_t limit) {
    DeclaredWalk walk = {list, limit};
    if (tree == nullptr || tree->type == AST_FUNCTION || tree->type == AST_CLASS) return;
    DeclaredVisit(tree, &walk);
}

bool FindCaptures(AstNode* tree, const LocalScope* functionScope, const NameList* declared,
                  const LocalScope* enclosing, Capture* captures, int32_t* count) {
    CaptureWalk walk = {};
    walk.functionScope = functionScope;
    walk.declared = declared;
    walk.enclosing = enclosing;
    walk.captures = captures;
    // The body itself is walked, not treated as a nested function.
    if (tree != nullptr && tree->type != AST_FUNCTION) CaptureVisit(tree, &walk);
    *count = walk.count;
    return !walk.overflow && !walk.nested.overflow;
}

// A closure with captures is written as the opcode, a 16-bit constant, a count byte, then 3 bytes
// per capture: a 16-bit name constant and an 8-bit slot of the enclosing scope. Two captures thus
// add 6 bytes after the count. Inside a function the capture form is used even when the count is
// 0; the plain form needs both no enclosing scope and no captures.
void EmitClosure(Chunk* chunk, int32_t constant, const LocalScope* enclosing,
                 const Capture* captures, int32_t count) {
    if (enclosing == nullptr && count == 0) {
        EmitOpU16(chunk, OP_FN, uint32_t(constant));
        return;
    }
    EmitOpU16(chunk, OP_FN_CAPTURE, uint32_t(constant));
    EmitByte(chunk, uint8_t(count));
    for (int32_t i = 0; i < count; i++) {
        EmitU16(chunk, uint32_t(NameConstant(chunk, captures[i].name)));
        EmitByte(chunk, uint8_t(captures[i].slot));
    }
}

void CopyDebugNames(const CodegenState* state, Chunk* chunk, const LocalScope* scope) {
    if (!(state->optionBits & CODEGEN_OPT_DEBUG_INFO) || chunk == nullptr ||
        chunk->debugNames == nullptr || scope == nullptr) {
        return;
    }
    ChunkDebugNames* names = chunk->debugNames;
    int32_t n = scope->count < MAX_LOCALS ? scope->count : MAX_LOCALS;
    for (int32_t i = 0; i < n; i++) {
        // Releasing the previous string first lets the names be copied again into the same chunk
        // without leaking. An unnamed slot gets an empty string, so positions still match slot
        // numbers.
        std::free(names->names[i]);
        names->names[i] = DupCString(scope->names[i] != nullptr ? scope->names[i] : "");
    }
    names->count = uint8_t(n);
}

// Compiles into a fresh chunk and returns it to the caller, who owns it; null means that no chunk
// could be made. The scope must already hold the parameters, preceded by "this" where the body has
// a receiver. Locals of the body are added to the same scope, so its count is final only after
// this returns.
Chunk* CompileFunctionBody(Codegen* cg, AstNode* body, LocalScope* scope, const char* functionName,
                           const char* displayName) {
    const char* sourceName = cg->sourceName;
    Chunk* chunk = NewChunk();
    if (chunk == nullptr) {
        MarkCompileError();
        return nullptr;
    }
    if (cg->state->optionBits & CODEGEN_OPT_DEBUG_INFO) {
        if (sourceName != nullptr)
            EmitOpU16(chunk, OP_FILENAME, uint32_t(NameConstant(chunk, sourceName)));
        if (displayName != nullptr)
            EmitOpU16(chunk, OP_FUNCNAME, uint32_t(NameConstant(chunk, displayName)));
    }
    // An expression body is compiled as the return of that expression.
    AstNode wrapper = {};
    AstNode* compiled = body;
    if (body != nullptr && body->type != AST_BLOCK) {
        wrapper.type = AST_RETURN;
        wrapper.line = body->line;
        wrapper.column = body->column;
        wrapper.returnStmt.value = body;
        compiled = &wrapper;
    }
    // A new root context cuts the body off from the loops around the function: a break or continue
    // in a lambda written inside a loop must not jump within another chunk.
    LoopContext root = {};
    root.continueTarget = -1;
    CodegenState* state = cg->state;
    // These fields describe the function being compiled, and a nested function re-enters this code
    // while the outer one is half done. Each is saved here and restored after CompileNode; a field
    // added to the set needs both halves, or the outer function would go on with the inner one's
    // values.
    const char* savedName = state->currentFunctionName;
    int32_t savedLine = state->lastLine;
    AstNode* savedBody = state->functionBody;
    const int32_t savedParams = state->functionParams;
    const int32_t savedEstimate = state->functionSlotEstimate;
    state->currentFunctionName = functionName;
    state->lastLine = -1;
    state->functionBody = body;
    // Taken before the body is compiled, when the scope holds nothing but the receiver and
    // parameters. A lambda with two parameters that binds `this` gives 3, not 2.
    state->functionParams = scope != nullptr ? scope->count : 0;
    state->functionSlotEstimate = -1;
    Codegen inner = {state, chunk, scope, &root, sourceName};
    if (compiled != nullptr) CompileNode(&inner, compiled);
    state->currentFunctionName = savedName;
    state->lastLine = savedLine;
    state->functionBody = savedBody;
    state->functionParams = savedParams;
    state->functionSlotEstimate = savedEstimate;
    FreeLoopContext(&root);
    // Emitted without checking how the body ends. A body that runs off its end returns nil through
    // it, and after an explicit return it is simply not reached.
    EmitOp(chunk, OP_RETURN_NIL);
    return chunk;
}

void CompileFunctionDecl(Codegen* cg, AstNode* node) {
    FunctionNode* fn = &node->function;
    char anonymous[48];
    const char* display = fn->name;
    if (display == nullptr) {
        std::snprintf(anonymous, sizeof anonymous, "<anon:%d>", node->line);
        display = anonymous;
    }
    LocalScope own = {};
    // Only an unnamed function inside a scope with a receiver can bind `this`. The decision comes
    // before any parameter is added, because "this" has to take slot 0 and the parameters follow
    // from slot 1.
    bool bindsThis = fn->name == nullptr && IsThisReceiver(cg->scope) && UsesThis(cg->state, node);
    if (bindsThis) AddLocal(&own, "this");
    for (int32_t i = 0; i < fn->paramCount; i++) AddLocal(&own, fn->paramNames[i]);

    // Must run before the record is filled in and before the captures are collected, since both
    // read the scope that the body completes.
    Chunk* body = CompileFunctionBody(cg, fn->body, &own, fn->name, display);
    Value function = body != nullptr
                         ? MakeFunction(fn->name, display, fn->paramCount, body, node->line)
                         : VALUE_NONE;
    // A null record covers both a missing chunk and a refusal by MakeFunction, which may have
    // freed the chunk. For that reason each later use of body is guarded by the record.
    FunctionRecord* record = GetFunctionRecord(function);
    bool lowered = false;
    if (record != nullptr) {
        CopySignature(record, fn);
        if (fn->isAsync) record->flags |= FN_ASYNC;
        if (fn->isStatic) record->flags |= FN_STATIC;
        if (bindsThis) record->flags |= FN_METHOD;
        record->localSlots = uint8_t(own.count);
        CopyDebugNames(cg->state, body, &own);
        lowered = LowerFunctionForJit(cg->state, node, body, function, &own, nullptr);
    }

    Capture captures[MAX_CAPTURES];
    int32_t captureCount = 0;
    // At top level, or in a scope without locals, there is nothing to capture and the walk is
    // skipped. On failure the count still stays within the array; the compile error is what keeps
    // the result from counting as valid.
    if (cg->scope != nullptr && cg->scope->count > 0 &&
        !CollectCaptures(fn->body, &own, cg->scope, captures, &captureCount)) {
        LogError(
            "[Compiler] closure at line %d references or declares too many variables in "
            "one scope (limit: %d captures, %d locals). Split it into smaller "
            "functions.\n",
            node->line, MAX_CAPTURES, MAX_LOCALS);
        MarkCompileError();
    }

    if (record == nullptr) {
        // Refused above; keep the stack shape of a function value.
        EmitOp(cg->chunk, OP_NIL);
    } else {
        int32_t constant = AddConstant(cg->chunk, function);
        EmitClosure(cg->chunk, constant, cg->scope, captures, captureCount);
        // Comes directly after the closure is pushed, so it acts on that closure. The FN_METHOD
        // flag and the "this" in slot 0 are set under the same condition, and the three must
        // change together.
        if (bindsThis) EmitOp(cg->chunk, OP_BIND_THIS);
    }

    // A named function is defined as a global even when it is declared inside another function. An
    // unnamed one skips this step and leaves its value on the stack as the result of the
    // expression.
    if (fn->name != nullptr) {
        if (record != nullptr) {
            // A failed lowering clears jitEligible, so the plain "[JIT-eligible]" mark appears
            // only when the JIT option is off.
            const char* mark = lowered ? " [JIT+HOT]" : fn->jitEligible ? " [JIT-eligible]" : "";
            LogInfo(
                " - Compiled function '%s'. Flags: 0x%X. Hash: %llX. Arguments: %d, Locals: "
                "%d, Size: %d bytes%s\n",
                fn->name, record->flags, static_cast<unsigned long long>(HashName(fn->name)),
                fn->paramCount, own.count, int(body->length), mark);
        }
        EmitOpU16(cg->chunk, OP_DEFINE_GLOBAL, uint32_t(NameConstant(cg->chunk, fn->name)));
    }
    // The message prints LOCALS_WARNING - 1, so a function with 116 locals is reported as having
    // more than 115.
    if (own.count >= LOCALS_WARNING) {
        LogWarning(
            "Function %s has more than %d locals of %d maximum. Consider review for "
            "re-design to smaller chunks\n",
            fn->name != nullptr ? fn->name : "", LOCALS_WARNING - 1, MAX_LOCALS);
    }
    ClearLocalScope(&own);
}

void CompileNew(Codegen* cg, AstNode* node) {
    NewNode* n = &node->newExpr;
    if (n->argCount > MAX_CALL_ARGUMENTS) {
        LogError("[Compiler] Too many constructor arguments (%d) on line %d. Maximum is %d.\n",
                 n->argCount, node->line, MAX_CALL_ARGUMENTS);
        MarkCompileError();
        return;
    }
    // Arguments go on the stack from left to right, with nil for an empty position, and the class
    // goes on top of them. OP_NEW carries the argument count to find its operands, so exactly
    // argCount values must be pushed.
    for (int32_t i = 0; i < n->argCount; i++) {
        if (n->args[i] != nullptr) {
            CompileNode(cg, n->args[i]);
        } else {
            EmitOp(cg->chunk, OP_NIL);
        }
    }
    if (n->classExpr == nullptr) {
        LogError("[Compiler] Internal: 'new' without a class on line %d.\n", node->line);
        MarkCompileError();
        return;
    }
    CompileNode(cg, n->classExpr);
    EmitOpU8(cg->chunk, OP_NEW, uint32_t(n->argCount));
    if (n->initializer == nullptr || HasCompileError()) return;

    const char* className = n->classExpr->type == AST_IDENTIFIER && n->classExpr->identifier.name
                                ? n->classExpr->identifier.name
                                : "?";
    AstNode* classNode = nullptr;
    // The first class with this name wins. When the class is not a plain identifier the name is
    // "?", which normally matches no entry, and classNode stays null.
    for (int32_t i = 0; i < cg->state->classes.count; i++) {
        if (SameText(cg->state->classes.entries[i].name, className)) {
            classNode = cg->state->classes.entries[i].node;
            break;
        }
    }
    // The block runs as a method of the new instance: the class context is
    // that of its class when it is known, else bare names go to `this`.
    CurrentClass savedClass = cg->state->currentClass;
    uint8_t savedInitBlock = cg->state->initBlock;
    std::memset(&cg->state->currentClass, 0, sizeof(CurrentClass));
    if (classNode != nullptr) {
        EnterClassContext(cg->state, classNode);
        cg->state->initBlock = 0;
    } else {
        cg->state->initBlock = 1;
    }
    LocalScope own = {};
    AddLocal(&own, "this");
    char display[160];
    std::snprintf(display, sizeof display, "<init:%s>", className);
    // The block is a function without parameters whose slot 0 is the new instance. Arity 0 leaves
    // the receiver out, while localSlots counts it.
    Chunk* body = CompileFunctionBody(cg, n->initializer, &own, nullptr, display);
    Value function =
        body != nullptr ? MakeFunction("<init>", display, 0, body, node->line) : VALUE_NONE;
    FunctionRecord* record = GetFunctionRecord(function);
    if (record != nullptr) {
        record->flags |= FN_METHOD;
        record->localSlots = uint8_t(own.count);
        UpdateParamSummary(record);
        CopyDebugNames(cg->state, body, &own);
    }
    Capture captures[MAX_CAPTURES];
    int32_t captureCount = 0;
    if (cg->scope != nullptr && cg->scope->count > 0 &&
        !CollectCaptures(n->initializer, &own, cg->scope, captures, &captureCount)) {
        LogError(
            "[Compiler] init block on line %d references or declares too many variables in "
            "one scope (limit: %d captures, %d locals).\n",
            node->line, MAX_CAPTURES, MAX_LOCALS);
        MarkCompileError();
    }
    ClearLocalScope(&own);
    // Restored before the closure is emitted and on the failing path too, as the code after this
    // `new` belongs to the caller's class context again.
    cg->state->initBlock = savedInitBlock;
    LeaveClassContext(cg->state);
    cg->state->currentClass = savedClass;

    if (record == nullptr) {
        ReleaseValue(function);
        return;
    }
    // The instance is duplicated so that one copy serves as the receiver and the other remains as
    // the value of the `new` expression. OP_POP drops what the block returned; without it that
    // result would cover the instance.
    EmitOp(cg->chunk, OP_DUP);
    EmitClosure(cg->chunk, AddConstant(cg->chunk, function), cg->scope, captures, captureCount);
    EmitOpU8(cg->chunk, OP_CALL_WITH_THIS, 0);
    EmitOp(cg->chunk, OP_POP);
}

}  // namespace pelkor
